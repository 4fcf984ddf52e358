#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <sqlite3.h>

#include "clean_record.h"
#include "engine/detect.h"
#include "engine/families.h"

namespace maya {
namespace {

// PRAGMA application_id: marks the file as ours ("TvMy"); user_version: its layout.
constexpr std::int32_t kApplicationId = 0x54764D79;
constexpr int kLayoutVersion = 1;
// Rows written in one transaction at most, and the longest a found file waits to be written.
constexpr std::size_t kBatchRows = 1000;
constexpr std::chrono::seconds kBatchTime{2};

// SQLite integers are signed 64-bit. The same bits round-trip, and lookups and inserts both
// convert, so keys match. For example, 2^63 is stored as INT64_MIN.
std::int64_t Signed(std::uint64_t value) { return static_cast<std::int64_t>(value); }

std::string OctalMode(mode_t mode) {
    char text[8];
    // Keeps the permission, setuid, setgid and sticky bits. For example, 0100666 gives "0666".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Nobody but this user (or root, who can do anything anyway) can change what is there.
bool OthersCanWrite(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0);
}

std::int64_t NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class CStatement {
public:
    // statement stays null when preparing fails, and callers check for that. Finalizing null does
    // nothing.
    CStatement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement, nullptr); }
    ~CStatement() { sqlite3_finalize(statement); }
    CStatement(const CStatement&) = delete;
    CStatement& operator=(const CStatement&) = delete;
    sqlite3_stmt* statement = nullptr;
};

}  // namespace

struct CCleanRecord::Store {
    PathString path;
    bool readOnly = false;
    // Fixed at construction. It is compared in every lookup and written in every row.
    std::uint64_t rules = DetectionRulesVersion();
    std::mutex mutex;  // the connection, pending and failure
    sqlite3* db = nullptr;  // null: a read-only record that does not exist yet
    std::unique_ptr<CStatement> lookup, insert;
    std::vector<FileStamp> pending;
    // The first batch timer counts from opening.
    std::chrono::steady_clock::time_point lastWrite = std::chrono::steady_clock::now();
    std::string failure;
    // Lookups run inside a read transaction that lasts a batch: SQLite then takes its
    // file lock and checks the file once for a thousand lookups instead of for each.
    bool reading = false;
    std::size_t lookupsInRead = 0;
    std::chrono::steady_clock::time_point readingSince;

    ~Store() {
        // Statements are finalised before the close, because sqlite3_close refuses while any stay
        // open.
        EndReading();
        lookup.reset();
        insert.reset();
        if (db) sqlite3_close(db);
    }

    std::string Error() const { return db ? sqlite3_errmsg(db) : "cannot open"; }

    bool Execute(const char* sql, std::string* error) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
        *error = message ? message : Error();
        sqlite3_free(message);
        return false;
    }

    // One integer from a query; false when it fails.
    bool QueryInteger(const char* sql, std::int64_t* value, std::string* error) {
        CStatement query(db, sql);
        const int step = query.statement ? sqlite3_step(query.statement) : SQLITE_ERROR;
        if (step != SQLITE_ROW) {
            *error = Error();
            return false;
        }
        *value = sqlite3_column_int64(query.statement, 0);
        return true;
    }

    // Under the lock. A lookup that fails to begin one runs alone, as without.
    void BeginReading() {
        if (reading) return;
        // BEGIN is deferred, so the shared lock is taken at the first read.
        reading = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        lookupsInRead = 0;
        readingSince = std::chrono::steady_clock::now();
    }

    // Under the lock; lets writers (this one's batches, another sweep's) go on.
    void EndReading() {
        if (!reading) return;
        reading = false;
        // A read transaction that cannot commit is rolled back, so the connection is not left
        // inside it.
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    // Under the lock. All pending rows in one transaction, or none of them.
    bool WritePending() {
        // BEGIN IMMEDIATE cannot run inside the open read transaction.
        EndReading();
        // Updated even when nothing is pending, which restarts the timer.
        lastWrite = std::chrono::steady_clock::now();
        // After the first failure, nothing more is written. Rows keep collecting in pending, and
        // each call reports false.
        if (pending.empty() || !failure.empty()) return failure.empty();
        std::string error;
        // IMMEDIATE takes the write lock at once, waiting up to the busy timeout.
        if (!Execute("BEGIN IMMEDIATE", &error)) {
            failure = error;
            return false;
        }
        for (const FileStamp& stamp : pending) {
            sqlite3_stmt* row = insert->statement;
            sqlite3_reset(row);
            sqlite3_bind_int64(row, 1, Signed(stamp.volume));
            sqlite3_bind_int64(row, 2, Signed(stamp.index));
            sqlite3_bind_int64(row, 3, stamp.size);
            sqlite3_bind_int64(row, 4, stamp.modified);
            sqlite3_bind_int64(row, 5, stamp.changed);
            sqlite3_bind_int64(row, 6, Signed(rules));
            if (sqlite3_step(row) != SQLITE_DONE) {
                failure = Error();
                sqlite3_reset(row);
                // The rows stay pending, and failure stops any later attempt.
                Execute("ROLLBACK", &error);
                return false;
            }
        }
        // The statement is released before the commit.
        sqlite3_reset(insert->statement);
        if (!Execute("COMMIT", &error)) {
            failure = error;
            Execute("ROLLBACK", &error);
            return false;
        }
        pending.clear();
        return true;
    }
};

