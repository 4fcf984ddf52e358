/*
 * Formats scan outcomes for the command line: one compact JSON object per line for each record,
 * error and summary, with keys in insertion order, plus a plain-text summary and a progress line
 * cut to a given width.
 */
#include "cli_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace cli {
namespace {

using Json = nlohmann::ordered_json;

const char* FileTypeName(maya::FileType type) {
    switch (type) {
        case maya::MayaAscii: return "ma";
        case maya::MelScript: return "mel";
        case maya::MayaBinary: return "mb";
    }
    // Reached for a type value outside the three cases, which gives an empty "type".
    return "";
}

std::string DumpLine(const Json& value) {
    // Compact, on one line; invalid UTF-8 is replaced instead of throwing, and a newline ends each
    // object.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

const char* ResultName(maya::RepairedResult result, bool detectOnly) {
    // In detect-only mode every record reads "detected", whatever its repair result.
    if (detectOnly) return "detected";
    switch (result) {
        case maya::Repaired: return "repaired";
        case maya::RepairFailed: return "failed";
        case maya::NotInfected: return "not-infected";
    }
    // Any value outside the three known results is reported as a failure.
    return "failed";
}

std::string RecordJsonLine(const maya::VirsData& record, const std::string& utf8Path, const std::string& utf8Target,
                           const char* result, const std::string& reason) {
    Json ranges = Json::array();
    // Each range becomes a [start, end] pair, in the record's order.
    for (const maya::InfectedRange& range : record.ranges) ranges.push_back(Json::array({range.start, range.end}));
    Json line;
    line["path"] = utf8Path;
    // The target and reason keys are left out when empty, not written as empty strings.
    if (!utf8Target.empty()) line["target"] = utf8Target;
    line["type"] = FileTypeName(record.fileType);
    line["ranges"] = std::move(ranges);
    line["result"] = result;
    if (!reason.empty()) line["reason"] = reason;
    return DumpLine(line);
}

std::string ErrorJsonLine(const std::string& utf8Path, const std::string& reason) {
    Json line;
    line["path"] = utf8Path;
    line["error"] = reason;
    return DumpLine(line);
}

std::string SummaryJsonLine(const ScanTotals& totals) {
    Json summary;
    summary["files"] = totals.files;
    summary["maya_files"] = totals.mayaFiles;
    summary["infected"] = totals.infected;
    summary["repaired"] = totals.repaired;
    summary["failed"] = totals.failed;
    summary["errors"] = totals.errors;
    summary["seconds"] = totals.seconds;
    Json line;
    line["summary"] = std::move(summary);
    return DumpLine(line);
}

std::string SummaryText(const ScanTotals& totals) {
    char text[512];
    // A fixed 512-byte buffer; snprintf cuts any longer text.
    std::snprintf(text, sizeof text,
                  "files examined: %llu\nMaya files examined: %llu\ninfected: %llu\nrepaired: %llu\nfailed: %llu\n"
                  "errors: %llu\nelapsed: %.2f s\n",
                  static_cast<unsigned long long>(totals.files), static_cast<unsigned long long>(totals.mayaFiles),
                  static_cast<unsigned long long>(totals.infected), static_cast<unsigned long long>(totals.repaired),
                  static_cast<unsigned long long>(totals.failed), static_cast<unsigned long long>(totals.errors),
                  totals.seconds);
    return text;
}

std::string ProgressLine(const ScanTotals& totals, double filesPerSecond, const std::string& path,
                         std::size_t width) {
    char counts[160];
    std::snprintf(counts, sizeof counts, "%llu files, %.0f/s, %llu infected  ",
                  static_cast<unsigned long long>(totals.files), filesPerSecond,
                  static_cast<unsigned long long>(totals.infected));
    std::string line = counts;
    // When the counts alone fill the width, they are cut and no path is shown.
    if (line.size() >= width) return line.substr(0, width);
    const std::size_t room = width - line.size();
    // Keep the end of a long path: the file name tells the most.
    if (path.size() <= room) return line + path;
    // Three columns or fewer leave no room for "..." and any part of the path, so the path is
    // dropped.
    if (room <= 3) return line;
    // The kept end starts on a whole character, not inside a UTF-8 sequence.
    std::size_t from = path.size() - (room - 3);
    while (from < path.size() && (static_cast<unsigned char>(path[from]) & 0xC0) == 0x80) ++from;
    // Width 40 with 30 columns of counts leaves room 10: "..." plus the last 7 bytes, or fewer
    // when those would begin inside a multibyte character.
    return line + "..." + path.substr(from);
}

}  // namespace cli
