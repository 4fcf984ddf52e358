#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "file_system.h"
#include "file_stamp_posix.h"
#include "unique_fd_posix.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace maya {
namespace {

int ToFd(FileHandle file) { return static_cast<int>(file); }

// The failure errno holds.
IoResult Errno() { return IoResult::Error(static_cast<std::uint32_t>(errno)); }

IoResult Done(bool done) { return done ? IoResult() : Errno(); }

std::string ParentDirectory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool SetFailure(std::string* failure, const std::string& what, int code) {
    if (failure) *failure = what + ": " + SystemErrorText(static_cast<std::uint32_t>(code));
    return false;
}

bool Unsupported(int code) { return code == ENOTSUP || code == EOPNOTSUPP; }

// Security labels are the system's to give: a new file gets its own by policy, and
// setting one may need rights that the owner of the file lacks.
bool IsSecurityLabel(const std::string& name) { return name.rfind("security.", 0) == 0; }

// The names of a file's extended attributes; false on a failure other than none being supported.
bool ListAttributes(int fd, std::vector<std::string>* names) {
    names->clear();
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return Unsupported(errno);
        std::string buffer(static_cast<std::size_t>(size), '\0');
        const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == ERANGE) continue;  // the list grew meanwhile
            return Unsupported(errno);
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const std::size_t end = buffer.find('\0', at);
            const std::size_t stop = end == std::string::npos ? static_cast<std::size_t>(got) : end;
            if (stop > at) names->push_back(buffer.substr(at, stop - at));
            at = stop + 1;
        }
        return true;
    }
}

bool ReadAttribute(int fd, const std::string& name, std::string* value) {
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) return false;
        value->assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name.c_str(), value->data(), value->size());
        if (got >= 0) {
            value->resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// The target ends with exactly the source's attributes: an access list that the new
// file inherited from its folder but the source lacks goes.
bool CopyExtendedAttributes(int from, int to, std::string* failure) {
    std::vector<std::string> sourceNames, targetNames;
    if (!ListAttributes(from, &sourceNames))
        return SetFailure(failure, "cannot list the extended attributes", errno);
    if (!ListAttributes(to, &targetNames))
        return SetFailure(failure, "cannot list the extended attributes of the clean copy", errno);
    for (const std::string& name : targetNames) {
        if (IsSecurityLabel(name) || std::find(sourceNames.begin(), sourceNames.end(), name) != sourceNames.end())
            continue;
        if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA && !Unsupported(errno))
            return SetFailure(failure, "cannot remove the extended attribute " + name, errno);
    }
    for (const std::string& name : sourceNames) {
        std::string value;
        if (!ReadAttribute(from, name, &value)) {
            if (IsSecurityLabel(name) || errno == ENODATA) continue;  // a label, or gone meanwhile
            return SetFailure(failure, "cannot read the extended attribute " + name, errno);
        }
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
            if (IsSecurityLabel(name) || Unsupported(errno)) continue;
            return SetFailure(failure, "cannot set the extended attribute " + name, errno);
        }
    }
    return true;
}


// The kernel tells a lease holder that somebody opens the file with SIGIO, whose
// default action ends the process; the holder asks instead (F_GETLEASE).
void KeepLeaseBreaksHarmless() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGIO, &ignore, nullptr);
        }
    });
}

