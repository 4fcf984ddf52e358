// The clean-file record when a sweep was stopped half way through writing a batch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "scan/clean_record.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace maya {
namespace {

FileStamp StampNumber(std::uint64_t index) {
    FileStamp stamp;
    stamp.size = 100;
    stamp.modified = 1;
    stamp.changed = 1'000'000'000;  // long settled
    stamp.volume = 7;
    stamp.index = index;
    return stamp;
}

// A writer killed inside a transaction that outgrew SQLite's cache: the record's
// pages are already changed on disk and only its journal holds them as they were.
void KillWriterMidBatch(const fs::path& record) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        if (sqlite3_open(record.c_str(), &db) != SQLITE_OK) ::_exit(2);
        sqlite3_exec(db, "PRAGMA cache_size = 2; BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
        for (int i = 0; i < 20000; ++i) {
            const std::string row = "INSERT INTO clean VALUES (9, " + std::to_string(i) + ", 1, 1, 1, 1)";
            if (sqlite3_exec(db, row.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(3);
        }
        ::raise(SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended with " << WEXITSTATUS(status);
}

TEST(CleanRecordJournal, ADryRunAfterAStoppedBatchReadsEverythingAndWritesNothing) {
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path record = dir.path() / "clean.db";
    {
        std::string failure;
        auto writer = CCleanRecord::Open(record.native(), false, &failure);
        ASSERT_TRUE(writer) << failure;
        writer->AddClean(StampNumber(1));
        ASSERT_TRUE(writer->Commit());
    }
    KillWriterMidBatch(record);
    const fs::path journal = record.string() + "-journal";
    ASSERT_TRUE(fs::exists(journal));
    const std::string recordBefore = test::ReadBytes(record), journalBefore = test::ReadBytes(journal);

    std::string failure;
    auto dryRun = CCleanRecord::Open(record.native(), true, &failure);
    ASSERT_TRUE(dryRun) << "refused: " << failure;
    EXPECT_NE(dryRun->Notice().find("half written"), std::string::npos) << dryRun->Notice();
    // No row is trusted, not even one of a batch that was whole.
    EXPECT_FALSE(dryRun->IsClean(StampNumber(1)));
    dryRun.reset();
    EXPECT_EQ(test::ReadBytes(record), recordBefore);
    EXPECT_EQ(test::ReadBytes(journal), journalBefore);

    // The next writing sweep puts back what was true before the stopped batch.
    auto writer = CCleanRecord::Open(record.native(), false, &failure);
    ASSERT_TRUE(writer) << failure;
    EXPECT_TRUE(writer->Notice().empty());
    EXPECT_TRUE(writer->IsClean(StampNumber(1)));
    FileStamp stopped = StampNumber(5);
    stopped.volume = 9;
    EXPECT_FALSE(writer->IsClean(stopped));
    writer.reset();
    auto after = CCleanRecord::Open(record.native(), true, &failure);
    ASSERT_TRUE(after) << failure;
    EXPECT_TRUE(after->Notice().empty());
    EXPECT_TRUE(after->IsClean(StampNumber(1)));
}

}  // namespace
}  // namespace maya
