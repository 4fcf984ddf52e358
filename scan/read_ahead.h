// Reading ahead of the walk. On a network share every listing and every read waits
// a round trip; a small pool of threads lists folders and examines Maya files before
// the walk reaches them, so that many round trips are waited for at once. The walk
// still takes every result in its own order, on its own thread, and does everything
// else (callbacks, records, repairs) exactly as without the pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/file_system.h"
#include "scan_types.h"
#include "walk_platform.h"

namespace maya {

// Where an entry stands in a walk: its index in the target list, then in each listing
// on the way down. Positions compare in the walk's depth-first pre-order.
using WalkPosition = std::vector<std::uint32_t>;

// One directory as the walk reads it.
struct DirectoryListing {
    bool identityKnown = false;
    DirIdentity identity;
    std::vector<FileInfo> entries;
    std::string failure;  // why the listing failed, in the system's words; empty when it did not
};

// What the walk learns about one Maya file: where its name leads, then what detection found.
struct Examination {
    bool identified = false;  // identity holds the file the name leads to
    DirIdentity identity;
    PathString linkTarget;    // the file a symbolic link leads to, read in the link's stead
    // The name leads to no regular Maya file (a pipe, or a link to a file whose own name
    // is no Maya name): nothing is read, and it is no Maya file examined.
    bool passedOver = false;
    std::string notFollowed;  // why a link is not followed (and nothing read)
    FileStamp found;          // the stamp of that file when its name was resolved
    bool unchanged = false;   // as the clean-file record has it: not read at all
    VirsData record;
    bool infected = false;
    std::string unreadable;   // why the file could not be read whole
    FileStamp read;           // the stamp of what was read, size -1 unless read whole and unchanged meanwhile
};

// Which directories a walk enters. The walk and its read-ahead apply the same rules,
// so that the pool reads what the walk will ask for.
struct WalkRules {
    std::vector<std::uint64_t> excludedDevices;  // pseudo file systems
    std::vector<DirIdentity> volumeRoots;        // volumes that are targets of their own
    std::vector<DirIdentity> baseAncestors;      // the chosen folder, which a link may lead back to
    std::function<bool(const FileInfo& entry)> exclude;  // entries left out by name
    bool followFolderLinks = true;                       // see WalkOptions

    // Whether the entry is left out (never a volume).
    bool Excludes(const FileInfo& entry) const {
        if (entry.kind == Directory && entry.isLink && !followFolderLinks) return true;
        return entry.kind != Drive && exclude && exclude(entry);
    }

    // False for a directory on an excluded device, one that leads back to one of
    // ancestors, and a volume root met inside another target.
    bool Enters(const FileInfo& entry, const DirectoryListing& listing,
                const std::vector<DirIdentity>& ancestors) const;
};

// How the pool reads: the walk's own listing and detection, so both read alike.
struct ReadAheadWork {
    std::function<void(const FileInfo& dir, DirectoryListing* listing)> listDirectory;
    // Fills the first part of an examination: where the file's name leads.
    std::function<void(const FileInfo& file, Examination* result)> resolveFile;
    // Fills the rest, reading through fs, which fails every read once the read-ahead
    // has ended.
    std::function<void(IFileReader& fs, const FileInfo& file, const std::string& narrowPath, Examination* result)>
        examineFile;
    // Whether detection reads the file at all (only Maya files are read).
    std::function<bool(const std::string& narrowPath)> readsFile;
};

class CReadAhead {
public:
    // jobs: the most threads that read at once. targets: the walk's target list, at
    // the empty position. Reading ahead starts once most listings and examinations
    // take worthFrom or longer, and pauses while most are quicker: handing a request
    // to another thread costs more than a read from the cache takes. Zero reads ahead always.
    CReadAhead(unsigned jobs, WalkRules rules, ReadAheadWork work, std::shared_ptr<const DirectoryListing> targets,
               std::chrono::nanoseconds worthFrom);
    // Ends the look-ahead: queued work is dropped, reads under way fail at their next
    // request, and every thread has ended when it returns.
    ~CReadAhead();
    CReadAhead(const CReadAhead&) = delete;
    CReadAhead& operator=(const CReadAhead&) = delete;

