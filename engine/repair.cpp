#include "repair.h"

#include <algorithm>
#include <atomic>
#include <cstring>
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

bool FlushAndClose(IFileSystem& fs, FileHandle out, bool written, const char* what, std::string* failure) {
    if (written) {
        const IoResult flushed = fs.Flush(out);
        written = flushed || Fail(failure, what, flushed.Text());
    }
    const IoResult closed = fs.Close(out);
    return written && (closed || Fail(failure, what, closed.Text()));
}

bool CFileSink::Data(const char* data, std::size_t size, std::string* failure) {
    if (const IoResult put = fs.Write(out, data, size); !put)
        return Fail(failure, "cannot write the clean copy", put.Text());
    if (written) written->Update(data, size);
    return true;
}

bool CFileSink::Hole(std::int64_t size, std::string* failure) {
    if (const IoResult put = fs.WriteHole(out, size); !put)
        return Fail(failure, "cannot write the clean copy", put.Text());
    // A hole reads as zero bytes, and is hashed so.
    static const char kZeros[4096] = {};
    for (std::int64_t left = size; written && left > 0; left -= static_cast<std::int64_t>(sizeof kZeros))
        written->Update(kZeros, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof kZeros)));
    return true;
}

namespace {

class CCleanCopyWriter {
public:
    CCleanCopyWriter(IFileSystem& fs, FileHandle in, ICleanSink& out)
        : fs(fs), in(in), out(out), buffer(new char[kChunkSize]) {}

    // Copies [from, to), holes as holes, so that a sparse file stays sparse.
    bool CopyStretch(std::int64_t from, std::int64_t to, std::string* failure) {
        while (from < to) {
            std::int64_t dataStart = from, dataEnd = to;
            if (const IoResult read = fs.NextData(in, from, &dataStart, &dataEnd); !read)
                return Fail(failure, "cannot read the file", read.Text());
            dataStart = std::clamp(dataStart, from, to);
            if (dataStart > from) {
                if (!out.Hole(dataStart - from, failure)) return false;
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
            std::size_t got = 0;
            if (const IoResult read = fs.ReadAt(in, from, buffer.get(), want, &got); !read)
                return Fail(failure, "cannot read the file", read.Text());
            if (got == 0) return Fail(failure, kChanged);  // it ended early
            if (!out.Data(buffer.get(), got, failure)) return false;
            from += static_cast<std::int64_t>(got);
        }
        return true;
    }

    bool WriteZeros(std::int64_t count, std::string* failure) {
        std::fill_n(buffer.get(), static_cast<std::size_t>(std::min<std::int64_t>(count, kChunkSize)), '\0');
        while (count > 0) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(count, kChunkSize));
            if (!out.Data(buffer.get(), chunk, failure)) return false;
            count -= static_cast<std::int64_t>(chunk);
        }
        return true;
    }

private:
    IFileSystem& fs;
    FileHandle in;
    ICleanSink& out;
    std::unique_ptr<char[]> buffer;
};

}  // namespace

bool WriteCleanCopy(IFileSystem& fs, FileHandle in, std::int64_t size, ICleanSink& out,
                    const std::vector<InfectedRange>& ranges, bool zeroFill, std::string* failure) {
    CCleanCopyWriter writer(fs, in, out);
    std::int64_t position = 0;
    for (const InfectedRange& range : ranges) {
        if (!writer.CopyStretch(position, range.start, failure)) return false;
        if (zeroFill && !writer.WriteZeros(range.end - range.start, failure)) return false;
        position = range.end;
    }
    return writer.CopyStretch(position, size, failure);
}

bool HashOpenFile(IFileSystem& fs, FileHandle file, std::int64_t size, std::string* sha256, std::string* failure) {
    Sha256 hash;
    std::unique_ptr<char[]> buffer(new char[kChunkSize]);
    for (std::int64_t at = 0; at < size;) {
        std::size_t got = 0;
        const IoResult read = fs.ReadAt(file, at, buffer.get(),
                                        static_cast<std::size_t>(std::min<std::int64_t>(size - at, kChunkSize)), &got);
        if (!read) return Fail(failure, "cannot read the file", read.Text());
        if (got == 0) return Fail(failure, kChanged);
        hash.Update(buffer.get(), got);
        at += static_cast<std::int64_t>(got);
    }
    *sha256 = hash.FinishHex();
    return true;
}

