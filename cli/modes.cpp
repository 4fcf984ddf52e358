#include "cli/modes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>

#include "cli/cli_console.h"
#include "engine/detect.h"
#include "engine/file_system.h"
#include "farm/merge.h"
#include "farm/part.h"
#include "guard/guard.h"
#include "scan/clean_record.h"
#include "scan/report.h"
#include "scan/scan_worker.h"

namespace cli {

std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "written in a signal handler");

namespace {

extern "C" void OnInterrupt(int) { g_interrupted.store(1, std::memory_order_relaxed); }

using Clock = std::chrono::steady_clock;

std::string Plain(const std::string& utf8Path) { return maya::PlainName(utf8Path, kEscapeBackslash); }

// An infected file while its callbacks come: what its report line says.
struct ReportedFile {
    std::string path, target, repairFailure;
    std::uint64_t otherNames = 0;
    maya::ContentFacts facts;
};

// Turns what the worker tells into report lines and counts, and waits for its runs.
class CRunReporter {
public:
    CRunReporter(const Options& options, CPrinter& printer) : options(options), printer(printer) {}

    CScanWorker::Callbacks Callbacks() {
        CScanWorker::Callbacks callbacks;
        callbacks.onScanning = [this](const maya::FileInfo* info, const maya::VirsData* record) {
            OnScanning(info, record);
        };
        callbacks.onInfected = [this](const maya::FileInfo* info, const maya::VirsData* record) {
            OnInfected(info, record);
        };
        callbacks.onRepaired = [this](const maya::VirsData* record, maya::RepairedResult result) {
            OnRepaired(record, result);
        };
        callbacks.onCompleted = [this](const maya::WorkThroughData*) { OnCompleted(); };
        // Nothing that could not be examined passes for clean here.
        callbacks.onProblem = [this](const maya::ScanProblem* problem) { OnProblem(problem); };
        // A report that a later --apply or --undo can act on names each infected file's content.
        if (!options.dryRun || options.json)
            callbacks.onRepairNotes = [this](const maya::FileInfo*, const maya::VirsData* record,
                                             const maya::RepairNotes& notes) { OnRepairNotes(record, notes); };
        return callbacks;
    }

    // Something that could not be examined: on stderr always, in JSON on stdout too.
    void ReportError(const std::string& path, const std::string& reason) {
        errors.fetch_add(1, std::memory_order_relaxed);
        printer.Lines(options.json ? maya::ErrorJsonLine(path, reason) : std::string(),
                      "tavikmaya: " + Plain(path) + ": " + reason + "\n");
    }

    // Waits for the run, redrawing progress a few times a second and passing Ctrl-C on;
    // calls meanwhile, when given, every few milliseconds.
    void WaitForRun(CScanWorker& worker, const std::function<void()>& meanwhile = nullptr) {
        auto nextDraw = Clock::now();
        const auto tick = std::chrono::milliseconds(meanwhile ? 10 : 100);
        std::unique_lock<std::mutex> lock(doneMutex);
        while (!done) {
            doneChanged.wait_for(lock, tick);
            if (g_interrupted) worker.Stop();
            if (meanwhile) {
                lock.unlock();
                meanwhile();
                lock.lock();
            }
            if (printer.ShowsProgress() && Clock::now() >= nextDraw) {
                DrawProgress();
                nextDraw = Clock::now() + std::chrono::milliseconds(250);
            }
        }
        done = false;
        lock.unlock();
        worker.WaitForRun();
    }

    std::uint64_t Suspicious() const { return suspicious.load(); }

    maya::ScanTotals Totals() const {
        maya::ScanTotals totals;
        totals.files = files.load();
        totals.mayaFiles = mayaFiles.load();
        totals.infected = infected.load();
        totals.repaired = repaired.load();
        totals.failed = failed.load();
        totals.errors = errors.load();
        totals.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        return totals;
    }

private:
    void OnScanning(const maya::FileInfo* info, const maya::VirsData* record) {
        files.fetch_add(1, std::memory_order_relaxed);
        maya::FileType type;
        // Taken back if the name turns out to lead to no Maya file (PassedOver).
        if (maya::FileTypeForPath(record->path, &type)) mayaFiles.fetch_add(1, std::memory_order_relaxed);
        if (printer.ShowsProgress()) {
            // The progress line only needs a recent path; never wait for it.
            std::unique_lock<std::mutex> lock(pathMutex, std::try_to_lock);
            if (lock.owns_lock()) currentPath = info->path;
        }
    }

