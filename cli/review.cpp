/*
 * Reads a JSON Lines report whole and checks every line before acting, then turns the selected
 * records into work: --apply repairs the files listed as "detected", and --undo restores those
 * listed as "repaired". Both modes run in the same order: load the report, select complete
 * records, open the log, walk the files until an interrupt, write one output line per file, then a
 * summary. The work vector holds pointers into the files vector, so that vector must not grow or
 * shrink while they are used. Exit status is 130 on interrupt, 2 on a log or file failure,
 * otherwise 1 when any file was handled and 0 when none was.
 */
#include "cli/review.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "cli/cli_console.h"
#include "cli/modes.h"
#include "engine/file_system.h"
#include "engine/repair.h"
#include "scan/backup_folder.h"
#include "scan/report.h"
#include "scan/scan_log.h"

namespace cli {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;


// Stores the reason and returns false, so that a check can refuse in one statement.
bool Refuse(std::string* problem, const std::string& why) {
    *problem = why;
    return false;
}

// Only lowercase hex of exactly 64 characters passes; an uppercase digit is refused.
bool IsSha256(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// path, result, a known type and ranges are required. sha256, clean_sha256, size and backup are
// optional, but each is refused when present in the wrong form. For example, a record with those
// four fields and ranges [[10,20]] yields one range from 10 to 20, and size stays -1.
bool ReadRecord(const Json& line, ListedFile* file) {
    if (!line.contains("path") || !maya::NameFromJson(line["path"], &file->path) || file->path.empty()) return false;
    if (!line.contains("result") || !line["result"].is_string()) return false;
    file->result = line["result"].get<std::string>();
    if (!line.contains("type") || !line["type"].is_string() ||
        !maya::FileTypeFromName(line["type"].get<std::string>(), &file->record.fileType))
        return false;
    // The family goes on into the report of what was done.
    if (line.contains("family") && line["family"].is_string()) file->record.family = line["family"].get<std::string>();
    if (!line.contains("ranges") || !line["ranges"].is_array()) return false;
    for (const Json& range : line["ranges"]) {
        // One malformed range refuses the whole record, not just that range.
        if (!range.is_array() || range.size() != 2 || !range[0].is_number_integer() || !range[1].is_number_integer())
            return false;
        file->record.ranges.push_back({range[0].get<std::int64_t>(), range[1].get<std::int64_t>()});
    }
    if (line.contains("sha256")) {
        if (!IsSha256(line["sha256"])) return false;
        file->sha256 = line["sha256"].get<std::string>();
    }
    if (line.contains("clean_sha256")) {
        if (!IsSha256(line["clean_sha256"])) return false;
        file->cleanSha256 = line["clean_sha256"].get<std::string>();
    }
    if (line.contains("size")) {
        // A negative size is refused. When size is absent it stays -1, which SelectFiles treats as
        // missing.
        if (!line["size"].is_number_integer() || line["size"].get<std::int64_t>() < 0) return false;
        file->size = line["size"].get<std::int64_t>();
    }
    if (line.contains("backup") && !maya::NameFromJson(line["backup"], &file->backup)) return false;
    return true;
}

bool ReadWhole(const std::string& name, std::string* text, std::string* problem) {
    // "-" reads standard input to its end in 64 KiB pieces; any other name is opened as a native
    // path converted from UTF-8.
    if (name == "-") {
        char buffer[65536];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) text->append(buffer, got);
        // Only a stream error refuses here; empty input passes and is refused later by ReadReport.
        if (std::ferror(stdin)) return Refuse(problem, "cannot read the report from standard input");
        return true;
    }
    std::ifstream in(std::filesystem::path(maya::NativeFromUtf8(name)), std::ios::binary);
    if (!in) {
        *problem = "cannot open the report " + name;
        return false;
    }
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // bad() means a read itself failed; reaching the end of the file is the expected stop.
    if (in.bad()) {
        *problem = "cannot read the report " + name;
        return false;
    }
    return true;
}

// The report, read and checked whole before anything is done from it.
bool LoadReport(const std::string& report, CPrinter& printer, std::vector<ListedFile>* files) {
    std::string text, problem;
    // Whichever step fails, its problem ends in one message, such as "tavikmaya: the report is
    // empty; nothing was changed".
    if (ReadWhole(report, &text, &problem) && ReadReport(text, files, &problem)) return true;
    printer.Message("tavikmaya: " + problem + "; nothing was changed\n");
    return false;
}

// The files of the report with this result, each once; false (the message said) when
// one lacks what acting on it exactly as reported needs.
bool SelectFiles(std::vector<ListedFile>* files, const std::string& result, CPrinter& printer,
                 std::vector<ListedFile*>* work) {
    // Undo also needs the backup and the clean version's hash, because UndoRepairAt is handed both
    // hashes and the backup path.
    const bool repaired = result == "repaired";
    std::set<std::string> listed;
    for (ListedFile& file : *files) {
        if (file.result != result) continue;
        // One incomplete record of the wanted result refuses the whole report before any file is
        // touched.
        if (file.sha256.empty() || file.size < 0 || (repaired && (file.backup.empty() || file.cleanSha256.empty()))) {
            printer.Message("tavikmaya: the report does not give " +
                            std::string(repaired ? "the backup and both versions' SHA-256" : "the SHA-256 and size") +
                            " of " + maya::PlainName(file.path, kEscapeBackslash) + " (it is not the --json output of " +
                            (repaired ? "a repairing run" : "--dry-run") + " of this version); nothing was changed\n");
            return false;
        }
        // A path listed twice is acted on once, at its first record; later records of the same
        // path are skipped without comparing their fields.
        if (listed.insert(file.path).second) work->push_back(&file);
    }
    return true;
}

bool OpenLog(const Options& options, CPrinter& printer, CScanLog* log) {
    // When no log file was asked for, this succeeds; otherwise the log must open before any file
    // is touched.
    if (options.logFile.empty() || log->Open(options.logFile.c_str())) return true;
    printer.Message("tavikmaya: cannot open the log file " + options.logFile + "\n");
    return false;
}

// A record that could not be written is an error too: nobody may read the run as complete.
bool LogWritten(const Options& options, CPrinter& printer, const CScanLog& log) {
    if (options.logFile.empty() || log.Failure().empty()) return true;
    printer.Message("tavikmaya: cannot write the log file " + options.logFile + ": " + log.Failure() + "\n");
    return false;
}

}  // namespace

