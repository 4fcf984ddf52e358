// SHA-256 (FIPS 180-4), so that a report can name the exact content it saw on every
// platform the engine is built for, none of which need a crypto library for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace maya {

class Sha256 {
public:
    Sha256();
    void Update(const void* data, std::size_t size);
    // The digest as 64 lowercase hex digits; the object is spent afterwards.
    std::string FinishHex();

private:
    void Block(const unsigned char* block);

    std::uint32_t state[8];
    unsigned char pending[64];
    std::size_t pendingSize = 0;
    std::uint64_t totalBytes = 0;
};

}  // namespace maya
