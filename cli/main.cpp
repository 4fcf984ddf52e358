// tavikmaya: finds and repairs infected Maya files from the command line. main()
// parses the arguments and hands them to one mode (cli/modes.h).
#include <filesystem>

#include <CLI/CLI.hpp>

#include "cli/cli_console.h"
#include "cli/modes.h"
#include "cli/signatures.h"

namespace {

// Runs the mode the options ask for, once they make sense together.
int Dispatch(cli::Options& options, cli::CPrinter& printer) {
    // An empty PATH is what "$DIR" becomes when DIR is unset: never every volume.
    for (const std::string& target : options.paths) {
        // The checks run from here down in a fixed order, and only the first one that fails is
        // reported; every refusal returns 2, the same status a parse error gets in main.
        if (target.empty()) {
            printer.Message("tavikmaya: an empty PATH names no folder; nothing was scanned\n");
            return 2;
        }
    }
    // As with PATH, an empty FILE is an unset variable, not a wish for no log or no plan.
    if (options.logGiven && options.logFile.empty()) {
        printer.Message("tavikmaya: --log needs a FILE; an empty name names none\n");
        return 2;
    }
    if (options.planGiven && options.plan.empty()) {
        printer.Message("tavikmaya: --plan needs a FILE; an empty name names none\n");
        return 2;
    }
    // The families file is loaded before any other check and before any mode starts, so a file
    // that does not parse stops the run before anything is scanned. An empty problem text means
    // the load succeeded.
    if (!options.signatures.empty()) {
        const std::string problem = cli::LoadSignatures(options.signatures);
        if (!problem.empty()) {
            printer.Message("tavikmaya: " + problem + "\n");
            return 2;
        }
    }
    // This counts the farm modes given, one for each of --parts, --part and --merge; a negative
    // part counts as not given. For example, --plan p --parts 4 gives 1 and passes. --parts 4
    // alone fails because the plan is empty while the count is 1. --plan p alone fails because the
    // count is 0 while a plan is named. --plan p --parts 4 --merge fails because the count is 2.
    const int farmModes = (options.parts > 0) + (options.part >= 0) + options.merge;
    if (options.plan.empty() != (farmModes == 0) || farmModes > 1) {
        printer.Message("tavikmaya: --plan FILE goes with exactly one of --parts, --part and --merge\n");
        return 2;
    }
    // A farm mode is known to be present here only together with --plan, because the check above
    // has already passed.
    if (options.watch && farmModes > 0) {
        printer.Message("tavikmaya: --watch guards PATHs on this machine and does not go with --plan\n");
        return 2;
    }
    if (options.watch && options.dryRun) {
        printer.Message("tavikmaya: --watch repairs files as they are written and does not go with --dry-run\n");
        return 2;
    }
    if (options.dryRun && (options.parts > 0 || options.merge)) {
        printer.Message("tavikmaya: --dry-run goes with --part: planning and merging change nothing on disk, and "
                        "whether the parts repair is said to each part\n");
        return 2;
    }
    if (!options.state.empty() && (options.parts > 0 || options.merge)) {
        printer.Message("tavikmaya: --state goes with a sweep, a part (--part) or --watch\n");
        return 2;
    }
    // The folder is looked up under its native name, and the error_code overload keeps a bad name
    // from throwing. A name that leads to a regular file is refused just like a missing one.
    if (!options.backupDir.empty()) {
        std::error_code error;
        if (!std::filesystem::is_directory(std::filesystem::path(maya::NativeFromUtf8(options.backupDir)), error)) {
            printer.Message("tavikmaya: --backup-dir " + options.backupDir + ": no such folder\n");
            return 2;
        }
    }
    // --apply and --undo are settled before the farm and watch modes, so none of the dispatches
    // below sees them.
    if (!options.applyReport.empty() || !options.undoReport.empty()) {
        const char* problem = nullptr;
        if (!options.applyReport.empty() && !options.undoReport.empty())
            problem = "--apply and --undo go one at a time";
        else if (!options.paths.empty())
            problem = "--apply and --undo take their files from REPORT, not from PATHs";
        else if (options.watch || options.dryRun || farmModes > 0)
            problem = "--apply and --undo go with neither --watch, --dry-run nor --plan";
        else if (!options.undoReport.empty() && !options.backupDir.empty())
            problem = "--undo finds the backups where REPORT says they are, and takes no --backup-dir";
        if (problem) {
            printer.Message(std::string("tavikmaya: ") + problem + "\n");
            return 2;
        }
        // At this point exactly one of the two reports is named, so an empty apply report means
        // --undo was given.
        return options.applyReport.empty() ? cli::UndoMode(options, printer) : cli::ApplyMode(options, printer);
    }
    // Once the checks have passed, at most one farm mode remains. --watch only gets here without
    // one, and a run with no PATH falls through to a sweep of every volume.
    if (options.parts > 0) return cli::PlanMode(options, printer);
    if (options.merge) return cli::MergeMode(options, printer);
    if (options.part >= 0) return cli::PartMode(options, printer);
    if (options.watch) return cli::GuardMode(options, printer);
    return cli::SweepMode(options, printer);
}

}  // namespace

