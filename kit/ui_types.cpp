/*
 * Rectangle arithmetic, clamping of layout values, and parsing of attribute text into ints, bools,
 * colours, rects and sizes. The rect helpers treat right and bottom as exclusive: IntersectRect
 * turns any empty result into an all-zero rect, UnionRect ignores empty inputs, and DeflateRect
 * never produces an inverted rect. Every parser trims white space with TrimSpace and writes *out
 * only on success. ParseRect and ParseSize split their text with ParseInts, which calls ParseInt
 * once per field. NextQuotedEntry is called repeatedly, and each call consumes one entry from the
 * front of *rest.
 */
#include "ui_types.h"

#include <algorithm>
#include <climits>
#include <cwctype>

namespace kit {

// The overlap runs from the larger starts to the smaller ends. For example, {0,0,10,10} and
// {5,5,20,20} give {5,5,10,10}. Disjoint inputs give an inverted rect, which is replaced by an
// all-zero one.
UiRect IntersectRect(const UiRect& a, const UiRect& b) {
    UiRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
             std::min(a.bottom, b.bottom)};
    if (r.IsEmpty()) return UiRect{};
    return r;
}

UiRect UnionRect(const UiRect& a, const UiRect& b) {
    // An empty input adds nothing. When both inputs are empty, the result is all zero rather than
    // one of the inputs.
    if (a.IsEmpty()) return b.IsEmpty() ? UiRect{} : b;
    if (b.IsEmpty()) return a;
    return UiRect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                  std::max(a.bottom, b.bottom)};
}

UiRect OffsetRect(const UiRect& r, int dx, int dy) {
    return UiRect{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

UiRect DeflateRect(const UiRect& r, const UiRect& inset) {
    // Example: {0,0,10,10} deflated by {4,0,8,0} gives left 4 and right 2. Right is then raised to
    // 4, so the width is 0.
    UiRect out{r.left + inset.left, r.top + inset.top, r.right - inset.right, r.bottom - inset.bottom};
    // Insets wider than the rectangle leave an empty one at its start, never an inverted one.
    if (out.right < out.left) out.right = out.left;
    if (out.bottom < out.top) out.bottom = out.top;
    return out;
}

int ClampLayoutValue(long long value) {
    // After the clamp, the cast back to int cannot change the value. For example, a summed
    // 3000000000 becomes 536870912.
    return static_cast<int>(std::clamp<long long>(value, -kMaxLayoutCoordinate, kMaxLayoutCoordinate));
}

UiRect ClampLayoutRect(const UiRect& r) {
    return UiRect{ClampLayoutValue(r.left), ClampLayoutValue(r.top), ClampLayoutValue(r.right),
                  ClampLayoutValue(r.bottom)};
}

std::wstring_view TrimSpace(std::wstring_view text) {
    // Classification follows iswspace in the current C locale.
    auto isSpace = [](wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Example: with *rest = L" a='1' b=\"x\"", the result is key a, value 1, and *rest = L" b=\"x\"".
// No escapes are read. The value ends at the next quote of the same kind, so b="it's" keeps its
// apostrophe. On kMalformed, all three outputs stay untouched.
ListToken NextQuotedEntry(std::wstring_view* rest, std::wstring_view* key, std::wstring_view* value) {
    std::wstring_view text = TrimSpace(*rest);
    if (text.empty()) {
        *rest = text;
        return ListToken::kEnd;
    }
    const std::size_t equals = text.find(L'=');
    if (equals == std::wstring_view::npos) return ListToken::kMalformed;
    const std::wstring_view name = TrimSpace(text.substr(0, equals));
    text = TrimSpace(text.substr(equals + 1));
    if (name.empty() || text.empty() || (text.front() != L'\'' && text.front() != L'"')) return ListToken::kMalformed;
    // The search starts after the opening quote and looks for the same quote character.
    const std::size_t close = text.find(text.front(), 1);
    if (close == std::wstring_view::npos) return ListToken::kMalformed;
    *key = name;
    *value = text.substr(1, close - 1);
    *rest = text.substr(close + 1);
    return ListToken::kEntry;
}

namespace {

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Splits "a,b,c" into exactly count integers.
bool ParseInts(std::wstring_view text, int count, int* out) {
    // Only the last field may lack a comma. With count 2, "1,2" parses, but "1,2,3" fails at the
    // second field because a comma is still present. Empty fields fail inside ParseInt.
    for (int i = 0; i < count; ++i) {
        const std::size_t comma = text.find(L',');
        const bool last = i == count - 1;
        if (last != (comma == std::wstring_view::npos)) return false;
        if (!ParseInt(text.substr(0, comma), &out[i])) return false;
        if (!last) text.remove_prefix(comma + 1);
    }
    return true;
}

}  // namespace

// An optional sign is accepted, then digits only. Spaces are trimmed per field, so "1, 2" is
// accepted by ParseInts.
bool ParseInt(std::wstring_view text, int* out) {
    text = TrimSpace(text);
    bool negative = false;
    if (!text.empty() && (text.front() == L'-' || text.front() == L'+')) {
        negative = text.front() == L'-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    long long value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + (c - L'0');
        // The cap of INT_MAX + 1 stops the accumulation from growing without bound, yet still lets
        // "-2147483648" through. "+2147483648" is then refused by the range check below.
        if (value > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (negative) value = -value;
    if (value < INT_MIN || value > INT_MAX) return false;
    *out = static_cast<int>(value);
    return true;
}

bool ParseBool(std::wstring_view text, bool* out) {
    text = TrimSpace(text);
    // The candidate words are lowercase, so only the text is folded. " TRUE " and "False" are
    // accepted; "1" and "yes" are refused.
    auto equalsNoCase = [&](std::wstring_view word) {
        return text.size() == word.size() &&
               std::equal(text.begin(), text.end(), word.begin(),
                          [](wchar_t a, wchar_t b) { return std::towlower(static_cast<wint_t>(a)) == static_cast<wint_t>(b); });
    };
    if (equalsNoCase(L"true")) {
        *out = true;
        return true;
    }
    if (equalsNoCase(L"false")) {
        *out = false;
        return true;
    }
    return false;
}

bool ParseColor(std::wstring_view text, UiColor* out) {
    text = TrimSpace(text);
    if (text.empty() || text.front() != L'#') return false;
    text.remove_prefix(1);
    if (text.size() != 8 && text.size() != 6) return false;
    UiColor value = 0;
    // Each hex digit is shifted in four bits at a time, most significant first.
    for (wchar_t c : text) {
        const int digit = HexDigit(c);
        if (digit < 0) return false;
        value = (value << 4) | static_cast<UiColor>(digit);
    }
    // Six digits get an opaque alpha: "#336699" becomes 0xFF336699, while "#80336699" keeps its
    // 0x80 alpha.
    if (text.size() == 6) value |= 0xFF000000u;
    *out = value;
    return true;
}

bool ParseRect(std::wstring_view text, UiRect* out) {
    int v[4];
    // The values reach *out only after all four fields have parsed. The order of the fields is not
    // checked, so "10,0,0,5" is accepted as given.
    if (!ParseInts(text, 4, v)) return false;
    *out = UiRect{v[0], v[1], v[2], v[3]};
    return true;
}

bool ParseSize(std::wstring_view text, UiSize* out) {
    int v[2];
    if (!ParseInts(text, 2, v)) return false;
    *out = UiSize{v[0], v[1]};
    return true;
}

}  // namespace kit
