#include <windows.h>

#include "engine/file_system.h"
#include "listed_folder.h"
#include "volumes_win32.h"
#include "walk.h"
#include "walk_platform.h"

namespace maya {

void ListDirectory(const PathChar* dir, std::vector<FileInfo>* list) {
    std::string ignored;
    ListDirectoryReporting(dir, list, &ignored);
}

void ListDirectoryReporting(const PathChar* dir, std::vector<FileInfo>* list, std::string* failure) {
    CWow64FsRedirectionGuard redirectionOff;
    failure->clear();
    if (!dir || !list) return;
    list->clear();
    if (!*dir) return;
    PathString pattern = dir;
    while (!pattern.empty() && pattern.back() == L'\\') pattern.pop_back();
    pattern += L"\\*";

    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        // An empty volume root has no entry at all; a folder removed since its parent
        // was listed holds nothing.
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) *failure = SystemErrorText(error);
        return;
    }
    const PathString prefix = pattern.substr(0, pattern.size() - 1);
    do {
        const PathString name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        list->emplace_back();
        MakeFileInfo(prefix + name, found.dwFileAttributes, &list->back());
        // Folder links and junctions are links; other reparse points (cloud placeholders) are not.
        list->back().isLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                              (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                               found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
    } while (::FindNextFileW(search, &found));
    const DWORD error = ::GetLastError();
    if (error != ERROR_NO_MORE_FILES) *failure = SystemErrorText(error);
    ::FindClose(search);
}

bool ListDirectoryIdentified(const FileInfo& dir, const std::vector<std::uint64_t>&, std::vector<FileInfo>* list,
                             std::string* failure, DirIdentity*) {
    ListDirectoryReporting(dir.path.c_str(), list, failure);
    return false;
}

// Windows gives the walk no cheap directory identity; the path limit ends link cycles.
bool GetDirectoryIdentity(const PathString&, DirIdentity*) { return false; }
bool GetContentIdentity(const FileInfo&, DirIdentity*) { return false; }

// A file link on Windows is examined and repaired under its own name, like any file.
bool ResolveFileEntry(const FileInfo&, DirIdentity*, PathString* linkTarget, bool* notRegular,
                      std::string* notFollowed, FileStamp* stamp) {
    linkTarget->clear();
    *notRegular = false;
    notFollowed->clear();
    if (stamp) stamp->size = -1;
    return false;
}

// Files are reached by their whole paths here.
bool WithContentFile(IFileSystem& files, const FileInfo& entry,
                     const std::function<void(IFileSystem& fs, const PathString& name)>& work, std::string*) {
    work(files, ContentPath(entry));
    return true;
}

bool WithContentFile(IFileReader& files, const FileInfo& entry,
                     const std::function<void(IFileReader& fs, const PathString& name)>& work, std::string*) {
    work(files, ContentPath(entry));
    return true;
}

void AnchorBelow(const PathString&, std::vector<FileInfo>*) {}

// No identities here: nothing to compare.
bool GetFolderIdentityBelow(const PathString&, const PathString&, bool, DirIdentity*, bool* gone) {
    *gone = false;
    return false;
}
void SetOpenFolderLimit(std::size_t) {}

std::vector<std::uint64_t> LoadExcludedDevices() { return {}; }

// Windows folders carry no count of their contents; a junction or folder link is not plain.
bool GetPlainFolderHints(const PathString& path, FolderHints* hints) {
    std::uint32_t attributes = 0;
    *hints = FolderHints();
    return GetPathAttributes(path, &attributes) && (attributes & kDirectoryAttribute) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool IsDirectoryPath(const PathString& path) {
    std::uint32_t attributes = 0;
    return GetPathAttributes(path, &attributes) && (attributes & kDirectoryAttribute);
}

bool GetPathAttributes(const PathString& path, std::uint32_t* attributes) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (path.empty() || !::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    *attributes = data.dwFileAttributes;
    return true;
}

}  // namespace maya
