/*
 * Tests kit::CZipArchive against archives that WriteZip lays out byte by byte, with its own local
 * headers, data descriptors, central directory and end record. zlib supplies raw deflate data and
 * CRC-32. WriteZip also returns where each record starts, so tests can patch single fields and
 * check that Open or ReadFile fails and leaves output untouched. The damaged, truncated and
 * randomly altered images are copied into blocks of exactly their size by ExactCopy, so any read
 * past the end shows up under a sanitizer. Other tests cover ASCII-only case-insensitive lookup,
 * empty archives, a fake end record inside the archive comment, the entry size cap and blocks that
 * are no archive.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kit/zip_reader.h"

namespace {

// One entry to write. content is the uncompressed bytes, and deflate chooses method 8 over
// storing.
struct ZipEntrySpec {
    std::string name;
    std::string content;
    bool deflate = false;
    bool dataDescriptor = false;  // sizes and CRC after the data, zeros in the local header
};

// An archive as a writer lays it out, with where each record starts so that tests can damage fields.
struct ZipImage {
    // The whole archive, ending with the end record and its comment.
    std::string bytes;
    // Absolute offsets of each local header, in entry order.
    std::vector<std::size_t> localOffsets;
    // Absolute offsets of each central record. WriteZip first collects them relative to the
    // directory and then shifts them.
    std::vector<std::size_t> centralOffsets;
    // Absolute offset of the end record, whose fields the tests patch at fixed distances from
    // here.
    std::size_t endOffset = 0;
};

// Little-endian, low byte first: Put16(out, 0x1234) appends 0x34 then 0x12. Bits above 16 are
// dropped.
void Put16(std::string* out, std::uint32_t v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Low half first, so the four bytes come out least significant first, as ZIP stores integers.
void Put32(std::string* out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// Overwrites two bytes in place; at + 1 must lie inside bytes.
void Patch16(std::string* bytes, std::size_t at, std::uint32_t v) {
    (*bytes)[at] = static_cast<char>(v & 0xFF);
    (*bytes)[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// Overwrites four bytes in place; at + 3 must lie inside bytes.
void Patch32(std::string* bytes, std::size_t at, std::uint32_t v) {
    Patch16(bytes, at, v & 0xFFFF);
    Patch16(bytes, at + 2, v >> 16);
}

// Reads four little-endian bytes by shifting in from the highest byte down.
std::uint32_t Get32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// A negative window size asks zlib for raw deflate, with no zlib header or checksum, which is the
// form a method-8 entry stores.
std::string RawDeflate(const std::string& input) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives enough room for a single Z_FINISH call to finish the stream, and the
    // buffer is then cut to total_out.
    std::string out(deflateBound(&stream, static_cast<uLong>(input.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// crc32(0, Z_NULL, 0) supplies zlib's initial value, so the result is the CRC-32 of s alone.
std::uint32_t Crc(const std::string& s) {
    return static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Writes entries in order, each local header followed by its data. The central records are built
// alongside and appended after the last entry, then the end record and the comment. The archive
// therefore ends exactly at the end of the comment.
ZipImage WriteZip(const std::vector<ZipEntrySpec>& specs, const std::string& comment = "") {
    ZipImage image;
    std::string central;
    for (const ZipEntrySpec& spec : specs) {
        const std::string data = spec.deflate ? RawDeflate(spec.content) : spec.content;
        // The CRC covers the uncompressed content, not the stored bytes.
        const std::uint32_t crc = Crc(spec.content);
        // Flag bit 3 is the one that moves CRC and sizes into a descriptor after the data.
        const std::uint16_t flags = spec.dataDescriptor ? 0x0008 : 0;
        const std::uint16_t method = spec.deflate ? 8 : 0;
        const std::size_t localOffset = image.bytes.size();
        image.localOffsets.push_back(localOffset);
        std::string& out = image.bytes;
        // Local header fields and their offsets: signature 0, version 4, flags 6, method 8, time
        // and date 10, CRC 14, compressed size 18, uncompressed size 22, name length 26, extra
        // length 28, name from 30.
        Put32(&out, 0x04034b50);
        Put16(&out, 20);
        Put16(&out, flags);
        Put16(&out, method);
        Put32(&out, 0);  // time and date
        Put32(&out, spec.dataDescriptor ? 0 : crc);
        Put32(&out, spec.dataDescriptor ? 0 : static_cast<std::uint32_t>(data.size()));
        Put32(&out, spec.dataDescriptor ? 0 : static_cast<std::uint32_t>(spec.content.size()));
        Put16(&out, static_cast<std::uint32_t>(spec.name.size()));
        Put16(&out, 4);  // an extra field the central record does not repeat
        out += spec.name;
        // Header id and zero-length data: the four bytes the extra length of 4 announces.
        Put16(&out, 0xCAFE);
        Put16(&out, 0);
        out += data;
        if (spec.dataDescriptor) {
            // The descriptor carries its optional signature, followed by the CRC and both sizes
            // the local header left as zeros.
            Put32(&out, 0x08074b50);
            Put32(&out, crc);
            Put32(&out, static_cast<std::uint32_t>(data.size()));
            Put32(&out, static_cast<std::uint32_t>(spec.content.size()));
        }
        image.centralOffsets.push_back(central.size());
        // Central record offsets: flags 8, method 10, CRC 16, compressed size 20, uncompressed
        // size 24, name length 28, extra length 30, comment length 32, local header offset 42,
        // name from 46.
        Put32(&central, 0x02014b50);
        Put16(&central, 20);
        Put16(&central, 20);
        Put16(&central, flags);
        Put16(&central, method);
        Put32(&central, 0);
        Put32(&central, crc);
        Put32(&central, static_cast<std::uint32_t>(data.size()));
        Put32(&central, static_cast<std::uint32_t>(spec.content.size()));
        Put16(&central, static_cast<std::uint32_t>(spec.name.size()));
        Put16(&central, 0);
        Put16(&central, 3);  // an entry comment
        Put16(&central, 0);
        Put16(&central, 0);
        Put32(&central, 0);
        Put32(&central, static_cast<std::uint32_t>(localOffset));
        central += spec.name;
        // The three comment bytes that the comment length of 3 declares.
        central += "c/e";
    }
    const std::size_t centralOffset = image.bytes.size();
    for (std::size_t& offset : image.centralOffsets) offset += centralOffset;
    image.bytes += central;
    image.endOffset = image.bytes.size();
    std::string& out = image.bytes;
    // End record offsets: disk numbers 4 and 6, entries on this disk 8, total entries 10,
    // directory size 12, directory offset 16, comment length 20.
    Put32(&out, 0x06054b50);
    Put16(&out, 0);
    Put16(&out, 0);
    Put16(&out, static_cast<std::uint32_t>(specs.size()));
    Put16(&out, static_cast<std::uint32_t>(specs.size()));
    Put32(&out, static_cast<std::uint32_t>(central.size()));
    Put32(&out, static_cast<std::uint32_t>(centralOffset));
    Put16(&out, static_cast<std::uint32_t>(comment.size()));
    // The comment is last, so a correct reader finds the comment length reaching exactly to the
    // end of the block.
    out += comment;
    return image;
}

// A copy in a block of exactly its size, so that the sanitizer sees any read past the end.
std::unique_ptr<unsigned char[]> ExactCopy(const std::string& bytes, std::size_t size) {
    // size may be shorter than bytes, which is how the truncation test cuts archives, but it must
    // not exceed bytes.size().
    auto block = std::make_unique<unsigned char[]>(size);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), block.get());
    return block;
}

std::string Repeated(std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// A function-local static, so the references the tests hold stay valid for the whole run. It mixes
// deflated and stored data, a name with a folder, an empty deflated entry and one written with a
// data descriptor. The length-16 string keeps its embedded NUL bytes.
const std::vector<ZipEntrySpec>& SampleEntries() {
    static const std::vector<ZipEntrySpec> entries = {
        {"main.xml", Repeated("<Window size=\"708,477\"><Button text=\"scan\"/></Window>\n", 40), true},
        {"Logo.PNG", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false},
        {"skin/button.png", "folder entry", false},
        {"empty.txt", "", true},
        {"streamed.xml", Repeated("streamed ", 30), true, true},
    };
    return entries;
}

TEST(ZipArchive, FindsStoredAndDeflatedEntriesIgnoringAsciiCase) {
    // A non-empty archive comment, so lookups must work when the end record is not in the last 22
    // bytes.
    const ZipImage image = WriteZip(SampleEntries(), "archive comment");
    kit::CZipArchive archive;
    ASSERT_TRUE(archive.Open(image.bytes.data(), image.bytes.size()));
    EXPECT_TRUE(archive.IsOpen());
    EXPECT_EQ(archive.GetEntryCount(), SampleEntries().size());
    const struct {
        const char* lookup;
        int entry;  // index into SampleEntries, -1 when the lookup must fail
    } cases[] = {
        {"main.xml", 0},       {"MAIN.XML", 0},        {"Main.Xml", 0},     {"logo.png", 1},
        {"LOGO.png", 1},       {"skin/BUTTON.png", 2}, {"button.png", -1},  {"skin\\button.png", -1},
        {"empty.txt", 3},      {"streamed.xml", 4},    {"missing.xml", -1}, {"main.xm", -1},
        {"main.xml ", -1},     {"", -1},
    };
    for (const auto& c : cases) {
        // Pre-filled, so a failed read can be seen to leave the output as it was.
        std::string bytes = "untouched";
        const bool found = archive.ReadFile(c.lookup, &bytes);
        EXPECT_EQ(found, c.entry >= 0) << c.lookup;
        EXPECT_EQ(bytes, c.entry >= 0 ? SampleEntries()[c.entry].content : "untouched") << c.lookup;
    }
    // A null output pointer fails even for an entry that exists.
    EXPECT_FALSE(archive.ReadFile("main.xml", nullptr));
}

TEST(ZipArchive, CaseFoldingIsAsciiOnly) {
    const ZipImage image = WriteZip({{"\xC3\x84pfel.txt", "a"}});  // "Äpfel.txt"
    kit::CZipArchive archive;
    ASSERT_TRUE(archive.Open(image.bytes.data(), image.bytes.size()));
    std::string bytes;
    EXPECT_TRUE(archive.ReadFile("\xC3\x84PFEL.TXT", &bytes));
    EXPECT_FALSE(archive.ReadFile("\xC3\xA4pfel.txt", &bytes));  // "äpfel.txt"
}

// No entries means the block is the 22-byte end record alone.
TEST(ZipArchive, EmptyArchiveOpensWithNoEntries) {
    const ZipImage image = WriteZip({});
    kit::CZipArchive archive;
    ASSERT_TRUE(archive.Open(image.bytes.data(), image.bytes.size()));
    EXPECT_EQ(archive.GetEntryCount(), 0u);
    std::string bytes;
    EXPECT_FALSE(archive.ReadFile("main.xml", &bytes));
}

// The fake record claims a zero-length comment, yet "tail" still follows it, so it cannot be the
// record that ends the block. The read must succeed through the real record.
TEST(ZipArchive, SignatureInsideTheCommentIsNotTakenForTheEndRecord) {
    std::string fake;
    Put32(&fake, 0x06054b50);
    fake += std::string(18, '\0');
    const ZipImage image = WriteZip({{"a.txt", "alpha"}}, "x" + fake + "tail");
    kit::CZipArchive archive;
    ASSERT_TRUE(archive.Open(image.bytes.data(), image.bytes.size()));
    std::string bytes;
    EXPECT_TRUE(archive.ReadFile("a.txt", &bytes));
    EXPECT_EQ(bytes, "alpha");
}

// Each damage is applied to an archive of one deflated entry and one stored entry.
struct Damage {
    const char* what;
    std::function<void(ZipImage*)> apply;
    bool opens;  // the archive still opens, but neither damaged entry reads
};

// Each damage is applied to a fresh image, and the archive must then either fail to open or refuse
// to read both entries, without touching the output. A failed Open must also report zero entries.
TEST(ZipArchive, RefusesDamagedArchivesQuietly) {
    const std::vector<ZipEntrySpec> specs = {{"d.xml", Repeated("deflated ", 50), true}, {"s.bin", "stored!", false}};
    // Patches one field, at the given distance from the record start, in every central record, so
    // both entries carry the damage.
    const auto central = [](ZipImage* z, std::size_t field, auto patch) {
        for (std::size_t at : z->centralOffsets) patch(&z->bytes, at + field);
    };
    // The same as central, but for the local headers, where 0 is the signature and 28 the extra
    // length.
    const auto local = [](ZipImage* z, std::size_t field, auto patch) {
        for (std::size_t at : z->localOffsets) patch(&z->bytes, at + field);
    };
    // Both names have five bytes and each local header a four-byte extra field: data starts at 39.
    const Damage damages[] = {
        {"bad CRC", [&](ZipImage* z) { central(z, 16, [](std::string* b, std::size_t at) { Patch32(b, at, Get32(*b, at) ^ 1); }); }, true},
        {"flipped data byte", [&](ZipImage* z) { local(z, 40, [](std::string* b, std::size_t at) { (*b)[at] ^= 0x20; }); }, true},
        {"encrypted", [&](ZipImage* z) { central(z, 8, [](std::string* b, std::size_t at) { Patch16(b, at, 1); }); }, true},
        {"strong encryption", [&](ZipImage* z) { central(z, 8, [](std::string* b, std::size_t at) { Patch16(b, at, 0x40); }); }, true},
        {"method 12", [&](ZipImage* z) { central(z, 10, [](std::string* b, std::size_t at) { Patch16(b, at, 12); }); }, true},
        {"uncompressed size + 1", [&](ZipImage* z) { central(z, 24, [](std::string* b, std::size_t at) { Patch32(b, at, Get32(*b, at) + 1); }); }, true},
        {"uncompressed size - 1", [&](ZipImage* z) { central(z, 24, [](std::string* b, std::size_t at) { Patch32(b, at, Get32(*b, at) - 1); }); }, true},
        {"compressed size + 1", [&](ZipImage* z) { central(z, 20, [](std::string* b, std::size_t at) { Patch32(b, at, Get32(*b, at) + 1); }); }, true},
        {"compressed size beyond the block", [&](ZipImage* z) { central(z, 20, [](std::string* b, std::size_t at) { Patch32(b, at, 0x7FFFFFF0); }); }, true},
        {"ZIP64 sizes", [&](ZipImage* z) { central(z, 20, [](std::string* b, std::size_t at) { Patch32(b, at, 0xFFFFFFFF); Patch32(b, at + 4, 0xFFFFFFFF); }); }, true},
        {"local offset beyond the block", [&](ZipImage* z) { central(z, 42, [](std::string* b, std::size_t at) { Patch32(b, at, 0xFFFFFF00); }); }, true},
        {"local offset into the central directory", [&](ZipImage* z) { central(z, 42, [&](std::string* b, std::size_t at) { Patch32(b, at, static_cast<std::uint32_t>(z->centralOffsets[0])); }); }, true},
        {"local signature", [&](ZipImage* z) { local(z, 0, [](std::string* b, std::size_t at) { (*b)[at] = 'Q'; }); }, true},
        {"local extra length past the end", [&](ZipImage* z) { local(z, 28, [](std::string* b, std::size_t at) { Patch16(b, at, 0xFFFF); }); }, true},
        {"end record signature", [](ZipImage* z) { z->bytes[z->endOffset] = 'Q'; }, false},
        {"comment length too long", [](ZipImage* z) { Patch16(&z->bytes, z->endOffset + 20, 1); }, false},
        {"trailing byte", [](ZipImage* z) { z->bytes += '\0'; }, false},
        {"entry count too high", [](ZipImage* z) { Patch16(&z->bytes, z->endOffset + 8, 3); Patch16(&z->bytes, z->endOffset + 10, 3); }, false},
        {"disk entry count differs", [](ZipImage* z) { Patch16(&z->bytes, z->endOffset + 8, 1); }, false},
        {"second disk", [](ZipImage* z) { Patch16(&z->bytes, z->endOffset + 4, 1); }, false},
        {"ZIP64 entry count", [](ZipImage* z) { Patch16(&z->bytes, z->endOffset + 8, 0xFFFF); Patch16(&z->bytes, z->endOffset + 10, 0xFFFF); }, false},
        {"ZIP64 directory offset", [](ZipImage* z) { Patch32(&z->bytes, z->endOffset + 16, 0xFFFFFFFF); }, false},
        {"directory offset past the end record", [](ZipImage* z) { Patch32(&z->bytes, z->endOffset + 16, static_cast<std::uint32_t>(z->endOffset + 1)); }, false},
        {"directory size past the end record", [](ZipImage* z) { Patch32(&z->bytes, z->endOffset + 12, Get32(z->bytes, z->endOffset + 12) + 1); }, false},
        {"central signature", [](ZipImage* z) { z->bytes[z->centralOffsets[1]] = 'Q'; }, false},
        {"central name length past the directory", [](ZipImage* z) { Patch16(&z->bytes, z->centralOffsets[1] + 28, 0x4000); }, false},
    };
    // A new image per damage, so earlier patches never carry over into the next case.
    for (const Damage& damage : damages) {
        ZipImage image = WriteZip(specs);
        damage.apply(&image);
        // Open reads the exact-size copy, not the string, so that any over-read is caught.
        const auto block = ExactCopy(image.bytes, image.bytes.size());
        kit::CZipArchive archive;
        const bool opened = archive.Open(block.get(), image.bytes.size());
        EXPECT_EQ(opened, damage.opens) << damage.what;
        EXPECT_EQ(archive.IsOpen(), opened) << damage.what;
        if (!opened) {
            EXPECT_EQ(archive.GetEntryCount(), 0u) << damage.what;
        }
        for (const ZipEntrySpec& spec : specs) {
            std::string bytes = "untouched";
            EXPECT_FALSE(archive.ReadFile(spec.name, &bytes)) << damage.what << ": " << spec.name;
            EXPECT_EQ(bytes, "untouched") << damage.what;
        }
    }
}

TEST(ZipArchive, RefusesEntriesOverTheSizeCap) {
    // Zeros deflate to almost nothing, so entries just at and just over the cap fit in a small
    // archive.
    const std::size_t cap = kit::CZipArchive::kMaxEntrySize;
    const std::string atCap(cap, '\0');
    const std::string overCap(cap + 1, '\0');
    const ZipImage image = WriteZip({{"at-cap.bin", atCap, true}, {"over-cap.bin", overCap, true}});
    EXPECT_LT(image.bytes.size(), 1u << 20);  // a genuine bomb: small archive, huge content
    kit::CZipArchive archive;
    ASSERT_TRUE(archive.Open(image.bytes.data(), image.bytes.size()));
    std::string bytes;
    // The limit is inclusive: content of exactly kMaxEntrySize bytes still reads in full.
    EXPECT_TRUE(archive.ReadFile("at-cap.bin", &bytes));
    EXPECT_EQ(bytes.size(), cap);
    EXPECT_FALSE(archive.ReadFile("over-cap.bin", &bytes));
}

TEST(ZipArchive, RefusesBlocksThatAreNoArchive) {
    kit::CZipArchive archive;
    // A null pointer is refused even with a non-zero size.
    EXPECT_FALSE(archive.Open(nullptr, 100));
    const std::string text = "just some text, certainly not an archive of any kind";
    EXPECT_FALSE(archive.Open(text.data(), text.size()));
    // A valid pointer with size zero is refused too.
    EXPECT_FALSE(archive.Open(text.data(), 0));
    EXPECT_FALSE(archive.IsOpen());
    // A failed Open forgets an archive opened before.
    const ZipImage image = WriteZip({{"a.txt", "alpha"}});
    ASSERT_TRUE(archive.Open(image.bytes.data(), image.bytes.size()));
    // The failed Open also drops the archive opened just before, leaving no entries and nothing to
    // read.
    EXPECT_FALSE(archive.Open(text.data(), text.size()));
    EXPECT_EQ(archive.GetEntryCount(), 0u);
    std::string bytes;
    EXPECT_FALSE(archive.ReadFile("a.txt", &bytes));
}

// Reading every entry of a damaged block must never crash, and what does read must be the original content.
void ExpectSafeReads(const std::string& damaged, std::size_t size, const std::vector<ZipEntrySpec>& specs, int* reads) {
    // A failed Open is an acceptable outcome. Only entries that do read are checked, and each must
    // match its original content byte for byte.
    const auto block = ExactCopy(damaged, size);
    kit::CZipArchive archive;
    if (!archive.Open(block.get(), size)) return;
    for (const ZipEntrySpec& spec : specs) {
        std::string bytes;
        if (archive.ReadFile(spec.name, &bytes)) {
            ++*reads;
            // ASSERT stops at the first wrong read; the random test then notices HasFatalFailure
            // and ends.
            ASSERT_EQ(bytes.size(), spec.content.size()) << spec.name;
            ASSERT_EQ(bytes, spec.content) << spec.name;
        }
    }
}

TEST(ZipArchive, SurvivesEveryTruncation) {
    const std::vector<ZipEntrySpec> specs = {{"a.xml", Repeated("<a b=\"c\"/>", 20), true}, {"b.txt", "stored text", false}};
    const ZipImage image = WriteZip(specs, "note");
    int reads = 0;
    // The loop runs from an empty block up to and including the full size, each prefix in an
    // exact-size block.
    for (std::size_t size = 0; size <= image.bytes.size(); ++size) ExpectSafeReads(image.bytes, size, specs, &reads);
    EXPECT_EQ(reads, 2);  // only the whole archive has an end record where it belongs
}

TEST(ZipArchive, SurvivesRandomDamage) {
    const std::vector<ZipEntrySpec> specs = {{"a.xml", Repeated("<a b=\"c\"/>", 20), true},
                                             {"b.txt", "stored text", false},
                                             {"c.bin", Repeated("\x01\x02\x03", 15), true, true}};
    // Three entries, the last with a data descriptor, so damage can also hit a descriptor.
    const ZipImage image = WriteZip(specs);
    // The fields that locate and size things, where damage is most likely to mislead a reader.
    std::vector<std::size_t> fields = {image.endOffset + 8, image.endOffset + 10, image.endOffset + 12,
                                       image.endOffset + 16, image.endOffset + 20};
    for (std::size_t at : image.centralOffsets) {
        // Central record fields: method, both sizes, the three length fields and the local header
        // offset.
        for (std::size_t field : {10, 20, 24, 28, 30, 32, 42}) fields.push_back(at + field);
    }
    for (std::size_t at : image.localOffsets) {
        // The name length and extra length of each local header.
        for (std::size_t field : {26, 28}) fields.push_back(at + field);
    }
    // A fixed seed makes every run apply the same damage, so a failure can be repeated.
    std::mt19937 random(20240611);
    int reads = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string damaged = image.bytes;
        // Even rounds overwrite one to four bytes anywhere with random values. Odd rounds rewrite
        // one of the chosen fields.
        if (round % 2 == 0) {
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < flips; ++i) damaged[random() % damaged.size()] = static_cast<char>(random());
        } else {
            const std::size_t at = fields[random() % fields.size()];
            const std::uint32_t value = random();
            static const std::uint32_t kEdges[] = {0, 1, 0xFFFF, 0xFFFFFFFF, 0x7FFFFFFF};
            // A third of the time one of the edge values is used. Otherwise the value is below
            // twice the archive size, so offsets and lengths often land near real positions.
            const std::uint32_t chosen = random() % 3 == 0 ? kEdges[random() % 5] : value % (damaged.size() * 2);
            // A 32-bit write happens only when four bytes fit. The comment length at endOffset +
            // 20 is the last two bytes here, so it always gets Patch16.
            if (at + 4 <= damaged.size() && random() % 2 == 0) {
                Patch32(&damaged, at, chosen);
            } else {
                Patch16(&damaged, at, chosen & 0xFFFF);
            }
        }
        ExpectSafeReads(damaged, damaged.size(), specs, &reads);
        // Stops at the first fatal assertion from ExpectSafeReads, instead of running the rest of
        // the 4000 rounds.
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(reads, 0);  // damage elsewhere leaves entries readable
}

}  // namespace
