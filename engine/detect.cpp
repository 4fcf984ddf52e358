#include "detect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "file_system.h"

namespace maya {
namespace {

// A fixed byte pattern with its Horspool shift table, built once.
struct Marker {
    const char* text = nullptr;
    std::size_t length = 0;
    std::array<std::uint8_t, 256> shift{};

    explicit Marker(const char* markerText) : text(markerText), length(std::strlen(markerText)) {
        // Shifts are capped at 255, which only shortens the steps of long markers.
        shift.fill(static_cast<std::uint8_t>(std::min<std::size_t>(length, 255)));
        for (std::size_t i = 0; i + 1 < length; ++i)
            shift[static_cast<unsigned char>(text[i])] = static_cast<std::uint8_t>(std::min<std::size_t>(length - 1 - i, 255));
    }

    // First occurrence in [data, data + size), or null.
    const char* FindIn(const char* data, std::size_t size) const {
        if (size < length) return nullptr;
        const std::size_t last = length - 1;
        const char lastByte = text[last];
        const char firstByte = text[0];
        const char* const stop = data + (size - length);
        for (const char* p = data; p <= stop;) {
            const char c = p[last];
            // The last byte of a marker is a common letter in scenes; the first byte
            // rules out most of those places before a whole comparison.
            if (c == lastByte && p[0] == firstByte && std::memcmp(p, text, last) == 0) return p;
            p += shift[static_cast<unsigned char>(c)];
        }
        return nullptr;
    }
};

constexpr char kMaStart[] = "createNode script -n \"MayaMelUIConfigurationFile";
constexpr char kMaEnd[] = "createNode ";
constexpr char kMelStart[] = "// Maya Mel UI Configuration File.Maya Mel UI Configuration File..";
constexpr char kMbEnd[] = " `;}}}autoUpdatcAttrEnd;";

struct MarkerRow {
    const char* extension;
    FileType type;
    const char* startMarker;
    const char* endMarker;
    bool includeEnd;
};

constexpr MarkerRow kMarkerTable[] = {
    {"ma", MayaAscii, kMaStart, kMaEnd, false},
    {"mel", MelScript, kMelStart, nullptr, false},
    {"mb", MayaBinary, kMelStart, kMbEnd, true},
};

constexpr std::size_t LongestExtension() {
    std::size_t longest = 0;
    for (const MarkerRow& row : kMarkerTable) longest = std::max(longest, std::char_traits<char>::length(row.extension));
    return longest;
}
constexpr std::size_t kLongestExtension = LongestExtension();

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the extension begins: after the last full stop, or the whole path.
std::size_t ExtensionOffset(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? 0 : dot + 1;
}

// Runs for every file of a scan, so it compares in place instead of building the
// extension string.
const MarkerRow* FindRow(const std::string& path) {
    const std::size_t from = ExtensionOffset(path);
    const std::size_t length = path.size() - from;
    if (length > kLongestExtension) return nullptr;  // most names of a scan end here
    for (const MarkerRow& row : kMarkerTable) {
        if (std::strlen(row.extension) != length) continue;
        std::size_t i = 0;
        while (i < length && LowerAscii(path[from + i]) == row.extension[i]) ++i;
        if (i == length) return &row;
    }
    return nullptr;
}

// The well-known markers get their shift tables once; any other text gets its own.
const Marker& MarkerFor(const char* text, std::unique_ptr<Marker>* storage) {
    static const Marker maStart(kMaStart), maEnd(kMaEnd), melStart(kMelStart), mbEnd(kMbEnd);
    if (text == kMaStart) return maStart;
    if (text == kMaEnd) return maEnd;
    if (text == kMelStart) return melStart;
    if (text == kMbEnd) return mbEnd;
    *storage = std::make_unique<Marker>(text);
    return **storage;
}

// Reads a file front to back through a fixed buffer. Lines are never held whole:
// markers hold no line feed, so the first occurrence of a marker at or after the
// start of a line lies within the first line that holds one, and its offset is
// the offset the line-by-line reading would find.
class MarkerStream {
public:
    MarkerStream(FileSystem& fs, FileHandle file)
        : fs_(fs), file_(file), storage_(new char[kCapacity + kAlignment]), buffer_(AlignedStart(storage_.get())) {}

    // Moves to the first occurrence of marker at or after the current position and
    // returns its file offset, or -1 when the file ends first.
    std::int64_t Find(const Marker& marker) {
        for (;;) {
            const char* hit = marker.FindIn(buffer_ + pos_, len_ - pos_);
            if (hit) {
                pos_ = static_cast<std::size_t>(hit - buffer_);
                return base_ + static_cast<std::int64_t>(pos_);
            }
            // Keep the bytes that could still begin an occurrence across the buffer's edge.
            const std::size_t keep = std::min(len_ - pos_, marker.length - 1);
            pos_ = len_ - keep;
            if (!Refill()) return -1;
        }
    }

