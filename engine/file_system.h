// The engine's narrow window onto files, so that repair can be tested against
// failures the real file system will not produce on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native_path.h"

namespace maya {

using FileHandle = std::intptr_t;
inline constexpr FileHandle kInvalidFile = -1;

// What tells whether a file changed: its size, its modification time and, where the
// platform gives one, which file it is.
struct FileStamp {
    std::int64_t size = -1;
    std::int64_t modified = 0;  // in the platform's own ticks
    // The last change of the file or its metadata, in nanoseconds where the platform
    // keeps it (0 elsewhere): unlike the modification time, nobody can set it back.
    // No part of a comparison: a repair's own rename changes it.
    std::int64_t changed = 0;
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t links = 0;  // the names the file has (hard links); no part of a comparison
    bool operator==(const FileStamp& other) const {
        return size == other.size && modified == other.modified && volume == other.volume && index == other.index;
    }
    // Equal, and the change time too: the file has not been touched in any way.
    bool Untouched(const FileStamp& other) const { return *this == other && changed == other.changed; }
};

// A lease on a file: what no other process may do while it is held. One that opens
// the file that way meanwhile waits until the lease is released, and the holder can
// tell that it tried.
enum class LeaseKind {
    Read,   // no other process has the file open for writing, or opens it so
    Write,  // no other process has the file open at all, or opens it
};

// What a lease attempt found.
enum class LeaseState {
    Held,         // the lease is held
    FileInUse,    // another process has the file open in the way the lease excludes
    Unavailable,  // no lease here (the platform, the file system, or a file of another owner)
};

// The system's words for an error code of the platform (errno, GetLastError).
std::string SystemErrorText(std::uint32_t code);

// What a call to this layer came to. The platform's error code comes back with the
// call that failed, so that its caller reports that failure's words and no later
// call's, on whatever thread it runs. Every call whose failure a caller reports
// returns one; what the call gives comes through its out-parameters.
class IoResult {
public:
    constexpr IoResult() = default;  // done
    static constexpr IoResult Error(std::uint32_t code) { return IoResult(code, false); }
    // OpenRead found no regular file at the name (nothing there, a link to nothing,
    // a device or a pipe): there was no file to read, which is no read failure.
    static constexpr IoResult NoFile() { return IoResult(0, true); }

    constexpr bool Ok() const { return !failed; }
    constexpr explicit operator bool() const { return Ok(); }
    constexpr bool IsNoFile() const { return noFile; }
    constexpr std::uint32_t Code() const { return code; }
    // The system's words for the failure; empty when it is done, and for no file.
    std::string Text() const { return failed && !noFile ? SystemErrorText(code) : std::string(); }

private:
    constexpr IoResult(std::uint32_t code, bool noFile) : code(code), failed(true), noFile(noFile) {}

    std::uint32_t code = 0;
    bool failed = false;
    bool noFile = false;
};

// What detection needs to read a file, and no more: the walk's read-ahead stands in
// for it without taking on the writing side.
class IFileReader {
public:
    virtual ~IFileReader() = default;

    // Opens an existing regular file for reading; others may go on reading and writing it.
    virtual IoResult OpenRead(const PathString& path, FileHandle* file) = 0;
    // Reads up to size bytes at offset; *got is 0 at the end.
    virtual IoResult ReadAt(FileHandle file, std::int64_t offset, void* buffer, std::size_t size,
                            std::size_t* got) = 0;
    virtual IoResult Size(FileHandle file, std::int64_t* size) = 0;
    // The stamp of an open file.
    virtual IoResult GetStamp(FileHandle file, FileStamp* stamp) = 0;
    virtual IoResult Close(FileHandle file) = 0;

