// Scan targets and the depth-first walk that hands every file to detection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scan_types.h"

namespace maya {

// Called before detection (infected and detected false) and after it (detected
// true). Answers false to end the walk at once.
using ScanHandler = std::function<bool(const FileInfo* info, VirsData* record, bool infected, bool detected)>;

// The attribute flag that marks a directory.
inline constexpr std::uint32_t kDirectoryAttribute = 0x10;

// What a walk may be given beyond its handler; empty members change nothing.
struct WalkOptions {
    // Entries (files and folders, never volumes) for which this answers true are
    // neither examined nor entered.
    std::function<bool(const FileInfo& entry)> exclude;
    // Told of every Maya file that could not be read whole and every folder that
    // could not be listed. Such a file then yields no range at all. Without it an
    // unreadable file counts as clean and an unlistable folder as empty.
    std::function<void(const ScanProblem* problem)> onProblem;
};

// Walks every volume when path is null or empty, otherwise the entries of the folder
// path (or the file path alone). False when the handler ended the walk.
bool ScanPath(const PathChar* path, WorkThroughData* data, const ScanHandler& handler);
bool ScanPath(const PathChar* path, WorkThroughData* data, const ScanHandler& handler, const WalkOptions& options);

// Walks list depth-first and pre-order. False when the handler ended the walk.
bool ScanList(const std::vector<FileInfo>& list, WorkThroughData* data, const ScanHandler& handler);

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
