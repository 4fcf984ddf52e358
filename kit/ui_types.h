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

// Sizes and positions that layouts give are cut to this many pixels either way, so that the
// arithmetic of any layout stays far from overflow.
inline constexpr int kMaxLayoutCoordinate = 1 << 20;
int ClampLayoutValue(int value);
UiRect ClampLayoutRect(const UiRect& r);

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