    // The listing of the directory entry at position: the one read ahead, or one read now.
    std::shared_ptr<const DirectoryListing> TakeListing(const WalkPosition& position, const FileInfo& entry);
    // The walk goes into (and later out of) the directory at position.
    void EnterDirectory(const WalkPosition& position, std::shared_ptr<const DirectoryListing> listing);
    void LeaveDirectory();
    // The examination of a Maya file comes in two parts, so that the walk can learn
    // where its name leads, then ask its handler whether to go on, and only then wait
    // for the reading. *result holds the record the walk made for the file.
    // Begin: true, with the resolution in *result, when the pool has the file (it may
    // still be reading); false when the walk must resolve and examine it itself.
    bool BeginExamination(const WalkPosition& position, const FileInfo& entry, Examination* result);
    // After a true Begin: the rest of the examination.
    void FinishExamination(const WalkPosition& position, const FileInfo& entry, Examination* result);
    // After a false Begin: examines the file now, on the calling thread.
    void ExamineNow(const WalkPosition& position, const FileInfo& entry, Examination* result);
    // The walk changed files: whatever was read before now is read again.
    void Invalidate();

private:
    enum class JobKind { List, Examine };
    enum class JobState { Queued, Running, Done };

    struct Job {
        WalkPosition position;
        JobKind kind = JobKind::List;
        FileInfo entry;
        std::string narrowPath;  // Examine: the path detection records
        JobState state = JobState::Queued;
        bool resolved = false;   // Examine: its resolution is in place
        bool abandoned = false;  // out of the look-ahead: its result is dropped
        std::shared_ptr<DirectoryListing> listing;
        Examination examination;
    };

    // A directory the walk is in or will enter, with its listing known: the look-ahead
    // goes through its entries in order, from next on.
    struct KnownDirectory {
        std::shared_ptr<const DirectoryListing> listing;
        std::size_t next = 0;
    };

    using JobMap = std::map<WalkPosition, std::shared_ptr<Job>>;
    using KnownMap = std::map<WalkPosition, KnownDirectory>;

    void PoolThread();
    // Runs a job and says how long it took.
    std::chrono::nanoseconds Run(Job& job);
    void NoteDuration(std::chrono::nanoseconds duration);
    void Finish(const std::shared_ptr<Job>& job, std::chrono::nanoseconds duration);
    // Queues work in the walk's order, from the first entry not yet looked at in any
    // known directory, until the look-ahead is full.
    void Advance();
    // Makes a directory known: its entries are looked at from the first on.
    void AddKnown(const WalkPosition& position, std::shared_ptr<const DirectoryListing> listing);
    void Forget(KnownMap::iterator it);
    // Moves a known directory's look-ahead to its next entry.
    void StepOn(KnownMap::iterator it);
    // Puts the look-ahead of a directory the walk is in where the walk stands.
    void CatchUp(KnownMap::iterator it);
    // The identities of the known directories above position, as the walk will hold them there.
    std::vector<DirIdentity> AncestorsOf(const WalkPosition& position) const;
    std::shared_ptr<Job> Queue(const WalkPosition& position, JobKind kind, const FileInfo& entry,
                               std::string narrowPath);
    // Takes a job out of the look-ahead: the walk has it, or will never ask for it.
    void Remove(JobMap::iterator it, bool abandon);
    // What the walk has passed it will never ask for.
    void DropBefore(const WalkPosition& position);
    // Everything below position, read ahead from a listing the walk does not use.
    void DropBelow(const WalkPosition& position);
    // Waits for a job, or runs it on the calling thread when no pool thread has it yet.
    void Complete(const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock);
    // Makes room for a job at position by giving up one further on that has not begun.
    bool YieldRoom(const WalkPosition& position, JobKind kind);
    bool DirectoryRoom() const;

    class CCancellableReader;

    const unsigned threadLimit;
    const WalkRules rules;
    const ReadAheadWork work;
    const std::size_t fileLimit;
    const std::size_t directoryLimit;
    const std::size_t entryLimit;
    const std::chrono::nanoseconds worthFrom;
    std::unique_ptr<CCancellableReader> fs;

    std::mutex mutex;
    std::condition_variable workReady;
    std::condition_variable jobDone;
    std::vector<std::thread> threads;
    unsigned idleThreads = 0;
    bool ending = false;
    bool worthIt = false;                  // reading ahead pays at the moment
    static constexpr int kVotes = 8;       // the recent listings and examinations that count
    int slowVotes = 0;                     // of those, the slow ones less the quick ones
    JobMap jobs;                       // every job the walk may still take, in walk order
    JobMap queue;                      // waiting for a thread, the walk's next first
    std::size_t filesAhead = 0;        // Examine jobs not taken
    std::size_t directoriesAhead = 0;  // List jobs not taken
    std::size_t entriesAhead = 0;      // entries in finished listings not taken
    KnownMap known;                    // known directories the walk is in or will enter
    std::set<WalkPosition> lookAt;     // each known directory's next entry, in walk order
    std::vector<WalkPosition> walk;    // the directories the walk is in, from the targets down
    WalkPosition frontier;             // the first position the walk may still take
};

}  // namespace maya
