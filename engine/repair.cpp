#include "repair.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>

#include "detect.h"
#include "file_system.h"
#include "repair_steps.h"
#include "sha256.h"

namespace maya {
namespace {

constexpr std::size_t kChunkSize = 1024 * 1024;
constexpr char kChanged[] = "the file changed since it was examined";
constexpr char kChangedSinceReport[] = "changed since the report";

// Ranges must be ordered, non-empty, apart and inside the file, or the copy would
// be nonsense; a file that shrank since it was scanned fails here.
bool RangesFitFile(const std::vector<InfectedRange>& ranges, std::int64_t size) {
    std::int64_t previousEnd = 0;
    for (const InfectedRange& range : ranges) {
        if (range.start < previousEnd || range.end <= range.start || range.end > size) return false;
        previousEnd = range.end;
    }
    return true;
}

}  // namespace

bool Fail(std::string* failure, const std::string& what, const std::string& reason) {
    if (failure) *failure = reason.empty() ? what : what + ": " + reason;
    return false;
}

namespace {

class CleanCopyWriter {
public:
    CleanCopyWriter(FileSystem& fs, FileHandle in, FileHandle out, Sha256* written)
        : fs_(fs), in_(in), out_(out), written_(written), buffer_(new char[kChunkSize]) {}

    // Copies [from, to), holes as holes, so that a sparse file stays sparse.
    bool CopyStretch(std::int64_t from, std::int64_t to, std::string* failure) {
        while (from < to) {
            std::int64_t dataStart = from, dataEnd = to;
            if (!fs_.NextData(in_, from, &dataStart, &dataEnd)) return Fail(failure, "cannot read the file", fs_.LastErrorText());
            dataStart = std::clamp(dataStart, from, to);
            if (dataStart > from) {
                if (!fs_.WriteHole(out_, dataStart - from))
                    return Fail(failure, "cannot write the clean copy", fs_.LastErrorText());
                if (written_) HashZeros(dataStart - from);
                from = dataStart;
            }
            if (!CopyData(from, std::min(std::max(dataEnd, from + 1), to), failure)) return false;
            from = std::min(std::max(dataEnd, from + 1), to);
        }
        return true;
    }

    bool CopyData(std::int64_t from, std::int64_t to, std::string* failure) {
        while (from < to) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(to - from, kChunkSize));
            const std::int64_t got = fs_.ReadAt(in_, from, buffer_.get(), want);
            if (got < 0) return Fail(failure, "cannot read the file", fs_.LastErrorText());
            if (got == 0) return Fail(failure, kChanged);  // it ended early
            if (!fs_.Write(out_, buffer_.get(), static_cast<std::size_t>(got)))
                return Fail(failure, "cannot write the clean copy", fs_.LastErrorText());
            if (written_) written_->Update(buffer_.get(), static_cast<std::size_t>(got));
            from += got;
        }
        return true;
    }

    bool WriteZeros(std::int64_t count, std::string* failure) {
        std::fill_n(buffer_.get(), static_cast<std::size_t>(std::min<std::int64_t>(count, kChunkSize)), '\0');
        while (count > 0) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(count, kChunkSize));
            if (!fs_.Write(out_, buffer_.get(), chunk))
                return Fail(failure, "cannot write the clean copy", fs_.LastErrorText());
            if (written_) written_->Update(buffer_.get(), chunk);
            count -= static_cast<std::int64_t>(chunk);
        }
        return true;
    }

private:
    // A hole reads as zero bytes, and is hashed so.
    void HashZeros(std::int64_t count) {
        static const char kZeros[4096] = {};
        for (; count > 0; count -= static_cast<std::int64_t>(sizeof kZeros))
            written_->Update(kZeros, static_cast<std::size_t>(std::min<std::int64_t>(count, sizeof kZeros)));
    }

    FileSystem& fs_;
    FileHandle in_;
    FileHandle out_;
    Sha256* written_;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace

