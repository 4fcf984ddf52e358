#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "engine/detect.h"
#include "engine/file_system.h"
#include "engine/repair.h"
#include "engine/sha256.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test::Ranges;

std::string Bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + (i * 7 + i / 13) % 26);
    return bytes;
}

struct LayoutCase {
    const char* name;
    maya::FileType type;
    std::size_t size;
    std::vector<maya::InfectedRange> ranges;
};

std::string ExpectedCleanCopy(const std::string& infected, const std::vector<maya::InfectedRange>& ranges,
                              bool zeroFill) {
    std::string clean;
    std::size_t position = 0;
    for (const auto& range : ranges) {
        clean += infected.substr(position, static_cast<std::size_t>(range.start) - position);
        if (zeroFill) clean.append(static_cast<std::size_t>(range.end - range.start), '\0');
        position = static_cast<std::size_t>(range.end);
    }
    return clean + infected.substr(position);
}

// The copy itself, from ranges taken as they are given.
TEST(Repair, CleanCopyLayouts) {
    const LayoutCase cases[] = {
        {"ma: one block of a 9000-byte file", maya::MayaAscii, 9000, Ranges({{1000, 5000}})},
        {"ma: blocks at the start and the end", maya::MayaAscii, 3000, Ranges({{0, 10}, {20, 30}, {2990, 3000}})},
        {"mel: cut off from 300", maya::MelScript, 1000, Ranges({{300, 1000}})},
        {"mel: the whole file", maya::MelScript, 500, Ranges({{0, 500}})},
        {"mb: zero-filled, same size", maya::MayaBinary, 9100, Ranges({{0, 66}, {2007, 9054}})},
        {"mb: blocks larger than the copy chunk", maya::MayaBinary, 3 * 1024 * 1024 + 5,
         Ranges({{10, 2 * 1024 * 1024 + 100}, {2 * 1024 * 1024 + 200, 3 * 1024 * 1024}})},
        {"ma: stretch larger than the copy chunk", maya::MayaAscii, 2 * 1024 * 1024 + 17,
         Ranges({{2 * 1024 * 1024, 2 * 1024 * 1024 + 10}})},
    };
    for (const LayoutCase& c : cases) {
        test::TempDir dir;
        const fs::path file = dir / "scene.x";
        const std::string infected = Bytes(c.size);
        test::WriteBytes(file, infected);
        const bool zeroFill = c.type == maya::MayaBinary;
        EXPECT_TRUE(test::RepairFile(test::Narrow(file), &c.ranges, zeroFill)) << c.name;
        EXPECT_EQ(test::ReadBytes(file), ExpectedCleanCopy(infected, c.ranges, zeroFill)) << c.name;
        EXPECT_EQ(test::ReadBytes(dir / "scene.x.backup"), infected) << c.name;
        EXPECT_EQ(test::ListNames(dir.path()), (std::vector<std::string>{"scene.x", "scene.x.backup"})) << c.name;
    }
}

