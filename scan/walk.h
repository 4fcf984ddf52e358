// Scan targets and the depth-first walk that hands every file to detection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scan_types.h"

namespace maya {

// When the walk calls its handler for a file: before the file is examined, and after
// (with whether it was found infected).
enum class ScanStep { BeforeExamination, AfterExamination };

// What the handler answers: go on with the walk; skip this file (before its
// examination: it is not read and the handler is not called after it); or end the
// walk at once.
enum class WalkAnswer { GoOn, Skip, Stop };

using ScanHandler = std::function<WalkAnswer(const FileInfo* info, VirsData* record, ScanStep step, bool infected)>;

// The attribute flag that marks a directory.
inline constexpr std::uint32_t kDirectoryAttribute = 0x10;

// Threads reading ahead of a walk by default. Reading ahead waits for the file system
// rather than computing, so the figure suits network round trips, not the core count.
inline constexpr unsigned kDefaultReadAheadJobs = 16;

// Reading ahead pays when listings and examinations take this long. Each takes several
// requests, each a round trip of 0.2 ms or more on a network share; from a local disk's
// cache it takes some 50 microseconds, less than handing it to another thread costs.
inline constexpr std::chrono::nanoseconds kReadAheadWorthFrom = std::chrono::microseconds(250);

// What a walk may be given beyond its handler; members left as they are change nothing.
struct WalkOptions {
    // Entries (files and folders, never volumes) for which this answers true are
    // neither examined nor entered. When the walk reads ahead, the pool's threads ask
    // it too, one at a time but while the walk may be asking.
    std::function<bool(const FileInfo& entry)> exclude;
    // Told of every Maya file that could not be read whole and every folder that
    // could not be listed. Such a file then yields no range at all. Without it an
    // unreadable file counts as clean and an unlistable folder as empty.
    std::function<void(const ScanProblem* problem)> onProblem;
    // Threads that list folders and examine Maya files ahead of the walk, which still
    // takes every result in its own order and calls the handler and onProblem on its
    // own thread. 1: the walk reads everything itself, one request after the other.
    unsigned readAheadJobs = kDefaultReadAheadJobs;
    // The walk reads ahead while most listings and examinations take this long or
    // longer; zero reads ahead whatever the speed.
    std::chrono::nanoseconds readAheadWorthFrom = kReadAheadWorthFrom;
    // Whether the handler may change a file it is told is infected (it repairs it);
    // then whatever was read ahead before that call is read again.
    bool handlerChangesFiles = true;
    // ScanList only: for entry i of the list, the folders it was found in, from the top
    // down. A folder link below the entry that leads back to one of them is not entered.
    std::vector<std::vector<PathString>> entryBaseFolders;
    // Asked before a Maya file reached through a symbolic link (linked.linkTarget set)
    // is examined; false leaves it out as if already examined: not counted, not read.
    // Lets separate walks that share files agree on which of them examines each one.
    std::function<bool(const FileInfo& linked)> takeLinkedFile;
};

// Walks every volume when path is null or empty, otherwise the entries of the folder
// path (or the file path alone). False when the handler ended the walk.
bool ScanPath(const PathChar* path, WorkThroughData* data, const ScanHandler& handler);
bool ScanPath(const PathChar* path, WorkThroughData* data, const ScanHandler& handler, const WalkOptions& options);

// Walks list depth-first and pre-order. False when the handler ended the walk.
bool ScanList(const std::vector<FileInfo>& list, WorkThroughData* data, const ScanHandler& handler);
bool ScanList(const std::vector<FileInfo>& list, WorkThroughData* data, const ScanHandler& handler,
              const WalkOptions& options);

// Appends one Drive entry for every volume to scan.
void EnumDrives(std::vector<FileInfo>* list);

// Replaces *list with the entries of dir, "." and ".." left out. A dir that cannot
// be listed gives an empty list; a null dir leaves *list untouched.
void ListDirectory(const PathChar* dir, std::vector<FileInfo>* list);
// As ListDirectory; *failure gets the system's reason when the listing failed, at
// once or part way, and is empty otherwise (a folder that is gone is no failure).
void ListDirectoryReporting(const PathChar* dir, std::vector<FileInfo>* list, std::string* failure);

// Fills *info from a path and its attribute flags. An entry prepared as Drive stays one.
void MakeFileInfo(const PathString& path, std::uint32_t attributes, FileInfo* info);

}  // namespace maya
