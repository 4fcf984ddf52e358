// The command-line cleaner, run as a program on trees built here.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "scan/report.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What one run of the cleaner left: status is its exit code, or -1 when it did not exit normally
// or could not be started; out is all of standard output and err all of standard error.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Wraps text in single quotes for the shell and writes each quote inside as '\'' (close, escaped
// quote, reopen), so a'b becomes 'a'\''b' and names with spaces, line feeds or odd bytes reach the
// program unchanged.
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
    // When the shell cannot be started the result keeps status -1 and empty texts.
    if (!pipe) return result;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
    const int status = ::pclose(pipe);
    // pclose waits for the shell and returns its wait status; when the shell itself was ended by a
    // signal WIFEXITED is false and the status becomes -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after pclose, so the file holds everything written to standard error.
    result.err = test::ReadBytes(scratch.path() / "err");
    return result;
}

// Parses each line of output as one JSON value; a line that is no JSON throws out of the test, and
// empty output gives an empty list.
std::vector<Json> JsonLines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream stream(out);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(Json::parse(line));
    return lines;
}

// Each test gets a fresh folder with a tree of five files: three infected scenes of different
// kinds (a.ma, sub/b.mel, sub/c.mb), one clean scene, and a text file holding the infection
// marker, which is counted as a file but not as a scene.
class Cleaner : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "tree" / "sub");
        // The marker follows a header line, so a repair can cut out that span and leave the rest;
        // a.ma is expected back as its header plus the createNode line.
        maText = "//Maya ASCII\n" + test::kMaStart + "\";\ncreateNode mesh;\n";
        melText = "proc a(){}\n" + test::kMelStart + "\nevil();\n";
        // Lengths are given because the literals hold NUL bytes, which would end a plain C string;
        // the file starts with the 7 bytes FOR4, two NULs and a line feed, which is why its
        // reported range starts at 7.
        mbText = std::string("FOR4\0\0\n", 7) + test::kMelStart + "\n" + test::kMbEnd + std::string("\0\1", 2);
        test::WriteBytes(dir / "tree" / "a.ma", maText);
        test::WriteBytes(dir / "tree" / "sub" / "b.mel", melText);
        test::WriteBytes(dir / "tree" / "sub" / "c.mb", mbText);
        test::WriteBytes(dir / "tree" / "clean.ma", "//Maya ASCII\ncreateNode mesh;\n");
        test::WriteBytes(dir / "tree" / "notes.txt", test::kMaStart);
    }
    // The tree's folder as one quoted shell word, ready to pass as a PATH.
    std::string Tree() const { return Quote((dir / "tree").string()); }

    test::TempDir dir;
    // The exact bytes written, kept to compare backups and untouched files against.
    std::string maText, melText, mbText;
};

TEST_F(Cleaner, RepairsAndReportsJsonLines) {
    const std::string log = (dir / "scan.log").string();
    // Status 1 means infected files were found and every one of them was repaired.
    const RunResult run = RunCleaner("--json --quiet --log " + Quote(log) + " " + Tree());
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<Json> lines = JsonLines(run.out);
    // One record per infected file, then the summary as the last line.
    ASSERT_EQ(lines.size(), 4u) << run.out;
    std::map<std::string, Json> byPath;
    // The records come in no fixed order, so they are keyed by path before being checked.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i]["result"], "repaired");
        byPath[lines[i]["path"]] = lines[i];
    }
    const Json& ma = byPath[(dir / "tree" / "a.ma").string()];
    EXPECT_EQ(ma["type"], "ma");
    // The range starts at 13, the length of the first line with its line feed, where the marker
    // begins.
    EXPECT_EQ(ma["ranges"], Json::parse("[[13, 64]]"));
    EXPECT_EQ(byPath[(dir / "tree" / "sub" / "b.mel").string()]["type"], "mel");
    EXPECT_EQ(byPath[(dir / "tree" / "sub" / "c.mb").string()]["ranges"], Json::parse("[[7, 98]]"));
    // The keys stand in a fixed order.
    EXPECT_EQ(run.out.rfind("{\"path\":", 0), 0u);
    const Json& summary = lines[3]["summary"];
    // Every file below the PATH counts among files, only scenes among maya_files: notes.txt is the
    // fifth file but no fourth scene.
    EXPECT_EQ(summary["files"], 5);
    EXPECT_EQ(summary["maya_files"], 4);
    EXPECT_EQ(summary["infected"], 3);
    EXPECT_EQ(summary["repaired"], 3);
    EXPECT_EQ(summary["failed"], 0);
    EXPECT_TRUE(summary["seconds"].is_number());

    // The repaired text scene loses exactly the injected span; the infected bytes are kept whole
    // beside it under the .backup name.
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "a.ma"), "//Maya ASCII\ncreateNode mesh;\n");
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "a.ma.backup"), maText);
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "sub" / "b.mel"), "proc a(){}\n");
    // The binary scene is repaired without changing its length, so only its size is compared here.
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "sub" / "c.mb").size(), mbText.size());
    // The log holds a line for a.ma in exactly this form, ending with a line feed.
    EXPECT_NE(test::ReadBytes(log).find("[repaire] 1: " + (dir / "tree" / "a.ma").string() + "\n"), std::string::npos);

    // A second run finds nothing: the backups are no Maya files.
    const RunResult again = RunCleaner("--quiet " + Tree());
    // Status 0 and no output on the repaired tree show that the .backup files holding the infected
    // copies are not taken for scenes.
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
}

TEST_F(Cleaner, DryRunChangesNothing) {
    // A dry run still reports and still exits 1, since infected files were found.
    const RunResult run = RunCleaner("--dry-run --json " + Tree());
    EXPECT_EQ(run.status, 1);
    const std::vector<Json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i]["result"], "detected");
    EXPECT_EQ(lines[3]["summary"]["repaired"], 0);
    // With --json standard output holds only JSON Lines, so the plain summary goes to standard
    // error.
    EXPECT_NE(run.err.find("infected: 3"), std::string::npos) << run.err;  // the summary, off stdout
    // No .backup or other new name appears in the tree.
    EXPECT_EQ(test::ListNames(dir / "tree"), (std::vector<std::string>{"a.ma", "clean.ma", "notes.txt", "sub"}));
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "sub" / "c.mb"), mbText);
}

TEST_F(Cleaner, FailedRepairsAndMissingPathsExitWithTwo) {
    // Another program writing the scene for the whole run: it is left as it is.
    const int writer = ::open((dir / "tree" / "a.ma").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    // A missing PATH first, then the tree: the missing one is an error, yet the tree is still
    // swept.
    const RunResult run = RunCleaner(Quote((dir / "missing").string()) + " " + Tree());
    ::close(writer);
    // A failed repair and a missing PATH each make the status 2.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find((dir / "missing").string() + ": no such file or folder"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("a.ma: repair failed: the file is open for writing in another program"), std::string::npos)
        << run.err;
    // Without --json each result is a plain line on standard output, and the plain summary there
    // counts the failure.
    EXPECT_NE(run.out.find("failed: " + (dir / "tree" / "a.ma").string()), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("repaired: " + (dir / "tree" / "sub" / "b.mel").string()), std::string::npos);
    EXPECT_NE(run.out.find("failed: 1\n"), std::string::npos);
    // The file another program writes is byte for byte as before.
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "a.ma"), maText);
}

TEST_F(Cleaner, SingleFilesAndInvalidUtf8Names) {
    // The byte \xe8 alone is no valid UTF-8, so this name cannot stand in JSON as a plain string.
    const std::string odd = (dir / "tree" / "sc\xe8ne.mel").string();
    test::WriteBytes(odd, melText);
    // A single file given as PATH is examined on its own; the summary counts one file.
    const RunResult run = RunCleaner("--json --quiet " + Quote(odd));
    EXPECT_EQ(run.status, 1);
    const std::vector<Json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    // The path must be what NameJson makes of the same bytes: an object with a bytes member in
    // place of a string.
    EXPECT_EQ(lines[0]["path"], maya::NameJson(odd));
    EXPECT_TRUE(lines[0]["path"].contains("bytes"));
    EXPECT_EQ(lines[1]["summary"]["files"], 1);
    EXPECT_EQ(test::ReadBytes(odd), "proc a(){}\n");
}

// Names that differ only in bytes that are no UTF-8, or that hold a line feed, are
// told apart in JSON, and take one line each in plain output and in the log.
TEST_F(Cleaner, OddNamesAreReportedUnambiguously) {
    const fs::path names = dir / "names";
    fs::create_directories(names);
    // The first two names differ only in one byte that is no UTF-8; the third holds a line feed,
    // which would split a plain line in two.
    const std::string odd[] = {"bad\xff.mel", "bad\xfe.mel", "new\nline.mel"};
    for (const std::string& name : odd) test::WriteBytes(names / name, melText);
    const RunResult json = RunCleaner("--dry-run --json --quiet " + Quote(names.string()));
    // A set of JSON values, so three distinct paths must come back; names that mapped to the same
    // JSON would collapse into one.
    std::set<Json> paths;
    for (const Json& line : JsonLines(json.out))
        if (line.contains("path")) paths.insert(line["path"]);
    EXPECT_EQ(paths, (std::set<Json>{maya::NameJson((names / odd[0]).string()), maya::NameJson((names / odd[1]).string()),
                                     maya::NameJson((names / odd[2]).string())}));

    const std::string log = (dir / "scan.log").string();
    // Plain output and the log of a repairing run over the same three names.
    const RunResult plain = RunCleaner("--quiet --log " + Quote(log) + " " + Quote(names.string()));
    EXPECT_EQ(plain.status, 1) << plain.err;
    std::set<std::string> lines;
    std::istringstream out(plain.out);
    for (std::string line; std::getline(out, line);) lines.insert(line);
    const std::string folder = names.string() + "/";
    std::set<std::string> expected;
    // Plain output shows such bytes as a backslash and three octal digits, 0xff as \377 and 0xfe
    // as \376, and a line feed as \n, so each name stays on one line.
    for (const char* name : {"bad\\377.mel", "bad\\376.mel", "new\\nline.mel"})
        expected.insert("repaired: " + folder + name + " (backup: " + folder + name + ".backup)");
    EXPECT_EQ(lines, expected);
    const std::string logged = test::ReadBytes(log);
    // Two log lines per repaired file for three files gives six line feeds, none of them from
    // inside a name.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 6) << logged;
    EXPECT_NE(logged.find("[repaire] 1: " + folder + "new\\nline.mel\n"), std::string::npos) << logged;
}

TEST(CleanerReport, NamesInJsonAndPlainOutput) {
    // A name that is valid UTF-8, plain or with a two-byte character, stays a JSON string.
    EXPECT_EQ(maya::NameJson("/s/a.ma"), "/s/a.ma");
    EXPECT_EQ(maya::NameJson("/s/\xc3\xa9.ma"), "/s/\xc3\xa9.ma");
    // A name holding a byte that is no UTF-8 becomes an object whose bytes member carries the
    // whole name in base64, not only the bad byte.
    EXPECT_EQ(maya::NameJson("bad\xff.ma"), Json({{"bytes", "YmFk/y5tYQ=="}}));
    EXPECT_EQ(maya::NameJson("/s/a\xfe"), Json({{"bytes", "L3MvYf4="}}));
    EXPECT_EQ(maya::NameJson("\xc0\xaf"), Json({{"bytes", "wK8="}}));  // an overlong form is no UTF-8
    struct Case {
        std::string name;
        std::string shown;
    };
    // PlainName with true: C escapes for line feed, tab and carriage return; three-digit octal for
    // other control bytes (0x1b as \033, 0x7f as \177), for bytes that are no UTF-8, and for both
    // bytes of a control character from the C1 range; and a doubled backslash, so a backslash in a
    // name cannot pass for the start of an escape.
    const Case cases[] = {
        {"/s/plain name.ma", "/s/plain name.ma"},   {"/s/\xc3\xa9t\xc3\xa9.ma", "/s/\xc3\xa9t\xc3\xa9.ma"},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},          {std::string("a\x1b[2Jb"), "a\\033[2Jb"},
        {"bad\xff.ma", "bad\\377.ma"},             {"back\\slash", "back\\\\slash"},
        {"c1\xc2\x9b.ma", "c1\\302\\233.ma"},      {"del\x7f", "del\\177"},
    };
    // The expected text goes into the failure message, so a failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(maya::PlainName(c.name, true), c.shown) << c.shown;
    // With false the backslashes stay single, as in this path with a drive letter.
    EXPECT_EQ(maya::PlainName("C:\\a\\b.ma", false), "C:\\a\\b.ma");
}

