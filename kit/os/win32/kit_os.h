// Windows: the kit's handle and message types are the system's own.
#pragma once

#include <windows.h>

// <windows.h> renames DrawText to DrawTextW; the kit's IRenderTarget::DrawText must keep its
// name in every file, whatever was included first. Win32 callers write DrawTextW.
#undef DrawText