namespace {

// Compares what is poured in with the start of a file: matched once every byte of
// the file has come, and the pouring stops there (as a failure without a reason).
class CPrefixSink final : public ICleanSink {
public:
    CPrefixSink(IFileSystem& fs, FileHandle file, std::int64_t size) : fs(fs), file(file), total(size) {}
    bool Data(const char* data, std::size_t size, std::string*) override {
        while (size > 0 && !Over()) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
                {static_cast<std::int64_t>(size), total - position, static_cast<std::int64_t>(buffer.size())}));
            std::size_t got = 0;
            if (!fs.ReadAt(file, position, buffer.data(), want, &got) || got == 0 ||
                std::memcmp(buffer.data(), data, got) != 0) {
                differs = true;
                break;
            }
            position += static_cast<std::int64_t>(got);
            data += got;
            size -= got;
        }
        return !Over();
    }
    bool Hole(std::int64_t size, std::string* failure) override {
        static const char zeros[4096] = {};
        while (size > 0 && !Over()) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(size, sizeof zeros));
            if (!Data(zeros, chunk, failure)) break;
            size -= static_cast<std::int64_t>(chunk);
        }
        return !Over();
    }
    bool Matched() const { return !differs && position == total; }

private:
    bool Over() const { return differs || position == total; }

    IFileSystem& fs;
    FileHandle file;
    std::int64_t total;  // the bytes compared, from the start
    std::int64_t position = 0;
    bool differs = false;
    std::vector<char> buffer = std::vector<char>(64 * 1024);
};

// Whether the open file `leftover` (size bytes, more than none) holds the start of
// the file at other, as it stands or as its clean copy would be: then nothing is
// lost with it.
bool HoldsStartOf(IFileSystem& fs, FileHandle leftover, std::int64_t size, const PathString& other, FileType type) {
    FileHandle in = kInvalidFile;
    if (!fs.OpenRead(other, &in)) return false;
    FileStamp stamp;
    bool matched = false;
    // A clean copy is never longer than the file it was made of.
    if (fs.GetStamp(in, &stamp) && stamp.size >= size) {
        std::vector<InfectedRange> ranges;
        for (const bool clean : {false, true}) {
            if (clean && (!DetectOpenFile(fs, in, type, &ranges) || ranges.empty())) break;
            CPrefixSink sink(fs, leftover, size);
            WriteCleanCopy(fs, in, stamp.size, sink, ranges, clean && type == MayaBinary, nullptr);
            if ((matched = sink.Matched())) break;
        }
    }
    fs.Close(in);
    return matched;
}

}  // namespace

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
FileHandle CreateSibling(IFileSystem& fs, const PathString& file, PathString* siblingName, IoResult* failed) {
    IoResult& created = *failed;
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
        FileHandle out = kInvalidFile;
        if ((created = fs.CreateNew(*siblingName, &out))) return out;
    }
    return kInvalidFile;
}

PathString BackupCandidate(const PathString& stem, std::uint32_t number) {
    if (number <= 1) return AppendSuffix(stem, ".backup");
    return AppendSuffix(stem, ("." + std::to_string(number) + ".backup").c_str());
}