// An empty PATH (what "$DIR" gives when DIR is unset) is an error: nothing is walked.
TEST_F(Cleaner, EmptyPathIsAnError) {
    // The empty word alone, before the tree and after it: wherever it stands the run fails before
    // anything is walked.
    for (const std::string& arguments : {std::string("''"), "'' " + Tree(), Tree() + " ''"}) {
        const RunResult run = RunCleaner(arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        // Nothing reaches standard output, not even for the tree given with it.
        EXPECT_EQ(run.out, "") << arguments;
        EXPECT_NE(run.err.find("an empty PATH"), std::string::npos) << run.err;
    }
    // The infected scene is still infected and no backup was made.
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "a.ma"), maText);
    EXPECT_EQ(test::ListNames(dir / "tree"), (std::vector<std::string>{"a.ma", "clean.ma", "notes.txt", "sub"}));
}

// A log or report that cannot be written is an error, said on stderr.
TEST_F(Cleaner, FailedWritesOfTheRecordAreErrors) {
    // Writes to /dev/full fail with ENOSPC as on a full disk; a system without it skips the test.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // The log opens but every write to it fails; the message must end with the system's text for
    // ENOSPC.
    const RunResult log = RunCleaner("--dry-run --quiet --log /dev/full " + Tree());
    EXPECT_EQ(log.status, 2);
    EXPECT_NE(log.err.find("cannot write the log file /dev/full: " + std::string(std::strerror(ENOSPC))),
              std::string::npos)
        << log.err;
    // JSON, plain and quiet output each write to standard output and each must notice the failed
    // write: status 2 and a message, never a silently short report.
    for (const char* options : {"--dry-run --json", "--dry-run", "--dry-run --quiet"}) {
        // The shell sends standard output to /dev/full, so RunCleaner itself reads nothing.
        const RunResult out = RunCleaner(std::string(options) + " " + Tree() + " >/dev/full");
        EXPECT_EQ(out.status, 2) << options;
        EXPECT_NE(out.err.find("cannot write to standard output: " + std::string(std::strerror(ENOSPC))),
                  std::string::npos)
            << options << ": " << out.err;
    }
}

// Leftovers of a stopped repair go in a repairing run, never in a dry run; a file
// under such a name that holds no clean copy of a file beside it (a save parked there
// by a repair that could not undo its swap) stays, and is told.
TEST_F(Cleaner, LeftoverCleanCopiesGoWhenRepairing) {
    // A name in the cleaner's temporary pattern, twelve hex digits between .tavik- and .tmp,
    // holding the first bytes of the clean copy of b.mel beside it.
    const fs::path leftover = dir / "tree" / "sub" / ".tavik-0123456789ab.tmp";
    test::WriteBytes(leftover, "proc a(){}");  // the start of b.mel's clean copy
    // The same pattern, but holding a scene of its own that is no clean copy of any file in that
    // folder.
    const fs::path parked = dir / "tree" / ".tavik-ba9876543210.tmp";
    const std::string save = "//Maya ASCII\ncreateNode transform;\n";
    test::WriteBytes(parked, save);
    // Does not follow the pattern, so it is no leftover and must stay.
    test::WriteBytes(dir / "tree" / ".tavik-notours.tmp", "keep");
    // The dry run finds the three infected files, hence status 1, and removes nothing.
    EXPECT_EQ(RunCleaner("--dry-run --quiet " + Tree()).status, 1);
    EXPECT_TRUE(fs::exists(leftover));
    const RunResult run = RunCleaner("--quiet " + Tree());
    // Status 2 because the parked file could not be taken as a leftover and was left in place.
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(parked.string() + ": left in place: "), std::string::npos) << run.err;
    // The leftover goes without a word on standard error.
    EXPECT_EQ(run.err.find(leftover.string()), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(test::ReadBytes(parked), save);
    EXPECT_TRUE(fs::exists(dir / "tree" / ".tavik-notours.tmp"));
}

