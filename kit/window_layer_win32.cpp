#include "window_layer.h"

#include <algorithm>
#include <mutex>

namespace {

// The message loops of all threads; the module is one per process, so one lock serves.
std::mutex& LoopLock() {
    static std::mutex lock;
    return lock;
}

// Messages that arrive all the time without anything having changed do not start a new
// round of idle processing.
bool IsIdleMessage(const MSG& msg) {
    switch (msg.message) {
        case WM_MOUSEMOVE:
        case WM_NCMOUSEMOVE:
        case WM_PAINT:
        case WM_TIMER:
            return false;
        default:
            return true;
    }
}

}  // namespace

BOOL CWindow::CenterWindow(HWND centerWindow) {
    if (!::IsWindow(hwnd)) return FALSE;
    const LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
    if (!centerWindow) {
        centerWindow = (style & WS_CHILD) ? ::GetParent(hwnd) : ::GetWindow(hwnd, GW_OWNER);
    }
    // An owner that cannot be seen is no place to centre on.
    if (centerWindow && !(style & WS_CHILD) && (!::IsWindowVisible(centerWindow) || ::IsIconic(centerWindow))) {
        centerWindow = nullptr;
    }

    RECT self;
    ::GetWindowRect(hwnd, &self);
    const int width = self.right - self.left;
    const int height = self.bottom - self.top;

    RECT area;   // the rectangle to centre on
    RECT bound;  // the rectangle the window must stay inside
    if (style & WS_CHILD) {
        HWND parent = ::GetParent(hwnd);
        ::GetClientRect(parent, &bound);
        if (centerWindow == parent) {
            area = bound;
        } else {
            ::GetWindowRect(centerWindow, &area);
            ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&area), 2);
        }
    } else {
        HMONITOR monitor = ::MonitorFromWindow(centerWindow ? centerWindow : hwnd, MONITOR_DEFAULTTONEAREST);
        MONITORINFO info = {};
        info.cbSize = sizeof(info);
        if (!::GetMonitorInfoW(monitor, &info)) return FALSE;
        bound = info.rcWork;
        if (centerWindow) {
            ::GetWindowRect(centerWindow, &area);
        } else {
            area = info.rcWork;
        }
    }

    int left = (area.left + area.right - width) / 2;
    int top = (area.top + area.bottom - height) / 2;
    // Keep the window inside the bounds; a window larger than them keeps its top-left corner visible.
    left = std::max(static_cast<int>(bound.left), std::min(left, static_cast<int>(bound.right) - width));
    top = std::max(static_cast<int>(bound.top), std::min(top, static_cast<int>(bound.bottom) - height));
    return ::SetWindowPos(hwnd, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL CMessageLoop::AddMessageFilter(CMessageFilter* filter) {
    if (!filter) return FALSE;
    filters.push_back(filter);
    return TRUE;
}

BOOL CMessageLoop::RemoveMessageFilter(CMessageFilter* filter) {
    auto found = std::find(filters.begin(), filters.end(), filter);
    if (found == filters.end()) return FALSE;
    filters.erase(found);
    return TRUE;
}

BOOL CMessageLoop::AddIdleHandler(CIdleHandler* handler) {
    if (!handler) return FALSE;
    idleHandlers.push_back(handler);
    return TRUE;
}

BOOL CMessageLoop::RemoveIdleHandler(CIdleHandler* handler) {
    auto found = std::find(idleHandlers.begin(), idleHandlers.end(), handler);
    if (found == idleHandlers.end()) return FALSE;
    idleHandlers.erase(found);
    return TRUE;
}

int CMessageLoop::Run() {
    bool giveIdleTime = true;
    MSG msg = {};
    for (;;) {
        while (giveIdleTime && !::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            if (!OnIdle()) giveIdleTime = false;
        }
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1) continue;
        if (!got) break;  // WM_QUIT
        if (!PreTranslateMessage(&msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        if (IsIdleMessage(msg)) {
            giveIdleTime = true;
        }
    }
    return static_cast<int>(msg.wParam);
}

BOOL CMessageLoop::PreTranslateMessage(MSG* pMsg) {
    // Newest first; a filter may remove itself (or others) while it runs.
    for (std::size_t i = filters.size(); i-- > 0;) {
        if (i >= filters.size()) continue;
        if (filters[i]->PreTranslateMessage(pMsg)) return TRUE;
    }
    return FALSE;
}

BOOL CMessageLoop::OnIdle() {
    // Every handler gets one call each time the queue runs empty; a handler that asks for
    // more (returns TRUE) is called again until a message arrives.
    BOOL more = FALSE;
    for (std::size_t i = 0; i < idleHandlers.size(); ++i) {
        if (idleHandlers[i]->OnIdle()) more = TRUE;
    }
    return more;
}

HRESULT CAppModule::Init(HINSTANCE instance) {
    moduleInstance = instance ? instance : ::GetModuleHandleW(nullptr);
    return S_OK;
}

void CAppModule::Term() {
    std::lock_guard<std::mutex> guard(LoopLock());
    loops.clear();
}

BOOL CAppModule::AddMessageLoop(CMessageLoop* loop) {
    if (!loop) return FALSE;
    std::lock_guard<std::mutex> guard(LoopLock());
    return loops.emplace(::GetCurrentThreadId(), loop).second ? TRUE : FALSE;
}

BOOL CAppModule::RemoveMessageLoop() {
    std::lock_guard<std::mutex> guard(LoopLock());
    return loops.erase(::GetCurrentThreadId()) ? TRUE : FALSE;
}

CMessageLoop* CAppModule::GetMessageLoop(DWORD threadId) const {
    std::lock_guard<std::mutex> guard(LoopLock());
    auto found = loops.find(threadId);
    return found == loops.end() ? nullptr : found->second;
}