std::unique_ptr<CCleanRecord> CCleanRecord::Open(const PathString& path, bool readOnly, std::string* failure) {
    const std::string named = "the clean-file record " + path;
    const std::size_t slash = path.rfind('/');
    // For example, "rec.db" gives ".", "/rec.db" gives "/", and "/home/u/rec.db" gives "/home/u".
    const PathString folder = slash == PathString::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        *failure = named + ": its folder cannot be reached: " + SystemErrorText(errno);
        return nullptr;
    }
    if (OthersCanWrite(st)) {
        *failure = named + " is refused: its folder " + folder + " can be written by others than you (mode " +
                   OctalMode(st.st_mode) + "); keep it in a folder only you can write";
        return nullptr;
    }
    auto store = std::make_unique<Store>();
    store->path = path;
    store->readOnly = readOnly;
    // Created by us, owner-only, before SQLite sees it; its journal takes the same mode.
    int fd = readOnly ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The file already exists, or the record is read-only: it is opened only to inspect.
    if (fd < 0 && (readOnly || errno == EEXIST)) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing read-only record opens with db null, so every lookup finds nothing.
        if (readOnly && errno == ENOENT) return std::unique_ptr<CCleanRecord>(new CCleanRecord(std::move(store)));
        *failure = errno == ELOOP ? named + " is refused: it is a symbolic link"
                                  : named + " cannot be opened: " + SystemErrorText(errno);
        return nullptr;
    }
    char header[16] = {};
    const bool statted = ::fstat(fd, &st) == 0;
    // The 16 header bytes are read only when the file has content.
    const ssize_t got = statted && st.st_size > 0 ? ::pread(fd, header, sizeof header, 0) : 0;
    std::string refusal;
    if (!statted || !S_ISREG(st.st_mode))
        refusal = named + " is refused: it is not a regular file";
    else if (OthersCanWrite(st))
        refusal = named + " is refused: it can be written by others than you (mode " + OctalMode(st.st_mode) + ")";
    else if (st.st_size > 0 && (got != sizeof header || std::memcmp(header, "SQLite format 3", 16) != 0))
        refusal = named + " is refused: it is no clean-file record (not an SQLite database); nothing was written to it";
    else if (!readOnly && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
        refusal = named + ": cannot make it private (mode 0600): " + SystemErrorText(errno);
    // An empty file, newly made or left empty, gets the schema below.
    const bool isNew = statted && st.st_size == 0;
    ::close(fd);
    if (!refusal.empty()) {
        *failure = refusal;
        return nullptr;
    }

    // SQLite reopens by path, so links are refused again.
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path.c_str(), &store->db, flags, nullptr) != SQLITE_OK) {
        *failure = named + " cannot be opened: " + store->Error();
        return nullptr;
    }
    sqlite3_busy_timeout(store->db, 30000);  // another sweep writing a batch
    std::string error;
    // Returns nullptr, which converts to the null unique_ptr.
    const auto refuse = [&](const std::string& why) {
        *failure = named + " is refused: " + why + "; nothing was written to it";
        return nullptr;
    };
    if (isNew && !readOnly) {
        const std::string create =
            "BEGIN IMMEDIATE;"
            "PRAGMA application_id = " + std::to_string(kApplicationId) + ";"
            "PRAGMA user_version = " + std::to_string(kLayoutVersion) + ";"
            "CREATE TABLE clean (device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL,"
            " modified INTEGER NOT NULL, changed INTEGER NOT NULL, rules INTEGER NOT NULL,"
            " PRIMARY KEY (device, inode)) WITHOUT ROWID;"
            "COMMIT;";
        if (!store->Execute(create.c_str(), &error)) {
            *failure = named + " cannot be created: " + error;
            return nullptr;
        }
    }
    std::int64_t application = 0, layout = 0, tables = 0;
    std::string check;
    {
        // The whole file is checked once: a damaged page found part way through a sweep
        // would be too late to refuse.
        CStatement query(store->db, "PRAGMA quick_check(1)");
        const int step = query.statement ? sqlite3_step(query.statement) : SQLITE_ERROR;
        // A read-only connection has found a journal it cannot roll back.
        if (readOnly && sqlite3_extended_errcode(store->db) == SQLITE_READONLY_ROLLBACK) {
            // A sweep stopped part way through a batch: only a writer may roll the batch
            // back, and until then no row can be read as true. A dry run writes nothing,
            // so it goes without the record.
            sqlite3_finalize(query.statement);
            query.statement = nullptr;
            sqlite3_close(store->db);
            store->db = nullptr;
            auto record = std::unique_ptr<CCleanRecord>(new CCleanRecord(std::move(store)));
            record->notice = named + " holds a batch that a stopped sweep left half written; this dry run reads "
                                     "every file (the next sweep that writes puts the record back as it was)";
            return record;
        }
        if (step != SQLITE_ROW) return refuse("it is damaged (" + store->Error() + ")");
        const unsigned char* text = sqlite3_column_text(query.statement, 0);
        check = text ? reinterpret_cast<const char*>(text) : "";
    }
    if (check != "ok") return refuse("it is damaged (" + check + ")");
    if (!store->QueryInteger("PRAGMA application_id", &application, &error) ||
        !store->QueryInteger("PRAGMA user_version", &layout, &error) ||
        !store->QueryInteger("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'clean'", &tables,
                             &error))
        return refuse("it is damaged (" + error + ")");
    if (application != kApplicationId || tables != 1)
        return refuse("it is an SQLite database of another program, not a clean-file record");
    if (layout != kLayoutVersion) return refuse("it was written by another version of tavikmaya");
    // Verdicts of other rules are stale all at once; they go while nothing else is written.
    if (!readOnly) {
        // In write mode, rows of other rules are deleted before any lookup runs.
        const std::string stale = "DELETE FROM clean WHERE rules != " + std::to_string(Signed(store->rules));
        if (!store->Execute(stale.c_str(), &error)) {
            *failure = named + " cannot be written: " + error;
            return nullptr;
        }
        store->insert = std::make_unique<CStatement>(
            store->db, "INSERT OR REPLACE INTO clean (device, inode, size, modified, changed, rules) "
                       "VALUES (?, ?, ?, ?, ?, ?)");
    }
    store->lookup = std::make_unique<CStatement>(
        store->db, "SELECT size, modified, changed, rules FROM clean WHERE device = ? AND inode = ?");
    // insert exists only in write mode, so it is tested only there.
    if (!store->lookup->statement || (!readOnly && !store->insert->statement))
        return refuse("it is damaged (" + store->Error() + ")");
    return std::unique_ptr<CCleanRecord>(new CCleanRecord(std::move(store)));
}