int main(int argc, char** argv) {
    // The console is prepared before CLI11 can print any help or error text.
    cli::PrepareConsole();
    CLI::App app{
        "Finds Maya files (.ma, .mb, .mel) and startup scripts carrying the Oskerel or the vaccine script\n"
        "infection and repairs them.\n"
        "Each infected file is kept beside its clean copy as <name>.backup; a file infected again after a\n"
        "repair keeps each later infected version as <name>.2.backup, <name>.3.backup, ...\n"
        "Review first: --dry-run --json > review.jsonl, then --apply review.jsonl --json > done.jsonl,\n"
        "and if need be --undo done.jsonl.\n"
        "Without PATH, every mounted volume that holds user files is scanned.\n"
        "Exit status: 0 nothing infected, 1 infected files found and all repaired (or --dry-run),\n"
        "2 a repair failed, a PATH was empty, a PATH, Maya file or folder could not be examined, or the\n"
        "log or report could not be written, 130 interrupted (SIGINT, SIGTERM, SIGHUP).",
        "tavikmaya"};
    app.set_version_flag("--version", std::string("tavikmaya ") + TAVIK_VERSION, "Print the version and exit");
    cli::Options options;
    app.add_flag("--dry-run", options.dryRun, "Detect and report only; change nothing on disk");
    app.add_flag("--json", options.json, "One JSON object per infected file on stdout, then a summary object");
    app.add_option("--log", options.logFile, "Write the scan log to FILE")->type_name("FILE");
    app.add_flag("-q,--quiet", options.quiet, "No progress line and no summary");
    app.add_flag("--follow", options.follow,
                 "Enter links to folders met inside the PATHs (not entered by default), each folder once");
    app.add_flag("--watch", options.watch,
                 "After the sweep, keep guarding the PATH folders: repair Maya files as they are written "
                 "(Linux; SIGTERM stops, SIGHUP reopens the log)");
    app.add_option("--state", options.state,
                   "Keep a record of the Maya files found clean in FILE (SQLite, private to you) and read only "
                   "the files changed since (Linux)")
        ->type_name("FILE");
    app.add_option("--exclude", options.excludes,
                   "Leave out files and folders whose name matches GLOB (*, ?, [...]); repeatable")
        ->type_name("GLOB")
        ->allow_extra_args(false);
    // An out-of-range value makes CLI11 throw a ParseError during parse. It is caught below and
    // ends the run with status 2.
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
    // The upper bound is one less than the largest --parts value, 100000, so every K from 0 to N-1
    // of any plan is accepted.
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
                   "Repair exactly the infected files that REPORT (the output of --dry-run --json; - for standard "
                   "input) lists, each only while its content is still the one reported")
        ->type_name("REPORT");
    app.add_option("--undo", options.undoReport,
                   "Put back the files that REPORT (the --json output of a repairing run or of --apply; - for "
                   "standard input) says were repaired, each only while it still holds that run's clean copy, "
                   "which is kept as a backup")
        ->type_name("REPORT");
    app.add_option("--signatures", options.signatures,
                   "Also find and repair the families described in FILE (see docs/families.md); a file that "
                   "does not parse is refused before anything is scanned")
        ->type_name("FILE");
    app.add_option("PATH", options.paths, "Folders or files to scan")->type_name("PATH ...");

    // The arguments come from cli::CommandLineArguments rather than straight from argv. The char
    // pointers point into these strings, so the vector must stay alive and unresized until parse
    // returns.
    std::vector<std::string> arguments = cli::CommandLineArguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    try {
        app.parse(static_cast<int>(pointers.size()), pointers.data());
    } catch (const CLI::ParseError& error) {
        // app.exit prints the help, the version or the error. --help and --version return 0, and
        // any other parse failure is mapped to 2 to match the exit statuses listed in the help
        // text.
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }
    // An empty logFile alone cannot tell "--log ''" apart from no --log at all. Counting the
    // option is what lets Dispatch refuse the empty name instead of running without a log.
    options.logGiven = app.count("--log") > 0;
    // The same applies to --plan, so an empty plan name is refused as a missing FILE rather than
    // read as no farm mode.
    options.planGiven = app.count("--plan") > 0;
    // The progress line is drawn only when stderr is a terminal and --quiet is absent, so
    // redirected or quiet runs never get carriage-return redraws.
    cli::CPrinter printer(!options.quiet && cli::IsTerminal(stderr));
    int status = Dispatch(options, printer);
    // Whatever the mode, a report that could not be written whole is no success.
    if (status != 130 && !printer.OutputFailure().empty()) {
        printer.Message("tavikmaya: cannot write to standard output: " + printer.OutputFailure() + "\n");
        status = 2;
    }
    return status;
}