bool KeepAsBackup(IFileSystem& fs, const PathString& file, FileHandle in, const PathString& stem, bool copyAllowed,
                  const FileStamp& copied, KeptBackup* kept, std::string* failure) {
    // Every repair of a file that is infected again keeps that infected version too:
    // the first free name of the series, never one that stands.
    for (std::uint32_t number = 1; number <= kMostBackups; ++number) {
        const PathString candidate = BackupCandidate(stem, number);
        kept->name = candidate;
        kept->how = KeptBackup::Linked;
        const IoResult linked = fs.LinkNoReplace(file, candidate);
        if (linked) return true;
        FileStamp standing;
        if (fs.GetStampAt(candidate, &standing) && standing.volume == copied.volume &&
            standing.index == copied.index) {
            // Already a hard link of this very file: left by a stopped repair.
            kept->how = KeptBackup::Standing;
            return true;
        }
        if (fs.NameTaken(candidate)) continue;
        // Nothing stands there, and no hard link can be made: another file system.
        // Without hard links there is no step that keeps a complete file under the name
        // and the infected one as the backup at every instant, unless the backup is a
        // whole copy on disk before the swap; that is done only for backups kept apart.
        if (!copyAllowed)
            return Fail(failure, "cannot keep the file as its backup (a hard link of the file)", linked.Text());
        FileHandle out = kInvalidFile;
        if (const IoResult created = fs.CreateNew(candidate, &out); !created) {
            if (fs.NameTaken(candidate)) continue;  // taken meanwhile
            return Fail(failure, "cannot create the backup", created.Text());
        }
        kept->how = KeptBackup::Copied;
        CFileSink sink(fs, out);
        bool written = WriteCleanCopy(fs, in, copied.size, sink, {}, false, failure);
        written = written && fs.CopyAttributes(in, out, failure);
        if (!FlushAndClose(fs, out, written, "cannot write the backup", failure)) {
            fs.RemoveOwnFile(candidate);
            return failure && !failure->empty() ? false : Fail(failure, "cannot write the backup");
        }
        fs.SyncParentDirectory(candidate);
        return true;
    }
    return Fail(failure, "cannot keep the file as its backup: every backup name is taken");
}

