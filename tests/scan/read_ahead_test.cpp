#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/detect.h"
#include "scan/read_ahead.h"
#include "scan/walk.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything a walk shows its handler, in order, and what it recorded.
struct WalkTrace {
    std::vector<std::string> calls;
    std::vector<std::string> recorded;
    bool completed = false;
};

std::string Describe(const maya::FileInfo& info, const maya::VirsData& record, bool infected, bool detected) {
    std::string text = test::Narrow(info.path) + (detected ? (infected ? " infected" : " clean") : " scanning");
    for (const maya::InfectedRange& range : record.ranges)
        text += " [" + std::to_string(range.start) + "," + std::to_string(range.end) + ")";
    return text;
}

// Walks targets with jobs threads reading ahead (whatever the speed: a local tree is
// quick), recording the handler's calls and every problem reported among them.
WalkTrace Trace(const std::vector<maya::FileInfo>& targets, unsigned jobs, std::size_t stopAfterCalls = 0,
                const std::function<void(const maya::FileInfo&)>& onInfected = nullptr,
                maya::WalkOptions options = maya::WalkOptions(),
                const std::function<bool(const maya::FileInfo&)>& skip = nullptr) {
    WalkTrace trace;
    maya::WorkThroughData data;
    options.readAheadJobs = jobs;
    options.readAheadWorthFrom = std::chrono::nanoseconds(0);
    options.onProblem = [&](const maya::ScanProblem* problem) {
        trace.calls.push_back(test::Narrow(problem->entry->path) + " problem " +
                              std::to_string(static_cast<int>(problem->kind)) + ": " + problem->reason);
    };
    trace.completed = maya::ScanList(
        targets, &data,
        [&](const maya::FileInfo* info, maya::VirsData* record, maya::ScanStep step, bool infected) {
            trace.calls.push_back(Describe(*info, *record, infected, step == maya::ScanStep::AfterExamination));
            if (step == maya::ScanStep::BeforeExamination && skip && skip(*info)) return maya::WalkAnswer::Skip;
            if (infected && onInfected) onInfected(*info);
            const bool goOn = stopAfterCalls == 0 || trace.calls.size() < stopAfterCalls;
            return goOn ? maya::WalkAnswer::GoOn : maya::WalkAnswer::Stop;
        },
        options);
    EXPECT_EQ(data.infectedFiles.size(), data.infectedRecords.size());
    for (std::size_t i = 0; i < data.infectedFiles.size(); ++i)
        trace.recorded.push_back(Describe(data.infectedFiles[i], data.infectedRecords[i], true, true));
    return trace;
}

std::vector<maya::FileInfo> FolderTargets(const fs::path& folder) {
    std::vector<maya::FileInfo> targets;
    maya::ListDirectory(folder.native().c_str(), &targets);
    return targets;
}

// Folders of mixed files, wide and deep enough that the look-ahead fills up, drains
// and starts again many times.
class ReadAheadTree : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string infectedMa = test::kMaStart + "\n" + test::kMaEnd + "x;\n";
        const std::string infectedMel = test::kMelStart + "\nx\n";
        int n = 0;
        for (int g = 0; g < 5; ++g) {
            for (int h = 0; h < 12; ++h) {
                const fs::path folder = dir / ("g" + std::to_string(g)) / ("h" + std::to_string(h));
                fs::create_directories(folder);
                for (const char* extension : {".ma", ".mel", ".mb", ".txt", ".MA"}) {
                    const std::string name = "f" + std::to_string(n++) + extension;
                    const bool infected = n % 7 == 0;
                    test::WriteBytes(folder / name, infected ? (extension[1] == 'm' && extension[2] == 'e'
                                                                    ? infectedMel
                                                                    : infectedMa)
                                                             : "clean\n");
                }
            }
        }
        fs::path deep = dir / "deep";
        for (int level = 0; level < 8; ++level) {
            deep /= "l" + std::to_string(level);
            fs::create_directories(deep);
            test::WriteBytes(deep / ("d" + std::to_string(level) + ".mel"), level % 3 ? "clean\n" : infectedMel);
        }
        fs::create_directories(dir / "empty");
        test::WriteBytes(dir / "top.ma", infectedMa);
    }
    test::TempDir dir;
};

