// tavikmaya: finds and repairs infected Maya files from the command line.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <CLI/CLI.hpp>

#include "cli_console.h"
#include "cli_report.h"
#include "farm_merge.h"
#include "farm_part.h"
#include "review.h"
#include "engine/detect.h"
#include "engine/file_system.h"
#include "scan/scan_worker.h"
#include "watch.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) { g_interrupted = 1; }

struct Options {
    bool dryRun = false;
    bool json = false;
    bool quiet = false;
    bool watch = false;
    unsigned jobs = maya::kDefaultReadAheadJobs;
    std::string logFile;
    std::vector<std::string> excludes;
    std::vector<std::string> paths;
    // A sweep cut into parts (farm_part.h): --plan FILE with --parts, --part or --merge.
    std::string plan;
    std::uint32_t parts = 0;
    std::int64_t part = -1;
    bool merge = false;
    // Backups under this folder instead of beside each file.
    std::string backupDir;
    // A reviewed report to act on (--apply) or to take back (--undo).
    std::string applyReport, undoReport;
};

using Clock = std::chrono::steady_clock;

// Plain output escapes a backslash only where it is no separator of the path.
constexpr bool kEscapeBackslash = maya::kPathSeparator != '\\';

// An infected file while its callbacks come: what its report line says.
struct ReportedFile {
    std::string path, target, repairFailure;
    std::uint64_t otherNames = 0;
    cli::ContentFacts facts;
};

// Everything the worker's callbacks report, shared with the main thread.
class Reporter {
public:
    Reporter(const Options& options, bool showProgress) : options_(options), showProgress_(showProgress) {}

    void OnScanning(const maya::FileInfo* info, const maya::VirsData* record) {
        files_.fetch_add(1, std::memory_order_relaxed);
        maya::FileType type;
        if (maya::FileTypeForPath(record->path, &type)) mayaFiles_.fetch_add(1, std::memory_order_relaxed);
        if (showProgress_) {
            // The progress line only needs a recent path; never wait for it.
            std::unique_lock<std::mutex> lock(pathMutex_, std::try_to_lock);
            if (lock.owns_lock()) currentPath_ = info->path;
        }
    }

    // The callbacks of one infected file follow each other on the thread that examines
    // it: onInfected, a repair's problem if it failed, then onRepaired. The guard has
    // several files examined at once, each on a thread of its own.
    void OnInfected(const maya::FileInfo* info, const maya::VirsData* record) {
        infected_.fetch_add(1, std::memory_order_relaxed);
        // Reports name the file by its real name, and a link also by the file it leads to.
        t_reported.path = cli::DisplayPath(info->path);
        t_reported.target = info->linkTarget.empty() ? std::string() : cli::DisplayPath(info->linkTarget);
        t_reported.repairFailure.clear();
        t_reported.otherNames = 0;
        t_reported.facts = cli::ContentFacts();
        // A run that changes nothing reports once its content's hash is known.
        if (options_.dryRun && !hashesContent_) Report(*record, cli::ResultName(record->result, true));
    }

    void OnRepairNotes(const maya::VirsData* record, const maya::RepairNotes& notes) {
        cli::ContentFacts& facts = t_reported.facts;
        facts.backup = notes.backup.empty() ? std::string() : cli::DisplayPath(notes.backup);
        facts.sha256 = notes.sha256;
        facts.size = notes.size;
        facts.cleanSha256 = notes.cleanSha256;
        if (options_.dryRun) Report(*record, cli::ResultName(record->result, true));
    }

    // Whether OnRepairNotes follows OnInfected in a run that changes nothing.
    void HashContent(bool hash) { hashesContent_ = hash; }