namespace {

// Whether the file at name is open for writing elsewhere, or is no longer the one copied.
bool WrittenSince(IFileSystem& fs, const PathString& name, const FileStamp& copied) {
    FileHandle lease = kInvalidFile;
    const LeaseState state = fs.TryLease(name, LeaseKind::Read, &lease);
    if (state == LeaseState::Held) fs.ReleaseLease(lease);
    FileStamp now;
    return state == LeaseState::FileInUse || !(fs.GetStampAt(name, &now) && now == copied);
}

// The clean copy is written beside the file and swapped in only when it is complete
// and the file is still the one it was copied from. With recheckAs, the blocks are
// found again on the content being copied and must be exactly the recorded ones.
// At every instant the file's name holds a complete file, the infected one or the
// clean one: the backup is a hard link of the infected file (or a whole copy of it
// on disk), and the clean copy is renamed over the file in one step.
bool RepairCore(IFileSystem& fs, const PathString& file, const std::vector<InfectedRange>& ranges, bool zeroFill,
                const FileType* recheckAs, const RepairOptions& options, RepairNotes* notes) {
    std::string* failure = notes ? &notes->failure : nullptr;
    FileHandle in = kInvalidFile;
    if (const IoResult opened = fs.OpenRead(file, &in); !opened)
        return Fail(failure, opened.IsNoFile() ? "the file is gone" : "cannot open the file", opened.Text());
    FileStamp copied;
    std::vector<InfectedRange> found;
    std::string infectedSha256;
    const IoResult stamped = fs.GetStamp(in, &copied);
    bool ready = stamped || Fail(failure, "cannot read the file's size and time", stamped.Text());
    // A file reviewed in a report is repaired only as it was reviewed.
    if (ready && (notes || !options.expectedSha256.empty())) {
        ready = HashOpenFile(fs, in, copied.size, &infectedSha256, failure);
        ready = ready && (options.expectedSha256.empty() || infectedSha256 == options.expectedSha256 ||
                          Fail(failure, kChangedSinceReport));
    }
    ready = ready && (RangesFitFile(ranges, copied.size) || Fail(failure, kChanged));
    if (ready && recheckAs) {
        const IoResult read = DetectOpenFile(fs, in, *recheckAs, &found);
        ready = read || Fail(failure, "cannot read the file", read.Text());
        ready = ready && (found == ranges || Fail(failure, kChanged));
    }
    if (!ready) {
        fs.Close(in);
        return false;
    }

    PathString cleanName;
    IoResult created;
    const FileHandle out = CreateSibling(fs, file, &cleanName, &created);
    if (out == kInvalidFile) {
        Fail(failure, "cannot create the clean copy", created.Text());
        fs.Close(in);
        return false;
    }
    Sha256 cleanHash;
    CFileSink sink(fs, out, &cleanHash);
    // A file removed whole gets an empty stand-in here, only to reserve the name it
    // is moved to before it goes.
    const bool removeWhole = recheckAs && *recheckAs == DroppedFile;
    bool written = removeWhole || WriteCleanCopy(fs, in, copied.size, sink, ranges, zeroFill, failure);
    written = written && (removeWhole || fs.CopyAttributes(in, out, failure));
    written = FlushAndClose(fs, out, written, "cannot write the clean copy", failure);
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
    // A backup copied to another file system holds the file as it was at the check; the
    // file itself stays under the temporary name until no write can have reached it.
    const bool copiedApart = backup.how == KeptBackup::Copied;
    // After a swap the name's former file stands at cleanName: unless it is still the
    // file that was checked, somebody saved under the name meanwhile, and that save is
    // put back by undoing the swap (back is that undo's result).
    const auto swappedTheChecked = [&] {
        FileStamp displaced;
        return fs.GetStampAt(cleanName, &displaced) && displaced.volume == copied.volume &&
               displaced.index == copied.index;
    };
    const auto putBackSave = [&](const char* during, const IoResult& back) {
        if (!back) {
            // The saved file stays under the clean copy's name beside its own.
            Fail(failure, std::string("the file was saved while it was being ") + during +
                              "; the saved file is beside it as " + Utf8FromNative(NameInFolder(cleanName)),
                 back.Text());
            if (leased) fs.ReleaseLease(lease);
            return false;
        }
        return Fail(failure, kChanged) || giveUp(backupMade, backupName);
    };
    if (removeWhole) {
        // The name is moved onto the stand-in in one step; the content lives on as the
        // backup. A file saved under the name after the check is moved back.
        if (const IoResult moved = fs.ReplaceByRename(file, cleanName); !moved) {
            Fail(failure, "cannot remove the file", moved.Text());
            return giveUp(backupMade, backupName);
        }
        if (!swappedTheChecked()) return putBackSave("removed", fs.RenameNoReplace(cleanName, file));
    } else if (fs.ExchangeNames(cleanName, file)) {
        // Where names can be exchanged, the clean copy takes the name in one step that
        // hands back whatever stood there: a file saved under the name after the check
        // (renamed over it) is put back at once. Elsewhere the clean copy is renamed over.
        if (!swappedTheChecked()) return putBackSave("repaired", fs.ExchangeNames(cleanName, file));
        // The infected file lives on as the backup.
        if (!copiedApart) fs.RemoveOwnFile(cleanName);
    } else if (copiedApart) {
        // Renamed over, the file would be gone before a late write to it could be seen.
        Fail(failure, "cannot keep the backup on another file system here (names cannot be exchanged)");
        return giveUp(true, backupName);
    } else if (const IoResult swapped = fs.ReplaceByRename(cleanName, file); !swapped) {
        Fail(failure, "cannot put the clean copy in place", swapped.Text());
        return giveUp(backupMade, backupName);
    }
    // A write that came after the check went to the infected file, now the backup:
    // the swap is undone in one step, and the file is again the one written to.
    bool late = leased && fs.LeaseBroken(lease, LeaseKind::Read);
    if (leased) fs.ReleaseLease(lease);
    // An open that broke the lease after it was asked waited for the release and now has
    // the old file open for writing (it counts as a writer before it waits), or has
    // written to it already: the backup is asked again once the lease is gone.
    late = late || WrittenSince(fs, copiedApart ? cleanName : backupName, copied);
    if (late && copiedApart) {
        // The file, with what was written, goes back under its name; the copy was too early.
        const IoResult back = fs.ReplaceByRename(cleanName, file);
        if (back) {
            fs.RemoveOwnFile(backupName);
            return Fail(failure, "the file was opened or written to while it was being repaired");
        }
        return Fail(failure, "the file was written to while it was being repaired; the written file is beside it as " +
                                 Utf8FromNative(NameInFolder(cleanName)),
                    back.Text());
    }
    if (late) {
        const IoResult back = fs.ReplaceByRename(backupName, file);
        if (back) {
            Fail(failure, "the file was opened or written to while it was being repaired");
            if (removeWhole) fs.RemoveOwnFile(cleanName);  // a hard link of the file restored
        } else {
            Fail(failure, "the file was written to while it was being repaired, and its backup holds what was written",
                 back.Text());
        }
        return false;
    }
    // The removed file's content stays under the backup name (a copy of it, apart).
    if (removeWhole || copiedApart) fs.RemoveOwnFile(cleanName);
    fs.SyncParentDirectory(file);
    if (notes) {
        // The file's other names (hard links) still lead to the infected content, but
        // the backups beside it of names repaired before are no names in use.
        const std::uint64_t ownNames = backupMade ? 1 : 2;
        std::uint64_t others = namesBefore > ownNames ? namesBefore - ownNames : 0;
        if (others > 0) {
            FileHandle backup = kInvalidFile;
            if (fs.OpenRead(backupName, &backup)) {
                // Its own backup is among them when it stands beside the file.
                const auto folderOf = [](const PathString& path) {
                    const std::size_t slash = path.find_last_of(kPathSeparator);
                    return slash == PathString::npos ? PathString() : path.substr(0, slash);
                };
                const std::uint64_t own = folderOf(backupName) == folderOf(file) ? 1 : 0;
                const std::uint64_t backups = fs.CountSiblingNames(backup, file, NativeFromNarrow(".backup"));
                const std::uint64_t earlier = backups > own ? backups - own : 0;
                others = others > earlier ? others - earlier : 0;
                fs.Close(backup);
            }
        }
        notes->otherNames = others;
        notes->backup = backupName;
        notes->sha256 = infectedSha256;
        notes->size = copied.size;
        notes->cleanSha256 = cleanHash.FinishHex();
    }
    return true;
}

}  // namespace

