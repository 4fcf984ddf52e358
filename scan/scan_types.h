// What a walk finds and what one scan run collects.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/infection.h"
#include "engine/native_path.h"

namespace maya {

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
};

// The result of one scan run; entry i of both lists belongs to the same file.
struct WorkThroughData {
    std::vector<FileInfo> infectedFiles;
    std::vector<VirsData> infectedRecords;  // copies taken right after detection
};

}  // namespace maya