TEST_F(ReadAheadTree, EveryPoolSizeMakesTheSameCallsInTheSameOrder) {
    const std::vector<maya::FileInfo> targets = FolderTargets(dir.path());
    const WalkTrace alone = Trace(targets, 1);
    ASSERT_TRUE(alone.completed);
    EXPECT_EQ(alone.calls.size(), 2u * (5 * 12 * 5 + 8 + 1));
    EXPECT_GT(alone.recorded.size(), 20u);
    for (unsigned jobs : {2u, 3u, 16u, 64u}) {
        const WalkTrace pooled = Trace(targets, jobs);
        EXPECT_TRUE(pooled.completed);
        EXPECT_EQ(pooled.calls, alone.calls) << jobs << " jobs";
        EXPECT_EQ(pooled.recorded, alone.recorded) << jobs << " jobs";
    }

    // Left out by name: two whole folders, every .mb file and one level of the deep chain.
    maya::WalkOptions excluding;
    std::atomic<int> excludeCalls{0};
    excluding.exclude = [&](const maya::FileInfo& entry) {
        ++excludeCalls;
        const std::string name = test::ToUtf8(fs::path(entry.name));
        return name == "h3" || name == "g4" || name == "l5" || name.ends_with(".mb");
    };
    const WalkTrace excludedAlone = Trace(targets, 1, 0, nullptr, excluding);
    EXPECT_EQ(excludedAlone.calls.size(), 2u * (4 * 11 * 4 + 5 + 1));
    for (const std::string& call : excludedAlone.calls) EXPECT_EQ(call.find(".mb "), std::string::npos) << call;
    const WalkTrace excludedPooled = Trace(targets, 8, 0, nullptr, excluding);
    EXPECT_EQ(excludedPooled.calls, excludedAlone.calls);
    EXPECT_EQ(excludedPooled.recorded, excludedAlone.recorded);
    EXPECT_GT(excludeCalls.load(), 0);
}

TEST_F(ReadAheadTree, AStopEndsTheWalkAtTheSameCall) {
    const std::vector<maya::FileInfo> targets = FolderTargets(dir.path());
    for (std::size_t stopAfter : {1u, 2u, 9u, 40u, 301u}) {
        const WalkTrace alone = Trace(targets, 1, stopAfter);
        const WalkTrace pooled = Trace(targets, 8, stopAfter);
        EXPECT_FALSE(pooled.completed);
        ASSERT_EQ(pooled.calls.size(), stopAfter);
        EXPECT_EQ(pooled.calls, alone.calls) << stopAfter;
        EXPECT_EQ(pooled.recorded, alone.recorded) << stopAfter;
    }
}

TEST_F(ReadAheadTree, ASkippedFileIsNeitherExaminedNorRecordedWhateverThePool) {
    const std::vector<maya::FileInfo> targets = FolderTargets(dir.path());
    // Every third Maya file, infected ones among them.
    const auto skipped = [](const fs::path& name) { return test::ToUtf8(name.filename()).size() % 3 == 0; };
    const auto skip = [&](const maya::FileInfo& info) { return skipped(fs::path(info.path)); };
    const WalkTrace all = Trace(targets, 1);
    const WalkTrace alone = Trace(targets, 1, 0, nullptr, maya::WalkOptions(), skip);
    ASSERT_TRUE(alone.completed);
    EXPECT_LT(alone.recorded.size(), all.recorded.size());
    for (std::size_t i = 0; i + 1 < alone.calls.size(); ++i) {
        // A skipped file's one call is followed by the next file's, never by its own outcome.
        const std::string path = alone.calls[i].substr(0, alone.calls[i].find(' '));
        if (skipped(fs::path(path))) {
            EXPECT_EQ(alone.calls[i + 1].rfind(path + " ", 0), std::string::npos) << alone.calls[i];
        }
    }
    for (unsigned jobs : {2u, 16u}) {
        const WalkTrace pooled = Trace(targets, jobs, 0, nullptr, maya::WalkOptions(), skip);
        EXPECT_TRUE(pooled.completed);
        EXPECT_EQ(pooled.calls, alone.calls) << jobs << " jobs";
        EXPECT_EQ(pooled.recorded, alone.recorded) << jobs << " jobs";
    }
}

