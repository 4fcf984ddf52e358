// Scan targets and the depth-first walk that hands every file to detection.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "scan_types.h"

namespace maya {

// Called before detection (infected and detected false) and after it (detected
// true). Answers false to end the walk at once.
using ScanHandler = std::function<bool(const FileInfo* info, VirsData* record, bool infected, bool detected)>;

// The attribute flag that marks a directory.
inline constexpr std::uint32_t kDirectoryAttribute = 0x10;

// Walks every volume when path is null or empty, otherwise the entries of the folder
// path (or the file path alone). False when the handler ended the walk.
bool ScanPath(const PathChar* path, WorkThroughData* data, const ScanHandler& handler);

// Walks list depth-first and pre-order. False when the handler ended the walk.
bool ScanList(const std::vector<FileInfo>& list, WorkThroughData* data, const ScanHandler& handler);

// Appends one Drive entry for every volume to scan.
void EnumDrives(std::vector<FileInfo>* list);

// Replaces *list with the entries of dir, "." and ".." left out. A dir that cannot
// be listed gives an empty list; a null dir leaves *list untouched.
void ListDirectory(const PathChar* dir, std::vector<FileInfo>* list);

// Fills *info from a path and its attribute flags. An entry prepared as Drive stays one.
void MakeFileInfo(const PathString& path, std::uint32_t attributes, FileInfo* info);

}  // namespace maya
