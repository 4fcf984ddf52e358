// Shell-style name patterns, as --exclude takes them.
#pragma once

#include <vector>

#include "engine/native_path.h"

namespace maya {

// Whether name matches pattern: `*` any run of characters, `?` one character,
// `[abc]`, `[a-z]` and `[!abc]` (or `[^abc]`) one character of a set or outside it,
// a backslash takes the next character literally. A leading full stop is matched
// like any other character.
bool NameMatchesPattern(const PathString& pattern, const PathString& name, bool ignoreCase);

// Whether name matches any of patterns, compared as the platform compares names.
bool NameMatchesAny(const std::vector<PathString>& patterns, const PathString& name);

}  // namespace maya