// A repair changes files the pool may already have read; the rest of the walk must see
// the disk as the handler left it, as a walk without read-ahead does.
TEST(ReadAhead, ChangesMadeByTheHandlerAreSeenByTheRestOfTheWalk) {
    const std::string infected = test::kMelStart + "\nx\n";
    for (unsigned jobs : {1u, 4u}) {
        test::TempDir dir;
        for (const char* folder : {"a", "b", "c"}) fs::create_directory(dir / folder);
        test::WriteBytes(dir / "a" / "trigger.mel", infected);
        test::WriteBytes(dir / "b" / "becomes-infected.mel", "clean\n");
        test::WriteBytes(dir / "b" / "becomes-clean.mel", infected);
        std::vector<maya::FileInfo> targets(3);
        for (std::size_t i = 0; i < 3; ++i)
            maya::MakeFileInfo((dir / std::string(1, static_cast<char>('a' + i))).native(), maya::kDirectoryAttribute,
                               &targets[i]);
        const WalkTrace trace = Trace(targets, jobs, 0, [&](const maya::FileInfo& info) {
            if (fs::path(info.path).filename() != "trigger.mel") return;
            std::this_thread::sleep_for(50ms);  // time for the pool to read everything ahead
            test::WriteBytes(dir / "b" / "becomes-infected.mel", infected);
            test::WriteBytes(dir / "b" / "becomes-clean.mel", "clean\n");
            test::WriteBytes(dir / "c" / "new.mel", infected);
        });
        std::vector<std::string> names;
        for (const std::string& line : trace.recorded)
            names.push_back(fs::path(line.substr(0, line.find(' '))).filename().string());
        EXPECT_EQ(names, (std::vector<std::string>{"trigger.mel", "becomes-infected.mel", "new.mel"})) << jobs;
    }
}

// A synthetic tree for the pool alone: 200 folders of 50 Maya files, read by counters.
struct SyntheticTree {
    std::atomic<int> listed{0};
    std::atomic<int> examined{0};
    std::atomic<int> reading{0};
    std::atomic<bool> readUntilCancelled{false};
    fs::path realFile;

    maya::ReadAheadWork Work() {
        maya::ReadAheadWork work;
        work.listDirectory = [this](const maya::FileInfo& dir, maya::DirectoryListing* listing) {
            ++listed;
            for (int i = 0; i < 50; ++i) {
                listing->entries.emplace_back();
                const maya::PathString name = maya::NativeFromNarrow("f" + std::to_string(i) + ".ma");
                maya::MakeFileInfo(dir.path + maya::kPathSeparator + name, 0, &listing->entries.back());
            }
        };
        work.resolveFile = [](const maya::FileInfo&, maya::Examination*) {};
        work.examineFile = [this](maya::IFileReader& fs, const maya::FileInfo&, const std::string& narrowPath,
                                  maya::Examination* result) {
            ++examined;
            result->record.path = narrowPath;
            if (!readUntilCancelled) return;
            ++reading;
            maya::FileHandle file = maya::kInvalidFile;
            const bool opened = static_cast<bool>(fs.OpenRead(realFile.native(), &file));
            char byte;
            std::size_t got = 0;
            // Reads until the read-ahead ends, or gives up after a while.
            const auto giveUp = std::chrono::steady_clock::now() + 5s;
            while (opened && fs.ReadAt(file, 0, &byte, 1, &got) && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(1ms);
            if (opened) fs.Close(file);
            --reading;
        };
        work.readsFile = [](const std::string& narrowPath) { return maya::FileTypeForPath(narrowPath, nullptr); };
        return work;
    }

    static std::shared_ptr<maya::DirectoryListing> Targets() {
        auto targets = std::make_shared<maya::DirectoryListing>();
        for (int i = 0; i < 200; ++i) {
            targets->entries.emplace_back();
            maya::MakeFileInfo(maya::NativeFromNarrow("d" + std::to_string(i)), maya::kDirectoryAttribute,
                               &targets->entries.back());
        }
        return targets;
    }

    // Waits until the pool has read nothing more for a while: three quiet spells in a
    // row, as one alone may only mean that a busy machine ran none of its threads.
    void Settle() {
        int before = -1;
        for (int quiet = 0; quiet < 3;) {
            const int now = listed + examined;
            quiet = now == before ? quiet + 1 : 0;
            before = now;
            std::this_thread::sleep_for(100ms);
        }
    }
};

// A deep tree on a slow share: every folder holds three folders (down to five levels)
// and two Maya files. A listing waits until `wanted` listings are under way at once, or
// a while has passed: a look-ahead that lists only the siblings of one folder at a time
// never gets that many going.
struct DeepSlowTree {
    static constexpr int kFanOut = 3;
    static constexpr int kDepth = 5;
    static constexpr int kFolders = 3 + 9 + 27 + 81 + 243;
    static constexpr int kFiles = 2 * kFolders;

