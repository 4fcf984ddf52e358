/*
 * Converts between Windows wide paths and narrow or UTF-8 text through the Win32 code-page
 * functions. Each conversion first asks for the needed length with no buffer, then converts into a
 * string of exactly that size. Empty input, or a length request that fails, yields an empty
 * result. NarrowFromNative also reports through *lossless whether any character became the default
 * character.
 */
#include <windows.h>

#include "native_path.h"

namespace maya {

namespace {

// A failed length request returns the same empty path as empty input, so a caller cannot tell the
// two apart.
PathString WideFromCodePage(UINT codePage, const std::string& text) {
    if (text.empty()) return PathString();
    const int length = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return PathString();
    PathString wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

}  // namespace

// The narrow file functions read names in the ANSI code page.
PathString NativeFromNarrow(const std::string& narrow) { return WideFromCodePage(CP_ACP, narrow); }

PathString NativeFromUtf8(const std::string& utf8) { return WideFromCodePage(CP_UTF8, utf8); }

std::string NarrowFromNative(const PathString& native, bool* lossless) {
    if (lossless) *lossless = true;
    if (native.empty()) return std::string();
    // No best-fit mapping: a look-alike character could name a different, existing file.
    // Code pages such as UTF-8 take neither the flag nor the used-default answer.
    DWORD flags = WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultAnswer = &usedDefault;
    int length = ::WideCharToMultiByte(CP_THREAD_ACP, flags, native.data(), static_cast<int>(native.size()), nullptr,
                                       0, nullptr, usedDefaultAnswer);
    // Only this error triggers the retry. The retry passes no used-default answer, so usedDefault
    // stays FALSE and *lossless later reports true.
    if (length <= 0 && ::GetLastError() == ERROR_INVALID_FLAGS) {
        flags = 0;
        usedDefaultAnswer = nullptr;
        length = ::WideCharToMultiByte(CP_THREAD_ACP, flags, native.data(), static_cast<int>(native.size()), nullptr,
                                       0, nullptr, nullptr);
    }
    // A narrow form that cannot be measured counts as lossy, and the result is an empty string.
    if (length <= 0) {
        if (lossless) *lossless = false;
        return std::string();
    }
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_THREAD_ACP, flags, native.data(), static_cast<int>(native.size()), narrow.data(), length,
                          nullptr, usedDefaultAnswer);
    if (lossless) *lossless = !usedDefault;
    return narrow;
}

std::string Utf8FromNative(const PathString& native) {
    if (native.empty()) return std::string();
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, native.data(), static_cast<int>(native.size()), nullptr, 0,
                                             nullptr, nullptr);
    // A failed length request is clamped to zero, so the result is empty rather than a negative
    // size.
    std::string utf8(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, native.data(), static_cast<int>(native.size()), utf8.data(), length,
                              nullptr, nullptr);
    return utf8;
}

PathString AppendSuffix(const PathString& path, const char* asciiSuffix) {
    PathString result = path;
    // Each byte is widened by its unsigned value, so only ASCII bytes keep their meaning.
    for (const char* c = asciiSuffix; *c; ++c) result.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    return result;
}

}  // namespace maya
