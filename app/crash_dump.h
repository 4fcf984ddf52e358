// The process's last resort: a minidump beside the executable, then a quiet exit.
#pragma once

#include <windows.h>

// The top-level unhandled-exception filter. Writes "<executable path>.dmp" and ends
// the process with exit code 0; it never returns.
LONG WINAPI CrashDumpFilter(EXCEPTION_POINTERS* exceptionPointers);