bool WriteCleanCopy(FileSystem& fs, FileHandle in, std::int64_t size, FileHandle out,
                    const std::vector<InfectedRange>& ranges, bool zeroFill, std::string* failure, Sha256* written) {
    CleanCopyWriter writer(fs, in, out, written);
    std::int64_t position = 0;
    for (const InfectedRange& range : ranges) {
        if (!writer.CopyStretch(position, range.start, failure)) return false;
        if (zeroFill && !writer.WriteZeros(range.end - range.start, failure)) return false;
        position = range.end;
    }
    return writer.CopyStretch(position, size, failure);
}

bool HashOpenFile(FileSystem& fs, FileHandle file, std::int64_t size, std::string* sha256, std::string* failure) {
    Sha256 hash;
    std::unique_ptr<char[]> buffer(new char[kChunkSize]);
    for (std::int64_t at = 0; at < size;) {
        const std::int64_t got = fs.ReadAt(file, at, buffer.get(),
                                           static_cast<std::size_t>(std::min<std::int64_t>(size - at, kChunkSize)));
        if (got < 0) return Fail(failure, "cannot read the file", fs.LastErrorText());
        if (got == 0) return Fail(failure, kChanged);
        hash.Update(buffer.get(), static_cast<std::size_t>(got));
        at += got;
    }
    *sha256 = hash.FinishHex();
    return true;
}

// The text after the last separator of path: the file's name in its folder.
PathString NameInFolder(const PathString& path) {
    const std::size_t separator = path.rfind(kPathSeparator);
    return separator == PathString::npos ? path : path.substr(separator + 1);
}

constexpr char kTemporaryPrefix[] = ".tavik-";
constexpr char kTemporarySuffix[] = ".tmp";
constexpr std::size_t kTemporaryDigits = 12;

// A fresh sibling for the clean copy, created exclusively so that nothing planted
// at its name is followed or overwritten. Its name is short and does not grow with
// the file's, so that any file whose backup name fits can be repaired.
FileHandle CreateSibling(FileSystem& fs, const PathString& file, PathString* siblingName) {
    static std::atomic<std::uint64_t> counter{std::random_device{}()};
    static const char kDigits[] = "0123456789abcdef";
    const std::size_t separator = file.rfind(kPathSeparator);
    const PathString folder = separator == PathString::npos ? PathString() : file.substr(0, separator + 1);
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Spread over the digits, so that runs started together rarely meet.
        std::uint64_t value = counter.fetch_add(0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
        std::string name = kTemporaryPrefix;
        for (std::size_t i = 0; i < kTemporaryDigits; ++i, value >>= 4) name.push_back(kDigits[value & 15]);
        name += kTemporarySuffix;
        *siblingName = AppendSuffix(folder, name.c_str());
        const FileHandle out = fs.CreateNew(*siblingName);
        if (out != kInvalidFile) return out;
    }
    return kInvalidFile;
}

PathString BackupCandidate(const PathString& stem, std::uint32_t number) {
    if (number <= 1) return AppendSuffix(stem, ".backup");
    return AppendSuffix(stem, ("." + std::to_string(number) + ".backup").c_str());
}

bool KeepAsBackup(FileSystem& fs, const PathString& file, FileHandle in, const PathString& stem, bool copyAllowed,
                  const FileStamp& copied, KeptBackup* kept, std::string* failure) {
    // Every repair of a file that is infected again keeps that infected version too:
    // the first free name of the series, never one that stands.
    for (std::uint32_t number = 1; number <= kMostBackups; ++number) {
        const PathString candidate = BackupCandidate(stem, number);
        kept->name = candidate;
        kept->how = KeptBackup::Linked;
        if (fs.LinkNoReplace(file, candidate)) return true;
        const std::string reason = fs.LastErrorText();
        FileStamp standing;
        if (fs.GetStampAt(candidate, &standing) && standing.volume == copied.volume &&
            standing.index == copied.index) {
            // Already a second name of this very file: left by a stopped repair.
            kept->how = KeptBackup::Standing;
            return true;
        }
        if (fs.NameTaken(candidate)) continue;
        // Nothing stands there, and no second name can be made: another file system.
        // Without hard links there is no step that keeps a complete file under the name
        // and the infected one as the backup at every instant, unless the backup is a
        // whole copy on disk before the swap; that is done only for backups kept apart.
        if (!copyAllowed) return Fail(failure, "cannot keep the file as its backup (a second name of the file)", reason);
        const FileHandle out = fs.CreateNew(candidate);
        if (out == kInvalidFile) {
            if (fs.NameTaken(candidate)) continue;  // taken meanwhile
            return Fail(failure, "cannot create the backup", fs.LastErrorText());
        }
        kept->how = KeptBackup::Copied;
        bool written = WriteCleanCopy(fs, in, copied.size, out, {}, false, failure, nullptr);
        written = written && fs.CopyAttributes(in, out, failure);
        written = written && (fs.Flush(out) || Fail(failure, "cannot write the backup", fs.LastErrorText()));
        written = fs.Close(out) && written;
        if (!written) {
            fs.RemoveOwnFile(candidate);
            return failure && !failure->empty() ? false : Fail(failure, "cannot write the backup", fs.LastErrorText());
        }
        fs.SyncParentDirectory(candidate);
        return true;
    }
    return Fail(failure, "cannot keep the file as its backup: every backup name is taken");
}