// A link is repaired at the file it leads to, once whatever names lead there; hard
// links are names of their own, and each of them is cleaned.
TEST_F(Cleaner, LinksAreRepairedAtTheFileTheyLead) {
    // library holds the real scene, links/shots a relative and an absolute symbolic link to it;
    // h1.ma and h2.ma are two names of one infected file.
    fs::create_directories(dir / "library");
    fs::create_directories(dir / "links" / "shots");
    const fs::path shared = dir / "library" / "a.ma";
    test::WriteBytes(shared, maText);
    fs::create_symlink("../../library/a.ma", dir / "links" / "shots" / "a.ma");
    fs::create_symlink(shared, dir / "links" / "shots" / "b.ma");
    test::WriteBytes(dir / "links" / "h1.ma", maText);
    fs::create_hard_link(dir / "links" / "h1.ma", dir / "links" / "h2.ma");
    const std::string links = Quote((dir / "links").string());
    const std::string target = fs::canonical(shared).string();

    // The dry run gives two records and a summary that counts two files, while the repairing run
    // below gives three records, since each hard link is cleaned under its own name.
    const std::vector<Json> detected = JsonLines(RunCleaner("--dry-run --json --quiet " + links).out);
    ASSERT_EQ(detected.size(), 3u);
    EXPECT_EQ(detected[2]["summary"]["files"], 2);
    std::vector<Json> repaired = JsonLines(RunCleaner("--json --quiet " + links).out);
    ASSERT_EQ(repaired.size(), 4u);
    // Sorts the records by path and keeps the summary last; h1 and h2 sort before the links/shots
    // names.
    std::sort(repaired.begin(), repaired.end() - 1, [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
    EXPECT_EQ(repaired[0]["path"], (dir / "links" / "h1.ma").string());
    EXPECT_EQ(repaired[1]["path"], (dir / "links" / "h2.ma").string());
    // Only one of the two symbolic links is reported, whichever was met first, and its record
    // names the canonical target.
    const std::string link = repaired[2]["path"];
    EXPECT_TRUE(link == (dir / "links" / "shots" / "a.ma").string() || link == (dir / "links" / "shots" / "b.ma").string());
    EXPECT_EQ(repaired[2]["target"], target);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(repaired[i]["result"], "repaired") << repaired[i];
    // A hard link is a name of its own, so its record has no target.
    EXPECT_FALSE(repaired[0].contains("target"));
    // Whichever hard link came first, the other name still held the infected content then.
    EXPECT_TRUE(repaired[0].value("other_names", 0) == 1 || repaired[1].value("other_names", 0) == 1);

    // The target is repaired, and its backup lies beside it in library, not beside the links.
    EXPECT_EQ(test::ReadBytes(shared), "//Maya ASCII\ncreateNode mesh;\n");
    EXPECT_EQ(test::ReadBytes(dir / "library" / "a.ma.backup"), maText);
    // Both links still lead exactly where they did, and no backup or temporary name was left
    // beside them.
    EXPECT_EQ(fs::read_symlink(dir / "links" / "shots" / "a.ma"), "../../library/a.ma");
    EXPECT_EQ(fs::read_symlink(dir / "links" / "shots" / "b.ma"), shared);
    EXPECT_EQ(test::ListNames(dir / "links" / "shots"), (std::vector<std::string>{"a.ma", "b.ma"}));
    // Each hard link name got a clean copy and a backup of its own.
    for (const char* name : {"h1.ma", "h2.ma"}) {
        EXPECT_EQ(test::ReadBytes(dir / "links" / name), "//Maya ASCII\ncreateNode mesh;\n") << name;
        EXPECT_EQ(test::ReadBytes(dir / "links" / (std::string(name) + ".backup")), maText) << name;
    }
}

// Run as an ordinary user (root drops to nobody), an unreadable scene and an
// unlistable folder are errors, never clean.
TEST_F(Cleaner, NothingUnexaminedPassesAsClean) {
    // As root every permission check passes, so the run drops to an unprivileged user through
    // setpriv, or the test is skipped.
    const bool root = ::geteuid() == 0;
    if (root && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "as root this needs setpriv to drop rights";
    const std::string asUser = root ? "setpriv --reuid nobody --regid nogroup --clear-groups " : "";
    const fs::path tree = dir / "tree";
    // locked is a folder that cannot be listed, holding an infected scene that must never count as
    // clean; private.ma and private.txt cannot be read.
    fs::create_directories(tree / "locked");
    test::WriteBytes(tree / "locked" / "inside.ma", maText);
    test::WriteBytes(tree / "private.ma", maText);
    test::WriteBytes(tree / "private.txt", "notes");
    // A second tree, only, holds just an unlistable folder and an unreadable binary scene, so that
    // no file in it can be examined at all.
    fs::create_directories(dir / "only" / "locked");
    test::WriteBytes(dir / "only" / "private.mb", mbText);
    const fs::path closed[] = {tree / "locked", tree / "private.ma", tree / "private.txt", dir / "only" / "locked",
                               dir / "only" / "private.mb"};
    // No permission bits at all, for owner, group and others.
    for (const fs::path& path : closed) fs::permissions(path, fs::perms::none);

    const RunResult run = RunCleaner("--dry-run --json --quiet " + Tree(), asUser);
    const RunResult only = RunCleaner("--dry-run --quiet " + Quote((dir / "only").string()), asUser);
    // Rights are given back before any assertion, since a failing ASSERT leaves the test at once
    // and would leave them closed.
    for (const fs::path& path : closed) fs::permissions(path, fs::perms::owner_all);

    EXPECT_EQ(run.status, 2) << run.err;
    // Each refused path is said as the path, a colon and the system's text for EACCES.
    const std::string denied = ": " + std::string(std::strerror(EACCES)) + "\n";
    const std::string lockedLine = "tavikmaya: " + (tree / "locked").string() + denied;
    const std::string privateLine = "tavikmaya: " + (tree / "private.ma").string() + denied;
    // Exactly two lines in either order, for the unlistable folder and the unreadable scene; the
    // unreadable text file raises no error.
    EXPECT_TRUE(run.err == lockedLine + privateLine || run.err == privateLine + lockedLine) << run.err;
    std::vector<Json> lines = JsonLines(run.out);
    std::vector<Json> errors;
    for (const Json& line : lines)
        if (line.contains("error")) errors.push_back(line);
    ASSERT_EQ(errors.size(), 2u) << run.out;
    std::sort(errors.begin(), errors.end(), [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
    // An error record holds only the path and the error text.
    EXPECT_EQ(errors[0], Json({{"path", (tree / "locked").string()}, {"error", std::strerror(EACCES)}}));
    EXPECT_EQ(errors[1]["path"], (tree / "private.ma").string());
    EXPECT_EQ(lines.back()["summary"]["errors"], 2);
    // The fixture's three infected files are still found; the errors do not stop the sweep.
    EXPECT_EQ(lines.back()["summary"]["infected"], 3);
    EXPECT_EQ(lines.back()["summary"]["files"], 6);  // the unreadable scene is not among them

    // Though nothing was found, nothing was examined either, so the status is 2 and not 0.
    EXPECT_EQ(only.status, 2) << only.out << only.err;
    EXPECT_EQ(only.out, "");
    EXPECT_NE(only.err.find((dir / "only" / "private.mb").string() + denied), std::string::npos) << only.err;

    // The rest needs root to own a file that the unprivileged run then tries to repair.
    if (!root) return;
    // A file of another owner in a folder open to all: the clean copy would change
    // hands, so the repair fails and says why.
    fs::create_directories(dir / "shared");
    // A folder every user may write, so the unprivileged run can make its clean copy there.
    fs::permissions(dir / "shared", fs::perms::all);
    test::WriteBytes(dir / "shared" / "c.mel", melText);
    // Read and write for everyone, no execute: the unprivileged run may rewrite the bytes, but a
    // new copy made by it would belong to it and not to the file's owner.
    fs::permissions(dir / "shared" / "c.mel", fs::perms::all & ~fs::perms::others_exec & ~fs::perms::group_exec &
                                                  ~fs::perms::owner_exec);
    const RunResult shared = RunCleaner("--json --quiet " + Quote((dir / "shared").string()), asUser);
    EXPECT_EQ(shared.status, 2);
    ASSERT_FALSE(JsonLines(shared.out).empty()) << shared.err;
    const Json failed = JsonLines(shared.out)[0];
    EXPECT_EQ(failed["result"], "failed");
    // The reason names the step that failed, with the system's text for EPERM.
    EXPECT_EQ(failed["reason"], "cannot set the owner and group: " + std::string(std::strerror(EPERM)));
    // No temporary copy or backup is left, and the file is unchanged.
    EXPECT_EQ(test::ListNames(dir / "shared"), std::vector<std::string>{"c.mel"});
    EXPECT_EQ(test::ReadBytes(dir / "shared" / "c.mel"), melText);
}

TEST_F(Cleaner, ExcludedFoldersAndFilesAreNeitherExaminedNorEntered) {
    // A folder named .snapshot holding an infected scene, skipped by its name.
    fs::create_directories(dir / "tree" / ".snapshot" / "hourly");
    test::WriteBytes(dir / "tree" / ".snapshot" / "hourly" / "a.ma", maText);
    // --exclude takes a folder name and a shell-style pattern; the pattern is quoted so the shell
    // hands the star on unexpanded.
    const RunResult run = RunCleaner("--json --quiet --exclude .snapshot --exclude '*.mel' " + Tree());
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<Json> lines = JsonLines(run.out);
    // Two records and the summary: b.mel matches the pattern and .snapshot is never entered.
    ASSERT_EQ(lines.size(), 3u) << run.out;
    std::set<std::string> paths = {lines[0]["path"], lines[1]["path"]};
    EXPECT_EQ(paths, (std::set<std::string>{(dir / "tree" / "a.ma").string(), (dir / "tree" / "sub" / "c.mb").string()}));
    // Excluded files are not counted: a.ma, clean.ma, notes.txt and c.mb make four.
    EXPECT_EQ(lines[2]["summary"]["files"], 4);
    EXPECT_EQ(test::ReadBytes(dir / "tree" / ".snapshot" / "hourly" / "a.ma"), maText);
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "sub" / "b.mel"), melText);
    EXPECT_EQ(test::ListNames(dir / "tree" / "sub"), (std::vector<std::string>{"b.mel", "c.mb", "c.mb.backup"}));
}

// Every file below folder (backups included) with its bytes: what "nothing touched" compares.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // Only regular files, keyed by their path relative to folder; the iterator does not enter
    // links to folders by default.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = test::ReadBytes(entry.path());
    return files;
}

// Relative paths of every name ending in .backup below folder, sorted so two lists compare equal
// whatever the listing order.
std::vector<std::string> BackupsBelow(const fs::path& folder) {
    std::vector<std::string> backups;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().extension() == ".backup") backups.push_back(fs::relative(entry.path(), folder).string());
    std::sort(backups.begin(), backups.end());
    return backups;
}

// A scene infected, repaired, infected again and so on: every sweep repairs it, and
// every infected version stays on disk under a name of its own.
TEST_F(Cleaner, ReinfectedFilesAreRepairedEveryTime) {
    const fs::path scene = dir / "tree" / "a.ma";
    // The backup names taken in turn: .backup first, then a number before .backup, counting from
    // 2.
    const std::vector<std::string> names{"a.ma.backup", "a.ma.2.backup", "a.ma.3.backup", "a.ma.4.backup"};
    for (std::size_t round = 0; round < names.size(); ++round) {
        // Each round's infected copy differs in its last line, so every backup can be told from
        // the others.
        const std::string version = maText + "// saved " + std::to_string(round) + "\n";
        test::WriteBytes(scene, version);
        const RunResult run = RunCleaner("--json --quiet " + Quote(scene.string()));
        ASSERT_EQ(run.status, 1) << round << run.err;
        const std::vector<Json> lines = JsonLines(run.out);
        ASSERT_EQ(lines.size(), 2u) << run.out;
        EXPECT_EQ(lines[0]["result"], "repaired");
        EXPECT_EQ(lines[0]["backup"], (dir / "tree" / names[round]).string());
        EXPECT_EQ(test::ReadBytes(scene), "//Maya ASCII\ncreateNode mesh;\n// saved " + std::to_string(round) + "\n");
        // Every earlier backup still holds its own version: none is overwritten.
        for (std::size_t kept = 0; kept <= round; ++kept)
            EXPECT_EQ(test::ReadBytes(dir / "tree" / names[kept]), maText + "// saved " + std::to_string(kept) + "\n");
    }
    // The plain report names the backup too.
    test::WriteBytes(scene, maText);
    const RunResult plain = RunCleaner("--quiet " + Quote(scene.string()));
    // Four backups already exist, so the fifth repair takes .5.backup.
    EXPECT_EQ(plain.out, "repaired: " + scene.string() + " (backup: " + scene.string() + ".5.backup)\n");
}

// The review workflow: what --dry-run --json listed is repaired by --apply only while
// each file is still the one reviewed; nothing else is touched.
TEST_F(Cleaner, ApplyRepairsExactlyWhatWasReviewed) {
    const fs::path tree = dir / "tree";
    // A fourth infected scene that stays unchanged after the dry run, the one file --apply must
    // repair.
    test::WriteBytes(tree / "d.ma", maText + "// d\n");
    const fs::path review = dir / "review.jsonl";
    const RunResult reviewed = RunCleaner("--dry-run --json --quiet " + Tree() + " >" + Quote(review.string()));
    ASSERT_EQ(reviewed.status, 1) << reviewed.err;
    // Each record of the dry-run report carries the file's size, which must match its bytes now,
    // and a SHA-256 digest of 64 hex characters.
    for (const Json& line : JsonLines(test::ReadBytes(review))) {
        if (line.contains("summary")) continue;
        const std::string bytes = test::ReadBytes(line["path"].get<std::string>());
        EXPECT_EQ(line["size"], bytes.size());
        EXPECT_EQ(line["sha256"].get<std::string>().size(), 64u);
    }

    test::WriteBytes(tree / "sub" / "b.mel", melText + "// saved again\n");                  // changed since
    ASSERT_EQ(RunCleaner("--quiet " + Quote((tree / "a.ma").string())).status, 1);          // repaired meanwhile
    fs::remove(tree / "sub" / "c.mb");                                                     // gone
    test::WriteBytes(tree / "e.ma", maText);                                               // never reviewed
    // The tree after all these changes: the apply must leave it so, apart from d.ma.
    std::map<std::string, std::string> before = Snapshot(tree);

    // With - the apply reads the report from standard input, fed here by the shell.
    const RunResult applied = RunCleaner("--apply - --json --quiet <" + Quote(review.string()));
    EXPECT_EQ(applied.status, 2) << applied.err;
    std::map<std::string, Json> byPath;
    for (const Json& line : JsonLines(applied.out))
        byPath[line.contains("summary") ? "summary" : line["path"].get<std::string>()] = line;
    // Four reported files and the summary; e.ma, never in the report, has no record.
    ASSERT_EQ(byPath.size(), 5u) << applied.out;
    // A file's result, followed by its reason after a colon when one is given.
    const auto outcome = [&](const fs::path& file) {
        const Json& line = byPath[file.string()];
        return line["result"].get<std::string>() + (line.contains("reason") ? ": " + line["reason"].get<std::string>() : "");
    };
    EXPECT_EQ(outcome(tree / "d.ma"), "repaired");
    EXPECT_EQ(byPath[(tree / "d.ma").string()]["family"], "oskerel");  // as the review named it
    // a.ma was repaired by another run meanwhile, so its bytes no longer match the report either.
    EXPECT_EQ(outcome(tree / "a.ma"), "failed: changed since the report");
    EXPECT_EQ(outcome(tree / "sub" / "b.mel"), "failed: changed since the report");
    EXPECT_EQ(outcome(tree / "sub" / "c.mb"), "failed: the file is gone");
    EXPECT_EQ(byPath["summary"]["summary"]["repaired"], 1);
    EXPECT_EQ(byPath["summary"]["summary"]["failed"], 3);
    EXPECT_NE(applied.err.find("b.mel: repair failed: changed since the report"), std::string::npos) << applied.err;

    // Only d.ma changed, and its infected version is its backup.
    std::map<std::string, std::string> after = Snapshot(tree);
    EXPECT_EQ(after["d.ma"], "//Maya ASCII\ncreateNode mesh;\n// d\n");
    EXPECT_EQ(after["d.ma.backup"], maText + "// d\n");
    // Apart from the new backup and the clean d.ma, the tree must equal its snapshot from before
    // the apply.
    after.erase("d.ma.backup");
    before["d.ma"] = after["d.ma"];
    EXPECT_EQ(after, before);
}

// A report that is not whole is refused before anything is touched.
TEST_F(Cleaner, DamagedReportsAreRefused) {
    const fs::path review = dir / "review.jsonl";
    ASSERT_EQ(RunCleaner("--dry-run --json --quiet " + Tree() + " >" + Quote(review.string())).status, 1);
    const std::string whole = test::ReadBytes(review);
    // Offset just after the first line feed, where the report's second line begins.
    const std::size_t secondLine = whole.find('\n') + 1;
    // Offset of the summary line, the report's last.
    const std::size_t summary = whole.rfind("{\"summary\"");
    struct Case {
        const char* name;
        std::string text;
        const char* problem;
    };
    const Case cases[] = {
        {"the last line cut", whole.substr(0, whole.size() - 5), "the report's last line is cut"},
        {"no summary", whole.substr(0, summary), "the report has no summary"},
        {"a line dropped", whole.substr(0, secondLine) + whole.substr(whole.find('\n', secondLine) + 1),
         "the report lists 2 infected files, its summary 3"},
        {"a line cut in the middle", whole.substr(0, secondLine + 10) + "\n" + whole.substr(secondLine),
         "line 2 of the report is no JSON object"},
        {"no JSON Lines", "files examined: 5\ninfected: 3\n", "line 1 of the report is no JSON object"},
        {"empty", "", "the report is empty"},
        {"a line after the summary", whole + whole.substr(0, secondLine), "line 5 of the report follows its summary"},
    };
    // Taken once; after every refused run the tree must still equal it.
    const std::map<std::string, std::string> before = Snapshot(dir / "tree");
    for (const Case& c : cases) {
        test::WriteBytes(review, c.text);
        // The undo checks that the report is whole before anything else, though this one comes
        // from a dry run.
        for (const char* mode : {"--apply ", "--undo "}) {
            const RunResult run = RunCleaner(mode + Quote(review.string()));
            EXPECT_EQ(run.status, 2) << c.name;
            EXPECT_NE(run.err.find(c.problem), std::string::npos) << c.name << ": " << run.err;
            // The message must tell that the run stopped before any change.
            EXPECT_NE(run.err.find("nothing was changed"), std::string::npos) << c.name;
            EXPECT_EQ(run.out, "") << c.name;
        }
        EXPECT_EQ(Snapshot(dir / "tree"), before) << c.name;
    }
}

// Undo puts back what a repairing run wrote, keeps the clean copy as a backup, and
// leaves alone a file saved since.
TEST_F(Cleaner, UndoPutsBackWhatTheRunRepaired) {
    const fs::path tree = dir / "tree";
    const fs::path done = dir / "done.jsonl";
    // A repairing run whose JSON report is kept for the undo.
    ASSERT_EQ(RunCleaner("--json --quiet " + Tree() + " >" + Quote(done.string())).status, 1);
    // a.ma saved again after the repair: the undo must not throw this work away.
    const std::string saved = "//Maya ASCII\ncreateNode mesh;\n// the artist's work since\n";
    test::WriteBytes(tree / "a.ma", saved);
    // The repaired b.mel, which the undo must keep as a backup.
    const std::string cleanMel = test::ReadBytes(tree / "sub" / "b.mel");

    const RunResult undo = RunCleaner("--undo " + Quote(done.string()) + " --json --quiet");
    // Status 2 because one file was left.
    EXPECT_EQ(undo.status, 2) << undo.err;
    std::map<std::string, Json> byPath;
    for (const Json& line : JsonLines(undo.out))
        byPath[line.contains("summary") ? "summary" : line["path"].get<std::string>()] = line;
    EXPECT_EQ(byPath[(tree / "a.ma").string()]["result"], "left");
    EXPECT_EQ(byPath[(tree / "a.ma").string()]["reason"], "saved since the repair");
    EXPECT_EQ(byPath[(tree / "sub" / "b.mel").string()]["result"], "undone");
    // b.mel.backup already holds the infected copy, so the clean copy goes under the next free
    // number.
    EXPECT_EQ(byPath[(tree / "sub" / "b.mel").string()]["backup"], (tree / "sub" / "b.mel.2.backup").string());
    // b.mel and c.mb are undone, a.ma is left.
    EXPECT_EQ(byPath["summary"]["summary"]["undone"], 2);
    EXPECT_EQ(byPath["summary"]["summary"]["left"], 1);
    EXPECT_NE(undo.err.find("a.ma: left as it is: saved since the repair"), std::string::npos) << undo.err;

    EXPECT_EQ(test::ReadBytes(tree / "a.ma"), saved);
    // a.ma's backup still holds the infected copy, and no second backup was made for it.
    EXPECT_EQ(test::ReadBytes(tree / "a.ma.backup"), maText);
    EXPECT_FALSE(fs::exists(tree / "a.ma.2.backup"));
    EXPECT_EQ(test::ReadBytes(tree / "sub" / "b.mel"), melText);
    EXPECT_EQ(test::ReadBytes(tree / "sub" / "b.mel.backup"), melText);
    EXPECT_EQ(test::ReadBytes(tree / "sub" / "b.mel.2.backup"), cleanMel);
    EXPECT_EQ(test::ReadBytes(tree / "sub" / "c.mb"), mbText);
}

// Backups out of the project tree: under --backup-dir at each file's path below the
// PATH, on the same file system and on another one; undo finds them there.
TEST_F(Cleaner, BackupsKeptApartFromTheTree) {
    const fs::path tree = dir / "tree";
    const fs::path other = dir / "other-fs";
    fs::create_directories(other);
    // Mounting needs root; without it the test fails here rather than skip.
    ASSERT_EQ(std::system(("mount -t tmpfs tmpfs " + Quote(other.string())).c_str()), 0) << "needs root";
    // Unmounts on every way out of the test, failed assertions included, since the destructor runs
    // when the scope ends.
    struct Unmount {
        fs::path at;
        ~Unmount() { std::system(("umount " + Quote(at.string())).c_str()); }
    } unmount{other};
    // Once with the backup folder on the tree's file system, once on the tmpfs.
    for (const fs::path& backups : {dir / "backups", other / "backups"}) {
        fs::create_directories(backups);
        // Each round starts from the same infected tree.
        test::WriteBytes(tree / "a.ma", maText);
        test::WriteBytes(tree / "sub" / "b.mel", melText);
        test::WriteBytes(tree / "sub" / "c.mb", mbText);
        const fs::path done = dir / "done.jsonl";
        const RunResult run = RunCleaner("--json --quiet --backup-dir " + Quote(backups.string()) + " " + Tree() +
                                         " >" + Quote(done.string()));
        ASSERT_EQ(run.status, 1) << backups << run.err;
        // No backup lies inside the tree; each sits below the backup folder at the file's path
        // relative to the PATH, so sub/b.mel's backup is sub/b.mel.backup there.
        EXPECT_EQ(BackupsBelow(tree), std::vector<std::string>{}) << backups;
        EXPECT_EQ(test::ReadBytes(backups / "a.ma.backup"), maText) << backups;
        EXPECT_EQ(test::ReadBytes(backups / "sub" / "b.mel.backup"), melText) << backups;
        EXPECT_EQ(test::ReadBytes(backups / "sub" / "c.mb.backup"), mbText) << backups;
        EXPECT_EQ(test::ReadBytes(tree / "sub" / "b.mel"), "proc a(){}\n");
        for (const Json& line : JsonLines(test::ReadBytes(done))) {
            if (line.contains("backup")) {
                // Every backup path in the report begins with the backup folder.
                EXPECT_EQ(line["backup"].get<std::string>().rfind(backups.string(), 0), 0u);
            }
        }

        const RunResult undo = RunCleaner("--undo " + Quote(done.string()) + " --quiet");
        // The undo puts back every file and exits 1.
        EXPECT_EQ(undo.status, 1) << undo.err;
        EXPECT_EQ(test::ReadBytes(tree / "a.ma"), maText);
        EXPECT_EQ(test::ReadBytes(tree / "sub" / "c.mb"), mbText);
        // The clean copy the undo replaced is kept as a numbered backup in the backup folder, not
        // in the tree.
        EXPECT_EQ(test::ReadBytes(backups / "a.ma.2.backup"), "//Maya ASCII\ncreateNode mesh;\n");
        EXPECT_EQ(BackupsBelow(tree), std::vector<std::string>{}) << backups;
    }
    const RunResult missing = RunCleaner("--backup-dir " + Quote((dir / "nowhere").string()) + " " + Tree());
    EXPECT_EQ(missing.status, 2);
    // A backup folder that does not exist is refused by name.
    EXPECT_NE(missing.err.find("nowhere: no such folder"), std::string::npos) << missing.err;
}

TEST(CleanerOptions, Version) {
    const RunResult run = RunCleaner("--version");
    EXPECT_EQ(run.status, 0);
    // TAVIK_VERSION is a string literal, joined with the others at compile time.
    EXPECT_EQ(run.out, "tavikmaya " TAVIK_VERSION "\n");
}

TEST_F(Cleaner, JobsChangeNothingButTheSpeed) {
    // The summary's seconds differ; every line before it must not.
    auto resultLines = [](const std::string& out) { return out.substr(0, out.rfind("{\"summary\"")); };
    // One job is the reference; two, sixty-four and the default must print the same records in the
    // same order.
    const RunResult alone = RunCleaner("--dry-run --json --quiet --jobs 1 " + Tree());
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(JsonLines(alone.out).size(), 4u);
    // The empty string runs with the default number of jobs.
    for (const char* jobs : {"--jobs 2", "-j 64", ""}) {
        const RunResult pooled = RunCleaner("--dry-run --json --quiet " + std::string(jobs) + " " + Tree());
        EXPECT_EQ(pooled.status, 1) << jobs;
        EXPECT_EQ(resultLines(pooled.out), resultLines(alone.out)) << jobs;
    }
}

TEST(CleanerOptions, Help) {
    const RunResult help = RunCleaner("--help");
    EXPECT_EQ(help.status, 0);
    // The help must mention --dry-run.
    EXPECT_NE(help.out.find("--dry-run"), std::string::npos);
}

// Every exit status the manual lists, each from a tree of its own, with what standard
// error says of it: 0 nothing infected, 1 infected files found (all repaired, or a dry
// run) or a suspect, 2 anything not done or not examined, 130 interrupted.
TEST(CleanerOptions, ExitStatuses) {
    const std::string infected = "//Maya ASCII\n" + test::kMaStart + "\";\ncreateNode mesh;\n";
    const std::string clean = "//Maya ASCII\ncreateNode mesh;\n";
    // A script node with a known family's name but a harmless body: reported as suspicious and
    // left as it is.
    const std::string suspect =
        "//Maya ASCII\ncreateNode script -n \"breed_gene\";\n\tsetAttr \".b\" -type \"string\" \"print(1)\";\n";
    // What each tree holds: always clean.ma, plus an infected a.ma or the suspect tool.ma.
    enum Tree { Clean, Infected, Suspect };
    // The guard and interrupted cases run under timeout, which sends the signal after two seconds;
    // --preserve-status keeps the cleaner's own status, 0 for a guard stopped that way and 130 for
    // the interrupted sweep, which has no PATH and so takes the whole machine. --jobs 257 is
    // refused while 64 is taken elsewhere.
    const struct Case {
        const char* what;
        Tree tree;
        std::string arguments;  // TREE stands for the tree's folder, DIR for the folder holding it
        int status;
        const char* said = "";  // on standard error
        const char* prefix = "";
        bool held = false;  // tree/a.ma is open for writing in another program meanwhile
    } cases[] = {
        {"nothing infected", Clean, "TREE", 0},
        {"nothing infected, nothing reported to a full disk", Clean, "--quiet TREE >/dev/full", 0},
        {"the help", Clean, "--help", 0},
        {"the version", Clean, "--version", 0},
        {"a guard stopped", Clean, "--watch --quiet TREE", 0, "", "timeout --preserve-status -s TERM 2 "},
        {"infected files, all repaired", Infected, "TREE", 1},
        {"infected files, a dry run", Infected, "--dry-run TREE", 1},
        {"a suspicious script node, left alone", Suspect, "TREE", 1},
        {"a repair failed", Infected, "TREE", 2, "the file is open for writing in another program", "", true},
        {"a PATH missing", Clean, "DIR/missing", 2, "no such file or folder"},
        {"an empty PATH", Clean, "''", 2, "an empty PATH"},
        {"a guard's PATH missing", Clean, "--watch DIR/missing", 2, "no such folder"},
        {"the signatures unreadable", Clean, "--signatures DIR/none.sig TREE", 2, "cannot read the signatures file"},
        {"the signatures not parsed", Clean, "--signatures DIR/bad.sig TREE", 2, "unknown keyword"},
        {"the log not opened", Clean, "--log DIR/no/x.log TREE", 2, "cannot open the log file"},
        {"the log not written", Infected, "--dry-run --log /dev/full TREE", 2, "cannot write the log file"},
        {"the report not written", Infected, "--dry-run --json TREE >/dev/full", 2, "cannot write to standard output"},
        {"an unknown option", Clean, "--no-such-option TREE", 2, "--no-such-option"},
        {"--jobs 0", Clean, "--jobs 0 TREE", 2, "--jobs"},
        {"--jobs many", Clean, "--jobs many TREE", 2, "--jobs"},
        {"--jobs 257", Clean, "--jobs 257 TREE", 2, "--jobs"},
        {"options that do not go together", Clean, "--apply DIR/r --undo DIR/r", 2, "one at a time"},
        {"interrupted", Clean, "--dry-run --quiet", 130, "", "timeout --preserve-status -s INT 2 "},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        fs::create_directories(dir / "tree");
        test::WriteBytes(dir / "tree" / "clean.ma", clean);
        if (c.tree == Infected) test::WriteBytes(dir / "tree" / "a.ma", infected);
        if (c.tree == Suspect) test::WriteBytes(dir / "tree" / "tool.ma", suspect);
        // bad.sig uses the keyword confirms, which the signatures reader does not know; none.sig
        // is never written, so it cannot be read.
        test::WriteBytes(dir / "bad.sig", "family hydra\nconfirms hydra_payload\n");
        std::string arguments = c.arguments;
        // Replaces every TREE and every DIR in the arguments with this case's folders.
        for (const auto& [name, path] : {std::pair{"TREE", dir / "tree"}, std::pair{"DIR", dir.path()}})
            for (std::size_t at; (at = arguments.find(name)) != std::string::npos;)
                arguments.replace(at, std::strlen(name), path.string());
        // For the held case a.ma is opened for writing before the run and closed after it.
        const int writer = c.held ? ::open((dir / "tree" / "a.ma").c_str(), O_WRONLY | O_APPEND) : -1;
        const RunResult run = RunCleaner(arguments, c.prefix);
        if (writer >= 0) ::close(writer);
        EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
        // An empty said means there is no message to look for.
        if (*c.said) {
            EXPECT_NE(run.err.find(c.said), std::string::npos) << c.what << ": " << run.err;
        }
    }
}

TEST(CleanerOptions, RealMayaFilesAreCleanAndUntouched) {
    // The real scenes of the test data in a repairing run: none is infected, so the status is 0,
    // every file is counted, and not one byte of any changes.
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
    // Every volume of this machine, detection only, stopped after a moment: Ctrl-C, a
    // termination request and the terminal going away all end it the same way.
    for (const char* signal : {"INT", "TERM", "HUP"}) {
        // No PATH: the cleaner takes every volume; timeout sends the signal after two seconds,
        // which assumes the sweep lasts longer than that.
        const RunResult run =
            RunCleaner("--dry-run --json", "timeout --preserve-status -s " + std::string(signal) + " 2 ");
        // 130 for each of the three signals alike.
        EXPECT_EQ(run.status, 130) << signal << ": " << run.err;
        const std::size_t summaryAt = run.out.rfind("{\"summary\"");
        ASSERT_NE(summaryAt, std::string::npos) << signal;
        // The summary still ends the output and counts the files examined before the stop.
        EXPECT_GT(Json::parse(run.out.substr(summaryAt))["summary"]["files"].get<int>(), 0) << signal;
    }
}

// Sockets, pipes and links to themselves bearing Maya names are no files to read:
// each is passed over alike, never an error.
TEST(CleanerOptions, SpecialFilesArePassedOverAlike) {
    test::TempDir dir;
    // A named pipe: opening it to read would wait for a writer, so it must be passed over unread.
    ASSERT_EQ(::mkfifo((dir / "pipe.ma").c_str(), 0600), 0);
    // A link that leads to itself, so it can never be resolved to a file.
    fs::create_symlink("self.ma", dir / "self.ma");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "sock.ma").string();
    // sun_path must hold the path and its NUL, so the path must be shorter than the field.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Binding creates the socket file under a scene name; it stays bound until the run has ended.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const RunResult run = RunCleaner("--json --quiet " + Quote(dir.path().string()));
    ::close(sock);
    // Status 0, nothing on standard error, only the summary line, and no errors counted.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(JsonLines(run.out).size(), 1u) << run.out;
    EXPECT_EQ(JsonLines(run.out)[0]["summary"]["errors"], 0);
}