// Lines are split on line feeds, with one trailing carriage return dropped, and each must parse as
// a JSON object. Error lines are skipped, the summary must be the last line, and every other line
// must be a valid record. Two records plus a summary of infected 2 are accepted; with infected 3
// the report is refused as not whole.
bool ReadReport(const std::string& text, std::vector<ListedFile>* files, std::string* problem) {
    files->clear();
    if (text.empty()) return Refuse(problem, "the report is empty");
    // A last byte other than a line feed means the report was cut off while it was being written.
    if (text.back() != '\n') return Refuse(problem, "the report's last line is cut");
    bool summarised = false;
    std::uint64_t infected = 0, number = 0;
    // Because the text ends in a line feed, find never fails, and at lands exactly on the text's
    // size after the last line.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = "line " + std::to_string(number) + " of the report";
        // Any line after the summary is refused, even a second summary.
        if (summarised) return Refuse(problem, where + " follows its summary");
        // Parsing without exceptions: a bad line yields a discarded value instead of throwing.
        const Json value = Json::parse(line, nullptr, false);
        if (value.is_discarded() || !value.is_object()) return Refuse(problem, where + " is no JSON object");
        if (value.contains("summary")) {
            const Json& summary = value["summary"];
            if (!summary.is_object() || !summary.contains("infected") || !summary["infected"].is_number_unsigned())
                return Refuse(problem, where + " is no summary of a run");
            infected = summary["infected"].get<std::uint64_t>();
            summarised = true;
            continue;
        }
        // Error lines are neither kept nor counted against the summary.
        if (value.contains("error")) continue;  // something that could not be examined
        ListedFile file;
        if (!ReadRecord(value, &file)) return Refuse(problem, where + " is no infected file's record");
        files->push_back(std::move(file));
    }
    if (!summarised) return Refuse(problem, "the report has no summary: it is not whole");
    // Every record counts here, whatever its result, so the summary's infected count must equal
    // the number of record lines.
    if (infected != files->size()) {
        *problem = "the report lists " + std::to_string(files->size()) + " infected files, its summary " +
                   std::to_string(infected) + ": it is not whole";
        return false;
    }
    return true;
}

