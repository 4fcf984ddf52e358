#include <windows.h>

#include "file_system.h"

namespace maya {
namespace {

HANDLE ToHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
FileHandle FromHandle(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(handle);
}

class Win32FileSystem final : public FileSystem {
public:
    FileHandle OpenRead(const PathString& path) override {
        HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return kInvalidFile;
        if (::GetFileType(handle) != FILE_TYPE_DISK) {
            ::CloseHandle(handle);
            return kInvalidFile;
        }
        return FromHandle(handle);
    }

    FileHandle CreateNew(const PathString& path) override {
        // CREATE_NEW fails on any existing name; the reparse flag keeps a planted link
        // from being followed.
        HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        return FromHandle(handle);
    }

    std::int64_t ReadAt(FileHandle file, std::int64_t offset, void* buffer, std::size_t size) override {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD got = 0;
        if (!::ReadFile(ToHandle(file), buffer, want, &got, &at))
            return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
        return got;
    }

    bool Write(FileHandle file, const void* data, std::size_t size) override {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
            DWORD put = 0;
            if (!::WriteFile(ToHandle(file), bytes, chunk, &put, nullptr) || put == 0) return false;
            bytes += put;
            size -= put;
        }
        return true;
    }

    std::int64_t Size(FileHandle file) override {
        LARGE_INTEGER size;
        return ::GetFileSizeEx(ToHandle(file), &size) ? size.QuadPart : -1;
    }

    bool Flush(FileHandle file) override { return ::FlushFileBuffers(ToHandle(file)) != FALSE; }

    bool Close(FileHandle file) override { return ::CloseHandle(ToHandle(file)) != FALSE; }

    bool RenameNoReplace(const PathString& from, const PathString& to) override {
        // Without MOVEFILE_REPLACE_EXISTING the move fails when the new name is taken.
        return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED) != FALSE;
    }

    bool RemoveOwnFile(const PathString& path) override { return ::DeleteFileW(path.c_str()) != FALSE; }

    void SyncParentDirectory(const PathString&) override {}
};

}  // namespace

FileSystem& RealFileSystem() {
    static Win32FileSystem fs;
    return fs;
}

}  // namespace maya
