#include <windows.h>
// After windows.h, which it builds on.
#include <io.h>
#include <shellapi.h>

#include <csignal>

#include "cli_console.h"

namespace cli {
namespace {

std::wstring FromCodePage(UINT codePage, const std::string& text) {
    if (text.empty()) return std::wstring();
    const int length = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

}  // namespace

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

maya::PathString PathFromArgument(const std::string& argument) { return FromCodePage(CP_UTF8, argument); }

std::string DisplayPath(const maya::PathString& path) { return maya::Utf8FromNative(path); }

bool WriteText(std::FILE* stream, const std::string& text) {
    HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    if (console != INVALID_HANDLE_VALUE && ::GetConsoleMode(console, &mode)) {
        // A console shows every name in its own characters, whatever the code page.
        std::fflush(stream);
        const std::wstring wide = FromCodePage(CP_UTF8, text);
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
