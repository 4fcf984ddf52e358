#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/detect.h"
#include "engine/file_system.h"
#include "engine/repair.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Another handle on the file while it is repaired: one of the scan's own reads (the
// read-ahead may still be reading a file the walk repairs), or another program that
// holds it for a moment without sharing it. A repair waits for a brief hold; a hold
// that outlasts its patience fails the repair and leaves the file as it was. The clean
// copy replaces the file's name, which Windows refuses while anybody has the file open,
// so a hold that lasts throughout also fails the repair; where the holder keeps the
// file from being deleted, the backup name stays as a hard link of the unchanged
// file, which a later run takes for its own.
TEST(RepairWhileHeld, OtherHandlesOnTheFile) {
    struct Case {
        const char* name;
        bool ourRead;     // a read handle from the engine's own file system
        DWORD share;      // otherwise a handle opened elsewhere with this sharing
        int releaseAfterMs;  // -1: held until the repair has returned
        bool repaired;
        const char* failure;  // how a failed repair starts its reason
    };
    const Case cases[] = {
        {"a read of the scan, for 300 ms", true, 0, 300, true, ""},
        {"a read of the scan, held throughout", true, 0, -1, false, "cannot put the clean copy in place: "},
        {"a reader that does not share deletion, for 300 ms", false, FILE_SHARE_READ | FILE_SHARE_WRITE, 300, true, ""},
        {"a holder that shares nothing, for 300 ms", false, 0, 300, true, ""},
        {"a reader that does not share deletion, throughout", false, FILE_SHARE_READ, -1, false,
         "cannot put the clean copy in place: "},
        {"a holder that shares nothing, throughout", false, 0, -1, false, "cannot open the file: "},
    };
    const std::string clean = "proc a(){}\n";
    const std::string infected = clean + test::kMelStart + "\nevil();\n";
    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path file = dir / "tool.mel";
        test::WriteBytes(file, infected);
        maya::VirsData record;
        ASSERT_TRUE(maya::DetectInfection(test::Narrow(file), &record)) << c.name;

        maya::IFileSystem& real = maya::RealFileSystem();
        maya::FileHandle ours = maya::kInvalidFile;
        HANDLE other = INVALID_HANDLE_VALUE;
        if (c.ourRead) {
            ASSERT_TRUE(real.OpenRead(file.native(), &ours)) << c.name;
        } else {
            other = ::CreateFileW(file.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
            ASSERT_NE(other, INVALID_HANDLE_VALUE) << c.name;
        }
        std::thread releaser;
        if (c.releaseAfterMs >= 0)
            releaser = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.releaseAfterMs));
                if (ours != maya::kInvalidFile) real.Close(ours);
                if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
            });

        std::string failure;
        const bool repaired = test::RepairRecordAt(real, file.native(), &record, &failure);
        if (releaser.joinable()) {
            releaser.join();
        } else {
            if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
            if (ours != maya::kInvalidFile) real.Close(ours);
        }

        EXPECT_EQ(repaired, c.repaired) << c.name << ": " << failure;
        if (c.repaired) {
            EXPECT_EQ(test::ReadBytes(file), clean) << c.name;
            EXPECT_EQ(test::ReadBytes(dir / "tool.mel.backup"), infected) << c.name;
            EXPECT_EQ(test::ListNames(dir.path()), (std::vector<std::string>{"tool.mel", "tool.mel.backup"})) << c.name;
        } else {
            EXPECT_EQ(record.result, maya::RepairFailed) << c.name;
            EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << c.name << ": " << failure;
            EXPECT_GT(failure.size(), std::string(c.failure).size()) << c.name << ": no reason in " << failure;
            EXPECT_EQ(test::ReadBytes(file), infected) << c.name;
            const std::vector<std::string> names = test::ListNames(dir.path());
            EXPECT_TRUE(names == std::vector<std::string>{"tool.mel"} ||
                        (names == std::vector<std::string>{"tool.mel", "tool.mel.backup"} &&
                         test::ReadBytes(dir / "tool.mel.backup") == infected))
                << c.name;
        }
    }
}

// A leftover is removed only when it is still the plain file that was looked at: one
// that changed since, or a link bearing the name, stays, and so does what a link leads
// to. (A handle opened to delete on close deletes whatever is later said to it.)
TEST(RemoveUnusedFile, OnlyThePlainFileThatWasLookedAt) {
    test::TempDir dir;
    maya::IFileSystem& real = maya::RealFileSystem();
    const fs::path leftover = dir / ".tavik-0123456789ab.tmp";
    test::WriteBytes(leftover, "a\n");
    maya::FileStamp looked;
    ASSERT_TRUE(real.GetStampAt(leftover.native(), &looked));
    maya::FileStamp stale = looked;
    stale.size += 1;
    EXPECT_FALSE(real.RemoveUnusedFile(leftover.native(), stale));
    EXPECT_EQ(test::ReadBytes(leftover), "a\n");
    EXPECT_TRUE(real.RemoveUnusedFile(leftover.native(), looked));
    EXPECT_FALSE(fs::exists(leftover));

    test::WriteBytes(dir / "target.ma", "keep");
    if (!::CreateSymbolicLinkW(leftover.c_str(), (dir / "target.ma").c_str(), 0))
        GTEST_SKIP() << "no symbolic links here (error " << ::GetLastError() << ")";
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(leftover.c_str(), GetFileExInfoStandard, &data) ||
        !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "links here are no reparse points";
    maya::FileStamp link;
    HANDLE handle = ::CreateFileW(leftover.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(real.GetStamp(reinterpret_cast<maya::FileHandle>(handle), &link));
    ::CloseHandle(handle);
    EXPECT_FALSE(real.RemoveUnusedFile(leftover.native(), link));
    EXPECT_TRUE(::GetFileAttributesW(leftover.c_str()) != INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(test::ReadBytes(dir / "target.ma"), "keep");
}

}  // namespace
