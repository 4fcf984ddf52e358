// A reviewed report as the work order: --apply repairs exactly the infected files a
// --dry-run --json report lists, each only while its content is the one reviewed, and
// --undo puts back the files a repairing run's report says it repaired.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/infection.h"

namespace cli {

struct ReviewOptions {
    std::string report;  // the JSON Lines file, "-" for standard input
    bool json = false;
    bool quiet = false;
    std::string logFile;
    std::string backupDir;  // --apply only
};

// One infected file as a report lists it.
struct ReportedFile {
    std::string path;    // as the report names it (UTF-8 where the name was)
    std::string result;  // "detected", "repaired", "failed" ...
    maya::VirsData record;
    std::string sha256, cleanSha256, backup;
    std::int64_t size = -1;
};

// Reads a whole JSON Lines report: every line a JSON object ended by a line feed, the
// summary last, and as many infected files as the summary counts. False, with *problem,
// when it is not one: then nothing may be done from it.
bool ReadReport(const std::string& text, std::vector<ReportedFile>* files, std::string* problem);

// --apply REPORT: the output and exit status of a run over the listed files.
int ApplyCommand(const ReviewOptions& options);
// --undo REPORT: one line per repaired file (undone or left, and why), a summary; exit
// status 0 when the report lists no repaired file, 1 when every one was put back, 2
// when one was left or the report could not be read.
int UndoCommand(const ReviewOptions& options);

}  // namespace cli
