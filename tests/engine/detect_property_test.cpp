// The streaming detector against a plain line-by-line reading of the same bytes.
#include <gtest/gtest.h>

#include <random>

#include "engine/detect.h"
#include "test_support.h"

namespace {

// Holds each line whole, exactly as the rules are written.
std::vector<maya::InfectedRange> LineByLineModel(const std::string& bytes, const std::string& start,
                                                 const std::string* end, bool includeEnd) {
    // Offsets are into the whole input. A start marker opens a block, and only a later line can
    // close it, never the line that opened it.
    std::vector<maya::InfectedRange> ranges;
    bool inBlock = false;
    maya::InfectedRange pending;
    std::size_t lineStart = 0;
    while (lineStart < bytes.size()) {
        // A last piece with no line feed is still a line. Only '\n' splits lines, so "\r" and NUL
        // bytes stay inside them.
        std::size_t lineFeed = bytes.find('\n', lineStart);
        if (lineFeed == std::string::npos) lineFeed = bytes.size();
        const std::string line = bytes.substr(lineStart, lineFeed - lineStart);
        if (!inBlock) {
            // Only the first start marker on a line counts. A line that closes a block goes to the
            // else branches and is never searched for a new start.
            const std::size_t p = line.find(start);
            if (p != std::string::npos) {
                pending.start = static_cast<std::int64_t>(lineStart + p);
                inBlock = true;
            }
        } else if (!end) {
            // With no end marker, the first line after the start line closes the block at the end
            // of the input. So a start marker on the last line, with or without a trailing line
            // feed, gives no range.
            pending.end = static_cast<std::int64_t>(bytes.size());
            ranges.push_back(pending);
            return ranges;
        } else {
            const std::size_t q = line.find(*end);
            if (q != std::string::npos) {
                // The end is where the end marker begins, or just past it with includeEnd. For
                // example, a 2-byte end found at column 3 of a line starting at 10 gives 13, or 15
                // with includeEnd.
                pending.end = static_cast<std::int64_t>(lineStart + q + (includeEnd ? end->size() : 0));
                ranges.push_back(pending);
                pending.Reset();
                inBlock = false;
            }
        }
        // After the last line, lineStart passes the size and the loop ends. A block still open
        // then is dropped, not returned.
        lineStart = lineFeed + 1;
    }
    return ranges;
}

// Random bytes full of markers, their prefixes, line feeds and long stretches
// without any, so that lines and markers fall across the reader's buffer edges.
std::string RandomInput(std::mt19937& random) {
    // Indices 0 to 3 are markers, used whole or cut short; 4 to 6 are line breaks and a NUL.
    const std::string pieces[] = {test::kMaStart, test::kMaEnd, test::kMelStart, test::kMbEnd, "\n", "\r\n",
                                  std::string(1, '\0')};
    std::string bytes;
    // A count of zero gives an empty input.
    const int count = std::uniform_int_distribution<int>(0, 60)(random);
    for (int i = 0; i < count; ++i) {
        switch (std::uniform_int_distribution<int>(0, 9)(random)) {
            case 0: {  // a long stretch, sometimes past a buffer's length
                // Up to 300 KiB, longer than the reader's 256 KiB buffer, so a single line can
                // cross an edge.
                const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 300 * 1024)(random);
                bytes.append(length, static_cast<char>('a' + i % 26));
                break;
            }
            case 1: {  // a marker cut short
                const std::string& piece = pieces[std::uniform_int_distribution<int>(0, 3)(random)];
                // Always shorter than the whole marker, so it matches only if later pieces happen
                // to complete it.
                bytes += piece.substr(0, std::uniform_int_distribution<std::size_t>(1, piece.size() - 1)(random));
                break;
            }
            case 2:
                // These bytes may hold line feeds or marker bytes of their own.
                for (int k = std::uniform_int_distribution<int>(1, 40)(random); k > 0; --k)
                    bytes.push_back(static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random)));
                break;
            // Seven draws in ten append a whole piece.
            default:
                bytes += pieces[std::uniform_int_distribution<int>(0, 6)(random)];
        }
    }
    return bytes;
}

TEST(DetectProperty, StreamingMatchesLineByLine) {
    // A new seed each run, printed with every failure so the failing round can be replayed.
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    test::TempDir dir;
    struct Row {
        const char* name;
        const std::string& start;
        const std::string* end;
        bool includeEnd;
    };
    // The same bytes go under three names and the extension picks the rules. The .mb row starts at
    // the mel marker, closes at its own end marker and takes that marker into the range.
    const Row rows[] = {{"f.ma", test::kMaStart, &test::kMaEnd, false},
                        {"f.mel", test::kMelStart, nullptr, false},
                        {"f.mb", test::kMelStart, &test::kMbEnd, true}};
    int infected = 0;
    for (int round = 0; round < 150; ++round) {
        const std::string bytes = RandomInput(random);
        for (const Row& row : rows) {
            test::WriteBytes(dir / row.name, bytes);
            maya::VirsData record;
            const bool found = maya::DetectInfection(test::Narrow(dir / row.name), &record);
            const auto expected = LineByLineModel(bytes, row.start, row.end, row.includeEnd);
            ASSERT_EQ(record.ranges, expected) << "seed " << seed << ", round " << round << ", " << row.name;
            // Detection reports infection exactly when the model finds at least one range.
            ASSERT_EQ(found, !expected.empty());
            infected += found;
        }
    }
    // The inputs must exercise infected files, not only clean ones.
    EXPECT_GT(infected, 50) << "seed " << seed;
}

}  // namespace
