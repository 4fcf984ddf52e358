#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/file_stamp_posix.h"
#include "engine/file_system.h"
#include "engine/unique_fd_posix.h"
#include "listed_folder.h"
#include "open_beneath_posix.h"
#include "walk.h"
#include "walk_platform.h"

namespace maya {

// How to reach a listed folder again and, while it is kept open, its handle.
struct ListedFolder {
    std::shared_ptr<ListedFolder> parent;  // null: reached by its whole path
    PathString name;                       // in parent, or the whole path
    bool isLink = false;                   // listed as a link to a folder, which is followed
    // The rest under the open folders' lock.
    bool identityKnown = false;  // from the first open; every later one must find the same folder
    DirIdentity identity;
    int fd = -1;
    int users = 0;
    bool isKept = false;  // open and unused, in the kept list
    std::list<ListedFolder*>::iterator kept;
    ~ListedFolder();
};

namespace {

// Why a folder could not be opened; noFollow when a link in its place was refused.
std::string ReachFailure(int error, bool noFollow) {
    if (error == ENOENT) return "the folder is gone";
    if (error == ESTALE || (noFollow && (error == ELOOP || error == ENOTDIR || error == EXDEV)))
        return "the folder was moved or replaced since it was listed";
    return SystemErrorText(static_cast<std::uint32_t>(error));
}

DirIdentity IdentityOf(const struct stat& st) {
    return DirIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The handles of listed folders: a folder is opened when first used, kept open while
// in use and afterwards as long as the limit allows, least recently used closed first.
class COpenFolders {
public:
    // The folder's handle, open until Release; -1 when the folder cannot be reached as
    // it was listed, with *failure and *error (errno) saying why.
    int Use(ListedFolder& folder, std::string* failure, int* error) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (folder.fd >= 0) {
                TakeFromKept(folder);
                ++folder.users;
                return folder.fd;
            }
        }
        int base = AT_FDCWD;
        if (folder.parent) {
            base = Use(*folder.parent, failure, error);
            if (base < 0) return -1;
        }
        // Below its parent a folder is reached through a link only where it was listed as one.
        const bool beneath = folder.parent && !folder.isLink;
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOCTTY;
        UniqueFd fd(beneath ? OpenBeneath(base, folder.name, kFlags)
                            : ::openat(base, folder.name.c_str(), kFlags | O_CLOEXEC));
        *error = errno;
        if (folder.parent) Release(*folder.parent);
        if (!fd) {
            *failure = ReachFailure(*error, beneath);
            return -1;
        }
        struct stat st;
        if (::fstat(fd.Get(), &st) != 0) {
            *error = errno;
            *failure = SystemErrorText(*error);
            return -1;
        }
        const DirIdentity identity = IdentityOf(st);
        std::lock_guard<std::mutex> lock(mutex);
        if (folder.identityKnown && !(identity == folder.identity)) {
            *error = ESTALE;
            *failure = ReachFailure(*error, true);
            return -1;
        }
        folder.identity = identity;
        folder.identityKnown = true;
        if (folder.fd >= 0) {
            TakeFromKept(folder);  // another thread opened it meanwhile; ours goes
        } else {
            folder.fd = fd.Release();
            ++openCount;
        }
        ++folder.users;
        KeepWithinLimit();
        return folder.fd;
    }

    void Release(ListedFolder& folder) {
        std::lock_guard<std::mutex> lock(mutex);
        if (--folder.users > 0 || folder.fd < 0) return;
        folder.kept = kept.insert(kept.end(), &folder);
        folder.isKept = true;
        KeepWithinLimit();
    }

    // The folder is no more: its handle goes.
    void Forget(ListedFolder& folder) {
        std::lock_guard<std::mutex> lock(mutex);
        TakeFromKept(folder);
        if (folder.fd >= 0) {
            ::close(folder.fd);
            --openCount;
        }
    }

    bool KnownIdentity(ListedFolder& folder, DirIdentity* identity) {
        std::lock_guard<std::mutex> lock(mutex);
        *identity = folder.identity;
        return folder.identityKnown;
    }

    void SetLimit(std::size_t limit) {
        std::lock_guard<std::mutex> lock(mutex);
        openLimit = limit;
        KeepWithinLimit();
    }

private:
    void TakeFromKept(ListedFolder& folder) {
        if (!folder.isKept) return;
        kept.erase(folder.kept);
        folder.isKept = false;
    }

    void KeepWithinLimit() {
        while (openCount > openLimit && !kept.empty()) {
            ListedFolder* oldest = kept.front();
            kept.pop_front();
            oldest->isKept = false;
            ::close(oldest->fd);
            oldest->fd = -1;
            --openCount;
        }
    }