    // The callbacks of one infected file follow each other on the thread that examines
    // it: onInfected, a repair's problem if it failed, then onRepaired. The guard has
    // several files examined at once, each on a thread of its own.
    void OnInfected(const maya::FileInfo* info, const maya::VirsData* record) {
        infected.fetch_add(1, std::memory_order_relaxed);
        // Reports name the file by its real name, and a link also by the file it leads to.
        t_reported.path = maya::Utf8FromNative(info->path);
        t_reported.target = info->linkTarget.empty() ? std::string() : maya::Utf8FromNative(info->linkTarget);
        t_reported.repairFailure.clear();
        t_reported.otherNames = 0;
        t_reported.facts = maya::ContentFacts();
        // With --json, a run that changes nothing reports once the content's hash is known.
        if (options.dryRun && !options.json) Report(*record, maya::ResultName(record->result, true));
    }

    void OnRepairNotes(const maya::VirsData* record, const maya::RepairNotes& notes) {
        maya::ContentFacts& facts = t_reported.facts;
        facts.backup = notes.backup.empty() ? std::string() : maya::Utf8FromNative(notes.backup);
        facts.sha256 = notes.sha256;
        facts.size = notes.size;
        facts.cleanSha256 = notes.cleanSha256;
        if (options.dryRun) Report(*record, maya::ResultName(record->result, true));
    }

    void OnProblem(const maya::ScanProblem* problem) {
        if (problem->kind == maya::ProblemKind::FailedRepair) {
            t_reported.repairFailure = problem->reason;
            return;
        }
        if (problem->kind == maya::ProblemKind::SuspiciousNode) {
            ReportSuspect(*problem);
            return;
        }
        if (problem->kind == maya::ProblemKind::OtherNamesLeft) {
            // Not an error: said plainly, and kept for the record's JSON line.
            t_reported.otherNames = problem->otherNames;
            printer.Message("tavikmaya: " + Plain(t_reported.path) + ": " + problem->reason + "\n");
            return;
        }
        if (problem->kind == maya::ProblemKind::PassedOver) {
            mayaFiles.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        if (problem->kind == maya::ProblemKind::UnreadableFile) {
            // It was counted when the walk met it, but it was not examined.
            files.fetch_sub(1, std::memory_order_relaxed);
            mayaFiles.fetch_sub(1, std::memory_order_relaxed);
        }
        ReportError(maya::Utf8FromNative(problem->entry->path), problem->reason);
    }

    void OnRepaired(const maya::VirsData* record, maya::RepairedResult result) {
        if (result == maya::Repaired) repaired.fetch_add(1, std::memory_order_relaxed);
        if (result == maya::RepairFailed) failed.fetch_add(1, std::memory_order_relaxed);
        Report(*record, maya::ResultName(result, false, record->fileType));
    }

    // Named as a family's node but without its content: reported, never changed.
    void ReportSuspect(const maya::ScanProblem& problem) {
        suspicious.fetch_add(1, std::memory_order_relaxed);
        const std::string path = maya::Utf8FromNative(problem.entry->path);
        const std::string target =
            problem.entry->linkTarget.empty() ? std::string() : maya::Utf8FromNative(problem.entry->linkTarget);
        printer.Lines(options.json ? maya::SuspectJsonLine(*problem.record, *problem.suspect, path, target)
                                   : "suspicious: " + Plain(path) + "\n",
                      options.quiet ? std::string() : "tavikmaya: " + Plain(path) + ": " + problem.reason + "\n");
    }

    void OnCompleted() {
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneChanged.notify_all();
    }

    void Report(const maya::VirsData& record, const char* result) {
        const bool repairFailed = record.result == maya::RepairFailed && !options.dryRun;
        const ReportedFile& file = t_reported;
        const std::string reason = repairFailed ? file.repairFailure : std::string();
        // One write for the file's lines: reports from several threads never interleave.
        printer.Lines(options.json ? maya::RecordJsonLine(record, file.path, file.target, result, reason,
                                                          file.otherNames, file.facts)
                                   : maya::RecordPlainLine(result, file.path,
                                                           repairFailed ? std::string() : file.facts.backup,
                                                           kEscapeBackslash),
                      reason.empty() ? std::string() : "tavikmaya: " + Plain(file.path) + ": repair failed: " +
                                                           reason + "\n");
    }

    void DrawProgress() {
        const maya::ScanTotals totals = Totals();
        const double rate = totals.seconds > 0 ? static_cast<double>(totals.files) / totals.seconds : 0;
        maya::PathString path;
        {
            std::lock_guard<std::mutex> lock(pathMutex);
            path = currentPath;
        }
        printer.Progress(maya::ProgressLine(totals, rate, Plain(maya::Utf8FromNative(path)), 79));
    }

    const Options& options;
    CPrinter& printer;
    const Clock::time_point started = Clock::now();
    std::atomic<std::uint64_t> files{0}, mayaFiles{0}, infected{0}, repaired{0}, failed{0}, errors{0}, suspicious{0};
    std::mutex pathMutex;
    maya::PathString currentPath;
    // The infected file being reported on this thread.
    static inline thread_local ReportedFile t_reported;
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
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
    maya::IFileSystem& files = maya::RealFileSystem();
    maya::FileHandle file = maya::kInvalidFile;
    if (const maya::IoResult opened = files.OpenRead(path, &file); !opened)
        return opened.IsNoFile() ? "cannot read the file" : opened.Text();
    files.Close(file);
    return "";
}

// The worker and the report of one sweep, guard or part, from the first run to the
// summary and the exit status.
class CSweepSession {
public:
    CSweepSession(const Options& options, CPrinter& printer) : options(options), printer(printer), reporter(options, printer) {}
    ~CSweepSession() { worker.SetCleanRecord(nullptr); }