// Each listed file goes to RepairRecordAt with the reviewed sha256 as expectedSha256 and with the
// report's ranges, not with ranges from a new scan.
int ApplyMode(const Options& options, CPrinter& printer) {
    CatchInterrupts();
    std::vector<ListedFile> files;
    if (!LoadReport(options.applyReport, printer, &files)) return 2;
    // Only what was reviewed as it was seen: a report of a run that changed nothing,
    // each file with the hash of its content.
    std::vector<ListedFile*> work;
    if (!SelectFiles(&files, "detected", printer, &work)) return 2;
    CScanLog log;
    if (!OpenLog(options, printer, &log)) return 2;
    const Clock::time_point started = Clock::now();
    maya::ScanTotals totals;
    maya::PathString backupDir;
    if (!options.backupDir.empty())
        backupDir = std::filesystem::absolute(std::filesystem::path(maya::NativeFromUtf8(options.backupDir))).native();
    for (ListedFile* file : work) {
        // An interrupt stops before the next file. The files already handled keep their output
        // lines, and the summary still prints.
        if (g_interrupted) break;
        const maya::PathString native = maya::NativeFromUtf8(file->path);
        maya::VirsData record = file->record;
        // The log and the repair see the native name converted back to narrow form, while the
        // output keeps the report's own name.
        record.path = maya::NarrowFromNative(native);
        // The result starts as not infected; only the repair call or a failed backup location
        // decides the outcome.
        record.result = maya::NotInfected;
        // Every file that is started counts as infected, whether or not its repair then succeeds.
        ++totals.files, ++totals.mayaFiles, ++totals.infected;
        log.WriteLog("[scan] %s\n", CScanLog::OneLine(record.path).c_str());
        maya::RepairOptions repairOptions;
        repairOptions.expectedSha256 = file->sha256;
        maya::RepairNotes notes;
        if (!backupDir.empty()) {
            // Below the folder the report's paths start from, as a sweep of "." keeps them.
            repairOptions.backupStem =
                maya::BackupStemUnder(backupDir, {maya::PathString(1, '.')}, native, &notes.failure);
        }
        // When the backup location could not be worked out, the repair is skipped and the file
        // counts as failed.
        if (notes.failure.empty()) {
            maya::RepairRecordAt(maya::RealFileSystem(), native, &record, repairOptions, &notes);
        } else {
            record.result = maya::RepairFailed;
        }
        log.WriteLog("[repaire] %d: %s\n", static_cast<int>(record.result), CScanLog::OneLine(record.path).c_str());
        const bool repaired = record.result == maya::Repaired;
        (repaired ? totals.repaired : totals.failed) += 1;
        maya::ContentFacts facts;
        facts.backup = notes.backup.empty() ? std::string() : maya::Utf8FromNative(notes.backup);
        facts.sha256 = notes.sha256;
        facts.size = notes.size;
        facts.cleanSha256 = notes.cleanSha256;
        const char* result = maya::ResultName(record.result, false);
        if (options.json)
            printer.Line(maya::RecordJsonLine(record, file->path, std::string(), result, repaired ? "" : notes.failure,
                                        notes.otherNames, facts));
        else
            printer.Line(maya::RecordPlainLine(result, file->path, facts.backup, kEscapeBackslash));
        if (!repaired)
            printer.Message("tavikmaya: " + maya::PlainName(file->path, kEscapeBackslash) + ": repair failed: " +
                             notes.failure + "\n");
    }
    totals.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    PrintSummary(options, printer, totals);
    const bool logged = LogWritten(options, printer, log);
    // An interrupt takes precedence over every other status, and is checked only after the summary
    // and the log check.
    if (g_interrupted) return 130;
    if (!logged || totals.failed > 0) return 2;
    // Since every started file counts as infected, three files all repaired give 1, and an empty
    // work list gives 0.
    return totals.infected > 0 ? 1 : 0;
}

