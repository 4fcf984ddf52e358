#include <signal.h>
#include <unistd.h>

#include "cli_console.h"

namespace cli {

void PrepareConsole() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

maya::PathString PathFromArgument(const std::string& argument) { return argument; }

std::string DisplayPath(const maya::PathString& path) { return path; }

void WriteText(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

}  // namespace cli
