// The engine's narrow window onto files, so that repair can be tested against
// failures the real file system will not produce on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "native_path.h"

namespace maya {

using FileHandle = std::intptr_t;
inline constexpr FileHandle kInvalidFile = -1;

// What tells whether a file changed: its size, its modification time and, where the
// platform gives one, which file it is.
struct FileStamp {
    std::int64_t size = -1;
    std::int64_t modified = 0;  // in the platform's own ticks
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileStamp&) const = default;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Opens an existing regular file for reading; others may go on reading and writing it.
    virtual FileHandle OpenRead(const PathString& path) = 0;
    // Creates a new, empty file for writing, open to its owner only where files have
    // permission bits; fails when anything, a link included, already stands at the name.
    virtual FileHandle CreateNew(const PathString& path) = 0;
    // Reads up to size bytes at offset: the count read, 0 at the end, -1 on an error.
    virtual std::int64_t ReadAt(FileHandle file, std::int64_t offset, void* buffer, std::size_t size) = 0;
    // Appends all size bytes, or fails.
    virtual bool Write(FileHandle file, const void* data, std::size_t size) = 0;
    // The file's size, or -1.
    virtual std::int64_t Size(FileHandle file) = 0;
    // Brings written data to the disk.
    virtual bool Flush(FileHandle file) = 0;
    virtual bool Close(FileHandle file) = 0;
    // Renames without ever replacing an existing file.
    virtual bool RenameNoReplace(const PathString& from, const PathString& to) = 0;
    // Removes a file that the engine itself created.
    virtual bool RemoveOwnFile(const PathString& path) = 0;
    // Makes renames in the directory of path durable, where the platform needs it.
    virtual void SyncParentDirectory(const PathString& path) = 0;

    // The stamp of an open file, or of the file a path names now.
    virtual bool GetStamp(FileHandle file, FileStamp* stamp) = 0;
    virtual bool GetStampAt(const PathString& path, FileStamp* stamp) = 0;
    // Gives the file `to` the owner, group, permission bits and extended attributes
    // (the access control list among them) of `from`, where the platform keeps them
    // with the file; *failure says what could not be set.
    virtual bool CopyAttributes(FileHandle from, FileHandle to, std::string* failure) = 0;
    // The system's words for the calling thread's last failure in this layer. Empty
    // when OpenRead found no regular file at the name (nothing there, a link to
    // nothing, a device or a pipe): there was no file to read.
    virtual std::string LastErrorText() = 0;
};

FileSystem& RealFileSystem();

// The system's words for an error code of the platform (errno, GetLastError).
std::string SystemErrorText(std::uint32_t code);

}  // namespace maya
