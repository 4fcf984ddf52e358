// The record of Maya files found clean (tavikmaya --state FILE): a sweep that finds
// a file exactly as recorded (same file, size, modification and change times, same
// detection rules) need not read it again. The change time is the key: nobody sets it
// back short of the clock or the raw disk, so a file rewritten, touched to an old date
// or renamed over is read again. Kept in SQLite where the platform has it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/file_system.h"
#include "engine/native_path.h"

namespace maya {

// A file is recorded only once its change time is this far behind the clock: a write
// right after the read could otherwise leave the same times behind, on file systems
// whose clocks tick in whole seconds (or two, on FAT) among them.
inline constexpr std::chrono::seconds kSettledAfter{2};

class CCleanRecord {
public:
    // Opens the record at path, creating it (mode 0600) when missing. Null, with
    // *failure saying why in a sentence, when it is refused: a link, writable by anybody
    // but this user or in a folder that is, damaged, or no record of ours. readOnly
    // reads what stands (none when missing) and never writes.
    static std::unique_ptr<CCleanRecord> Open(const PathString& path, bool readOnly, std::string* failure);
    // Writes what is pending.
    ~CCleanRecord();
    CCleanRecord(const CCleanRecord&) = delete;
    CCleanRecord& operator=(const CCleanRecord&) = delete;

    // Whether the file with this stamp was found clean under today's rules. Any thread.
    bool IsClean(const FileStamp& stamp);
    // A file read whole under this stamp and found clean. Written a batch at a time,
    // each batch in one transaction; any thread.
    void AddClean(const FileStamp& stamp);
    // Writes what is pending; false once any write has failed (see Failure).
    bool Commit();
    // Why a write failed, the first time one did; empty while none did.
    std::string Failure();

    // What the caller should tell although the record opened: a dry run that cannot
    // use it, and why. Empty mostly.
    const std::string& Notice() const { return notice; }

    // Files left unread because they are as recorded.
    void CountUnchanged() { unchanged.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t Unchanged() const { return unchanged.load(std::memory_order_relaxed); }

    struct Store;  // the platform's

private:
    explicit CCleanRecord(std::unique_ptr<Store> store);
    std::unique_ptr<Store> store;
    std::string notice;
    std::atomic<std::uint64_t> unchanged{0};
};

}  // namespace maya