namespace {

// The clean copy is written beside the file and swapped in only when it is complete
// and the file is still the one it was copied from. With recheckAs, the blocks are
// found again on the content being copied and must be exactly the recorded ones.
// At every instant the file's name holds a complete file, the infected one or the
// clean one: the backup is a second name of the infected file (or a whole copy of it
// on disk), and the clean copy is renamed over the file in one step.
bool RepairCore(FileSystem& fs, const PathString& file, const std::vector<InfectedRange>& ranges, bool zeroFill,
                const FileType* recheckAs, const RepairOptions& options, RepairNotes* notes) {
    std::string* failure = notes ? &notes->failure : nullptr;
    const FileHandle in = fs.OpenRead(file);
    if (in == kInvalidFile) {
        const std::string reason = fs.LastErrorText();
        return Fail(failure, reason.empty() ? "the file is gone" : "cannot open the file", reason);
    }
    FileStamp copied;
    std::vector<InfectedRange> found;
    std::string infectedSha256;
    bool ready = fs.GetStamp(in, &copied) || Fail(failure, "cannot read the file's size and time", fs.LastErrorText());
    // A file reviewed in a report is repaired only as it was reviewed.
    if (ready && (notes || !options.expectedSha256.empty())) {
        ready = HashOpenFile(fs, in, copied.size, &infectedSha256, failure);
        ready = ready && (options.expectedSha256.empty() || infectedSha256 == options.expectedSha256 ||
                          Fail(failure, kChangedSinceReport));
    }
    ready = ready && (RangesFitFile(ranges, copied.size) || Fail(failure, kChanged));
    if (ready && recheckAs) {
        ready = DetectOpenFile(fs, in, *recheckAs, &found) || Fail(failure, "cannot read the file", fs.LastErrorText());
        ready = ready && (found == ranges || Fail(failure, kChanged));
    }
    if (!ready) {
        fs.Close(in);
        return false;
    }

    PathString cleanName;
    const FileHandle out = CreateSibling(fs, file, &cleanName);
    if (out == kInvalidFile) {
        Fail(failure, "cannot create the clean copy", fs.LastErrorText());
        fs.Close(in);
        return false;
    }
    Sha256 cleanHash;
    bool written = WriteCleanCopy(fs, in, copied.size, out, ranges, zeroFill, failure, &cleanHash);
    written = written && fs.CopyAttributes(in, out, failure);
    written = written && (fs.Flush(out) || Fail(failure, "cannot write the clean copy", fs.LastErrorText()));
    const bool closed = fs.Close(out);
    written = written && (closed || Fail(failure, "cannot write the clean copy", fs.LastErrorText()));
    // A backup kept apart may have to be copied from it.
    const bool backupApart = !options.backupStem.empty();
    if (!backupApart || !written) fs.Close(in);
    if (!written) {
        fs.RemoveOwnFile(cleanName);
        return false;
    }

    // From the last check to the swap nobody may write to the file unseen: under a
    // read lease nobody has it open for writing and such an open waits (readers, such
    // as the walk's own read-ahead, may go on); without one, the backup is checked
    // again after the swap.
    FileHandle lease = kInvalidFile;
    const LeaseState leaseState = fs.TryLease(file, LeaseKind::Read, &lease);
    const bool leased = leaseState == LeaseState::Held;
    bool inOpen = backupApart;
    auto closeIn = [&] {
        if (inOpen) fs.Close(in);
        inOpen = false;
    };
    auto giveUp = [&](bool removeBackup, const PathString& backupName) {
        closeIn();
        if (removeBackup) fs.RemoveOwnFile(backupName);
        fs.RemoveOwnFile(cleanName);
        if (leased) fs.ReleaseLease(lease);
        return false;
    };
    if (leaseState == LeaseState::FileInUse)
        return Fail(failure, "the file is open for writing in another program") || giveUp(false, PathString());
    // Somebody may have saved the file meanwhile, in place or under its name.
    FileStamp now;
    if (!fs.GetStampAt(file, &now) || now != copied) return Fail(failure, kChanged) || giveUp(false, PathString());
    const std::uint64_t namesBefore = now.links;

    KeptBackup backup;
    if (!KeepAsBackup(fs, file, in, backupApart ? options.backupStem : file, backupApart, copied, &backup, failure))
        return giveUp(false, PathString());
    closeIn();
    const PathString& backupName = backup.name;
    const bool backupMade = backup.how != KeptBackup::Standing;
    // Where names can be exchanged, the clean copy takes the name in one step that
    // hands back whatever stood there: a file saved under the name after the check
    // (renamed over it) is put back at once. Elsewhere the clean copy is renamed over.
    bool late = false;
    if (fs.ExchangeNames(cleanName, file)) {
        FileStamp displaced;
        if (!fs.GetStampAt(cleanName, &displaced) || displaced.volume != copied.volume ||
            displaced.index != copied.index) {
            if (!fs.ExchangeNames(cleanName, file)) {
                // The saved file stays under the clean copy's name beside its own.
                Fail(failure, "the file was saved while it was being repaired; the saved file is beside it as " +
                                  Utf8FromNative(NameInFolder(cleanName)),
                     fs.LastErrorText());
                if (leased) fs.ReleaseLease(lease);
                return false;
            }
            return Fail(failure, kChanged) || giveUp(backupMade, backupName);
        }
        if (backup.how == KeptBackup::Copied) {
            // The copy holds the file as it was at the check; a write since is in the
            // displaced file, which goes back under the name.
            late = leased ? fs.LeaseBroken(lease, LeaseKind::Read) : displaced != copied;
            if (late) {
                if (!fs.ExchangeNames(cleanName, file)) {
                    Fail(failure, "the file was written to while it was being repaired; the written file is beside "
                                  "it as " + Utf8FromNative(NameInFolder(cleanName)),
                         fs.LastErrorText());
                    if (leased) fs.ReleaseLease(lease);
                    return false;
                }
                return Fail(failure, "the file was opened or written to while it was being repaired") ||
                       giveUp(true, backupName);
            }
        }
        // The infected file lives on as the backup.
        fs.RemoveOwnFile(cleanName);
    } else if (backup.how == KeptBackup::Copied && !leased) {
        // Without a lease or an exchange, a write after the copy would be lost unseen.
        Fail(failure, "cannot keep the file as its backup on another file system here (no lease on the file)");
        return giveUp(true, backupName);
    } else if (!fs.ReplaceByRename(cleanName, file)) {
        Fail(failure, "cannot put the clean copy in place", fs.LastErrorText());
        return giveUp(backupMade, backupName);
    }
    // A write that came after the check went to the infected file, now the backup:
    // the swap is undone in one step, and the file is again the one written to. A
    // backup copied apart was checked above, or is guarded by the lease.
    FileStamp kept;
    if (backup.how != KeptBackup::Copied)
        late = leased ? fs.LeaseBroken(lease, LeaseKind::Read) : !(fs.GetStampAt(backupName, &kept) && kept == copied);
    else if (leased)
        late = fs.LeaseBroken(lease, LeaseKind::Read);
    if (late) {
        if (backup.how != KeptBackup::Copied && fs.ReplaceByRename(backupName, file))
            Fail(failure, "the file was opened or written to while it was being repaired");
        else
            Fail(failure, "the file was written to while it was being repaired, and its backup holds what was written",
                 fs.LastErrorText());
        if (leased) fs.ReleaseLease(lease);
        return false;
    }
    if (leased) fs.ReleaseLease(lease);
    fs.SyncParentDirectory(file);
    if (notes) {
        // The file's other names (hard links) still lead to the infected content.
        const std::uint64_t ownNames = backup.how == KeptBackup::Standing ? 2 : 1;
        notes->otherNames = namesBefore > ownNames ? namesBefore - ownNames : 0;
        notes->backup = backupName;
        notes->sha256 = infectedSha256;
        notes->size = copied.size;
        notes->cleanSha256 = cleanHash.FinishHex();
    }
    return true;
}

}  // namespace

