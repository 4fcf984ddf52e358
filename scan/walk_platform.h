// What the portable walk asks of the platform beyond listing and volumes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/file_system.h"
#include "engine/native_path.h"
#include "scan_types.h"

namespace maya {

struct DirIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const DirIdentity&) const = default;
};

// The identity of the directory at path, following links. False where the platform
// gives none; the walk then relies on the platform's path limit to end link cycles.
bool GetDirectoryIdentity(const PathString& path, DirIdentity* identity);

// For a file entry: the identity of the file the name leads to and, when the name is a
// symbolic link to a regular file, that file's canonical path (*linkTarget, empty
// otherwise). False where the platform gives no identity or the name leads nowhere,
// and for a link not to be followed (*linkTarget then names what it leads to, and is
// not to be read).
// *notRegular: the name leads to something other than a regular file (a pipe, a
// socket, a device, a folder). *notFollowed: why a link is not to be followed; run as
// root, a link is followed only when it belongs to root or to the owner of the file it
// leads to, as the kernel's fs.protected_symlinks rule has it in shared folders, so
// that no user can point a root run at somebody else's file.
// *stamp, when asked for, gets that file's stamp where the platform gives one from the
// same look (size -1 otherwise).
bool ResolveFileEntry(const FileInfo& entry, DirIdentity* identity, PathString* linkTarget, bool* notRegular,
                      std::string* notFollowed, FileStamp* stamp = nullptr);

// The identity of the file whose content stands for entry (a link's target, or the
// entry), as it is now.
bool GetContentIdentity(const FileInfo& entry, DirIdentity* identity);

// Lists the folder entry dir as ListDirectoryReporting does, reached through the folder
// it was listed in where the platform allows (its entries then carry this folder), and
// gives its identity (following a link) from the open listing; true when the identity
// is known. A directory on one of skippedDevices is not listed.
bool ListDirectoryIdentified(const FileInfo& dir, const std::vector<std::uint64_t>& skippedDevices,
                             std::vector<FileInfo>* list, std::string* failure, DirIdentity* identity);

// The identity of folder, which lies at or below root (both paths, folder starting
// with root), reached from root through no link below it (through any with
// followLinks). False, with *gone when it is not there at all, where it cannot be
// reached so or the platform gives no identity.
bool GetFolderIdentityBelow(const PathString& root, const PathString& folder, bool followLinks,
                            DirIdentity* identity, bool* gone);

// Devices of pseudo file systems (proc, sysfs, ...) that a walk never enters.
std::vector<std::uint64_t> LoadExcludedDevices();

// What a folder's own metadata tells of its contents before it is listed: a plan uses it
// to guess which folders are big. Zero where the platform gives nothing.
struct FolderHints {
    std::uint64_t subfolders = 0;  // from the link count, where it counts subfolders
    std::uint64_t entries = 0;     // a rough count from the folder's size in bytes
};

// False unless path is a directory itself (not a link to one); *hints as far as known.
bool GetPlainFolderHints(const PathString& path, FolderHints* hints);

// Whether path names an existing directory.
bool IsDirectoryPath(const PathString& path);

// The attribute flags of an existing path; false when it cannot be read.
bool GetPathAttributes(const PathString& path, std::uint32_t* attributes);

}  // namespace maya