// Opens the regular file at path for a lease, never through a link and never waiting
// for somebody else's lease; invalid with errno set (EWOULDBLOCK while another lease stands).
UniqueFd OpenForLease(int folder, const std::string& path) {
    UniqueFd fd(::openat(folder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fd;
    struct stat st;
    const bool statted = ::fstat(fd.Get(), &st) == 0;
    if (!statted || !S_ISREG(st.st_mode)) {
        if (statted) errno = EINVAL;
        fd.Reset();  // keeps errno
    }
    return fd;
}

int LeaseType(LeaseKind kind) { return kind == LeaseKind::Write ? F_WRLCK : F_RDLCK; }

LeaseState LeaseOn(int fd, LeaseKind kind) {
    KeepLeaseBreaksHarmless();
    if (::fcntl(fd, F_SETLEASE, LeaseType(kind)) == 0) return LeaseState::Held;
    return errno == EAGAIN || errno == EBUSY ? LeaseState::FileInUse : LeaseState::Unavailable;
}

// The folder that holds path, open for listing; null with errno set when it cannot be.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

UniqueDir OpenListing(int folder, const std::string& dir) {
    UniqueFd fd(::openat(folder, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return nullptr;
    UniqueDir listing(::fdopendir(fd.Get()));
    if (listing) fd.Release();  // the listing owns it now
    return listing;
}

// Names are looked up from folder: the process's current folder for whole paths, or
// a folder the walk listed, where names are plain names and links are never followed.
class CPosixFileSystem final : public IFileSystem {
public:
    CPosixFileSystem() = default;
    explicit CPosixFileSystem(int folder) : folder(folder), noFollow(O_NOFOLLOW), statNoFollow(AT_SYMLINK_NOFOLLOW) {}

    IoResult OpenRead(const PathString& path, FileHandle* file) override {
        *file = kInvalidFile;
        // Non-blocking, so that a FIFO or device bearing a Maya name cannot hang the scan;
        // only regular files are read.
        const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | noFollow;
        UniqueFd fd(::openat(folder, path.c_str(), flags | O_NONBLOCK));
        struct stat named;
        if (!fd && errno == EWOULDBLOCK && ::fstatat(folder, path.c_str(), &named, statNoFollow) == 0 &&
            S_ISREG(named.st_mode)) {
            // A lease holder (another repair, a file server) lets a blocking open through
            // once it lets go, as it must within the system's lease break time.
            fd.Reset(::openat(folder, path.c_str(), flags));
        }
        if (!fd) {
            // A name that leads nowhere (gone, a link to nothing or to itself) or to a
            // socket holds no file to read, as a device or a pipe does not.
            const bool nowhere = errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENXIO;
            return nowhere ? IoResult::NoFile() : Errno();
        }
        struct stat st;
        if (::fstat(fd.Get(), &st) != 0) return Errno();
        if (!S_ISREG(st.st_mode)) return IoResult::NoFile();  // a device or pipe is no file to read
        ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        *file = fd.Release();
        return IoResult();
    }

    IoResult CreateNew(const PathString& path, FileHandle* file) override {
        // Owner-only until the repair gives it the infected file's permissions.
        const int fd = ::openat(folder, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        *file = fd < 0 ? kInvalidFile : fd;
        return Done(fd >= 0);
    }

    IoResult ReadAt(FileHandle file, std::int64_t offset, void* buffer, std::size_t size, std::size_t* got) override {
        *got = 0;
        for (;;) {
            const ssize_t read = ::pread(ToFd(file), buffer, size, static_cast<off_t>(offset));
            if (read >= 0) {
                *got = static_cast<std::size_t>(read);
                return IoResult();
            }
            if (errno != EINTR) return Errno();
        }
    }

    IoResult Write(FileHandle file, const void* data, std::size_t size) override {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t put = ::write(ToFd(file), bytes, size);
            if (put < 0) {
                if (errno == EINTR) continue;
                return Errno();
            }
            bytes += put;
            size -= static_cast<std::size_t>(put);
        }
        return IoResult();
    }

    IoResult Size(FileHandle file, std::int64_t* size) override {
        struct stat st;
        if (::fstat(ToFd(file), &st) != 0) return Errno();
        *size = static_cast<std::int64_t>(st.st_size);
        return IoResult();
    }

    IoResult Flush(FileHandle file) override { return Done(::fsync(ToFd(file)) == 0); }

    IoResult Close(FileHandle file) override { return Done(::close(ToFd(file)) == 0); }

    IoResult RenameNoReplace(const PathString& from, const PathString& to) override {
        if (::syscall(SYS_renameat2, folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0)
            return IoResult();
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Errno();
        // A file system without no-replace renames: a hard link refuses an existing name too.
        if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return Errno();
        if (::unlinkat(folder, from.c_str(), 0) != 0) {
            const IoResult failed = Errno();
            ::unlinkat(folder, to.c_str(), 0);
            return failed;
        }
        return IoResult();
    }

    IoResult LinkNoReplace(const PathString& existing, const PathString& link) override {
        return Done(::linkat(folder, existing.c_str(), folder, link.c_str(), 0) == 0);
    }

    IoResult ReplaceByRename(const PathString& from, const PathString& to) override {
        return Done(::renameat(folder, from.c_str(), folder, to.c_str()) == 0);
    }

    IoResult ExchangeNames(const PathString& a, const PathString& b) override {
        return Done(::syscall(SYS_renameat2, folder, a.c_str(), folder, b.c_str(), RENAME_EXCHANGE) == 0);
    }

    IoResult RemoveOwnFile(const PathString& path) override { return Done(::unlinkat(folder, path.c_str(), 0) == 0); }

    IoResult RemoveUnusedFile(const PathString& path, const FileStamp& unchanged) override {
        const UniqueFd fd = OpenForLease(folder, path);
        if (!fd) return Errno();
        // Only a lease tells that nobody has the file open; without one it stays. Under
        // it nobody can write, so the file removed is the one that was looked at.
        if (LeaseOn(fd.Get(), LeaseKind::Write) != LeaseState::Held) return Errno();
        struct stat held, named;
        const bool removed = ::fstat(fd.Get(), &held) == 0 && StampOf(held) == unchanged &&
                             ::fstatat(folder, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                             held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
                             ::unlinkat(folder, path.c_str(), 0) == 0;
        const IoResult result = Done(removed);
        ::fcntl(fd.Get(), F_SETLEASE, F_UNLCK);
        return result;
    }

    IoResult ListFolder(const PathString& path, std::vector<PathString>* names) override {
        const UniqueDir dir = OpenListing(folder, ParentDirectory(path));
        if (!dir) return Errno();
        names->clear();
        errno = 0;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names->push_back(name);
        }
        return Done(errno == 0);
    }

    LeaseState TryLease(const PathString& path, LeaseKind kind, FileHandle* lease) override {
        UniqueFd fd = OpenForLease(folder, path);
        if (!fd) return errno == EWOULDBLOCK ? LeaseState::FileInUse : LeaseState::Unavailable;
        const LeaseState state = LeaseOn(fd.Get(), kind);
        if (state == LeaseState::Held) *lease = fd.Release();
        return state;
    }

    bool LeaseBroken(FileHandle lease, LeaseKind kind) override {
        // While somebody waits to open the file, the lease reads as what it is broken to.
        return ::fcntl(ToFd(lease), F_GETLEASE) != LeaseType(kind);
    }

    void ReleaseLease(FileHandle lease) override {
        ::fcntl(ToFd(lease), F_SETLEASE, F_UNLCK);
        ::close(ToFd(lease));
    }

    IoResult NextData(FileHandle file, std::int64_t offset, std::int64_t* dataStart, std::int64_t* dataEnd) override {
        const off_t start = ::lseek(ToFd(file), static_cast<off_t>(offset), SEEK_DATA);
        if (start < 0) {
            if (errno == ENXIO) {  // nothing but a hole up to the end
                std::int64_t size = 0;
                if (const IoResult sized = Size(file, &size); !sized) return sized;
                *dataStart = *dataEnd = std::max(size, offset);
                return IoResult();
            }
            // A file system that does not tell holes: all of it is data.
            *dataStart = offset;
            *dataEnd = std::numeric_limits<std::int64_t>::max();
            return IoResult();
        }
        const off_t end = ::lseek(ToFd(file), start, SEEK_HOLE);
        *dataStart = start;
        *dataEnd = end < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(end);
        return IoResult();
    }

    IoResult WriteHole(FileHandle file, std::int64_t size) override {
        // The file grows to the new position, so that a hole at the end counts too.
        const off_t end = ::lseek(ToFd(file), static_cast<off_t>(size), SEEK_CUR);
        return Done(end >= 0 && ::ftruncate(ToFd(file), end) == 0);
    }

    void SyncParentDirectory(const PathString& path) override {
        if (folder != AT_FDCWD && path.find('/') == PathString::npos) {
            ::fsync(folder);
            return;
        }
        const UniqueFd fd(::openat(folder, ParentDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd) ::fsync(fd.Get());
    }

    IoResult GetStamp(FileHandle file, FileStamp* stamp) override {
        struct stat st;
        if (::fstat(ToFd(file), &st) != 0) return Errno();
        *stamp = StampOf(st);
        return IoResult();
    }

    IoResult GetStampAt(const PathString& path, FileStamp* stamp) override {
        struct stat st;
        if (::fstatat(folder, path.c_str(), &st, statNoFollow) != 0) return Errno();
        *stamp = StampOf(st);
        return IoResult();
    }

    bool NameTaken(const PathString& path) override {
        struct stat st;
        return ::fstatat(folder, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    bool CopyAttributes(FileHandle from, FileHandle to, std::string* failure) override {
        struct stat source, target;
        if (::fstat(ToFd(from), &source) != 0 || ::fstat(ToFd(to), &target) != 0)
            return SetFailure(failure, "cannot read the owner and permissions", errno);
        // Owner first: a change of owner clears set-id bits and file capabilities,
        // which the steps after it set again.
        if ((source.st_uid != target.st_uid || source.st_gid != target.st_gid) &&
            ::fchown(ToFd(to), source.st_uid, source.st_gid) != 0)
            return SetFailure(failure, "cannot set the owner and group", errno);
        // Attributes before the permission bits: a read-only mode would refuse them.
        if (!CopyExtendedAttributes(ToFd(from), ToFd(to), failure)) return false;
        if (::fchmod(ToFd(to), source.st_mode & 07777) != 0)
            return SetFailure(failure, "cannot set the permission bits", errno);
        return true;
    }

    std::unique_ptr<IFileSystem> InFolder(FileHandle listed) override {
        return std::make_unique<CPosixFileSystem>(ToFd(listed));
    }

    std::uint64_t CountSiblingNames(FileHandle file, const PathString& path, const PathString& suffix) override {
        struct stat own;
        if (::fstat(ToFd(file), &own) != 0) return 0;
        const UniqueDir listing = OpenListing(folder, ParentDirectory(path));
        if (!listing) return 0;
        std::uint64_t count = 0;
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::size_t length = std::strlen(entry->d_name);
            struct stat st;
            if (length > suffix.size() && suffix.compare(0, suffix.size(), entry->d_name + length - suffix.size()) == 0 &&
                ::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_dev == own.st_dev && st.st_ino == own.st_ino)
                ++count;
        }
        return count;
    }

private:
    int folder = AT_FDCWD;
    int noFollow = 0;      // O_NOFOLLOW when reading in a listed folder
    int statNoFollow = 0;  // AT_SYMLINK_NOFOLLOW likewise
};

}  // namespace

FileStamp StampOf(const struct stat& st) {
    FileStamp stamp;
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.volume = static_cast<std::uint64_t>(st.st_dev);
    stamp.index = static_cast<std::uint64_t>(st.st_ino);
    stamp.links = static_cast<std::uint64_t>(st.st_nlink);
    return stamp;
}

IFileSystem& RealFileSystem() {
    static CPosixFileSystem fs;
    return fs;
}

std::string SystemErrorText(std::uint32_t code) {
    char buffer[256];
    // The GNU strerror_r returns its text, which need not be in the buffer.
    return ::strerror_r(static_cast<int>(code), buffer, sizeof buffer);
}

}  // namespace maya