TEST(CleanerReport, ProgressLineKeepsTheEndOfLongPaths) {
    maya::ScanTotals totals;
    totals.files = 12;
    totals.infected = 1;
    // Wide enough for the counts, two spaces and the whole path; 3.4 files a second is shown as 3.
    EXPECT_EQ(maya::ProgressLine(totals, 3.4, "/a/b", 79), "12 files, 3/s, 1 infected  /a/b");
    // Forty columns: the counts and two spaces take 27, so after three dots the path keeps its
    // last 10 characters, o/scene.ma, and the line is exactly 40 long.
    const std::string line = maya::ProgressLine(totals, 3.4, "/very/long/path/to/scene.ma", 40);
    EXPECT_EQ(line, "12 files, 3/s, 1 infected  ...o/scene.ma");
}

// A sweep in parts: one tree with odd names and links to a file inside the tree and
// to one outside it; the merged output of the parts against one run of the same tree.
class FarmSweep : public Cleaner {
protected:
    void SetUp() override {
        Cleaner::SetUp();
        const fs::path tree = dir / "tree";
        // Adds twelve text files in d1, scenes whose names hold a line feed, a byte that is no
        // UTF-8 or a space, a folder whose name starts with a dash, and three links: two to
        // outside.ma beyond the tree, one to the tree's own a.ma.
        for (const char* folder : {"d1", "d2/deep", "d3", "-dash"}) fs::create_directories(tree / folder);
        for (int i = 0; i < 12; ++i) test::WriteBytes(tree / "d1" / ("f" + std::to_string(i) + ".txt"), "x");
        test::WriteBytes(tree / "d2" / "deep" / "line\nfeed.ma", maText);
        test::WriteBytes(tree / "d3" / "bytes\xff.ma", maText);
        test::WriteBytes(tree / "-dash" / "with space.ma", maText);
        test::WriteBytes(dir / "outside.ma", maText);
        // Two links from different folders to the one outside scene, so several parts may reach
        // it.
        fs::create_symlink("../../outside.ma", tree / "d1" / "out.ma");
        fs::create_symlink("../outside.ma", tree / "out2.ma");
        // A link to a.ma, which the sweep also reaches under its own name.
        fs::create_symlink("../a.ma", tree / "d3" / "to a.ma");
    }

