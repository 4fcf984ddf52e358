// What the guard does about what its watched folders report, apart from the kernel:
// events in, answers out, and the files waiting to be examined. No system calls, so
// every sequence of events can be played to it in a test; guard_linux.cpp turns
// inotify records into events and carries out the answers.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/native_path.h"

namespace guard {

enum class EventKind {
    Written,     // a file written and closed
    MovedIn,     // a name moved into the folder
    MovedOut,    // a name moved out of the folder
    Created,     // a name made in the folder
    FolderGone,  // the watched folder itself removed, moved away or unmounted
    WatchGone,   // the kernel dropped the folder's watch
    Overflow,    // the kernel's queue overflowed: events were lost (no folder)
};

struct GuardEvent {
    int watch = -1;  // the watched folder, as given to AddFolder
    EventKind kind = EventKind::Written;
    bool folder = false;  // the name is a folder's
    std::string name;     // the name in the folder; empty for the folder's own events
};

enum class AnswerKind {
    WatchAndSweep,     // a folder arrived: watch it and every folder below, examine the Maya files found
    DropWatch,         // a folder left the tree: remove its watch
    ExamineHardLinks,  // a file was closed after writing: the hard links it was given meanwhile come back too
    ExamineIfLink,     // a Maya name was made, never written: examine it if it is a link to a file or a hard link
    RootGone,          // a guarded folder went away: the guard stops
};

struct GuardAnswer {
    AnswerKind kind = AnswerKind::WatchAndSweep;
    std::string path;
    int watch = -1;  // DropWatch only
    bool operator==(const GuardAnswer&) const = default;
};

// By the whole path: a dropped module counts only in a folder named scripts.
bool IsMayaName(const std::string& path);

class CGuardEvents {
public:
    // Files examined in one run at the most: a burst costs a run per batch, not per file.
    static constexpr std::size_t kBatch = 4096;

    explicit CGuardEvents(std::vector<maya::PathString> excludePatterns) : excludes(std::move(excludePatterns)) {}

    // A folder now watched under watch; the kernel gives a folder watched again its old number.
    void AddFolder(int watch, const std::string& path) { folders[watch] = path; }
    // A guarded folder: its own end stops the guard.
    void AddRoot(int watch) { roots.insert(watch); }
    std::size_t FolderCount() const { return folders.size(); }

    // What to do about one event, in the order the answers are to be carried out.
    std::vector<GuardAnswer> Handle(const GuardEvent& event);
    // Once the events at hand are handled: the names made meanwhile that no close
    // brought into the queue, to be asked whether they are links.
    std::vector<GuardAnswer> EventsRead();

    // A file to examine; one already waiting is not queued twice.
    void Queue(const std::string& file);
    bool HasPending() const { return !pending.empty(); }
    // The next files to examine, oldest first, at most kBatch; each may be queued again.
    std::vector<std::string> TakeBatch();
    // True once after events were lost, with the queue emptied: every tree is to be
    // listed and every Maya file in it examined again.
    bool TakeResweep();

private:
    std::vector<GuardAnswer> Forget(const std::string& dir);

    std::vector<maya::PathString> excludes;  // names never watched, never examined
    std::unordered_map<int, std::string> folders;  // watch: the folder's path
    std::unordered_set<int> roots;
    std::deque<std::string> pending;  // files to examine, in the order their events came
    std::unordered_set<std::string> queued;
    std::vector<std::string> created;  // Maya names made, from the events being read
    bool overflowed = false;
};

}  // namespace guard
