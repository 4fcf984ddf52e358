#include "scan_worker.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/file_system.h"
#include "engine/repair.h"
#include "backup_folder.h"
#include "listed_folder.h"
#include "name_pattern.h"
#include "walk.h"
#include "walk_platform.h"

CScanWorker& CScanWorker::Instance() {
    static CScanWorker worker;
    return worker;
}

CScanWorker::~CScanWorker() { Shutdown(); }

bool CScanWorker::Init(const char* logName, Callbacks newCallbacks) {
    const bool logOpen = log.Open(logName);
    // A scan that repairs files must be seen, log or no log.
    callbacks = std::move(newCallbacks);
    return logOpen;
}

bool CScanWorker::OpenLog(const char* logName, bool append) {
    if (running.load(std::memory_order_acquire)) return log.IsOpen();
    return log.Open(logName, append);
}

void CScanWorker::SetBackupFolder(maya::PathString folder, std::vector<maya::PathString> roots) {
    namespace fs = std::filesystem;
    std::error_code error;
    backupFolder = folder.empty() ? folder : fs::absolute(fs::path(folder), error).lexically_normal().native();
    backupRoots = std::move(roots);
}

void CScanWorker::SetExcludedNames(std::vector<maya::PathString> patterns) { excludedNames = std::move(patterns); }

void CScanWorker::SetFileRoots(std::vector<maya::PathString> roots) { fileRoots = std::move(roots); }

void CScanWorker::SetLinkedFileFilter(std::function<bool(const maya::FileInfo& linked)> filter) {
    takeLinkedFile = std::move(filter);
}

void CScanWorker::Start(const maya::PathString& path, Mode runMode) {
    RunTarget run;
    run.path = path;
    StartRun(std::move(run), runMode);
}

void CScanWorker::StartFiles(std::vector<maya::PathString> files, Mode runMode, unsigned threads,
                             std::function<bool(const maya::PathString&)> ready) {
    if (files.empty()) return;
    RunTarget run;
    run.files = std::move(files);
    run.fileThreads = threads < 1 ? 1 : threads;
    run.fileReady = std::move(ready);
    StartRun(std::move(run), runMode);
}

void CScanWorker::StartEntries(std::vector<maya::FileInfo> entries,
                               std::vector<std::vector<maya::PathString>> baseFolders, Mode runMode) {
    // No entries would mean every volume to the walk thread: nothing to do instead.
    if (entries.empty()) return;
    RunTarget run;
    run.entries = std::move(entries);
    run.baseFolders = std::move(baseFolders);
    StartRun(std::move(run), runMode);
}

void CScanWorker::StartRun(RunTarget run, Mode runMode) {
    if (running.load(std::memory_order_acquire)) return;
    if (workerThread.joinable() && workerThread.get_id() != std::this_thread::get_id()) workerThread.join();
    target = std::move(run);
    mode = runMode;
    {
        std::lock_guard<std::mutex> lock(haltMutex);
        halts = 0;
        releaseAll = false;
        halted.store(false);
    }
    stopEvent.store(false);
    running.store(true, std::memory_order_release);
    workerThread = std::thread(&CScanWorker::WorkerThreadProc, this);
}

void CScanWorker::SetReadAhead(unsigned jobs, std::chrono::nanoseconds worthFrom) {
    readAheadJobs.store(jobs < 1 ? 1 : jobs);
    readAheadWorthFrom.store(worthFrom.count());
}

void CScanWorker::Pause() {
    if (!running.load(std::memory_order_acquire)) return;
    AddHalt();
}

void CScanWorker::Resume() {
    std::lock_guard<std::mutex> lock(haltMutex);
    if (halts > 0) --halts;
    halted.store(halts > 0);
    haltChanged.notify_all();
}

void CScanWorker::Stop() {
    stopEvent.store(true);
    Resume();
}

void CScanWorker::Shutdown() {
    stopEvent.store(true);
    {
        std::lock_guard<std::mutex> lock(haltMutex);
        releaseAll = true;
        halts = 0;
        halted.store(false);
    }
    haltChanged.notify_all();
    if (workerThread.joinable() && workerThread.get_id() != std::this_thread::get_id()) workerThread.join();
    log.Close();
}

void CScanWorker::WaitForRun() {
    if (workerThread.joinable() && workerThread.get_id() != std::this_thread::get_id()) workerThread.join();
}

void CScanWorker::AddHalt() {
    std::lock_guard<std::mutex> lock(haltMutex);
    if (releaseAll) return;
    ++halts;
    halted.store(true);
}

void CScanWorker::WaitWhileHalted() {
    std::unique_lock<std::mutex> lock(haltMutex);
    haltChanged.wait(lock, [this] { return halts == 0 || releaseAll; });
}

bool CScanWorker::StopRequested() {
    // Twice per file: no waiting unless the run is halted, and then only here,
    // where the worker holds no lock of anybody else's.
    if (halted.load(std::memory_order_acquire)) WaitWhileHalted();
    return stopEvent.load(std::memory_order_acquire);
}

