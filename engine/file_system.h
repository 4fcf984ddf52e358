// The engine's narrow window onto files, so that repair can be tested against
// failures the real file system will not produce on demand.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native_path.h"

namespace maya {

using FileHandle = std::intptr_t;
inline constexpr FileHandle kInvalidFile = -1;

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Opens an existing regular file for reading; others may go on reading and writing it.
    virtual FileHandle OpenRead(const PathString& path) = 0;
    // Creates a new, empty file for writing; fails when anything, a link included,
    // already stands at the name.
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
};

FileSystem& RealFileSystem();

}  // namespace maya
