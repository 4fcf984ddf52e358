/*
 * Checks the SHA-256 class against known hex digests, hashing each input once in a single Update
 * and again in fixed-size pieces. A digest that changes with how the input was split therefore
 * shows up as a mismatch for that piece size. The inputs cover the empty string, the standard test
 * messages and lengths on either side of the block padding limits.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/sha256.h"

namespace {

// Builds reproducible bytes where byte i is (i*31+7) mod 256, so bytes 0, 1 and 9 are 7, 38 and 30
// (286 wraps to 30). Because 31 is odd, any 256 consecutive bytes hold every value, NUL included,
// and the std::string length keeps those NULs.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 256);
    return bytes;
}

// FIPS 180-4 examples, and lengths around the padding's edges, as sha256sum gives them.
TEST(Sha256, KnownDigests) {
    struct Case {
        std::string data;
        const char* digest;
    };
    // 55 bytes leave room in one 64-byte block for the 0x80 marker and the 8-byte length. 56 and
    // 63 push them into a second block, while 64 and 65 end exactly on a block boundary or one
    // byte past it.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {Pattern(55), "8aa994584139d128848eeebc4e815639ba5ab6e6e39574195a63ac4f14f7c43b"},
        {Pattern(56), "ad574708f75c044c9b85de64cb568ee7711ff4f36448c6242f053ba8f6cc2b63"},
        {Pattern(63), "280ed3e8ff1df845b2e7dfe6ac6cee817bef20e783cc65abc41b818b4d2fe076"},
        {Pattern(64), "c6ab9724ade5b6a7a1edfffb12f3aa9181351355af8fd08c919952ad211339dd"},
        {Pattern(65), "788367c73c7ddf4c53f65e68cc0d943e6227ab55b0e78ba63ace822b1c6301c0"},
        {Pattern(1000), "5097e7d587352f5097062ae679f37bda5802d9f875aba14c8cb4d1a188ada179"},
    };
    for (const Case& c : cases) {
        maya::Sha256 whole;
        whole.Update(c.data.data(), c.data.size());
        EXPECT_EQ(whole.FinishHex(), c.digest) << c.data.size() << " bytes";
        // Fed in uneven pieces, as a file is read.
        for (std::size_t piece : {1u, 7u, 64u, 100u}) {
            maya::Sha256 pieces;
            // The last piece is cut by std::min, so no read passes the end of the data. Empty
            // input makes no Update call at all, which checks FinishHex on an untouched hasher.
            for (std::size_t at = 0; at < c.data.size(); at += piece)
                pieces.Update(c.data.data() + at, std::min(piece, c.data.size() - at));
            EXPECT_EQ(pieces.FinishHex(), c.digest) << c.data.size() << " bytes in pieces of " << piece;
        }
    }
}

}  // namespace
