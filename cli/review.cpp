#include "review.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "cli_console.h"
#include "cli_report.h"
#include "engine/file_system.h"
#include "engine/repair.h"
#include "scan/backup_folder.h"
#include "scan/scan_log.h"

namespace cli {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stopped = 0;

extern "C" void OnStop(int) { g_stopped = 1; }

constexpr bool kEscapeBackslash = maya::kPathSeparator != '\\';

bool Refuse(std::string* problem, const std::string& why) {
    *problem = why;
    return false;
}

bool IsSha256(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool ReadRecord(const Json& line, ReportedFile* file) {
    if (!line.contains("path") || !NameFromJson(line["path"], &file->path) || file->path.empty()) return false;
    if (!line.contains("result") || !line["result"].is_string()) return false;
    file->result = line["result"].get<std::string>();
    if (!line.contains("type") || !line["type"].is_string() ||
        !FileTypeFromName(line["type"].get<std::string>(), &file->record.fileType))
        return false;
    if (!line.contains("ranges") || !line["ranges"].is_array()) return false;
    for (const Json& range : line["ranges"]) {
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
        if (!line["size"].is_number_integer() || line["size"].get<std::int64_t>() < 0) return false;
        file->size = line["size"].get<std::int64_t>();
    }
    if (line.contains("backup") && !NameFromJson(line["backup"], &file->backup)) return false;
    return true;
}

bool ReadWhole(const std::string& name, std::string* text, std::string* problem) {
    if (name == "-") {
        char buffer[65536];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) text->append(buffer, got);
        if (std::ferror(stdin)) return Refuse(problem, "cannot read the report from standard input");
        return true;
    }
    std::ifstream in(std::filesystem::path(PathFromArgument(name)), std::ios::binary);
    if (!in) {
        *problem = "cannot open the report " + name;
        return false;
    }
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *problem = "cannot read the report " + name;
        return false;
    }
    return true;
}

// The report, read and checked whole before anything is done from it.
bool LoadReport(const ReviewOptions& options, std::vector<ReportedFile>* files) {
    std::string text, problem;
    if (ReadWhole(options.report, &text, &problem) && ReadReport(text, files, &problem)) return true;
    WriteText(stderr, "tavikmaya: " + problem + "; nothing was changed\n");
    return false;
}

void Emit(std::FILE* stream, const std::string& text) {
    WriteText(stream, text);
    std::fflush(stream);
}

bool OpenLog(const ReviewOptions& options, CScanLog* log) {
    if (options.logFile.empty() || log->Open(options.logFile.c_str())) return true;
    WriteText(stderr, "tavikmaya: cannot open the log file " + options.logFile + "\n");
    return false;
}

// A record that could not be written is an error too: nobody may read the run as complete.
bool LogWritten(const ReviewOptions& options, const CScanLog& log) {
    if (options.logFile.empty() || log.Failure().empty()) return true;
    WriteText(stderr, "tavikmaya: cannot write the log file " + options.logFile + ": " + log.Failure() + "\n");
    return false;
}

}  // namespace

bool ReadReport(const std::string& text, std::vector<ReportedFile>* files, std::string* problem) {
    files->clear();
    if (text.empty()) return Refuse(problem, "the report is empty");
    if (text.back() != '\n') return Refuse(problem, "the report's last line is cut");
    bool summarised = false;
    std::uint64_t infected = 0, number = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = "line " + std::to_string(number) + " of the report";
        if (summarised) return Refuse(problem, where + " follows its summary");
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
        if (value.contains("error")) continue;  // something that could not be examined
        ReportedFile file;
        if (!ReadRecord(value, &file)) return Refuse(problem, where + " is no infected file's record");
        files->push_back(std::move(file));
    }
    if (!summarised) return Refuse(problem, "the report has no summary: it is not whole");
    if (infected != files->size()) {
        *problem = "the report lists " + std::to_string(files->size()) + " infected files, its summary " +
                   std::to_string(infected) + ": it is not whole";
        return false;
    }
    return true;
}

