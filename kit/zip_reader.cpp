/*
 * Reads entries from a ZIP archive held in a caller-owned memory block. Open scans backward for
 * the end record, checks that the archive is on one disk and has no ZIP64 values, and indexes each
 * central directory record into an Entry: name, flags, method, CRC-32, both sizes and the local
 * header offset. ReadFile finds an entry by name, follows its local header to the data, then
 * copies stored data or inflates deflated data and checks its CRC-32. Every offset is
 * bounds-checked through Contains against base and size, which point into the block, so the block
 * must outlive the archive.
 */
#include "zip_reader.h"

#include <zlib.h>

#include <algorithm>

namespace kit {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
// Sizes of the fixed parts of each record; a name, an extra field or a comment of variable length
// follows each one.
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;
// The end record gives its comment length in 16 bits, so no comment can be longer than this.
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
// Bit 0: traditional encryption; bit 6: strong encryption.
constexpr std::uint16_t kEncryptedFlags = 0x0041;
// Values that say the real one lives in a ZIP64 record, which this reader does not follow.
constexpr std::uint32_t kZip64Marker32 = 0xFFFFFFFF;
constexpr std::uint16_t kZip64Marker16 = 0xFFFF;

// Callers check the range first.
std::uint16_t Read16(const unsigned char* p) {
    // Little-endian, the byte order of every ZIP field.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Read32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool NamesEqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // The size check comes first, so std::equal never reads past the end of b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// The input is raw deflate with no zlib header, which the negative window bits select. The whole
// input and output are present, so one inflate call with Z_FINISH must finish the stream.
bool Inflate(const unsigned char* input, std::uint32_t inputSize, std::uint32_t outputSize, std::string* output) {
    // One spare byte shows a stream that would produce more than the recorded size.
    std::string buffer(static_cast<std::size_t>(outputSize) + 1, '\0');
    // Zero-initialised, so zlib uses its default allocator.
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = inputSize;
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int status = inflate(&stream, Z_FINISH);
    // The totals are copied before inflateEnd releases the stream.
    const uLong consumed = stream.total_in;
    const uLong produced = stream.total_out;
    inflateEnd(&stream);
    // The stream must fill exactly the recorded sizes: anything else is a damaged entry.
    if (status != Z_STREAM_END || consumed != inputSize || produced != outputSize) return false;
    // Drops the spare byte.
    buffer.resize(outputSize);
    output->swap(buffer);
    return true;
}

}  // namespace

bool CZipArchive::Contains(std::uint64_t offset, std::uint64_t length) const {
    // The subtraction form cannot overflow. Checking offset first keeps size - offset from
    // wrapping. For example, with size 100, offset 90 and length 20, 20 > 10 gives false.
    return offset <= size && length <= size - offset;
}

bool CZipArchive::Open(const void* data, std::size_t dataSize) {
    // Reset first, so a failed Open leaves an empty archive even when one was open before.
    base = nullptr;
    size = 0;
    entries.clear();
    if (data == nullptr || dataSize < kEndRecordSize) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);

    // The end record is the last thing in the archive, followed only by its comment; a
    // signature inside the comment is told apart by the comment length that must reach the end.
    const std::size_t lowest = dataSize - kEndRecordSize > kMaxCommentSize ? dataSize - kEndRecordSize - kMaxCommentSize : 0;
    const unsigned char* end = nullptr;
    // Visits pos from dataSize - 22 down to lowest inclusive, the last record first. With dataSize
    // 22 it tests pos 0 only. Reading p + 20 stays inside the block.
    for (std::size_t pos = dataSize - kEndRecordSize + 1; pos-- > lowest;) {
        const unsigned char* p = bytes + pos;
        // For example, with dataSize 1000 and a 10-byte comment, the record at 968 passes: 968 +
        // 22 + 10 = 1000.
        if (Read32(p) == kEndRecordSignature && pos + kEndRecordSize + Read16(p + 20) == dataSize) {
            end = p;
            break;
        }
    }
    if (end == nullptr) return false;

