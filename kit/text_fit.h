// Shortening text to a width: an ellipsis in the middle (paths) or at the end.
#pragma once

#include <functional>
#include <string>

namespace kit {

// Measures the width of a text in pixels.
using TextMeasure = std::function<int(const std::wstring&)>;

// The text itself when it fits; otherwise the longest text of the form head + "..." + tail
// for paths (keeping as much of the file name at the end as possible, then the start), or
// head + "..." at the end, whose width fits. When not even "..." fits, "..." is returned.
std::wstring FitTextPathEllipsis(const std::wstring& text, int width, const TextMeasure& measure);
std::wstring FitTextEndEllipsis(const std::wstring& text, int width, const TextMeasure& measure);

}  // namespace kit