    // False (the message said) when the log cannot be opened or the record is refused.
    bool Open(bool appendLog) {
        if (!options.state.empty()) {
            // A dry run reads the record and writes nothing to it.
            std::string refusal;
            record = maya::CCleanRecord::Open(maya::NativeFromUtf8(options.state), options.dryRun, &refusal);
            if (!record) {
                printer.Message("tavikmaya: " + refusal + "\n");
                return false;
            }
            if (!record->Notice().empty()) printer.Message("tavikmaya: " + record->Notice() + "\n");
            worker.SetCleanRecord(record.get());
        }
        const bool logWanted = !options.logFile.empty();
        // The guard's log outlives its runs: added to, never emptied.
        bool logOpen = worker.Init(logWanted && !appendLog ? options.logFile.c_str() : nullptr, reporter.Callbacks());
        if (logWanted && appendLog) logOpen = worker.OpenLog(options.logFile.c_str(), true);
        if (logWanted && !logOpen) {
            printer.Message("tavikmaya: cannot open the log file " + options.logFile + "\n");
            return false;
        }
        // Said when it happens, once: a guard runs for months.
        worker.SetLogFailureCallback([this](const std::string& reason) {
            logFailureSaid = true;
            printer.Message("tavikmaya: cannot write the log file " + this->options.logFile + ": " + reason + "\n");
        });
        std::vector<maya::PathString> excludes;
        for (const std::string& pattern : options.excludes) excludes.push_back(maya::NativeFromUtf8(pattern));
        worker.SetExcludedNames(std::move(excludes));
        std::vector<maya::PathString> roots;
        for (const std::string& target : options.paths) roots.push_back(maya::NativeFromUtf8(target));
        worker.SetBackupFolder(maya::NativeFromUtf8(options.backupDir), std::move(roots));
        worker.SetReadAhead(options.jobs);
        worker.SetFollowFolderLinks(options.follow);
        return true;
    }

