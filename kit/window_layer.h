// Win32 windows with message maps, window-class registration, the application module
// and its message loop: the small part of a window library that the program needs.
#pragma once

#include <windows.h>

#include <map>
#include <vector>

// --- Message maps. A class's map is its ProcessWindowMessage; a handler clears bHandled
// to let the message go on to the next entry, and CHAIN_MSG_MAP offers the message to a
// base class's map first.
#define BEGIN_MSG_MAP(theClass)                                                                              \
public:                                                                                                      \
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult) override { \
        (void)hWnd;                                                                                          \
        (void)wParam;                                                                                        \
        (void)lParam;                                                                                        \
        (void)lResult;                                                                                       \
        BOOL bHandled = TRUE;                                                                                \
        (void)bHandled;

#define MESSAGE_HANDLER(msg, func)                                  \
    if (uMsg == (msg)) {                                            \
        bHandled = TRUE;                                            \
        lResult = func(uMsg, wParam, lParam, bHandled);             \
        if (bHandled) return TRUE;                                  \
    }

#define CHAIN_MSG_MAP(theChainClass)                                                         \
    if (theChainClass::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult)) return TRUE;

#define END_MSG_MAP() \
    return FALSE;     \
    }

// A window class's registration settings.
struct CWndClassInfo {
    const wchar_t* className;
    UINT style;
    int background;  // a system colour index + 1, or 0 for no brush
    ATOM atom;
};

#define DECLARE_WND_CLASS_EX(WndClassName, classStyle, backgroundColor)          \
    static CWndClassInfo& GetWndClassInfo() {                                     \
        static CWndClassInfo info = {WndClassName, classStyle, (backgroundColor) + 1, 0}; \
        return info;                                                              \
    }

class CMessageMap {
public:
    virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult) = 0;

protected:
    ~CMessageMap() = default;
};

// A window handle with the calls the program makes on it.
class CWindow {
public:
    HWND hwnd = nullptr;

    operator HWND() const { return hwnd; }
    BOOL DestroyWindow() { return ::DestroyWindow(hwnd); }
    BOOL GetWindowRect(RECT* rc) const { return ::GetWindowRect(hwnd, rc); }
    BOOL GetClientRect(RECT* rc) const { return ::GetClientRect(hwnd, rc); }
    BOOL ScreenToClient(POINT* pt) const { return ::ScreenToClient(hwnd, pt); }
    BOOL IsIconic() const { return ::IsIconic(hwnd); }
    BOOL IsZoomed() const { return ::IsZoomed(hwnd); }
    BOOL Invalidate(BOOL erase = TRUE) { return ::InvalidateRect(hwnd, nullptr, erase); }
    BOOL PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) { return ::PostMessageW(hwnd, msg, wParam, lParam); }
    LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) { return ::SendMessageW(hwnd, msg, wParam, lParam); }
    HICON SetIcon(HICON icon, BOOL big) {
        return reinterpret_cast<HICON>(SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
    }
    int SetWindowRgn(HRGN region, BOOL redraw) { return ::SetWindowRgn(hwnd, region, redraw); }
    // Centres on centerWindow, or on the work area of the nearest monitor when there is none.
    BOOL CenterWindow(HWND centerWindow = nullptr);
};

// The window-object half of CWindowImpl that does not depend on the window class: the
// window procedure finds the object through the window's extra bytes, so any number of
// window classes share it, and GWLP_USERDATA stays free for the program.
class CWindowImplRoot : public CWindow, public CMessageMap {
public:
    virtual ~CWindowImplRoot() = default;
    virtual WNDPROC GetWindowProc() { return WindowProc; }
    // Called after the window has received its last message (WM_NCDESTROY).
    virtual void OnFinalMessage(HWND /*hWnd*/) {}

    static constexpr int kObjectSlot = 0;  // window extra bytes holding the object's address

    // The window object of a handle created through CWindowImpl, or null.
    static CWindowImplRoot* FromHandleRoot(HWND hWnd) {
        return reinterpret_cast<CWindowImplRoot*>(::GetWindowLongPtrW(hWnd, kObjectSlot));
    }

protected:
    // The object whose window this thread is creating; the first message of the new window
    // (WM_GETMINMAXINFO or WM_NCCREATE) attaches the two.
    static CWindowImplRoot*& WindowBeingCreated() {
        static thread_local CWindowImplRoot* creating = nullptr;
        return creating;
    }