// Real clean files with an infection planted in them come back byte for byte.
TEST(Repair, InfectedCopiesOfRealFilesComeBackClean) {
    test::TempDir dir;
    int checked = 0;
    for (const fs::path& original : test::TestDataFiles()) {
        const std::string extension = maya::GetFileExtension(test::Narrow(original));
        const std::string clean = test::ReadBytes(original);
        std::string infected, expected;
        if (extension == "ma") {
            const std::size_t at = clean.find("\ncreateNode ", clean.size() / 2);
            if (at == std::string::npos) continue;
            infected = clean.substr(0, at + 1) + test::kMaStart + "\";\n\tsetAttr \".b\" -type \"string\" \"x\";\n" +
                       clean.substr(at + 1);
            expected = clean;
        } else if (extension == "mb") {
            const std::size_t at = clean.size() / 2;
            const std::string block = test::kMelStart + "python(\"import os\");\n" + test::kMbEnd;
            infected = clean.substr(0, at) + block + clean.substr(at);
            expected = clean.substr(0, at) + std::string(block.size(), '\0') + clean.substr(at);
        } else if (extension == "mel") {
            infected = clean + "\n" + test::kMelStart + "\nglobal proc evil() {}\n";
            expected = clean + "\n";
        } else {
            continue;
        }
        const fs::path file = dir / ("copy." + extension);
        test::WriteBytes(file, infected);
        maya::VirsData record;
        ASSERT_TRUE(maya::DetectInfection(test::Narrow(file), &record)) << original;
        ASSERT_TRUE(test::RepairRecord(&record)) << original;
        ASSERT_EQ(test::ReadBytes(file), expected) << original;
        ASSERT_EQ(test::ReadBytes(dir / ("copy." + extension + ".backup")), infected) << original;
        fs::remove(file);
        fs::remove(dir / ("copy." + extension + ".backup"));
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

class RepairFailure : public ::testing::Test {
protected:
    void SetUp() override {
        file = dir / "scene.ma";
        test::WriteBytes(file, infected);
        ASSERT_TRUE(maya::DetectInfection(test::Narrow(file), &record));
        ASSERT_EQ(record.ranges, Ranges({{kBlockAt, kBlockAt + static_cast<std::int64_t>(block.size())}}));
    }

    // A failed repair leaves the infected file under its own name and nothing new.
    void ExpectUntouched(const std::vector<std::string>& names = {"scene.ma"}, const std::string& content = "") {
        EXPECT_EQ(record.result, maya::RepairFailed);
        EXPECT_EQ(test::ReadBytes(file), content.empty() ? infected : content);
        EXPECT_EQ(test::ListNames(dir.path()), names);
    }

    // Large enough that the copy takes many reads and writes.
    static constexpr std::int64_t kBlockAt = 3 * 1024 * 1024 + 1;
    const std::string block = test::kMaStart + "\";\n";
    const std::string clean = std::string(3 * 1024 * 1024, 'x') + "\ncreateNode mesh;\ntail";
    const std::string infected = clean.substr(0, kBlockAt) + block + clean.substr(kBlockAt);
    test::TempDir dir;
    fs::path file;
    maya::VirsData record;
    test::CFaultyFileSystem faulty;
};

// A file infected again after a repair is repaired again: whatever stands at the
// backup names stays as it is, and the infected version takes the first free name.
TEST_F(RepairFailure, StandingBackupNamesAreNeverTouched) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> plant;
        const char* backup;  // where this infected version goes
    };
    const Case cases[] = {
        {"an earlier backup", [](const fs::path& d) { test::WriteBytes(d / "scene.ma.backup", "first"); },
         "scene.ma.2.backup"},
        {"a folder", [](const fs::path& d) { fs::create_directory(d / "scene.ma.backup"); }, "scene.ma.2.backup"},
        {"three earlier backups",
         [](const fs::path& d) {
             for (const char* name : {"scene.ma.backup", "scene.ma.2.backup", "scene.ma.3.backup"})
                 test::WriteBytes(d / name, name);
         },
         "scene.ma.4.backup"},
        {"a link to nothing at the second backup name",
         [](const fs::path& d) {
             test::WriteBytes(d / "scene.ma.backup", "first");
             // Where links cannot be made (Wine), a folder stands there instead.
             std::error_code noLinks;
             fs::create_symlink(d / "nowhere", d / "scene.ma.2.backup", noLinks);
             if (noLinks) fs::create_directory(d / "scene.ma.2.backup");
         },
         "scene.ma.3.backup"},
    };
    for (const Case& c : cases) {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
            if (entry.path() != file) fs::remove_all(entry.path());
        test::WriteBytes(file, infected);
        c.plant(dir.path());
        std::vector<std::string> before = test::ListNames(dir.path());
        std::map<std::string, std::string> standing;
        for (const std::string& name : before)
            if (name != "scene.ma" && fs::is_regular_file(fs::symlink_status(dir / name)))
                standing[name] = test::ReadBytes(dir / name);
        maya::RepairNotes notes;
        ASSERT_TRUE(test::RepairRecordAt(maya::RealFileSystem(), file.native(), &record, &notes))
            << c.name << ": " << notes.failure;
        EXPECT_EQ(notes.backup, (dir / c.backup).native()) << c.name;
        EXPECT_EQ(test::ReadBytes(file), clean) << c.name;
        EXPECT_EQ(test::ReadBytes(dir / c.backup), infected) << c.name;
        before.push_back(c.backup);
        std::sort(before.begin(), before.end());
        EXPECT_EQ(test::ListNames(dir.path()), before) << c.name;
        for (const auto& [name, bytes] : standing) EXPECT_EQ(test::ReadBytes(dir / name), bytes) << c.name;
    }
}