    CScanWorker& Worker() { return worker; }
    CRunReporter& Reporter() { return reporter; }
    CScanWorker::Mode Mode() const {
        return options.dryRun ? CScanWorker::Mode::DetectOnly : CScanWorker::Mode::Repair;
    }

    // Walks each target in turn, reporting what cannot be scanned at all; calls
    // meanwhile, when given, every few milliseconds.
    void Sweep(const std::vector<farm::ScanTarget>& targets, const std::function<void()>& meanwhile = nullptr) {
        for (const farm::ScanTarget& target : targets) {
            if (g_interrupted) break;
            if (!target.entries.empty()) {
                worker.StartEntries(target.entries, target.baseFolders, Mode());
            } else {
                const maya::PathString path = maya::NativeFromUtf8(target.path);
                if (!target.path.empty()) {
                    const std::string problem = CheckTarget(path);
                    if (!problem.empty()) {
                        reporter.ReportError(target.path, problem);
                        continue;
                    }
                }
                worker.Start(path, Mode());
            }
            reporter.WaitForRun(worker, meanwhile);
        }
        CommitRecord();
    }

    // What the runs found clean is kept now, rather than when a batch fills: a guard
    // may wait long for its next run.
    void CommitRecord() {
        if (record) record->Commit();
    }

    // Ends the runs, prints the summary; the exit status of a sweep.
    int Finish() {
        worker.Shutdown();
        printer.ClearProgress();
        maya::ScanTotals totals = reporter.Totals();
        if (record) totals.unchanged = record->Unchanged();
        PrintSummary(options, printer, totals);
        // A record that could not be written is an error too: nobody may read the run as complete.
        unwritten = false;
        if (!options.logFile.empty() && !worker.LogFailure().empty()) {
            if (!logFailureSaid)
                printer.Message("tavikmaya: cannot write the log file " + options.logFile + ": " +
                                worker.LogFailure() + "\n");
            unwritten = true;
        }
        if (record && !record->Commit()) {
            printer.Message("tavikmaya: cannot write the clean-file record " + options.state + ": " +
                            record->Failure() + "\n");
            unwritten = true;
        }
        // A report cut on standard output is said once, for every mode, as the program ends.
        unwritten = unwritten || !printer.OutputFailure().empty() || !printer.MessageFailure().empty();
        int status = totals.infected > 0 || reporter.Suspicious() > 0 ? 1 : 0;
        if (unwritten || totals.failed > 0 || totals.errors > 0) status = 2;
        if (g_interrupted) status = 130;
        return status;
    }

