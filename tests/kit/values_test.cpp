// Attribute values, image descriptions, nine-grids and text fitting.
#include <gtest/gtest.h>

#include "kit/image_desc.h"
#include "kit/text_fit.h"
#include "kit/ui_types.h"

namespace {

using kit::UiRect;

TEST(AttributeValues, ParseWellFormedAndRefuseTheRest) {
    // 7 is a marker: a refused value must leave the output unchanged.
    kit::UiColor color = 7;
    EXPECT_TRUE(kit::ParseColor(L"#FFE67200", &color));
    EXPECT_EQ(color, 0xFFE67200u);
    // Six digits get an opaque alpha of FF; lower-case hex is accepted.
    EXPECT_TRUE(kit::ParseColor(L"#00ff00", &color));
    EXPECT_EQ(color, 0xFF00FF00u);
    // Empty, no '#', seven digits, a non-hex digit and nine digits are all refused.
    for (const wchar_t* bad : {L"", L"FFE67200", L"#FFE6720", L"#FFE6720G", L"#FFE672001"}) {
        color = 7;
        EXPECT_FALSE(kit::ParseColor(bad, &color)) << bad;
        EXPECT_EQ(color, 7u) << bad;
    }

    UiRect rect{9, 9, 9, 9};
    // Spaces around numbers and negative values are accepted, and right below left is not refused.
    EXPECT_TRUE(kit::ParseRect(L" 13, 8,-13 ,18 ", &rect));
    EXPECT_EQ(rect, (UiRect{13, 8, -13, 18}));
    // Too few or too many fields, an empty field, a non-number and a value beyond int are refused
    // with rect untouched.
    for (const wchar_t* bad : {L"1,2,3", L"1,2,3,4,5", L"1,,3,4", L"1,2,3,x", L"99999999999,0,0,0"}) {
        rect = UiRect{9, 9, 9, 9};
        EXPECT_FALSE(kit::ParseRect(bad, &rect)) << bad;
        EXPECT_EQ(rect, (UiRect{9, 9, 9, 9})) << bad;
    }

    kit::UiSize size;
    EXPECT_TRUE(kit::ParseSize(L"708,477", &size));
    EXPECT_EQ(size, (kit::UiSize{708, 477}));
    EXPECT_FALSE(kit::ParseSize(L"708", &size));

    int number = 0;
    EXPECT_TRUE(kit::ParseInt(L"-2147483648", &number));
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit an int; the lowest
    // int parses, one past the highest does not.
    EXPECT_EQ(number, -2147483647 - 1);
    EXPECT_FALSE(kit::ParseInt(L"2147483648", &number));
    // Trailing units make the whole value fail.
    EXPECT_FALSE(kit::ParseInt(L"12px", &number));

    bool flag = false;
    EXPECT_TRUE(kit::ParseBool(L"true", &flag));
    EXPECT_TRUE(flag);
    // The match ignores case; "1" is not a bool.
    EXPECT_TRUE(kit::ParseBool(L"False", &flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(kit::ParseBool(L"1", &flag));
}

TEST(Rectangles, IntersectUnionDeflate) {
    EXPECT_EQ(kit::IntersectRect({0, 0, 10, 10}, {5, 5, 20, 20}), (UiRect{5, 5, 10, 10}));
    // Rectangles that only touch share no area, giving the empty default rectangle.
    EXPECT_EQ(kit::IntersectRect({0, 0, 10, 10}, {10, 0, 20, 10}), UiRect{});
    // An empty rectangle adds nothing to a union.
    EXPECT_EQ(kit::UnionRect({}, {1, 2, 3, 4}), (UiRect{1, 2, 3, 4}));
    EXPECT_EQ(kit::UnionRect({0, 0, 1, 1}, {5, 5, 6, 6}), (UiRect{0, 0, 6, 6}));
    // Deflating by 13, 8, 13, 18 leaves the background's centre piece from the painting test.
    EXPECT_EQ(kit::DeflateRect({0, 0, 708, 477}, {13, 8, 13, 18}), (UiRect{13, 8, 695, 459}));
    // 8 + 8 removes more than the width of 10, leaving an empty rectangle.
    EXPECT_TRUE(kit::DeflateRect({0, 0, 10, 10}, {8, 0, 8, 0}).IsEmpty());
}

TEST(ImageDescription, BareNameAndSettings) {
    kit::ImageDescription image;
    ASSERT_TRUE(kit::ParseImageDescription(L"logo_20.png", &image));
    EXPECT_EQ(image.file, L"logo_20.png");
    EXPECT_TRUE(image.source.IsEmpty());

    // Settings are key='value' pairs separated by spaces; fade is accepted but not inspected here.
    ASSERT_TRUE(kit::ParseImageDescription(
        L"file='scrollbar.png' source='36,126,52,142' corner='8,4,8,4' mask='#FFFF00FF' dest='1,2,3,4' fade='9'",
        &image));
    EXPECT_EQ(image.file, L"scrollbar.png");
    EXPECT_EQ(image.source, (UiRect{36, 126, 52, 142}));
    EXPECT_EQ(image.corner, (UiRect{8, 4, 8, 4}));
    EXPECT_EQ(image.mask, 0xFFFF00FFu);
    EXPECT_EQ(image.dest, (UiRect{1, 2, 3, 4}));

    // Empty, no file, an unclosed quote, a two-number source, an unquoted value and a named mask
    // colour are refused.
    for (const wchar_t* bad : {L"", L"source='0,0,1,1'", L"file='a.png", L"file='a.png' source='0,0'",
                               L"file=a.png", L"file='a.png' mask='red'"}) {
        // "kept" shows that a refused description leaves the output untouched.
        image.file = L"kept";
        EXPECT_FALSE(kit::ParseImageDescription(bad, &image)) << bad;
        EXPECT_EQ(image.file, L"kept") << bad;
    }
}

TEST(NineGrid, CornersKeepTheirSizeEdgesStretch) {
    // A 26x26 button cell with 2-pixel corners onto a 150x40 button.
    const auto pieces = kit::NineGridPieces({26, 0, 52, 26}, {199, 313, 349, 353}, {2, 2, 2, 2});
    ASSERT_EQ(pieces.size(), 9u);
    // Corners map 2 pixels to 2: source 26 to 28, destination 199 to 201.
    EXPECT_EQ(pieces[0].source, (UiRect{26, 0, 28, 2}));
    EXPECT_EQ(pieces[0].dest, (UiRect{199, 313, 201, 315}));
    // The centre stretches 22x22 of source, 28 to 50 and 2 to 24, over 146x36, 201 to 347 and 315
    // to 351.
    EXPECT_EQ(pieces[4].source, (UiRect{28, 2, 50, 24}));
    EXPECT_EQ(pieces[4].dest, (UiRect{201, 315, 347, 351}));
    EXPECT_EQ(pieces[8].source, (UiRect{50, 24, 52, 26}));
    EXPECT_EQ(pieces[8].dest, (UiRect{347, 351, 349, 353}));

    // No corners: one stretched piece.
    EXPECT_EQ(kit::NineGridPieces({0, 0, 20, 23}, {36, 23, 56, 46}, {}).size(), 1u);

    // The 16-pixel thumb cell has side corners of 8 and 8: no middle column is left.
    const auto thumb = kit::NineGridPieces({0, 126, 16, 142}, {656, 200, 672, 260}, {8, 4, 8, 4});
    // Left 8 plus right 8 use the whole 16-pixel width, so the empty middle column is dropped: 2
    // columns by 3 rows.
    EXPECT_EQ(thumb.size(), 6u);

    // Corners larger than the destination shrink in proportion; nothing comes out inverted.
    for (const auto& piece : kit::NineGridPieces({0, 0, 176, 176}, {0, 0, 10, 10}, {13, 8, 13, 18})) {
        EXPECT_FALSE(piece.dest.IsEmpty());
        EXPECT_GE(piece.dest.left, 0);
        EXPECT_LE(piece.dest.right, 10);
        EXPECT_LE(piece.dest.bottom, 10);
    }
}

// Every UTF-16 unit costs 7 pixels, so a width of 7 * n holds n units and a surrogate pair costs
// 14.
int Width7(const std::wstring& text) { return 7 * static_cast<int>(text.size()); }

TEST(TextFit, PathAndEndEllipsis) {
    struct Case {
        const wchar_t* text;
        int width;
        bool path;
        const wchar_t* expected;
    };
    // Widths count units: "C:\Users\...\scene.ma" is 9 + 3 + 9 = 21 and "abcd...wxyz" keeps 4 at
    // each end around the 3 dots; when not even the ellipsis fits, it is returned alone.
    const Case cases[] = {
        {L"C:\\Users\\tavik\\projects\\scene.ma", 7 * 34, true, L"C:\\Users\\tavik\\projects\\scene.ma"},
        // The file name stays whole; the start takes what room is left.
        {L"C:\\Users\\tavik\\projects\\scene.ma", 7 * 21, true, L"C:\\Users\\...\\scene.ma"},
        {L"C:\\Users\\tavik\\projects\\scene.ma", 7 * 12, true, L"...\\scene.ma"},
        // Not even the file name fits: as much of its end as fits.
        {L"C:\\a\\very_long_file_name.ma", 7 * 10, true, L"...name.ma"},
        // No folders: the middle goes.
        {L"abcdefghijklmnopqrstuvwxyz", 7 * 11, true, L"abcd...wxyz"},
        {L"修复成功但是很长的状态", 7 * 6, false, L"修复成..."},
        {L"short", 7 * 5, false, L"short"},
        {L"anything", 7 * 2, false, L"..."},
        {L"C:\\x\\y.ma", 7 * 2, true, L"..."},
    };
    for (const Case& c : cases) {
        const std::wstring fitted = c.path ? kit::FitTextPathEllipsis(c.text, c.width, Width7)
                                           : kit::FitTextEndEllipsis(c.text, c.width, Width7);
        EXPECT_EQ(fitted, c.expected) << c.text << " in " << c.width;
    }
}

TEST(TextFit, NeverSplitsASurrogatePair) {
    // U+1F600 as UTF-16 where wchar_t is 16 bits; elsewhere one unit, which cannot split.
    std::wstring text = L"ab";
    if constexpr (sizeof(wchar_t) == 2) {
        text += L"\xD83D\xDE00";
    } else {
        text += static_cast<wchar_t>(0x1F600);
    }
    text += L"cdefgh";
    // From 21 pixels, room for the ellipsis alone, up to one unit short of the whole text.
    for (int width = 21; width < Width7(text); ++width) {
        const std::wstring fitted = kit::FitTextEndEllipsis(text, width, Width7);
        // The ellipsis is the last 3 units, and the unit before it must not be a high surrogate;
        // at 42 pixels three units would fit, "ab" plus the high half, so the fit has to stop
        // before the pair.
        const std::size_t cut = fitted.size() - 3;
        ASSERT_FALSE(cut > 0 && fitted[cut - 1] >= 0xD800 && fitted[cut - 1] <= 0xDBFF) << width;
    }
}

}  // namespace