    // Moves past the next line feed; false when the file ends first.
    bool SkipLine() {
        for (;;) {
            const void* lf = std::memchr(buffer_ + pos_, '\n', len_ - pos_);
            if (lf) {
                pos_ = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_) + 1;
                return true;
            }
            pos_ = len_;
            if (!Refill()) return false;
        }
    }

    // True when at least one byte follows the current position.
    bool HasMore() { return pos_ < len_ || Refill(); }

    // Whether a read failed, which ended the file early.
    bool ReadFailed() const { return readFailed_; }

private:
    // Page-aligned reads copy out of the page cache fastest; the first page holds
    // the bytes carried over from the previous read.
    static constexpr std::size_t kAlignment = 4096;
    static constexpr std::size_t kCapacity = kAlignment + 256 * 1024;

    static char* AlignedStart(char* storage) {
        const auto address = reinterpret_cast<std::uintptr_t>(storage);
        return storage + (kAlignment - address % kAlignment) % kAlignment;
    }

    // Moves the unread bytes in front of the read position and reads more behind
    // them. A read error ends the file where it happened.
    bool Refill() {
        if (atEnd_) return false;
        const std::size_t unread = len_ - pos_;
        // Unread bytes are at most a marker's length; they go just before the
        // page-aligned read position when they fit there.
        const std::size_t front = unread <= kAlignment ? kAlignment - unread : 0;
        std::memmove(buffer_ + front, buffer_ + pos_, unread);
        base_ += static_cast<std::int64_t>(pos_) - static_cast<std::int64_t>(front);
        pos_ = front;
        len_ = front + unread;
        const std::int64_t got =
            fs_.ReadAt(file_, base_ + static_cast<std::int64_t>(len_), buffer_ + len_, kCapacity - len_);
        if (got <= 0) {
            atEnd_ = true;
            readFailed_ = got < 0;
            return false;
        }
        len_ += static_cast<std::size_t>(got);
        return true;
    }

    FileSystem& fs_;
    FileHandle file_;
    std::unique_ptr<char[]> storage_;
    char* buffer_;
    std::int64_t base_ = 0;  // file offset of buffer_[0]
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool atEnd_ = false;
    bool readFailed_ = false;
};

// Appends the blocks found; false when a read failed before the scan was done, in
// which case the blocks found until then stand appended.
bool ScanOpenFile(FileSystem& fs, FileHandle file, std::vector<InfectedRange>* ranges, const Marker& start,
                  const Marker* end, bool includeEnd) {
    MarkerStream stream(fs, file);
    for (;;) {
        InfectedRange pending;
        pending.start = stream.Find(start);
        if (pending.start < 0) return !stream.ReadFailed();
        // The rest of the start marker's line is not examined.
        if (!stream.SkipLine()) return !stream.ReadFailed();
        if (!end) {
            // The block runs to the end of the file, provided another line follows.
            if (!stream.HasMore()) return !stream.ReadFailed();
            pending.end = fs.Size(file);
            if (pending.end < 0) return false;
            if (pending.end > pending.start) ranges->push_back(pending);
            return true;
        }
        const std::int64_t endAt = stream.Find(*end);
        if (endAt < 0) return !stream.ReadFailed();  // a block left open at the end of the file is dropped
        pending.end = endAt + (includeEnd ? static_cast<std::int64_t>(end->length) : 0);
        ranges->push_back(pending);
        if (!stream.SkipLine()) return !stream.ReadFailed();
    }
}

// Scans an open file with its markers; false when a read failed part way.
bool ScanOpenFileWith(FileSystem& fs, FileHandle handle, std::vector<InfectedRange>* ranges,
                      const char* startMarker, const char* endMarker, bool includeEnd) {
    // An empty marker would match everywhere; such a marker finds nothing instead.
    if (!startMarker || !*startMarker || (endMarker && !*endMarker)) return true;
    std::unique_ptr<Marker> startStorage, endStorage;
    const Marker& start = MarkerFor(startMarker, &startStorage);
    const Marker* end = endMarker ? &MarkerFor(endMarker, &endStorage) : nullptr;
    return ScanOpenFile(fs, handle, ranges, start, end, includeEnd);
}

bool ScanMarkersAt(FileSystem& fs, const PathString& file, std::vector<InfectedRange>* ranges,
                   const char* startMarker, const char* endMarker, bool includeEnd) {
    if (!ranges) return false;
    const FileHandle handle = fs.OpenRead(file);
    if (handle == kInvalidFile) return false;
    // A read error ends the file where it happened; the blocks found before it count.
    ScanOpenFileWith(fs, handle, ranges, startMarker, endMarker, includeEnd);
    fs.Close(handle);
    return !ranges->empty();
}

// Starts the record of path afresh; the marker row of its kind, or null when there
// is nothing to read.
const MarkerRow* StartRecord(const PathString& file, const std::string& path, VirsData* record) {
    if (path.empty() || file.empty() || !record) return nullptr;
    record->result = NotInfected;
    record->path = path;
    const MarkerRow* row = FindRow(path);
    if (row) record->fileType = row->type;
    return row;
}

}  // namespace

