// Backups kept apart from the files, in a folder of their own.
#pragma once

#include <string>
#include <vector>

#include "engine/native_path.h"

namespace maya {

// The backup name stem (the name less ".backup") under folder of the file at path: its
// path below the longest of roots it lies in (its name alone when it is a root itself),
// or its whole path when it lies in none, so that two files of one name never share a
// backup. The folders on the way are made; empty, with *failure, when they cannot be.
PathString BackupStemUnder(const PathString& folder, const std::vector<PathString>& roots, const PathString& path,
                           std::string* failure);

}  // namespace maya
