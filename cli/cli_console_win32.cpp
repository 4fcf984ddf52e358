#include <windows.h>
// After windows.h, which it builds on.
#include <io.h>
#include <shellapi.h>

#include <csignal>

#include "cli_console.h"

namespace cli {

void PrepareConsole() {}

// The wide command line keeps names that the ANSI code page cannot hold.
std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(maya::Utf8FromNative(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

bool WriteText(std::FILE* stream, const std::string& text) {
    HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    if (console != INVALID_HANDLE_VALUE && ::GetConsoleMode(console, &mode)) {
        // A console shows every name in its own characters, whatever the code page.
        std::fflush(stream);
        const std::wstring wide = maya::NativeFromUtf8(text);
        DWORD written = 0;
        return ::WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != FALSE;
    }
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

void CatchStopSignals(void (*onStop)(int)) {
    std::signal(SIGINT, onStop);
    std::signal(SIGTERM, onStop);
    std::signal(SIGBREAK, onStop);
}

bool IsTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

}  // namespace cli
