#include "repair.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "file_system.h"

namespace maya {
namespace {

constexpr std::size_t kChunkSize = 1024 * 1024;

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

    bool CopyStretch(std::int64_t from, std::int64_t to) {
        while (from < to) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(to - from, kChunkSize));
            const std::int64_t got = fs_.ReadAt(in_, from, buffer_.get(), want);
            if (got <= 0) return false;  // an error, or the file ended early
            if (!fs_.Write(out_, buffer_.get(), static_cast<std::size_t>(got))) return false;
            from += got;
        }
        return true;
    }

    bool WriteZeros(std::int64_t count) {
        std::fill_n(buffer_.get(), static_cast<std::size_t>(std::min<std::int64_t>(count, kChunkSize)), '\0');
        while (count > 0) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(count, kChunkSize));
            if (!fs_.Write(out_, buffer_.get(), chunk)) return false;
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
                    const std::vector<InfectedRange>& ranges, bool zeroFill) {
    CleanCopyWriter writer(fs, in, out);
    std::int64_t position = 0;
    for (const InfectedRange& range : ranges) {
        if (!writer.CopyStretch(position, range.start)) return false;
        if (zeroFill && !writer.WriteZeros(range.end - range.start)) return false;
        position = range.end;
    }
    return writer.CopyStretch(position, size);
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

    const FileHandle in = fs.OpenRead(file);
    if (in == kInvalidFile) return false;
    const std::int64_t size = fs.Size(in);
    if (size < 0 || !RangesFitFile(*ranges, size)) {
        fs.Close(in);
        return false;
    }

    PathString cleanName;
    const FileHandle out = CreateSibling(fs, file, &cleanName);
    if (out == kInvalidFile) {
        fs.Close(in);
        return false;
    }
    bool written = WriteCleanCopy(fs, in, size, out, *ranges, zeroFill);
    written = fs.Flush(out) && written;
    written = fs.Close(out) && written;
    fs.Close(in);
    if (!written) {
        fs.RemoveOwnFile(cleanName);
        return false;
    }

    // Only complete files ever change names: the infected file becomes the backup,
    // then the clean copy takes its name; if that fails the first step is undone.
    const PathString backupName = AppendSuffix(file, ".backup");
    if (!fs.RenameNoReplace(file, backupName)) {
        fs.RemoveOwnFile(cleanName);
        return false;
    }
    if (!fs.RenameNoReplace(cleanName, file)) {
        if (fs.RenameNoReplace(backupName, file)) fs.RemoveOwnFile(cleanName);
        // Should the undo fail too, the clean copy stays beside the backup.
        return false;
    }
    fs.SyncParentDirectory(file);
    return true;
}

bool RepairRecord(VirsData* record) {
    if (!record || record->path.empty()) return false;
    return RepairRecordAt(RealFileSystem(), NativeFromNarrow(record->path), record);
}

bool RepairRecordAt(const PathString& file, VirsData* record) {
    return RepairRecordAt(RealFileSystem(), file, record);
}

bool RepairRecordAt(FileSystem& fs, const PathString& file, VirsData* record) {
    if (!record || record->path.empty()) return false;
    if (record->ranges.empty()) {
        record->result = NotInfected;
        return true;
    }
    const bool repaired = RepairFileAt(fs, file, &record->ranges, record->fileType == MayaBinary);
    record->result = repaired ? Repaired : RepairFailed;
    return repaired;
}

}  // namespace maya
