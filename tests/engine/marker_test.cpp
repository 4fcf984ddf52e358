// Finding a marker: by its rarest byte, and by Horspool's shifts once that byte turns
// out to be common in the text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "engine/marker.h"

namespace maya {
namespace {

std::size_t Find(const Marker& marker, std::string_view text) {
    const char* hit = marker.FindIn(text.data(), text.size());
    return hit ? static_cast<std::size_t>(hit - text.data()) : std::string_view::npos;
}

TEST(Marker, FindsTheFirstOccurrenceWhereverItStands) {
    const std::string node = "\ncreateNode script ";
    const std::string dense(5000, 'N');  // the node marker's rarest byte, everywhere
    struct Case {
        const char* name;
        std::string marker, text;
        std::size_t expected;
    } const cases[] = {
        {"at the start", node, node + "-n \"x\";", 0},
        {"at the very end", node, "setAttr \".a\" 1;" + node, 15},
        {"the first of two", node, "a" + node + "b" + node, 1},
        {"absent", node, "createNode script -n \"x\";\n", std::string_view::npos},
        {"longer than the text", node, "\ncreate", std::string_view::npos},
        {"after a near miss", "abcab", "abcaabcab", 4},
        {"in text full of its rarest byte", node, dense + node + dense, dense.size()},
        {"absent from text full of its rarest byte", node, dense + "\ncreateNode scrip" + dense,
         std::string_view::npos},
        {"found while shifts are tried", node, std::string(71, 'N') + node, 71},
        {"a short marker in such text", "xNy", std::string(300, 'N') + "xNy", 300},
        {"empty", "", "anything", std::string_view::npos},
    };
    for (const Case& c : cases) EXPECT_EQ(Find(Marker(c.marker), c.text), c.expected) << c.name;
}

// Against the standard library's search, on random texts over a small alphabet that
// holds the marker's bytes, so that both ways of searching meet partial matches.
TEST(Marker, AgreesWithTheStandardSearch) {
    std::mt19937 random(20261217);
    const std::string alphabet = "Nnode \ncrscript";
    for (int round = 0; round < 2000; ++round) {
        std::string markerText, text;
        const std::size_t markerLength = 1 + random() % 12, textLength = random() % 3000;
        for (std::size_t i = 0; i < markerLength; ++i) markerText += alphabet[random() % alphabet.size()];
        for (std::size_t i = 0; i < textLength; ++i) text += alphabet[random() % alphabet.size()];
        if (random() % 2) text.insert(random() % (text.size() + 1), markerText);
        ASSERT_EQ(Find(Marker(markerText), text), std::string_view(text).find(markerText))
            << "round " << round << ": \"" << markerText << "\"";
    }
}

}  // namespace
}  // namespace maya
