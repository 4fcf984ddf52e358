// Undo of a repair: the infected version goes back under the file's name, and the
// clean copy is kept as a backup in its turn, so that nothing is lost either way.
#include <string>

#include "repair.h"
#include "repair_steps.h"

namespace maya {
namespace {

constexpr char kSavedSince[] = "saved since the repair";

// The name the backups of a file share: backup less ".backup" and a number before it.
PathString BackupStemOf(const PathString& backup) {
    const std::string suffix = ".backup";
    if (backup.size() <= suffix.size()) return backup;
    PathString stem = backup.substr(0, backup.size() - suffix.size());
    std::size_t digits = 0;
    while (digits < stem.size() && stem[stem.size() - 1 - digits] >= '0' && stem[stem.size() - 1 - digits] <= '9')
        ++digits;
    if (digits > 0 && digits < stem.size() && stem[stem.size() - 1 - digits] == '.')
        stem.resize(stem.size() - 1 - digits);
    return stem;
}

// Opens path and hashes it whole: *stamp and *sha256 describe what was hashed.
FileHandle OpenHashed(IFileSystem& fs, const PathString& path, const char* what, FileStamp* stamp, std::string* sha256,
                      std::string* failure) {
    FileHandle file = kInvalidFile;
    if (const IoResult opened = fs.OpenRead(path, &file); !opened) {
        Fail(failure, opened.IsNoFile() ? std::string(what) + " is gone" : std::string("cannot open ") + what,
             opened.Text());
        return kInvalidFile;
    }
    if (const IoResult stamped = fs.GetStamp(file, stamp); !stamped) {
        Fail(failure, std::string("cannot read the size and time of ") + what, stamped.Text());
    } else if (HashOpenFile(fs, file, stamp->size, sha256, failure)) {
        return file;
    }
    fs.Close(file);
    return kInvalidFile;
}

}  // namespace

bool HashFileAt(IFileSystem& fs, const PathString& path, std::string* sha256, std::int64_t* size, std::string* failure) {
    FileStamp stamp;
    const FileHandle file = OpenHashed(fs, path, "the file", &stamp, sha256, failure);
    if (file == kInvalidFile) return false;
    fs.Close(file);
    *size = stamp.size;
    return true;
}

bool UndoRepairAt(IFileSystem& fs, const PathString& file, const PathString& backup, const std::string& sha256,
                  const std::string& cleanSha256, UndoNotes* notes) {
    *notes = UndoNotes();
    std::string* failure = &notes->failure;
    FileStamp clean, infected;
    std::string cleanFound, infectedFound;
    const FileHandle current = OpenHashed(fs, file, "the file", &clean, &cleanFound, failure);
    if (current == kInvalidFile) return false;
    if (cleanFound != cleanSha256) {
        fs.Close(current);
        return Fail(failure, kSavedSince);
    }
    const FileHandle kept = OpenHashed(fs, backup, "the backup", &infected, &infectedFound, failure);
    if (kept == kInvalidFile) {
        fs.Close(current);
        return false;
    }
    if (infectedFound != sha256) {
        fs.Close(kept);
        fs.Close(current);
        return Fail(failure, "the backup changed since the repair");
    }

    // The infected version, whole on disk beside the file before anything is renamed.
    PathString restoredName;
    IoResult created;
    const FileHandle out = CreateSibling(fs, file, &restoredName, &created);
    bool written = out != kInvalidFile || Fail(failure, "cannot create the copy of the backup", created.Text());
    if (out != kInvalidFile) {
        CFileSink sink(fs, out);
        written = WriteCleanCopy(fs, kept, infected.size, sink, {}, false, failure);
        written = written && fs.CopyAttributes(kept, out, failure);
        written = FlushAndClose(fs, out, written, "cannot write the copy of the backup", failure);
    }
    fs.Close(kept);
    KeptBackup cleanKept;
    if (written) {
        written = KeepAsBackup(fs, file, current, BackupStemOf(backup), true, clean, &cleanKept, failure);
    }
    fs.Close(current);
    auto giveUp = [&](bool removeCleanBackup) {
        if (removeCleanBackup && cleanKept.how != KeptBackup::Standing) fs.RemoveOwnFile(cleanKept.name);
        if (out != kInvalidFile) fs.RemoveOwnFile(restoredName);
        return false;
    };
    if (!written) return giveUp(false);
    // Saved meanwhile, in place or under the name: left as it is.
    FileStamp now;
    if (!fs.GetStampAt(file, &now) || now != clean) return Fail(failure, kSavedSince) || giveUp(true);
    if (fs.ExchangeNames(restoredName, file)) {
        FileStamp displaced;
        if (!fs.GetStampAt(restoredName, &displaced) || displaced != clean) {
            if (const IoResult back = fs.ExchangeNames(restoredName, file); !back) {
                // The saved file stays beside it under the temporary name.
                return Fail(failure, "the file was saved while it was being put back; the saved file is beside it as " +
                                         Utf8FromNative(NameInFolder(restoredName)),
                            back.Text());
            }
            return Fail(failure, kSavedSince) || giveUp(true);
        }
        // The clean copy lives on as its backup.
        fs.RemoveOwnFile(restoredName);
    } else if (const IoResult swapped = fs.ReplaceByRename(restoredName, file); !swapped) {
        Fail(failure, "cannot put the backup in place", swapped.Text());
        return giveUp(true);
    }
    fs.SyncParentDirectory(file);
    notes->cleanBackup = cleanKept.name;
    return true;
}

}  // namespace maya