TEST_F(RepairFailure, MissingFile) {
    fs::remove(file);
    EXPECT_FALSE(test::RepairRecord(&record));
    EXPECT_EQ(record.result, maya::RepairFailed);
    EXPECT_TRUE(test::ListNames(dir.path()).empty());
}

TEST_F(RepairFailure, FileShorterThanItsRanges) {
    record.ranges = Ranges({{4, static_cast<std::int64_t>(infected.size()) + 1}});
    EXPECT_FALSE(test::RepairRecord(&record));
    ExpectUntouched();
}

// An artist may save the scene between its detection and its repair, or while the
// clean copy is being written: the repair then fails and leaves the new content be.
TEST_F(RepairFailure, FileThatChangesUnderTheRepair) {
    const fs::path path = file;
    const std::string moved = "//\n" + infected;
    struct Change {
        const char* name;
        std::function<void()> before;  // between detection and repair
        std::function<void()> onFlush;  // after the copy, just before the swap
        std::string expected;
        bool whileOpenNeedsPosix = false;  // Windows refuses to replace a file that is open
        std::function<void()> onSwap = nullptr;  // after the last check, just before the swap
        std::string expectedAfterSwap = "";
    };
    const Change changes[] = {
        {"the block moved before the repair", [&] { test::WriteBytes(path, moved); }, nullptr, moved},
        {"the file grew before the swap", nullptr, [&] { test::WriteBytes(path, infected + "more"); },
         infected + "more"},
        {"the file was saved again, same size, before the swap", nullptr,
         [&] {
             test::WriteBytes(path, infected);
             fs::last_write_time(path, fs::last_write_time(path) + std::chrono::hours(1));
         },
         infected},
        {"another file took the name before the swap", nullptr,
         [&] {
             test::WriteBytes(dir / "saved", infected);
             fs::rename(dir / "saved", path);
         },
         infected, true},
        {"another file took the name after the last check", nullptr, nullptr, infected, true,
         [&] {
             test::WriteBytes(dir / "saved", moved);
             fs::rename(dir / "saved", path);
         },
         moved},
    };
    for (const Change& change : changes) {
        if (change.whileOpenNeedsPosix && maya::kPathSeparator != '/') continue;
        test::WriteBytes(file, infected);
        if (change.before) change.before();
        test::CFaultyFileSystem fs;
        fs.onFlush = change.onFlush;
        fs.onSwap = change.onSwap;
        std::string failure;
        EXPECT_FALSE(test::RepairRecordAt(fs, file.native(), &record, &failure)) << change.name;
        EXPECT_EQ(failure, "the file changed since it was examined") << change.name;
        ExpectUntouched({"scene.ma"}, change.onSwap ? change.expectedAfterSwap : change.expected);
    }
}

TEST_F(RepairFailure, InjectedFaults) {
    struct Fault {
        const char* name;
        void (*arm)(test::CFaultyFileSystem&);
    };
    const Fault faults[] = {
        {"a write fails after 1 MiB", [](test::CFaultyFileSystem& f) { f.failWriteAfterBytes = 1024 * 1024; }},
        {"the first write fails", [](test::CFaultyFileSystem& f) { f.failWriteAfterBytes = 0; }},
        {"a read fails midway", [](test::CFaultyFileSystem& f) { f.failReadAtOffset = 2 * 1024 * 1024; }},
        {"the flush fails", [](test::CFaultyFileSystem& f) { f.failFlush = true; }},
        {"closing the clean copy fails", [](test::CFaultyFileSystem& f) { f.failClose = true; }},
        {"the backup's hard link cannot be made", [](test::CFaultyFileSystem& f) { f.failLink = true; }},
        {"the clean copy cannot take the file's name", [](test::CFaultyFileSystem& f) { f.failSwap = true; }},
        {"the clean copy cannot take the file's name, no lease", [](test::CFaultyFileSystem& f) {
             f.failSwap = true;
             f.leaseUnavailable = true;
         }},
        {"the owner, group or mode cannot be set", [](test::CFaultyFileSystem& f) { f.failCopyAttributes = true; }},
    };
    for (const Fault& fault : faults) {
        test::CFaultyFileSystem fs;
        fault.arm(fs);
        record.result = maya::NotInfected;
        std::string failure;
        EXPECT_FALSE(test::RepairRecordAt(fs, file.native(), &record, &failure)) << fault.name;
        // The words of the call that failed, whichever call it was.
        EXPECT_NE(failure.find(": " + test::InjectedFailure().Text()), std::string::npos)
            << fault.name << ": " << failure;
        ExpectUntouched();
    }
}

