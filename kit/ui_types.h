// Geometry, colours and attribute-value parsing shared by every part of the kit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kit {

struct UiPoint {
    int x = 0;
    int y = 0;
    bool operator==(const UiPoint&) const = default;
};

struct UiSize {
    int cx = 0;
    int cy = 0;
    bool operator==(const UiSize&) const = default;
};

// Left, top, right, bottom; right and bottom are exclusive (as a Win32 RECT).
struct UiRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    bool Contains(UiPoint pt) const { return pt.x >= left && pt.x < right && pt.y >= top && pt.y < bottom; }
    bool operator==(const UiRect&) const = default;
};

UiRect IntersectRect(const UiRect& a, const UiRect& b);  // empty (all 0) when they do not meet
UiRect UnionRect(const UiRect& a, const UiRect& b);      // an empty rect counts as nothing
UiRect OffsetRect(const UiRect& r, int dx, int dy);
UiRect DeflateRect(const UiRect& r, const UiRect& inset);  // inset: left, top, right, bottom widths

// Sizes and positions, whether a layout gives them or they are summed along a long line of
// children or list rows, are cut to this many pixels either way: a few of them added up
// still fit in an int.
inline constexpr int kMaxLayoutCoordinate = 1 << 29;
int ClampLayoutValue(long long value);
UiRect ClampLayoutRect(const UiRect& r);

// Text with white space at either end cut off.
std::wstring_view TrimSpace(std::wstring_view text);

// One  key='value'  or  key="value"  entry of an attribute list, taken off the front of
// *rest (leading white space skipped). kEnd when only white space is left, kMalformed for
// anything that is not such an entry.
enum class ListToken { kEntry, kEnd, kMalformed };
ListToken NextQuotedEntry(std::wstring_view* rest, std::wstring_view* key, std::wstring_view* value);

// 0xAARRGGBB, not premultiplied.
using UiColor = std::uint32_t;
// Whether a colour shows at all; a fully transparent one is not painted.
inline bool HasAlpha(UiColor color) { return (color >> 24) != 0; }

// Attribute values as layouts write them. Each returns false on malformed text and
// leaves *out unchanged.
bool ParseColor(std::wstring_view text, UiColor* out);     // "#AARRGGBB" or "#RRGGBB" (opaque)
bool ParseRect(std::wstring_view text, UiRect* out);       // "l,t,r,b"
bool ParseSize(std::wstring_view text, UiSize* out);       // "cx,cy"
bool ParseInt(std::wstring_view text, int* out);
bool ParseBool(std::wstring_view text, bool* out);         // "true" / "false"

}  // namespace kit