    std::mutex mutex;
    std::list<ListedFolder*> kept;  // least recently used first
    std::size_t openCount = 0;
    std::size_t openLimit = kDefaultOpenFolderLimit;
};

// Never destroyed: folders held by objects that outlive it at exit still let go of it.
COpenFolders& OpenFolders() {
    static COpenFolders* folders = new COpenFolders;
    return *folders;
}

// A listed folder in use for the life of the object; fd is -1 when it could not be reached.
class CFolderInUse {
public:
    CFolderInUse(const std::shared_ptr<ListedFolder>& folder, std::string* failure = nullptr, int* error = nullptr)
        : folder(folder) {
        std::string ignoredFailure;
        int ignoredError = 0;
        fd = OpenFolders().Use(*folder, failure ? failure : &ignoredFailure, error ? error : &ignoredError);
    }
    ~CFolderInUse() {
        if (fd >= 0) OpenFolders().Release(*folder);
    }
    CFolderInUse(const CFolderInUse&) = delete;
    CFolderInUse& operator=(const CFolderInUse&) = delete;

    int fd = -1;

private:
    std::shared_ptr<ListedFolder> folder;
};

bool StatIsDirectory(const PathString& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the entries of the open folder fd, which nobody has read from yet, straight
// from the kernel into one buffer: no second handle and no stream, as find(1) reads.
void ReadEntries(int fd, const PathString& dir, const std::shared_ptr<ListedFolder>& folder,
                 std::vector<FileInfo>* list, std::string* failure) {
    const PathString prefix = dir.empty() || dir.back() != '/' ? dir + '/' : dir;
    alignas(dirent64) char buffer[32 * 1024];
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0) *failure = SystemErrorText(static_cast<std::uint32_t>(errno));
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            // The entry type comes with the listing; only links and file systems that
            // do not give it cost a stat.
            bool isDirectory = entry->d_type == DT_DIR;
            bool isLink = entry->d_type == DT_LNK;
            struct stat st;
            if (entry->d_type == DT_UNKNOWN && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                isDirectory = S_ISDIR(st.st_mode);
                isLink = S_ISLNK(st.st_mode);
            }
            if (isLink) isDirectory = ::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            FileInfo& info = list->emplace_back();
            // As MakeFileInfo makes it; a listed name holds no separator to trim.
            const std::size_t length = std::strlen(name);
            info.path.reserve(prefix.size() + length);
            info.path.append(prefix).append(name, length);
            info.name.assign(name, length);
            info.kind = isDirectory ? Directory : File;
            info.folder = folder;
            info.isLink = isLink;
        }
    }
}

// The open folder at a canonical path, reached from the root without following any link.
UniqueFd OpenCanonicalFolder(const PathString& dir, std::string* failure) {
    const UniqueFd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::size_t first = dir.find_first_not_of('/');
    UniqueFd fd(!top ? -1
                     : OpenBeneath(top.Get(), first == PathString::npos ? PathString() : dir.substr(first),
                                   O_RDONLY | O_DIRECTORY | O_NOCTTY));
    if (!fd && failure) *failure = ReachFailure(errno, true);
    return fd;
}