    void OnProblem(const maya::ScanProblem* problem) {
        if (problem->kind == maya::ProblemKind::FailedRepair) {
            t_reported.repairFailure = problem->reason;
            return;
        }
        if (problem->kind == maya::ProblemKind::OtherNamesLeft) {
            // Not an error: said plainly, and kept for the record's JSON line.
            t_reported.otherNames = problem->otherNames;
            std::lock_guard<std::mutex> lock(outputMutex_);
            ClearProgressLocked();
            Emit(stderr,
                 "tavikmaya: " + cli::PlainName(t_reported.path, kEscapeBackslash) + ": " + problem->reason + "\n");
            return;
        }
        if (problem->kind == maya::ProblemKind::UnreadableFile) {
            // It was counted when the walk met it, but it was not examined.
            files_.fetch_sub(1, std::memory_order_relaxed);
            mayaFiles_.fetch_sub(1, std::memory_order_relaxed);
        }
        ReportError(cli::DisplayPath(problem->entry->path), problem->reason);
    }

    void OnRepaired(const maya::VirsData* record, maya::RepairedResult result) {
        if (result == maya::Repaired) repaired_.fetch_add(1, std::memory_order_relaxed);
        if (result == maya::RepairFailed) failed_.fetch_add(1, std::memory_order_relaxed);
        Report(*record, cli::ResultName(result, false));
    }

    // Something that could not be examined: on stderr always, in JSON on stdout too.
    void ReportError(const std::string& path, const std::string& reason) {
        errors_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(outputMutex_);
        ClearProgressLocked();
        Emit(stderr, "tavikmaya: " + cli::PlainName(path, kEscapeBackslash) + ": " + reason + "\n");
        if (options_.json) Emit(stdout, cli::ErrorJsonLine(path, reason));
    }

    // Writes report text and flushes it; the first failure on each stream is kept.
    void Emit(std::FILE* stream, const std::string& text) {
        errno = 0;
        const bool written = cli::WriteText(stream, text);
        if ((std::fflush(stream) != 0 || !written) && writeFailure_[stream == stderr].empty())
            writeFailure_[stream == stderr] = errno ? std::strerror(errno) : "write error";
    }

    // Why the report (stdout) or the messages (stderr) could not be written; empty if they could.
    std::string WriteFailure(std::FILE* stream) const { return writeFailure_[stream == stderr]; }

    void OnCompleted() {
        std::lock_guard<std::mutex> lock(doneMutex_);
        done_ = true;
        doneChanged_.notify_all();
    }

    // Waits for the run, redrawing progress a few times a second and passing Ctrl-C on;
    // calls meanwhile, when given, every few milliseconds.
    void WaitForRun(CScanWorker& worker, const std::function<void()>& meanwhile = nullptr) {
        auto nextDraw = Clock::now();
        const auto tick = std::chrono::milliseconds(meanwhile ? 10 : 100);
        std::unique_lock<std::mutex> lock(doneMutex_);
        while (!done_) {
            doneChanged_.wait_for(lock, tick);
            if (g_interrupted) worker.Stop();
            if (meanwhile) {
                lock.unlock();
                meanwhile();
                lock.lock();
            }
            if (showProgress_ && Clock::now() >= nextDraw) {
                DrawProgress();
                nextDraw = Clock::now() + std::chrono::milliseconds(250);
            }
        }
        done_ = false;
    }

    cli::ScanTotals Totals() const {
        cli::ScanTotals totals;
        totals.files = files_.load();
        totals.mayaFiles = mayaFiles_.load();
        totals.infected = infected_.load();
        totals.repaired = repaired_.load();
        totals.failed = failed_.load();
        totals.errors = errors_.load();
        totals.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        return totals;
    }

    void ClearProgress() {
        std::lock_guard<std::mutex> lock(outputMutex_);
        ClearProgressLocked();
    }

private:
    void Report(const maya::VirsData& record, const char* result) {
        const bool failed = record.result == maya::RepairFailed && !options_.dryRun;
        const ReportedFile& file = t_reported;
        const std::string reason = failed ? file.repairFailure : std::string();
        // One lock for the file's lines: reports from several threads never interleave.
        std::lock_guard<std::mutex> lock(outputMutex_);
        ClearProgressLocked();
        if (options_.json)
            Emit(stdout,
                 cli::RecordJsonLine(record, file.path, file.target, result, reason, file.otherNames, file.facts));
        else
            Emit(stdout, cli::RecordPlainLine(result, file.path, failed ? std::string() : file.facts.backup,
                                              kEscapeBackslash));
        if (!reason.empty())
            Emit(stderr, "tavikmaya: " + cli::PlainName(file.path, kEscapeBackslash) + ": repair failed: " + reason +
                             "\n");
    }

