// What a clean copy keeps of the infected file on POSIX: owner, group, mode, ACL and
// extended attributes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdint>

#include "engine/detect.h"
#include "engine/repair.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr char kAccessList[] = "system.posix_acl_access";
constexpr char kDefaultList[] = "system.posix_acl_default";

// A POSIX ACL as the kernel keeps it in its extended attribute.
std::string AccessList(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
    std::string bytes;
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    put(2, 4);  // version
    for (const auto& [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return bytes;
}

std::string Attribute(const fs::path& file, const char* name) {
    char value[512];
    const ssize_t size = ::getxattr(file.c_str(), name, value, sizeof value);
    return size < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(size));
}

struct stat Stat(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st;
}

class RepairPosix : public ::testing::Test {
protected:
    void SetUp() override { test::WriteBytes(file, infected); }

    void Repair(const fs::path& path) {
        maya::VirsData record;
        ASSERT_TRUE(maya::DetectInfection(path.string(), &record));
        std::string failure;
        ASSERT_TRUE(test::RepairRecordAt(maya::RealFileSystem(), path.native(), &record, &failure)) << failure;
        ASSERT_EQ(test::ReadBytes(path), "a\ncreateNode mesh;\n");
    }

    test::TempDir dir;
    const fs::path file = dir / "s.ma";
    const std::string infected = "a\n" + test::kMaStart + "\";\ncreateNode mesh;\n";
    const uid_t nobody = ::getpwnam("nobody") ? ::getpwnam("nobody")->pw_uid : 65534;
};

TEST_F(RepairPosix, CleanCopyKeepsModeAclAndExtendedAttributes) {
    ASSERT_EQ(::setxattr(file.c_str(), "user.studio", "shot-010", 8, 0), 0) << "no user attributes here";
    // Owner rw, the user nobody rw, group r, mask rw, others r: mode 0664.
    const std::string acl = AccessList({{0x01, 6, 0xFFFFFFFF}, {0x02, 6, nobody}, {0x04, 4, 0xFFFFFFFF},
                                        {0x10, 6, 0xFFFFFFFF}, {0x20, 4, 0xFFFFFFFF}});
    ASSERT_EQ(::setxattr(file.c_str(), kAccessList, acl.data(), acl.size(), 0), 0) << "no ACLs here";
    ASSERT_EQ(::chmod(file.c_str(), 02664), 0);
    const std::string aclAsKept = Attribute(file, kAccessList);

    Repair(file);
    EXPECT_EQ(Stat(file).st_mode & 07777, 02664u);
    EXPECT_EQ(Attribute(file, "user.studio"), "shot-010");
    EXPECT_EQ(Attribute(file, kAccessList), aclAsKept);
    EXPECT_EQ(Stat(dir / "s.ma.backup").st_mode & 07777, 02664u);

    // A folder's default ACL gives every new file one; the clean copy of a file made
    // before it was set must not keep what it inherited.
    fs::create_directory(dir / "sub");
    const fs::path plain = dir / "sub" / "p.ma";
    test::WriteBytes(plain, infected);
    ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
    ASSERT_EQ(::setxattr((dir / "sub").c_str(), kDefaultList, acl.data(), acl.size(), 0), 0);
    Repair(plain);
    EXPECT_EQ(Attribute(plain, kAccessList), "<none>");
    EXPECT_EQ(Stat(plain).st_mode & 07777, 0640u);
}

TEST_F(RepairPosix, CleanCopyKeepsOwnerAndGroupWhenRunAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner; run the tests as root";
    const gid_t group = ::getpwnam("nobody") ? ::getpwnam("nobody")->pw_gid : 65534;
    ASSERT_EQ(::chown(file.c_str(), nobody, group), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    Repair(file);
    const struct stat st = Stat(file);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// Killed at any step of a repair, the scene's name still holds a complete file, the
// infected one or the clean one; a later run removes what was left and completes it.
// Repairs file in a child process whose file layer kills it at its step-th call: true
// when it was killed there, false when the repair made fewer calls and succeeded.
bool RepairKilledAtCall(const fs::path& file, int step) {
    maya::VirsData record;
    EXPECT_TRUE(maya::DetectInfection(file.string(), &record));
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
        test::CFaultyFileSystem faulty;
        faulty.killAtCall = step;
        ::_exit(test::RepairRecordAt(faulty, file.native(), &record) ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (!WIFSIGNALED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return false;
    }
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
}

TEST(RepairCrash, KilledAtEveryStepTheNameHoldsACompleteFile) {
    test::TempDir dir;
    const fs::path file = dir / "scene.ma";
    // Larger than one read, so that the copy takes several steps.
    constexpr std::size_t kBlockAt = 1024 * 1024 + 6;
    const std::string clean = std::string(kBlockAt - 1, 'x') + "\ncreateNode mesh;\n";
    const std::string infected = clean.substr(0, kBlockAt) + test::kMaStart + "\";\n" + clean.substr(kBlockAt);
    int killedAt = 0;
    for (int step = 1;; ++step) {
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
        test::WriteBytes(file, infected);
        if (!RepairKilledAtCall(file, step)) break;  // the repair made fewer calls than step
        killedAt = step;
        const std::string now = test::ReadBytes(file);
        EXPECT_TRUE(now == infected || now == clean) << "killed at call " << step;
        int leftovers = 0;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name == "scene.ma.backup") {
                EXPECT_TRUE(test::ReadBytes(entry.path()) == infected) << "killed at call " << step;
            } else if (name != "scene.ma") {
                EXPECT_TRUE(maya::IsRepairTemporaryName(name)) << name << ", killed at call " << step;
                EXPECT_EQ(maya::RemoveLeftoverCleanCopy(maya::RealFileSystem(), entry.path().native()),
                          maya::Leftover::Removed)
                    << name << ", killed at call " << step;
                ++leftovers;
            }
        }
        EXPECT_LE(leftovers, 1);
        // The later run.
        if (now == infected) {
            std::string failure;
            maya::VirsData record;
            ASSERT_TRUE(maya::DetectInfection(file.string(), &record));
            EXPECT_TRUE(test::RepairRecordAt(maya::RealFileSystem(), file.native(), &record, &failure))
                << "killed at call " << step << ": " << failure;
        }
        EXPECT_TRUE(test::ReadBytes(file) == clean) << "killed at call " << step;
        EXPECT_TRUE(test::ReadBytes(dir / "scene.ma.backup") == infected) << "killed at call " << step;
        EXPECT_EQ(test::ListNames(dir.path()), (std::vector<std::string>{"scene.ma", "scene.ma.backup"}));
    }
    EXPECT_GT(killedAt, 10);
}

// A clean copy left behind is removed, but never while a process has it open.
TEST(RepairCrash, LeftoverCleanCopyStaysWhileOpen) {
    test::TempDir dir;
    test::WriteBytes(dir / "scene.ma", "a\n" + test::kMaStart + "\";\n");
    const fs::path leftover = dir / ".tavik-00000000abcd.tmp";
    test::WriteBytes(leftover, "a\n");
    const int fd = ::open(leftover.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(maya::RemoveLeftoverCleanCopy(maya::RealFileSystem(), leftover.native()), maya::Leftover::InUse);
    EXPECT_TRUE(fs::exists(leftover));
    ::close(fd);
    test::WriteBytes(dir / "notours.tmp", "a\n");
    EXPECT_EQ(maya::RemoveLeftoverCleanCopy(maya::RealFileSystem(), (dir / "notours.tmp").native()),
              maya::Leftover::NotOurs);
    EXPECT_EQ(maya::RemoveLeftoverCleanCopy(maya::RealFileSystem(), leftover.native()), maya::Leftover::Removed);
    EXPECT_EQ(test::ListNames(dir.path()), (std::vector<std::string>{"notours.tmp", "scene.ma"}));
}

// Another process opens the file to append exactly between the last check and the
// swap: under the write lease its open waits, the swap is undone, and its write
// lands in the live file.
// A process that opens path for writing and appends "//late\n" (exit 0 when it did),
// given long enough for its open to reach the file and wait for a lease's release.
pid_t StartLateWriter(const std::string& path) {
    const pid_t writer = ::fork();
    if (writer == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const bool wrote = fd >= 0 && ::write(fd, "//late\n", 7) == 7;
        ::_exit(wrote ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return writer;
}

TEST_F(RepairPosix, WriterOpeningAfterTheLastCheckKeepsItsWrite) {
    test::CFaultyFileSystem faulty;
    pid_t writer = -1;
    faulty.onSwap = [&] { writer = StartLateWriter(file.string()); };
    maya::VirsData record;
    ASSERT_TRUE(maya::DetectInfection(file.string(), &record));
    std::string failure;
    EXPECT_FALSE(test::RepairRecordAt(faulty, file.native(), &record, &failure));
    EXPECT_EQ(failure, "the file was opened or written to while it was being repaired");
    ASSERT_GT(writer, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::ReadBytes(file), infected + "//late\n");
    EXPECT_EQ(test::ListNames(dir.path()), std::vector<std::string>{"s.ma"});
}

// A writer whose open found the file before the swap, and reaches it only after the
// lease was last asked whether it was broken, waits for the release and then writes
// to the old file, which is by then only the backup. Its write must be in the live
// file. Its open is made to find the file before the swap deterministically: it
// reopens, through /proc, a handle on the name taken before the repair began.
TEST_F(RepairPosix, WriterBreakingTheLeaseAfterItWasAskedKeepsItsWrite) {
    const int found = ::open(file.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(found, 0);
    test::CFaultyFileSystem faulty;
    pid_t writer = -1;
    faulty.onLeaseAsked = [&] {
        if (writer < 0) writer = StartLateWriter("/proc/self/fd/" + std::to_string(found));
    };
    maya::VirsData record;
    ASSERT_TRUE(maya::DetectInfection(file.string(), &record));
    std::string failure;
    const bool repaired = test::RepairRecordAt(faulty, file.native(), &record, &failure);
    ::close(found);
    ASSERT_GT(writer, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(repaired);
    EXPECT_EQ(failure, "the file was opened or written to while it was being repaired");
    EXPECT_EQ(test::ReadBytes(file), infected + "//late\n");
    EXPECT_EQ(test::ListNames(dir.path()), std::vector<std::string>{"s.ma"});
}

// A file another process holds open for writing is not repaired under it; one that
// another process only reads (a backup agent, the walk's own read-ahead) is.
TEST_F(RepairPosix, OnlyAFileOpenForWritingElsewhereIsLeftAlone) {
    for (const int mode : {O_WRONLY, O_RDONLY}) {
        test::WriteBytes(file, infected);
        fs::remove(dir / "s.ma.backup");
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            const int fd = ::open(file.c_str(), mode | O_CLOEXEC);
            ::sleep(fd >= 0 ? 3 : 0);
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        maya::VirsData record;
        ASSERT_TRUE(maya::DetectInfection(file.string(), &record));
        std::string failure;
        const bool repaired = test::RepairRecordAt(maya::RealFileSystem(), file.native(), &record, &failure);
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        if (mode == O_WRONLY) {
            EXPECT_FALSE(repaired);
            EXPECT_EQ(failure, "the file is open for writing in another program");
            EXPECT_EQ(test::ReadBytes(file), infected);
            EXPECT_EQ(test::ListNames(dir.path()), std::vector<std::string>{"s.ma"});
        } else {
            EXPECT_TRUE(repaired) << failure;
            EXPECT_EQ(test::ReadBytes(file), "a\ncreateNode mesh;\n");
        }
    }
}

// The clean copy of a sparse file keeps its holes.
TEST_F(RepairPosix, SparseFileStaysSparse) {
    constexpr off_t kSize = 64 * 1024 * 1024;
    const std::string head = "a\n" + test::kMaStart + "\";\ncreateNode mesh;\n";
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(::pwrite(fd, "tail", 4, kSize - 4), 4);
        ::close(fd);
    }
    if (Stat(file).st_blocks * 512 > 1024 * 1024) GTEST_SKIP() << "this file system keeps no holes";
    maya::VirsData record;
    ASSERT_TRUE(maya::DetectInfection(file.string(), &record));
    std::string failure;
    ASSERT_TRUE(test::RepairRecordAt(maya::RealFileSystem(), file.native(), &record, &failure)) << failure;
    const struct stat st = Stat(file);
    const off_t cut = static_cast<off_t>(record.ranges[0].end - record.ranges[0].start);
    EXPECT_EQ(st.st_size, kSize - cut);
    EXPECT_LT(st.st_blocks * 512, 1024 * 1024);
    const std::string content = test::ReadBytes(file);
    EXPECT_EQ(content.substr(0, 19), "a\ncreateNode mesh;\n");
    EXPECT_EQ(content.substr(content.size() - 4), "tail");
    EXPECT_EQ(content.find_first_not_of('\0', 19), content.size() - 4);
}

// A file with other names (hard links) is repaired under the name it was found by;
// the repair says how many other names still lead to the infected content.
TEST_F(RepairPosix, HardLinkedFileTellsOfItsOtherNames) {
    fs::create_hard_link(file, dir / "other.ma");
    maya::VirsData record;
    ASSERT_TRUE(maya::DetectInfection(file.string(), &record));
    maya::RepairNotes notes;
    ASSERT_TRUE(test::RepairRecordAt(maya::RealFileSystem(), file.native(), &record, &notes)) << notes.failure;
    EXPECT_EQ(notes.otherNames, 1u);
    EXPECT_EQ(test::ReadBytes(dir / "other.ma"), infected);
    EXPECT_EQ(test::ReadBytes(file), "a\ncreateNode mesh;\n");
}

TEST(RepairCrash, RemovalKilledAtEveryStepKeepsTheModuleUnderSomeName) {
    test::TempDir dir;
    fs::create_directories(dir / "scripts");
    const fs::path module = dir / "scripts" / "vaccine.py";
    const fs::path backup = dir / "scripts" / "vaccine.py.backup";
    for (int step = 1;; ++step) {
        for (const auto& entry : fs::directory_iterator(dir / "scripts")) fs::remove(entry.path());
        test::WriteBytes(module, test::kVaccineModule);
        if (!RepairKilledAtCall(module, step)) {
            EXPECT_GT(step, 3);
            break;
        }
        // The module's content stands under its name or its backup's, whole.
        bool kept = false;
        for (const fs::path& name : {module, backup})
            kept = kept || (fs::exists(name) && test::ReadBytes(name) == test::kVaccineModule);
        EXPECT_TRUE(kept) << "killed at call " << step;
        for (const auto& entry : fs::directory_iterator(dir / "scripts")) {
            const std::string name = entry.path().filename().string();
            if (name != "vaccine.py" && name != "vaccine.py.backup") {
                EXPECT_TRUE(maya::IsRepairTemporaryName(name)) << name << ", killed at call " << step;
                maya::RemoveLeftoverCleanCopy(maya::RealFileSystem(), entry.path().native());
            }
        }
        // The later run completes the removal.
        if (fs::exists(module)) {
            std::string failure;
            maya::VirsData record;
            ASSERT_TRUE(maya::DetectInfection(module.string(), &record));
            EXPECT_TRUE(test::RepairRecordAt(maya::RealFileSystem(), module.native(), &record, &failure))
                << failure << ", killed at call " << step;
        }
        EXPECT_FALSE(fs::exists(module)) << "killed at call " << step;
        EXPECT_EQ(test::ReadBytes(backup), test::kVaccineModule) << "killed at call " << step;
    }
}

}  // namespace
