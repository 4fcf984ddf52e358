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
// file from being deleted, the backup name stays as a second name of the unchanged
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

        maya::FileSystem& real = maya::RealFileSystem();
        maya::FileHandle ours = maya::kInvalidFile;
        HANDLE other = INVALID_HANDLE_VALUE;
        if (c.ourRead) {
            ours = real.OpenRead(file.native());
            ASSERT_NE(ours, maya::kInvalidFile) << c.name;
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
        const bool repaired = maya::RepairRecordAt(real, file.native(), &record, &failure);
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

}  // namespace