    void DrawProgress() {
        const cli::ScanTotals totals = Totals();
        const double rate = totals.seconds > 0 ? static_cast<double>(totals.files) / totals.seconds : 0;
        maya::PathString path;
        {
            std::lock_guard<std::mutex> lock(pathMutex_);
            path = currentPath_;
        }
        const std::string line =
            cli::ProgressLine(totals, rate, cli::PlainName(cli::DisplayPath(path), kEscapeBackslash), 79);
        std::lock_guard<std::mutex> lock(outputMutex_);
        ClearProgressLocked();
        cli::WriteText(stderr, line);
        std::fflush(stderr);
        progressWidth_ = line.size();
    }

    void ClearProgressLocked() {
        if (progressWidth_ == 0) return;
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(progressWidth_), "");
        std::fflush(stderr);
        progressWidth_ = 0;
    }

    const Options& options_;
    const bool showProgress_;
    bool hashesContent_ = false;
    const Clock::time_point started_ = Clock::now();
    std::atomic<std::uint64_t> files_{0}, mayaFiles_{0}, infected_{0}, repaired_{0}, failed_{0}, errors_{0};
    std::mutex pathMutex_;
    maya::PathString currentPath_;
    // The infected file being reported on this thread.
    static inline thread_local ReportedFile t_reported;
    std::mutex outputMutex_;
    std::string writeFailure_[2];  // stdout, stderr; guarded by outputMutex_ or used once the run is over
    std::size_t progressWidth_ = 0;
    std::mutex doneMutex_;
    std::condition_variable doneChanged_;
    bool done_ = false;
};

// A clear reason when a PATH cannot be scanned, or an empty text.
std::string CheckTarget(const maya::PathString& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path target(path);
    const fs::file_status status = fs::status(target, error);
    if (error || !fs::exists(status)) return "no such file or folder";
    if (fs::is_directory(status)) {
        fs::directory_iterator listing(target, error);
        return error ? "cannot list the folder: " + error.message() : "";
    }
    if (!fs::is_regular_file(status)) return "not a regular file or folder";
    maya::FileSystem& files = maya::RealFileSystem();
    const maya::FileHandle file = files.OpenRead(path);
    if (file == maya::kInvalidFile) {
        const std::string reason = files.LastErrorText();
        return reason.empty() ? "cannot read the file" : reason;
    }
    files.Close(file);
    return "";
}