TEST_F(RepairFailure, SameFileRepairsOnceFaultsAreGone) {
    EXPECT_TRUE(test::RepairRecordAt(faulty, file.native(), &record));
    EXPECT_EQ(record.result, maya::Repaired);
    EXPECT_EQ(test::ReadBytes(file), clean);
    EXPECT_EQ(test::ReadBytes(dir / "scene.ma.backup"), infected);
    // An exchange of names, after a failed attempt at one a rename over the file.
    EXPECT_GE(faulty.replaces, 1);
    EXPECT_LE(faulty.replaces, 2);
}

// A file system without hard links cannot keep the infected file under its name and
// as its backup at once: the repair refuses and says so.
TEST_F(RepairFailure, NoHardLinksRefusesWithAReason) {
    faulty.failLink = true;
    std::string failure;
    EXPECT_FALSE(test::RepairRecordAt(faulty, file.native(), &record, &failure));
    EXPECT_EQ(failure.rfind("cannot keep the file as its backup (a hard link of the file)", 0), 0u) << failure;
    ExpectUntouched();
}

// A write that reaches the file after the last check and before the swap either
// fails the repair with the file as written, or is in the live file. Without a
// lease, the backup is checked after the swap; the writer here writes in that window.
TEST_F(RepairFailure, WriteAfterTheLastCheckWithoutLeaseIsKept) {
    faulty.leaseUnavailable = true;
    faulty.onSwap = [&] {
        std::ofstream append(file, std::ios::binary | std::ios::app);
        append << "//late\n";
    };
    std::string failure;
    EXPECT_FALSE(test::RepairRecordAt(faulty, file.native(), &record, &failure));
    EXPECT_EQ(failure, "the file was opened or written to while it was being repaired");
    ExpectUntouched({"scene.ma"}, infected + "//late\n");
}

// A backup that is a hard link of the very file (a repair stopped after making it)
// is this repair's own; one of another file never is.
TEST_F(RepairFailure, BackupThatIsTheSameFileCompletesTheRepair) {
    fs::create_hard_link(file, dir / "scene.ma.backup");
    std::string failure;
    ASSERT_TRUE(test::RepairRecordAt(faulty, file.native(), &record, &failure)) << failure;
    EXPECT_EQ(test::ReadBytes(file), clean);
    EXPECT_EQ(test::ReadBytes(dir / "scene.ma.backup"), infected);
    EXPECT_EQ(test::ListNames(dir.path()), (std::vector<std::string>{"scene.ma", "scene.ma.backup"}));
}

// The temporary name does not grow with the file's: a name whose backup name just
// fits is repaired.
TEST(RepairFiles, LongestNameWhoseBackupFits) {
    test::TempDir dir;
    const std::string name = std::string(255 - 7 - 3, 'n') + ".ma";
    const std::string infected = "a\n" + test::kMaStart + "\";\ncreateNode mesh;\n";
    test::WriteBytes(dir / name, infected);
    maya::VirsData record;
    ASSERT_TRUE(maya::DetectInfection(test::Narrow(dir / name), &record));
    std::string failure;
    EXPECT_TRUE(test::RepairRecordAt(maya::RealFileSystem(), (dir / name).native(), &record, &failure)) << failure;
    EXPECT_EQ(test::ReadBytes(dir / (name + ".backup")), infected);
}

