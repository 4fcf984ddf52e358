// The program's entry point: one copy at a time, the privileges, COM, the locale, the
// common controls and the skin package, then the main window's message loop.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <clocale>
#include <iterator>

#include "app/app_module.h"
#include "app/crash_dump.h"
#include "kit/paint_manager.h"

// OnCreate and OnDestroy reach the message loop registry through this module to add and remove the
// window's message filter.
CKillAppModule appModule;

namespace {

constexpr wchar_t kInstanceMutexName[] = L"TAVIKKILLUI";
constexpr UINT kIconGroupId = 101;
constexpr UINT kTitleStringId = 101;
constexpr int kSkinResourceId = 104;
constexpr DWORD kMainWindowStyle = 0x96040000;    // popup, visible, clip siblings and children, thick frame
constexpr DWORD kMainWindowExStyle = 0x00040000;  // app window

// Enables one named privilege on the process token. False when the token cannot be opened, the
// name is unknown or the adjustment call fails.
bool EnablePrivilege(const wchar_t* privilegeName) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool enabled = false;
    if (::LookupPrivilegeValueW(nullptr, privilegeName, &privileges.Privileges[0].Luid)) {
        enabled = ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) != FALSE;
    }
    ::CloseHandle(token);
    return enabled;
}

// Brings the running copy's window forward; it restores itself from the posted command.
void ActivateRunningCopy() {
    // Matched by the main window's class name alone, so any window of that class is taken as the
    // running copy.
    HWND running = ::FindWindowW(CMainDlg::GetWndClassInfo().className, nullptr);
    if (!running) return;
    ::ShowWindow(running, SW_SHOW);
    ::PostMessageW(running, WM_SYSCOMMAND, SC_RESTORE, 0);
    ::SetForegroundWindow(running);
    ::SetActiveWindow(running);
}

void SetWindowIcons(CMainDlg& window) {
    HINSTANCE instance = CPaintManagerUI::GetInstance();
    auto load = [instance](int width, int height) {
        return static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(kIconGroupId), IMAGE_ICON, width, height,
                                               LR_DEFAULTCOLOR));
    };
    // The big icon (TRUE) is loaded at the system's large icon size and the small icon (FALSE) at
    // the small size, both from the one icon group.
    window.SetIcon(load(::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON)), TRUE);
    window.SetIcon(load(::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON)), FALSE);
}

}  // namespace

// The loop is registered before the window is created because OnCreate fetches it to add the
// window's message filter. loop.Run returns once OnDestroy posts the quit message.
void CKillAppModule::Run() {
    CMessageLoop loop;
    AddMessageLoop(&loop);
    wchar_t title[256] = L"";
    ::LoadStringW(GetResourceInstance(), kTitleStringId, title, static_cast<int>(std::size(title)));
    if (mainDlg.Create(nullptr, nullptr, title, kMainWindowStyle, kMainWindowExStyle)) {
        SetWindowIcons(mainDlg);
        mainDlg.CenterWindow();
        loop.Run();
    }
    RemoveMessageLoop();
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previousInstance*/, PWSTR /*commandLine*/, int /*showCommand*/) {
    ::SetUnhandledExceptionFilter(CrashDumpFilter);

    HANDLE instanceMutex = ::CreateMutexW(nullptr, FALSE, kInstanceMutexName);
    if (!instanceMutex) return 0;
    // The named mutex stays held until exit. A second copy finds it already existing, brings the
    // first copy forward and leaves with 0.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ActivateRunningCopy();
        ::CloseHandle(instanceMutex);
        return 0;
    }

    const bool debugEnabled = EnablePrivilege(L"SeDebugPrivilege");
    EnablePrivilege(L"SeShutdownPrivilege");
    // Only the debug privilege is required. Without it the program exits quietly, whatever became
    // of the shutdown privilege.
    if (!debugEnabled) {
        ::CloseHandle(instanceMutex);
        return 0;
    }

    if (SUCCEEDED(::CoInitialize(nullptr))) {
        // ".ACP" sets the C runtime locale to the system's ANSI code page.
        std::setlocale(LC_ALL, ".ACP");
        INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_BAR_CLASSES};
        ::InitCommonControlsEx(&controls);
        // The layouts and images travel inside the program as resource "ZIPRES" 104.
        CPaintManagerUI::SetInstance(instance);
        CPaintManagerUI::SetResourceZipFromModule(instance, kSkinResourceId, L"ZIPRES");
        if (SUCCEEDED(appModule.Init(instance))) {
            appModule.Run();
            appModule.Term();
        }
    }
    ::CoUninitialize();

    ::CloseHandle(instanceMutex);
    return 0;
}
