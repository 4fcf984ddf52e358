// Files are read and repaired through the folders the walk listed, never by whole
// paths looked up again: at any depth, and never where a swapped folder points.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "scan/listed_folder.h"
#include "scan/scan_worker.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kInfected = "//Maya ASCII\n" + test::kMaStart + "\";\n" + test::kMaEnd + "mesh;\n";
const std::string kRepaired = "//Maya ASCII\n" + test::kMaEnd + "mesh;\n";

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// A chain of folders below root, deeper than any path the system takes whole. Made and
// read through folder handles, as nothing else reaches it.
class DeepChain {
public:
    DeepChain(const fs::path& root, int levels) : root(root), levels(levels) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < levels; ++i) {
            EXPECT_EQ(::mkdirat(fd, Name(i).c_str(), 0755), 0);
            const int next = ::openat(fd, Name(i).c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        ::close(fd);
    }
    ~DeepChain() {
        // From the bottom up: no whole path reaches the lower folders.
        for (int depth = levels; depth > 0; --depth) {
            const int fd = Open(depth - 1);
            RemoveFilesIn(Open(depth));
            ::unlinkat(fd, Name(depth - 1).c_str(), AT_REMOVEDIR);
            ::close(fd);
        }
    }

    static std::string Name(int level) { return "level-" + std::to_string(level) + "-of-a-deep-project-tree"; }
    std::string PathTo(int depth) const {
        std::string path = root.native();
        for (int i = 0; i < depth; ++i) path += "/" + Name(i);
        return path;
    }
    // The folder depth levels down (0: the root).
    int Open(int depth) const {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < depth && fd >= 0; ++i) {
            const int next = ::openat(fd, Name(i).c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        return fd;
    }
    void Write(int depth, const std::string& name, const std::string& bytes) const {
        const int folder = Open(depth);
        const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        ::close(folder);
    }
    std::string Read(int depth, const std::string& name) const {
        const int folder = Open(depth);
        const int fd = ::openat(folder, name.c_str(), O_RDONLY);
        ::close(folder);
        if (fd < 0) return "(missing)";
        std::string bytes;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        return bytes;
    }
    std::vector<std::string> Names(int depth) const {
        std::vector<std::string> names;
        DIR* stream = ::fdopendir(Open(depth));
        while (const dirent* entry = ::readdir(stream))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
        ::closedir(stream);
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    static void RemoveFilesIn(int fd) {
        DIR* stream = ::fdopendir(fd);
        std::vector<std::string> files;
        while (const dirent* entry = ::readdir(stream))
            if (entry->d_type == DT_REG) files.push_back(entry->d_name);
        for (const std::string& name : files) ::unlinkat(::dirfd(stream), name.c_str(), 0);
        ::closedir(stream);
    }

    fs::path root;
    int levels;
};

struct Outcome {
    std::vector<std::string> repaired;  // "name result"
    std::vector<std::string> problems;  // "name: reason"
};

// Walks target, or with files given, runs over those files as the guard of target does.
Outcome RunWorker(CScanWorker& worker, const fs::path& target, unsigned jobs,
                  const std::function<void(const maya::FileInfo*)>& onInfected = nullptr,
                  std::size_t* mostOpen = nullptr, const std::vector<fs::path>& files = {}) {
    Outcome outcome;
    // No log: Init tells of the log alone.
    CScanWorker::Callbacks callbacks;
    callbacks.onScanning = [&](const maya::FileInfo*, const maya::VirsData*) {
        if (mostOpen) *mostOpen = std::max(*mostOpen, OpenDescriptors());
    };
    callbacks.onInfected = [&](const maya::FileInfo* info, const maya::VirsData*) {
        if (onInfected) onInfected(info);
    };
    callbacks.onRepaired = [&](const maya::VirsData* record, maya::RepairedResult result) {
        outcome.repaired.push_back(record->path + " " + std::to_string(result));
    };
    callbacks.onProblem = [&](const maya::ScanProblem* problem) {
        outcome.problems.push_back(problem->entry->name + ": " + problem->reason);
    };
    worker.Init(nullptr, std::move(callbacks));
    // A pool that reads ahead whatever the speed, or none.
    worker.SetReadAhead(jobs, 0ns);
    if (files.empty()) {
        worker.Start(target.native());
    } else {
        worker.SetFileRoots({target.native()});
        worker.StartFiles(std::vector<maya::PathString>(files.begin(), files.end()));
    }
    worker.WaitForRun();
    return outcome;
}

class ListedFolders : public ::testing::Test {
protected:
    void TearDown() override { maya::SetOpenFolderLimit(maya::kDefaultOpenFolderLimit); }
};

TEST_F(ListedFolders, AFileBeyondThePathLimitIsRepairedWithFewHandlesOpen) {
    const std::string host = test::ReadBytes(test::TestDataFiles().front());
    for (const unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE("read-ahead jobs " + std::to_string(jobs));
        test::TempDir dir;
        constexpr int kLevels = 300;
        DeepChain chain(dir.path(), kLevels);
        ASSERT_GT(chain.PathTo(kLevels).size(), 8000u);
        chain.Write(kLevels, "bad.ma", kInfected);
        chain.Write(kLevels, "host.ma", host);
        chain.Write(kLevels / 2, "half.ma", kInfected);
        maya::SetOpenFolderLimit(16);
        const std::size_t before = OpenDescriptors();
        std::size_t mostOpen = 0;
        CScanWorker worker;
        const Outcome outcome = RunWorker(worker, dir.path(), jobs, nullptr, &mostOpen);

        EXPECT_EQ(outcome.problems, std::vector<std::string>{});
        EXPECT_EQ(outcome.repaired, (std::vector<std::string>{chain.PathTo(kLevels / 2) + "/half.ma 1",
                                                                chain.PathTo(kLevels) + "/bad.ma 1"}));
        EXPECT_EQ(chain.Read(kLevels, "bad.ma"), kRepaired);
        EXPECT_EQ(chain.Read(kLevels, "bad.ma.backup"), kInfected);
        EXPECT_EQ(chain.Read(kLevels, "host.ma"), host);
        EXPECT_EQ(chain.Names(kLevels), (std::vector<std::string>{"bad.ma", "bad.ma.backup", "host.ma"}));
        EXPECT_EQ(chain.Read(kLevels / 2, "half.ma"), kRepaired);
        // The kept folders, and those in use by the walk and its pool: nowhere near one per level.
        EXPECT_LT(mostOpen, before + 16 + 4 * jobs + 8);
    }
}

// Between the listing of its folder and its repair, the folder of an infected scene is
// moved away and something else put at its name. The repair happens in the folder that
// was listed or fails with a reason; what now stands at the name is never touched.
TEST_F(ListedFolders, AFolderSwappedAfterItsListingCannotSteerTheRepair) {
    struct Case {
        const char* what;
        std::size_t openFolderLimit;  // 0: every folder is opened again when used
        bool swapForLink;             // else for a new folder of the same name
        bool repairedWhereListed;
        bool givenFiles = false;  // named by their paths, as the guard names them
    };
    const Case cases[] = {
        {"kept open, swapped for a link", maya::kDefaultOpenFolderLimit, true, true},
        {"opened again, swapped for a link", 0, true, false},
        {"opened again, swapped for another folder", 0, false, false},
        {"a guard's file, kept open, swapped for a link", maya::kDefaultOpenFolderLimit, true, true, true},
        {"a guard's file, opened again, swapped for a link", 0, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        fs::create_directories(dir / "tree" / "shot");
        fs::create_directories(dir / "elsewhere");
        test::WriteBytes(dir / "tree" / "shot" / "bad.ma", kInfected);
        test::WriteBytes(dir / "elsewhere" / "bad.ma", kInfected);
        maya::SetOpenFolderLimit(c.openFolderLimit);
        CScanWorker worker;
        const Outcome outcome = RunWorker(worker, dir / "tree", 1, [&](const maya::FileInfo*) {
            fs::rename(dir / "tree" / "shot", dir / "tree" / "moved");
            if (c.swapForLink)
                fs::create_directory_symlink(dir / "elsewhere", dir / "tree" / "shot");
            else
                fs::copy(dir / "elsewhere", dir / "tree" / "shot");
        }, nullptr, c.givenFiles ? std::vector<fs::path>{dir / "tree" / "shot" / "bad.ma"} : std::vector<fs::path>{});

        const fs::path other = c.swapForLink ? dir / "elsewhere" : dir / "tree" / "shot";
        EXPECT_EQ(test::ListNames(other), std::vector<std::string>{"bad.ma"});
        EXPECT_EQ(test::ReadBytes(other / "bad.ma"), kInfected);
        EXPECT_EQ(test::ListNames(dir / "elsewhere"), std::vector<std::string>{"bad.ma"});
        if (c.repairedWhereListed) {
            EXPECT_EQ(outcome.problems, std::vector<std::string>{});
            EXPECT_EQ(test::ReadBytes(dir / "tree" / "moved" / "bad.ma"), kRepaired);
            EXPECT_EQ(test::ReadBytes(dir / "tree" / "moved" / "bad.ma.backup"), kInfected);
        } else {
            EXPECT_EQ(outcome.problems,
                      std::vector<std::string>{"bad.ma: the folder was moved or replaced since it was listed"});
            EXPECT_EQ(outcome.repaired.size(), 1u);
            EXPECT_EQ(test::ListNames(dir / "tree" / "moved"), std::vector<std::string>{"bad.ma"});
            EXPECT_EQ(test::ReadBytes(dir / "tree" / "moved" / "bad.ma"), kInfected);
        }
    }
}

// A link to a folder is followed as the walk always followed it, also when the folder
// must be opened again through the link after its listing.
TEST_F(ListedFolders, AFolderListedAsALinkIsRepairedThroughIt) {
    for (const std::size_t limit : {maya::kDefaultOpenFolderLimit, std::size_t{0}}) {
        SCOPED_TRACE("open folders kept: " + std::to_string(limit));
        test::TempDir dir;
        fs::create_directories(dir / "tree");
        fs::create_directories(dir / "library" / "props");
        test::WriteBytes(dir / "library" / "props" / "bad.ma", kInfected);
        fs::create_directory_symlink(dir / "library", dir / "tree" / "linked");
        maya::SetOpenFolderLimit(limit);
        CScanWorker worker;
        const Outcome outcome = RunWorker(worker, dir / "tree", 1);

        EXPECT_EQ(outcome.problems, std::vector<std::string>{});
        EXPECT_EQ(outcome.repaired, std::vector<std::string>{(dir / "tree" / "linked" / "props" / "bad.ma").native() + " 1"});
        EXPECT_EQ(test::ReadBytes(dir / "library" / "props" / "bad.ma"), kRepaired);
        EXPECT_EQ(test::ReadBytes(dir / "library" / "props" / "bad.ma.backup"), kInfected);
        EXPECT_TRUE(fs::is_symlink(dir / "tree" / "linked"));
    }
}

}  // namespace

namespace {

// Work on a link's target that throws leaves no folder handle open behind it.
TEST(ContentFile, AThrowInTheWorkOnALinksTargetClosesItsFolder) {
    test::TempDir dir;
    test::WriteBytes(dir / "target.ma", kInfected);
    maya::FileInfo link;
    maya::MakeFileInfo((dir / "link.ma").native(), 0, &link);
    link.linkTarget = fs::canonical(dir / "target.ma").native();
    const std::size_t before = OpenDescriptors();
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(maya::WithContentFile(
                         maya::RealFileSystem(), link,
                         [](maya::IFileSystem&, const maya::PathString&) { throw std::runtime_error("work failed"); },
                         nullptr),
                     std::runtime_error);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