// UndoRepairAt gets the backup path and both hashes from the report. On success, the clean
// version's new location is reported as the line's backup; otherwise the file is left and the
// reason is printed.
int UndoMode(const Options& options, CPrinter& printer) {
    CatchInterrupts();
    std::vector<ListedFile> files;
    if (!LoadReport(options.undoReport, printer, &files)) return 2;
    std::vector<ListedFile*> work;
    if (!SelectFiles(&files, "repaired", printer, &work)) return 2;
    CScanLog log;
    if (!OpenLog(options, printer, &log)) return 2;
    const Clock::time_point started = Clock::now();
    // undone plus left always equals the number of files handled before any interrupt.
    std::uint64_t undone = 0, left = 0;
    for (ListedFile* file : work) {
        if (g_interrupted) break;
        const maya::PathString native = maya::NativeFromUtf8(file->path);
        maya::UndoNotes notes;
        const bool restored = maya::UndoRepairAt(maya::RealFileSystem(), native, maya::NativeFromUtf8(file->backup),
                                                 file->sha256, file->cleanSha256, &notes);
        (restored ? undone : left) += 1;
        log.WriteLog("[undo] %d: %s\n", restored ? 1 : 0, CScanLog::OneLine(maya::NarrowFromNative(native)).c_str());
        const std::string cleanBackup = restored ? maya::Utf8FromNative(notes.cleanBackup) : std::string();
        if (options.json) {
            Json line;
            line["path"] = maya::NameJson(file->path);
            line["result"] = restored ? "undone" : "left";
            // A restored file reports where its clean version went; a file that was left reports
            // the reason instead.
            if (restored) line["backup"] = maya::NameJson(cleanBackup);
            if (!restored) line["reason"] = notes.failure;
            line["sha256"] = file->sha256;
            line["clean_sha256"] = file->cleanSha256;
            printer.Line(maya::JsonLine(line));
        } else {
            printer.Line(maya::RecordPlainLine(restored ? "undone" : "left", file->path, cleanBackup, kEscapeBackslash));
        }
        if (!restored)
            printer.Message("tavikmaya: " + maya::PlainName(file->path, kEscapeBackslash) + ": left as it is: " +
                             notes.failure + "\n");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (options.json) {
        Json summary;
        // listed is the whole work list, so after an interrupt it can exceed undone plus left.
        summary["listed"] = work.size();
        summary["undone"] = undone;
        summary["left"] = left;
        summary["seconds"] = seconds;
        Json line;
        line["summary"] = std::move(summary);
        printer.Line(maya::JsonLine(line));
    }
    if (!options.quiet) {
        char text[256];
        // 256 bytes hold these four lines with any 64-bit counts.
        std::snprintf(text, sizeof text, "repaired files listed: %zu\nundone: %llu\nleft: %llu\nelapsed: %.2f s\n",
                      work.size(), static_cast<unsigned long long>(undone), static_cast<unsigned long long>(left),
                      seconds);
        // With --json the text goes to standard error, so that standard output holds only JSON
        // lines.
        if (options.json)
            printer.Message(text);
        else
            printer.Line(text);
    }
    const bool logged = LogWritten(options, printer, log);
    if (g_interrupted) return 130;
    // 2 when any file was left or the log could not be written; 1 when something was undone; 0
    // only when nothing was listed.
    if (!logged || left > 0) return 2;
    return undone > 0 ? 1 : 0;
}

}  // namespace cli
