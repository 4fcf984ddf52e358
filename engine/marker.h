// A fixed byte pattern with its Horspool shift table, built once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace maya {

struct Marker {
    std::string text;
    std::size_t length = 0;
    std::array<std::uint8_t, 256> shift{};

    explicit Marker(std::string markerText) : text(std::move(markerText)), length(text.size()) {
        // Shifts are capped at 255, which only shortens the steps of long markers.
        shift.fill(static_cast<std::uint8_t>(std::min<std::size_t>(length, 255)));
        for (std::size_t i = 0; i + 1 < length; ++i)
            shift[static_cast<unsigned char>(text[i])] = static_cast<std::uint8_t>(std::min<std::size_t>(length - 1 - i, 255));
    }

    // First occurrence in [data, data + size), or null. An empty marker is never found.
    const char* FindIn(const char* data, std::size_t size) const {
        if (length == 0 || size < length) return nullptr;
        if (length < 8) {
            // Horspool's steps are too short for a short marker; the first byte is
            // found faster by memchr.
            const char* p = data;
            const char* const last = data + (size - length);
            while (p <= last) {
                p = static_cast<const char*>(std::memchr(p, text[0], static_cast<std::size_t>(last - p) + 1));
                if (!p) return nullptr;
                if (std::memcmp(p + 1, text.data() + 1, length - 1) == 0) return p;
                ++p;
            }
            return nullptr;
        }
        const std::size_t last = length - 1;
        const char lastByte = text[last];
        const char* const stop = data + (size - length);
        for (const char* p = data; p <= stop;) {
            const char c = p[last];
            if (c == lastByte && std::memcmp(p, text.data(), last) == 0) return p;
            p += shift[static_cast<unsigned char>(c)];
        }
        return nullptr;
    }
};

}  // namespace maya