int ApplyCommand(const ReviewOptions& options) {
    CatchStopSignals(OnStop);
    std::vector<ReportedFile> files;
    if (!LoadReport(options, &files)) return 2;
    // Only what was reviewed as it was seen: a report of a run that changed nothing,
    // each file with the hash of its content.
    std::vector<ReportedFile*> work;
    std::set<std::string> listed;
    for (ReportedFile& file : files) {
        if (file.result != "detected") continue;
        if (file.sha256.empty() || file.size < 0) {
            WriteText(stderr, "tavikmaya: the report gives no SHA-256 and size of " +
                                  PlainName(file.path, kEscapeBackslash) +
                                  " (it is not the --dry-run --json output of this version); nothing was changed\n");
            return 2;
        }
        if (listed.insert(file.path).second) work.push_back(&file);
    }
    CScanLog log;
    if (!OpenLog(options, &log)) return 2;
    const Clock::time_point started = Clock::now();
    ScanTotals totals;
    maya::PathString backupDir;
    if (!options.backupDir.empty())
        backupDir = std::filesystem::absolute(std::filesystem::path(PathFromArgument(options.backupDir))).native();
    for (ReportedFile* file : work) {
        if (g_stopped) break;
        const maya::PathString native = PathFromArgument(file->path);
        maya::VirsData record = file->record;
        record.path = maya::NarrowFromNative(native);
        record.result = maya::NotInfected;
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
        if (notes.failure.empty()) {
            maya::RepairRecordAt(maya::RealFileSystem(), native, &record, repairOptions, &notes);
        } else {
            record.result = maya::RepairFailed;
        }
        log.WriteLog("[repaire] %d: %s\n", static_cast<int>(record.result), CScanLog::OneLine(record.path).c_str());
        const bool repaired = record.result == maya::Repaired;
        (repaired ? totals.repaired : totals.failed) += 1;
        ContentFacts facts;
        facts.backup = notes.backup.empty() ? std::string() : DisplayPath(notes.backup);
        facts.sha256 = notes.sha256;
        facts.size = notes.size;
        facts.cleanSha256 = notes.cleanSha256;
        const char* result = ResultName(record.result, false);
        if (options.json)
            Emit(stdout, RecordJsonLine(record, file->path, std::string(), result, repaired ? "" : notes.failure,
                                        notes.otherNames, facts));
        else
            Emit(stdout, RecordPlainLine(result, file->path, facts.backup, kEscapeBackslash));
        if (!repaired)
            Emit(stderr, "tavikmaya: " + PlainName(file->path, kEscapeBackslash) + ": repair failed: " +
                             notes.failure + "\n");
    }
    totals.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (options.json) Emit(stdout, SummaryJsonLine(totals));
    if (!options.quiet) Emit(options.json ? stderr : stdout, SummaryText(totals));
    const bool logged = LogWritten(options, log);
    if (g_stopped) return 130;
    if (!logged || totals.failed > 0) return 2;
    return totals.infected > 0 ? 1 : 0;
}

int UndoCommand(const ReviewOptions& options) {
    CatchStopSignals(OnStop);
    std::vector<ReportedFile> files;
    if (!LoadReport(options, &files)) return 2;
    std::vector<ReportedFile*> work;
    std::set<std::string> listed;
    for (ReportedFile& file : files) {
        if (file.result != "repaired") continue;
        if (file.backup.empty() || file.sha256.empty() || file.cleanSha256.empty()) {
            WriteText(stderr, "tavikmaya: the report does not say where the backup of " +
                                  PlainName(file.path, kEscapeBackslash) +
                                  " is and what both versions hold (it is not the --json output of a repairing run "
                                  "of this version); nothing was changed\n");
            return 2;
        }
        if (listed.insert(file.path).second) work.push_back(&file);
    }
    CScanLog log;
    if (!OpenLog(options, &log)) return 2;
    const Clock::time_point started = Clock::now();
    std::uint64_t undone = 0, left = 0;
    for (ReportedFile* file : work) {
        if (g_stopped) break;
        const maya::PathString native = PathFromArgument(file->path);
        maya::UndoNotes notes;
        const bool restored = maya::UndoRepairAt(maya::RealFileSystem(), native, PathFromArgument(file->backup),
                                                 file->sha256, file->cleanSha256, &notes);
        (restored ? undone : left) += 1;
        log.WriteLog("[undo] %d: %s\n", restored ? 1 : 0, CScanLog::OneLine(maya::NarrowFromNative(native)).c_str());
        const std::string cleanBackup = restored ? DisplayPath(notes.cleanBackup) : std::string();
        if (options.json) {
            Json line;
            line["path"] = NameJson(file->path);
            line["result"] = restored ? "undone" : "left";
            if (restored) line["backup"] = NameJson(cleanBackup);
            if (!restored) line["reason"] = notes.failure;
            line["sha256"] = file->sha256;
            line["clean_sha256"] = file->cleanSha256;
            Emit(stdout, JsonLine(line));
        } else {
            Emit(stdout, RecordPlainLine(restored ? "undone" : "left", file->path, cleanBackup, kEscapeBackslash));
        }
        if (!restored)
            Emit(stderr, "tavikmaya: " + PlainName(file->path, kEscapeBackslash) + ": left as it is: " +
                             notes.failure + "\n");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (options.json) {
        Json summary;
        summary["listed"] = work.size();
        summary["undone"] = undone;
        summary["left"] = left;
        summary["seconds"] = seconds;
        Json line;
        line["summary"] = std::move(summary);
        Emit(stdout, JsonLine(line));
    }
    if (!options.quiet) {
        char text[256];
        std::snprintf(text, sizeof text, "repaired files listed: %zu\nundone: %llu\nleft: %llu\nelapsed: %.2f s\n",
                      work.size(), static_cast<unsigned long long>(undone), static_cast<unsigned long long>(left),
                      seconds);
        Emit(options.json ? stderr : stdout, text);
    }
    const bool logged = LogWritten(options, log);
    if (g_stopped) return 130;
    if (!logged || left > 0) return 2;
    return undone > 0 ? 1 : 0;
}

}  // namespace cli
