/*
 * Writes the scan log to a stdio file: Open swaps in a new file, WriteLog formats and flushes each
 * line under a mutex, and Close ends it. The first failed write, flush or close is kept and
 * reported once to the callback.
 */
#include "scan_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

bool CScanLog::Open(const char* name, bool append) {
    if (!name) {
        Close();
        return false;
    }
    // The new file first: a log that cannot be reopened (after a rotation) leaves the
    // old one in use rather than none.
    std::FILE* opened = std::fopen(name, append ? "a" : "w");
    if (!opened) return false;
    Close();
    file = opened;
    return true;
}

void CScanLog::SetFailureCallback(std::function<void(const std::string& reason)> callback) {
    onFailure = std::move(callback);
}

void CScanLog::Close() {
    // A failed fclose can mean buffered lines were lost, so it counts as a write failure.
    if (file && std::fclose(file) != 0) NoteFailure();
    file = nullptr;
}

void CScanLog::NoteFailure() {
    if (!failure.empty()) return;
    failure = errno ? std::strerror(errno) : "write error";
    if (onFailure) onFailure(failure);
}

std::string CScanLog::OneLine(const std::string& name) {
    std::string line;
    line.reserve(name.size());
    for (const char c : name) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line.push_back(c);
    }
    return line;
}

void CScanLog::WriteLog(const char* format, ...) {
    if (!file || !format) return;
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    // Measuring consumes a va_list, hence the copy; a length of 0, or a negative one on an
    // encoding error, writes nothing.
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
        std::string line(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(line.data(), line.size(), format, args);
        std::lock_guard<std::mutex> lock(writeMutex);
        // Cleared so that the reason NoteFailure gives comes from this write, not from an earlier
        // call.
        errno = 0;
        const std::size_t put = std::fwrite(line.data(), 1, static_cast<std::size_t>(length), file);
        if (std::fflush(file) != 0 || put != static_cast<std::size_t>(length)) NoteFailure();
    }
    va_end(args);
}