bool RenameFile(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return false;
    return RealFileSystem().RenameNoReplace(NativeFromNarrow(from), NativeFromNarrow(to));
}

bool RepairFile(const std::string& path, const std::vector<InfectedRange>* ranges, bool zeroFill) {
    if (path.empty()) return false;
    return RepairFileAt(RealFileSystem(), NativeFromNarrow(path), ranges, zeroFill);
}

bool RepairFileAt(FileSystem& fs, const PathString& file, const std::vector<InfectedRange>* ranges, bool zeroFill) {
    if (!ranges || file.empty()) return false;
    return RepairCore(fs, file, *ranges, zeroFill, nullptr, RepairOptions(), nullptr);
}

bool RepairRecord(VirsData* record) {
    if (!record || record->path.empty()) return false;
    return RepairRecordAt(RealFileSystem(), NativeFromNarrow(record->path), record);
}

bool RepairRecordAt(const PathString& file, VirsData* record) {
    return RepairRecordAt(RealFileSystem(), file, record);
}

bool RepairRecordAt(FileSystem& fs, const PathString& file, VirsData* record) {
    return RepairRecordAt(fs, file, record, static_cast<RepairNotes*>(nullptr));
}

bool RepairRecordAt(FileSystem& fs, const PathString& file, VirsData* record, std::string* failure) {
    RepairNotes notes;
    const bool repaired = RepairRecordAt(fs, file, record, &notes);
    if (failure) *failure = std::move(notes.failure);
    return repaired;
}

