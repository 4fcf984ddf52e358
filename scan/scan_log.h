// The scan log: one narrow line per event, flushed at once.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

class CScanLog {
public:
    CScanLog() = default;
    ~CScanLog() { Close(); }
    CScanLog(const CScanLog&) = delete;
    CScanLog& operator=(const CScanLog&) = delete;

    // Creates or empties the file, in text mode (CR LF line ends on Windows); with
    // append, adds to its end instead (a log that outlives runs, reopened on rotation).
    // When the file cannot be opened, the log open before stays open (false is
    // returned); a null name closes it.
    bool Open(const char* name, bool append = false);
    void Close();
    bool IsOpen() const { return file != nullptr; }

    // Formats one line of any length, writes it and flushes. Values are never part
    // of the format. Nothing happens when the log is closed. A failed write is kept
    // in Failure(); later lines are still tried. Lines may come from several threads
    // at once; each is written whole.
    [[gnu::format(printf, 2, 3)]] void WriteLog(const char* format, ...);

    // Why the first write (or a closing flush) failed, in this log or one open before
    // it; empty when none did: once lines are lost, the record stays incomplete.
    const std::string& Failure() const { return failure; }
    // Optional, set while nothing is written: told of that first failure when it
    // happens, on the writing thread.
    void SetFailureCallback(std::function<void(const std::string& reason)> callback);

    // A name as one line of the log: a line feed or carriage return in it becomes \n or \r.
    static std::string OneLine(const std::string& name);

private:
    void NoteFailure();

    std::FILE* file = nullptr;
    std::string failure;
    std::function<void(const std::string& reason)> onFailure;
    std::mutex writeMutex;  // one line at a time
};
