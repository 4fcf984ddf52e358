/*
 * Checks the walk shared by all platforms. ScanPath must visit every file in pre-order, calling
 * the handler once before and once after examination, and must honour Stop and Skip answers. It
 * fills WorkThroughData with matching infected files and records. ListDirectory must keep
 * dot-prefixed names, drop the dot entries, ignore trailing separators and replace the output
 * vector, while MakeFileInfo splits a path into path, name and kind. The WalkTree fixture builds
 * one small tree with two infected files. The expected order comes from ListDirectory itself, so
 * no fixed listing order is assumed.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine/detect.h"
#include "scan/walk.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// One handler call: detected marks the AfterExamination step, and infected is the flag the walk
// passed.
struct Call {
    maya::PathString path;
    bool infected;
    bool detected;
};

std::vector<Call> Walk(const maya::PathString& target, maya::WorkThroughData* data) {
    std::vector<Call> calls;
    maya::ScanPath(target.c_str(), data,
                   [&](const maya::FileInfo* info, maya::VirsData* record, maya::ScanStep step, bool infected) {
                       // At both steps the record handed to the handler must carry the narrow form
                       // of the entry's native path.
                       EXPECT_EQ(record->path, maya::NarrowFromNative(info->path));
                       calls.push_back({info->path, infected, step == maya::ScanStep::AfterExamination});
                       return maya::WalkAnswer::GoOn;
                   });
    return calls;
}

// The pre-order the walk must take, built from the listings themselves.
void ExpectedOrder(const maya::PathString& dir, std::vector<maya::PathString>* files) {
    std::vector<maya::FileInfo> entries;
    maya::ListDirectory(dir.c_str(), &entries);
    for (const maya::FileInfo& entry : entries) {
        // Descending into a folder before its later siblings gives pre-order, with each level kept
        // in its listing order.
        if (entry.kind == maya::Directory)
            ExpectedOrder(entry.path, files);
        else
            files->push_back(entry.path);
    }
}

class WalkTree : public ::testing::Test {
protected:
    void SetUp() override {
        // Seven files in all. bad.ma deep under a and bad.mel in b carry the infection markers.
        // empty adds a folder with no files, and .hidden and ..x check that dot-prefixed names are
        // walked.
        fs::create_directories(dir / "a" / "deep" / "er");
        fs::create_directories(dir / "b");
        fs::create_directories(dir / "empty");
        test::WriteBytes(dir / "top.txt", "x");
        test::WriteBytes(dir / ".hidden", "x");
        test::WriteBytes(dir / "..x", "x");
        test::WriteBytes(dir / "a" / "one.ma", "clean\n");
        test::WriteBytes(dir / "a" / "deep" / "er" / "bad.ma", test::kMaStart + "\n" + test::kMaEnd + "x;\n");
        test::WriteBytes(dir / "a" / "deep" / "two.mel", "x\n");
        test::WriteBytes(dir / "b" / "bad.mel", test::kMelStart + "\nx\n");
    }
    test::TempDir dir;
};

TEST_F(WalkTree, EveryFileTwiceInPreOrder) {
    maya::WorkThroughData data;
    const std::vector<Call> calls = Walk(dir.path().native(), &data);
    std::vector<maya::PathString> expected;
    ExpectedOrder(dir.path().native(), &expected);
    ASSERT_EQ(expected.size(), 7u);
    // Two calls per file, with folders producing none: the first is neither detected nor infected,
    // and the second is the examined result.
    ASSERT_EQ(calls.size(), 2 * expected.size());
    std::vector<maya::PathString> infectedPaths;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(calls[2 * i].path, expected[i]);
        EXPECT_FALSE(calls[2 * i].detected);
        EXPECT_FALSE(calls[2 * i].infected);
        EXPECT_EQ(calls[2 * i + 1].path, expected[i]);
        EXPECT_TRUE(calls[2 * i + 1].detected);
        // Infected paths are collected in walk order so they can be matched index for index with
        // infectedFiles and infectedRecords.
        if (calls[2 * i + 1].infected) infectedPaths.push_back(expected[i]);
    }
    ASSERT_EQ(infectedPaths.size(), 2u);
    ASSERT_EQ(data.infectedFiles.size(), 2u);
    ASSERT_EQ(data.infectedRecords.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(data.infectedFiles[i].path, infectedPaths[i]);
        EXPECT_EQ(data.infectedRecords[i].path, maya::NarrowFromNative(infectedPaths[i]));
        // After the walk each record keeps result NotInfected and holds exactly one range.
        EXPECT_EQ(data.infectedRecords[i].result, maya::NotInfected);
        EXPECT_EQ(data.infectedRecords[i].ranges.size(), 1u);
    }
}

TEST_F(WalkTree, ListingKeepsDotNamesAndDropsDotEntries) {
    // Starting with one stale element checks that ListDirectory replaces the vector's contents
    // rather than appending to them.
    std::vector<maya::FileInfo> entries(1);
    maya::ListDirectory(dir.path().native().c_str(), &entries);
    // The map sorts by name, so the comparison does not depend on listing order.
    std::map<std::string, maya::EntryKind> kinds;
    for (const maya::FileInfo& entry : entries) {
        EXPECT_EQ(entry.path, (dir.path() / entry.name).native());
        kinds[test::ToUtf8(fs::path(entry.name))] = entry.kind;
    }
    const std::map<std::string, maya::EntryKind> expected = {
        {"..x", maya::File}, {".hidden", maya::File},  {"a", maya::Directory},
        {"b", maya::Directory}, {"empty", maya::Directory}, {"top.txt", maya::File}};
    EXPECT_EQ(kinds, expected);

    // Trailing separators list the same entries.
    std::vector<maya::FileInfo> again;
    maya::PathString trailing = dir.path().native();
    // Even with three separators appended, the entry paths must match the first listing exactly,
    // each with a single separator.
    trailing.append(3, maya::kPathSeparator);
    maya::ListDirectory(trailing.c_str(), &again);
    ASSERT_EQ(again.size(), entries.size());
    for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].path, entries[i].path);

    maya::ListDirectory((dir / "empty").native().c_str(), &entries);
    EXPECT_TRUE(entries.empty());
    entries.resize(2);
    // A null path leaves the vector untouched at two elements, whereas a missing folder clears it.
    maya::ListDirectory(nullptr, &entries);
    EXPECT_EQ(entries.size(), 2u);
    maya::ListDirectory((dir / "missing").native().c_str(), &entries);
    EXPECT_TRUE(entries.empty());
}

TEST_F(WalkTree, HandlerAnswersEndOrSkip) {
    const fs::path bad = dir / "b" / "bad.mel";
    // The handler's answer to its Nth call; the walk's result, the calls made, the
    // infected files recorded.
    struct Case {
        maya::WalkAnswer answer;
        int atCall;
        bool completed;
        int calls;
        std::size_t recorded;
    };
    const Case cases[] = {
        // Stop before examination: that file is not examined or recorded.
        {maya::WalkAnswer::Stop, 1, false, 1, 0},
        // Stop after examination: the infected file is already recorded.
        {maya::WalkAnswer::Stop, 2, false, 2, 1},
        // Skip before examination: the file is not read, and no call follows for it.
        {maya::WalkAnswer::Skip, 1, true, 1, 0},
    };
    // b holds only bad.mel, so call 1 is its BeforeExamination step and call 2 its
    // AfterExamination step.
    for (const Case& c : cases) {
        maya::WorkThroughData data;
        int calls = 0;
        const bool completed = maya::ScanPath(
            (dir / "b").native().c_str(), &data, [&](const maya::FileInfo*, maya::VirsData*, maya::ScanStep, bool) {
                // Only the atCall-th call gets the tested answer; every other call continues.
                return ++calls == c.atCall ? c.answer : maya::WalkAnswer::GoOn;
            });
        // Stop makes ScanPath return false; after Skip the walk still completes.
        EXPECT_EQ(completed, c.completed) << c.atCall;
        EXPECT_EQ(calls, c.calls) << c.atCall;
        ASSERT_EQ(data.infectedFiles.size(), c.recorded) << c.atCall;
        if (c.recorded) {
            EXPECT_EQ(data.infectedFiles[0].path, bad.native());
        }
    }
}

TEST_F(WalkTree, TargetsOfAFolderOrAFile) {
    maya::WorkThroughData data;
    // A missing target and an empty folder give no calls, while a single file as target gives its
    // two calls.
    EXPECT_TRUE(Walk((dir / "missing").native(), &data).empty());
    EXPECT_TRUE(Walk((dir / "empty").native(), &data).empty());
    const std::vector<Call> single = Walk((dir / "b" / "bad.mel").native(), &data);
    ASSERT_EQ(single.size(), 2u);
    EXPECT_TRUE(single[1].infected);
    // Without a handler the walk still examines and records.
    maya::WorkThroughData quiet;
    EXPECT_TRUE(maya::ScanPath(dir.path().native().c_str(), &quiet, nullptr));
    EXPECT_EQ(quiet.infectedFiles.size(), 2u);
}

TEST(MakeFileInfo, PathNameAndKind) {
    const maya::PathChar sep = maya::kPathSeparator;
    const maya::PathString base = maya::NativeFromNarrow("folder");
    struct Case {
        maya::PathString path;
        std::uint32_t attributes;
        maya::EntryKind preset;
        maya::PathString wantPath;
        maya::PathString wantName;
        maya::EntryKind wantKind;
    };
    const maya::PathString nameX = maya::NativeFromNarrow("x.ma");
    // In these cases, attribute bit 0x10 turns a File preset into Directory, and a Drive preset
    // stays Drive. Trailing separators are stripped, and a path that ended in a separator gets an
    // empty name; a bare name is both path and name.
    const Case cases[] = {
        {base + sep + nameX, 0x20, maya::File, base + sep + nameX, nameX, maya::File},
        {base + sep + nameX, 0x10 | 0x02, maya::File, base + sep + nameX, nameX, maya::Directory},
        {base + sep + sep, 0x10, maya::File, base, maya::PathString(), maya::Directory},
        {base + sep, 0x10, maya::Drive, base, maya::PathString(), maya::Drive},
        {nameX, 0, maya::File, nameX, nameX, maya::File},
    };
    for (const Case& c : cases) {
        maya::FileInfo info;
        // The preset matters because the Drive case expects MakeFileInfo to keep it instead of
        // deriving a kind from the attributes.
        info.kind = c.preset;
        maya::MakeFileInfo(c.path, c.attributes, &info);
        EXPECT_EQ(info.path, c.wantPath);
        EXPECT_EQ(info.name, c.wantName);
        EXPECT_EQ(info.kind, c.wantKind);
    }
}

// Walks the shared test data and expects two calls per file, no infection and byte-identical
// contents afterwards. Listing the data again checks that the set of files did not change.
TEST(WalkRealFiles, EveryRealMayaFileIsCleanAndUnchanged) {
    const std::vector<fs::path> files = test::TestDataFiles();
    std::map<fs::path, std::string> before;
    for (const fs::path& file : files) before[file] = test::ReadBytes(file);
    maya::WorkThroughData data;
    const std::vector<Call> calls = Walk(test::TestDataDir().native(), &data);
    EXPECT_EQ(calls.size(), 2 * files.size());
    EXPECT_TRUE(data.infectedFiles.empty());
    for (const Call& call : calls) EXPECT_FALSE(call.infected);
    for (const fs::path& file : test::TestDataFiles()) EXPECT_EQ(test::ReadBytes(file), before[file]) << file;
    EXPECT_EQ(test::TestDataFiles(), files);
}

}  // namespace