    // Runs every part of a fresh plan in turn and merges them.
    RunResult Sweep(int parts, const std::string& options) {
        // The plan file lives beside the tree; each part writes its JSON to its own file, any
        // status up to 2 is taken from a part, and options go to every part run, so the merge's
        // result is what is returned.
        const std::string plan = Quote((dir / "plan").string());
        // Planning takes the PATH; the parts take theirs from the plan.
        const RunResult planned = RunCleaner("--plan " + plan + " --parts " + std::to_string(parts) + " " + Tree());
        EXPECT_EQ(planned.status, 0) << planned.err;
        std::string outputs;
        for (int part = 0; part < parts; ++part) {
            const fs::path output = dir / ("part-" + std::to_string(part) + ".jsonl");
            const RunResult run = RunCleaner("--plan " + plan + " --part " + std::to_string(part) + " --json --quiet " +
                                             options + " >" + Quote(output.string()));
            EXPECT_LE(run.status, 2) << run.err;
            outputs += " " + Quote(output.string());
        }
        // The merge reads the plan and each part's output; its standard output is the merged
        // report.
        return RunCleaner("--plan " + plan + " --merge --quiet" + outputs);
    }

    // The per-file objects as a sorted list, and the summary without the time taken.
    static std::pair<std::multiset<std::string>, Json> Report(const std::string& out) {
        // Records as compact JSON text in a multiset, so order does not matter but a record given
        // twice still counts twice; seconds are dropped since they differ between runs.
        std::multiset<std::string> objects;
        Json summary;
        for (Json& line : JsonLines(out)) {
            if (line.contains("summary")) {
                summary = line["summary"];
                summary.erase("seconds");
            } else {
                objects.insert(line.dump());
            }
        }
        return {objects, summary};
    }
};

TEST_F(FarmSweep, MergedPartsEqualOneRun) {
    // The same tree twice over: first as one run, then cut into parts. Paths hold the
    // copy's folder, so each copy stands under the same name in turn.
    const fs::path copy = dir / "copy";
    // copy_symlinks copies links as links; they are relative, so in a restored tree they lead to
    // the same places.
    fs::copy(dir / "tree", copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // A spare of the infected outside scene, to put it back before each run.
    test::WriteBytes(dir / "outside.copy", maText);
    // A dry run and a repairing run, each with one, three and eight parts.
    for (const char* options : {"--dry-run", ""}) {
        for (int parts : {1, 3, 8}) {
            SCOPED_TRACE(std::string(options) + " parts " + std::to_string(parts));
            // The tree and outside.ma are reset before each run, since a repairing run changes
            // both.
            fs::remove_all(dir / "tree");
            fs::copy(copy, dir / "tree", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            fs::copy_file(dir / "outside.copy", dir / "outside.ma", fs::copy_options::overwrite_existing);
            fs::remove(dir / "outside.ma.backup");
            const RunResult one = RunCleaner("--json --quiet " + std::string(options) + " " + Tree());
            const std::string oneOutside = test::ReadBytes(dir / "outside.ma");

            fs::remove_all(dir / "tree");
            fs::copy(copy, dir / "tree", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            fs::copy_file(dir / "outside.copy", dir / "outside.ma", fs::copy_options::overwrite_existing);
            fs::remove(dir / "outside.ma.backup");
            const RunResult swept = Sweep(parts, options);
            // The sweep's status, records and summary must match the single run's.
            EXPECT_EQ(swept.status, one.status) << swept.err;
            EXPECT_EQ(Report(swept.out), Report(one.out)) << "one run:\n" << one.out << "sweep:\n" << swept.out;
            // The outside scene, reached through links in several parts, repaired once.
            EXPECT_EQ(test::ReadBytes(dir / "outside.ma"), oneOutside);
            // A backup of outside.ma exists only after a repairing run, the one with empty
            // options.
            EXPECT_EQ(fs::exists(dir / "outside.ma.backup"), *options == '\0');
        }
    }
}

TEST_F(FarmSweep, APartThatDidNotFinishIsAnErrorNamingIt) {
    // A complete three-part dry-run sweep first, whose part outputs the cases then alter.
    const RunResult whole = Sweep(3, "--dry-run");
    ASSERT_EQ(whole.status, 1) << whole.err;
    const std::string plan = Quote((dir / "plan").string());
    const std::string part0 = test::ReadBytes(dir / "part-0.jsonl");
    // The end line as a part that was stopped writes it: its status 130.
    std::string interrupted = part0;
    // Finds "status": after the last part_end line; 9 is its length with the quotes, so the offset
    // points at the value, which is then replaced up to the next comma.
    const std::size_t status = interrupted.find("\"status\":", interrupted.rfind("{\"part_end\"")) + 9;
    interrupted.replace(status, interrupted.find(',', status) - status, "130");
    struct Case {
        const char* name;
        std::string part0;  // part 0's output as the merge finds it; empty: no file
        const char* message;
    } cases[] = {
        {"never reported", "", "part 0 never reported"},
        {"cut short", part0.substr(0, part0.rfind("{\"part_end\"")), "part 0 did not finish"},
        {"half a line", part0.substr(0, part0.size() - 3), "part 0 did not finish"},
        {"interrupted", interrupted, "part 0 was interrupted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parts 1 and 2 are always given whole; part 0's altered output is added only when the
        // case has one.
        std::string outputs = " " + Quote((dir / "part-1.jsonl").string()) + " " + Quote((dir / "part-2.jsonl").string());
        if (!c.part0.empty()) {
            test::WriteBytes(dir / "cut.jsonl", c.part0);
            outputs += " " + Quote((dir / "cut.jsonl").string());
        }
        const RunResult merged = RunCleaner("--plan " + plan + " --merge --quiet" + outputs);
        EXPECT_EQ(merged.status, 2);
        EXPECT_NE(merged.err.find(c.message), std::string::npos) << merged.err;
        const std::vector<Json> lines = JsonLines(merged.out);
        ASSERT_FALSE(lines.empty());
        // The line just before the summary names part 0, and the summary counts one error.
        EXPECT_EQ(lines.end()[-2]["part"], 0) << merged.out;
        EXPECT_EQ(lines.back()["summary"]["errors"], 1);
    }
    // The same part twice is no complete sweep either.
    const std::string twice = " " + Quote((dir / "part-0.jsonl").string());
    // Part 0 given twice, next to parts 1 and 2.
    const RunResult merged = RunCleaner("--plan " + plan + " --merge --quiet" + twice + twice +
                                        " " + Quote((dir / "part-1.jsonl").string()) + " " +
                                        Quote((dir / "part-2.jsonl").string()));
    EXPECT_EQ(merged.status, 2);
    EXPECT_NE(merged.err.find("part 0 reported twice"), std::string::npos) << merged.err;
}

// A piece of a plan is reached from its PATH down through no link and must be the
// folder that was planned: one swapped for a link, or for another folder, since the
// plan is reported and not walked.
TEST_F(FarmSweep, PiecesSwappedSincePlanningAreNotWalked) {
    // A scene beyond the tree, which a link swapped in would lead to.
    fs::create_directories(dir / "elsewhere");
    test::WriteBytes(dir / "elsewhere" / "far.ma", maText);
    const std::string plan = Quote((dir / "plan").string());
    ASSERT_EQ(RunCleaner("--plan " + plan + " --parts 1 " + Tree()).status, 0);
    ASSERT_NE(test::ReadBytes(dir / "plan").find(std::string("D") + '\0'), std::string::npos);
    // d2 is moved away and a link to elsewhere put under its name; d3 is moved away and a new
    // folder made under its name.
    fs::rename(dir / "tree" / "d2", dir / "d2-moved");
    fs::create_directory_symlink(dir / "elsewhere", dir / "tree" / "d2");
    fs::rename(dir / "tree" / "d3", dir / "d3-moved");
    fs::create_directories(dir / "tree" / "d3");
    test::WriteBytes(dir / "tree" / "d3" / "new.ma", maText);
    // The part runs after the swaps: neither folder put in their place is walked, both are
    // reported, and the status is 2.
    const RunResult run = RunCleaner("--plan " + plan + " --part 0 --json --quiet");
    EXPECT_EQ(run.status, 2) << run.err;
    // Neither far.ma nor new.ma was repaired.
    EXPECT_EQ(test::ReadBytes(dir / "elsewhere" / "far.ma"), maText);
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "d3" / "new.ma"), maText);
    // d2 itself, or the folder below it that was planned as a piece.
    const std::string d2 = (dir / "tree" / "d2").string();
    // The message may name d2 or d2/deep, whichever was planned as a piece.
    EXPECT_TRUE(run.err.find(d2 + ": the folder was moved or replaced since the plan") != std::string::npos ||
                run.err.find(d2 + "/deep: the folder was moved or replaced since the plan") != std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find((dir / "tree" / "d3").string() + ": the folder was moved or replaced since the plan"),
              std::string::npos)
        << run.err;
    // The rest of the part is swept.
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "a.ma"), "//Maya ASCII\ncreateNode mesh;\n");
}

// Plans of another version are refused, saying so.
TEST_F(FarmSweep, PlansOfAnotherVersionAreRefused) {
    const std::string plan = Quote((dir / "plan").string());
    ASSERT_EQ(RunCleaner("--plan " + plan + " --parts 2 " + Tree()).status, 0);
    const std::string bytes = test::ReadBytes(dir / "plan");
    // Everything from the first line feed on, so only the first line, the plan's header, is
    // replaced.
    const std::string body = bytes.substr(bytes.find('\n'));
    const struct {
        const char* header;
        const char* message;
    } cases[] = {
        {"tavikmaya-plan 1", "was made by an older tavikmaya; make the plan again"},
        {"tavikmaya-plan 99", "plan version 99, which this tavikmaya does not know"},
    };
    for (const auto& c : cases) {
        // A header of an older plan format and one of a newer: each refused with its own message.
        test::WriteBytes(dir / "other", c.header + body);
        const RunResult run = RunCleaner("--plan " + Quote((dir / "other").string()) + " --part 0");
        EXPECT_EQ(run.status, 2) << c.header;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.header << ": " << run.err;
    }
}

// A plan's line or a merged report written to a full disk is an error said on stderr,
// never a silent cut.
TEST_F(FarmSweep, OutputToAFullDiskIsAnError) {
    const std::string plan = Quote((dir / "plan").string());
    // The plan itself written to a full disk.
    RunResult run = RunCleaner("--plan " + plan + " --parts 2 " + Tree() + " >/dev/full");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("cannot write to standard output: " + std::string(std::strerror(ENOSPC))), std::string::npos)
        << run.err;
    // A real plan, so that parts and merge can run.
    ASSERT_EQ(RunCleaner("--plan " + plan + " --parts 2 " + Tree()).status, 0);
    std::string outputs;
    for (int part = 0; part < 2; ++part) {
        const fs::path output = dir / ("part-" + std::to_string(part) + ".jsonl");
        RunCleaner("--plan " + plan + " --part " + std::to_string(part) + " --dry-run --json --quiet >" +
                   Quote(output.string()));
        outputs += " " + Quote(output.string());
    }
    // The merge of both parts succeeds when its output can be written.
    ASSERT_EQ(RunCleaner("--plan " + plan + " --merge --quiet" + outputs).status, 1);
    // Also when the merge has a failure of its own to report: a part missing.
    for (const std::string& given : {outputs, outputs.substr(0, outputs.rfind(" \'"))}) {
        run = RunCleaner("--plan " + plan + " --merge --quiet" + given + " >/dev/full");
        EXPECT_EQ(run.status, 2) << given;
        EXPECT_NE(run.err.find("cannot write to standard output: " + std::string(std::strerror(ENOSPC))),
                  std::string::npos)
            << given << ": " << run.err;
    }
}

