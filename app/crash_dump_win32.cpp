/*
 * Writes a normal minidump of the failing process beside the executable, named as its path with
 * ".dmp" added, then ends the process with exit code 0. When the path cannot be read or the file
 * cannot be created, no dump is written, but the process still exits.
 */
#include "app/crash_dump.h"

#include <dbghelp.h>

#include <cwchar>

LONG WINAPI CrashDumpFilter(EXCEPTION_POINTERS* exceptionPointers) {
    // Room for ".dmp" and the terminating zero after the longest path read.
    constexpr DWORD kPathLimit = 1018;
    wchar_t dumpPath[1024] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, dumpPath, kPathLimit);
    if (length != 0) {
        // A truncated read reports the full 1018; clamping to index 1017 keeps the terminator in
        // bounds, and ".dmp" plus its zero still fits in 1024.
        dumpPath[length < kPathLimit ? length : kPathLimit - 1] = L'\0';
        std::wcscat(dumpPath, L".dmp");
        HANDLE file = ::CreateFileW(dumpPath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            MINIDUMP_EXCEPTION_INFORMATION exception = {};
            exception.ThreadId = ::GetCurrentThreadId();
            exception.ExceptionPointers = exceptionPointers;
            exception.ClientPointers = FALSE;
            ::MiniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file, MiniDumpNormal, &exception,
                                nullptr, nullptr);
            ::CloseHandle(file);
        }
    }
    ::ExitProcess(0);
}
