#include "repair.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "detect.h"
#include "file_system.h"

namespace maya {
namespace {

constexpr std::size_t kChunkSize = 1024 * 1024;
constexpr char kChanged[] = "the file changed since it was examined";

bool Fail(std::string* failure, const std::string& what, const std::string& reason = std::string()) {
    if (failure) *failure = reason.empty() ? what : what + ": " + reason;
    return false;
}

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

class CleanCopyWriter {
public:
    CleanCopyWriter(FileSystem& fs, FileHandle in, FileHandle out)
        : fs_(fs), in_(in), out_(out), buffer_(new char[kChunkSize]) {}

    bool CopyStretch(std::int64_t from, std::int64_t to, std::string* failure) {
        while (from < to) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(to - from, kChunkSize));
            const std::int64_t got = fs_.ReadAt(in_, from, buffer_.get(), want);
            if (got < 0) return Fail(failure, "cannot read the file", fs_.LastErrorText());
            if (got == 0) return Fail(failure, kChanged);  // it ended early
            if (!fs_.Write(out_, buffer_.get(), static_cast<std::size_t>(got)))
                return Fail(failure, "cannot write the clean copy", fs_.LastErrorText());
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
            count -= static_cast<std::int64_t>(chunk);
        }
        return true;
    }

private:
    FileSystem& fs_;
    FileHandle in_;
    FileHandle out_;
    std::unique_ptr<char[]> buffer_;
};

bool WriteCleanCopy(FileSystem& fs, FileHandle in, std::int64_t size, FileHandle out,
                    const std::vector<InfectedRange>& ranges, bool zeroFill, std::string* failure) {
    CleanCopyWriter writer(fs, in, out);
    std::int64_t position = 0;
    for (const InfectedRange& range : ranges) {
        if (!writer.CopyStretch(position, range.start, failure)) return false;
        if (zeroFill && !writer.WriteZeros(range.end - range.start, failure)) return false;
        position = range.end;
    }
    return writer.CopyStretch(position, size, failure);
}

// A fresh sibling for the clean copy, created exclusively so that nothing planted
// at its name is followed or overwritten.
FileHandle CreateSibling(FileSystem& fs, const PathString& file, PathString* siblingName) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string suffix = ".tavik-repair-" + std::to_string(counter.fetch_add(1)) + ".tmp";
        *siblingName = AppendSuffix(file, suffix.c_str());
        const FileHandle out = fs.CreateNew(*siblingName);
        if (out != kInvalidFile) return out;
    }
    return kInvalidFile;
}

// The clean copy is written beside the file and swapped in only when it is complete
// and the file is still the one it was copied from. With recheckAs, the blocks are
// found again on the content being copied and must be exactly the recorded ones.
bool RepairCore(FileSystem& fs, const PathString& file, const std::vector<InfectedRange>& ranges, bool zeroFill,
                const FileType* recheckAs, std::string* failure) {
    const FileHandle in = fs.OpenRead(file);
    if (in == kInvalidFile) {
        const std::string reason = fs.LastErrorText();
        return Fail(failure, reason.empty() ? "the file is gone" : "cannot open the file", reason);
    }
    FileStamp copied;
    std::vector<InfectedRange> found;
    bool ready = fs.GetStamp(in, &copied) || Fail(failure, "cannot read the file's size and time", fs.LastErrorText());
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
    bool written = WriteCleanCopy(fs, in, copied.size, out, ranges, zeroFill, failure);
    written = written && fs.CopyAttributes(in, out, failure);
    written = written && (fs.Flush(out) || Fail(failure, "cannot write the clean copy", fs.LastErrorText()));
    const bool closed = fs.Close(out);
    written = written && (closed || Fail(failure, "cannot write the clean copy", fs.LastErrorText()));
    fs.Close(in);
    // Somebody may have saved the file meanwhile, in place or under its name.
    FileStamp now;
    written = written && ((fs.GetStampAt(file, &now) && now == copied) || Fail(failure, kChanged));
    if (!written) {
        fs.RemoveOwnFile(cleanName);
        return false;
    }

    // Only complete files ever change names: the infected file becomes the backup,
    // then the clean copy takes its name; if that fails the first step is undone.
    const PathString backupName = AppendSuffix(file, ".backup");
    if (!fs.RenameNoReplace(file, backupName)) {
        Fail(failure, "cannot rename the file to its backup name", fs.LastErrorText());
        fs.RemoveOwnFile(cleanName);
        return false;
    }
    if (!fs.RenameNoReplace(cleanName, file)) {
        Fail(failure, "cannot put the clean copy in place", fs.LastErrorText());
        if (fs.RenameNoReplace(backupName, file)) fs.RemoveOwnFile(cleanName);
        // Should the undo fail too, the clean copy stays beside the backup.
        return false;
    }
    fs.SyncParentDirectory(file);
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
    return RepairCore(fs, file, *ranges, zeroFill, nullptr, nullptr);
}

bool RepairRecord(VirsData* record) {
    if (!record || record->path.empty()) return false;
    return RepairRecordAt(RealFileSystem(), NativeFromNarrow(record->path), record);
}

bool RepairRecordAt(const PathString& file, VirsData* record) {
    return RepairRecordAt(RealFileSystem(), file, record);
}

bool RepairRecordAt(FileSystem& fs, const PathString& file, VirsData* record) {
    return RepairRecordAt(fs, file, record, nullptr);
}

bool RepairRecordAt(FileSystem& fs, const PathString& file, VirsData* record, std::string* failure) {
    if (failure) failure->clear();
    if (!record || record->path.empty()) return false;
    if (record->ranges.empty()) {
        record->result = NotInfected;
        return true;
    }
    const bool repaired =
        !file.empty() && RepairCore(fs, file, record->ranges, record->fileType == MayaBinary, &record->fileType, failure);
    record->result = repaired ? Repaired : RepairFailed;
    return repaired;
}

}  // namespace maya
