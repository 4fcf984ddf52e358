#include "clean_record.h"

namespace maya {

// Windows has no system SQLite to link against, and the cleaner brings no copy of its own.
struct CCleanRecord::Store {};

std::unique_ptr<CCleanRecord> CCleanRecord::Open(const PathString&, bool, std::string* failure) {
    *failure = "--state is not available on Windows; keep the record with the sweeps of the Linux file server";
    return nullptr;
}

CCleanRecord::CCleanRecord(std::unique_ptr<Store> recordStore) : store(std::move(recordStore)) {}
CCleanRecord::~CCleanRecord() = default;
bool CCleanRecord::IsClean(const FileStamp&) { return false; }
void CCleanRecord::AddClean(const FileStamp&) {}
bool CCleanRecord::Commit() { return true; }
std::string CCleanRecord::Failure() { return std::string(); }

}  // namespace maya