int Run(const Options& options, cli::CFarmPart* part) {
    // A sweep ends on any request to stop as on Ctrl-C: the repair under way completes
    // and the summary is printed.
    cli::CatchStopSignals(OnInterrupt);
    const bool showProgress = !options.quiet && cli::IsTerminal(stderr);
    Reporter reporter(options, showProgress);
    CScanWorker& worker = CScanWorker::Instance();
    const bool logWanted = !options.logFile.empty();
    bool logOpen = worker.Init(
        logWanted && !options.watch ? options.logFile.c_str() : nullptr,
        [&](const maya::FileInfo* info, const maya::VirsData* record) { reporter.OnScanning(info, record); },
        [&](const maya::FileInfo* info, const maya::VirsData* record) { reporter.OnInfected(info, record); },
        [](const maya::WorkThroughData*) { return true; }, nullptr,
        [&](const maya::VirsData* record, maya::RepairedResult result) { reporter.OnRepaired(record, result); },
        [&](const maya::WorkThroughData*) { reporter.OnCompleted(); });
    // The guard's log outlives its runs: added to, never emptied.
    if (logWanted && options.watch) logOpen = worker.OpenLog(options.logFile.c_str(), true);
    if (logWanted && !logOpen) {
        cli::WriteText(stderr, "tavikmaya: cannot open the log file " + options.logFile + "\n");
        return 2;
    }
    if (part && options.json) {
        // At once: the part's output shows that it started.
        cli::WriteText(stdout, part->StartJsonLine());
        std::fflush(stdout);
    }
    if (part)
        worker.SetLinkedFileFilter(
            [&](const maya::FileInfo& linked) { return part->TakeLinkedFile(linked, options.json); });
    // A report that a later --apply can act on names each infected file's content.
    reporter.HashContent(options.json);
    worker.SetRepairNotesCallback(options.dryRun && !options.json
                                      ? CScanWorker::RepairNotesCallback()
                                      : [&](const maya::FileInfo*, const maya::VirsData* record,
                                          const maya::RepairNotes& notes) { reporter.OnRepairNotes(record, notes); });
    // Nothing that could not be examined passes for clean here.
    worker.SetProblemCallback([&](const maya::ScanProblem* problem) { reporter.OnProblem(problem); });
    std::vector<maya::PathString> excludes;
    for (const std::string& pattern : options.excludes) excludes.push_back(cli::PathFromArgument(pattern));
    worker.SetExcludedNames(std::move(excludes));
    std::vector<maya::PathString> roots;
    for (const std::string& target : options.paths) roots.push_back(cli::PathFromArgument(target));
    worker.SetBackupFolder(cli::PathFromArgument(options.backupDir), std::move(roots));

    worker.SetReadAhead(options.jobs);
    const CScanWorker::Mode mode = options.dryRun ? CScanWorker::Mode::DetectOnly : CScanWorker::Mode::Repair;
    bool swept = false;
    const auto sweepTargets = [&] {
        swept = true;
        const std::vector<cli::ScanTarget> targets = part ? part->Targets() : cli::ScanTargets(options.paths);
        for (const cli::ScanTarget& target : targets) {
            if (g_interrupted) break;
            if (!target.entries.empty()) {
                worker.StartEntries(target.entries, target.baseFolders, mode);
            } else {
                const maya::PathString path = cli::PathFromArgument(target.path);
                if (!target.path.empty()) {
                    const std::string problem = CheckTarget(path);
                    if (!problem.empty()) {
                        reporter.ReportError(target.path, problem);
                        continue;
                    }
                }
                worker.Start(path, mode);
            }
            reporter.WaitForRun(worker);
            worker.WaitForRun();
        }
    };
    int guardStatus = 0;
    if (options.watch) {
        cli::GuardOptions guard;
        for (const std::string& target : options.paths) guard.roots.push_back(cli::PathFromArgument(target));
        for (const std::string& pattern : options.excludes) guard.excludes.push_back(cli::PathFromArgument(pattern));
        guard.quiet = options.quiet;
        // The guard's files are reached from its folders down, never through a link.
        worker.SetFileRoots(guard.roots);
        cli::GuardActions actions;
        actions.sweepAll = sweepTargets;
        actions.sweepFiles = [&](const std::vector<maya::PathString>& files,
                                 const std::function<bool(const maya::PathString&)>& ready,
                                 const std::function<void()>& meanwhile) {
            // --jobs files at once: a repair mostly waits for the disk to flush, and a
            // burst of saves from many writers is caught up with only when the guard's
            // flushes overlap as the writers' saves do.
            worker.StartFiles(files, mode, options.jobs, ready);
            reporter.WaitForRun(worker, meanwhile);
            worker.WaitForRun();
            reporter.ClearProgress();
        };
        actions.reopenLog = [&] {
            if (logWanted && !worker.OpenLog(options.logFile.c_str(), true))
                cli::WriteText(stderr, "tavikmaya: cannot reopen the log file " + options.logFile + "\n");
        };
        guardStatus = cli::RunGuard(guard, actions, &g_interrupted);
        if (!swept) return guardStatus;
    } else {
        sweepTargets();
    }
    worker.Shutdown();
    reporter.ClearProgress();

    const cli::ScanTotals totals = reporter.Totals();
    if (options.json) reporter.Emit(stdout, cli::SummaryJsonLine(totals));
    if (!options.quiet) reporter.Emit(options.json ? stderr : stdout, cli::SummaryText(totals));

    // A record that could not be written is an error too: nobody may read the run as complete.
    bool unwritten = false;
    if (logWanted && !worker.LogFailure().empty()) {
        cli::WriteText(stderr, "tavikmaya: cannot write the log file " + options.logFile + ": " + worker.LogFailure() + "\n");
        unwritten = true;
    }
    if (!reporter.WriteFailure(stdout).empty()) {
        cli::WriteText(stderr, "tavikmaya: cannot write to standard output: " + reporter.WriteFailure(stdout) + "\n");
        unwritten = true;
    }
    unwritten = unwritten || !reporter.WriteFailure(stderr).empty();

    if (options.watch) return guardStatus;
    int status = totals.infected > 0 ? 1 : 0;
    if (unwritten || totals.failed > 0 || totals.errors > 0) status = 2;
    if (g_interrupted) status = 130;
    if (part && options.json) {
        cli::WriteText(stdout, part->EndJsonLine(status));
        std::fflush(stdout);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    cli::PrepareConsole();
    CLI::App app{
        "Finds Maya files (.ma, .mb, .mel) carrying the Oskerel script infection and repairs them.\n"
        "Each infected file is kept beside its clean copy as <name>.backup.\n"
        "Without PATH, every mounted volume that holds user files is scanned.\n"
        "Exit status: 0 nothing infected, 1 infected files found and all repaired (or --dry-run),\n"
        "2 a repair failed, a PATH was empty, a PATH, Maya file or folder could not be examined, or the\n"
        "log or report could not be written, 130 interrupted (SIGINT, SIGTERM, SIGHUP).",
        "tavikmaya"};
    app.set_version_flag("--version", std::string("tavikmaya ") + TAVIK_VERSION, "Print the version and exit");
    Options options;
    app.add_flag("--dry-run", options.dryRun, "Detect and report only; change nothing on disk");
    app.add_flag("--json", options.json, "One JSON object per infected file on stdout, then a summary object");
    app.add_option("--log", options.logFile, "Write the scan log to FILE")->type_name("FILE");
    app.add_flag("-q,--quiet", options.quiet, "No progress line and no summary");
    app.add_flag("--watch", options.watch,
                 "After the sweep, keep guarding the PATH folders: repair Maya files as they are written "
                 "(Linux; SIGTERM stops, SIGHUP reopens the log)");
    app.add_option("--exclude", options.excludes,
                   "Leave out files and folders whose name matches GLOB (*, ?, [...]); repeatable")
        ->type_name("GLOB")
        ->allow_extra_args(false);
    app.add_option("-j,--jobs", options.jobs,
                   "Folders listed and files read at once ahead of the walk, for network shares (default " +
                       std::to_string(maya::kDefaultReadAheadJobs) +
                       "); 1 reads one thing at a time. With --watch, also the files the guard repairs at once")
        ->type_name("N")
        ->check(CLI::Range(1u, 256u));
    app.add_option("--plan", options.plan,
                   "A sweep in parts, for a render farm: with --parts, list PATH just deep enough to cut it into N "
                   "parts and write the plan to FILE; with --part, run one part of it; with --merge, merge the "
                   "parts' --json output (PATH: the parts' output files)")
        ->type_name("FILE");
    app.add_option("--parts", options.parts, "With --plan: the number of parts to cut PATH into")
        ->type_name("N")
        ->check(CLI::Range(1u, 100000u));
    app.add_option("--part", options.part, "With --plan: run part K (0 to N-1) of the plan instead of PATHs")
        ->type_name("K")
        ->check(CLI::Range(std::int64_t(0), std::int64_t(99999)));
    app.add_flag("--merge", options.merge,
                 "With --plan: print what one run would have printed from the parts' JSON Lines (PATH: their "
                 "files); exit status 2 when a part did not finish");
    app.add_option("--backup-dir", options.backupDir,
                   "Keep backups under DIR, at each file's path below the PATH it was found in, instead of beside "
                   "the file (a hard link on the same file system, else a copy flushed to disk before the swap)")
        ->type_name("DIR");
    app.add_option("--apply", options.applyReport,
                   "Repair exactly the infected files that REPORT (the --dry-run --json output; - for standard "
                   "input) lists, each only while its content is the one reported")
        ->type_name("REPORT");
    app.add_option("--undo", options.undoReport,
                   "Put back the files that REPORT (the --json output of a repairing run or of --apply; - for "
                   "standard input) says were repaired, each only while it is still that run's clean copy; the "
                   "clean copy is kept as a backup")
        ->type_name("REPORT");
    app.add_option("PATH", options.paths, "Folders or files to scan")->type_name("PATH ...");

    std::vector<std::string> arguments = cli::CommandLineArguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    try {
        app.parse(static_cast<int>(pointers.size()), pointers.data());
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }
    // An empty PATH is what "$DIR" becomes when DIR is unset: never every volume.
    for (const std::string& target : options.paths) {
        if (target.empty()) {
            cli::WriteText(stderr, "tavikmaya: an empty PATH names no folder; nothing was scanned\n");
            return 2;
        }
    }
    if (!options.backupDir.empty()) {
        std::error_code error;
        if (!std::filesystem::is_directory(std::filesystem::path(cli::PathFromArgument(options.backupDir)), error)) {
            cli::WriteText(stderr, "tavikmaya: --backup-dir " + options.backupDir + ": no such folder\n");
            return 2;
        }
    }
    if (!options.applyReport.empty() || !options.undoReport.empty()) {
        cli::ReviewOptions review;
        review.report = options.applyReport.empty() ? options.undoReport : options.applyReport;
        review.json = options.json;
        review.quiet = options.quiet;
        review.logFile = options.logFile;
        review.backupDir = options.backupDir;
        const char* problem = nullptr;
        if (!options.applyReport.empty() && !options.undoReport.empty()) problem = "--apply and --undo go alone";
        else if (!options.paths.empty()) problem = "--apply and --undo take their files from REPORT, not from PATHs";
        else if (options.watch || options.dryRun || !options.plan.empty())
            problem = "--apply and --undo go with neither --watch, --dry-run nor --plan";
        else if (!options.undoReport.empty() && !options.backupDir.empty())
            problem = "--undo finds the backups where REPORT says they are, and takes no --backup-dir";
        if (problem) {
            cli::WriteText(stderr, std::string("tavikmaya: ") + problem + "\n");
            return 2;
        }
        return options.applyReport.empty() ? cli::UndoCommand(review) : cli::ApplyCommand(review);
    }
    const int farmModes = (options.parts > 0) + (options.part >= 0) + options.merge;
    if (options.plan.empty() != (farmModes == 0) || farmModes > 1) {
        cli::WriteText(stderr, "tavikmaya: --plan FILE goes with exactly one of --parts, --part and --merge\n");
        return 2;
    }
    if (options.watch && farmModes > 0) {
        cli::WriteText(stderr, "tavikmaya: --watch guards PATHs on this machine and does not go with --plan\n");
        return 2;
    }
    if (options.parts > 0) return cli::WritePlanCommand(options.plan, options.parts, options.paths, options.excludes,
                                                        options.json);
    if (options.merge) return cli::MergeCommand(options.plan, options.paths, options.quiet);
    cli::CFarmPart part;
    if (options.part >= 0) {
        std::string problem;
        if (!options.paths.empty())
            problem = "a part takes its PATHs from the plan";
        else
            part.Load(options.plan, static_cast<std::uint32_t>(options.part), &problem);
        if (!problem.empty()) {
            cli::WriteText(stderr, "tavikmaya: " + problem + "\n");
            return 2;
        }
        options.excludes.insert(options.excludes.end(), part.Excludes().begin(), part.Excludes().end());
    }
    return Run(options, options.part >= 0 ? &part : nullptr);
}
