// The scan worker: runs one scan at a time on a thread of its own, repairs each
// infected file as soon as it is found, logs, and reports through six callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/repair.h"
#include "scan_log.h"
#include "scan_types.h"
#include "walk.h"

class CScanWorker {
public:
    using ScanningCallback = std::function<void(const maya::FileInfo*, const maya::VirsData*)>;
    using InfectedCallback = std::function<void(const maya::FileInfo*, const maya::VirsData*)>;
    using ScanFinishedCallback = std::function<bool(const maya::WorkThroughData*)>;
    using RepairingCallback = std::function<void(const maya::VirsData*)>;
    using RepairedCallback = std::function<void(const maya::VirsData*, maya::RepairedResult)>;
    using CompletedCallback = std::function<void(const maya::WorkThroughData*)>;
    using ProblemCallback = std::function<void(const maya::ScanProblem*)>;
    using RepairNotesCallback = std::function<void(const maya::FileInfo*, const maya::VirsData*, const maya::RepairNotes&)>;

    enum class Mode {
        Repair,      // every infected file is repaired at once
        DetectOnly,  // infected files are reported and logged, nothing on disk changes
    };

    // The one worker of the process.
    static CScanWorker& Instance();

    CScanWorker() = default;
    ~CScanWorker();
    CScanWorker(const CScanWorker&) = delete;
    CScanWorker& operator=(const CScanWorker&) = delete;

    // What the worker tells, each optional. They run on the worker thread; in a run of
    // StartFiles with several threads, on several threads at once (onCompleted alone,
    // once they are done).
    struct Callbacks {
        ScanningCallback onScanning;        // a file is about to be examined
        InfectedCallback onInfected;        // a file was found infected
        ScanFinishedCallback onScanFinished;  // the walk is over; false: wait for Resume or Stop
        RepairingCallback onRepairing;      // a repair starts
        RepairedCallback onRepaired;        // a repair's outcome
        CompletedCallback onCompleted;      // the run is over
        // Every Maya file that could not be read whole, every folder that could not be
        // listed, and why a repair failed (just before onRepaired). Without it an
        // unreadable file counts as clean and an unlistable folder as empty.
        ProblemCallback onProblem;
        // What the repair of an infected file says (its backup, the hashes of both
        // versions), just before onRepaired; in a run that changes nothing, just after
        // onInfected, the hash and size of the infected content.
        RepairNotesCallback onRepairNotes;
    };

    // Opens the log (a null name opens none) and installs the callbacks, which are
    // installed even when the log cannot be opened. True when the log is open.
    bool Init(const char* logName, Callbacks callbacks);

    // Opens the log anew while no run is on (a null name closes it): emptied as Init
    // opens it, or appended to, as a guard that runs for months reopens it after rotation.
    bool OpenLog(const char* logName, bool append);
    // Optional, set while no run is on: backups are kept under folder (empty: beside each
    // file), each at its file's path below the one of roots it lies in, or at its whole
    // path when it lies in none, so that two files of one name never share a backup.
    void SetBackupFolder(maya::PathString folder, std::vector<maya::PathString> roots);
    // Optional, set while no run is on: files and folders whose names match one of
    // these shell-style patterns are neither examined nor entered.
    void SetExcludedNames(std::vector<maya::PathString> patterns);
    // How the runs that start from now on read ahead of the walk (see maya::WalkOptions):
    // jobs threads at most (1 reads nothing ahead), once requests take worthFrom.
    // What the callbacks see does not depend on it.
    void SetReadAhead(unsigned jobs, std::chrono::nanoseconds worthFrom = maya::kReadAheadWorthFrom);

