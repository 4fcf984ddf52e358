// Reads entries of a ZIP archive that lies in memory, such as a program resource.
// The archive is distrusted: every offset and length is checked against the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// A ZIP archive in a memory block that the caller keeps alive.
class CZipArchive {
public:
    // False (and an empty archive) when the block is not a readable archive.
    bool Open(const void* data, std::size_t size);
    bool IsOpen() const { return base != nullptr; }
    // Finds an entry by its whole stored name, ASCII letters compared without regard to case,
    // and fills *bytes with its uncompressed content. Stored and deflated entries only; any
    // other method, encryption, a bad CRC-32, a size mismatch, an entry larger than
    // kMaxEntrySize or anything outside the block gives false and leaves *bytes alone.
    bool ReadFile(std::string_view name, std::string* bytes) const;
    std::size_t GetEntryCount() const { return entries.size(); }

    // Larger entries are refused, so that a small archive cannot claim huge allocations.
    static constexpr std::uint32_t kMaxEntrySize = 64u << 20;

private:
    struct Entry {
        std::string name;
        std::uint16_t flags = 0;
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint32_t compressedSize = 0;
        std::uint32_t uncompressedSize = 0;
        std::uint32_t localHeaderOffset = 0;
    };

    const Entry* FindEntry(std::string_view name) const;
    bool Contains(std::uint64_t offset, std::uint64_t length) const;

    const unsigned char* base = nullptr;
    std::size_t size = 0;
    std::vector<Entry> entries;
};

}  // namespace kit
