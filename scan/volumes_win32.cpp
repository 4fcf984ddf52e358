/*
 * Lists the Windows drive roots a full walk starts from, skipping drives of unknown type, floppies
 * and volumes whose information cannot be read. It also tests drive letters for floppies through
 * their DOS device names. Alongside this, it provides a guard that turns off WOW64 file system
 * redirection for its lifetime, looking up the kernel32 functions at run time and caching them.
 */
#include "volumes_win32.h"

#include <windows.h>

#include <atomic>
#include <cwctype>

#include "walk.h"

namespace maya {

bool IsFloppyDrive(int index) {
    if (index < 0 || index >= 26) return false;
    const wchar_t device[] = {static_cast<wchar_t>(L'A' + index), L':', L'\0'};
    wchar_t target[1024] = {};
    // If the drive letter has no DOS device, it is not treated as a floppy.
    if (!::QueryDosDeviceW(device, target, 1024)) return false;
    // The first 14 characters are compared case-insensitively with the 14-character
    // "\Device\Floppy" prefix.
    return ::lstrlenW(target) >= 14 &&
           ::CompareStringOrdinal(target, 14, L"\\Device\\Floppy", 14, TRUE) == CSTR_EQUAL;
}

void EnumDrives(std::vector<FileInfo>* list) {
    if (!list) return;
    // Suppresses the error box that empty drives would raise. The previous mode is restored after
    // the loop.
    const UINT previousMode = ::SetErrorMode(SEM_NOOPENFILEERRORBOX);
    wchar_t roots[512] = {};
    const DWORD length = ::GetLogicalDriveStringsW(512, roots);
    // A length of 0 means the call failed, and 512 or more means the buffer was too small. In
    // either case no drive is listed.
    if (length > 0 && length < 512) {
        for (const wchar_t* root = roots; *root; root += ::lstrlenW(root) + 1) {
            const UINT type = ::GetDriveTypeW(root);
            if (type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR) continue;
            // For a root such as "c:\", towupper gives 'C', so the index is 'C' - 'A' = 2.
            if (IsFloppyDrive(static_cast<int>(::towupper(root[0])) - L'A')) continue;
            DWORD fsFlags = 0;
            wchar_t fsName[MAX_PATH + 1] = {};
            if (!::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &fsFlags, fsName, MAX_PATH + 1)) continue;
            FileInfo drive;
            drive.kind = Drive;
            WIN32_FILE_ATTRIBUTE_DATA data;
            if (::GetFileAttributesExW(root, GetFileExInfoStandard, &data))
                MakeFileInfo(root, data.dwFileAttributes, &drive);
            list->push_back(std::move(drive));
        }
    }
    ::SetErrorMode(previousMode);
}

}  // namespace maya

namespace {

using Wow64DisableFn = BOOL(WINAPI*)(PVOID*);
using Wow64RevertFn = BOOL(WINAPI*)(PVOID);

// A found address stays for the rest of the process; a missing one is looked up again.
template <typename Fn>
Fn LookUpKernel32(const char* name, std::atomic<Fn>* cache) {
    Fn fn = cache->load();
    if (!fn) {
        HMODULE kernel = ::GetModuleHandleA("kernel32");
        // The address passes through void* so it can be cast to the typed function pointer.
        if (kernel) fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)));
        if (fn) cache->store(fn);
    }
    return fn;
}

std::atomic<Wow64DisableFn> g_disable{nullptr};
std::atomic<Wow64RevertFn> g_revert{nullptr};

}  // namespace

CWow64FsRedirectionGuard::CWow64FsRedirectionGuard() {
    // The old value is reverted only when this call succeeded, and the destructor checks that
    // before reverting.
    if (Wow64DisableFn disable = LookUpKernel32("Wow64DisableWow64FsRedirection", &g_disable))
        disabled = disable(&oldValue) != FALSE;
}

CWow64FsRedirectionGuard::~CWow64FsRedirectionGuard() {
    if (!disabled) return;
    if (Wow64RevertFn revert = LookUpKernel32("Wow64RevertWow64FsRedirection", &g_revert)) revert(oldValue);
}
