#include "scan_log.h"

#include <cstdarg>
#include <string>

bool CScanLog::Open(const char* name, bool append) {
    Close();
    if (!name) return false;
    file_ = std::fopen(name, append ? "a" : "w");
    return file_ != nullptr;
}

void CScanLog::Close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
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
        std::fwrite(line.data(), 1, static_cast<std::size_t>(length), file_);
        std::fflush(file_);
    }
    va_end(args);
}
