// Reading a reviewed report, the work order of --apply and --undo (cli/modes.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/infection.h"

namespace cli {

// One infected file as a report lists it.
struct ListedFile {
    std::string path;    // as the report names it (UTF-8 where the name was)
    std::string result;  // "detected", "repaired", "failed" ...
    maya::VirsData record;
    std::string sha256, cleanSha256, backup;
    std::int64_t size = -1;
};

// Reads a whole JSON Lines report: every line a JSON object ended by a line feed, the
// summary last, and as many infected files as the summary counts. False, with *problem,
// when it is not one: then nothing may be done from it.
bool ReadReport(const std::string& text, std::vector<ListedFile>* files, std::string* problem);

}  // namespace cli
