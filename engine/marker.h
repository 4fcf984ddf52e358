// A fixed byte pattern, found by its rarest byte and, where that byte turns out to be
// common in the text at hand and Horspool's shifts long, by those shifts; both built once.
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
        bool decided = length < 8;  // Horspool's steps are too short for a short marker
        for (const char* p = data; p <= last;) {
            // memchr runs through memory many bytes at a time; on a rare byte it
            // seldom stops for nothing.
            const auto* hit = static_cast<const char*>(
                std::memchr(p + anchor, text[anchor], static_cast<std::size_t>(last - p) + 1));
            if (!hit) return nullptr;
            const char* start = hit - anchor;
            if (std::memcmp(start, text.data(), length) == 0) return start;
            p = start + 1;
            if (decided || ++misses < kTrialStops) continue;
            // The byte stops memchr often here. Horspool's steps are tried on the text
            // that follows: a step costs some eight times less than a stop, so it goes
            // on with whichever covers more text for the work.
            decided = true;
            const std::size_t perStop = static_cast<std::size_t>(p - data) / misses;
            const char* probe = p;
            for (std::size_t step = 0; step < kTrialSteps && probe <= last; ++step) {
                if (Matches(probe)) return probe;
                probe += shift[static_cast<unsigned char>(probe[length - 1])];
            }
            const std::size_t perStep = static_cast<std::size_t>(probe - p) / kTrialSteps;
            if (perStep * 8 > perStop) return FindByShifts(probe, last);
            p = probe;
        }
        return nullptr;
    }

private:
    static constexpr std::size_t kTrialStops = 64, kTrialSteps = 64;

    bool Matches(const char* p) const {
        // The last byte of a marker is a common letter in scenes; the first byte rules
        // out most of those places before a whole comparison.
        return p[length - 1] == text[length - 1] && p[0] == text[0] && std::memcmp(p, text.data(), length - 1) == 0;
    }

    // Horspool over [p, last]: a long marker takes long steps through text that holds
    // few of its bytes, as binary scenes do.
    const char* FindByShifts(const char* p, const char* last) const {
        while (p <= last) {
            if (Matches(p)) return p;
            p += shift[static_cast<unsigned char>(p[length - 1])];
        }
        return nullptr;
    }
};

}  // namespace maya
