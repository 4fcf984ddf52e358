// The cleaner's output: JSON lines, the summary and the live progress line.
#pragma once

#include <cstdint>
#include <string>

#include "engine/infection.h"

namespace cli {

struct ScanTotals {
    std::uint64_t files = 0;
    std::uint64_t mayaFiles = 0;
    std::uint64_t infected = 0;
    std::uint64_t repaired = 0;
    std::uint64_t failed = 0;
    std::uint64_t errors = 0;  // files and folders that could not be examined
    double seconds = 0;
};

// "repaired", "failed", "not-infected", or "detected" for a scan that changes nothing.
const char* ResultName(maya::RepairedResult result, bool detectOnly);

// One JSON object, one line, for an infected file; "target" names the file a link led
// to and "reason" why a repair failed, each only when given. Invalid UTF-8 becomes U+FFFD.
std::string RecordJsonLine(const maya::VirsData& record, const std::string& utf8Path, const std::string& utf8Target,
                           const char* result, const std::string& reason);
// One JSON object, one line, for something that could not be examined.
std::string ErrorJsonLine(const std::string& utf8Path, const std::string& reason);
std::string SummaryJsonLine(const ScanTotals& totals);

std::string SummaryText(const ScanTotals& totals);

// The live line: counts, rate and as much of the current path as fits in width.
std::string ProgressLine(const ScanTotals& totals, double filesPerSecond, const std::string& path,
                         std::size_t width);

}  // namespace cli
