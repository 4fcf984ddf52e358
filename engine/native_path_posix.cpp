#include "native_path.h"

namespace maya {

// Paths are plain bytes here: the narrow form is the path itself.
PathString NativeFromNarrow(const std::string& narrow) { return narrow; }

std::string NarrowFromNative(const PathString& native, bool* lossless) {
    if (lossless) *lossless = true;
    return native;
}

std::string Utf8FromNative(const PathString& native) { return native; }

PathString NativeFromUtf8(const std::string& utf8) { return utf8; }

PathString AppendSuffix(const PathString& path, const char* asciiSuffix) { return path + asciiSuffix; }

}  // namespace maya