TEST(RepairFiles, TemporaryNamesAreRecognised) {
    struct Case {
        const char* name;
        bool ours;
    };
    const Case cases[] = {
        {".tavik-0123456789ab.tmp", true}, {".tavik-0123456789AB.tmp", false}, {".tavik-0123456789a.tmp", false},
        {"x.tavik-0123456789ab.tmp", false}, {".tavik-0123456789ab.tmp.ma", false}, {"scene.ma", false},
    };
    for (const Case& c : cases) EXPECT_EQ(maya::IsRepairTemporaryName(test::FromUtf8(c.name).native()), c.ours) << c.name;
}

// A later run removes a temporary file only when what it holds is a clean copy this
// program wrote (whole or in part) of a file beside it, or the infected file itself,
// kept beside as the backup: nothing is lost with it. Anything else, such as a save
// parked there when a repair could not undo its swap, stays and is said to be foreign.
TEST(RepairFiles, LeftoversGoOnlyWhenTheirContentIsKeptBeside) {
    const std::string clean = "a\ncreateNode mesh;\n";
    const std::string infected = "a\n" + test::kMaStart + "\";\n" + clean.substr(2);
    const std::string binary = std::string("FOR4head\n") + test::kMelStart + "x\n" + test::kMbEnd + "tail";
    std::string zeroed = binary;
    std::fill(zeroed.begin() + 9, zeroed.end() - 4, '\0');
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> beside;  // name, content
        std::string leftover;
        const char* secondNameOf;  // the leftover is made another name of this file instead
        maya::Leftover outcome;
    };
    const Case cases[] = {
        {"a part of the clean copy, the scene still infected", {{"s.ma", infected}}, clean.substr(0, 5), nullptr,
         maya::Leftover::Removed},
        {"the whole clean copy, the scene repaired since", {{"s.ma", clean}, {"s.ma.backup", infected}}, clean,
         nullptr, maya::Leftover::Removed},
        {"the infected file, kept as the backup", {{"s.ma", clean}, {"s.ma.backup", infected}}, "", "s.ma.backup",
         maya::Leftover::Removed},
        {"a zero-filled binary scene, in part", {{"s.mb", binary}}, zeroed.substr(0, 20), nullptr,
         maya::Leftover::Removed},
        {"nothing written yet", {{"s.ma", infected}}, "", nullptr, maya::Leftover::Removed},
        {"a save parked by a swap that could not be undone", {{"s.ma", clean}, {"s.ma.backup", infected}},
         clean + "createNode transform;\n", nullptr, maya::Leftover::NotOurs},
        {"a clean copy longer than any file beside could give", {{"s.ma", infected}}, clean + "x", nullptr,
         maya::Leftover::NotOurs},
        {"content like a clean copy, but of no Maya file", {{"s.txt", clean}}, clean, nullptr,
         maya::Leftover::NotOurs},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        for (const auto& [name, content] : c.beside) test::WriteBytes(dir / name, content);
        const fs::path leftover = dir / ".tavik-0123456789ab.tmp";
        if (c.secondNameOf)
            fs::create_hard_link(dir / c.secondNameOf, leftover);
        else
            test::WriteBytes(leftover, c.leftover);
        const std::string kept = test::ReadBytes(leftover);
        EXPECT_EQ(maya::RemoveLeftoverCleanCopy(maya::RealFileSystem(), leftover.native()), c.outcome) << c.name;
        EXPECT_EQ(fs::exists(leftover), c.outcome != maya::Leftover::Removed) << c.name;
        if (fs::exists(leftover)) {
            EXPECT_EQ(test::ReadBytes(leftover), kept) << c.name;
        }
        for (const auto& [name, content] : c.beside) EXPECT_EQ(test::ReadBytes(dir / name), content) << c.name;
    }
}

