// The steps that repair and undo share: within the engine only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_system.h"
#include "infection.h"

namespace maya {

class Sha256;

// The backups of one file are many once it is infected again after a repair.
inline constexpr std::uint32_t kMostBackups = 100000;

// Sets *failure to what (": reason" after it, when given); returns false.
bool Fail(std::string* failure, const std::string& what, const std::string& reason = std::string());

// Where a clean copy goes: into a file, or, to tell whether a leftover is one, into
// a comparison.
class ICleanSink {
public:
    virtual ~ICleanSink() = default;
    virtual bool Data(const char* data, std::size_t size, std::string* failure) = 0;
    virtual bool Hole(std::int64_t size, std::string* failure) = 0;
};

// Into the file open as out; *written (if given) hashes what was written, a hole as zeros.
class CFileSink final : public ICleanSink {
public:
    CFileSink(IFileSystem& fs, FileHandle out, Sha256* written = nullptr) : fs(fs), out(out), written(written) {}
    bool Data(const char* data, std::size_t size, std::string* failure) override;
    bool Hole(std::int64_t size, std::string* failure) override;

private:
    IFileSystem& fs;
    FileHandle out;
    Sha256* written;
};

// Brings the file written as out to disk and closes it, whatever came before; false,
// with *failure as what and the system's reason, when either step fails, or when
// written says an earlier step did.
bool FlushAndClose(IFileSystem& fs, FileHandle out, bool written, const char* what, std::string* failure);

// Pours the file open as in (size bytes) into out with ranges left out, or zero-filled
// when zeroFill, holes kept as holes.
bool WriteCleanCopy(IFileSystem& fs, FileHandle in, std::int64_t size, ICleanSink& out,
                    const std::vector<InfectedRange>& ranges, bool zeroFill, std::string* failure);

// The SHA-256 of the first size bytes of an open file, as hex.
bool HashOpenFile(IFileSystem& fs, FileHandle file, std::int64_t size, std::string* sha256, std::string* failure);

// The text after the last separator of path.
PathString NameInFolder(const PathString& path);

// Creates a fresh file with a short temporary name beside file, exclusively; *failed
// holds why the last attempt failed when none could be made.
FileHandle CreateSibling(IFileSystem& fs, const PathString& file, PathString* siblingName, IoResult* failed);

// The number-th name of a file's backups: stem.backup, then stem.2.backup, stem.3.backup ...
PathString BackupCandidate(const PathString& stem, std::uint32_t number);

// Where and how a file was kept as a backup.
struct KeptBackup {
    enum How { Linked, Standing, Copied };
    PathString name;
    How how = Linked;
};

// Keeps the file open as in (named file, whose stamp is copied) under the first free
// backup name of stem: as a hard link, as the hard link a stopped repair left, or,
// when copyAllowed and no hard link can be made there (another file system), as a
// whole copy flushed to disk.
bool KeepAsBackup(IFileSystem& fs, const PathString& file, FileHandle in, const PathString& stem, bool copyAllowed,
                  const FileStamp& copied, KeptBackup* kept, std::string* failure);

}  // namespace maya