    static LRESULT CALLBACK StartWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
        CWindowImplRoot* self = WindowBeingCreated();
        if (!self) return ::DefWindowProcW(hWnd, uMsg, wParam, lParam);
        WindowBeingCreated() = nullptr;
        self->hwnd = hWnd;
        ::SetWindowLongPtrW(hWnd, kObjectSlot, reinterpret_cast<LONG_PTR>(self));
        WNDPROC proc = self->GetWindowProc();
        ::SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
        return proc(hWnd, uMsg, wParam, lParam);
    }

    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
        CWindowImplRoot* self = FromHandleRoot(hWnd);
        if (!self) return ::DefWindowProcW(hWnd, uMsg, wParam, lParam);
        LRESULT result = 0;
        if (!self->ProcessWindowMessage(hWnd, uMsg, wParam, lParam, result)) {
            result = ::DefWindowProcW(hWnd, uMsg, wParam, lParam);
        }
        if (uMsg == WM_NCDESTROY) {
            // The object may be freed by OnFinalMessage: nothing touches it afterwards.
            ::SetWindowLongPtrW(hWnd, kObjectSlot, 0);
            self->hwnd = nullptr;
            self->OnFinalMessage(hWnd);
        }
        return result;
    }
};

// A window object reached from its handle; T's map receives its messages. T names its
// window class with DECLARE_WND_CLASS_EX.
template <class T>
class CWindowImpl : public CWindowImplRoot {
public:
    // Registers T's window class on first use and creates the window. Null on failure.
    // createParam reaches WM_CREATE untouched (CREATESTRUCT's lpCreateParams).
    HWND Create(HWND parent, RECT* rect, const wchar_t* windowName, DWORD style, DWORD exStyle = 0,
                HMENU menuOrId = nullptr, void* createParam = nullptr) {
        CWndClassInfo& info = T::GetWndClassInfo();
        HINSTANCE instance = ::GetModuleHandleW(nullptr);
        if (!info.atom) {
            WNDCLASSEXW wc = {};
            wc.cbSize = sizeof(wc);
            wc.style = info.style;
            wc.lpfnWndProc = StartWindowProc;
            wc.cbWndExtra = sizeof(LONG_PTR);
            wc.hInstance = instance;
            wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
            wc.hbrBackground = info.background ? reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(info.background)) : nullptr;
            wc.lpszClassName = info.className;
            info.atom = ::RegisterClassExW(&wc);
            if (!info.atom) return nullptr;
        }
        int x = CW_USEDEFAULT, y = CW_USEDEFAULT, width = CW_USEDEFAULT, height = CW_USEDEFAULT;
        if (rect) {
            x = rect->left;
            y = rect->top;
            width = rect->right - rect->left;
            height = rect->bottom - rect->top;
        }
        WindowBeingCreated() = this;
        HWND hWnd = ::CreateWindowExW(exStyle, MAKEINTATOM(info.atom), windowName, style, x, y, width, height, parent,
                                      menuOrId, instance, createParam);
        WindowBeingCreated() = nullptr;
        return hWnd;
    }

    // The window object of a handle created by this class, or null.
    static T* FromHandle(HWND hWnd) { return static_cast<T*>(FromHandleRoot(hWnd)); }
};

// Sees queued messages before they are translated and dispatched.
class CMessageFilter {
public:
    virtual BOOL PreTranslateMessage(MSG* pMsg) = 0;

protected:
    ~CMessageFilter() = default;
};

class CIdleHandler {
public:
    virtual BOOL OnIdle() = 0;

protected:
    ~CIdleHandler() = default;
};

// A thread's message loop: idle handlers while the queue is empty, then each message offered
// to the filters, newest first, and dispatched only if none consumed it.
class CMessageLoop {
public:
    BOOL AddMessageFilter(CMessageFilter* filter);
    BOOL RemoveMessageFilter(CMessageFilter* filter);
    BOOL AddIdleHandler(CIdleHandler* handler);
    BOOL RemoveIdleHandler(CIdleHandler* handler);
    // Runs until WM_QUIT; returns its exit code.
    int Run();
    virtual BOOL PreTranslateMessage(MSG* pMsg);
    virtual BOOL OnIdle();
    virtual ~CMessageLoop() = default;

private:
    std::vector<CMessageFilter*> filters;
    std::vector<CIdleHandler*> idleHandlers;
};

// The application module: the instance and the message loop of each thread.
class CAppModule {
public:
    virtual ~CAppModule() = default;
    HRESULT Init(HINSTANCE instance);
    void Term();
    HINSTANCE GetModuleInstance() const { return moduleInstance; }
    HINSTANCE GetResourceInstance() const { return moduleInstance; }
    // One loop per thread; false when the thread already has one.
    BOOL AddMessageLoop(CMessageLoop* loop);
    BOOL RemoveMessageLoop();
    CMessageLoop* GetMessageLoop(DWORD threadId = ::GetCurrentThreadId()) const;

private:
    HINSTANCE moduleInstance = nullptr;
    std::map<DWORD, CMessageLoop*> loops;
};
