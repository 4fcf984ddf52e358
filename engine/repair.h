// Repair: the infected file is kept as "<path>.backup" and a clean copy takes its place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infection.h"
#include "native_path.h"

namespace maya {

class IFileSystem;

// What a repair tells beyond its result.
struct RepairNotes {
    std::string failure;            // why it failed; empty when it did not
    std::uint64_t otherNames = 0;   // after a repair: the file's other names (hard links),
                                    // which still lead to the infected content
    // After a repair: where the infected version is kept, its SHA-256 (hex) and size,
    // and the SHA-256 of the clean copy now under the name.
    PathString backup;
    std::string sha256;
    std::int64_t size = -1;
    std::string cleanSha256;
};

// How a repair is asked for beyond the record.
struct RepairOptions {
    // The backups' name without ".backup", for backups kept apart from the file (in
    // another folder; a copy flushed to disk where that is another file system). Empty:
    // beside the file, under its own name.
    PathString backupStem;
    // When given, the file is repaired only while its content has this SHA-256 (hex),
    // and fails as "changed since the report" otherwise.
    std::string expectedSha256;
};

// Writes the clean copy of path (ranges cut out, or zero-filled when zeroFill) beside
// it under a short temporary name, and swaps it in, keeping the infected file as
// path + ".backup", or, when that name stands for another file (the backup of an
// earlier infection), as the first free one of path + ".2.backup", ".3.backup" ...:
// a file infected again is repaired again, and no backup is ever replaced. At every instant path names a complete file, the infected one or
// the clean one: the backup is made as a hard link of the infected file (where the
// file system has none the repair fails), then the clean copy is renamed over path
// in one step. A backup that is already a hard link of the same
// file (left by a repair that was stopped) is taken as this repair's own. The clean copy gets
// the file's owner, group, permission bits and extended attributes where the
// platform keeps them with the file, and is swapped in only when the file's size
// and modification time are still those it was copied from. A write that reaches the
// file after that check either fails the repair or is in the live file: the check and
// the swap happen under a read lease (no writer) where the system gives one, and the swap is
// undone when the lease was broken or when, once the lease is gone, the backup is open
// for writing or changed. Not covered: an open whose lookup of the name found the old
// file before the swap but that gets no further into the file until after the repair
// returned (a thread stopped between the two halves of one open call); its write goes
// to the backup.
// Holes of a sparse file stay holes. On failure the infected file stays under path,
// unchanged, and no new file is left behind.
// This form takes the ranges as given, without finding them again: the tests use it
// to show the copy alone.
bool RepairFileAt(IFileSystem& fs, const PathString& file, const std::vector<InfectedRange>* ranges, bool zeroFill);

// The one repair the program makes: repairs the file named file in fs, the one that
// *record describes (its narrow path only describes it), and sets the record's
// result; true when it was repaired or had nothing to repair. The blocks are found
// again on the content being copied, and a file whose blocks are no longer the
// recorded ones is not repaired. *notes (if given) says why a repair failed, which
// backup name it took and the hashes of both versions.
bool RepairRecordAt(IFileSystem& fs, const PathString& file, VirsData* record, const RepairOptions& options,
                    RepairNotes* notes);

// The SHA-256 (hex) and size of the regular file at path; *failure says why not.
bool HashFileAt(IFileSystem& fs, const PathString& path, std::string* sha256, std::int64_t* size, std::string* failure);

// What an undo tells beyond its result.
struct UndoNotes {
    std::string failure;     // why the file was left as it is; empty when it was put back
    PathString cleanBackup;  // where the clean copy is kept since
};

// Puts back the infected version that a repair kept as backup, but only while file
// still holds the clean copy that repair wrote (cleanSha256) and backup the infected
// version (sha256). The order is the repair's: the infected content is copied beside
// file and flushed, the clean copy is kept as a backup of its own (a hard link, the
// next free backup name beside backup), then the copy is renamed over file in one
// step; at every instant file names a complete file, and both versions stay on disk.
bool UndoRepairAt(IFileSystem& fs, const PathString& file, const PathString& backup, const std::string& sha256,
                  const std::string& cleanSha256, UndoNotes* notes);

// Whether name (a file name without folder) is that of a clean copy being written.
bool IsRepairTemporaryName(const PathString& name);
// What became of a file bearing a temporary name.
enum class Leftover {
    Removed,  // it held nothing that is not kept beside it, and nobody had it open
    InUse,    // it may be ours, but a process has it open (a repair writing it), or it could not be removed
    NotOurs,  // it holds something else, such as a save parked there when a repair could not
              // undo its swap: left in place
};
// Removes a file that a stopped repair left at path with a temporary name, only when
// it holds a clean copy of a file beside it (whole or its beginning, as the repair
// writes it) or a file kept beside it (the infected file, also named as its backup),
// so that nothing is lost with it, and only while no process has it open.
Leftover RemoveLeftoverCleanCopy(IFileSystem& fs, const PathString& path);

}  // namespace maya
