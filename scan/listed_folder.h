// Folders as the walk listed them. A file found in a listed folder is read and
// repaired through that folder (a handle kept open, or opened again step by step from
// its parent and checked to be the same folder), never by its whole path looked up
// again: so a file below the system's path limit is reached, and a folder swapped for
// a link after it was listed cannot steer a repair somewhere else. Where the platform
// has no folder handles, whole paths are used.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engine/file_system.h"
#include "scan_types.h"

namespace maya {

// Runs work with the file system and name that reach the file whose content stands for
// entry (a link's target, or the entry itself), in files or in a file system made from
// it. False, with *failure saying why, when the folder cannot be reached as it was
// listed (gone, or moved or replaced since); work is not run then.
bool WithContentFile(IFileSystem& files, const FileInfo& entry,
                     const std::function<void(IFileSystem& fs, const PathString& name)>& work, std::string* failure);
// The same for reading only, in a reader made from files.
bool WithContentFile(IFileReader& files, const FileInfo& entry,
                     const std::function<void(IFileReader& fs, const PathString& name)>& work, std::string* failure);

// Gives each file of files that lies below root (a folder named by its path, where it
// stands now) the folders from root down to it, each to be reached from its parent
// and never through a link, as a walk from root that follows no folder link lists
// them: files named by their paths (a guard's) are then repaired in those folders and
// nowhere a folder swapped for a link points. Other files are left as they are.
void AnchorBelow(const PathString& root, std::vector<FileInfo>* files);

// Listed folders kept open at most while nobody uses them; those beyond are closed and
// opened again when needed. Deep trees thus hold few handles.
// A read-ahead lists up to 64 folders ahead of the walk; the files in each are read
// and repaired after it.
inline constexpr std::size_t kDefaultOpenFolderLimit = 256;
void SetOpenFolderLimit(std::size_t limit);

}  // namespace maya
