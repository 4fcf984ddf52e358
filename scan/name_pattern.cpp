/*
 * Matches file names against shell-style patterns. NameMatchesPattern steps through pattern and
 * name together and hands each non-star element to MatchElement, which handles `?`, a backslash
 * escape, a bracket set or a literal character. Fold puts both sides in one case when case is
 * ignored. NameMatchesAny applies the platform's case rule to a list of patterns.
 */
#include "name_pattern.h"

#include <cwctype>

namespace maya {
namespace {

PathChar Fold(PathChar c, bool ignoreCase) {
    if (!ignoreCase) return c;
    // Narrow characters fold only ASCII a–z, so other bytes must match exactly.
    if constexpr (sizeof(PathChar) == 1) {
        return c >= 'a' && c <= 'z' ? static_cast<PathChar>(c - 'a' + 'A') : c;
    } else {
        return static_cast<PathChar>(std::towupper(static_cast<std::wint_t>(c)));
    }
}

// Whether c matches the one pattern element at pattern[at]; *next is set past it.
bool MatchElement(const PathString& pattern, std::size_t at, PathChar c, bool ignoreCase, std::size_t* next) {
    const std::size_t size = pattern.size();
    const PathChar folded = Fold(c, ignoreCase);
    if (pattern[at] == '?') {
        *next = at + 1;
        return true;
    }
    if (pattern[at] == '\\' && at + 1 < size) {
        *next = at + 2;
        return Fold(pattern[at + 1], ignoreCase) == folded;
    }
    if (pattern[at] == '[') {
        std::size_t q = at + 1;
        const bool negate = q < size && (pattern[q] == '!' || pattern[q] == '^');
        if (negate) ++q;
        bool matched = false;
        // A closing bracket right after the opening one belongs to the set.
        for (bool first = true; q < size && (first || pattern[q] != ']'); first = false) {
            PathChar low = pattern[q];
            if (low == '\\' && q + 1 < size) low = pattern[++q];
            PathChar high = low;
            // A dash followed by `]` is a plain member, so "[a-]" holds 'a' and '-'.
            if (q + 2 < size && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
                q += 2;
                high = pattern[q];
                if (high == '\\' && q + 1 < size) high = pattern[++q];
            }
            ++q;
            // Both raw and folded bounds are tried, so with ignoreCase "[a-c]" also matches 'B'.
            if ((c >= low && c <= high) || (folded >= Fold(low, ignoreCase) && folded <= Fold(high, ignoreCase)))
                matched = true;
        }
        // Reaching q < size means the loop stopped at the closing bracket.
        if (q < size) {
            *next = q + 1;
            return matched != negate;
        }
        // No closing bracket: the opening one stands for itself.
    }
    *next = at + 1;
    return Fold(pattern[at], ignoreCase) == folded;
}

}  // namespace

bool NameMatchesPattern(const PathString& pattern, const PathString& name, bool ignoreCase) {
    // Greedy with one step back to the last star, which is enough for shell patterns.
    std::size_t p = 0, n = 0;
    std::size_t starAt = PathString::npos, starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starAt = ++p;
            starName = n;
            continue;
        }
        std::size_t next = 0;
        if (p < pattern.size() && MatchElement(pattern, p, name[n], ignoreCase, &next)) {
            p = next;
            ++n;
            continue;
        }
        // On a mismatch the last star takes one more name character. For pattern "*b" and name
        // "ab", 'a' fails against 'b', the star absorbs 'a', and 'b' then matches.
        if (starAt == PathString::npos) return false;
        p = starAt;
        n = ++starName;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool NameMatchesAny(const std::vector<PathString>& patterns, const PathString& name) {
    for (const PathString& pattern : patterns)
        if (NameMatchesPattern(pattern, name, kNamesIgnoreCase)) return true;
    return false;
}

}  // namespace maya
