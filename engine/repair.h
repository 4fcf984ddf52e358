// Repair: the infected file is kept as "<path>.backup" and a clean copy takes its place.
#pragma once

#include <string>
#include <vector>

#include "infection.h"
#include "native_path.h"

namespace maya {

class FileSystem;

// Renames a file; never replaces an existing one.
bool RenameFile(const std::string& from, const std::string& to);

// Writes the clean copy of path (ranges cut out, or zero-filled when zeroFill) and
// swaps it in, keeping the infected file as path + ".backup". The clean copy gets
// the file's owner, group, permission bits and extended attributes where the
// platform keeps them with the file, and is swapped in only when the file's size
// and modification time are still those it was copied from. On failure the
// infected file stays under path, unchanged, and no new file is left behind.
bool RepairFile(const std::string& path, const std::vector<InfectedRange>* ranges, bool zeroFill);
bool RepairFileAt(FileSystem& fs, const PathString& file, const std::vector<InfectedRange>* ranges, bool zeroFill);

// Repairs the file of *record and sets its result; true when it was repaired or
// had nothing to repair. The blocks are found again on the content being copied,
// and a file whose blocks are no longer the recorded ones is not repaired.
bool RepairRecord(VirsData* record);

// As RepairRecord, but acts on the file's native name; the record's narrow path
// only describes it.
bool RepairRecordAt(const PathString& file, VirsData* record);
bool RepairRecordAt(FileSystem& fs, const PathString& file, VirsData* record);
// *failure (if given) says why a repair failed, and is empty otherwise.
bool RepairRecordAt(FileSystem& fs, const PathString& file, VirsData* record, std::string* failure);

}  // namespace maya
