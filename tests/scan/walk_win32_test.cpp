/*
 * Exercises the walk on Windows through a drive letter mapped to a scratch folder. EnumDrives must
 * list that drive as a two-character Drive entry, ListDirectory must ignore trailing backslashes,
 * and ScanList must find an infected binary starting from the drive root. A repair test drives
 * CScanWorker through Init, Start, WaitForRun and Shutdown, then checks that a name the ANSI code
 * page cannot hold is repaired under that name and not through a look-alike. Tests skip when the
 * environment names no drive.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "engine/detect.h"
#include "scan/scan_worker.h"
#include "scan/volumes_win32.h"
#include "scan/walk.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The Wine harness maps a drive letter to a scratch folder and names it here.
std::wstring TestDrive() {
    const char* drive = std::getenv("TAVIK_TEST_DRIVE");
    // Each char is widened on its own, so only ASCII values such as a drive name come through
    // intact.
    return drive ? std::wstring(drive, drive + std::strlen(drive)) : std::wstring();
}

class MappedDrive : public ::testing::Test {
protected:
    void SetUp() override {
        drive = TestDrive();
        if (drive.empty()) GTEST_SKIP() << "TAVIK_TEST_DRIVE names no mapped drive";
        root = fs::path(drive + L"\\") / L"walk-test";
        // Clears anything left from an earlier run before creating root/sub.
        fs::remove_all(root);
        fs::create_directories(root / L"sub");
    }
    void TearDown() override {
        // SetUp may skip with drive empty and root unset, so cleanup runs only when a drive was
        // named.
        if (!drive.empty()) fs::remove_all(root);
    }
    std::wstring drive;
    fs::path root;
};

TEST_F(MappedDrive, IsListedAsADriveAndWalkedFromItsRoot) {
    std::vector<maya::FileInfo> drives;
    maya::EnumDrives(&drives);
    bool found = false;
    for (const maya::FileInfo& entry : drives) {
        EXPECT_EQ(entry.kind, maya::Drive);
        EXPECT_TRUE(entry.name.empty());
        // Drive paths are exactly two characters and carry no backslash.
        EXPECT_EQ(entry.path.size(), 2u);
        if (entry.path == drive) found = true;
    }
    EXPECT_TRUE(found);
    // IsFloppyDrive takes a zero-based index, with A as 0.
    EXPECT_FALSE(maya::IsFloppyDrive(drive[0] - L'A'));

    test::WriteBytes(root / L"sub" / L"bad.mb", test::kMelStart + "\n" + test::kMbEnd);
    std::vector<maya::FileInfo> top;
    // Three trailing backslashes must still list the drive root, with entry paths built as the
    // drive plus one backslash plus the name.
    maya::ListDirectory((drive + L"\\\\\\").c_str(), &top);
    bool sawFolder = false;
    for (const maya::FileInfo& entry : top)
        if (entry.path == drive + L"\\walk-test") sawFolder = entry.kind == maya::Directory && entry.name == L"walk-test";
    EXPECT_TRUE(sawFolder);

    maya::WorkThroughData data;
    // A Drive target with an empty name, the shape EnumDrives produces, makes ScanList walk from
    // the drive root.
    std::vector<maya::FileInfo> targets = {maya::FileInfo{drive, L"", maya::Drive}};
    EXPECT_TRUE(maya::ScanList(targets, &data, nullptr));
    ASSERT_EQ(data.infectedFiles.size(), 1u);
    EXPECT_EQ(data.infectedFiles[0].path, drive + L"\\walk-test\\sub\\bad.mb");
    EXPECT_EQ(data.infectedRecords[0].fileType, maya::MayaBinary);
}

TEST_F(MappedDrive, TrailingBackslashesListTheSameEntries) {
    test::WriteBytes(root / L"a.txt", "x");
    std::vector<maya::FileInfo> plain, trailing;
    maya::ListDirectory(root.c_str(), &plain);
    maya::ListDirectory((root.native() + L"\\\\").c_str(), &trailing);
    ASSERT_EQ(plain.size(), 2u);
    ASSERT_EQ(trailing.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(trailing[i].path, plain[i].path);
}

// A name the ANSI code page cannot hold is still examined and repaired under its
// real name; a look-alike narrow name never leads to another file.
TEST_F(MappedDrive, NamesOutsideTheCodePageAreRepairedUnderTheirRealName) {
    // Best-fit mapping would turn "āb.mel" into the name of the clean "ab.mel".
    const std::wstring odd = L"\u0101b.mel";
    const std::string narrow = maya::NarrowFromNative(root.native() + L"\\" + odd);
    // The narrow path shows '?' where the code page lacks a character; without one the case cannot
    // occur and the test skips.
    if (narrow.find('?') == std::string::npos) GTEST_SKIP() << "this code page holds the name";
    const std::string infected = test::kMelStart + "\nevil();\n";
    test::WriteBytes(root / odd, infected);
    test::WriteBytes(root / L"ab.mel", "look-alike\n");

    test::TempDir logDir;
    const std::string logName = test::Narrow(logDir / "TavikMaya.log");
    std::vector<std::string> repaired;
    CScanWorker worker;
    CScanWorker::Callbacks callbacks;
    callbacks.onRepaired = [&](const maya::VirsData* record, maya::RepairedResult result) {
        repaired.push_back(record->path + " " + std::to_string(result));
    };
    // Calls run in order: Init with the log path and callbacks, Start on root, WaitForRun until
    // the run ends, and Shutdown before the results are read.
    worker.Init(logName.c_str(), std::move(callbacks));
    worker.Start(root.native());
    worker.WaitForRun();
    worker.Shutdown();

    // One repair with result 1, reported under the narrow name. The odd file is left empty and its
    // bytes move to a .backup copy, while ab.mel stays untouched.
    EXPECT_EQ(repaired, std::vector<std::string>{narrow + " 1"});
    EXPECT_EQ(test::ReadBytes(root / odd), "");
    EXPECT_EQ(test::ReadBytes(root / (odd + L".backup")), infected);
    EXPECT_EQ(test::ReadBytes(root / L"ab.mel"), "look-alike\n");
    EXPECT_EQ(test::ListNames(root).size(), 4u);  // sub, ab.mel, the clean copy and its backup
    // The log holds a scan line and a repaire line, both under the narrow name and ending in CRLF.
    EXPECT_EQ(test::ReadBytes(logDir / "TavikMaya.log"),
              "[scan] " + narrow + "\r\n[repaire] 1: " + narrow + "\r\n");
}

TEST(Wow64Guard, LeavesTheThreadAbleToOpenFiles) {
    test::TempDir dir;
    test::WriteBytes(dir / "x.txt", "x");
    {
        // The guard lives only for the listing; the read after its scope checks that the thread
        // can still open files once it is destroyed.
        CWow64FsRedirectionGuard guard;
        std::vector<maya::FileInfo> entries;
        maya::ListDirectory(dir.path().c_str(), &entries);
        EXPECT_EQ(entries.size(), 1u);
    }
    EXPECT_EQ(test::ReadBytes(dir / "x.txt"), "x");
}

}  // namespace
