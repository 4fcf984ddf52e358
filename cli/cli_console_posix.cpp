#include <signal.h>
#include <unistd.h>

#include "cli_console.h"

namespace cli {

void PrepareConsole() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

maya::PathString PathFromArgument(const std::string& argument) { return argument; }

std::string Utf8FromNarrowPath(const std::string& narrow) { return narrow; }

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

}  // namespace cli
