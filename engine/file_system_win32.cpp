#include <windows.h>

#include "file_system.h"

namespace maya {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Another program (a virus scanner, an indexer, Maya saving) may hold a file for a
// moment without letting others open, rename or delete it. Such a step is tried
// again for about two seconds before it counts as failed.
bool Shared(DWORD error, bool accessDeniedToo) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           (accessDeniedToo && error == ERROR_ACCESS_DENIED);
}

constexpr bool kAccessDeniedToo = true;

template <typename Step>
auto RetryWhileShared(bool accessDeniedToo, Step step) {
    DWORD wait = 2;
    for (DWORD waited = 0;; waited += wait, wait = wait < 256 ? wait * 2 : wait) {
        auto result = step();
        if (result || !Shared(::GetLastError(), accessDeniedToo) || waited >= 2000) return result;
        ::Sleep(wait);
    }
}

template <typename Step>
auto RetryWhileShared(Step step) {
    return RetryWhileShared(false, step);
}

HANDLE ToHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// The failure the thread's last error holds.
IoResult LastError() { return IoResult::Error(::GetLastError()); }

IoResult Done(bool done) { return done ? IoResult() : LastError(); }

IoResult StampOf(HANDLE handle, FileStamp* stamp) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) return LastError();
    stamp->size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    stamp->modified = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    stamp->volume = info.dwVolumeSerialNumber;
    stamp->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp->links = info.nNumberOfLinks;
    return IoResult();
}

class CWin32FileSystem final : public IFileSystem {
public:
    IoResult OpenRead(const PathString& path, FileHandle* file) override {
        *file = kInvalidFile;
        // Sharing deletion too: a read of ours (the read-ahead's, for one) never keeps
        // a repair from renaming the file.
        HANDLE handle = RetryWhileShared([&] {
            HANDLE opened = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
            return opened == INVALID_HANDLE_VALUE ? nullptr : opened;
        });
        if (!handle) {
            // A name that leads nowhere, or to a folder (which Windows answers with
            // "access denied"), holds no file to read.
            const DWORD error = ::GetLastError();
            const DWORD attributes = ::GetFileAttributesW(path.c_str());
            const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
            const bool nowhere = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || folder;
            return nowhere ? IoResult::NoFile() : IoResult::Error(error);
        }
        if (::GetFileType(handle) != FILE_TYPE_DISK) {
            ::CloseHandle(handle);
            return IoResult::NoFile();  // a device or pipe is no file to read
        }
        *file = reinterpret_cast<FileHandle>(handle);
        return IoResult();
    }