CCleanRecord::CCleanRecord(std::unique_ptr<Store> recordStore) : store(std::move(recordStore)) {}

// The result is dropped; a failure is known only through Failure before destruction.
CCleanRecord::~CCleanRecord() { Commit(); }

bool CCleanRecord::IsClean(const FileStamp& stamp) {
    // A negative size is never clean.
    if (stamp.size < 0) return false;
    std::lock_guard<std::mutex> lock(store->mutex);
    // With db null, nothing is recorded.
    if (!store->db) return false;
    store->BeginReading();
    sqlite3_stmt* query = store->lookup->statement;
    sqlite3_reset(query);
    sqlite3_bind_int64(query, 1, Signed(stamp.volume));
    sqlite3_bind_int64(query, 2, Signed(stamp.index));
    // A failed lookup finds nothing: the file is read.
    const bool clean = sqlite3_step(query) == SQLITE_ROW && sqlite3_column_int64(query, 0) == stamp.size &&
                       sqlite3_column_int64(query, 1) == stamp.modified &&
                       sqlite3_column_int64(query, 2) == stamp.changed &&
                       sqlite3_column_int64(query, 3) == Signed(store->rules);
    // Resetting releases the statement, so the read transaction can end.
    sqlite3_reset(query);
    // The read transaction ends after 1000 lookups or 2 seconds, so writers are not held off
    // longer.
    if (++store->lookupsInRead >= kBatchRows || std::chrono::steady_clock::now() - store->readingSince >= kBatchTime)
        store->EndReading();
    return clean;
}

void CCleanRecord::AddClean(const FileStamp& stamp) {
    if (stamp.size < 0 || store->readOnly) return;
    // For example, a file changed one second ago is skipped and read again next sweep.
    if (stamp.changed > NowNanoseconds() - std::chrono::nanoseconds(kSettledAfter).count()) return;
    std::lock_guard<std::mutex> lock(store->mutex);
    store->pending.push_back(stamp);
    // Flushes when 1000 rows are pending or 2 seconds have passed since the last write. A failure
    // is kept in store->failure.
    if (store->pending.size() >= kBatchRows || std::chrono::steady_clock::now() - store->lastWrite >= kBatchTime)
        store->WritePending();
}

bool CCleanRecord::Commit() {
    std::lock_guard<std::mutex> lock(store->mutex);
    // With db null there is nothing to write.
    if (!store->db) return true;
    store->EndReading();
    // A read-only record only ends its read transaction.
    return store->readOnly || store->WritePending();
}

std::string CCleanRecord::Failure() {
    std::lock_guard<std::mutex> lock(store->mutex);
    // Copied under the lock, since writes on other threads may set it.
    return store->failure;
}

}  // namespace maya
