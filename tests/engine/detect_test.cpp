/*
 * Checks the detector against hand-worked byte offsets: how a path's extension picks the rules and
 * the file type, and how start and end markers on lines make ranges. It also covers markers lying
 * across read-buffer edges, files that can't be read, a read failing part way (plain detection
 * versus the strict examination), and ScanMarkers appending to a caller's list. Each test writes
 * bytes into a fresh TempDir, runs detection on the narrowed path and compares the ranges it fills
 * in. Every offset rests on the marker lengths pinned by the first test, and the last test
 * requires a real data set to come out clean.
 */
#include <gtest/gtest.h>

#include "engine/detect.h"
#include "test_support.h"

namespace {

using test::kMaEnd;
using test::kMaStart;
using test::kMbEnd;
using test::kMelStart;
using test::Ranges;
namespace fs = std::filesystem;

// The offsets in the cases below add these lengths, e.g. 48 + 1 = 49 for a marker alone on its
// line.
TEST(Detect, MarkersHaveTheirExactBytes) {
    EXPECT_EQ(kMaStart.size(), 48u);
    EXPECT_EQ(kMaEnd.size(), 11u);
    EXPECT_EQ(kMelStart.size(), 66u);
    EXPECT_EQ(kMbEnd.size(), 24u);
    EXPECT_EQ(kMaStart[21], '"');
    EXPECT_EQ(kMbEnd.substr(0, 2), " `");
}

// The extension is all after the last dot, lowercased. The search doesn't stop at a separator
// ("/dir.x/ma" gives "x/ma"), a name with no dot is taken whole, and bytes outside ASCII keep
// their case.
TEST(Detect, FileExtension) {
    const std::pair<std::string, std::string> cases[] = {
        {"/p/scene.MA", "ma"},          {"C:\\p\\old.scene.Mb", "mb"}, {"macro.MEL", "mel"},
        {"/dir.x/ma", "x/ma"},          {"MA", "ma"},                  {"/a/b.", ""},
        {"scene.Ma\xC3\x80", "ma\xC3\x80"},
    };
    for (const auto& [path, extension] : cases) EXPECT_EQ(maya::GetFileExtension(path), extension) << path;
}

// The file name's extension picks the rules; infected is DetectInfection's expected result and
// ranges the expected offsets.
struct DetectCase {
    const char* name;
    std::string fileName;
    std::string bytes;
    bool infected;
    std::vector<maya::InfectedRange> ranges;
};

std::string Pad(char c, std::size_t count) { return std::string(count, c); }

std::vector<DetectCase> DetectCases() {
    // A range ending at node.size() means the end marker was found at the first byte of the line
    // after this node. That is also why a node straight after another is missed: its first line
    // closes the block and is not searched for a start.
    const std::string node = kMaStart + "\";\n\tsetAttr \".b\" -type \"string\" \"evil\";\n";
    const std::string maHead = "//Maya ASCII 2020 scene\ncreateNode transform -n \"a\";\n";
    // Offset of a node placed after maHead. In the CR LF case, 3 + 48 + 4 + 3 = 58 is the first
    // byte of "createNode a;", so "\r" stays inside lines. An end two spaces into a line gives 48
    // + 17 + 4 + 2 = 71.
    const auto headSize = static_cast<std::int64_t>(maHead.size());
    // Start and end on one line, which can't close the block; the end on the next line does, and
    // its 24 bytes count.
    const std::string mbBlock = kMelStart + "python(\"...\");" + kMbEnd;
    // In the first mb case, the start line begins at 2000 and its marker at 2007. The next line
    // begins at 2000 + 7000 = 9000, its end marker at 9030, and the range ends past it at 9054.
    // Mel ranges end at the file size, e.g. 11 + 66 + 1 + 6 = 84.
    std::vector<DetectCase> cases = {
        {"ma: one node, ends where the next node's line begins", "a.ma", maHead + node + "createNode mesh;\n", true,
         Ranges({{headSize, headSize + static_cast<std::int64_t>(node.size())}})},
        {"ma: in capitals", "A.MA", maHead + node + "createNode mesh;\n", true,
         Ranges({{headSize, headSize + static_cast<std::int64_t>(node.size())}})},
        {"ma: last node of the file is no range", "a.ma", maHead + node, false, {}},
        {"ma: CR LF stays inside", "a.ma", "x\r\n" + kMaStart + "\";\r\ny\r\ncreateNode a;\r\n", true,
         Ranges({{3, 3 + 48 + 4 + 3}})},
        {"ma: end marker on the start line is ignored", "a.ma",
         kMaStart + "\"; createNode x;\nabc\n  createNode y;\n", true, Ranges({{0, 48 + 17 + 4 + 2}})},
        {"ma: two nodes give two ranges", "a.ma",
         node + "createNode a;\n" + node + "createNode b;\n", true,
         Ranges({{0, static_cast<std::int64_t>(node.size())},
                 {static_cast<std::int64_t>(node.size() + 14), static_cast<std::int64_t>(2 * node.size() + 14)}})},
        {"ma: a node right after another is not seen", "a.ma", node + node + "createNode b;\n", true,
         Ranges({{0, static_cast<std::int64_t>(node.size())}})},
        {"ma: end line holding a new start marker", "a.ma",
         kMaStart + "\n" + "createNode x; " + kMaStart + "\nq\ncreateNode z;\n", true, Ranges({{0, 49}})},
        {"ma: block left open drops, earlier stays", "a.ma", node + "createNode a;\n" + node, true,
         Ranges({{0, static_cast<std::int64_t>(node.size())}})},
        {"ma: markers are case-sensitive", "a.ma",
         "createnode script -n \"MayaMelUIConfigurationFile\nCreateNode x;\n", false, {}},
        {"ma: the legitimate ui configuration node", "a.ma",
         "createNode script -n \"uiConfigurationScriptNode\";\ncreateNode x;\n", false, {}},
        {"ma: two start markers on one line, one range", "a.ma", kMaStart + kMaStart + "\ncreateNode x;\n", true,
         Ranges({{0, 97}})},
        {"mel: runs to the end of the file", "m.mel", "proc a(){}\n" + kMelStart + "\nevil;\n", true,
         Ranges({{11, 11 + 66 + 1 + 6}})},
        {"mel: begins with the marker", "m.MEL", kMelStart + "\nx", true, Ranges({{0, 68}})},
        {"mel: marker on the last line", "m.mel", "a\n" + kMelStart + "\n", false, {}},
        {"mel: marker on the last line without a line feed", "m.mel", "a\n" + kMelStart, false, {}},
        {"mel: only the first marker counts", "m.mel", kMelStart + "\n" + kMelStart + "\n", true,
         Ranges({{0, 134}})},
        {"mb: start and end on different lines", "b.mb",
         Pad('\x01', 2000 - 1) + "\n" + Pad('\0', 7) + kMelStart + Pad('\xff', 7000 - 7 - 66 - 1) + "\n" +
             Pad('z', 30) + kMbEnd + "tail",
         true, Ranges({{2007, 9054}})},
        {"mb: end on the start line is ignored", "b.mb",
         mbBlock + "\n" + Pad('\0', 5) + kMbEnd + "\n", true, Ranges({{0, static_cast<std::int64_t>(mbBlock.size()) + 1 + 5 + 24}})},
        {"mb: no end marker, no range", "b.mb", std::string("\0\0\n", 3) + kMelStart + "\nabc", false, {}},
        {"mb: NUL bytes inside lines", "b.mb",
         std::string("\0\0", 2) + kMelStart + "\n" + std::string("\0a\0", 3) + kMbEnd + "\n", true,
         Ranges({{2, 2 + 66 + 1 + 3 + 24}})},
        {"empty file", "e.ma", "", false, {}},
        {"mac is no Maya extension", "x.mac", kMaStart + "\ncreateNode x;\n", false, {}},
    };
    return cases;
}

// A fresh directory per case keeps files apart. result staying NotInfected shows detection fills
// in ranges without setting a verdict.
TEST(Detect, MarkerAndLineRules) {
    for (const DetectCase& c : DetectCases()) {
        test::TempDir dir;
        test::WriteBytes(dir / c.fileName, c.bytes);
        maya::VirsData record;
        EXPECT_EQ(maya::DetectInfection(test::Narrow(dir / c.fileName), &record), c.infected) << c.name;
        EXPECT_EQ(record.ranges, c.ranges) << c.name;
        EXPECT_EQ(record.result, maya::NotInfected) << c.name;
    }
}

TEST(Detect, KindComesFromTheExtension) {
    const std::pair<std::string, maya::FileType> cases[] = {
        {"a.ma", maya::MayaAscii}, {"a.MEL", maya::MelScript}, {"a.Mb", maya::MayaBinary}};
    for (const auto& [name, type] : cases) {
        test::TempDir dir;
        test::WriteBytes(dir / name, "clean\n");
        maya::VirsData record;
        // Set invalid first, so the check proves detection writes the type even for a clean file.
        record.fileType = static_cast<maya::FileType>(-1);
        EXPECT_FALSE(maya::DetectInfection(test::Narrow(dir / name), &record));
        EXPECT_EQ(record.fileType, type) << name;
    }
}

TEST(Detect, MarkersAcrossTheReadBuffersEdges) {
    // The reader works through 256 KiB at a time; markers and line feeds that
    // straddle an edge must give the same offsets.
    const std::int64_t edge = 256 * 1024;
    // Twenty-five shifts, -70 to 2. The start line begins at `at`, so the 66-byte marker straddles
    // the edge for shifts -64 to -1; for the rest a line feed falls just past the edge.
    for (std::int64_t shift = -70; shift <= 2; shift += 3) {
        const std::int64_t at = edge + shift;
        std::string bytes = Pad('q', static_cast<std::size_t>(at - 1)) + "\n";
        bytes += kMelStart + Pad('r', 10) + "\n";
        // The end marker begins at 2 × edge + shift + 47, so for shifts -70 to -49 it straddles
        // the second edge.
        bytes += Pad('s', static_cast<std::size_t>(edge - 30)) + kMbEnd + "\n";
        test::TempDir dir;
        test::WriteBytes(dir / "b.mb", bytes);
        maya::VirsData record;
        ASSERT_TRUE(maya::DetectInfection(test::Narrow(dir / "b.mb"), &record)) << shift;
        // .mb ranges take in the end marker, so they stop just before the final line feed.
        const std::int64_t end = static_cast<std::int64_t>(bytes.size()) - 1;
        EXPECT_EQ(record.ranges, Ranges({{at, end}})) << shift;
    }
}

TEST(Detect, UnreadableFilesAreClean) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "folder.ma");
    maya::VirsData record;
    EXPECT_FALSE(maya::DetectInfection(test::Narrow(dir / "missing.ma"), &record));
    // The type comes from the extension even when the file can't be opened.
    EXPECT_EQ(record.fileType, maya::MayaAscii);
    EXPECT_FALSE(maya::DetectInfection(test::Narrow(dir / "folder.ma"), &record));
    std::vector<maya::InfectedRange> ranges;
    EXPECT_FALSE(maya::ScanMarkers(test::Narrow(dir / "missing.ma"), &ranges, "a", nullptr, false));
    // A missing file gives false even with no list to append to.
    EXPECT_FALSE(maya::ScanMarkers(test::Narrow(dir / "missing.ma"), nullptr, "a", nullptr, false));
}

