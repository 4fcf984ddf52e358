#include "scan_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

bool CScanLog::Open(const char* name, bool append) {
    Close();
    failure_.clear();
    if (!name) return false;
    file_ = std::fopen(name, append ? "a" : "w");
    return file_ != nullptr;
}

void CScanLog::Close() {
    if (file_ && std::fclose(file_) != 0) NoteFailure();
    file_ = nullptr;
}

void CScanLog::NoteFailure() {
    if (failure_.empty()) failure_ = errno ? std::strerror(errno) : "write error";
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
    if (!file_ || !format) return;
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
        std::string line(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(line.data(), line.size(), format, args);
        std::lock_guard<std::mutex> lock(writeMutex_);
        errno = 0;
        const std::size_t put = std::fwrite(line.data(), 1, static_cast<std::size_t>(length), file_);
        if (std::fflush(file_) != 0 || put != static_cast<std::size_t>(length)) NoteFailure();
    }
    va_end(args);
}