// The merge takes a part's output only when it belongs to this plan and is whole as
// the part wrote it; anything else is refused by name, and the merge exits 2.
TEST_F(FarmSweep, MergeRefusesOutputsThatDoNotFit) {
    // other is a second plan of the same tree, so its parts' outputs look right but belong to
    // another plan.
    const std::string plan = Quote((dir / "plan").string()), other = Quote((dir / "other").string());
    ASSERT_EQ(RunCleaner("--plan " + other + " --parts 2 " + Tree()).status, 0);
    ASSERT_EQ(RunCleaner("--plan " + plan + " --parts 2 " + Tree()).status, 0);
    const auto partOutput = [&](const std::string& planFile, int part) {
        return RunCleaner("--plan " + planFile + " --part " + std::to_string(part) + " --dry-run --json --quiet").out;
    };
    const std::string part0 = partOutput(plan, 0), part1 = partOutput(plan, 1);
    // Part 1 must report something infected, so there are records to drop and a summary to edit.
    ASSERT_NE(part1.find("\"infected\":"), std::string::npos);
    // Replaces the first from in text; when from is missing the result is a marker text, so the
    // case still fails and shows why.
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        return at == std::string::npos ? std::string("<not found: ") + from + ">" : text.replace(at, from.size(), to);
    };
    // Offset of the first record line in part 1's output; the line before it is no record.
    const std::size_t firstRecord = part1.find("\n{\"path\":") + 1;
    // Part 1's output with that record line left out.
    const std::string withoutRecord = part1.substr(0, firstRecord) + part1.substr(part1.find('\n', firstRecord) + 1);
    // Offset where the last line begins: one past the line feed before the final one.
    const std::size_t lastLine = part1.rfind('\n', part1.size() - 2) + 1;
    // A link line with made-up values, put in twice before the last line.
    const std::string badLink = "{\"link\":{\"item\":\"x\",\"path\":\"p\",\"target\":\"t\"}}\n";
    // A find that gives npos makes firstRecord npos plus one, which wraps to 0, so this checks
    // that a record line was found.
    ASSERT_NE(firstRecord, 0u) << part1;
    // 4294967297 is 2^32 + 1: cut to 32 bits it would read as 1, part 1's own index, so it must be
    // refused rather than wrapped.
    const struct {
        const char* name;
        std::string output;  // in place of part 1's
        const char* reason;
    } cases[] = {
        {"the output of another plan's part", partOutput(other, 1), "belongs to another plan"},
        {"a garbage line", part1.substr(0, firstRecord) + "garbage\n" + part1.substr(firstRecord),
         "is not whole as the part wrote it"},
        {"a record deleted", withoutRecord, "is not whole as the part wrote it"},
        {"the summary edited", replaced(part1, "\"failed\":0", "\"failed\":1"), "is not whole as the part wrote it"},
        {"an index beyond 32 bits", replaced(part1, "\"index\":1", "\"index\":4294967297"),
         "not the output of a part of this plan"},
        {"malformed link lines", part1.substr(0, lastLine) + badLink + badLink + part1.substr(lastLine),
         "is not whole as the part wrote it"},
    };
    // Part 0's output stays whole; only part 1's is replaced in each case.
    test::WriteBytes(dir / "part-0.jsonl", part0);
    const std::string output1 = (dir / "part-1.jsonl").string();
    for (const auto& c : cases) {
        test::WriteBytes(output1, c.output);
        const RunResult run =
            RunCleaner("--plan " + plan + " --merge --quiet " + Quote((dir / "part-0.jsonl").string()) + " " +
                       Quote(output1));
        EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
        // The refusal names the output file and the reason.
        EXPECT_NE(run.err.find(output1), std::string::npos) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.name << ": " << run.err;
        // Nothing of a refused output reaches the merged report.
        EXPECT_EQ(run.out.find("garbage"), std::string::npos) << c.name;
    }
}

// A claim on a file outside the plan whose owner's mark could not be made is nobody's:
// a rerun of the parts examines the file rather than leave it to a part that never will.
TEST_F(FarmSweep, AClaimWithoutItsOwnersMarkIsTakenAgain) {
    // outside.ma beyond the tree counts as reported when its name and a closing quote appear in
    // the output.
    const auto outsideReported = [](const std::string& out) {
        return out.find("outside.ma\"") != std::string::npos;
    };
    // A whole sweep first, so plan.claims holds the claims the parts made.
    RunResult merged = Sweep(3, "--dry-run");
    ASSERT_TRUE(outsideReported(merged.out)) << merged.out;
    int marks = 0;
    // Each claim is a folder under plan.claims and each mark a file in it; fs::remove returns true
    // for each mark removed, so marks counts them.
    for (const auto& claim : fs::directory_iterator(dir / "plan.claims"))
        for (const auto& mark : fs::directory_iterator(claim.path())) marks += fs::remove(mark.path());
    ASSERT_GT(marks, 0);
    std::string outputs;
    for (int part = 0; part < 3; ++part) {
        const fs::path output = dir / ("part-" + std::to_string(part) + ".jsonl");
        RunCleaner("--plan " + Quote((dir / "plan").string()) + " --part " + std::to_string(part) +
                   " --dry-run --json --quiet >" + Quote(output.string()));
        outputs += " " + Quote(output.string());
    }
    merged = RunCleaner("--plan " + Quote((dir / "plan").string()) + " --merge --quiet" + outputs);
    EXPECT_EQ(merged.status, 1) << merged.err;
    // With the marks gone, a rerun of the parts still reports outside.ma.
    EXPECT_TRUE(outsideReported(merged.out)) << merged.out;
}

// Files added to the tree after the plan, a folder made and a file renamed, are each
// examined by one part: the merged report is the one run's over the tree as it is then.
TEST_F(FarmSweep, WhatChangedSinceThePlanIsExaminedOnce) {
    const std::string plan = Quote((dir / "plan").string());
    // The plan is made before the tree changes.
    ASSERT_EQ(RunCleaner("--plan " + plan + " --parts 3 " + Tree()).status, 0);
    const fs::path tree = dir / "tree";
    // A new file, a new file in a planned folder, a new folder with a subfolder, and a rename.
    test::WriteBytes(tree / "new.ma", maText);
    test::WriteBytes(tree / "d3" / "new.mel", melText);
    fs::create_directories(tree / "newdir" / "deeper");
    test::WriteBytes(tree / "newdir" / "deeper" / "n.ma", maText);
    fs::rename(tree / "a.ma", tree / "renamed.ma");
    std::string outputs;
    for (int part = 0; part < 3; ++part) {
        const fs::path output = dir / ("part-" + std::to_string(part) + ".jsonl");
        RunCleaner("--plan " + plan + " --part " + std::to_string(part) + " --dry-run --json --quiet >" +
                   Quote(output.string()));
        outputs += " " + Quote(output.string());
    }
    const RunResult merged = RunCleaner("--plan " + plan + " --merge --quiet" + outputs);
    // A single run over the tree as it now is, the reference.
    const RunResult one = RunCleaner("--dry-run --json --quiet " + Tree());
    EXPECT_EQ(merged.status, one.status) << merged.err;
    const auto [mergedObjects, mergedSummary] = Report(merged.out);
    const auto [oneObjects, oneSummary] = Report(one.out);
    EXPECT_EQ(mergedObjects, oneObjects);
    EXPECT_EQ(mergedSummary, oneSummary);
    // Each new or renamed name shows in the merged report as a path ending in that name.
    for (const char* name : {"new.ma", "new.mel", "n.ma", "renamed.ma"})
        EXPECT_NE(merged.out.find(std::string(name) + "\""), std::string::npos) << name << ": " << merged.out;
}

TEST_F(FarmSweep, BadPlansAndOptionsGetAClearMessage) {
    const std::string plan = Quote((dir / "plan").string());
    ASSERT_EQ(RunCleaner("--plan " + plan + " --parts 2 " + Tree()).status, 0);
    const std::string bytes = test::ReadBytes(dir / "plan");
    // The plan's first half, as a plan file cut short.
    test::WriteBytes(dir / "cut", bytes.substr(0, bytes.size() / 2));
    const struct {
        std::string arguments;
        const char* message;
    } cases[] = {
        {"--plan " + Quote((dir / "cut").string()) + " --part 0", "is not a whole plan"},
        {"--plan " + Quote((dir / "none").string()) + " --part 0", "cannot read the plan"},
        {"--plan " + plan + " --part 2", "the plan has parts 0 to 1"},
        {"--plan " + plan + " --part 0 " + Tree(), "a part takes its PATHs from the plan"},
        {"--plan " + plan, "goes with exactly one of"},
        {"--part 0", "goes with exactly one of"},
        {"--plan " + plan + " --parts 2", "a plan needs at least one PATH"},
    };
    // A cut plan, a missing one, a part beyond the plan's two, a PATH given to a part, --plan or
    // --part alone, and a plan with no PATH: each refused with status 2 and its message.
    for (const auto& c : cases) {
        const RunResult run = RunCleaner(c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << ": " << run.err;
    }
}

// A tree that holds both families in every kind of file they write.
class CleanerFamilies : public ::testing::Test {
protected:
    void SetUp() override {
        // A scene with two script statements between its header and the rest; an older-family
        // scene whose name ends with a space; a real binary scene with two script node forms
        // added; a startup script with the family's lines between CRLF lines; the dropped module;
        // and a suspect script node.
        const std::string head = "//Maya ASCII 2020 scene\ncreateNode transform -n \"a\";\n";
        scene = head + test::kVaccineGeneStatement + test::kBreedGeneStatement + "select -ne :time1;\n";
        oskerel = head + test::kMaStart + "\";\ncreateNode mesh;\n";
        tool = head + "createNode script -n \"breed_gene\";\n\tsetAttr \".b\" -type \"string\" \"print(1)\";\n";
        // A real binary scene from the test data is the host the forms are added to.
        host = test::ReadBytes(test::TestDataDir() / "test" / "testSamples" / "switchVariants" / "rig.layout.mb");
        binary = test::MayaBinaryWithForms(host, {test::ScriptNodeForm("vaccine_gene", test::VaccineGeneStrings()),
                                                  test::ScriptNodeForm("breed_gene", test::BreedGeneStrings())});
        startup = "import studio_tools\r\n" + test::kVaccineStartupLines + "\r\nstudio_tools.start()\r\n";
        fs::create_directories(dir / "tree" / "history");
        fs::create_directories(dir / "tree" / "maya" / "scripts");
        test::WriteBytes(dir / "tree" / "scene.ma", scene);
        // The trailing space is part of the name.
        test::WriteBytes(dir / "tree" / "history" / "scene_backup.ma ", oskerel);
        test::WriteBytes(dir / "tree" / "rig.mb", binary);
        test::WriteBytes(dir / "tree" / "tool.ma", tool);
        test::WriteBytes(dir / "tree" / "maya" / "scripts" / "userSetup.py", startup);
        test::WriteBytes(dir / "tree" / "maya" / "scripts" / "vaccine.py", test::kVaccineModule);
    }
    std::string Path(const std::string& name) const { return (dir / "tree" / name).string(); }
    std::string Tree() const { return Quote((dir / "tree").string()); }

    test::TempDir dir;
    std::string scene, oskerel, tool, host, binary, startup;
};

TEST_F(CleanerFamilies, EveryKindOfFileIsRepairedAndNamesItsFamily) {
    const std::string log = (dir / "scan.log").string();
    const RunResult run = RunCleaner("--json --quiet --log " + Quote(log) + " " + Tree());
    EXPECT_EQ(run.status, 1) << run.err;
    std::map<std::string, Json> byPath;
    for (const Json& line : JsonLines(run.out))
        if (line.contains("path")) byPath[line["path"]] = line;
    const struct {
        std::string path, type, family, result;
    } expected[] = {
        {Path("scene.ma"), "ma", "vaccine", "repaired"},
        {Path("history/scene_backup.ma "), "ma", "oskerel", "repaired"},
        {Path("rig.mb"), "mb", "vaccine", "repaired"},
        {Path("maya/scripts/userSetup.py"), "startup-script", "vaccine", "repaired"},
        {Path("maya/scripts/vaccine.py"), "dropped-file", "vaccine", "removed"},
        {Path("tool.ma"), "ma", "vaccine", "suspicious"},
    };
    // Six records, one per file, and no more.
    EXPECT_EQ(byPath.size(), std::size(expected)) << run.out;
    for (const auto& e : expected) {
        const Json& line = byPath[e.path];
        EXPECT_EQ(line["type"], e.type) << e.path;
        EXPECT_EQ(line["family"], e.family) << e.path;
        EXPECT_EQ(line["result"], e.result) << e.path;
    }
    // A suspect's record names its script node.
    EXPECT_EQ(byPath[Path("tool.ma")]["node"], "breed_gene");

    const std::string head = "//Maya ASCII 2020 scene\ncreateNode transform -n \"a\";\n";
    // The two statements are cut out and the rest of the scene stays.
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "scene.ma"), head + "select -ne :time1;\n");
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "history" / "scene_backup.ma "), head + "createNode mesh;\n");
    // The binary scene keeps its size, and its bytes after the first 16, up to the host's length,
    // are the host's.
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "rig.mb").size(), binary.size());
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "rig.mb").substr(16, host.size() - 16), host.substr(16));
    // The family's lines go; the CRLF line ends of the rest stay.
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "maya" / "scripts" / "userSetup.py"),
              "import studio_tools\r\nstudio_tools.start()\r\n");
    // A dropped module is removed and kept only as its backup.
    EXPECT_FALSE(fs::exists(dir / "tree" / "maya" / "scripts" / "vaccine.py"));
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "maya" / "scripts" / "vaccine.py.backup"), test::kVaccineModule);
    // A suspect is told of and left alone.
    EXPECT_EQ(test::ReadBytes(dir / "tree" / "tool.ma"), tool);
    EXPECT_FALSE(fs::exists(dir / "tree" / "tool.ma.backup"));
    // The log keeps its two lines per repaired file, and none for a suspect.
    const std::string logText = test::ReadBytes(log);
    EXPECT_NE(logText.find("[repaire] 1: " + Path("maya/scripts/vaccine.py") + "\n"), std::string::npos) << logText;
    EXPECT_EQ(logText.find("tool.ma"), std::string::npos);

    // Nothing is left to repair; the suspect is told of again.
    const RunResult again = RunCleaner("--quiet " + Tree());
    // Status 1 again, because the suspect is still there.
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_EQ(again.out, "suspicious: " + Path("tool.ma") + "\n");
}

