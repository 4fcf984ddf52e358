// Infection records shared by detection, repair, the scan and its front ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace maya {

enum FileType : std::int32_t {
    MayaAscii = 0,
    MelScript = 1,
    MayaBinary = 2,
    StartupScript = 3,  // userSetup.py: lines written by a family are cut out
    DroppedFile = 4,    // a module a family dropped into a Maya scripts folder: removed whole
};

enum RepairedResult : std::int32_t {
    RepairFailed = 0,
    Repaired = 1,
    NotInfected = 2,
};

// One infected block: the half-open byte interval [start, end) of the file.
struct InfectedRange {
    std::int64_t start = 0;
    std::int64_t end = 0;

    void Reset() { start = end = 0; }
    bool operator==(const InfectedRange&) const = default;
};

// A script node named as one of a family's, whose scripts and notes hold none of its texts.
struct SuspectNode {
    std::string family;
    std::string node;     // its name as the file gives it, namespace or path included
    InfectedRange range;  // its statement (ASCII) or its chunk (binary)
    bool operator==(const SuspectNode&) const = default;
};

// The infection record of one file. A plain value: copies are independent.
struct VirsData {
    RepairedResult result = NotInfected;
    std::string path;  // narrow form of the file's path, as the log and the window show it
    FileType fileType = MayaAscii;
    std::vector<InfectedRange> ranges;  // in file order; empty when the file is clean
    std::string family;  // the families whose blocks ranges holds, comma-separated; empty when clean
    // Script nodes named as a family's whose content does not confirm it: reported, never changed.
    std::vector<SuspectNode> suspects;
};

}  // namespace maya
