// What a walk finds and what one scan run collects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/infection.h"
#include "engine/native_path.h"

namespace maya {

// A folder as the walk listed it, where the platform reaches files through the folder
// itself (see listed_folder.h).
struct ListedFolder;

enum EntryKind : std::int32_t {
    File = 0,       // anything that is not a directory: examined by the engine
    Directory = 1,  // listed and walked
    Drive = 2,      // a volume root from the drive list: listed and walked
};

// One entry found by the walk. A plain value: copies are independent.
struct FileInfo {
    PathString path;  // full path without trailing separators
    PathString name;  // the text after the last separator; empty for a volume root
    EntryKind kind = File;
    // For a symbolic link to a regular Maya file: the file it leads to, by its
    // canonical path, which is read and repaired in the link's stead. Empty otherwise.
    PathString linkTarget{};
    // The folder the entry was listed in, through which it is read and repaired where
    // the platform allows; null for an entry named by its path. Shared by the copies.
    std::shared_ptr<ListedFolder> folder{};
    // The entry is a symbolic link (a folder entry then leads to the folder it names).
    bool isLink = false;
};

// The file whose content stands for the entry: a link's target, or the entry itself.
inline const PathString& ContentPath(const FileInfo& entry) {
    return entry.linkTarget.empty() ? entry.path : entry.linkTarget;
}

enum class ProblemKind : std::int32_t {
    UnreadableFile = 0,    // a Maya file that could not be opened or read to its end
    UnlistableFolder = 1,  // a folder or volume whose listing failed
    FailedRepair = 2,      // why the repair of an infected file failed
    OtherNamesLeft = 3,    // a repaired file had other names (hard links), which keep the infected content
    ForeignLeftover = 4,   // a file bearing a repair's temporary name that is no clean copy: left in place
    SuspiciousNode = 5,    // a script node named as a family's, without its content: left as it is
};

// What a scan could not do, and why. The entry is the walk's own and is valid only
// during the call that reports it.
struct ScanProblem {
    ProblemKind kind = ProblemKind::UnreadableFile;
    const FileInfo* entry = nullptr;
    std::string reason;  // in the system's words where it gave any; UTF-8
    std::uint64_t otherNames = 0;  // OtherNamesLeft: how many
    const SuspectNode* suspect = nullptr;  // SuspiciousNode: which node
    const VirsData* record = nullptr;      // SuspiciousNode: the file's record
};

// The result of one scan run; entry i of both lists belongs to the same file.
struct WorkThroughData {
    std::vector<FileInfo> infectedFiles;
    std::vector<VirsData> infectedRecords;  // copies taken right after detection
};

}  // namespace maya
