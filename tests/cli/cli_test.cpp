// The command-line cleaner, run as a program on trees built here.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli_report.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

RunResult RunCleaner(const std::string& arguments, const std::string& prefix = "") {
    test::TempDir scratch;
    const std::string command = prefix + Quote(TAVIKMAYA_EXE) + " " + arguments + " 2>" +
                                Quote((scratch.path() / "err").string());
    RunResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = test::ReadBytes(scratch.path() / "err");
    return result;
}

std::vector<Json> JsonLines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream stream(out);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(Json::parse(line));
    return lines;
}

class Cleaner : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "tree" / "sub");
        maText = "//Maya ASCII\n" + test::kMaStart + "\";\ncreateNode mesh;\n";
        melText = "proc a(){}\n" + test::kMelStart + "\nevil();\n";
        mbText = std::string("FOR4\0\0\n", 7) + test::kMelStart + "\n" + test::kMbEnd + std::string("\0\1", 2);
        test::WriteBytes(dir / "tree" / "a.ma", maText);
        test::WriteBytes(dir / "tree" / "sub" / "b.mel", melText);
        test::WriteBytes(dir / "tree" / "sub" / "c.mb", mbText);
        test::WriteBytes(dir / "tree" / "clean.ma", "//Maya ASCII\ncreateNode mesh;\n");
        test::WriteBytes(dir / "tree" / "notes.txt", test::kMaStart);
    }
    std::string Tree() const { return Quote((dir / "tree").string()); }

    test::TempDir dir;
    std::string maText, melText, mbText;
};

TEST_F(Cleaner, RepairsAndReportsJsonLines) {
    const std::string log = (dir / "scan.log").string();
    const RunResult run = RunCleaner("--json --quiet --log " + Quote(log) + " " + Tree());
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<Json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    std::map<std::string, Json> byPath;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i]["result"], "repaired");
        byPath[lines[i]["path"]] = lines[i];
    }
    const Json& ma = byPath[(dir / "tree" / "a.ma").string()];
    EXPECT_EQ(ma["type"], "ma");
    EXPECT_EQ(ma["ranges"], Json::parse("[[13, 64]]"));
    EXPECT_EQ(byPath[(dir / "tree" / "sub" / "b.mel").string()]["type"], "mel");
    EXPECT_EQ(byPath[(dir / "tree" / "sub" / "c.mb").string()]["ranges"], Json::parse("[[7, 98]]"));
    // The keys stand in a fixed order.
    EXPECT_EQ(run.out.rfind("{\"path\":", 0), 0u);
    const Json& summary = lines[3]["summary"];
    EXPECT_EQ(summary["files"], 5);
    EXPECT_EQ(summary["maya_files"], 4);
    EXPECT_EQ(summary["infected"], 3);
    EXPECT_EQ(summary["repaired"], 3);
    EXPECT_EQ(summary["failed"], 0);
    EXPECT_TRUE(summary["seconds"].is_number());

    EXPECT_EQ(test::ReadBytes(dir / "tree" / "a.ma"), "//Maya ASCII\ncreateNode mesh;\n");
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "a.ma.backup"), maText);
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "sub" / "b.mel"), "proc a(){}\n");
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "sub" / "c.mb").size(), mbText.size());
    EXPECT_NE(test::ReadBytes(log).find("[repaire] 1: " + (dir / "tree" / "a.ma").string() + "\n"), std::string::npos);

    // A second run finds nothing: the backups are no Maya files.
    const RunResult again = RunCleaner("--quiet " + Tree());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
}

TEST_F(Cleaner, DryRunChangesNothing) {
    const RunResult run = RunCleaner("--dry-run --json " + Tree());
    EXPECT_EQ(run.status, 1);
    const std::vector<Json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i]["result"], "detected");
    EXPECT_EQ(lines[3]["summary"]["repaired"], 0);
    EXPECT_NE(run.err.find("infected: 3"), std::string::npos) << run.err;  // the summary, off stdout
    EXPECT_EQ(test::ListNames(dir / "tree"), (std::vector<std::string>{"a.ma", "clean.ma", "notes.txt", "sub"}));
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "sub" / "c.mb"), mbText);
}

