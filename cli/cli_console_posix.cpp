/*
 * POSIX side of the console helpers: SIGPIPE is ignored so that writing to a closed pipe fails
 * instead of ending the process, arguments pass through unchanged, text goes out as raw bytes, and
 * SIGINT, SIGTERM and SIGHUP go to the caller's handler.
 */
#include <signal.h>
#include <unistd.h>

#include "cli_console.h"

namespace cli {

void PrepareConsole() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

bool WriteText(std::FILE* stream, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

void CatchStopSignals(void (*onStop)(int)) {
    struct sigaction action {};
    action.sa_handler = onStop;
    ::sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

}  // namespace cli
