#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "engine/file_system.h"
#include "walk.h"
#include "walk_platform.h"

namespace maya {
namespace {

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

void ReadEntries(DIR* stream, const PathString& dir, std::vector<FileInfo>* list, std::string* failure) {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry) {
            if (errno != 0) *failure = SystemErrorText(static_cast<std::uint32_t>(errno));
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const PathString full = JoinPath(dir, entry->d_name);
        // The entry type comes with the listing; only links and file systems that
        // do not give it cost a stat.
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) isDirectory = StatIsDirectory(full);
        list->emplace_back();
        MakeFileInfo(full, isDirectory ? kDirectoryAttribute : 0, &list->back());
    }
}

// A folder removed, or a link changed, since its parent was listed holds nothing.
void NoteOpenFailure(int error, std::string* failure) {
    if (error != ENOENT && error != ENOTDIR) *failure = SystemErrorText(static_cast<std::uint32_t>(error));
}

}  // namespace

void ListDirectory(const PathChar* dir, std::vector<FileInfo>* list) {
    std::string ignored;
    ListDirectoryReporting(dir, list, &ignored);
}

void ListDirectoryReporting(const PathChar* dir, std::vector<FileInfo>* list, std::string* failure) {
    failure->clear();
    if (!dir || !list) return;
    list->clear();
    if (!*dir) return;
    FileInfo trimmed;
    MakeFileInfo(dir, kDirectoryAttribute, &trimmed);
    DIR* stream = ::opendir(trimmed.path.c_str());
    if (!stream) {
        NoteOpenFailure(errno, failure);
        return;
    }
    ReadEntries(stream, trimmed.path, list, failure);
    ::closedir(stream);
}

bool ListDirectoryIdentified(const PathString& dir, const std::vector<std::uint64_t>& skippedDevices,
                             std::vector<FileInfo>* list, std::string* failure, DirIdentity* identity) {
    failure->clear();
    list->clear();
    if (dir.empty()) return false;
    FileInfo trimmed;
    MakeFileInfo(dir, kDirectoryAttribute, &trimmed);
    DIR* stream = ::opendir(trimmed.path.c_str());
    if (!stream) {
        const int error = errno;
        NoteOpenFailure(error, failure);
        return GetDirectoryIdentity(dir, identity);
    }
    struct stat st;
    const bool known = ::fstat(::dirfd(stream), &st) == 0;
    if (known) {
        identity->device = static_cast<std::uint64_t>(st.st_dev);
        identity->inode = static_cast<std::uint64_t>(st.st_ino);
    }
    if (!known || std::find(skippedDevices.begin(), skippedDevices.end(), identity->device) == skippedDevices.end())
        ReadEntries(stream, trimmed.path, list, failure);
    ::closedir(stream);
    return known;
}

bool GetDirectoryIdentity(const PathString& path, DirIdentity* identity) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    identity->device = static_cast<std::uint64_t>(st.st_dev);
    identity->inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool ResolveFileEntry(const PathString& path, DirIdentity* identity, PathString* linkTarget) {
    linkTarget->clear();
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) return false;  // a link to nothing, or a loop of links
        PathString target = resolved;
        ::free(resolved);
        if (::stat(target.c_str(), &st) != 0) return false;
        if (S_ISREG(st.st_mode)) *linkTarget = std::move(target);
    }
    identity->device = static_cast<std::uint64_t>(st.st_dev);
    identity->inode = static_cast<std::uint64_t>(st.st_ino);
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
