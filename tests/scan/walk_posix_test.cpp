/*
 * Checks the POSIX side of the directory walk and of the mount table. In the walk tests, a link
 * back to an ancestor is not descended again, a FIFO with a Maya name is examined without
 * blocking, and a name that is not UTF-8 keeps its exact bytes. With a read-ahead pool, a walk
 * must report problems and links call for call as a walk with one job does. Each walk test builds
 * its tree in a TempDir and collects what the handler passed to ScanPath sees. The mount tests
 * feed mountinfo-format text to ParseMountInfo and check IsVolumeMount, IsFloppyDevice and
 * EnumDrives on the running host.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "scan/mount_table_posix.h"
#include "scan/walk.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Records each entry once, at its BeforeExamination step, however many steps the handler sees for
// it. The list is sorted so tests can compare it with a fixed vector without depending on the
// order the walk lists folders.
std::vector<std::string> Examined(const fs::path& target, maya::WorkThroughData* data) {
    std::vector<std::string> paths;
    maya::ScanPath(target.c_str(), data, [&](const maya::FileInfo* info, maya::VirsData*, maya::ScanStep step, bool) {
        if (step == maya::ScanStep::BeforeExamination) paths.push_back(info->path);
        // GoOn lets the walk continue into every entry; any other answer would cut the collected
        // list short.
        return maya::WalkAnswer::GoOn;
    });
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(WalkPosix, LinksBackToAnAncestorAreNotWalkedAgain) {
    test::TempDir dir;
    fs::create_directories(dir / "a" / "b");
    test::WriteBytes(dir / "a" / "b" / "bad.mel", test::kMelStart + "\nx\n");
    // The link up points from a/b back to its ancestor a, which forms a cycle, so no expected path
    // runs through it.
    fs::create_directory_symlink(dir / "a", dir / "a" / "b" / "up");
    // The link root leads to the walk's own starting folder, another cycle; following it would
    // re-enter the whole tree.
    fs::create_directory_symlink(dir.path(), dir / "a" / "root");
    fs::create_directories(dir / "c");
    fs::create_directory_symlink(dir / "c", dir / "a" / "c-link");  // no cycle: walked
    test::WriteBytes(dir / "c" / "f.txt", "x");
    test::WriteBytes(dir / "a" / "b" / "x.txt", "x");
    fs::create_symlink(dir / "a" / "b" / "x.txt", dir / "file-link");  // a link to a file is a file

    maya::WorkThroughData data;
    const std::vector<std::string> paths = Examined(dir.path(), &data);
    // Sorted, five entries. f.txt is reached both directly and through c-link, because c is not an
    // ancestor of a. bad.mel is the only infected file, matching the single infection counted
    // below.
    const std::vector<std::string> expected = {
        (dir / "a" / "b" / "bad.mel").string(), (dir / "a" / "b" / "x.txt").string(),
        (dir / "a" / "c-link" / "f.txt").string(), (dir / "c" / "f.txt").string(), (dir / "file-link").string()};
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(data.infectedFiles.size(), 1u);
}

TEST(WalkPosix, SpecialFilesWithMayaNamesDoNotHang) {
    test::TempDir dir;
    // Opening a FIFO for reading blocks until a writer appears, so reading pipe.ma like a regular
    // file would hang the test. It is still listed, which gives two examined entries.
    ASSERT_EQ(::mkfifo((dir / "pipe.ma").c_str(), 0600), 0);
    test::WriteBytes(dir / "bad.ma", test::kMaStart + "\n" + test::kMaEnd + "x;\n");
    maya::WorkThroughData data;
    EXPECT_EQ(Examined(dir.path(), &data).size(), 2u);
    ASSERT_EQ(data.infectedFiles.size(), 1u);
    // Only bad.ma, with both markers, counts as infected; the pipe adds no record.
    EXPECT_EQ(data.infectedFiles[0].name, "bad.ma");
}

TEST(WalkPosix, NamesThatAreNotUtf8AreExaminedAsTheyAre) {
    test::TempDir dir;
    // This byte sequence is not valid UTF-8, so any conversion or replacement of the name would
    // change the recorded path.
    const std::string name = "sc\xe8ne\xff.mel";
    test::WriteBytes(dir.path() / name, test::kMelStart + "\nx\n");
    maya::WorkThroughData data;
    Examined(dir.path(), &data);
    ASSERT_EQ(data.infectedRecords.size(), 1u);
    // The record's narrow path must equal the raw filesystem path byte for byte.
    EXPECT_EQ(data.infectedRecords[0].path, (dir.path() / name).string());
}

// With the pool reading ahead, a walk reports what it could not read, and meets links,
// exactly where and as a walk without it does. Run as an ordinary user (root takes
// nobody's rights for the walks), so that closed files and folders stay closed.
TEST(WalkPosix, ReadAheadReportsProblemsAndFollowsLinksAsTheWalkDoes) {
    test::TempDir dir;
    const std::string infected = test::kMaStart + "\n" + test::kMaEnd + "x;\n";
    fs::create_directories(dir / "a" / "locked");
    test::WriteBytes(dir / "a" / "locked" / "inside.ma", infected);
    test::WriteBytes(dir / "a" / "closed.ma", infected);
    test::WriteBytes(dir / "a" / "real.ma", infected);
    // Thirty clean files in one folder give the several pool jobs enough entries to read ahead of
    // the walk.
    for (int i = 0; i < 30; ++i) test::WriteBytes(dir / "a" / ("f" + std::to_string(i) + ".mel"), "clean\n");
    fs::create_directories(dir / "b");
    // The relative target resolves from b into a, so link.ma, hard.ma and real.ma all reach one
    // file.
    fs::create_symlink("../a/real.ma", dir / "b" / "link.ma");
    fs::create_hard_link(dir / "a" / "real.ma", dir / "b" / "hard.ma");
    // dangling.ma names a file that does not exist, so the walk meets a link it cannot open; both
    // walks must handle it identically.
    fs::create_symlink("nowhere.ma", dir / "b" / "dangling.ma");
    fs::create_directory_symlink(dir.path(), dir / "b" / "up");  // back up the tree: not walked again
    const fs::path closed[] = {dir / "a" / "locked", dir / "a" / "closed.ma"};
    // With no permissions, locked cannot be listed and closed.ma cannot be read, which yields the
    // two EACCES problems checked below.
    for (const fs::path& path : closed) fs::permissions(path, fs::perms::none);

    auto walk = [&](unsigned jobs) {
        std::vector<std::string> calls;
        maya::WalkOptions options;
        options.readAheadJobs = jobs;
        options.readAheadWorthFrom = std::chrono::nanoseconds(0);
        options.onProblem = [&](const maya::ScanProblem* problem) {
            // Each problem is logged as path, numeric kind and reason. The checks below expect
            // kind 1 for the unlistable folder and kind 0 for the unreadable file.
            calls.push_back(problem->entry->path + " problem " + std::to_string(static_cast<int>(problem->kind)) +
                            ": " + problem->reason);
        };
        maya::WorkThroughData data;
        maya::ScanPath(
            dir.path().c_str(), &data,
            [&](const maya::FileInfo* info, maya::VirsData*, maya::ScanStep step, bool infected) {
                const char* outcome =
                    step == maya::ScanStep::AfterExamination ? (infected ? " infected" : " clean") : "";
                // Handler steps and problems go into one list, so the comparison checks how they
                // interleave, not only which calls occur.
                calls.push_back(info->path + " -> " + info->linkTarget + outcome);
                return maya::WalkAnswer::GoOn;
            },
            options);
        return calls;
    };
    // Root ignores permission bits, so the walks run under another effective uid. seteuid(0) can
    // switch back afterwards because the saved uid stays 0.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::seteuid(65534), 0);
    }
    // The same walk runs with one job and with six, and the two call lists are then compared entry
    // for entry.
    const std::vector<std::string> alone = walk(1);
    const std::vector<std::string> pooled = walk(6);
    if (root) {
        ASSERT_EQ(::seteuid(0), 0);
    }
    // Access is restored before the expectations run, so TempDir can delete the locked folder and
    // file.
    for (const fs::path& path : closed) fs::permissions(path, fs::perms::owner_all);

    EXPECT_EQ(pooled, alone);
    // The up link leads back to the root, so no call may pass through it.
    for (const std::string& call : alone) EXPECT_EQ(call.find("/up/"), std::string::npos) << call;
    // The reason is built with strerror, so the expected text matches this C library's message for
    // EACCES.
    const std::string denied = ": " + std::string(std::strerror(EACCES));
    auto has = [&](const std::string& call) { return std::find(alone.begin(), alone.end(), call) != alone.end(); };
    EXPECT_TRUE(has((dir / "a" / "locked").string() + " problem 1" + denied));
    EXPECT_TRUE(has((dir / "a" / "closed.ma").string() + " problem 0" + denied));
    // The file behind real.ma, link.ma and hard.ma is examined once, under whichever
    // name the walk met first.
    const int realFile = std::count_if(alone.begin(), alone.end(), [](const std::string& call) {
        // inside.ma sits in an unlistable folder and closed.ma is excluded, so any infected
        // outcome left belongs to the shared file. A count of one shows it is not examined again
        // under its other names.
        return call.ends_with(" infected") && call.find("closed.ma") == std::string::npos;
    });
    EXPECT_EQ(realFile, 1);
}

TEST(MountTable, ParsesAndChoosesVolumes) {
    // Each line has IDs, major:minor, root, mount point and options, then optional fields up to
    // '-', then the filesystem type and source. The last line lacks that shape and is dropped,
    // leaving seven entries.
    std::istringstream text(
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "27 1 254:0 / / rw,relatime - overlay overlay rw\n"
        "30 27 8:17 / /mnt/My\\040Disk rw shared:5 master:2 - ext4 /dev/sdb1 rw\n"
        "31 27 0:50 / /srv/share rw - nfs4 server:/export rw\n"
        "32 27 2:0 / /media/floppy rw - vfat /dev/fd0 rw\n"
        "33 27 0:23 / /dev/shm rw - tmpfs tmpfs rw\n"
        "34 22 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
        "garbage line\n");
    const std::vector<maya::MountEntry> mounts = maya::ParseMountInfo(text);
    ASSERT_EQ(mounts.size(), 7u);
    // The octal escape \040 in the mount point comes back as a space.
    EXPECT_EQ(mounts[2].mountPoint, "/mnt/My Disk");
    EXPECT_EQ(mounts[2].source, "/dev/sdb1");
    // The device number is built from the 8:17 major:minor field with makedev.
    EXPECT_EQ(mounts[2].device, static_cast<std::uint64_t>(makedev(8, 17)));
    // proc, tmpfs and cgroup mounts are not volumes; the overlay root, the ext4 disk, the nfs4
    // share and the vfat floppy are.
    const bool volume[] = {false, true, true, true, true, false, false};
    for (std::size_t i = 0; i < mounts.size(); ++i) EXPECT_EQ(maya::IsVolumeMount(mounts[i]), volume[i]) << i;
    // Only the /dev/fd0 form is accepted; the bare prefix and a letter suffix are rejected.
    EXPECT_TRUE(maya::IsFloppyDevice("/dev/fd0"));
    EXPECT_FALSE(maya::IsFloppyDevice("/dev/fd"));
    EXPECT_FALSE(maya::IsFloppyDevice("/dev/fdx"));
    EXPECT_FALSE(maya::IsFloppyDevice("/dev/sda1"));
}

// Runs against the host's own mounts, so it checks only that root is listed with an empty name and
// that proc and /sys mounts are left out.
TEST(MountTable, DrivesOfThisMachine) {
    std::vector<maya::FileInfo> drives;
    maya::EnumDrives(&drives);
    ASSERT_FALSE(drives.empty());
    EXPECT_EQ(drives[0].kind, maya::Drive);
    bool root = false;
    for (const maya::FileInfo& drive : drives) {
        EXPECT_EQ(drive.kind, maya::Drive);
        EXPECT_NE(drive.path, "/proc");
        // rfind from position 0 matches only a /sys prefix, so any mount under /sys fails the
        // check.
        EXPECT_NE(drive.path.rfind("/sys", 0), 0u);
        root = root || (drive.path == "/" && drive.name.empty());
    }
    EXPECT_TRUE(root);
}

}  // namespace
