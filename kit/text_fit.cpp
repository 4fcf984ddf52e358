#include "text_fit.h"

namespace kit {

namespace {

const std::wstring kEllipsis = L"...";

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A cut of text at position n that does not split a UTF-16 surrogate pair: moved towards the
// start when keeping a head, towards the end when keeping a tail.
std::size_t HeadCut(const std::wstring& text, std::size_t n) {
    if (n > 0 && n < text.size() && IsHighSurrogate(text[n - 1]) && IsLowSurrogate(text[n])) --n;
    return n;
}
std::size_t TailCut(const std::wstring& text, std::size_t start) {
    if (start > 0 && start < text.size() && IsHighSurrogate(text[start - 1]) && IsLowSurrogate(text[start])) {
        ++start;
    }
    return start;
}

// The largest n in [0, limit] for which fits(n) holds, given that fits is monotone (true up to
// some n, false after) and fits(0) holds. Logarithmic in limit, since measuring text is the cost.
template <typename Fits>
std::size_t LargestFitting(std::size_t limit, Fits fits) {
    std::size_t low = 0, high = limit;
    while (low < high) {
        const std::size_t mid = low + (high - low + 1) / 2;
        if (fits(mid)) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

}  // namespace

std::wstring FitTextEndEllipsis(const std::wstring& text, int width, const TextMeasure& measure) {
    if (measure(text) <= width) return text;
    if (measure(kEllipsis) > width) return kEllipsis;
    const std::size_t keep = LargestFitting(text.size(), [&](std::size_t n) {
        return measure(text.substr(0, HeadCut(text, n)) + kEllipsis) <= width;
    });
    return text.substr(0, HeadCut(text, keep)) + kEllipsis;
}

std::wstring FitTextPathEllipsis(const std::wstring& text, int width, const TextMeasure& measure) {
    if (measure(text) <= width) return text;
    if (measure(kEllipsis) > width) return kEllipsis;
    const std::size_t separator = text.find_last_of(L"\\/");
    if (separator != std::wstring::npos && separator > 0) {
        // The file name with its separator comes first; what room is left goes to the start.
        const std::wstring tail = text.substr(separator);
        if (measure(kEllipsis + tail) <= width) {
            const std::size_t head = LargestFitting(separator, [&](std::size_t n) {
                return measure(text.substr(0, HeadCut(text, n)) + kEllipsis + tail) <= width;
            });
            return text.substr(0, HeadCut(text, head)) + kEllipsis + tail;
        }
        // Not even the whole file name fits: as much of its end as possible.
        const std::size_t keep = LargestFitting(tail.size(), [&](std::size_t n) {
            return measure(kEllipsis + text.substr(TailCut(text, text.size() - n))) <= width;
        });
        return kEllipsis + text.substr(TailCut(text, text.size() - keep));
    }
    // No folders: the middle goes, the start keeping the odd character.
    const std::size_t keep = LargestFitting(text.size(), [&](std::size_t n) {
        const std::size_t head = HeadCut(text, (n + 1) / 2);
        const std::size_t tailStart = TailCut(text, text.size() - n / 2);
        return measure(text.substr(0, head) + kEllipsis + text.substr(tailStart)) <= width;
    });
    const std::size_t head = HeadCut(text, (keep + 1) / 2);
    const std::size_t tailStart = TailCut(text, text.size() - keep / 2);
    return text.substr(0, head) + kEllipsis + text.substr(tailStart);
}

}  // namespace kit