maya::WalkAnswer CScanWorker::HandleScannedFile(const maya::FileInfo* fileInfo, maya::VirsData* record,
                                                maya::ScanStep step, bool infected) {
    if (StopRequested()) return maya::WalkAnswer::Stop;
    if (step == maya::ScanStep::BeforeExamination) {
        // A clean copy that a stopped repair left behind goes, unless it is in use; a
        // file under such a name that holds anything else may be somebody's save, parked
        // there by a repair that could not undo its swap: it stays, and is told.
        if (mode == Mode::Repair && maya::IsRepairTemporaryName(fileInfo->name)) {
            maya::Leftover leftover = maya::Leftover::InUse;
            maya::WithContentFile(
                maya::RealFileSystem(), *fileInfo,
                [&](maya::IFileSystem& fs, const maya::PathString& name) {
                    leftover = maya::RemoveLeftoverCleanCopy(fs, name);
                },
                nullptr);
            if (leftover == maya::Leftover::NotOurs && callbacks.onProblem) {
                maya::ScanProblem problem;
                problem.kind = maya::ProblemKind::ForeignLeftover;
                problem.entry = fileInfo;
                problem.reason = "left in place: it bears the temporary name of a repair but holds no clean copy "
                                 "this program wrote (it may be a save of a file beside it)";
                callbacks.onProblem(&problem);
            }
        }
        if (callbacks.onScanning) callbacks.onScanning(fileInfo, record);
        return maya::WalkAnswer::GoOn;
    }
    // A node that only bears a family's name is told of, and never changed.
    for (const maya::SuspectNode& suspect : record->suspects) {
        if (!callbacks.onProblem) break;
        maya::ScanProblem problem;
        problem.kind = maya::ProblemKind::SuspiciousNode;
        problem.entry = fileInfo;
        problem.suspect = &suspect;
        problem.record = record;
        problem.reason = "script node " + suspect.node + " bears a name of the " + suspect.family +
                         " family, but not its content; left as it is";
        callbacks.onProblem(&problem);
    }
    if (!infected) return maya::WalkAnswer::GoOn;
    if (callbacks.onInfected) callbacks.onInfected(fileInfo, record);
    log.WriteLog("[scan] %s\n", CScanLog::OneLine(record->path).c_str());
    maya::RepairNotes notes;
    std::string unreachable;
    if (mode == Mode::DetectOnly) {
        // What a later run needs to act on exactly this content.
        if (callbacks.onRepairNotes) {
            const auto hash = [&](maya::IFileSystem& fs, const maya::PathString& name) {
                maya::HashFileAt(fs, name, &notes.sha256, &notes.size, &notes.failure);
            };
            maya::WithContentFile(maya::RealFileSystem(), *fileInfo, hash, &unreachable);
            callbacks.onRepairNotes(fileInfo, record, notes);
        }
        return maya::WalkAnswer::GoOn;
    }
    if (callbacks.onRepairing) callbacks.onRepairing(record);
    // A link is repaired at the file it leads to; the link itself stays as it is.
    // It is repaired in the folder it was listed in, which is never looked up again by path.
    maya::RepairOptions repairOptions;
    if (!backupFolder.empty()) repairOptions.backupStem =
            maya::BackupStemUnder(backupFolder, backupRoots, maya::ContentPath(*fileInfo), &unreachable);
    const auto repair = [&](maya::IFileSystem& fs, const maya::PathString& name) {
        maya::RepairRecordAt(fs, name, record, repairOptions, &notes);
    };
    if (!unreachable.empty() || !maya::WithContentFile(maya::RealFileSystem(), *fileInfo, repair, &unreachable)) {
        record->result = maya::RepairFailed;
        notes.failure = std::move(unreachable);
    }
    if (!notes.backup.empty() && backupFolder.empty()) {
        // The repair named it in the file's folder: the report names it as the file.
        const std::filesystem::path content(maya::ContentPath(*fileInfo));
        notes.backup = (content.parent_path() / std::filesystem::path(notes.backup).filename()).native();
    }
    if (callbacks.onRepairNotes) callbacks.onRepairNotes(fileInfo, record, notes);
    if (callbacks.onProblem && (record->result == maya::RepairFailed || notes.otherNames > 0)) {
        maya::ScanProblem problem;
        problem.entry = fileInfo;
        if (record->result == maya::RepairFailed) {
            problem.kind = maya::ProblemKind::FailedRepair;
            problem.reason = std::move(notes.failure);
        } else {
            problem.kind = maya::ProblemKind::OtherNamesLeft;
            problem.otherNames = notes.otherNames;
            problem.reason = std::to_string(notes.otherNames) +
                             (notes.otherNames == 1 ? " other name of this file (a hard link) still holds"
                                                    : " other names of this file (hard links) still hold") +
                             " the infected content";
        }
        callbacks.onProblem(&problem);
    }
    log.WriteLog("[repaire] %d: %s\n", static_cast<int>(record->result), CScanLog::OneLine(record->path).c_str());
    if (callbacks.onRepaired) callbacks.onRepaired(record, record->result);
    return maya::WalkAnswer::GoOn;
}

