// What the command line needs of the platform's console and argument conventions.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "engine/native_path.h"

namespace cli {

// Prepares the process for console use (a closed pipe must not kill a scan).
void PrepareConsole();

// The command-line arguments as UTF-8 where the platform gives wide ones, else as given.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// The native path an argument names.
maya::PathString PathFromArgument(const std::string& argument);

// A record's narrow path as UTF-8 text (invalid bytes are left for the JSON writer).
std::string Utf8FromNarrowPath(const std::string& narrow);

bool IsTerminal(std::FILE* stream);

}  // namespace cli
