/*
 * Drives CScanWorker through whole runs over temporary folders and checks the callbacks it makes,
 * the log it writes and the files it leaves behind. InitWorker turns each callback into one short
 * text event appended to an Events list. A test can then compare ordered lists, wait for a given
 * event, or wait until the worker goes quiet. Hooks in Events run inside the worker's callbacks,
 * so a test can pause, stop, rewrite a file or block a thread at an exact point of the run. The
 * fixture declares its Events before its worker, so the worker is destroyed first, while the
 * reference its callbacks captured is still valid.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "scan/scan_worker.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Expected end of each log line: CRLF where the native path separator is a backslash, LF
// elsewhere. The log checks build whole expected lines with it.
const std::string kLineEnd = maya::kPathSeparator == '\\' ? "\r\n" : "\n";

// Records every callback in order, and lets a test act inside them.
class Events {
public:
    // Appends under the lock and wakes every WaitFor so it rechecks its event. The lock is
    // released before InitWorker's callbacks run their hooks, so a hook may call Count without
    // deadlock.
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }
    // Returns a copy taken under the lock, so a caller can read it while the worker keeps adding.
    std::vector<std::string> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::size_t Count() { return Snapshot().size(); }
    // Blocks until the event has been added or the timeout passes, and returns whether it is
    // present. The predicate is checked before any wait, so a 0ms timeout only tests for an event
    // already recorded.
    bool WaitFor(const std::string& event, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout,
                                 [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
    }
    // Waits until nothing new arrives for a while: the worker is halted or done.
    std::size_t Settle() {
        // Polls every 150ms and returns the first count that did not change across one interval.
        // It therefore only serves where the next callback would come well within 150ms.
        std::size_t count = Count();
        for (;;) {
            std::this_thread::sleep_for(150ms);
            const std::size_t now = Count();
            if (now == count) return now;
            count = now;
        }
    }

    // Called from onScanning after its event is recorded, on the thread that made the callback,
    // with the record passed to that callback.
    std::function<void(const maya::VirsData*)> onScanningHook;
    // Called from onInfected after its event is recorded, with the file info passed to that
    // callback.
    std::function<void(const maya::FileInfo*)> onInfectedHook;
    // Value that onScanFinished returns to the worker; false makes the worker halt after reporting
    // finished and before completing.
    bool scanFinishedAnswer = true;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

// Last path component of a narrow path, so events do not depend on where the temporary folder
// lies.
std::string Name(const std::string& narrowPath) { return fs::path(narrowPath).filename().string(); }

// Wires every callback to append one event to events, and returns what CScanWorker::Init returns.
// The lambdas capture events by reference, so events must outlive the worker's last callback.
bool InitWorker(CScanWorker& worker, Events& events, const char* logName,
                CScanWorker::ProblemCallback onProblem = nullptr) {
    CScanWorker::Callbacks callbacks;
    // Also checks that the record's narrow path matches the file info's native path, so both
    // arguments describe the same file.
    callbacks.onScanning = [&](const maya::FileInfo* info, const maya::VirsData* record) {
        EXPECT_EQ(record->path, maya::NarrowFromNative(info->path));
        events.Add("scanning " + Name(record->path));
        if (events.onScanningHook) events.onScanningHook(record);
    };
    callbacks.onInfected = [&](const maya::FileInfo* info, const maya::VirsData* record) {
        // The number after the name is how many ranges the record holds.
        events.Add("infected " + Name(record->path) + " " + std::to_string(record->ranges.size()));
        if (events.onInfectedHook) events.onInfectedHook(info);
    };
    callbacks.onScanFinished = [&](const maya::WorkThroughData* data) {
        // finished N carries the count of infected files, while completed N below carries the
        // count of infected records.
        events.Add("finished " + std::to_string(data->infectedFiles.size()));
        return events.scanFinishedAnswer;
    };
    callbacks.onRepairing = [&](const maya::VirsData* record) { events.Add("repairing " + Name(record->path)); };
    callbacks.onRepaired = [&](const maya::VirsData* record, maya::RepairedResult result) {
        // The result passed separately must equal the one stored in the record; its numeric value
        // ends the event text.
        EXPECT_EQ(record->result, result);
        events.Add("repaired " + Name(record->path) + " " + std::to_string(result));
    };
    callbacks.onCompleted = [&](const maya::WorkThroughData* data) {
        events.Add("completed " + std::to_string(data->infectedRecords.size()));
    };
    callbacks.onProblem = std::move(onProblem);
    return worker.Init(logName, std::move(callbacks));
}

// Each test gets a fresh temporary folder holding an empty tree subfolder to scan, with the log
// path beside it, outside the scanned tree.
class Worker : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "tree");
        logName = test::Narrow(dir / "TavikMaya.log");
    }
    // Writes count clean files f0.txt, f1.txt and so on, each holding one byte.
    void AddFiles(int count) {
        for (int i = 0; i < count; ++i) test::WriteBytes(dir / "tree" / ("f" + std::to_string(i) + ".txt"), "x");
    }
    test::TempDir dir;
    std::string logName;
    Events events;
    CScanWorker worker;
};

TEST_F(Worker, CallbackSequenceAndLog) {
    test::WriteBytes(dir / "tree" / "bad.ma", test::kMaStart + "\n" + test::kMaEnd + "x;\n");
    fs::create_directories(dir / "tree" / "sub");
    test::WriteBytes(dir / "tree" / "sub" / "worse.mel", test::kMelStart + "\nx\n");
    test::WriteBytes(dir / "tree" / "sub" / "clean.ma", "x\n");

    ASSERT_TRUE(InitWorker(worker, events, logName.c_str()));
    {
        // Another writer holds worse.mel open for the whole run: its repair must fail.
        std::ofstream writer(dir / "tree" / "sub" / "worse.mel", std::ios::binary | std::ios::app);
        ASSERT_TRUE(writer.is_open());
        // Start does not block: the run goes on elsewhere until WaitForRun returns, all while
        // writer is still open.
        worker.Start((dir / "tree").native());
        worker.WaitForRun();
    }
    // The writer closed at the end of the block above, after the run, so it held the file through
    // the repair attempt.
    EXPECT_FALSE(worker.IsRunning());

    // Files come in listing order, so compare per file and then the tail.
    const std::vector<std::string> got = events.Snapshot();
    // Index of an event in got, or got.size() when it is absent.
    auto position = [&](const std::string& event) {
        return std::find(got.begin(), got.end(), event) - got.begin();
    };
    const std::vector<std::string> bad = {"scanning bad.ma", "infected bad.ma 1", "repairing bad.ma",
                                          "repaired bad.ma 1"};
    const std::vector<std::string> worse = {"scanning worse.mel", "infected worse.mel 1", "repairing worse.mel",
                                            "repaired worse.mel 0"};
    // Each file's four events must sit back to back: element i at the first one's index plus i.
    for (const auto* sequence : {&bad, &worse})
        for (std::size_t i = 0; i < sequence->size(); ++i)
            EXPECT_EQ(position((*sequence)[i]), position((*sequence)[0]) + static_cast<long>(i)) << (*sequence)[i];
    // Three scanning events: bad.ma, worse.mel and clean.ma.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& e) { return e.rfind("scanning", 0) == 0; }),
              3);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], "finished 2");
    EXPECT_EQ(got.back(), "completed 2");
    // 11 = 3 scanning + 2 each of infected, repairing and repaired + finished + completed.
    EXPECT_EQ(got.size(), 11u);

    const std::string badPath = test::Narrow(dir / "tree" / "bad.ma");
    const std::string worsePath = test::Narrow(dir / "tree" / "sub" / "worse.mel");
    // Each infected file adds a scan line and a repair line carrying the numeric result. The two
    // files' pairs may come in either order, but each pair stays together.
    const std::string badLines = "[scan] " + badPath + kLineEnd + "[repaire] 1: " + badPath + kLineEnd;
    const std::string worseLines = "[scan] " + worsePath + kLineEnd + "[repaire] 0: " + worsePath + kLineEnd;
    const std::string log = test::ReadBytes(dir / "TavikMaya.log");
    EXPECT_TRUE(log == badLines + worseLines || log == worseLines + badLines) << log;
    // The repair removed kMaStart and its newline, kept kMaEnd and what follows, and left a
    // .backup file beside the scene.
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "bad.ma"), test::kMaEnd + "x;\n");
    EXPECT_TRUE(fs::exists(dir / "tree" / "bad.ma.backup"));

    // The records kept in the progress data are copies from before the repair.
    const maya::WorkThroughData& progress = worker.Progress();
    // Both infected files are listed, the one whose repair failed too.
    ASSERT_EQ(progress.infectedRecords.size(), 2u);
    for (const maya::VirsData& record : progress.infectedRecords) EXPECT_EQ(record.result, maya::NotInfected);

    // A new run empties the progress data; the repaired tree has one infected file left.
    worker.Start((dir / "tree" / "sub").native());
    worker.WaitForRun();
    // worse.mel was not repaired, so scanning sub alone finds it again, and none of the earlier
    // run's entries remain.
    EXPECT_EQ(worker.Progress().infectedFiles.size(), 1u);
}

// A guard's run over files it was told of: each is examined as a single file given to
// Start would be, in the given order; one that is gone is left out, an excluded name too.
TEST_F(Worker, StartFilesExaminesEachGivenFile) {
    test::WriteBytes(dir / "tree" / "a.ma", test::kMaStart + "\n" + test::kMaEnd + "a;\n");
    test::WriteBytes(dir / "tree" / "clean.ma", "x\n");
    fs::create_directories(dir / "tree" / "sub");
    test::WriteBytes(dir / "tree" / "sub" / "b.mel", test::kMelStart + "\nx\n");
    test::WriteBytes(dir / "tree" / "skip.ma", test::kMaStart + "\n");
    ASSERT_TRUE(InitWorker(worker, events, logName.c_str()));
    // The pattern skip* excludes skip.ma by name, though the file holds the start of an infection.
    worker.SetExcludedNames({maya::NativeFromNarrow("skip*")});
    // gone.ma never existed. The expected events below lack both it and skip.ma, and keep the
    // given order.
    worker.StartFiles({(dir / "tree" / "sub" / "b.mel").native(), (dir / "tree" / "gone.ma").native(),
                       (dir / "tree" / "clean.ma").native(), (dir / "tree" / "skip.ma").native(),
                       (dir / "tree" / "a.ma").native()});
    worker.WaitForRun();
    EXPECT_EQ(events.Snapshot(),
              (std::vector<std::string>{"scanning b.mel", "infected b.mel 1", "repairing b.mel", "repaired b.mel 1",
                                        "scanning clean.ma", "scanning a.ma", "infected a.ma 1", "repairing a.ma",
                                        "repaired a.ma 1", "finished 2", "completed 2"}));
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "a.ma"), test::kMaEnd + "a;\n");
    // An excluded file is not repaired, so no backup appears.
    EXPECT_FALSE(fs::exists(dir / "tree" / "skip.ma.backup"));
    // No files, no run.
    worker.StartFiles({});
    EXPECT_FALSE(worker.IsRunning());
}

// A guard's burst: files examined and repaired on several threads at once, each file's
// callbacks in turn on one thread; a file that is not ready is not examined.
TEST_F(Worker, StartFilesExaminesSeveralAtOnce) {
    const std::string infected = test::kMaStart + "\n" + test::kMaEnd + "a;\n";
    std::vector<maya::PathString> files;
    std::vector<std::string> names;
    // 48 files, infected where i is a multiple of 8: f0, f8, f16, f24, f32 and f40.
    for (int i = 0; i < 48; ++i) {
        const fs::path file = dir / "tree" / ("f" + std::to_string(i) + ".ma");
        // Every thread's share holds infected files: two threads meet in the callbacks.
        test::WriteBytes(file, i % 8 == 0 ? infected : "x\n");
        files.push_back(file.native());
        names.push_back(test::Narrow(file));
    }
    const std::string saving = test::Narrow(dir / "tree" / "f40.ma");  // still being written
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool overlapped = false;
    std::vector<std::string> readyAsked;
    // Runs on worker threads. wait_for releases mutex while it waits, so other threads can still
    // record arrivals and answer the ready callback, which takes the same mutex.
    events.onInfectedHook = [&](const maya::FileInfo*) {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        // The first infected file waits for another thread to find one.
        if (arrived == 1) overlapped = changed.wait_for(lock, 10s, [&] { return arrived >= 2; });
    };
    ASSERT_TRUE(InitWorker(worker, events, logName.c_str()));
    // Repair mode on 4 threads, with a ready callback that records each path it is asked about and
    // refuses only f40.ma.
    worker.StartFiles(files, CScanWorker::Mode::Repair, 4, [&](const maya::PathString& path) {
        std::lock_guard<std::mutex> lock(mutex);
        readyAsked.push_back(test::Narrow(path));
        return test::Narrow(path) != saving;
    });
    worker.WaitForRun();
    // overlapped holds only if a second infected file reached onInfected while the first was still
    // inside it.
    EXPECT_TRUE(overlapped) << "no two files were examined at once";

    const std::vector<std::string> got = events.Snapshot();
    // Each multiple of 8, f40.ma included.
    for (int i = 0; i < 48; i += 8) {
        const fs::path file = dir / "tree" / ("f" + std::to_string(i) + ".ma");
        const std::string name = file.filename().string();
        // Its callbacks follow each other, whatever other files' come between.
        std::vector<std::string> own;
        for (const std::string& event : got) {
            // Takes the word after the first space, the file name, and keeps the events naming
            // this file. finished and completed carry a number there, so they never match.
            const std::size_t start = event.find(' ') + 1;
            if (event.compare(start, event.find(' ', start) - start, name) == 0) own.push_back(event);
        }
        if (test::Narrow(file) == saving) {
            EXPECT_EQ(test::ReadBytes(file), infected);
            EXPECT_FALSE(fs::exists(dir / "tree" / (name + ".backup")));
            // The message is built only on failure, when own is not empty, so front() has an
            // element.
            EXPECT_TRUE(own.empty()) << own.front();
            continue;
        }
        // Every other infected file is repaired, and its backup keeps the infected text.
        EXPECT_EQ(test::ReadBytes(file), test::kMaEnd + "a;\n") << name;
        EXPECT_EQ(test::ReadBytes(dir / "tree" / (name + ".backup")), infected) << name;
        EXPECT_EQ(own, (std::vector<std::string>{"scanning " + name, "infected " + name + " 1", "repairing " + name,
                                                 "repaired " + name + " 1"}));
    }
    // Every file asked about once, on its way in; every ready one examined once.
    std::sort(readyAsked.begin(), readyAsked.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(readyAsked, names);
    // 47 = 48 files minus the refused one.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& e) { return e.rfind("scanning", 0) == 0; }),
              47);
    // The progress lists of all threads, and the log: two whole lines per repaired file.
    EXPECT_EQ(worker.Progress().infectedRecords.size(), 5u);
    EXPECT_EQ(got.back(), "completed 5");
    // Shutdown closes the log before it is read.
    worker.Shutdown();
    const std::string log = test::ReadBytes(logName);
    // i < 40 covers f0 to f32, the five repaired files.
    for (int i = 0; i < 40; i += 8) {
        const std::string path = test::Narrow(dir / "tree" / ("f" + std::to_string(i) + ".ma"));
        EXPECT_NE(log.find("[scan] " + path + kLineEnd), std::string::npos) << path;
        EXPECT_NE(log.find("[repaire] 1: " + path + kLineEnd), std::string::npos) << path;
    }
    // Ten line ends: a scan line and a repair line for each of the five, and nothing else.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 10);
}

TEST_F(Worker, EmptyFolderReportsEmptyListsAndLogsNothing) {
    ASSERT_TRUE(InitWorker(worker, events, logName.c_str()));
    worker.Start((dir / "tree").native());
    worker.WaitForRun();
    // Even with nothing to scan, finished and completed both come, each with 0.
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"finished 0", "completed 0"}));
    worker.Shutdown();
    EXPECT_EQ(test::ReadBytes(dir / "TavikMaya.log"), "");
}

TEST_F(Worker, DetectOnlyChangesNothing) {
    const std::string infected = test::kMelStart + "\nx\n";
    test::WriteBytes(dir / "tree" / "bad.mel", infected);
    ASSERT_TRUE(InitWorker(worker, events, logName.c_str()));
    // DetectOnly reports infections without repairing, so no repairing or repaired events appear.
    worker.Start((dir / "tree").native(), CScanWorker::Mode::DetectOnly);
    worker.WaitForRun();
    EXPECT_EQ(events.Snapshot(),
              (std::vector<std::string>{"scanning bad.mel", "infected bad.mel 1", "finished 1", "completed 1"}));
    // Only the scanned file remains: no backup was made.
    EXPECT_EQ(test::ListNames(dir / "tree"), std::vector<std::string>{"bad.mel"});
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "bad.mel"), infected);
}

// An artist saves the scene between its detection and its repair: the repair finds
// other blocks in what it would copy, fails, and leaves the new scene as it is.
TEST_F(Worker, FileSavedBetweenDetectionAndRepairIsLeftAlone) {
    const fs::path scene = dir / "tree" / "bad.ma";
    // saved differs from the scanned content only by a header line in front.
    const std::string saved = "//Maya ASCII\n" + test::kMaStart + "\";\n" + test::kMaEnd + "mesh;\n";
    test::WriteBytes(scene, test::kMaStart + "\";\n" + test::kMaEnd + "mesh;\n");
    std::vector<std::string> problems;
    // Each problem is recorded as its kind number, the file name and the reason.
    ASSERT_TRUE(InitWorker(worker, events, logName.c_str(), [&](const maya::ScanProblem* problem) {
        problems.push_back(std::to_string(static_cast<int>(problem->kind)) + " " +
                           test::ToUtf8(fs::path(problem->entry->name)) + ": " + problem->reason);
    }));
    // Rewrites the scene on the worker's thread right after detection, before the repair begins.
    events.onInfectedHook = [&](const maya::FileInfo*) { test::WriteBytes(scene, saved); };
    worker.Start((dir / "tree").native());
    worker.WaitForRun();
    // 0ms: the event must already be there once WaitForRun has returned.
    EXPECT_TRUE(events.WaitFor("repaired bad.ma 0", 0ms));
    // Exactly one problem, of kind 2, for bad.ma.
    EXPECT_EQ(problems, std::vector<std::string>{"2 bad.ma: the file changed since it was examined"});
    EXPECT_EQ(test::ReadBytes(scene), saved);
    // No backup was left beside it.
    EXPECT_EQ(test::ListNames(dir / "tree"), std::vector<std::string>{"bad.ma"});
}

TEST_F(Worker, UnopenableLogStillReports) {
    test::WriteBytes(dir / "tree" / "bad.mel", test::kMelStart + "\nx\n");
    // The log's folder does not exist, so Init cannot open the log and returns false.
    const std::string badLog = test::Narrow(dir / "missing" / "x.log");
    EXPECT_FALSE(InitWorker(worker, events, badLog.c_str()));
    // The worker is used all the same: scanning, repair and callbacks go on without a log.
    worker.Start((dir / "tree").native());
    worker.WaitForRun();
    EXPECT_EQ(events.Snapshot().back(), "completed 1");
    EXPECT_TRUE(events.WaitFor("repaired bad.mel 1", 0ms));
}

TEST_F(Worker, TwoPausesNeedTwoResumes) {
    AddFiles(20);
    // A null log name. The return value goes unchecked, since these tests only look at events.
    InitWorker(worker, events, nullptr);
    events.onScanningHook = [&](const maya::VirsData*) {
        // Count is 1 right after the first scanning event, so both pauses come inside the first
        // file.
        if (events.Count() == 1) {
            worker.Pause();
            worker.Pause();
        }
    };
    worker.Start((dir / "tree").native());
    const std::size_t halted = events.Settle();
    // Halted after the first file: no further event arrived within the settle interval.
    EXPECT_EQ(halted, 1u);
    worker.Resume();
    EXPECT_EQ(events.Settle(), halted);  // one halt is still there
    worker.Resume();
    ASSERT_TRUE(events.WaitFor("completed 0"));
    worker.WaitForRun();
    // 22 = 20 scanning + finished + completed; nothing is infected.
    EXPECT_EQ(events.Count(), 22u);
}

TEST_F(Worker, StopWhilePausedEndsTheRun) {
    AddFiles(20);
    InitWorker(worker, events, nullptr);
    events.onScanningHook = [&](const maya::VirsData*) {
        // Pauses within the third file's onScanning.
        if (events.Count() == 3) worker.Pause();
    };
    worker.Start((dir / "tree").native());
    EXPECT_EQ(events.Settle(), 3u);
    // Stop while halted ends the run, but finished and completed are still sent.
    worker.Stop();
    ASSERT_TRUE(events.WaitFor("completed 0"));
    worker.WaitForRun();
    EXPECT_EQ(events.Snapshot().size(), 5u);  // three files, finished, completed
}

TEST_F(Worker, FinishedAnsweringFalseHaltsUntilResumeOrStop) {
    AddFiles(2);
    InitWorker(worker, events, nullptr);
    events.scanFinishedAnswer = false;
    // The same worker runs twice, released first by Resume and then by Stop. Events keep
    // accumulating across both passes.
    for (bool useStop : {false, true}) {
        worker.Start((dir / "tree").native());
        // In the second pass the first pass's finished 0 already satisfies WaitFor, so Settle is
        // what waits for the new run to halt.
        ASSERT_TRUE(events.WaitFor("finished 0"));
        events.Settle();
        // Halted: finished was reported, completed not yet, and the run still counts as running.
        EXPECT_NE(events.Snapshot().back(), "completed 0");
        EXPECT_TRUE(worker.IsRunning());
        if (useStop)
            worker.Stop();
        else
            worker.Resume();
        worker.WaitForRun();
        EXPECT_EQ(events.Snapshot().back(), "completed 0");
        EXPECT_FALSE(worker.IsRunning());
    }
}

TEST_F(Worker, StartWhileRunningIsIgnored) {
    AddFiles(5);
    test::WriteBytes(dir / "other.mel", test::kMelStart + "\nx\n");
    InitWorker(worker, events, nullptr);
    events.onScanningHook = [&](const maya::VirsData*) {
        // Pauses during the first file, so the run is still going when the second Start comes.
        if (events.Count() == 1) worker.Pause();
    };
    worker.Start((dir / "tree").native());
    events.Settle();
    // This would scan dir, which holds an infected other.mel. Since it is ignored, no infected
    // event or repair follows.
    worker.Start(dir.path().native());
    worker.Resume();
    worker.WaitForRun();
    EXPECT_EQ(events.Snapshot().back(), "completed 0");
    // 7 = 5 scanning + finished + completed, with nothing from the second Start.
    EXPECT_EQ(events.Count(), 7u);
}

TEST_F(Worker, ShutdownReleasesHaltsAndSilencesTheWorker) {
    AddFiles(20);
    InitWorker(worker, events, logName.c_str());
    events.onScanningHook = [&](const maya::VirsData*) {
        // Two pauses during the second file; Shutdown must release both.
        if (events.Count() == 2) {
            worker.Pause();
            worker.Pause();
        }
    };
    worker.Start((dir / "tree").native());
    events.Settle();
    worker.Shutdown();
    // Shutdown returns only once the run has ended.
    EXPECT_FALSE(worker.IsRunning());
    const std::size_t after = events.Count();
    // No callback comes after Shutdown returns.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.Count(), after);
    // The halted run still ends with completed.
    EXPECT_EQ(events.Snapshot().back(), "completed 0");
}

TEST_F(Worker, ShutdownBeforeStartClosesTheLog) {
    InitWorker(worker, events, logName.c_str());
    worker.Shutdown();
    // A second Shutdown adds nothing: no events, and the log stays empty.
    worker.Shutdown();
    EXPECT_TRUE(events.Snapshot().empty());
    EXPECT_EQ(test::ReadBytes(dir / "TavikMaya.log"), "");
    fs::remove(dir / "TavikMaya.log");  // the file is closed: nothing holds it
    EXPECT_FALSE(fs::exists(dir / "TavikMaya.log"));
}

// Pause, resume and stop from another thread while the pool reads ahead: the callbacks
// come as without the pool, and a stop ends them at once.
TEST_F(Worker, PauseResumeAndStopWhileThePoolReadsAhead) {
    // 240 files in 12 folders of 20, .ma for odd i and .mel for even i. Multiples of 17 from 0 to
    // 238 give 15 infected files.
    for (int i = 0; i < 240; ++i) {
        const fs::path folder = dir / "tree" / ("d" + std::to_string(i / 20));
        fs::create_directories(folder);
        const bool infected = i % 17 == 0;
        test::WriteBytes(folder / ("f" + std::to_string(i) + (i % 2 ? ".ma" : ".mel")),
                         infected ? test::kMelStart + "\n" + test::kMaStart + "\n" + test::kMaEnd + "x;\n" : "clean\n");
    }
    InitWorker(worker, events, nullptr);
    // A run with read-ahead 1 gives the reference sequence that the pooled runs must match.
    worker.SetReadAhead(1);
    worker.Start((dir / "tree").native(), CScanWorker::Mode::DetectOnly);
    worker.WaitForRun();
    const std::vector<std::string> alone = events.Snapshot();
    // 240 scanning + 15 infected + finished + completed.
    ASSERT_EQ(alone.size(), 240u + 15u + 2u);

    Events pooledEvents;
    CScanWorker pooled;
    InitWorker(pooled, pooledEvents, nullptr);
    pooled.SetReadAhead(8, 0ns);  // the local tree is quick: read ahead anyway
    pooled.Start((dir / "tree").native(), CScanWorker::Mode::DetectOnly);
    // Pauses and resumes every millisecond until the run ends. The events must still equal the
    // reference, in order.
    while (pooled.IsRunning()) {
        pooled.Pause();
        std::this_thread::sleep_for(1ms);
        pooled.Resume();
        std::this_thread::sleep_for(1ms);
    }
    pooled.WaitForRun();
    EXPECT_EQ(pooledEvents.Snapshot(), alone);

    Events stoppedEvents;
    CScanWorker stopped;
    InitWorker(stopped, stoppedEvents, nullptr);
    stopped.SetReadAhead(8, 0ns);
    std::size_t stopAt = 0;
    stoppedEvents.onScanningHook = [&](const maya::VirsData*) {
        // Stops once, at the first scanning event that finds 100 or more events recorded. stopAt
        // keeps that count, this event included.
        if (stopAt == 0 && stoppedEvents.Count() >= 100) {
            stopAt = stoppedEvents.Count();
            stopped.Stop();
        }
    };
    stopped.Start((dir / "tree").native(), CScanWorker::Mode::DetectOnly);
    stopped.WaitForRun();
    // Nothing after the stop but the end of the run.
    std::vector<std::string> got = stoppedEvents.Snapshot();
    // After the stop only finished and completed come; no file read ahead reports.
    ASSERT_EQ(got.size(), stopAt + 2);
    EXPECT_EQ(got.back().rfind("completed", 0), 0u);
    EXPECT_EQ(got[stopAt].rfind("finished", 0), 0u);
    got.resize(stopAt);
    // Everything before the stop equals the reference run's prefix.
    EXPECT_EQ(got, std::vector<std::string>(alone.begin(), alone.begin() + static_cast<long>(stopAt)));
}

// Instance returns the same object on each call.
TEST(WorkerInstance, IsOneObject) { EXPECT_EQ(&CScanWorker::Instance(), &CScanWorker::Instance()); }

}  // namespace
