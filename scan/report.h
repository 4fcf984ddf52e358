// A run's report as the cleaner writes it: one JSON object per line (JSON Lines) or
// plain text, the summary, and the live progress line. The farm's merge reads and
// writes the same forms.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/infection.h"

namespace maya {

struct ScanTotals {
    std::uint64_t files = 0;
    std::uint64_t mayaFiles = 0;
    std::uint64_t infected = 0;
    std::uint64_t repaired = 0;
    std::uint64_t failed = 0;
    std::uint64_t errors = 0;  // files and folders that could not be examined
    std::uint64_t unchanged = 0;  // Maya files not read: as the clean-file record has them
    double seconds = 0;
};

// Where a mode's output goes: report lines to standard output, messages (each a
// whole line) to standard error. One writer owns both, so that lines never
// interleave and a failed write is noticed.
class IReportOutput {
public:
    virtual ~IReportOutput() = default;
    virtual void Line(const std::string& line) = 0;
    virtual void Message(const std::string& text) = 0;
};

// One JSON value as one line, newline included; invalid UTF-8 replaced.
std::string JsonLine(const nlohmann::ordered_json& value);

// "repaired" ("removed" for a dropped file, which is removed whole), "failed",
// "not-infected", or "detected" for a scan that changes nothing.
const char* ResultName(maya::RepairedResult result, bool detectOnly, maya::FileType type = maya::MayaAscii);

// A name as plain output shows it, one line whatever it holds: as `ls -b` does, a
// control character becomes a C escape (\n, \t, ...) or \ooo, and so does each byte
// that is not part of valid UTF-8; a backslash becomes \\ where it is no separator.
std::string PlainName(const std::string& name, bool escapeBackslash);

// A name as JSON carries it without loss: a string when it is valid UTF-8, otherwise
// {"bytes":"BASE64"} of its bytes (the form ripgrep's JSON output uses).
nlohmann::ordered_json NameJson(const std::string& name);

// What is known of an infected file's content, for acting on it later exactly as it
// was seen: the backup that keeps it (a display path), its SHA-256 and size, and the
// SHA-256 of the clean copy a repair wrote; each empty (size -1) when not known.
struct ContentFacts {
    std::string backup;
    std::string sha256;
    std::int64_t size = -1;
    std::string cleanSha256;
};

// One JSON object, one line, for an infected file; "family" names its families
// (comma-separated), "target" names the file a link led
// to, "reason" why a repair failed and "other_names" how many other names (hard links)
// of a repaired file keep the infected content, then "backup", "sha256", "size" and
// "clean_sha256" from facts, each only when given.
std::string RecordJsonLine(const maya::VirsData& record, const std::string& path, const std::string& target,
                           const char* result, const std::string& reason, std::uint64_t otherNames = 0,
                           const ContentFacts& facts = ContentFacts());
// The plain report's line for an infected file: "RESULT: PATH", and " (backup: NAME)"
// when the infected version was kept under a backup name.
std::string RecordPlainLine(const char* result, const std::string& path, const std::string& backup,
                            bool escapeBackslash);

// The name that NameJson gave; false when value is no such form.
bool NameFromJson(const nlohmann::ordered_json& value, std::string* name);
// A type name of the reports ("ma", "mel", "mb" ...) back to its type.
bool FileTypeFromName(const std::string& name, maya::FileType* type);
// One JSON object, one line, for a script node that bears a family's name but not its
// content: "result" is "suspicious", "ranges" holds the node's statement or chunk.
std::string SuspectJsonLine(const maya::VirsData& record, const maya::SuspectNode& suspect, const std::string& path,
                            const std::string& target);
// One JSON object, one line, for something that could not be examined.
std::string ErrorJsonLine(const std::string& utf8Path, const std::string& reason);
std::string SummaryJsonLine(const ScanTotals& totals);

std::string SummaryText(const ScanTotals& totals);

// The live line: counts, rate and as much of the current path as fits in width.
std::string ProgressLine(const ScanTotals& totals, double filesPerSecond, const std::string& path,
                         std::size_t width);

}  // namespace maya