TEST_F(CleanerFamilies, SignaturesAddAFamilyEndToEnd) {
    const std::string node =
        "createNode script -n \"hydra_gene\";\n\tsetAttr \".b\" -type \"string\" \"import hydra_payload\";\n";
    fs::create_directories(dir / "hydra" / "scripts");
    test::WriteBytes(dir / "hydra" / "shot.ma", node + "createNode mesh;\n");
    test::WriteBytes(dir / "hydra" / "scripts" / "hydra.py", "# hydra_payload\n");
    test::WriteBytes(dir / "hydra" / "scripts" / "userSetup.py", "import ours\nimport hydra\n    hydra.start()\n");
    const std::string hydra = Quote((dir / "hydra").string());
    const fs::path signatures = dir / "hydra.sig";
    // One keyword and its value per line, # opening a comment; the startup value keeps its leading
    // spaces, as the indented line in userSetup.py has them.
    test::WriteBytes(signatures, "# hydra, as published\nfamily hydra\nnode hydra_gene\nconfirm hydra_payload\n"
                                 "startup import hydra\nstartup     hydra.start()\ndropped hydra.py\n");
    // Unknown to the built-in table.
    EXPECT_EQ(RunCleaner("--quiet --dry-run " + hydra).status, 0);

    const RunResult run = RunCleaner("--json --quiet --signatures " + Quote(signatures.string()) + " " + hydra);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<Json> lines = JsonLines(run.out);
    // Three records, for shot.ma, the startup script and the dropped module, then the summary.
    ASSERT_EQ(lines.size(), 4u) << run.out;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i]["family"], "hydra") << lines[i];
    EXPECT_EQ(test::ReadBytes(dir / "hydra" / "shot.ma"), "createNode mesh;\n");
    // Only the family's two lines leave the startup script.
    EXPECT_EQ(test::ReadBytes(dir / "hydra" / "scripts" / "userSetup.py"), "import ours\n");
    EXPECT_FALSE(fs::exists(dir / "hydra" / "scripts" / "hydra.py"));

    // A file that does not parse is refused before anything is examined.
    test::WriteBytes(dir / "hydra" / "shot.ma", node + "createNode mesh;\n");
    test::WriteBytes(dir / "bad.sig", "family hydra\nnode hydra_gene\nconfirms hydra_payload\n");
    // Refused the same way for a one-off sweep and for a guard.
    for (const std::string& arguments : {std::string("--json"), std::string("--watch")}) {
        const RunResult refused =
            RunCleaner(arguments + " --signatures " + Quote((dir / "bad.sig").string()) + " " + hydra);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, "tavikmaya: " + (dir / "bad.sig").string() +
                                   ":3: unknown keyword \"confirms\" (family, node, confirm, startup or dropped)\n");
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(test::ReadBytes(dir / "hydra" / "shot.ma"), node + "createNode mesh;\n");
    }
}

}  // namespace

namespace {

// The clean-file record (--state): files are recorded only once their change time is
// this far behind the clock, so fixtures wait that long before the sweep that records.
void LetFilesSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

// The last summary in a run's output, or a null JSON value when there is none; indexing that null
// in a check yields null and the check fails instead of throwing.
Json SummaryOf(const RunResult& run) {
    const std::size_t at = run.out.rfind("{\"summary\"");
    return at == std::string::npos ? Json() : Json::parse(run.out.substr(at))["summary"];
}

// One integer from the record, read as any SQLite reader would (one that rolls back
// what a killed writer left unfinished); -1 when it cannot be read.
std::int64_t QueryRecord(const fs::path& record, const std::string& sql) {
    sqlite3* db = nullptr;
    std::int64_t value = -1;
    // Opened without the create flag, so a record that does not exist yet gives -1 and no empty
    // new file.
    if (sqlite3_open_v2(record.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        // Waits up to five seconds while a running sweep holds a lock.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* query = nullptr;
        // Only the first column of the first row is read.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) == SQLITE_OK && sqlite3_step(query) == SQLITE_ROW)
            value = sqlite3_column_int64(query, 0);
        sqlite3_finalize(query);
    }
    // finalize and close accept null, so this cleanup runs whichever step failed.
    sqlite3_close(db);
    return value;
}

// Runs SQL on the record to alter it behind the cleaner's back; sqlite3_open creates the file when
// it is missing.
void ChangeRecord(const fs::path& record, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(record.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A tree and an owner-only state folder for the record; cleanMa has slashes where infectedMa has
// the marker, so switching one for the other keeps the size.
class CleanRecord : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "tree");
        fs::create_directories(dir / "state");
        // Owner only, since a record in a folder others may write is refused.
        fs::permissions(dir / "state", fs::perms::owner_all, fs::perm_options::replace);
        record = dir / "state" / "clean.db";
        infectedMa = "//Maya ASCII\n" + test::kMaStart + "\";\ncreateNode mesh;\n";
        cleanMa = "//Maya ASCII\n" + std::string(test::kMaStart.size(), '/') + "\";\ncreateNode mesh;\n";
    }
    // A repairing JSON sweep of the tree with the record; options go before the tree.
    RunResult Sweep(const std::string& options = "") {
        return RunCleaner("--json --quiet --state " + Quote(record.string()) + " " + options + " " +
                          Quote((dir / "tree").string()));
    }

    test::TempDir dir;
    fs::path record;
    std::string infectedMa, cleanMa;  // of the same size
};

// Each way a file can change is seen: content rewritten, times set back to old dates,
// another file renamed over it, and the same size with its modification time restored
// (which only the change time tells). The rest is not read again.
TEST_F(CleanRecord, FilesChangedInAnyWayAreReadAgainAndOnlyThey) {
    const fs::path tree = dir / "tree";
    // Six clean scenes, each to be changed in its own way or kept.
    for (const char* name : {"rewritten.ma", "touched.ma", "renamed.ma", "same-size.ma", "spare.ma", "kept.ma"})
        test::WriteBytes(tree / name, cleanMa);
    // A real scene from the test data, which must come through unchanged.
    const fs::path scene = test::TestDataFiles().front();
    fs::copy_file(scene, tree / "real.ma");
    test::WriteBytes(tree / "infected.mel", "proc a(){}\n" + test::kMelStart + "\nevil();\n");
    // Waited after writing, so that the next repairing sweep can record these files.
    LetFilesSettle();

    // A dry run writes nothing, not even a new record.
    RunResult run = Sweep("--dry-run");
    EXPECT_EQ(run.status, 1) << run.err;
    // A dry run does not create the record.
    EXPECT_FALSE(fs::exists(record));

    run = Sweep();
    EXPECT_EQ(run.status, 1) << run.err;
    // All eight scenes read, none known yet.
    EXPECT_EQ(SummaryOf(run)["maya_files"], 8);
    EXPECT_EQ(SummaryOf(run)["unchanged"], 0);
    // The record is readable and writable by its owner only.
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The infected file (now the backup) is never recorded clean; the clean ones are.
    struct stat backup;
    ASSERT_EQ(::stat((tree / "infected.mel.backup").c_str(), &backup), 0);
    EXPECT_EQ(QueryRecord(record, "SELECT count(*) FROM clean WHERE inode = " + std::to_string(backup.st_ino)), 0);
    // Seven clean entries, the six clean scenes and real.ma; the repaired infected.mel, new since
    // the wait, is not yet among them.
    EXPECT_EQ(QueryRecord(record, "SELECT count(*) FROM clean"), 7);
    LetFilesSettle();

    // The repaired copy is read once more and recorded; nothing else is read.
    run = Sweep();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(SummaryOf(run)["maya_files"], 1);
    EXPECT_EQ(SummaryOf(run)["unchanged"], 7);
    const std::string recorded = test::ReadBytes(record);
    // A dry run counts all eight as unchanged and leaves the record byte for byte as it was.
    run = Sweep("--dry-run");
    EXPECT_EQ(SummaryOf(run)["unchanged"], 8);
    EXPECT_EQ(test::ReadBytes(record), recorded);

    // The same bytes written again: only the file's times change.
    test::WriteBytes(tree / "rewritten.ma", cleanMa);
    const struct timespec old[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01, as touch -d sets it
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "touched.ma").c_str(), old, 0), 0);
    // spare.ma renamed over renamed.ma: the name stays, the file under it is another.
    fs::rename(tree / "spare.ma", tree / "renamed.ma");
    struct stat before;
    // The old times are read first and put back after the infected bytes go in, so size and
    // modification time look as before and only the change time moves.
    ASSERT_EQ(::stat((tree / "same-size.ma").c_str(), &before), 0);
    test::WriteBytes(tree / "same-size.ma", infectedMa);
    const struct timespec kept[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "same-size.ma").c_str(), kept, 0), 0);

    run = Sweep();
    EXPECT_EQ(run.status, 1) << run.err;
    // Four read again, rewritten, touched, renamed and same-size; kept, real and infected.mel are
    // unchanged.
    EXPECT_EQ(SummaryOf(run)["maya_files"], 4);
    EXPECT_EQ(SummaryOf(run)["unchanged"], 3);
    // same-size.ma holds the infection and is repaired.
    EXPECT_EQ(SummaryOf(run)["infected"], 1);
    EXPECT_EQ(SummaryOf(run)["repaired"], 1);
    EXPECT_NE(run.out.find("same-size.ma"), std::string::npos) << run.out;
    EXPECT_EQ(test::ReadBytes(tree / "real.ma"), test::ReadBytes(scene));
}

// Verdicts of other detection rules are stale all at once.
TEST_F(CleanRecord, ARecordOfOtherRulesIsReadAgainWhole) {
    for (const char* name : {"a.ma", "b.ma", "c.ma"}) test::WriteBytes(dir / "tree" / name, cleanMa);
    LetFilesSettle();
    EXPECT_EQ(SummaryOf(Sweep())["maya_files"], 3);
    EXPECT_EQ(SummaryOf(Sweep())["unchanged"], 3);
    // Changing the rules value of every entry makes each one stale.
    ChangeRecord(record, "UPDATE clean SET rules = rules + 1");
    const RunResult run = Sweep();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(SummaryOf(run)["maya_files"], 3);
    EXPECT_EQ(SummaryOf(run)["unchanged"], 0);
    // That sweep recorded them again under the current rules.
    EXPECT_EQ(SummaryOf(Sweep())["unchanged"], 3);
}