bool RepairRecordAt(FileSystem& fs, const PathString& file, VirsData* record, RepairNotes* notes) {
    return RepairRecordAt(fs, file, record, RepairOptions(), notes);
}

bool RepairRecordAt(FileSystem& fs, const PathString& file, VirsData* record, const RepairOptions& options,
                    RepairNotes* notes) {
    if (notes) *notes = RepairNotes();
    if (!record || record->path.empty()) return false;
    if (record->ranges.empty()) {
        record->result = NotInfected;
        return true;
    }
    const bool repaired =
        !file.empty() &&
        RepairCore(fs, file, record->ranges, record->fileType == MayaBinary, &record->fileType, options, notes);
    record->result = repaired ? Repaired : RepairFailed;
    return repaired;
}

bool IsRepairTemporaryName(const PathString& name) {
    const std::size_t prefix = sizeof kTemporaryPrefix - 1, suffix = sizeof kTemporarySuffix - 1;
    if (name.size() != prefix + kTemporaryDigits + suffix) return false;
    const auto matches = [&](std::size_t at, const char* text) {
        for (std::size_t i = 0; text[i]; ++i)
            if (name[at + i] != static_cast<PathChar>(text[i])) return false;
        return true;
    };
    if (!matches(0, kTemporaryPrefix) || !matches(prefix + kTemporaryDigits, kTemporarySuffix)) return false;
    for (std::size_t i = prefix; i < prefix + kTemporaryDigits; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}

bool RemoveLeftoverCleanCopy(FileSystem& fs, const PathString& path) {
    return IsRepairTemporaryName(NameInFolder(path)) && fs.RemoveUnusedFile(path);
}

}  // namespace maya
