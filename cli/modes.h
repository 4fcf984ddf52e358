// The cleaner's modes, one function each: a sweep of PATHs (or of every volume), the
// guard, and the farm's plan, part and merge. main() parses the command line into
// Options and calls one of them; each returns the process's exit status.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/printer.h"
#include "scan/walk.h"

namespace cli {

// Plain output escapes a backslash only where it is no separator of the path.
inline constexpr bool kEscapeBackslash = maya::kPathSeparator != '\\';

// A mode that changes files asks the stop signals (Ctrl-C, SIGTERM, SIGHUP) to set
// this flag instead of ending the process, and stops at its next file.
// Atomic rather than volatile: worker threads read it while a handler writes it.
extern std::atomic<int> g_interrupted;
void CatchInterrupts();

struct Options {
    bool dryRun = false;
    bool json = false;
    bool quiet = false;
    bool watch = false;
    bool follow = false;  // folder links inside the PATHs are entered
    unsigned jobs = maya::kDefaultReadAheadJobs;
    std::string logFile;
    bool logGiven = false;  // --log was given, even with an empty FILE
    std::string signatures;  // --signatures FILE, loaded before any mode runs
    std::string state;  // --state FILE: the record of Maya files found clean
    std::vector<std::string> excludes;
    std::vector<std::string> paths;
    // A sweep cut into parts: --plan FILE with --parts, --part or --merge.
    std::string plan;
    std::uint32_t parts = 0;
    std::int64_t part = -1;
    bool merge = false;
    bool planGiven = false;
    // Backups under this folder instead of beside each file.
    std::string backupDir;
    // A reviewed report (a JSON Lines file, "-" for standard input) to act on (--apply)
    // or to take back (--undo).
    std::string applyReport, undoReport;
};

// The summary: a JSON line with --json, the text (on standard error with --json) unless --quiet.
void PrintSummary(const Options& options, CPrinter& printer, const maya::ScanTotals& totals);

int SweepMode(const Options& options, CPrinter& printer);
int GuardMode(const Options& options, CPrinter& printer);
int PlanMode(const Options& options, CPrinter& printer);
int PartMode(const Options& options, CPrinter& printer);
int MergeMode(const Options& options, CPrinter& printer);
// In cli/review.cpp: --apply repairs exactly the infected files a --dry-run --json report
// lists, each only while its content is the one reviewed; --undo puts back the files a
// repairing run's report says it repaired.
int ApplyMode(const Options& options, CPrinter& printer);
int UndoMode(const Options& options, CPrinter& printer);

}  // namespace cli