// A record anybody else could have written, or that is not ours, is refused before
// anything is scanned, and left exactly as it was.
TEST_F(CleanRecord, DoubtfulRecordsAreRefusedAndLeftAlone) {
    // An infected scene that stays infected if the sweep is refused before it starts.
    test::WriteBytes(dir / "tree" / "a.ma", infectedMa);
    const fs::path good = dir / "state" / "good.db";
    // A good record, made by sweeping the state folder, from which each bad one is built.
    ASSERT_EQ(RunCleaner("--quiet --state " + Quote(good.string()) + " " + Quote((dir / "state").string())).status, 0);
    ASSERT_TRUE(fs::exists(good));
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* says;
    };
    const Case cases[] = {
        {"writable by others", [&] { fs::copy_file(good, record); fs::permissions(record, fs::perms::others_write, fs::perm_options::add); },
         "can be written by others"},
        {"in a folder writable by others", [&] {
             fs::copy_file(good, record);
             // Group write on the record's folder, the record itself as good as before.
             fs::permissions(dir / "state", fs::perms::group_write, fs::perm_options::add);
         }, "its folder"},
        {"a link", [&] { fs::create_symlink(good, record); }, "symbolic link"},
        {"not SQLite", [&] { test::WriteBytes(record, "name,size\nscene.ma,1234\n"); }, "not an SQLite database"},
        {"damaged", [&] {
             // 200 bytes from offset 4096 are overwritten; the ASSERT leaves only this lambda.
             std::string bytes = test::ReadBytes(good);
             ASSERT_GT(bytes.size(), 4096u + 200u);
             for (std::size_t i = 4096; i < 4096 + 200; ++i) bytes[i] = '\xA5';
             test::WriteBytes(record, bytes);
             // Owner-only rights, so it is the damage and not the rights that gets refused.
             fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         }, "damaged"},
        {"another program's", [&] { ChangeRecord(record, "CREATE TABLE scenes (path TEXT)"); }, "another program"},
    };
    // Each case starts with no record and an owner-only folder; the another program's case needs
    // that, since ChangeRecord then creates a fresh database holding only a foreign table.
    for (const Case& c : cases) {
        std::error_code ignored;
        fs::remove(record, ignored);
        fs::permissions(dir / "state", fs::perms::owner_all, fs::perm_options::replace);
        c.make();
        // A link is not read, so there is nothing of it to compare.
        const std::string before = fs::is_symlink(record) ? "" : test::ReadBytes(record);
        const RunResult run = Sweep();
        EXPECT_EQ(run.status, 2) << c.name;
        EXPECT_NE(run.err.find("refused"), std::string::npos) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
        // The refused record, unless it is a link, is unchanged byte for byte.
        if (!fs::is_symlink(record)) {
            EXPECT_EQ(test::ReadBytes(record), before) << c.name;
        }
        // Nothing was scanned: a.ma is still infected.
        EXPECT_EQ(test::ReadBytes(dir / "tree" / "a.ma"), infectedMa) << c.name;
    }
}

// A sweep killed part way leaves a record that holds only what is true: the next
// sweep takes it, reads what it lacks, and accounts for every file.
TEST_F(CleanRecord, AKilledSweepLeavesItConsistent) {
    // Many files and one job, so the sweep lasts long enough to be killed while it writes.
    constexpr int kFiles = 6000;
    for (int i = 0; i < kFiles; ++i) test::WriteBytes(dir / "tree" / ("s" + std::to_string(i) + ".ma"), cleanMa);
    LetFilesSettle();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Standard output goes to /dev/null; if execl fails the child ends with 127 at once and
        // never runs on into the parent's test.
        const std::string state = record.string(), tree = (dir / "tree").string();
        ::dup2(::open("/dev/null", O_WRONLY), 1);
        ::execl(TAVIKMAYA_EXE, TAVIKMAYA_EXE, "--quiet", "-j1", "--state", state.c_str(), tree.c_str(), nullptr);
        ::_exit(127);
    }
    // Killed once its first batch is in, well before the end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 200 microseconds until the record holds a row; the -1 for a record not yet made
    // also counts as none. Gives up after a minute.
    while (std::chrono::steady_clock::now() < deadline && QueryRecord(record, "SELECT count(*) FROM clean") < 1)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A sweep that ended on its own before the kill proves nothing here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the sweep ended before it could be killed";
    const std::int64_t kept = QueryRecord(record, "SELECT count(*) FROM clean");
    EXPECT_GT(kept, 0);
    // Some files recorded, but not all.
    EXPECT_LT(kept, kFiles);

    RunResult run = Sweep();
    EXPECT_EQ(run.status, 0) << run.err;
    // The next sweep trusts exactly what the killed one recorded and reads the rest; the one after
    // finds all 6000 unchanged.
    EXPECT_EQ(SummaryOf(run)["unchanged"], kept);
    EXPECT_EQ(SummaryOf(run)["maya_files"], kFiles - kept);
    EXPECT_EQ(SummaryOf(Sweep())["unchanged"], kFiles);
}

}  // namespace

namespace {

// A link's own name says nothing of what it leads to: the file read decides its kind,
// and as root, a link made by another user is not followed to somebody else's file.
TEST_F(Cleaner, LinksAreJudgedByTheFileTheyLeadTo) {
    // Needs root to own the files and setpriv to make the links as another user.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    const std::string asNobody = "setpriv --reuid nobody --regid nogroup --clear-groups ";
    // proj is open to every user, with the sticky bit, under x, also open to all; log holds the
    // links' targets.
    const fs::path proj = dir / "x" / "proj", logs = dir / "x" / "log";
    fs::create_directories(proj);
    fs::create_directories(logs);
    fs::permissions(dir / "x", fs::perms::all);
    fs::permissions(proj, fs::perms::all | fs::perms::sticky_bit);
    // Holds the infection marker but is no scene: a link's .mel name must not make it one.
    const std::string authLog = "a\nuser \"" + test::kMelStart + "\"\nsudo: rm -rf /evidence\n";
    test::WriteBytes(logs / "auth.log", authLog);
    test::WriteBytes(logs / "victim.mel", melText);  // root's, infected
    test::WriteBytes(logs / "nobodys.mel", melText);
    // nobodys.mel is given to another owner and group.
    ASSERT_EQ(::chown((logs / "nobodys.mel").c_str(), 65534, 65534), 0);
    const struct {
        const char* link;
        fs::path target;
    } links[] = {{"n.mel", logs / "auth.log"}, {"v.mel", logs / "victim.mel"}, {"own.mel", logs / "nobodys.mel"}};
    // Each link is made by the unprivileged user: n.mel to the log file, v.mel to root's infected
    // scene, own.mel to that user's own scene.
    for (const auto& link : links)
        ASSERT_EQ(std::system((asNobody + "ln -s " + Quote(link.target.string()) + " " +
                               Quote((proj / link.link).string()))
                                  .c_str()),
                  0);

    // The sweep itself runs as root.
    const RunResult run = RunCleaner("--json --quiet " + Quote(proj.string()));
    EXPECT_EQ(test::ReadBytes(logs / "auth.log"), authLog);
    EXPECT_FALSE(fs::exists(logs / "auth.log.backup"));
    EXPECT_EQ(test::ReadBytes(logs / "victim.mel"), melText);
    EXPECT_FALSE(fs::exists(logs / "victim.mel.backup"));
    // Reported, not followed: nothing passes for clean that was not read.
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    // v.mel is named as not followed; n.mel raises nothing on standard error.
    EXPECT_NE(run.err.find((proj / "v.mel").string() + ": not followed: a link of another owner"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("n.mel"), std::string::npos) << run.err;
    // Its owner's link to its owner's file is repaired where the file lies.
    EXPECT_EQ(test::ReadBytes(logs / "nobodys.mel"), "proc a(){}\n");
    const std::vector<Json> lines = JsonLines(run.out);
    ASSERT_FALSE(lines.empty());
    // One infected file found, own.mel's target, and one error, v.mel.
    EXPECT_EQ(lines.back()["summary"]["infected"], 1) << run.out;
    EXPECT_EQ(lines.back()["summary"]["errors"], 1) << run.out;
}

// A folder link inside a tree is not entered unless --follow asks for it: a link to /
// must not make a sweep of one project a sweep of the machine.
TEST_F(Cleaner, FolderLinksAreEnteredOnlyWithFollow) {
    fs::create_directories(dir / "elsewhere" / "deep");
    test::WriteBytes(dir / "elsewhere" / "deep" / "far.ma", maText);
    // A link named root inside the tree, to a folder beyond it.
    fs::create_directory_symlink(dir / "elsewhere", dir / "tree" / "root");
    for (const char* options : {"--dry-run ", ""}) {
        const RunResult run = RunCleaner(std::string(options) + "--json --quiet " + Tree());
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out.find("far.ma"), std::string::npos) << run.out;
        // Five files and three infected, the fixture's own; nothing below the link is counted.
        EXPECT_EQ(JsonLines(run.out).back()["summary"]["files"], 5) << run.out;
        EXPECT_EQ(JsonLines(run.out).back()["summary"]["infected"], 3) << run.out;
    }
    EXPECT_EQ(test::ReadBytes(dir / "elsewhere" / "deep" / "far.ma"), maText);
    // A part of a plan does not enter it either.
    const std::string plan = Quote((dir / "plan").string());
    // A plan of the tree, and its only part, do not enter the link either.
    ASSERT_EQ(RunCleaner("--plan " + plan + " --parts 1 " + Tree()).status, 0);
    const RunResult part = RunCleaner("--plan " + plan + " --part 0 --json --quiet");
    EXPECT_EQ(part.out.find("far.ma"), std::string::npos) << part.out;
    EXPECT_EQ(test::ReadBytes(dir / "elsewhere" / "deep" / "far.ma"), maText);

    // A PATH that is itself a link to a folder is what was asked for, and is walked.
    const RunResult given = RunCleaner("--dry-run --json --quiet " + Quote((dir / "tree" / "root").string()));
    EXPECT_EQ(JsonLines(given.out).back()["summary"]["files"], 1) << given.out;

    // With --follow the link is entered and far.ma repaired, reported under the link's path.
    const RunResult followed = RunCleaner("--follow --json --quiet " + Tree());
    EXPECT_EQ(followed.status, 1) << followed.err;
    EXPECT_NE(followed.out.find((dir / "tree" / "root" / "deep" / "far.ma").string()), std::string::npos)
        << followed.out;
    EXPECT_EQ(test::ReadBytes(dir / "elsewhere" / "deep" / "far.ma"), "//Maya ASCII\ncreateNode mesh;\n");
}

// Options that do not go together, or name nothing, are refused with a clear message.
TEST_F(Cleaner, OptionsThatNameNothingAreRefused) {
    const std::string plan = Quote((dir / "plan").string());
    const struct {
        std::string arguments;
        const char* message;
    } cases[] = {
        {"--log '' " + Tree(), "--log needs a FILE"},
        {"--plan '' --parts 2 " + Tree(), "--plan needs a FILE"},
        {"--plan " + plan + " --parts 2 " + Quote((dir / "nonexistent").string()), "no such file or folder"},
        {"--dry-run --plan " + plan + " --parts 2 " + Tree(), "--dry-run goes with --part"},
        {"--watch --dry-run " + Tree(), "--watch repairs"},
    };
    // A log and a plan named by an empty word, a PATH that does not exist, --dry-run with --plan
    // and --parts, and --watch with --dry-run.
    for (const auto& c : cases) {
        // A guard that starts runs until stopped: the timeout ends it as a failure.
        const RunResult run = RunCleaner(c.arguments, "timeout 60 ");
        // timeout would end a guard that started with its own status, 124, so status 2 shows the
        // run was refused.
        EXPECT_EQ(run.status, 2) << c.arguments << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << ": " << run.err;
    }
    // No case made the plan file.
    EXPECT_FALSE(fs::exists(dir / "plan"));
}

// A repaired hard link's backup is no name that still holds the infection; a pipe
// bearing a Maya name is no Maya file examined.
TEST_F(Cleaner, CountsLeaveOutBackupsAndPipes) {
    // Three names of one infected file, two with scene names and h3.txt, plus a named pipe with a
    // scene name.
    fs::create_directories(dir / "links");
    test::WriteBytes(dir / "links" / "h1.ma", maText);
    fs::create_hard_link(dir / "links" / "h1.ma", dir / "links" / "h2.ma");
    fs::create_hard_link(dir / "links" / "h1.ma", dir / "links" / "h3.txt");
    ASSERT_EQ(::mkfifo((dir / "links" / "pipe.ma").c_str(), 0600), 0);
    // Without --quiet: standard output gets two records and the summary, while the plain summary
    // goes to standard error.
    const RunResult run = RunCleaner("--json " + Quote((dir / "links").string()));
    const std::vector<Json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    // The first repaired name leaves the other two; the second only h3.txt, not the first one's backup.
    EXPECT_EQ(lines[0]["other_names"], 2) << lines[0];
    EXPECT_EQ(lines[1]["other_names"], 1) << lines[1];
    // Only h1.ma and h2.ma are examined as scenes; the pipe is not.
    EXPECT_NE(run.err.find("Maya files examined: 2\n"), std::string::npos) << run.err;
    // Four files are counted.
    EXPECT_EQ(lines[2]["summary"]["files"], 4);
}

}  // namespace