TEST(RepairFiles, RenameFileNeverReplaces) {
    test::TempDir dir;
    test::WriteBytes(dir / "a", "a");
    test::WriteBytes(dir / "b", "b");
    EXPECT_FALSE(test::RenameFile(test::Narrow(dir / "a"), test::Narrow(dir / "b")));
    EXPECT_EQ(test::ReadBytes(dir / "b"), "b");
    EXPECT_TRUE(test::RenameFile(test::Narrow(dir / "a"), test::Narrow(dir / "c")));
    EXPECT_EQ(test::ListNames(dir.path()), (std::vector<std::string>{"b", "c"}));
    EXPECT_FALSE(test::RepairFile(test::Narrow(dir / "b"), nullptr, false));
}

TEST(RepairFiles, CreateNewRefusesAnythingAtTheName) {
    test::TempDir dir;
    test::WriteBytes(dir / "target", "keep");
    const auto refused = [](const fs::path& path) {
        maya::FileHandle file = maya::kInvalidFile;
        const maya::IoResult created = maya::RealFileSystem().CreateNew(path.native(), &file);
        return !created && !created.IsNoFile() && file == maya::kInvalidFile;
    };
    EXPECT_TRUE(refused(dir / "target"));
    std::error_code linkError;
    fs::create_symlink(dir / "target", dir / "planted", linkError);
    if (!linkError) {
        EXPECT_TRUE(refused(dir / "planted"));
    }
    fs::create_symlink(dir / "nowhere", dir / "dangling", linkError);
    if (!linkError) {
        EXPECT_TRUE(refused(dir / "dangling"));
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
    EXPECT_EQ(test::ReadBytes(dir / "target"), "keep");
}

TEST(RepairFiles, CleanCopyIsANewFile) {
    test::TempDir dir;
    const fs::path file = dir / "s.mb";
    test::WriteBytes(file, "0123456789");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(240));
    const auto oldTime = fs::last_write_time(file);  // as the file system stores it
    const std::vector<maya::InfectedRange> ranges = Ranges({{2, 4}});
    ASSERT_TRUE(test::RepairFile(test::Narrow(file), &ranges, true));
    EXPECT_EQ(test::ReadBytes(file), std::string("01\0\0" "456789", 10));
    EXPECT_EQ(fs::last_write_time(dir / "s.mb.backup"), oldTime);
    EXPECT_GT(fs::last_write_time(file), oldTime + std::chrono::hours(200));
}

}  // namespace

