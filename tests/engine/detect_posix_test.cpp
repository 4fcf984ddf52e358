// What detection tells of the content it read: the stamp a verdict belongs to.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "engine/detect.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A verdict belongs to a stamp only when nothing about the file changed while it was
// read: not its content, not its size, and not its metadata alone (the change time).
TEST(DetectStamp, OnlyAFileUntouchedWhileReadGivesItsStamp) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> duringRead;
        bool failRead;
        bool stamped;
    };
    const Case cases[] = {
        {"untouched", nullptr, false, true},
        {"appended to", [](const fs::path& file) { test::WriteBytes(file, test::ReadBytes(file) + "x"); }, false, false},
        {"same size, times set back", [](const fs::path& file) {
             struct stat before;
             ASSERT_EQ(::stat(file.c_str(), &before), 0);
             std::string bytes = test::ReadBytes(file);
             bytes[0] = '#';
             test::WriteBytes(file, bytes);
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         }, false, false},
        {"permissions changed", [](const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0640), 0); }, false, false},
        {"read failing", nullptr, true, false},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path file = dir / "s.ma";
        test::WriteBytes(file, "//Maya ASCII\ncreateNode mesh;\n" + std::string(300 * 1024, 'x') + "\n");
        maya::FileStamp original;
        ASSERT_TRUE(maya::RealFileSystem().GetStampAt(file.native(), &original));
        test::CFaultyFileSystem files;
        if (c.duringRead) files.onFirstRead = [&] { c.duringRead(file); };
        if (c.failRead) files.failReadAtOffset = 100 * 1024;
        maya::VirsData record;
        std::string unreadable;
        maya::FileStamp read;
        EXPECT_FALSE(maya::ExamineFileAt(files, file.native(), test::Narrow(file), &record, &unreadable, &read)) << c.name;
        if (c.stamped) {
            EXPECT_TRUE(read.Untouched(original)) << c.name;
        } else {
            EXPECT_EQ(read.size, -1) << c.name;
        }
    }
}

}  // namespace
