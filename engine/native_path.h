// The platform's own form of a file path: UTF-16 on Windows, bytes elsewhere.
#pragma once

#include <string>

namespace maya {

#ifdef _WIN32
using PathString = std::wstring;
inline constexpr wchar_t kPathSeparator = L'\\';
inline constexpr bool kNamesIgnoreCase = true;
#else
using PathString = std::string;
inline constexpr char kPathSeparator = '/';
inline constexpr bool kNamesIgnoreCase = false;
#endif
using PathChar = PathString::value_type;

// A narrow path as the platform's narrow file functions read it.
PathString NativeFromNarrow(const std::string& narrow);

// The narrow form of a native path, in the thread's ANSI code page on Windows.
// Characters the code page cannot represent become its default character, never
// a look-alike; *lossless (if given) tells whether every character survived.
std::string NarrowFromNative(const PathString& native, bool* lossless = nullptr);

// A native string (a path, or the system's own text) as UTF-8: converted from the
// wide form on Windows, the bytes as they are elsewhere.
std::string Utf8FromNative(const PathString& native);
// The native path a UTF-8 text names (a command-line argument, a name in a report).
PathString NativeFromUtf8(const std::string& utf8);

// A folder's path and a name in it, joined by one separator (the name alone when
// there is no folder).
inline PathString JoinPath(const PathString& folder, const PathString& name) {
    if (folder.empty()) return name;
    PathString full = folder;
    if (full.back() != kPathSeparator) full.push_back(kPathSeparator);
    return full += name;
}

// A native path with a narrow ASCII suffix appended, e.g. ".backup".
PathString AppendSuffix(const PathString& path, const char* asciiSuffix);

}  // namespace maya