    // After Finish: whether the log or the report could not be written whole.
    bool Unwritten() const { return unwritten; }

private:
    std::atomic<bool> logFailureSaid{false};
    bool unwritten = false;
    const Options& options;
    CPrinter& printer;
    CRunReporter reporter;
    CScanWorker& worker = CScanWorker::Instance();
    std::unique_ptr<maya::CCleanRecord> record;
};

std::vector<farm::ScanTarget> PathTargets(const std::vector<std::string>& paths) {
    std::vector<farm::ScanTarget> targets;
    for (const std::string& path : paths) targets.push_back({path, {}, {}});
    if (targets.empty()) targets.emplace_back();  // every volume
    return targets;
}

}  // namespace

void PrintSummary(const Options& options, CPrinter& printer, const maya::ScanTotals& totals) {
    if (options.json) printer.Line(maya::SummaryJsonLine(totals));
    if (options.quiet) return;
    if (options.json)
        printer.Message(maya::SummaryText(totals));
    else
        printer.Line(maya::SummaryText(totals));
}

void CatchInterrupts() { CatchStopSignals(OnInterrupt); }

int SweepMode(const Options& options, CPrinter& printer) {
    // A sweep ends on any request to stop as on Ctrl-C: the repair under way completes
    // and the summary is printed.
    CatchInterrupts();
    CSweepSession session(options, printer);
    if (!session.Open(false)) return 2;
    session.Sweep(PathTargets(options.paths));
    return session.Finish();
}

int GuardMode(const Options& options, CPrinter& printer) {
    CatchInterrupts();
    CSweepSession session(options, printer);
    if (!session.Open(true)) return 2;
    CScanWorker& worker = session.Worker();
    guard::GuardOptions guard;
    for (const std::string& target : options.paths) guard.roots.push_back(maya::NativeFromUtf8(target));
    for (const std::string& pattern : options.excludes) guard.excludes.push_back(maya::NativeFromUtf8(pattern));
    guard.quiet = options.quiet;
    // The guard's files are reached from its folders down, never through a link.
    worker.SetFileRoots(guard.roots);
    bool swept = false;
    guard::GuardActions actions;
    actions.sweepAll = [&](const std::function<void()>& meanwhile) {
        swept = true;
        session.Sweep(PathTargets(options.paths), meanwhile);
    };
    actions.sweepFiles = [&](const std::vector<maya::PathString>& files,
                             const std::function<bool(const maya::PathString&)>& ready,
                             const std::function<void()>& meanwhile) {
        // --jobs files at once: a repair mostly waits for the disk to flush, and a
        // burst of saves from many writers is caught up with only when the guard's
        // flushes overlap as the writers' saves do.
        worker.StartFiles(files, session.Mode(), options.jobs, ready);
        session.Reporter().WaitForRun(worker, meanwhile);
        session.CommitRecord();
        printer.ClearProgress();
    };
    actions.reopenLog = [&] {
        if (!options.logFile.empty() && !worker.OpenLog(options.logFile.c_str(), true))
            printer.Message("tavikmaya: cannot reopen the log file " + options.logFile + "\n");
    };
    actions.say = [&](const std::string& text) { printer.Message(text); };
    const int status = guard::RunGuard(guard, actions, &g_interrupted);
    if (!swept) return status;
    session.Finish();
    // Stopped, but what it did is not all on record: a service manager sees a failure.
    return status == 0 && session.Unwritten() ? 2 : status;
}

int PlanMode(const Options& options, CPrinter& printer) {
    // A PATH that cannot be scanned is said now, and no plan made: not only by a part later.
    bool usable = true;
    for (const std::string& path : options.paths) {
        const std::string problem = CheckTarget(maya::NativeFromUtf8(path));
        if (!problem.empty()) printer.Message("tavikmaya: " + Plain(path) + ": " + problem + "; no plan was made\n");
        usable = usable && problem.empty();
    }
    if (!usable) return 2;
    return farm::WritePlanCommand(options.plan, options.parts, options.paths, options.excludes, options.follow,
                                  options.json, printer);
}

int PartMode(const Options& options, CPrinter& printer) {
    CatchInterrupts();
    farm::CFarmPart part;
    std::string problem;
    if (!options.paths.empty())
        problem = "a part takes its PATHs from the plan";
    else
        part.Load(options.plan, static_cast<std::uint32_t>(options.part), &problem);
    if (!problem.empty()) {
        printer.Message("tavikmaya: " + problem + "\n");
        return 2;
    }
    Options partOptions = options;
    partOptions.excludes.insert(partOptions.excludes.end(), part.Excludes().begin(), part.Excludes().end());
    partOptions.follow = part.FollowFolderLinks();
    CSweepSession session(partOptions, printer);
    if (!session.Open(false)) return 2;
    // At once: the part's output shows that it started. What follows is sealed.
    if (options.json) {
        printer.Line(part.StartJsonLine());
        printer.SetOutputTap([&part](const std::string& text) { part.Output(text); });
    }
    session.Worker().SetLinkedFileFilter([&](const maya::FileInfo& linked) {
        return part.TakeLinkedFile(linked, options.json ? &printer : nullptr);
    });
    for (const auto& [folder, reason] : part.Changed()) session.Reporter().ReportError(folder, reason);
    session.Sweep(part.Targets());
    const int status = session.Finish();
    if (options.json) {
        printer.SetOutputTap(nullptr);
        printer.Line(part.EndJsonLine(status));
    }
    return status;
}

int MergeMode(const Options& options, CPrinter& printer) {
    return farm::MergeCommand(options.plan, options.paths, options.quiet, printer);
}

}  // namespace cli
