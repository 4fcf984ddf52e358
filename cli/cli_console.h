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

// Writes report text (UTF-8 on Windows) to stream: as wide characters on a Windows
// console, as the bytes themselves to anything else. False when it could not be
// written whole (errno says why where the C library set it).
bool WriteText(std::FILE* stream, const std::string& text);

// Calls onStop on each signal that asks the process to end from outside (Ctrl-C,
// a termination request, the terminal going away), instead of ending it.
void CatchStopSignals(void (*onStop)(int));

bool IsTerminal(std::FILE* stream);

}  // namespace cli
