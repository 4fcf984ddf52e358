#include "cli/printer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli_console.h"

namespace cli {

void Printer::Line(const std::string& line) { Lines(line, std::string()); }

void Printer::Message(const std::string& text) { Lines(std::string(), text); }

void Printer::Lines(const std::string& out, const std::string& err) {
    std::lock_guard<std::mutex> lock(mutex);
    ClearProgressLocked();
    if (!out.empty()) WriteLocked(stdout, out);
    if (!err.empty()) WriteLocked(stderr, err);
}

void Printer::Progress(const std::string& line) {
    if (!showProgress) return;
    std::lock_guard<std::mutex> lock(mutex);
    ClearProgressLocked();
    WriteText(stderr, line);
    std::fflush(stderr);
    progressWidth = line.size();
}

void Printer::ClearProgress() {
    std::lock_guard<std::mutex> lock(mutex);
    ClearProgressLocked();
}

std::string Printer::OutputFailure() const {
    std::lock_guard<std::mutex> lock(mutex);
    return failure[0];
}

std::string Printer::MessageFailure() const {
    std::lock_guard<std::mutex> lock(mutex);
    return failure[1];
}

void Printer::WriteLocked(std::FILE* stream, const std::string& text) {
    errno = 0;
    const bool written = WriteText(stream, text);
    std::string& kept = failure[stream == stderr];
    if ((std::fflush(stream) != 0 || !written) && kept.empty()) kept = errno ? std::strerror(errno) : "write error";
}

void Printer::ClearProgressLocked() {
    if (progressWidth == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(progressWidth), "");
    std::fflush(stderr);
    progressWidth = 0;
}

}  // namespace cli