    IoResult CreateNew(const PathString& path, FileHandle* file) override {
        // CREATE_NEW fails on any existing name; the reparse flag keeps a planted link
        // from being followed.
        HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            *file = kInvalidFile;
            return LastError();
        }
        *file = reinterpret_cast<FileHandle>(handle);
        return IoResult();
    }

    IoResult ReadAt(FileHandle file, std::int64_t offset, void* buffer, std::size_t size, std::size_t* got) override {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD read = 0;
        *got = 0;
        if (!::ReadFile(ToHandle(file), buffer, want, &read, &at))
            return ::GetLastError() == ERROR_HANDLE_EOF ? IoResult() : LastError();
        *got = read;
        return IoResult();
    }

    IoResult Write(FileHandle file, const void* data, std::size_t size) override {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
            DWORD put = 0;
            if (!::WriteFile(ToHandle(file), bytes, chunk, &put, nullptr) || put == 0) return LastError();
            bytes += put;
            size -= put;
        }
        return IoResult();
    }

    IoResult Size(FileHandle file, std::int64_t* size) override {
        LARGE_INTEGER known;
        if (!::GetFileSizeEx(ToHandle(file), &known)) return LastError();
        *size = known.QuadPart;
        return IoResult();
    }

    IoResult Flush(FileHandle file) override { return Done(::FlushFileBuffers(ToHandle(file)) != FALSE); }

    IoResult Close(FileHandle file) override { return Done(::CloseHandle(ToHandle(file)) != FALSE); }

    IoResult RenameNoReplace(const PathString& from, const PathString& to) override {
        // Without MOVEFILE_REPLACE_EXISTING the move fails when the new name is taken.
        return Done(
            RetryWhileShared([&] { return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED) != FALSE; }));
    }

    IoResult LinkNoReplace(const PathString& existing, const PathString& link) override {
        return Done(
            RetryWhileShared([&] { return ::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr) != FALSE; }));
    }

    IoResult ReplaceByRename(const PathString& from, const PathString& to) override {
        // One rename on the volume, never a copy; write-through makes it durable on return.
        // Windows refuses to replace a file anybody has open, even one that shares
        // deletion (a read-ahead job that the walk has abandoned may still be finishing
        // its read): that refusal is waited out like a sharing violation.
        return Done(RetryWhileShared(kAccessDeniedToo, [&] {
            return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
        }));
    }

    IoResult ExchangeNames(const PathString&, const PathString&) override {
        return IoResult::Error(ERROR_NOT_SUPPORTED);
    }

    IoResult RemoveOwnFile(const PathString& path) override { return Done(::DeleteFileW(path.c_str()) != FALSE); }

    IoResult RemoveUnusedFile(const PathString& path, const FileStamp& unchanged) override {
        // Sharing nothing, the open succeeds only while nobody else has the file open,
        // and nobody can open it while this handle stands. The file is marked for
        // deletion only once it is known to be the plain file that was looked at: a
        // handle opened to delete on close could not be told to keep it after all.
        HANDLE handle = ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return LastError();
        BY_HANDLE_FILE_INFORMATION info;
        FileStamp held;
        IoResult result = Done(::GetFileInformationByHandle(handle, &info) != FALSE);
        if (result) result = StampOf(handle, &held);
        // Anything but the plain file that was looked at is not this layer's to remove.
        const bool plain = !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
        if (result && (!plain || held != unchanged)) result = IoResult::Error(ERROR_ACCESS_DENIED);
        if (result) {
            FILE_DISPOSITION_INFO remove = {TRUE};
            result = Done(::SetFileInformationByHandle(handle, FileDispositionInfo, &remove, sizeof remove) != FALSE);
        }
        const IoResult closed = Done(::CloseHandle(handle) != FALSE);
        return result ? closed : result;
    }

    IoResult ListFolder(const PathString& path, std::vector<PathString>* names) override {
        const std::size_t separator = path.find_last_of(L"\\/");
        const PathString pattern =
            (separator == PathString::npos ? PathString(L".") : path.substr(0, separator)) + L"\\*";
        WIN32_FIND_DATAW found;
        HANDLE find = ::FindFirstFileW(pattern.c_str(), &found);
        if (find == INVALID_HANDLE_VALUE) return LastError();
        names->clear();
        do {
            const PathString name = found.cFileName;
            if (name != L"." && name != L"..") names->push_back(name);
        } while (::FindNextFileW(find, &found));
        const DWORD error = ::GetLastError();
        ::FindClose(find);
        return error == ERROR_NO_MORE_FILES ? IoResult() : IoResult::Error(error);
    }

    // No lease that a rename could go on under: a repair checks after its swap instead.
    LeaseState TryLease(const PathString&, LeaseKind, FileHandle*) override { return LeaseState::Unavailable; }
    bool LeaseBroken(FileHandle, LeaseKind) override { return false; }
    void ReleaseLease(FileHandle) override {}

    IoResult NextData(FileHandle, std::int64_t offset, std::int64_t* dataStart, std::int64_t* dataEnd) override {
        *dataStart = offset;
        *dataEnd = INT64_MAX;
        return IoResult();
    }

    IoResult WriteHole(FileHandle file, std::int64_t size) override {
        static const char zeros[64 * 1024] = {};
        while (size > 0) {
            const std::size_t chunk = size > static_cast<std::int64_t>(sizeof zeros) ? sizeof zeros
                                                                                     : static_cast<std::size_t>(size);
            if (const IoResult written = Write(file, zeros, chunk); !written) return written;
            size -= static_cast<std::int64_t>(chunk);
        }
        return IoResult();
    }

    void SyncParentDirectory(const PathString&) override {}

    IoResult GetStamp(FileHandle file, FileStamp* stamp) override { return StampOf(ToHandle(file), stamp); }

    IoResult GetStampAt(const PathString& path, FileStamp* stamp) override {
        // Attributes only: this open neither reads nor stands in anybody's way.
        HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return LastError();
        const IoResult known = StampOf(handle, stamp);
        ::CloseHandle(handle);
        return known;
    }

    bool NameTaken(const PathString& path) override {
        // The attributes of a link are its own: it is not followed.
        return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    // A new file on Windows takes the permissions of its folder, as the infected file did.
    bool CopyAttributes(FileHandle, FileHandle, std::string*) override { return true; }
};

}  // namespace

IFileSystem& RealFileSystem() {
    static CWin32FileSystem fs;
    return fs;
}

std::string SystemErrorText(std::uint32_t code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide(text ? text : L"", length);
    if (text) ::LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) wide.pop_back();
    if (wide.empty()) return "error " + std::to_string(code);
    return Utf8FromNative(wide);
}

}  // namespace maya