    // The same reader with every name taken in the open folder `folder`, as
    // IFileSystem::InFolder; null where the platform has no folder handles.
    virtual std::unique_ptr<IFileReader> ReaderInFolder(FileHandle folder) {
        (void)folder;
        return nullptr;
    }
};

class IFileSystem : public IFileReader {
public:
    // Creates a new, empty file for writing, open to its owner only where files have
    // permission bits; fails when anything, a link included, already stands at the name.
    virtual IoResult CreateNew(const PathString& path, FileHandle* file) = 0;
    // Appends all size bytes, or fails.
    virtual IoResult Write(FileHandle file, const void* data, std::size_t size) = 0;
    // Brings written data to the disk.
    virtual IoResult Flush(FileHandle file) = 0;
    // Renames without ever replacing an existing file.
    virtual IoResult RenameNoReplace(const PathString& from, const PathString& to) = 0;
    // Gives the file at existing the hard link `link`; fails when anything stands at
    // link, and on file systems without hard links.
    virtual IoResult LinkNoReplace(const PathString& existing, const PathString& link) = 0;
    // Renames from to to in one step, replacing the file at to: at every instant to
    // names either the old file or the new one.
    virtual IoResult ReplaceByRename(const PathString& from, const PathString& to) = 0;
    // Exchanges the files named a and b in one step; fails where the platform or the
    // file system cannot (nothing changed then).
    virtual IoResult ExchangeNames(const PathString& a, const PathString& b) = 0;
    // Removes a file that the engine itself created.
    virtual IoResult RemoveOwnFile(const PathString& path) = 0;
    // Removes the regular file at path only while no process has it open and it is still
    // the file `unchanged` describes (same file, size and time); a link there is never
    // followed. Fails when it stays.
    virtual IoResult RemoveUnusedFile(const PathString& path, const FileStamp& unchanged) = 0;
    // The names in the folder that holds path ("." and ".." left out).
    virtual IoResult ListFolder(const PathString& path, std::vector<PathString>* names) = 0;

    // Takes a lease of kind on the regular file at path (never through a link); *lease
    // is set only when the state is Held.
    virtual LeaseState TryLease(const PathString& path, LeaseKind kind, FileHandle* lease) = 0;
    // Whether another process has tried, since the lease of kind was taken, to open the
    // file in the way the lease excludes.
    virtual bool LeaseBroken(FileHandle lease, LeaseKind kind) = 0;
    // Ends the lease and closes its handle; a process waiting to open the file goes on.
    virtual void ReleaseLease(FileHandle lease) = 0;

    // The next stretch of data at or after offset in an open file: [*dataStart, *dataEnd).
    // *dataStart is the file's size when only a hole follows. Where holes are not known,
    // all of the rest is data.
    virtual IoResult NextData(FileHandle file, std::int64_t offset, std::int64_t* dataStart,
                              std::int64_t* dataEnd) = 0;
    // Appends size zero bytes, as a hole where the file system keeps them.
    virtual IoResult WriteHole(FileHandle file, std::int64_t size) = 0;
    // Makes renames in the directory of path durable, where the platform needs it.
    virtual void SyncParentDirectory(const PathString& path) = 0;

    // The stamp of the file a path names now.
    virtual IoResult GetStampAt(const PathString& path, FileStamp* stamp) = 0;
    // Whether anything at all stands at path: a file, a folder, a link (never followed,
    // so a link to nothing too).
    virtual bool NameTaken(const PathString& path) = 0;
    // Gives the file `to` the owner, group, permission bits and extended attributes
    // (the access control list among them) of `from`, where the platform keeps them
    // with the file; *failure says what could not be set.
    virtual bool CopyAttributes(FileHandle from, FileHandle to, std::string* failure) = 0;

    // The same file system with every name taken in the open folder `folder` (a handle
    // the platform's listing keeps) instead of looked up from the top: names are plain
    // names in that folder, and one that is a symbolic link is never followed. Null where
    // the platform has no such handles; the folder must stay open while the result is used.
    virtual std::unique_ptr<IFileSystem> InFolder(FileHandle folder) {
        (void)folder;
        return nullptr;
    }
    std::unique_ptr<IFileReader> ReaderInFolder(FileHandle folder) final { return InFolder(folder); }

    // How many names in the folder of path that end in suffix lead to the file that
    // the open file is; 0 where the platform cannot tell.
    virtual std::uint64_t CountSiblingNames(FileHandle file, const PathString& path, const PathString& suffix) {
        (void)file, (void)path, (void)suffix;
        return 0;
    }
};

IFileSystem& RealFileSystem();

}  // namespace maya
