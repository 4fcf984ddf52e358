/*
 * Every write funnels through Lines under one mutex. Lines first erases any live progress line,
 * hands standard-output text to the tap, then writes and flushes each stream. WriteLocked keeps
 * only the first failure on each stream, at index 0 for standard output and 1 for standard error.
 * Progress remembers the width it drew so that the clearing blanks exactly that many columns.
 */
#include "cli/printer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli_console.h"

namespace cli {

void CPrinter::Line(const std::string& line) { Lines(line, std::string()); }

void CPrinter::Message(const std::string& text) { Lines(std::string(), text); }

void CPrinter::Lines(const std::string& out, const std::string& err) {
    std::lock_guard<std::mutex> lock(mutex);
    ClearProgressLocked();
    if (!out.empty()) {
        // The tap sees the text before it is written, so it sees it even when the write then
        // fails.
        if (outputTap) outputTap(out);
        WriteLocked(stdout, out);
    }
    if (!err.empty()) WriteLocked(stderr, err);
}

void CPrinter::Progress(const std::string& line) {
    // With progress off, no lock is taken and nothing is written.
    if (!showProgress) return;
    std::lock_guard<std::mutex> lock(mutex);
    ClearProgressLocked();
    WriteText(stderr, line);
    std::fflush(stderr);
    progressWidth = line.size();
}

void CPrinter::ClearProgress() {
    std::lock_guard<std::mutex> lock(mutex);
    ClearProgressLocked();
}

std::string CPrinter::OutputFailure() const {
    std::lock_guard<std::mutex> lock(mutex);
    return failure[0];
}

std::string CPrinter::MessageFailure() const {
    std::lock_guard<std::mutex> lock(mutex);
    return failure[1];
}

void CPrinter::WriteLocked(std::FILE* stream, const std::string& text) {
    errno = 0;
    const bool written = WriteText(stream, text);
    // stream == stderr converts to index 1; any other stream uses index 0.
    std::string& kept = failure[stream == stderr];
    // errno is cleared first, so a failure that leaves errno at zero reads "write error". A later
    // failure never replaces the first.
    if ((std::fflush(stream) != 0 || !written) && kept.empty()) kept = errno ? std::strerror(errno) : "write error";
}

void CPrinter::ClearProgressLocked() {
    if (progressWidth == 0) return;
    // A carriage return, progressWidth blanks, then a carriage return: a 30-character line is
    // overwritten by 30 spaces and the cursor is left at column 0.
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(progressWidth), "");
    std::fflush(stderr);
    progressWidth = 0;
}

}  // namespace cli