// A scan that must not call an unread file clean: a read failing part way gives
// a reason and no range, where plain detection keeps the blocks read before it.
TEST(Detect, ReadFailingPartWay) {
    test::TempDir dir;
    // 48 + 3 = 51, where the end marker begins, ends the first range.
    const std::string firstBlock = test::kMaStart + "\";\n" + test::kMaEnd + "mesh;\n";
    // The second block lies past 1 MiB, so a read failing at 512 KiB never reaches it.
    const std::string bytes = firstBlock + std::string(1024 * 1024, 'x') + "\n" + firstBlock;
    const fs::path file = dir / "s.ma";
    test::WriteBytes(file, bytes);
    const std::vector<maya::InfectedRange> first = Ranges({{0, 51}});

    test::CFaultyFileSystem faulty;
    faulty.failReadAtOffset = 512 * 1024;
    maya::VirsData plain, strict;
    EXPECT_TRUE(maya::DetectInfectionAt(faulty, file.native(), test::Narrow(file), &plain));
    EXPECT_EQ(plain.ranges, first);
    std::string unreadable;
    // The strict scan drops the range it had already found and reports the failure's text, yet
    // still records the type.
    EXPECT_FALSE(maya::ExamineFileAt(faulty, file.native(), test::Narrow(file), &strict, &unreadable));
    EXPECT_EQ(unreadable, test::InjectedFailure().Text());
    EXPECT_TRUE(strict.ranges.empty());
    EXPECT_EQ(strict.fileType, maya::MayaAscii);

    // Read whole, it is the same answer as detection's; a name with no regular file
    // behind it is nothing to report.
    maya::VirsData whole;
    EXPECT_TRUE(maya::ExamineFileAt(maya::RealFileSystem(), file.native(), test::Narrow(file), &whole, &unreadable));
    EXPECT_EQ(unreadable, "");
    EXPECT_EQ(whole.ranges.size(), 2u);
    fs::create_directory(dir / "folder.ma");
    for (const char* name : {"missing.ma", "folder.ma"}) {
        maya::VirsData none;
        // Set first, so the check shows the reason is cleared rather than left over.
        unreadable = "x";
        EXPECT_FALSE(maya::ExamineFileAt(maya::RealFileSystem(), (dir / name).native(), test::Narrow(dir / name),
                                         &none, &unreadable));
        EXPECT_EQ(unreadable, "") << name;
    }
}

TEST(Detect, ScanMarkersAppendsAndNeverClears) {
    test::TempDir dir;
    // "<a" begins at 2. ">" sits at 7 on the line starting at 5, and includeEnd puts the end at 8.
    test::WriteBytes(dir / "f", "xx<a\nyy>\n");
    std::vector<maya::InfectedRange> ranges = Ranges({{100, 200}});
    EXPECT_TRUE(maya::ScanMarkers(test::Narrow(dir / "f"), &ranges, "<a", ">", true));
    EXPECT_EQ(ranges, Ranges({{100, 200}, {2, 8}}));
}

TEST(Detect, RealMayaFilesAreClean) {
    const std::vector<std::filesystem::path> files = test::TestDataFiles();
    // Requiring over 100 files keeps an empty or missing data set from passing.
    ASSERT_GT(files.size(), 100u);
    for (const auto& file : files) {
        maya::VirsData record;
        EXPECT_FALSE(maya::DetectInfection(test::Narrow(file), &record)) << file;
        EXPECT_TRUE(record.ranges.empty()) << file;
    }
}

}  // namespace