    const std::uint16_t diskNumber = Read16(end + 4);
    const std::uint16_t directoryDisk = Read16(end + 6);
    const std::uint16_t entriesOnDisk = Read16(end + 8);
    const std::uint16_t entryCount = Read16(end + 10);
    const std::uint32_t directorySize = Read32(end + 12);
    const std::uint32_t directoryOffset = Read32(end + 16);
    // Multi-disk archives are refused.
    if (diskNumber != 0 || directoryDisk != 0 || entriesOnDisk != entryCount) return false;
    if (entryCount == kZip64Marker16 || directorySize == kZip64Marker32 || directoryOffset == kZip64Marker32) return false;
    const std::uint64_t endOffset = static_cast<std::uint64_t>(end - bytes);
    // The directory must lie wholly before the end record. The form of the test avoids overflow.
    if (directoryOffset > endOffset || directorySize > endOffset - directoryOffset) return false;

    std::vector<Entry> index;
    index.reserve(entryCount);
    const unsigned char* directory = bytes + directoryOffset;
    std::uint64_t at = 0;
    for (std::uint16_t i = 0; i < entryCount; ++i) {
        // at never passes directorySize, because each record's full length is checked before at
        // advances, so this subtraction cannot wrap.
        if (directorySize - at < kCentralHeaderSize) return false;
        const unsigned char* p = directory + at;
        if (Read32(p) != kCentralHeaderSignature) return false;
        const std::uint16_t nameLength = Read16(p + 28);
        // The fixed part plus the lengths of the name, the extra field and the comment.
        const std::uint64_t recordSize = kCentralHeaderSize + nameLength + Read16(p + 30) + Read16(p + 32);
        if (directorySize - at < recordSize) return false;
        Entry entry;
        entry.flags = Read16(p + 8);
        entry.method = Read16(p + 10);
        entry.crc = Read32(p + 16);
        entry.compressedSize = Read32(p + 20);
        entry.uncompressedSize = Read32(p + 24);
        entry.localHeaderOffset = Read32(p + 42);
        // Name bytes are kept as stored, with no change of encoding.
        entry.name.assign(reinterpret_cast<const char*>(p + kCentralHeaderSize), nameLength);
        index.push_back(std::move(entry));
        at += recordSize;
    }

    // The fields are committed only after every record has parsed. An archive with zero entries
    // opens and finds nothing.
    base = bytes;
    size = dataSize;
    entries = std::move(index);
    return true;
}

const CZipArchive::Entry* CZipArchive::FindEntry(std::string_view name) const {
    // A resource package holds a few dozen entries: a linear search is all it needs.
    for (const Entry& entry : entries) {
        if (NamesEqualIgnoringAsciiCase(entry.name, name)) return &entry;
    }
    return nullptr;
}

bool CZipArchive::ReadFile(std::string_view name, std::string* bytes) const {
    if (bytes == nullptr || !IsOpen()) return false;
    const Entry* entry = FindEntry(name);
    if (entry == nullptr) return false;
    if ((entry->flags & kEncryptedFlags) != 0) return false;
    if (entry->compressedSize == kZip64Marker32 || entry->uncompressedSize == kZip64Marker32 ||
        entry->localHeaderOffset == kZip64Marker32) {
        return false;
    }
    // Refused before any allocation is made.
    if (entry->uncompressedSize > kMaxEntrySize) return false;

    // The local header repeats the name and may carry an extra field of another length
    // than the central one; its own lengths locate the data.
    if (!Contains(entry->localHeaderOffset, kLocalHeaderSize)) return false;
    const unsigned char* local = base + entry->localHeaderOffset;
    if (Read32(local) != kLocalHeaderSignature) return false;
    // The sum is 64-bit, so it cannot wrap. The local name and extra lengths sit at offsets 26 and
    // 28.
    const std::uint64_t dataOffset =
        static_cast<std::uint64_t>(entry->localHeaderOffset) + kLocalHeaderSize + Read16(local + 26) + Read16(local + 28);
    if (!Contains(dataOffset, entry->compressedSize)) return false;
    const unsigned char* data = base + dataOffset;

    std::string content;
    if (entry->method == kMethodStored) {
        // Stored data must be exactly as long as recorded.
        if (entry->compressedSize != entry->uncompressedSize) return false;
        content.assign(reinterpret_cast<const char*>(data), entry->uncompressedSize);
    } else if (entry->method == kMethodDeflate) {
        if (!Inflate(data, entry->compressedSize, entry->uncompressedSize, &content)) return false;
    } else {
        return false;
    }
    // The CRC is seeded by crc32 with a null buffer. The content is at most kMaxEntrySize, so its
    // size fits uInt.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(content.data()),
                            static_cast<uInt>(content.size()));
    if (crc != entry->crc) return false;
    // Swapped in only after every check, so *bytes is untouched on failure.
    bytes->swap(content);
    return true;
}

}  // namespace kit
