#include <gtest/gtest.h>

#include "scan/name_pattern.h"

namespace {

TEST(NamePattern, ShellStyleMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool ignoreCase;
        bool matches;
    };
    const Case cases[] = {
        {".snapshot", ".snapshot", false, true},
        {".snapshot", ".snapshots", false, false},
        {"*.mel", "a.mel", false, true},
        {"*.mel", ".mel", false, true},  // a leading full stop is no special case
        {"*.mel", "a.mel.backup", false, false},
        {"*", "", false, true},
        {"a*b*c", "aXXbYYbZc", false, true},  // a star that must give back what it took
        {"a*b*c", "aXXbYYc", false, true},
        {"a*b*c", "acb", false, false},
        {"sc?ne.ma", "scene.ma", false, true},
        {"sc?ne.ma", "scne.ma", false, false},
        {"shot[0-9][0-9]", "shot07", false, true},
        {"shot[0-9]", "shotx", false, false},
        {"[!.]*", ".zfs", false, false},
        {"[^.]*", "zfs", false, true},
        {"[]x]", "]", false, true},  // a bracket right after the opening one is a member
        {"[ab", "[ab", false, true},  // no closing bracket: literal
        {"\\*", "*", false, true},
        {"\\*", "a", false, false},
        {".SNAPSHOT", ".snapshot", false, false},
        {".SNAPSHOT", ".snapshot", true, true},
        {"*.MB", "scene.mb", true, true},
        {"[A-C]x", "bx", true, true},
    };
    for (const Case& c : cases) {
        const maya::PathString pattern(c.pattern, c.pattern + std::char_traits<char>::length(c.pattern));
        const maya::PathString name(c.name, c.name + std::char_traits<char>::length(c.name));
        EXPECT_EQ(maya::NameMatchesPattern(pattern, name, c.ignoreCase), c.matches)
            << c.pattern << " / " << c.name << " ignoring case " << c.ignoreCase;
    }
    // The platform's own rule: Windows compares names without regard to case.
    const maya::PathString upper(4, 'X'), lower(4, 'x');
    EXPECT_EQ(maya::NameMatchesAny({upper}, lower), maya::kNamesIgnoreCase);
    EXPECT_FALSE(maya::NameMatchesAny({}, lower));
}

}  // namespace