TEST_F(Cleaner, FailedRepairsAndMissingPathsExitWithTwo) {
    fs::create_directory(dir / "tree" / "a.ma.backup");
    const RunResult run = RunCleaner(Quote((dir / "missing").string()) + " " + Tree());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find((dir / "missing").string() + ": no such file or folder"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("failed: " + (dir / "tree" / "a.ma").string()), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("repaired: " + (dir / "tree" / "sub" / "b.mel").string()), std::string::npos);
    EXPECT_NE(run.out.find("failed: 1\n"), std::string::npos);
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "a.ma"), maText);

    const RunResult onlyMissing = RunCleaner("--quiet " + Quote((dir / "missing").string()));
    EXPECT_EQ(onlyMissing.status, 2);
}

TEST_F(Cleaner, SingleFilesAndInvalidUtf8Names) {
    const std::string odd = (dir / "tree" / "sc\xe8ne.mel").string();
    test::WriteBytes(odd, melText);
    const RunResult run = RunCleaner("--json --quiet " + Quote(odd));
    EXPECT_EQ(run.status, 1);
    const std::vector<Json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["path"], (dir / "tree").string() + "/sc\xEF\xBF\xBDne.mel");
    EXPECT_EQ(lines[1]["summary"]["files"], 1);
    EXPECT_EQ(test::ReadBytes(odd), "proc a(){}\n");
}

TEST(CleanerOptions, HelpAndBadOptions) {
    const RunResult help = RunCleaner("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--dry-run"), std::string::npos);
    const RunResult bad = RunCleaner("--no-such-option");
    EXPECT_EQ(bad.status, 2);
    EXPECT_FALSE(bad.err.empty());
    test::TempDir dir;
    const RunResult badLog = RunCleaner("--log " + Quote((dir / "no" / "x.log").string()) + " " + Quote(dir.path().string()));
    EXPECT_EQ(badLog.status, 2);
    EXPECT_NE(badLog.err.find("cannot open the log file"), std::string::npos);
}

TEST(CleanerOptions, RealMayaFilesAreCleanAndUntouched) {
    const std::vector<fs::path> files = test::TestDataFiles();
    std::map<fs::path, std::string> before;
    for (const fs::path& file : files) before[file] = test::ReadBytes(file);
    const RunResult run = RunCleaner("--json --quiet " + Quote(test::TestDataDir().string()));
    EXPECT_EQ(run.status, 0);
    const std::vector<Json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["summary"]["files"], files.size());
    EXPECT_EQ(lines[0]["summary"]["maya_files"], 127);
    for (const fs::path& file : test::TestDataFiles()) EXPECT_EQ(test::ReadBytes(file), before[file]) << file;
}

TEST(CleanerOptions, InterruptStopsAFullScanWithItsSummary) {
    // Every volume of this machine, detection only, stopped after a moment.
    const RunResult run = RunCleaner("--dry-run --json", "timeout --preserve-status -s INT 1 ");
    EXPECT_EQ(run.status, 130) << run.err;
    ASSERT_FALSE(run.out.empty());
    const std::size_t summaryAt = run.out.rfind("{\"summary\"");
    ASSERT_NE(summaryAt, std::string::npos) << run.out;
    EXPECT_GT(Json::parse(run.out.substr(summaryAt))["summary"]["files"].get<int>(), 0);
}

TEST(CleanerReport, ProgressLineKeepsTheEndOfLongPaths) {
    cli::ScanTotals totals;
    totals.files = 12;
    totals.infected = 1;
    EXPECT_EQ(cli::ProgressLine(totals, 3.4, "/a/b", 79), "12 files, 3/s, 1 infected  /a/b");
    const std::string line = cli::ProgressLine(totals, 3.4, "/very/long/path/to/scene.ma", 40);
    EXPECT_EQ(line, "12 files, 3/s, 1 infected  ...o/scene.ma");
}

}  // namespace
