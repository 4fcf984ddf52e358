#include "test_support.h"

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>

#include "engine/native_path.h"

namespace test {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const std::string name = "tavik-test-" + std::to_string(random()) + "-" + std::to_string(counter++);
    path_ = fs::temp_directory_path() / name;
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path TempDir::operator/(const std::string& name) const { return path_ / FromUtf8(name); }

fs::path FromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string ToUtf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string Narrow(const fs::path& file) { return maya::NarrowFromNative(file.native()); }

fs::path TestDataDir() {
    // Under Wine the harness names the folder in the Windows form.
    const char* fromEnvironment = std::getenv("TAVIK_TESTDATA");
    return fs::path(fromEnvironment ? fromEnvironment : TAVIK_TESTDATA_DIR);
}

std::vector<fs::path> TestDataFiles() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(TestDataDir()))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> ListNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(ToUtf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<maya::InfectedRange> Ranges(std::initializer_list<std::pair<std::int64_t, std::int64_t>> pairs) {
    std::vector<maya::InfectedRange> ranges;
    for (const auto& [start, end] : pairs) ranges.push_back({start, end});
    return ranges;
}


maya::FileHandle FaultyFileSystem::OpenRead(const maya::PathString& path) {
    Step();
    injected_ = false;
    return real_.OpenRead(path);
}

maya::FileHandle FaultyFileSystem::CreateNew(const maya::PathString& path) {
    Step();
    injected_ = false;
    return real_.CreateNew(path);
}

std::int64_t FaultyFileSystem::ReadAt(maya::FileHandle file, std::int64_t offset, void* buffer, std::size_t size) {
    Step();
    if (failReadAtOffset >= 0 && offset <= failReadAtOffset &&
        failReadAtOffset < offset + static_cast<std::int64_t>(size)) {
        injected_ = true;
        return -1;
    }
    injected_ = false;
    return real_.ReadAt(file, offset, buffer, size);
}

bool FaultyFileSystem::Write(maya::FileHandle file, const void* data, std::size_t size) {
    Step();
    injected_ = false;
    if (failWriteAfterBytes >= 0 && written_ + static_cast<long long>(size) > failWriteAfterBytes) {
        // Part of the data reaches the file first, as with a disk that fills up.
        const auto room = static_cast<std::size_t>(std::max(0LL, failWriteAfterBytes - written_));
        if (room > 0) real_.Write(file, data, room);
        written_ += static_cast<long long>(room);
        injected_ = true;
        return false;
    }
    written_ += static_cast<long long>(size);
    return real_.Write(file, data, size);
}

std::int64_t FaultyFileSystem::Size(maya::FileHandle file) {
    Step();
    return real_.Size(file);
}

bool FaultyFileSystem::Flush(maya::FileHandle file) {
    Step();
    if (onFlush) onFlush();
    injected_ = failFlush;
    return !failFlush && real_.Flush(file);
}

bool FaultyFileSystem::Close(maya::FileHandle file) {
    Step();
    injected_ = failClose;
    return real_.Close(file) && !failClose;
}

bool FaultyFileSystem::RenameNoReplace(const maya::PathString& from, const maya::PathString& to) {
    Step();
    injected_ = ++renames == failRenameNumber;
    if (injected_) return false;
    return real_.RenameNoReplace(from, to);
}

bool FaultyFileSystem::LinkNoReplace(const maya::PathString& existing, const maya::PathString& link) {
    Step();
    injected_ = failLink;
    return !failLink && real_.LinkNoReplace(existing, link);
}

bool FaultyFileSystem::SwapPasses() {
    Step();
    if (onSwap && replaces == 0) onSwap();
    ++replaces;
    injected_ = failSwap;
    return !injected_;
}

bool FaultyFileSystem::ReplaceByRename(const maya::PathString& from, const maya::PathString& to) {
    return SwapPasses() && real_.ReplaceByRename(from, to);
}

bool FaultyFileSystem::ExchangeNames(const maya::PathString& a, const maya::PathString& b) {
    return SwapPasses() && real_.ExchangeNames(a, b);
}

bool FaultyFileSystem::RemoveOwnFile(const maya::PathString& path) {
    Step();
    return real_.RemoveOwnFile(path);
}

bool FaultyFileSystem::RemoveUnusedFile(const maya::PathString& path) {
    Step();
    return real_.RemoveUnusedFile(path);
}

maya::LeaseState FaultyFileSystem::TryLease(const maya::PathString& path, maya::LeaseKind kind,
                                            maya::FileHandle* lease) {
    Step();
    return leaseUnavailable ? maya::LeaseState::Unavailable : real_.TryLease(path, kind, lease);
}

bool FaultyFileSystem::LeaseBroken(maya::FileHandle lease, maya::LeaseKind kind) {
    Step();
    return real_.LeaseBroken(lease, kind);
}

void FaultyFileSystem::ReleaseLease(maya::FileHandle lease) {
    Step();
    real_.ReleaseLease(lease);
}

bool FaultyFileSystem::NextData(maya::FileHandle file, std::int64_t offset, std::int64_t* dataStart,
                                std::int64_t* dataEnd) {
    Step();
    return real_.NextData(file, offset, dataStart, dataEnd);
}

bool FaultyFileSystem::WriteHole(maya::FileHandle file, std::int64_t size) {
    Step();
    return real_.WriteHole(file, size);
}

void FaultyFileSystem::SyncParentDirectory(const maya::PathString& path) {
    Step();
    real_.SyncParentDirectory(path);
}

bool FaultyFileSystem::GetStamp(maya::FileHandle file, maya::FileStamp* stamp) {
    Step();
    return real_.GetStamp(file, stamp);
}

bool FaultyFileSystem::GetStampAt(const maya::PathString& path, maya::FileStamp* stamp) {
    Step();
    return real_.GetStampAt(path, stamp);
}

bool FaultyFileSystem::NameTaken(const maya::PathString& path) {
    Step();
    return real_.NameTaken(path);
}

bool FaultyFileSystem::CopyAttributes(maya::FileHandle from, maya::FileHandle to, std::string* failure) {
    Step();
    if (failCopyAttributes) {
        if (failure) *failure = "cannot set the owner and group: injected failure";
        return false;
    }
    return real_.CopyAttributes(from, to, failure);
}

void FaultyFileSystem::Step() {
    if (++calls != killAtCall) return;
#ifdef SIGKILL
    std::raise(SIGKILL);
#else
    std::abort();
#endif
}

std::string FaultyFileSystem::LastErrorText() { return injected_ ? "injected failure" : real_.LastErrorText(); }

}  // namespace test

void maya::PrintTo(const InfectedRange& range, std::ostream* out) {
    *out << "[" << range.start << ", " << range.end << ")";
}
