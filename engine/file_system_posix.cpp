#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "file_system.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace maya {
namespace {

int ToFd(FileHandle file) { return static_cast<int>(file); }

std::string ParentDirectory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

class PosixFileSystem final : public FileSystem {
public:
    FileHandle OpenRead(const PathString& path) override {
        // Non-blocking, so that a FIFO or device bearing a Maya name cannot hang the scan;
        // only regular files are read.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return kInvalidFile;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return kInvalidFile;
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        return fd;
    }

    FileHandle CreateNew(const PathString& path) override {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        return fd < 0 ? kInvalidFile : fd;
    }

    std::int64_t ReadAt(FileHandle file, std::int64_t offset, void* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t got = ::pread(ToFd(file), buffer, size, static_cast<off_t>(offset));
            if (got >= 0) return got;
            if (errno != EINTR) return -1;
        }
    }

    bool Write(FileHandle file, const void* data, std::size_t size) override {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t put = ::write(ToFd(file), bytes, size);
            if (put < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            bytes += put;
            size -= static_cast<std::size_t>(put);
        }
        return true;
    }

    std::int64_t Size(FileHandle file) override {
        struct stat st;
        return ::fstat(ToFd(file), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
    }

    bool Flush(FileHandle file) override { return ::fsync(ToFd(file)) == 0; }

    bool Close(FileHandle file) override { return ::close(ToFd(file)) == 0; }

    bool RenameNoReplace(const PathString& from, const PathString& to) override {
        if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
        // A file system without no-replace renames: a hard link refuses an existing name too.
        if (::link(from.c_str(), to.c_str()) != 0) return false;
        if (::unlink(from.c_str()) != 0) {
            ::unlink(to.c_str());
            return false;
        }
        return true;
    }

    bool RemoveOwnFile(const PathString& path) override { return ::unlink(path.c_str()) == 0; }

    void SyncParentDirectory(const PathString& path) override {
        const int fd = ::open(ParentDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        ::fsync(fd);
        ::close(fd);
    }
};

}  // namespace

FileSystem& RealFileSystem() {
    static PosixFileSystem fs;
    return fs;
}

}  // namespace maya