bool RepairFileAt(IFileSystem& fs, const PathString& file, const std::vector<InfectedRange>* ranges, bool zeroFill) {
    if (!ranges || file.empty()) return false;
    return RepairCore(fs, file, *ranges, zeroFill, nullptr, RepairOptions(), nullptr);
}

bool RepairRecordAt(IFileSystem& fs, const PathString& file, VirsData* record, const RepairOptions& options,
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

Leftover RemoveLeftoverCleanCopy(IFileSystem& fs, const PathString& path) {
    const PathString ownName = NameInFolder(path);
    if (!IsRepairTemporaryName(ownName)) return Leftover::NotOurs;
    FileHandle leftover = kInvalidFile;
    if (!fs.OpenRead(path, &leftover)) return Leftover::NotOurs;  // no regular file: nothing a repair made
    FileStamp stamp;
    bool ours = static_cast<bool>(fs.GetStamp(leftover, &stamp));
    std::vector<PathString> names;
    if (ours && stamp.size > 0) {
        ours = false;
        const PathString folder = path.substr(0, path.size() - ownName.size());
        const PathString backupSuffix = AppendSuffix(PathString(), ".backup");
        if (fs.ListFolder(path, &names)) {
            for (const PathString& name : names) {
                if (name == ownName || IsRepairTemporaryName(name)) continue;
                // A repair leaves a copy of a Maya file, or that file itself, which is
                // also named as its backup.
                const bool backup = name.size() > backupSuffix.size() &&
                                    name.compare(name.size() - backupSuffix.size(), PathString::npos, backupSuffix) == 0;
                FileType type;
                if (!FileTypeForPath(Utf8FromNative(backup ? name.substr(0, name.size() - backupSuffix.size()) : name),
                                     &type))
                    continue;
                if ((ours = HoldsStartOf(fs, leftover, stamp.size, folder + name, type))) break;
            }
        }
    }
    fs.Close(leftover);
    if (!ours) return Leftover::NotOurs;
    return fs.RemoveUnusedFile(path, stamp) ? Leftover::Removed : Leftover::InUse;
}

}  // namespace maya