std::string GetFileExtension(const std::string& path) {
    std::string extension = path.substr(ExtensionOffset(path));
    for (char& c : extension) c = LowerAscii(c);
    return extension;
}

bool FileTypeForPath(const std::string& path, FileType* type) {
    const MarkerRow* row = FindRow(path);
    if (row && type) *type = row->type;
    return row != nullptr;
}

bool ScanMarkers(const std::string& path, std::vector<InfectedRange>* ranges, const char* startMarker,
                 const char* endMarker, bool includeEnd) {
    return ScanMarkersAt(RealFileSystem(), NativeFromNarrow(path), ranges, startMarker, endMarker, includeEnd);
}

bool DetectInfection(const std::string& path, VirsData* record) {
    if (path.empty() || !record) return false;
    return DetectInfectionAt(RealFileSystem(), NativeFromNarrow(path), path, record);
}

bool DetectInfectionAt(const PathString& file, const std::string& path, VirsData* record) {
    return DetectInfectionAt(RealFileSystem(), file, path, record);
}

bool DetectInfectionAt(FileSystem& fs, const PathString& file, const std::string& path, VirsData* record) {
    const MarkerRow* row = StartRecord(file, path, record);
    if (!row) return false;
    return ScanMarkersAt(fs, file, &record->ranges, row->startMarker, row->endMarker, row->includeEnd);
}

bool ExamineFileAt(FileSystem& fs, const PathString& file, const std::string& path, VirsData* record,
                   std::string* unreadable, FileStamp* read) {
    if (unreadable) unreadable->clear();
    if (read) read->size = -1;
    const MarkerRow* row = StartRecord(file, path, record);
    if (!row) return false;
    const FileHandle handle = fs.OpenRead(file);
    if (handle == kInvalidFile) {
        if (unreadable) *unreadable = fs.LastErrorText();
        return false;
    }
    // The stamp of what is read comes from the open file itself, before and after.
    FileStamp before, after;
    const bool stamped = read && fs.GetStamp(handle, &before);
    const std::size_t found = record->ranges.size();
    const bool whole = ScanOpenFileWith(fs, handle, &record->ranges, row->startMarker, row->endMarker, row->includeEnd);
    if (!whole) {
        // A file read only in part is no answer: neither clean nor these ranges.
        std::string reason = fs.LastErrorText();
        if (unreadable) *unreadable = reason.empty() ? "read error" : std::move(reason);
        record->ranges.resize(found);
    }
    if (whole && stamped && fs.GetStamp(handle, &after) && after.Untouched(before)) *read = before;
    fs.Close(handle);
    return record->ranges.size() > found;
}

std::uint64_t DetectionRulesVersion() {
    // FNV-1a over the marker table: every text, kind and bound, each ended by a zero.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const auto add = [&hash](const void* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            hash ^= static_cast<const unsigned char*>(data)[i];
            hash *= 0x100000001b3ull;
        }
    };
    const auto addText = [&add](const char* text) { add(text ? text : "", text ? std::strlen(text) + 1 : 1); };
    for (const MarkerRow& row : kMarkerTable) {
        addText(row.extension);
        const std::int32_t type = row.type;
        const unsigned char includeEnd = row.includeEnd ? 1 : 0;
        add(&type, sizeof type);
        addText(row.startMarker);
        addText(row.endMarker);
        add(&includeEnd, 1);
    }
    return hash;
}

bool DetectOpenFile(FileSystem& fs, FileHandle file, FileType type, std::vector<InfectedRange>* ranges) {
    for (const MarkerRow& row : kMarkerTable)
        if (row.type == type) return ScanOpenFileWith(fs, file, ranges, row.startMarker, row.endMarker, row.includeEnd);
    return false;
}

}  // namespace maya
