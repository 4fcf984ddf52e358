#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/file_system.h"
#include "listed_folder.h"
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
    if (error == ESTALE || (noFollow && (error == ELOOP || error == ENOTDIR)))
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
            std::lock_guard<std::mutex> lock(mutex_);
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
        const int follow = folder.parent && !folder.isLink ? O_NOFOLLOW : 0;
        const int fd = ::openat(base, folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | follow);
        *error = errno;
        if (folder.parent) Release(*folder.parent);
        if (fd < 0) {
            *failure = ReachFailure(*error, follow != 0);
            return -1;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            *error = errno;
            *failure = SystemErrorText(*error);
            ::close(fd);
            return -1;
        }
        const DirIdentity identity = IdentityOf(st);
        std::lock_guard<std::mutex> lock(mutex_);
        if (folder.identityKnown && !(identity == folder.identity)) {
            ::close(fd);
            *error = ESTALE;
            *failure = ReachFailure(*error, true);
            return -1;
        }
        folder.identity = identity;
        folder.identityKnown = true;
        if (folder.fd >= 0) {
            ::close(fd);  // another thread opened it meanwhile
            TakeFromKept(folder);
        } else {
            folder.fd = fd;
            ++open_;
        }
        ++folder.users;
        KeepWithinLimit();
        return folder.fd;
    }

    void Release(ListedFolder& folder) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--folder.users > 0 || folder.fd < 0) return;
        folder.kept = kept_.insert(kept_.end(), &folder);
        folder.isKept = true;
        KeepWithinLimit();
    }

    // The folder is no more: its handle goes.
    void Forget(ListedFolder& folder) {
        std::lock_guard<std::mutex> lock(mutex_);
        TakeFromKept(folder);
        if (folder.fd >= 0) {
            ::close(folder.fd);
            --open_;
        }
    }

    bool KnownIdentity(ListedFolder& folder, DirIdentity* identity) {
        std::lock_guard<std::mutex> lock(mutex_);
        *identity = folder.identity;
        return folder.identityKnown;
    }

    void SetLimit(std::size_t limit) {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = limit;
        KeepWithinLimit();
    }

private:
    void TakeFromKept(ListedFolder& folder) {
        if (!folder.isKept) return;
        kept_.erase(folder.kept);
        folder.isKept = false;
    }

    void KeepWithinLimit() {
        while (open_ > limit_ && !kept_.empty()) {
            ListedFolder* oldest = kept_.front();
            kept_.pop_front();
            oldest->isKept = false;
            ::close(oldest->fd);
            oldest->fd = -1;
            --open_;
        }
    }

    std::mutex mutex_;
    std::list<ListedFolder*> kept_;  // least recently used first
    std::size_t open_ = 0;
    std::size_t limit_ = kDefaultOpenFolderLimit;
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
        : folder_(folder) {
        std::string ignoredFailure;
        int ignoredError = 0;
        fd = OpenFolders().Use(*folder_, failure ? failure : &ignoredFailure, error ? error : &ignoredError);
    }
    ~CFolderInUse() {
        if (fd >= 0) OpenFolders().Release(*folder_);
    }
    CFolderInUse(const CFolderInUse&) = delete;
    CFolderInUse& operator=(const CFolderInUse&) = delete;

    int fd = -1;

private:
    std::shared_ptr<ListedFolder> folder_;
};

PathString JoinPath(const PathString& dir, const char* name) {
    PathString full = dir;
    if (full.empty() || full.back() != '/') full.push_back('/');
    full += name;
    return full;
}

bool StatIsDirectory(const PathString& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ReadEntries(DIR* stream, const PathString& dir, const std::shared_ptr<ListedFolder>& folder,
                 std::vector<FileInfo>* list, std::string* failure) {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry) {
            if (errno != 0) *failure = SystemErrorText(static_cast<std::uint32_t>(errno));
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // The entry type comes with the listing; only links and file systems that
        // do not give it cost a stat.
        bool isDirectory = entry->d_type == DT_DIR;
        bool isLink = entry->d_type == DT_LNK;
        struct stat st;
        if (entry->d_type == DT_UNKNOWN && ::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            isDirectory = S_ISDIR(st.st_mode);
            isLink = S_ISLNK(st.st_mode);
        }
        if (isLink) isDirectory = ::fstatat(::dirfd(stream), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        list->emplace_back();
        FileInfo& info = list->back();
        MakeFileInfo(JoinPath(dir, entry->d_name), isDirectory ? kDirectoryAttribute : 0, &info);
        info.folder = folder;
        info.isLink = isLink;
    }
}

// The open folder at a canonical path, reached from the root without following any link.
int OpenCanonicalFolder(const PathString& dir, std::string* failure) {
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t at = 0; fd >= 0 && at < dir.size();) {
        std::size_t end = dir.find('/', at);
        if (end == PathString::npos) end = dir.size();
        if (end > at) {
            const int next = ::openat(fd, dir.substr(at, end - at).c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
            const int error = errno;
            ::close(fd);
            fd = next;
            errno = error;
        }
        at = end + 1;
    }
    if (fd < 0 && failure) *failure = ReachFailure(errno, true);
    return fd;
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

void SetOpenFolderLimit(std::size_t limit) { OpenFolders().SetLimit(limit); }


bool WithContentFile(FileSystem& files, const FileInfo& entry,
                     const std::function<void(FileSystem& fs, const PathString& name)>& work, std::string* failure) {
    if (!entry.linkTarget.empty()) {
        // A link's target is reached through its canonical path, never through another link.
        const std::size_t slash = entry.linkTarget.rfind('/');
        const int fd = OpenCanonicalFolder(entry.linkTarget.substr(0, slash), failure);
        if (fd < 0) return false;
        // Closed however work ends, by a throw too.
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } const closer{fd};
        const std::unique_ptr<FileSystem> inFolder = files.InFolder(fd);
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
    const std::unique_ptr<FileSystem> inFolder = files.InFolder(folder.fd);
    if (inFolder)
        work(*inFolder, entry.name);
    else
        work(files, entry.path);
    return true;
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
    // The listing reads through a handle of its own (a copy: no request to the file
    // system); the folder's stays for the files in it.
    const int listingFd = ::fcntl(open.fd, F_DUPFD_CLOEXEC, 0);
    DIR* stream = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
    if (!stream) {
        *failure = SystemErrorText(static_cast<std::uint32_t>(errno));
        if (listingFd >= 0) ::close(listingFd);
        return known;
    }
    ReadEntries(stream, trimmed.path, folder, list, failure);
    ::closedir(stream);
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

bool ResolveFileEntry(const FileInfo& entry, DirIdentity* identity, PathString* linkTarget) {
    linkTarget->clear();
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
        PathString target = CanonicalTarget(entry, folder ? folder->fd : -1);
        if (target.empty() || ::stat(target.c_str(), &st) != 0) return false;
        if (S_ISREG(st.st_mode)) *linkTarget = std::move(target);
    }
    *identity = IdentityOf(st);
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