    explicit DeepSlowTree(int wanted) : wanted(wanted) {}

    maya::ReadAheadWork Work() {
        maya::ReadAheadWork work;
        work.listDirectory = [this](const maya::FileInfo& dir, maya::DirectoryListing* listing) {
            ++listed;
            {
                std::unique_lock<std::mutex> lock(mutex);
                mostListing = std::max(mostListing, ++listingsAtOnce);
                changed.notify_all();
                changed.wait_for(lock, 200ms, [&] { return mostListing >= wanted; });
                --listingsAtOnce;
            }
            std::this_thread::sleep_for(1ms);  // a round trip, once enough are under way
            const auto depth = std::count(dir.path.begin(), dir.path.end(), maya::kPathSeparator) + 1;
            for (int i = 0; i < kFanOut && depth < kDepth; ++i) Add(dir, "d" + std::to_string(i), true, listing);
            Add(dir, "a.ma", false, listing);
            Add(dir, "b.mel", false, listing);
        };
        work.resolveFile = [](const maya::FileInfo&, maya::Examination*) {};
        work.examineFile = [this](maya::IFileReader&, const maya::FileInfo&, const std::string& narrowPath,
                                  maya::Examination* result) {
            ++examined;
            std::this_thread::sleep_for(1ms);
            result->record.path = narrowPath;
        };
        work.readsFile = [](const std::string& narrowPath) { return maya::FileTypeForPath(narrowPath, nullptr); };
        return work;
    }

    static void Add(const maya::FileInfo& dir, const std::string& name, bool folder, maya::DirectoryListing* listing) {
        listing->entries.emplace_back();
        maya::MakeFileInfo(dir.path + maya::kPathSeparator + maya::NativeFromNarrow(name), folder ? maya::kDirectoryAttribute : 0,
                           &listing->entries.back());
    }

    static std::shared_ptr<maya::DirectoryListing> Targets() {
        auto targets = std::make_shared<maya::DirectoryListing>();
        for (int i = 0; i < kFanOut; ++i) {
            targets->entries.emplace_back();
            maya::MakeFileInfo(maya::NativeFromNarrow("d" + std::to_string(i)), maya::kDirectoryAttribute,
                               &targets->entries.back());
        }
        return targets;
    }

    int MostListing() {
        std::lock_guard<std::mutex> lock(mutex);
        return mostListing;
    }

    // Asks the read-ahead for everything, in the walk's order and with its calls, as the
    // walk does; counts what it was given.
    void Walk(maya::CReadAhead& readAhead, const maya::WalkPosition& at, const maya::DirectoryListing& listing) {
        maya::WalkPosition position = at;
        position.push_back(0);
        for (const maya::FileInfo& entry : listing.entries) {
            const std::string path = test::Narrow(entry.path);
            if (entry.kind == maya::Directory) {
                const auto inner = readAhead.TakeListing(position, entry);
                ++foldersTaken;
                ASSERT_FALSE(inner->entries.empty()) << path;
                EXPECT_EQ(test::Narrow(inner->entries[0].path).rfind(path + static_cast<char>(maya::kPathSeparator), 0), 0u) << path;
                readAhead.EnterDirectory(position, inner);
                Walk(readAhead, position, *inner);
                readAhead.LeaveDirectory();
            } else {
                maya::Examination examination;
                examination.record.path = path;
                if (readAhead.BeginExamination(position, entry, &examination))
                    readAhead.FinishExamination(position, entry, &examination);
                else
                    readAhead.ExamineNow(position, entry, &examination);
                ++filesTaken;
                EXPECT_EQ(examination.record.path, path);
            }
            ++position.back();
        }
    }

