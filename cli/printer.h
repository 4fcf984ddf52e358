// The one writer of the cleaner's standard output and standard error, for every mode:
// report lines go to standard output, messages and the live progress line to standard
// error. Each write is whole and flushed at once, from any thread; the first failure
// on each stream is kept, so that no mode can call a cut report complete.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "scan/report.h"

namespace cli {

class CPrinter : public maya::IReportOutput {
public:
    explicit CPrinter(bool showProgress = false) : showProgress(showProgress) {}

    void Line(const std::string& line) override;
    void Message(const std::string& text) override;
    // Several lines for standard output and messages for standard error, none of
    // another thread's between them.
    void Lines(const std::string& out, const std::string& err);

    bool ShowsProgress() const { return showProgress; }
    // Replaces the live progress line (standard error, a terminal only).
    void Progress(const std::string& line);
    void ClearProgress();

    // Why the report (standard output) or the messages (standard error) could not be
    // written; empty when they could.
    std::string OutputFailure() const;
    std::string MessageFailure() const;

    // Set while nothing is written: sees every text meant for standard output, in the
    // order it goes out, so that a part can seal what it wrote.
    void SetOutputTap(std::function<void(const std::string&)> tap) { outputTap = std::move(tap); }

private:
    void WriteLocked(std::FILE* stream, const std::string& text);
    void ClearProgressLocked();

    const bool showProgress;
    mutable std::mutex mutex;
    std::string failure[2];  // standard output, standard error
    std::size_t progressWidth = 0;
    std::function<void(const std::string&)> outputTap;
};

}  // namespace cli