void CScanWorker::ScanFiles(const maya::ScanHandler& handler, maya::WalkOptions options) {
    // The threads are the look-ahead here, and a file's readiness is asked on the
    // thread that examines it, just before, never ahead.
    options.readAheadJobs = 1;
    if (target.fileReady) {
        options.exclude = [excluded = std::move(options.exclude), this](const maya::FileInfo& entry) {
            return (excluded && excluded(entry)) || !target.fileReady(entry.path);
        };
    }
    // Files go out a batch at a time to whichever thread is free, since a repair takes
    // many times as long as a clean file. Each batch is one walk, whose start reads
    // the mount table: as many as there are threads, unless that makes them tiny or large.
    constexpr std::size_t kSmallestBatch = 8, kLargestBatch = 64;
    const std::size_t batch =
        std::clamp<std::size_t>((target.files.size() + target.fileThreads - 1) / target.fileThreads, kSmallestBatch,
                                kLargestBatch);
    std::atomic<std::size_t> next{0};
    const auto examine = [&](maya::WorkThroughData* found) {
        for (;;) {
            const std::size_t first = next.fetch_add(batch);
            if (first >= target.files.size()) return;
            // Each file as ScanPath takes a single file; one that is gone meanwhile is left out.
            std::vector<maya::FileInfo> files;
            for (std::size_t i = first; i < std::min(first + batch, target.files.size()); ++i) {
                std::uint32_t attributes = 0;
                // Files only: a link named like a scene that leads to a folder is no scene.
                if (!maya::GetPathAttributes(target.files[i], &attributes) ||
                    (attributes & maya::kDirectoryAttribute))
                    continue;
                files.emplace_back();
                maya::MakeFileInfo(target.files[i], attributes, &files.back());
            }
            for (const maya::PathString& root : fileRoots) maya::AnchorBelow(root, &files);
            if (!maya::ScanList(files, found, handler, options)) return;  // stopped
        }
    };
    const std::size_t batches = (target.files.size() + batch - 1) / batch;
    const std::size_t helpers = std::min<std::size_t>(target.fileThreads, batches) - 1;
    std::vector<maya::WorkThroughData> found(helpers);
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(examine, &found[i]);
    } catch (const std::system_error&) {
        // No more threads to be had: those there are take every file.
    }
    examine(&progress);
    for (std::thread& thread : threads) thread.join();
    for (maya::WorkThroughData& more : found) {
        progress.infectedFiles.insert(progress.infectedFiles.end(), more.infectedFiles.begin(), more.infectedFiles.end());
        progress.infectedRecords.insert(progress.infectedRecords.end(), more.infectedRecords.begin(),
                                        more.infectedRecords.end());
    }
    // A guard's runs keep no folder open between them: a file system below it can then
    // be unmounted as soon as the files in hand are done.
    for (maya::FileInfo& file : progress.infectedFiles) file.folder.reset();
}

int CScanWorker::WorkerThreadProc(CScanWorker* worker) {
    if (!worker) return -1;
    worker->progress.infectedFiles.clear();
    worker->progress.infectedRecords.clear();
    const maya::PathString path = worker->target.path;
    maya::WalkOptions options;
    if (!worker->excludedNames.empty()) {
        options.exclude = [worker](const maya::FileInfo& entry) {
            return maya::NameMatchesAny(worker->excludedNames, entry.name);
        };
    }
    if (worker->callbacks.onProblem) options.onProblem = worker->callbacks.onProblem;
    options.readAheadJobs = worker->readAheadJobs.load();
    options.readAheadWorthFrom = std::chrono::nanoseconds(worker->readAheadWorthFrom.load());
    options.handlerChangesFiles = worker->mode == Mode::Repair;
    options.takeLinkedFile = worker->takeLinkedFile;
    options.followFolderLinks = worker->followFolderLinks;
    options.cleanRecord = worker->cleanRecord;
    const maya::ScanHandler handler = [worker](const maya::FileInfo* info, maya::VirsData* record,
                                               maya::ScanStep step, bool infected) {
        return worker->HandleScannedFile(info, record, step, infected);
    };
    if (!worker->target.files.empty()) {
        worker->ScanFiles(handler, options);
    } else if (!worker->target.entries.empty()) {
        options.entryBaseFolders = worker->target.baseFolders;
        maya::ScanList(worker->target.entries, &worker->progress, handler, options);
    } else {
        maya::ScanPath(path.c_str(), &worker->progress, handler, options);
    }
    if (worker->callbacks.onScanFinished && !worker->callbacks.onScanFinished(&worker->progress)) {
        worker->AddHalt();
        worker->WaitWhileHalted();
    }
    if (worker->callbacks.onCompleted) worker->callbacks.onCompleted(&worker->progress);
    worker->running.store(false, std::memory_order_release);
    return 0;
}
