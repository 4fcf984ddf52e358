// A fixed byte pattern, found by its rarest byte and, where that byte turns out to be
// common in the text at hand, by Horspool's shifts; both built once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace maya {

// How common each byte is in Maya scenes (a logarithmic scale, measured over the
// scenes of a studio's test set; NUL, common in binary scenes, counts as common).
inline constexpr std::array<std::uint8_t, 256> kByteCommonness = {
    255, 100, 100, 100, 100, 100, 100, 100, 100, 149, 147, 100, 100, 100, 100, 100,
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
    220,  80, 171,   1, 126,  25,   1, 100, 114, 114,   1,  84,  35, 172, 154,  75,
    174, 169, 155, 152, 153, 152, 148, 148, 147, 151, 103, 143,   1, 101,   1, 100,
      1, 141, 110, 131, 115, 117, 113,  91,  86, 111,   4,  47, 116, 105, 130, 111,
    128,  36, 111, 130, 107,  98,  85,  68,  59,  29,  48, 103, 175, 103, 100, 135,
    104, 175, 133, 158, 160, 189, 144, 146, 143, 169,  89, 113, 170, 152, 184, 168,
    155,  80, 172, 170, 184, 149, 124, 126, 117, 138,  96,  90,  80,  90, 100, 100,
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
};

struct Marker {
    std::string text;
    std::size_t length = 0;
    std::size_t anchor = 0;  // the offset of the byte searched for first
    std::array<std::uint8_t, 256> shift{};

    explicit Marker(std::string markerText) : text(std::move(markerText)), length(text.size()) {
        // Shifts are capped at 255, which only shortens the steps of long markers.
        shift.fill(static_cast<std::uint8_t>(std::min<std::size_t>(length, 255)));
        for (std::size_t i = 0; i + 1 < length; ++i)
            shift[static_cast<unsigned char>(text[i])] = static_cast<std::uint8_t>(std::min<std::size_t>(length - 1 - i, 255));
        for (std::size_t i = 1; i < length; ++i)
            if (kByteCommonness[static_cast<unsigned char>(text[i])] <
                kByteCommonness[static_cast<unsigned char>(text[anchor])])
                anchor = i;
    }

    // First occurrence in [data, data + size), or null. An empty marker is never found.
    const char* FindIn(const char* data, std::size_t size) const {
        if (length == 0 || size < length) return nullptr;
        const char* const last = data + (size - length);  // the last place an occurrence can start
        std::size_t misses = 0;
        for (const char* p = data; p <= last;) {
            // memchr runs through memory many bytes at a time; on a rare byte it
            // seldom stops for nothing.
            const auto* hit = static_cast<const char*>(
                std::memchr(p + anchor, text[anchor], static_cast<std::size_t>(last - p) + 1));
            if (!hit) return nullptr;
            const char* start = hit - anchor;
            if (std::memcmp(start, text.data(), length) == 0) return start;
            p = start + 1;
            // Stopping every few bytes: the byte is common here after all.
            if (++misses >= 64 && static_cast<std::size_t>(p - data) < misses * 32 && length >= 8)
                return FindByShifts(p, last);
        }
        return nullptr;
    }

private:
    // Horspool over [p, last]: long markers take long steps whatever the text.
    const char* FindByShifts(const char* p, const char* last) const {
        const std::size_t end = length - 1;
        const char lastByte = text[end];
        const char firstByte = text[0];
        while (p <= last) {
            const char c = p[end];
            // The last byte of a marker is a common letter in scenes; the first byte
            // rules out most of those places before a whole comparison.
            if (c == lastByte && p[0] == firstByte && std::memcmp(p, text.data(), end) == 0) return p;
            p += shift[static_cast<unsigned char>(c)];
        }
        return nullptr;
    }
};

}  // namespace maya