// One name at a time, for kernels without openat2.
int OpenBeneathStepwise(int folder, const std::string& path, int flags) {
    UniqueFd fd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    for (std::size_t at = 0; fd && at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(at, end - at);
        const bool last = path.find_first_not_of('/', end) == std::string::npos;
        at = end + 1;
        if (name.empty() || name == ".") {
            if (!last) continue;
            // The folder itself, opened anew with the flags asked for.
            fd.Reset(::openat(fd.Get(), ".", flags | O_CLOEXEC));
            return fd.Release();
        }
        if (name == "..") {
            errno = EXDEV;
            return -1;
        }
        fd.Reset(::openat(fd.Get(), name.c_str(),
                          last ? flags | O_NOFOLLOW | O_CLOEXEC : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (last) return fd.Release();
    }
    return fd.Release();
}

// The canonical path of the file a link in an open folder leads to. realpath takes whole
// paths; past the path limit the link is named through the folder's handle instead.
PathString CanonicalTarget(const FileInfo& entry, int folderFd) {
    char* resolved = ::realpath(entry.path.c_str(), nullptr);
    if (!resolved && errno == ENAMETOOLONG && folderFd >= 0)
        resolved = ::realpath(("/proc/self/fd/" + std::to_string(folderFd) + "/" + entry.name).c_str(), nullptr);
    if (!resolved) return PathString();  // a link to nothing, or a loop of links
    PathString target = resolved;
    ::free(resolved);
    return target;
}

}  // namespace

ListedFolder::~ListedFolder() { OpenFolders().Forget(*this); }

int OpenBeneath(int folder, const std::string& path, int flags) {
    if (!path.empty() && path[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    static std::atomic<bool> noOpenat2{false};
    if (!noOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const char* name = path.empty() ? "." : path.c_str();
        for (int tries = 0; tries < 8; ++tries) {
            const long fd = ::syscall(SYS_openat2, folder, name, &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            // EAGAIN: a rename elsewhere raced the lookup, which the kernel would not vouch for.
            if (errno != EAGAIN) break;
        }
        if (errno != ENOSYS && errno != EPERM && errno != EAGAIN) return -1;
        if (errno == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);  // an older kernel
    }
    return OpenBeneathStepwise(folder, path, flags);
}

void SetOpenFolderLimit(std::size_t limit) { OpenFolders().SetLimit(limit); }


namespace {

// The file system or the reader in a listed folder, of the same kind as files.
std::unique_ptr<IFileSystem> InFolderOf(IFileSystem& files, int fd) { return files.InFolder(fd); }
std::unique_ptr<IFileReader> InFolderOf(IFileReader& files, int fd) { return files.ReaderInFolder(fd); }

template <typename Files>
bool WithContentFileIn(Files& files, const FileInfo& entry,
                       const std::function<void(Files& fs, const PathString& name)>& work, std::string* failure) {
    if (!entry.linkTarget.empty()) {
        // A link's target is reached through its canonical path, never through another link.
        const std::size_t slash = entry.linkTarget.rfind('/');
        // Closed however work ends, by a throw too.
        const UniqueFd fd = OpenCanonicalFolder(entry.linkTarget.substr(0, slash), failure);
        if (!fd) return false;
        const auto inFolder = InFolderOf(files, fd.Get());
        if (inFolder)
            work(*inFolder, entry.linkTarget.substr(slash + 1));
        else
            work(files, entry.linkTarget);
        return true;
    }
    if (!entry.folder) {
        work(files, entry.path);
        return true;
    }
    const CFolderInUse folder(entry.folder, failure);
    if (folder.fd < 0) return false;
    const auto inFolder = InFolderOf(files, folder.fd);
    if (inFolder)
        work(*inFolder, entry.name);
    else
        work(files, entry.path);
    return true;
}

}  // namespace

bool WithContentFile(IFileSystem& files, const FileInfo& entry,
                     const std::function<void(IFileSystem& fs, const PathString& name)>& work, std::string* failure) {
    return WithContentFileIn(files, entry, work, failure);
}

bool WithContentFile(IFileReader& files, const FileInfo& entry,
                     const std::function<void(IFileReader& fs, const PathString& name)>& work, std::string* failure) {
    return WithContentFileIn(files, entry, work, failure);
}

void AnchorBelow(const PathString& root, std::vector<FileInfo>* files) {
    FileInfo top;
    MakeFileInfo(root, kDirectoryAttribute, &top);
    const PathString prefix = top.path == "/" ? top.path : top.path + "/";
    auto rootFolder = std::make_shared<ListedFolder>();
    rootFolder->name = top.path;
    std::unordered_map<PathString, std::shared_ptr<ListedFolder>> folders{{top.path, rootFolder}};
    for (FileInfo& file : *files) {
        if (file.folder || file.path.size() <= prefix.size() || file.path.compare(0, prefix.size(), prefix) != 0)
            continue;
        // The folders on the way, made once for all the files in them.
        std::shared_ptr<ListedFolder> folder = rootFolder;
        for (std::size_t at = prefix.size();;) {
            const std::size_t slash = file.path.find('/', at);
            if (slash == PathString::npos) break;
            std::shared_ptr<ListedFolder>& known = folders[file.path.substr(0, slash)];
            if (!known) {
                known = std::make_shared<ListedFolder>();
                known->parent = folder;
                known->name = file.path.substr(at, slash - at);
            }
            folder = known;
            at = slash + 1;
        }
        file.folder = std::move(folder);
    }
}

bool GetFolderIdentityBelow(const PathString& root, const PathString& folder, bool followLinks,
                            DirIdentity* identity, bool* gone) {
    *gone = false;
    FileInfo top, below;
    MakeFileInfo(root, kDirectoryAttribute, &top);
    MakeFileInfo(folder, kDirectoryAttribute, &below);
    if (below.path.compare(0, top.path.size(), top.path) != 0) return false;
    std::size_t at = top.path.size();
    while (at < below.path.size() && below.path[at] == '/') ++at;
    UniqueFd fd;
    if (followLinks) {
        fd.Reset(::open(below.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    } else {
        const UniqueFd rootFd(::open(top.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
        if (rootFd) fd.Reset(OpenBeneath(rootFd.Get(), below.path.substr(at), O_RDONLY | O_DIRECTORY | O_NOCTTY));
    }
    if (!fd) {
        *gone = errno == ENOENT;
        return false;
    }
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return false;
    *identity = IdentityOf(st);
    return true;
}

void ListDirectory(const PathChar* dir, std::vector<FileInfo>* list) {
    std::string ignored;
    ListDirectoryReporting(dir, list, &ignored);
}

void ListDirectoryReporting(const PathChar* dir, std::vector<FileInfo>* list, std::string* failure) {
    failure->clear();
    if (!dir || !list) return;
    list->clear();
    if (!*dir) return;
    FileInfo folder;
    MakeFileInfo(dir, kDirectoryAttribute, &folder);
    DirIdentity identity;
    ListDirectoryIdentified(folder, {}, list, failure, &identity);
}

bool ListDirectoryIdentified(const FileInfo& dir, const std::vector<std::uint64_t>& skippedDevices,
                             std::vector<FileInfo>* list, std::string* failure, DirIdentity* identity) {
    failure->clear();
    list->clear();
    if (dir.path.empty()) return false;
    FileInfo trimmed;
    MakeFileInfo(dir.path, kDirectoryAttribute, &trimmed);
    auto folder = std::make_shared<ListedFolder>();
    if (dir.folder) {
        folder->parent = dir.folder;
        folder->name = dir.name;
        folder->isLink = dir.isLink;
    } else {
        folder->name = trimmed.path;
    }
    std::string reason;
    int error = 0;
    const CFolderInUse open(folder, &reason, &error);
    if (open.fd < 0) {
        // A folder removed, or a link changed, since its parent was listed holds nothing.
        if (error != ENOENT && error != ENOTDIR) *failure = reason;
        return GetContentIdentity(dir, identity);
    }
    const bool known = OpenFolders().KnownIdentity(*folder, identity);
    if (known && std::find(skippedDevices.begin(), skippedDevices.end(), identity->device) != skippedDevices.end())
        return known;
    // The folder was opened just now for this listing, so its handle reads from the
    // first entry; it stays open for the files in it.
    ReadEntries(open.fd, trimmed.path, folder, list, failure);
    return known;
}

bool GetDirectoryIdentity(const PathString& path, DirIdentity* identity) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    *identity = IdentityOf(st);
    return true;
}

bool GetContentIdentity(const FileInfo& entry, DirIdentity* identity) {
    if (!entry.linkTarget.empty() || !entry.folder) return GetDirectoryIdentity(ContentPath(entry), identity);
    const CFolderInUse folder(entry.folder);
    struct stat st;
    if (folder.fd < 0 || ::fstatat(folder.fd, entry.name.c_str(), &st, entry.isLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    *identity = IdentityOf(st);
    return true;
}

bool ResolveFileEntry(const FileInfo& entry, DirIdentity* identity, PathString* linkTarget, bool* notRegular,
                      std::string* notFollowed, FileStamp* stamp) {
    linkTarget->clear();
    *notRegular = false;
    notFollowed->clear();
    if (stamp) stamp->size = -1;
    if (entry.path.empty()) return false;
    struct stat st;
    std::optional<CFolderInUse> folder;
    if (entry.folder) {
        folder.emplace(entry.folder);
        if (folder->fd < 0 || ::fstatat(folder->fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    } else if (::lstat(entry.path.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        const uid_t linkOwner = st.st_uid;
        PathString target = CanonicalTarget(entry, folder ? folder->fd : -1);
        if (target.empty() || ::stat(target.c_str(), &st) != 0) return false;
        if (S_ISREG(st.st_mode)) *linkTarget = std::move(target);
        if (::geteuid() == 0 && linkOwner != 0 && linkOwner != st.st_uid) {
            // Named, so that the caller can tell whether it would have been read at all.
            *notFollowed = "not followed: a link of another owner (user " + std::to_string(linkOwner) +
                           ") to a file of user " + std::to_string(st.st_uid);
            *notRegular = !S_ISREG(st.st_mode);
            return false;
        }
    }
    *notRegular = !S_ISREG(st.st_mode);
    *identity = IdentityOf(st);
    if (stamp && S_ISREG(st.st_mode)) *stamp = StampOf(st);
    return true;
}

bool GetPlainFolderHints(const PathString& path, FolderHints* hints) {
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Most Linux file systems count "." and each subfolder's ".." as links; btrfs says 1.
    hints->subfolders = st.st_nlink > 2 ? static_cast<std::uint64_t>(st.st_nlink) - 2 : 0;
    // ext4 and NFS give the bytes the entries take, some 32 for a short name; tmpfs 20.
    // A small folder still takes one 4 KiB block, so small sizes say nothing.
    hints->entries = st.st_size > 4096 ? static_cast<std::uint64_t>(st.st_size) / 32 : 0;
    return true;
}

bool IsDirectoryPath(const PathString& path) { return StatIsDirectory(path); }

bool GetPathAttributes(const PathString& path, std::uint32_t* attributes) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    *attributes = S_ISDIR(st.st_mode) ? kDirectoryAttribute : 0;
    return true;
}

}  // namespace maya
