// The plan file and the index of a plan, without a farm: what a part reads must be
// exactly what planning wrote, and a damaged plan must never pass for a whole one.
#include <gtest/gtest.h>

#include <string>

#include "farm/part.h"
#include "farm/plan.h"

namespace {

// A name holding every byte a field may hold: all but NUL (and, in a name, '/').
std::string EveryByte() {
    std::string name;
    for (int c = 1; c < 256; ++c)
        if (c != '/') name.push_back(static_cast<char>(c));
    return name;
}

farm::PlanUnit Unit(farm::PlanUnitKind kind, std::uint32_t part, std::uint32_t root,
                    std::vector<maya::PathString> paths, std::vector<std::uint64_t> items) {
    farm::PlanUnit unit;
    unit.kind = kind;
    unit.part = part;
    unit.root = root;
    unit.paths = std::move(paths);
    unit.items = std::move(items);
    return unit;
}

farm::FarmPlan SamplePlan() {
    farm::FarmPlan plan;
    plan.id = "0123456789abcdef0123456789abcdef";
    plan.parts = 3;
    plan.followFolderLinks = true;
    plan.excludes = {".snapshot", "*.tmp"};
    plan.roots = {{"/srv/p", "/real/p"}, {"/srv/" + EveryByte(), ""}};
    farm::PlanUnit folder = Unit(farm::PlanUnitKind::Folder, 0, 0, {"/srv/p/a"}, {0});
    folder.folderKnown = true;
    folder.folder = {7, 1ull << 40};
    const farm::PlanUnit files =
        Unit(farm::PlanUnitKind::Files, 2, 0, {"/srv/p/b.ma", "/srv/p/" + EveryByte()}, {1, 7});
    const farm::PlanUnit target = Unit(farm::PlanUnitKind::Target, 1, 1, {"/srv/" + EveryByte()}, {0});
    const farm::PlanUnit added = Unit(farm::PlanUnitKind::NewNames, 1, 0, {"/srv/p"}, {8});
    plan.units = {folder, files, target, added};
    return plan;
}

TEST(PlanFile, RoundTripKeepsEveryByteOfEveryName) {
    const farm::FarmPlan plan = SamplePlan();
    farm::FarmPlan read;
    ASSERT_TRUE(farm::DecodePlan(farm::EncodePlan(plan), &read));
    EXPECT_EQ(read.id, plan.id);
    EXPECT_EQ(read.parts, plan.parts);
    EXPECT_TRUE(read.followFolderLinks);
    EXPECT_EQ(read.excludes, plan.excludes);
    ASSERT_EQ(read.roots.size(), plan.roots.size());
    for (std::size_t i = 0; i < plan.roots.size(); ++i) {
        EXPECT_EQ(read.roots[i].path, plan.roots[i].path);
        EXPECT_EQ(read.roots[i].canonical, plan.roots[i].canonical);
    }
    ASSERT_EQ(read.units.size(), plan.units.size());
    for (std::size_t i = 0; i < plan.units.size(); ++i) {
        EXPECT_EQ(read.units[i].kind, plan.units[i].kind) << i;
        EXPECT_EQ(read.units[i].part, plan.units[i].part) << i;
        EXPECT_EQ(read.units[i].root, plan.units[i].root) << i;
        EXPECT_EQ(read.units[i].paths, plan.units[i].paths) << i;
        EXPECT_EQ(read.units[i].items, plan.units[i].items) << i;
        EXPECT_EQ(read.units[i].folderKnown, plan.units[i].folderKnown) << i;
        EXPECT_EQ(read.units[i].folder, plan.units[i].folder) << i;
    }
}

TEST(PlanFile, DamagedPlansAreRefused) {
    const std::string whole = farm::EncodePlan(SamplePlan());
    farm::FarmPlan read;
    // Cut anywhere: never a whole plan.
    for (std::size_t size = 0; size < whole.size(); ++size)
        EXPECT_FALSE(farm::DecodePlan(whole.substr(0, size), &read)) << "cut at " << size;
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string bytes = whole;
        const std::size_t at = bytes.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return bytes.replace(at, from.size(), to);
    };
    const std::string damaged[] = {
        "not a plan at all",
        replaced(std::string("parts\0" "3\0", 8), std::string("parts\0" "0\0", 8)),     // no part
        replaced(std::string("unit\0F\0" "2\0", 9), std::string("unit\0F\0" "5\0", 9)),  // a part past the last
        replaced(std::string("unit\0F\0", 7), std::string("unit\0X\0", 7)),             // an unknown kind
        replaced(std::string("exclude\0", 8), std::string("include\0", 8)),            // an unknown field
        replaced(std::string("\0" "7\0", 3), std::string("\0" "7x\0", 4)),               // a number that is none
        replaced(std::string("folder\0" "7\0", 9), std::string("folder\0" "x\0", 9)),  // a folder of no identity
        replaced(std::string("id\0" "0123456789abcdef0123456789abcdef\0", 36), ""),   // no plan id
    };
    for (const std::string& bytes : damaged) EXPECT_FALSE(farm::DecodePlan(bytes, &read)) << bytes.size();
}

TEST(PlanIndex, FindsEachFileInThePieceThatWalksIt) {
    const farm::FarmPlan plan = SamplePlan();
    const farm::CPlanIndex index(plan);
    // The place found for a path in root 0: inside or not, the walk's item, the unit.
    struct Case {
        std::string path;
        bool inside;
        std::uint64_t item;
        std::uint32_t unit;
    };
    const Case cases[] = {
        {"/srv/p/a/x/y.ma", true, 0, 0},    // below a Folder piece: that piece walks it
        {"/srv/p/a", true, 0, 0},           // the folder itself
        {"/srv/p/b.ma", true, 1, 1},        // one of a Files piece
        {"/srv/p/" + EveryByte(), true, 7, 1},
        {"/srv/p/c.ma", false, 0, 0},       // in no piece (added since the plan)
        {"/srv/p/b.ma/z", false, 0, 0},     // below a file piece is nothing
        {"/srv/p/a/.snapshot/y.ma", false, 0, 0},  // left out by name below the folder
        {"/srv/p/a/x/y.tmp", false, 0, 0},
        {"/elsewhere/y.ma", false, 0, 0},
    };
    for (const Case& c : cases) {
        const farm::PlanPlace place = index.Find(c.path, 0);
        EXPECT_EQ(place.inside, c.inside) << c.path;
        if (!c.inside) continue;
        EXPECT_EQ(place.item, c.item) << c.path;
        EXPECT_EQ(place.unit, c.unit) << c.path;
        EXPECT_EQ(place.path, c.path);
    }
    // Another root's walk is a walk of its own.
    EXPECT_FALSE(index.Find("/srv/p/b.ma", 1).inside);
    // A link's target, by its canonical path: found under the name the walk gives it.
    const farm::PlanPlace linked = index.FindCanonical("/real/p/a/x/y.ma", 0);
    EXPECT_TRUE(linked.inside);
    EXPECT_EQ(linked.path, "/srv/p/a/x/y.ma");
    EXPECT_FALSE(index.FindCanonical("/real/px/a/y.ma", 0).inside);
    EXPECT_FALSE(index.FindCanonical("/real/p/a/y.ma", 1).inside);  // root 1 has no canonical path
}

}  // namespace
