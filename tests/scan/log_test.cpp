#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "scan/scan_log.h"
#include "test_support.h"

namespace {

// Text mode writes CR LF on Windows.
const std::string kLineEnd = maya::kPathSeparator == '\\' ? "\r\n" : "\n";

TEST(ScanLog, ExactLinesAndLiteralValues) {
    test::TempDir dir;
    const std::string name = test::Narrow(dir / "TavikMaya.log");
    CScanLog log;
    ASSERT_TRUE(log.Open(name.c_str()));
    EXPECT_EQ(test::ReadBytes(dir / "TavikMaya.log"), "");
    const std::string path = "C:\\100%d %s %n\\scene.ma";
    log.WriteLog("[scan] %s\n", path.c_str());
    // Each line is on disk before the next one is written.
    EXPECT_EQ(test::ReadBytes(dir / "TavikMaya.log"), "[scan] " + path + kLineEnd);
    log.WriteLog("[repaire] %d: %s\n", 0, path.c_str());
    const std::string longPath(5000, 'p');
    log.WriteLog("[repaire] %d: %s\n", 1, longPath.c_str());
    log.Close();
    log.WriteLog("[scan] %s\n", "lost");
    EXPECT_EQ(test::ReadBytes(dir / "TavikMaya.log"),
              "[scan] " + path + kLineEnd + "[repaire] 0: " + path + kLineEnd + "[repaire] 1: " + longPath + kLineEnd);

    // Every opening empties the file.
    ASSERT_TRUE(log.Open(name.c_str()));
    log.Close();
    EXPECT_EQ(test::ReadBytes(dir / "TavikMaya.log"), "");
}

TEST(ScanLog, AppendingKeepsLinesAndFollowsRotation) {
    test::TempDir dir;
    const std::string name = test::Narrow(dir / "guard.log");
    test::WriteBytes(dir / "guard.log", "[scan] old" + kLineEnd);
    CScanLog log;
    ASSERT_TRUE(log.Open(name.c_str(), true));
    log.WriteLog("[scan] %s\n", "new");
    EXPECT_EQ(test::ReadBytes(dir / "guard.log"), "[scan] old" + kLineEnd + "[scan] new" + kLineEnd);
    // Rotation renames the file away; opening the name again starts a new file there.
    // (Windows renames no open file, and the guard that reopens its log runs on Linux.)
    if (maya::kPathSeparator == '\\') return;
    test::fs::rename(dir / "guard.log", dir / "guard.log.1");
    ASSERT_TRUE(log.Open(name.c_str(), true));
    log.WriteLog("[repaire] %d: %s\n", 1, "new");
    log.Close();
    EXPECT_EQ(test::ReadBytes(dir / "guard.log.1"), "[scan] old" + kLineEnd + "[scan] new" + kLineEnd);
    EXPECT_EQ(test::ReadBytes(dir / "guard.log"), "[repaire] 1: new" + kLineEnd);
}

TEST(ScanLog, UnopenableNames) {
    test::TempDir dir;
    CScanLog log;
    EXPECT_FALSE(log.Open(nullptr));
    EXPECT_FALSE(log.Open(test::Narrow(dir / "no" / "such" / "folder.log").c_str()));
    EXPECT_FALSE(log.Open(test::Narrow(dir.path()).c_str()));
    EXPECT_FALSE(log.IsOpen());
}

// A reopening that fails keeps the log open before; a failed write is told once, when
// it happens, and is not forgotten by a reopening.
TEST(ScanLog, FailedReopenKeepsTheOldLogAndFailuresAreKept) {
    if (maya::kPathSeparator == '\\' || !test::fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
    test::TempDir dir;
    CScanLog log;
    std::vector<std::string> told;
    log.SetFailureCallback([&](const std::string& reason) { told.push_back(reason); });
    ASSERT_TRUE(log.Open(test::Narrow(dir / "guard.log").c_str(), true));
    EXPECT_FALSE(log.Open(test::Narrow(dir / "gone" / "guard.log").c_str(), true));
    EXPECT_TRUE(log.IsOpen());
    log.WriteLog("[scan] %s\n", "kept");
    EXPECT_EQ(test::ReadBytes(dir / "guard.log"), "[scan] kept\n");

    ASSERT_TRUE(log.Open("/dev/full", true));
    log.WriteLog("[scan] %s\n", "lost");
    log.WriteLog("[scan] %s\n", "lost again");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::strerror(ENOSPC));
    ASSERT_TRUE(log.Open(test::Narrow(dir / "guard.log").c_str(), true));
    EXPECT_EQ(log.Failure(), std::strerror(ENOSPC));
}

}  // namespace