namespace {

std::string Sha256Of(const std::string& bytes) {
    maya::Sha256 hash;
    hash.Update(bytes.data(), bytes.size());
    return hash.FinishHex();
}

using Undo = RepairFailure;

// A repair names both versions by their hashes; undo puts the infected one back only
// while the name holds that clean copy and the backup that infected version, and
// keeps the clean copy as a backup in its turn.
TEST_F(Undo, PutsBackOnlyWhatTheRepairWrote) {
    maya::RepairNotes notes;
    ASSERT_TRUE(test::RepairRecordAt(maya::RealFileSystem(), file.native(), &record, &notes)) << notes.failure;
    EXPECT_EQ(notes.sha256, Sha256Of(infected));
    EXPECT_EQ(notes.size, static_cast<std::int64_t>(infected.size()));
    EXPECT_EQ(notes.cleanSha256, Sha256Of(clean));
    const fs::path backup = dir / "scene.ma.backup";
    EXPECT_EQ(notes.backup, backup.native());

    test::WriteBytes(backup, infected + "x");
    maya::UndoNotes undo;
    EXPECT_FALSE(maya::UndoRepairAt(maya::RealFileSystem(), file.native(), backup.native(), notes.sha256,
                                    notes.cleanSha256, &undo));
    EXPECT_EQ(undo.failure, "the backup changed since the repair");
    test::WriteBytes(backup, infected);

    ASSERT_TRUE(maya::UndoRepairAt(maya::RealFileSystem(), file.native(), backup.native(), notes.sha256,
                                   notes.cleanSha256, &undo))
        << undo.failure;
    EXPECT_EQ(undo.cleanBackup, (dir / "scene.ma.2.backup").native());
    EXPECT_EQ(test::ReadBytes(file), infected);
    EXPECT_EQ(test::ReadBytes(backup), infected);
    EXPECT_EQ(test::ReadBytes(dir / "scene.ma.2.backup"), clean);
    const std::vector<std::string> names{"scene.ma", "scene.ma.2.backup", "scene.ma.backup"};
    EXPECT_EQ(test::ListNames(dir.path()), names);

    // Twice is once: the name no longer holds the clean copy.
    EXPECT_FALSE(maya::UndoRepairAt(maya::RealFileSystem(), file.native(), backup.native(), notes.sha256,
                                    notes.cleanSha256, &undo));
    EXPECT_EQ(undo.failure, "saved since the repair");
    EXPECT_EQ(test::ListNames(dir.path()), names);
    EXPECT_EQ(test::ReadBytes(file), infected);

    // Repaired again, then saved by somebody: left as it is.
    ASSERT_TRUE(test::RepairRecordAt(maya::RealFileSystem(), file.native(), &record, &notes)) << notes.failure;
    EXPECT_EQ(notes.backup, (dir / "scene.ma.3.backup").native());
    test::WriteBytes(file, clean + "saved");
    EXPECT_FALSE(maya::UndoRepairAt(maya::RealFileSystem(), file.native(), notes.backup, notes.sha256,
                                    notes.cleanSha256, &undo));
    EXPECT_EQ(undo.failure, "saved since the repair");
    EXPECT_EQ(test::ReadBytes(file), clean + "saved");
    EXPECT_EQ(test::ListNames(dir.path()),
              (std::vector<std::string>{"scene.ma", "scene.ma.2.backup", "scene.ma.3.backup", "scene.ma.backup"}));
}

// Undo under failures: the words of the call that failed reach its note, and both
// versions stay as the repair left them.
TEST_F(Undo, InjectedFaultsLeaveBothVersions) {
    maya::RepairNotes notes;
    ASSERT_TRUE(test::RepairRecordAt(maya::RealFileSystem(), file.native(), &record, &notes)) << notes.failure;
    const std::vector<std::string> names = test::ListNames(dir.path());
    struct Fault {
        const char* name;
        void (*arm)(test::CFaultyFileSystem&);
        const char* what;
    };
    const Fault faults[] = {
        {"the copy's first write fails", [](test::CFaultyFileSystem& f) { f.failWriteAfterBytes = 0; },
         "cannot write the clean copy"},
        {"the flush fails", [](test::CFaultyFileSystem& f) { f.failFlush = true; },
         "cannot write the copy of the backup"},
        {"closing the copy fails", [](test::CFaultyFileSystem& f) { f.failClose = true; },
         "cannot write the copy of the backup"},
        {"the copy cannot take the file's name", [](test::CFaultyFileSystem& f) { f.failSwap = true; },
         "cannot put the backup in place"},
    };
    for (const Fault& fault : faults) {
        test::CFaultyFileSystem fs;
        fault.arm(fs);
        maya::UndoNotes undo;
        EXPECT_FALSE(maya::UndoRepairAt(fs, file.native(), notes.backup, notes.sha256, notes.cleanSha256, &undo))
            << fault.name;
        EXPECT_EQ(undo.failure, std::string(fault.what) + ": " + test::InjectedFailure().Text()) << fault.name;
        EXPECT_EQ(test::ReadBytes(file), clean) << fault.name;
        EXPECT_EQ(test::ReadBytes(notes.backup), infected) << fault.name;
        EXPECT_EQ(test::ListNames(dir.path()), names) << fault.name;
    }
}

// A file reviewed in a report is repaired only while it is what was reviewed.
TEST_F(RepairFailure, ContentOtherThanReportedIsLeftAlone) {
    maya::RepairOptions options;
    options.expectedSha256 = Sha256Of(infected + "other");
    maya::RepairNotes notes;
    EXPECT_FALSE(maya::RepairRecordAt(maya::RealFileSystem(), file.native(), &record, options, &notes));
    EXPECT_EQ(notes.failure, "changed since the report");
    ExpectUntouched();
    options.expectedSha256 = Sha256Of(infected);
    EXPECT_TRUE(maya::RepairRecordAt(maya::RealFileSystem(), file.native(), &record, options, &notes)) << notes.failure;
    EXPECT_EQ(test::ReadBytes(file), clean);
}

}  // namespace
