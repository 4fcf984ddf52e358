// The scan log: one narrow line per event, flushed at once.
#pragma once

#include <cstdio>

class CScanLog {
public:
    CScanLog() = default;
    ~CScanLog() { Close(); }
    CScanLog(const CScanLog&) = delete;
    CScanLog& operator=(const CScanLog&) = delete;

    // Creates or empties the file, in text mode (CR LF line ends on Windows); with
    // append, adds to its end instead (a log that outlives runs, reopened on rotation).
    bool Open(const char* name, bool append = false);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

    // Formats one line of any length, writes it and flushes. Values are never part
    // of the format. Nothing happens when the log is closed; write errors are ignored.
    [[gnu::format(printf, 2, 3)]] void WriteLog(const char* format, ...);

private:
    std::FILE* file_ = nullptr;
};
