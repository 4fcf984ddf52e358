#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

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

}  // namespace

void ListDirectory(const PathChar* dir, std::vector<FileInfo>* list) {
    if (!dir || !list) return;
    list->clear();
    if (!*dir) return;
    FileInfo trimmed;
    MakeFileInfo(dir, kDirectoryAttribute, &trimmed);
    DIR* stream = ::opendir(trimmed.path.c_str());
    if (!stream) return;
    while (const dirent* entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const PathString full = JoinPath(trimmed.path, entry->d_name);
        // The entry type comes with the listing; only links and file systems that
        // do not give it cost a stat.
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) isDirectory = StatIsDirectory(full);
        list->emplace_back();
        MakeFileInfo(full, isDirectory ? kDirectoryAttribute : 0, &list->back());
    }
    ::closedir(stream);
}

bool GetDirectoryIdentity(const PathString& path, DirIdentity* identity) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    identity->device = static_cast<std::uint64_t>(st.st_dev);
    identity->inode = static_cast<std::uint64_t>(st.st_ino);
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