    const int wanted;
    std::mutex mutex;
    std::condition_variable changed;
    int listingsAtOnce = 0;
    int mostListing = 0;
    std::atomic<int> listed{0};
    std::atomic<int> examined{0};
    int foldersTaken = 0;
    int filesTaken = 0;
};

TEST(ReadAhead, OnADeepTreeAllThreadsListAtOnceAndEverythingIsReadOnce) {
    const unsigned jobs = 8;
    DeepSlowTree tree(jobs);
    const auto targets = DeepSlowTree::Targets();
    maya::CReadAhead readAhead(jobs, maya::WalkRules(), tree.Work(), targets, 0ns);
    // Before the walk takes anything: the folders below the first ones are listed side
    // by side, every thread at once, and no more than the look-ahead holds.
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (tree.MostListing() < static_cast<int>(jobs) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(tree.MostListing(), static_cast<int>(jobs));
    int before = -1;
    while (tree.listed + tree.examined != before) {
        before = tree.listed + tree.examined;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_LE(tree.listed, static_cast<int>(8 * jobs));
    EXPECT_LE(tree.examined, static_cast<int>(8 * jobs));

    // The walk gets every folder and file in its order; nothing is read twice.
    tree.Walk(readAhead, maya::WalkPosition(), *targets);
    EXPECT_EQ(tree.foldersTaken, DeepSlowTree::kFolders);
    EXPECT_EQ(tree.filesTaken, DeepSlowTree::kFiles);
    EXPECT_EQ(tree.listed, DeepSlowTree::kFolders);
    EXPECT_EQ(tree.examined, DeepSlowTree::kFiles);
}

TEST(ReadAhead, AWalkThatWaitsHoldsTheLookAheadBounded) {
    SyntheticTree tree;
    const unsigned jobs = 4;
    {
        maya::CReadAhead readAhead(jobs, maya::WalkRules(), tree.Work(), SyntheticTree::Targets(), 0ns);
        tree.Settle();
        // It read ahead, but only a few jobs' worth of a tree of 10,000 files.
        EXPECT_GT(tree.listed, 0);
        EXPECT_GT(tree.examined, 0);
        EXPECT_LE(tree.listed, static_cast<int>(8 * jobs));
        EXPECT_LE(tree.examined, static_cast<int>(8 * jobs));

        // Taking the first folder and its files moves the window along, no further.
        const maya::WalkPosition first = {0};
        const auto listing = readAhead.TakeListing(first, SyntheticTree::Targets()->entries[0]);
        ASSERT_EQ(listing->entries.size(), 50u);
        readAhead.EnterDirectory(first, listing);
        for (std::uint32_t i = 0; i < 50; ++i) {
            maya::Examination examination;
            const maya::FileInfo& file = listing->entries[i];
            examination.record.path = test::Narrow(file.path);
            // What was read while the walk waited is there; further on the walk may
            // come to a file no thread has begun, and reads it itself.
            const bool ahead = readAhead.BeginExamination({0, i}, file, &examination);
            if (i < 4 * jobs) {
                EXPECT_TRUE(ahead) << i;
            }
            if (ahead)
                readAhead.FinishExamination({0, i}, file, &examination);
            else
                readAhead.ExamineNow({0, i}, file, &examination);
            EXPECT_EQ(examination.record.path, test::Narrow(file.path));
        }
        readAhead.LeaveDirectory();
        tree.Settle();
        EXPECT_LE(tree.examined, static_cast<int>(50 + 8 * jobs));
    }
    const int listed = tree.listed, examined = tree.examined;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tree.listed, listed);  // nothing runs once the read-ahead has ended
    EXPECT_EQ(tree.examined, examined);
}

TEST(ReadAhead, EndingCutsReadsUnderWayShort) {
    test::TempDir dir;
    SyntheticTree tree;
    tree.realFile = dir / "x.ma";
    test::WriteBytes(tree.realFile, "x");
    tree.readUntilCancelled = true;
    auto ending = std::chrono::steady_clock::now();
    {
        maya::CReadAhead readAhead(3, maya::WalkRules(), tree.Work(), SyntheticTree::Targets(), 0ns);
        while (tree.reading < 3) std::this_thread::sleep_for(1ms);
        ending = std::chrono::steady_clock::now();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 2s);
    EXPECT_EQ(tree.reading, 0);
}

}  // namespace
