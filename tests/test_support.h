// Helpers shared by the tests: scratch folders, file bytes, the markers, fault injection.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/file_system.h"
#include "engine/infection.h"
#include "engine/repair.h"

namespace test {

namespace fs = std::filesystem;

inline const std::string kMaStart = "createNode script -n \"MayaMelUIConfigurationFile";
inline const std::string kMaEnd = "createNode ";
inline const std::string kMelStart = "// Maya Mel UI Configuration File.Maya Mel UI Configuration File..";
inline const std::string kMbEnd = " `;}}}autoUpdatcAttrEnd;";

// The vaccine family as it stands in real infected files (long strings shortened).
// Each Maya ASCII statement ends with its last line's line feed.
extern const std::string kVaccineGeneStatement;
extern const std::string kBreedGeneStatement;
// The eight lines it writes over userSetup.py: CR LF, the last without a line end.
extern const std::string kVaccineStartupLines;
// The source of vaccine.py as the nodes write it.
extern const std::string kVaccineModule;
// The scripts and notes of the two nodes: {attribute, text} as a binary scene stores them.
std::vector<std::pair<std::string, std::string>> VaccineGeneStrings();
std::vector<std::pair<std::string, std::string>> BreedGeneStrings();

// A Maya binary script node: a FOR8 form of type SCRP with its CREA chunk (flag byte,
// name) and one STR chunk per {attribute, text}.
std::string ScriptNodeForm(const std::string& name, const std::vector<std::pair<std::string, std::string>>& strings);
// A real Maya binary scene (FOR8) with forms added at the end of its top form, whose
// size is raised to match: *formOffsets (if given) gets where each form begins.
std::string MayaBinaryWithForms(const std::string& host, const std::vector<std::string>& forms,
                                std::vector<std::size_t>* formOffsets = nullptr);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return root; }
    fs::path operator/(const std::string& name) const;

private:
    fs::path root;
};

// A path from UTF-8 text, on every platform.
fs::path FromUtf8(const std::string& text);
std::string ToUtf8(const fs::path& path);

void WriteBytes(const fs::path& file, const std::string& bytes);
std::string ReadBytes(const fs::path& file);

// The narrow path the engine's narrow entry points take for file.
std::string Narrow(const fs::path& file);

// The clean Maya files every scan must leave alone.
fs::path TestDataDir();
std::vector<fs::path> TestDataFiles();  // sorted

// The names in a folder, sorted, to show that nothing appeared or vanished.
std::vector<std::string> ListNames(const fs::path& dir);

std::vector<maya::InfectedRange> Ranges(std::initializer_list<std::pair<std::int64_t, std::int64_t>> pairs);

// What every failure that CFaultyFileSystem injects returns: any code the platform has
// words for, so that a test can find those words in the failure reported.
inline constexpr std::uint32_t kInjectedError = EIO;
inline maya::IoResult InjectedFailure() { return maya::IoResult::Error(kInjectedError); }

// The real file system, with failures injected on request.
class CFaultyFileSystem : public maya::IFileSystem {
public:
    long long failWriteAfterBytes = -1;  // the write that would pass this many bytes fails
    bool failFlush = false;
    bool failClose = false;
    int failRenameNumber = 0;  // the n-th rename (from 1) fails
    long long failReadAtOffset = -1;  // a read that covers this offset fails
    bool failCopyAttributes = false;
    bool failLink = false;        // the backup's hard link cannot be made
    bool failSwap = false;        // the clean copy cannot take the file's name (exchange or rename over)
    bool leaseUnavailable = false;  // as on a file system without leases
    // Runs as the clean copy is flushed: after the copy, before the last checks and the renames.
    std::function<void()> onFlush;
    // Runs just before the clean copy takes the file's name: after the last check.
    std::function<void()> onSwap;
    // Runs once, as the first read begins: the file changes while it is read.
    std::function<void()> onFirstRead;
    // Runs once a lease has been asked whether it was broken, before it is released.
    std::function<void()> onLeaseAsked;
    // The process ends by SIGKILL as it makes its n-th call (from 1) to this layer.
    int killAtCall = 0;
    int calls = 0;

    maya::IoResult OpenRead(const maya::PathString& path, maya::FileHandle* file) override;
    maya::IoResult CreateNew(const maya::PathString& path, maya::FileHandle* file) override;
    maya::IoResult ReadAt(maya::FileHandle file, std::int64_t offset, void* buffer, std::size_t size,
                          std::size_t* got) override;
    maya::IoResult Write(maya::FileHandle file, const void* data, std::size_t size) override;
    maya::IoResult Size(maya::FileHandle file, std::int64_t* size) override;
    maya::IoResult Flush(maya::FileHandle file) override;
    maya::IoResult Close(maya::FileHandle file) override;
    maya::IoResult RenameNoReplace(const maya::PathString& from, const maya::PathString& to) override;
    maya::IoResult LinkNoReplace(const maya::PathString& existing, const maya::PathString& link) override;
    maya::IoResult ReplaceByRename(const maya::PathString& from, const maya::PathString& to) override;
    maya::IoResult ExchangeNames(const maya::PathString& a, const maya::PathString& b) override;
    maya::IoResult RemoveOwnFile(const maya::PathString& path) override;
    maya::IoResult RemoveUnusedFile(const maya::PathString& path, const maya::FileStamp& unchanged) override;
    maya::IoResult ListFolder(const maya::PathString& path, std::vector<maya::PathString>* names) override;
    maya::LeaseState TryLease(const maya::PathString& path, maya::LeaseKind kind, maya::FileHandle* lease) override;
    bool LeaseBroken(maya::FileHandle lease, maya::LeaseKind kind) override;
    void ReleaseLease(maya::FileHandle lease) override;
    maya::IoResult NextData(maya::FileHandle file, std::int64_t offset, std::int64_t* dataStart,
                            std::int64_t* dataEnd) override;
    maya::IoResult WriteHole(maya::FileHandle file, std::int64_t size) override;
    void SyncParentDirectory(const maya::PathString& path) override;
    maya::IoResult GetStamp(maya::FileHandle file, maya::FileStamp* stamp) override;
    maya::IoResult GetStampAt(const maya::PathString& path, maya::FileStamp* stamp) override;
    bool NameTaken(const maya::PathString& path) override;
    bool CopyAttributes(maya::FileHandle from, maya::FileHandle to, std::string* failure) override;

    int renames = 0;
    int replaces = 0;

private:
    void Step();  // counts a call, and ends the process at killAtCall
    maya::IoResult SwapPasses();  // a swap's step: onSwap before the first, failSwap injected

    maya::IFileSystem& real = maya::RealFileSystem();
    long long written = 0;
};

// The repair's convenience forms, over the program's one entry point: by narrow
// path on the real file system, or with only a failure's reason.
bool RenameFile(const std::string& from, const std::string& to);
bool RepairFile(const std::string& path, const std::vector<maya::InfectedRange>* ranges, bool zeroFill);
bool RepairRecord(maya::VirsData* record);
bool RepairRecordAt(const maya::PathString& file, maya::VirsData* record);
bool RepairRecordAt(maya::IFileSystem& fs, const maya::PathString& file, maya::VirsData* record);
bool RepairRecordAt(maya::IFileSystem& fs, const maya::PathString& file, maya::VirsData* record, std::string* failure);
bool RepairRecordAt(maya::IFileSystem& fs, const maya::PathString& file, maya::VirsData* record,
                    maya::RepairNotes* notes);

}  // namespace test

namespace maya {
void PrintTo(const InfectedRange& range, std::ostream* out);
}  // namespace maya
