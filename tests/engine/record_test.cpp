/*
 * Checks VirsData and InfectedRange as plain values and how DetectInfection and test::RepairRecord
 * treat a record's fields. Copies share no storage, and Reset zeroes a range. An empty path or
 * null record is refused with result untouched. A file of unknown extension is reported
 * NotInfected with path set, fileType kept, and no ranges. A repair keeps path, fileType and
 * ranges. Repairing a record without ranges succeeds, marks it NotInfected, and writes nothing.
 */
#include <gtest/gtest.h>

#include "engine/detect.h"
#include "engine/repair.h"
#include "test_support.h"

namespace {

using test::Ranges;

TEST(Record, CopiesAreIndependent) {
    maya::VirsData source;
    source.path = "scene.ma";
    source.ranges = Ranges({{1, 2}});
    maya::VirsData copy = source;
    copy.ranges.push_back({5, 6});
    copy.path += "x";
    EXPECT_EQ(source.ranges.size(), 1u);
    EXPECT_EQ(source.path, "scene.ma");
    maya::InfectedRange range{3, 4};
    range.Reset();
    EXPECT_EQ(range.start, 0);
    EXPECT_EQ(range.end, 0);
}

// The record already holds a range and RepairFailed, so the test shows that a refused empty path
// leaves result as it was, rather than resetting it.
TEST(Record, EmptyPathIsRefusedAndResultUntouched) {
    maya::VirsData record;
    record.result = maya::RepairFailed;
    record.ranges = Ranges({{0, 4}});
    EXPECT_FALSE(maya::DetectInfection("", &record));
    EXPECT_FALSE(test::RepairRecord(&record));
    EXPECT_EQ(record.result, maya::RepairFailed);
    EXPECT_FALSE(maya::DetectInfection("x.ma", nullptr));
    EXPECT_FALSE(test::RepairRecord(nullptr));
}

// notes.txt holds Oskerel marker text, yet is not examined: result becomes NotInfected while the
// earlier MayaBinary kind is kept.
TEST(Record, UnknownExtensionLeavesKindAndRangesAlone) {
    test::TempDir dir;
    test::WriteBytes(dir / "notes.txt", test::kMaStart + "\n" + test::kMaEnd + "\n");
    maya::VirsData record;
    record.result = maya::Repaired;
    record.fileType = maya::MayaBinary;
    EXPECT_FALSE(maya::DetectInfection(test::Narrow(dir / "notes.txt"), &record));
    EXPECT_EQ(record.result, maya::NotInfected);
    EXPECT_EQ(record.fileType, maya::MayaBinary);
    EXPECT_TRUE(record.ranges.empty());
    EXPECT_EQ(record.path, test::Narrow(dir / "notes.txt"));
}

TEST(Record, RepairKeepsPathKindAndRanges) {
    test::TempDir dir;
    const std::string body = "a\n" + test::kMaStart + "\";\n" + "createNode transform;\n";
    test::WriteBytes(dir / "s.ma", body);
    maya::VirsData record;
    ASSERT_TRUE(maya::DetectInfection(test::Narrow(dir / "s.ma"), &record));
    const maya::VirsData before = record;
    EXPECT_TRUE(test::RepairRecord(&record));
    EXPECT_EQ(record.result, maya::Repaired);
    EXPECT_EQ(record.ranges, before.ranges);
    EXPECT_EQ(record.path, before.path);
    EXPECT_EQ(record.fileType, maya::MayaAscii);
}

// No ranges means nothing to cut: repair returns true and marks NotInfected, and the folder holds
// only s.ma, with no backup made.
TEST(Record, NothingToRepairIsNotInfectedAndTouchesNothing) {
    test::TempDir dir;
    test::WriteBytes(dir / "s.ma", "clean\n");
    maya::VirsData record;
    record.path = test::Narrow(dir / "s.ma");
    record.result = maya::RepairFailed;
    EXPECT_TRUE(test::RepairRecord(&record));
    EXPECT_EQ(record.result, maya::NotInfected);
    EXPECT_EQ(test::ListNames(dir.path()), std::vector<std::string>{"s.ma"});
}

}  // namespace