    // Starts a run over all volumes (empty path) or one folder; ignored while a run is on.
    void Start(const maya::PathString& path, Mode mode = Mode::Repair);
    // Starts one run over these files, each examined as a single file given to Start
    // would be: a guard hands over many at once rather than pay a run for each. Up to
    // threads files are examined and repaired at once (nothing is read ahead), the
    // callbacks of one file following each other on the thread that examines it. With
    // ready, a file is examined only if ready(path) holds when its turn comes (asked on
    // that thread); otherwise it is left out, untold. Ignored while a run is on.
    void StartFiles(std::vector<maya::PathString> files, Mode mode = Mode::Repair, unsigned threads = 1,
                    std::function<bool(const maya::PathString&)> ready = nullptr);
    // Optional, set while no run is on: the files given to StartFiles below one of these
    // folders are reached from it folder by folder, never through a link (see
    // maya::AnchorBelow), as the guard of those folders finds them.
    void SetFileRoots(std::vector<maya::PathString> roots);
    // Starts a run over the given entries as the walk meets them (see maya::ScanList),
    // entry i found inside baseFolders[i] (top down); ignored while a run is on.
    void StartEntries(std::vector<maya::FileInfo> entries, std::vector<std::vector<maya::PathString>> baseFolders,
                      Mode mode = Mode::Repair);
    // Optional, set while no run is on: see maya::WalkOptions::takeLinkedFile.
    void SetLinkedFileFilter(std::function<bool(const maya::FileInfo& linked)> takeLinkedFile);
    // Optional, set while no run is on: see maya::WalkOptions::followFolderLinks.
    void SetFollowFolderLinks(bool follow) { followFolderLinks = follow; }
    // Optional, set while no run is on: the clean-file record that runs consult and add
    // to (see maya::WalkOptions::cleanRecord); it must outlive them. Null: none.
    void SetCleanRecord(maya::CCleanRecord* record) { cleanRecord = record; }
    // Adds a halt: the run stops at its next check until every halt is removed.
    void Pause();
    // Removes one halt.
    void Resume();
    // Asks the run to stop at its next check, and removes one halt.
    void Stop();
    // Stops the run, releases every halt, waits for the thread and closes the log:
    // no callback runs and no line is logged after it returns.
    void Shutdown();

    bool IsRunning() const { return running.load(std::memory_order_acquire); }
    // Waits until the current run's thread has ended. A halted run ends only once
    // another thread resumes or stops it; from a callback this returns at once.
    void WaitForRun();
    // Why a write to the log failed since Init opened it; empty when none did. Read
    // it once the run has ended.
    const std::string& LogFailure() const { return log.Failure(); }
    // Optional, set while no run is on: told of the log's first failed write when it
    // happens (see CScanLog::SetFailureCallback).
    void SetLogFailureCallback(std::function<void(const std::string& reason)> onFailure) {
        log.SetFailureCallback(std::move(onFailure));
    }
    // The result lists of the current or last run; stable once the run has ended.
    const maya::WorkThroughData& Progress() const { return progress; }

private:
    // What one run covers: the files when there are any, else the entries when there
    // are any, else the path (every volume when it is empty).
    struct RunTarget {
        maya::PathString path;
        std::vector<maya::PathString> files;
        unsigned fileThreads = 1;
        std::function<bool(const maya::PathString&)> fileReady;
        std::vector<maya::FileInfo> entries;
        std::vector<std::vector<maya::PathString>> baseFolders;  // of each entry
    };

    static int WorkerThreadProc(CScanWorker* worker);
    void StartRun(RunTarget target, Mode mode);
    // The run over the target's files, on its fileThreads threads.
    void ScanFiles(const maya::ScanHandler& handler, maya::WalkOptions options);
    maya::WalkAnswer HandleScannedFile(const maya::FileInfo* fileInfo, maya::VirsData* record, maya::ScanStep step,
                                       bool infected);
    // The per-file stop check: it waits only while the run is halted.
    bool StopRequested();
    void AddHalt();
    void WaitWhileHalted();

    RunTarget target;
    std::vector<maya::PathString> fileRoots;
    std::function<bool(const maya::FileInfo& linked)> takeLinkedFile;
    bool followFolderLinks = true;
    maya::CCleanRecord* cleanRecord = nullptr;
    std::atomic<bool> running{false};
    std::thread workerThread;
    std::atomic<bool> stopEvent{false};
    maya::WorkThroughData progress;
    CScanLog log;
    Callbacks callbacks;
    maya::PathString backupFolder;
    std::vector<maya::PathString> backupRoots;
    std::vector<maya::PathString> excludedNames;

    Mode mode = Mode::Repair;
    std::atomic<unsigned> readAheadJobs{maya::kDefaultReadAheadJobs};
    std::atomic<std::int64_t> readAheadWorthFrom{maya::kReadAheadWorthFrom.count()};  // nanoseconds
    std::mutex haltMutex;
    std::condition_variable haltChanged;
    int halts = 0;                    // guarded by haltMutex
    bool releaseAll = false;          // guarded by haltMutex; set by Shutdown
    std::atomic<bool> halted{false};  // halts > 0, readable without the lock
};
