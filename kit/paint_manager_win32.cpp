// The paint manager's Windows side: attaching to a window, turning its messages into the
// manager's input calls, and presenting the composed surface.
//
// The whole window is composed into one 32-bit premultiplied-alpha DIB section of the
// client size. Only the dirty rectangle is drawn again; the rest of the surface keeps what
// was drawn before. A normal window copies the surface to the screen in WM_PAINT; a
// layered window (a layout with "layeredimage") hands it to UpdateLayeredWindow with
// per-pixel alpha, after a private repaint message that is posted at most once at a time.
#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <cstring>

#include "paint_manager.h"
#include "render_gdiplus_win32.h"

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace kit {
namespace {

HINSTANCE& ModuleInstance() {
    static HINSTANCE instance = nullptr;
    return instance;
}

// A message of the kit's own, unique in the system, so that no program message is taken for it.
UINT RepaintMessage() {
    static const UINT message = ::RegisterWindowMessageW(L"TavikKitRepaint");
    return message;
}

// The window's dots per inch: its monitor's where the system is new enough to tell
// (GetDpiForWindow, Windows 10), else the screen's. Looked up at run time so that the
// program still starts on older systems.
int WindowDpi(HWND window) {
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFunction>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow != nullptr && window != nullptr) {
        const UINT dpi = getDpiForWindow(window);
        if (dpi != 0) return static_cast<int>(dpi);
    }
    HDC screen = ::GetDC(nullptr);
    const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen) ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : CPaintManagerUI::kBaseDpi;
}

RECT ToRect(const UiRect& rc) { return RECT{rc.left, rc.top, rc.right, rc.bottom}; }

UiPoint PointFromLParam(LPARAM lParam) { return UiPoint{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}; }

std::uint32_t PremultipliedOpaque(COLORREF color) {
    return 0xFF000000u | (static_cast<std::uint32_t>(GetRValue(color)) << 16) |
           (static_cast<std::uint32_t>(GetGValue(color)) << 8) | GetBValue(color);
}

}  // namespace

struct CPaintManagerUI::PlatformState {
    HDC memoryDc = nullptr;
    HBITMAP dib = nullptr;
    HGDIOBJ previousBitmap = nullptr;
    std::uint32_t* bits = nullptr;
    UiSize surfaceSize;
    CGdiplusRenderTarget target;
    bool layered = false;          // WS_EX_LAYERED is set and UpdateLayeredWindow presents
    bool repaintPosted = false;    // a repaint message is in the queue
    bool settingsApplied = false;  // the layout's size and layering were given to the window
    bool presented = false;        // the layered window has shown the surface once

    ~PlatformState() { FreeSurface(); }

    void FreeSurface() {
        target.Bind(nullptr, 0, 0);
        if (memoryDc) {
            if (previousBitmap) ::SelectObject(memoryDc, previousBitmap);
            ::DeleteDC(memoryDc);
        }
        if (dib) ::DeleteObject(dib);
        memoryDc = nullptr;
        dib = nullptr;
        previousBitmap = nullptr;
        bits = nullptr;
        surfaceSize = UiSize{};
    }

    // A surface of exactly size; false when none can be made (or the size is empty).
    bool EnsureSurface(UiSize size) {
        if (bits && surfaceSize == size) return true;
        FreeSurface();
        if (size.cx <= 0 || size.cy <= 0) return false;
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = size.cx;
        info.bmiHeader.biHeight = -size.cy;  // top-down rows
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        memoryDc = ::CreateCompatibleDC(nullptr);
        void* pixels = nullptr;
        dib = memoryDc ? ::CreateDIBSection(memoryDc, &info, DIB_RGB_COLORS, &pixels, nullptr, 0) : nullptr;
        if (!dib || !pixels) {
            FreeSurface();
            return false;
        }
        previousBitmap = ::SelectObject(memoryDc, dib);
        bits = static_cast<std::uint32_t*>(pixels);
        surfaceSize = size;
        target.Bind(bits, size.cx, size.cy);
        return true;
    }

    void ClearRect(const UiRect& rc, std::uint32_t value) {
        for (int y = rc.top; y < rc.bottom; ++y) {
            std::uint32_t* row = bits + static_cast<std::size_t>(y) * surfaceSize.cx;
            std::fill(row + rc.left, row + rc.right, value);
        }
    }

    // Lays the tree out if it asked for it, and draws the dirty part of the surface again.
    // Returns the rectangle drawn (empty when nothing was).
    static UiRect Render(CPaintManagerUI& manager) {
        PlatformState& self = *manager.platform;
        manager.UpdateLayout();
        const UiSize size = manager.GetClientSize();
        if (!self.bits || !(self.surfaceSize == size)) {
            if (!self.EnsureSurface(size)) return UiRect{};
            manager.dirtyRect = UiRect{0, 0, size.cx, size.cy};
        }
        const UiRect dirty = IntersectRect(manager.GetDirtyRect(), UiRect{0, 0, size.cx, size.cy});
        if (dirty.IsEmpty()) {
            manager.dirtyRect = UiRect{};
            return UiRect{};
        }
        // A layered window starts from full transparency so that the shadow's alpha does not
        // add up; a normal window from the system's window colour.
        self.ClearRect(dirty, self.layered ? 0u : PremultipliedOpaque(::GetSysColor(COLOR_WINDOW)));
        self.target.PushClip(dirty);
        manager.Paint(self.target, dirty);
        self.target.PopClip();
        return dirty;
    }

    // Hands the surface to the layered window; only the dirty part is copied to the screen.
    static void PresentLayered(CPaintManagerUI& manager, const UiRect& dirty) {
        PlatformState& self = *manager.platform;
        if (!self.bits) return;
        POINT source = {0, 0};
        SIZE size = {self.surfaceSize.cx, self.surfaceSize.cy};
        BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        const RECT changed = ToRect(dirty);
        UPDATELAYEREDWINDOWINFO info = {};
        info.cbSize = sizeof(info);
        info.psize = &size;
        info.hdcSrc = self.memoryDc;
        info.pptSrc = &source;
        info.pblend = &blend;
        info.dwFlags = ULW_ALPHA;
        info.prcDirty = self.presented ? &changed : nullptr;  // the first present shows everything
        if (::UpdateLayeredWindowIndirect(manager.paintWindow, &info)) self.presented = true;
    }

    static void RepaintLayered(CPaintManagerUI& manager) {
        manager.platform->repaintPosted = false;
        const UiRect drawn = Render(manager);
        if (!drawn.IsEmpty()) PresentLayered(manager, drawn);
    }

    // The layout's window settings: the size from its "size" and, with "layeredimage", the
    // layered style. Done once, as soon as a layout is attached to a window.
    static void ApplyLayoutSettings(CPaintManagerUI& manager) {
        PlatformState& self = *manager.platform;
        HWND window = manager.paintWindow;
        if (self.settingsApplied || !window || !manager.GetRoot()) return;
        self.settingsApplied = true;
        if (manager.IsLayered()) {
            const LONG_PTR exStyle = ::GetWindowLongPtrW(window, GWL_EXSTYLE);
            ::SetWindowLongPtrW(window, GWL_EXSTYLE, exStyle | WS_EX_LAYERED);
            self.layered = true;
        }
        const UiSize initSize = manager.GetInitSize();
        if (initSize.cx > 0 && initSize.cy > 0) {
            ::SetWindowPos(window, nullptr, 0, 0, initSize.cx, initSize.cy,
                           SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        RECT client;
        ::GetClientRect(window, &client);
        manager.SetClientSize(UiSize{client.right, client.bottom});
        // Whatever was invalidated before the window became layered asked for a WM_PAINT,
        // which a layered window does not get before its first present: ask again.
        const UiRect all{0, 0, client.right, client.bottom};
        manager.Invalidate(all);
        manager.PlatformInvalidate(all);
    }
};

void CPaintManagerUI::PlatformStateDeleter::operator()(PlatformState* state) const { delete state; }

void CPaintManagerUI::SetInstance(HINSTANCE instance) { ModuleInstance() = instance; }

bool CPaintManagerUI::SetResourceZipFromModule(HINSTANCE instance, int id, const wchar_t* type) {
    HRSRC resource = ::FindResourceW(instance, MAKEINTRESOURCEW(id), type);
    HGLOBAL loaded = resource ? ::LoadResource(instance, resource) : nullptr;
    const DWORD size = resource ? ::SizeofResource(instance, resource) : 0;
    const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
    if (!bytes || size == 0) return false;
    // The package is read for as long as the process lives: the copy is never freed.
    void* copy = ::HeapAlloc(::GetProcessHeap(), 0, size);
    if (!copy) return false;
    std::memcpy(copy, bytes, size);
    SetResourceZip(copy, size);
    return true;
}

HINSTANCE CPaintManagerUI::GetInstance() {
    return ModuleInstance() ? ModuleInstance() : ::GetModuleHandleW(nullptr);
}

void CPaintManagerUI::Init(HWND window) {
    StartGdiplus();
    paintWindow = window;
    platform.reset(new PlatformState);
    mouseTracking = false;
    if (!window) return;
    SetDpi(WindowDpi(window));
    RECT client;
    ::GetClientRect(window, &client);
    SetClientSize(UiSize{client.right, client.bottom});
}

bool CPaintManagerUI::MessageHandler(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    if (!paintWindow || !platform) return false;
    result = 0;
    PlatformState& state = *platform;
    if (message == RepaintMessage()) {
        PlatformState::RepaintLayered(*this);
        return true;
    }
    switch (message) {
        case WM_CREATE:
            // The window base attaches the layout before the kit sees WM_CREATE.
            PlatformState::ApplyLayoutSettings(*this);
            return false;
        case WM_ERASEBKGND:
            result = 1;  // the surface covers every pixel
            return true;
        case WM_PAINT:
            PaintWindow();
            return true;
        case WM_SIZE:
            if (wParam != SIZE_MINIMIZED) {
                const UiSize size{LOWORD(lParam), HIWORD(lParam)};
                SetClientSize(size);
                Invalidate(UiRect{0, 0, size.cx, size.cy});
            }
            return false;
        case WM_DPICHANGED: {
            const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
            const UiRect place = suggested ? UiRect{suggested->left, suggested->top, suggested->right, suggested->bottom}
                                           : UiRect{};
            MoveToScale(HIWORD(wParam), suggested ? &place : nullptr);
            return true;
        }
        case WM_NCDESTROY:
            state.FreeSurface();
            paintWindow = nullptr;
            return false;
        default:
            return MouseMessageHandler(message, wParam, lParam);
    }
}

// The surface drawn where it is dirty, then shown (a layered window presents it itself).
void CPaintManagerUI::PaintWindow() {
    PlatformState& state = *platform;
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(paintWindow, &paint);
    const UiRect drawn = PlatformState::Render(*this);
    if (state.layered) {
        if (!drawn.IsEmpty()) PlatformState::PresentLayered(*this, drawn);
    } else if (dc && state.bits) {
        const RECT& rc = paint.rcPaint;
        ::BitBlt(dc, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, state.memoryDc, rc.left, rc.top,
                 SRCCOPY);
    }
    ::EndPaint(paintWindow, &paint);
}

bool CPaintManagerUI::MouseMessageHandler(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_MOUSEMOVE: {
            if (!mouseTracking) {
                TRACKMOUSEEVENT track = {};
                track.cbSize = sizeof(track);
                track.dwFlags = TME_LEAVE;
                track.hwndTrack = paintWindow;
                mouseTracking = ::TrackMouseEvent(&track) != FALSE;
            }
            OnMouseMove(PointFromLParam(lParam));
            return false;
        }
        case WM_MOUSELEAVE:
            mouseTracking = false;
            OnMouseLeave();
            return false;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            // A double click is a second press: each press of the button counts.
            ::SetFocus(paintWindow);
            OnButtonDown(PointFromLParam(lParam));
            return false;
        case WM_LBUTTONUP:
            OnButtonUp(PointFromLParam(lParam));
            return false;
        case WM_ENABLE:
        case WM_CANCELMODE:
            // A modal window now takes the mouse: the control under it is no longer hot.
            if (message == WM_CANCELMODE || wParam == FALSE) {
                if (GetCapture()) ReleaseCapture();
                OnMouseLeave();
            }
            return false;
        case WM_CAPTURECHANGED:
            // Another window took the mouse (or the system did): the press is over.
            if (reinterpret_cast<HWND>(lParam) != paintWindow && GetCapture()) ReleaseCapture();
            return false;
        case WM_MOUSEWHEEL: {
            POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            ::ScreenToClient(paintWindow, &pt);
            OnMouseWheel(UiPoint{pt.x, pt.y}, GET_WHEEL_DELTA_WPARAM(wParam));
            // The content moved under a still mouse: what it points at now is the hot control.
            if (paintWindow && ::GetCapture() != paintWindow) OnMouseMove(UiPoint{pt.x, pt.y});
            return true;
        }
        default:
            return false;
    }
}

// Moved to a monitor of another scale: everything is laid out and drawn at the new
// one, in the place and size the system suggests.
void CPaintManagerUI::MoveToScale(int dpi, const UiRect* suggested) {
    SetDpi(dpi);
    if (suggested) {
        ::SetWindowPos(paintWindow, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    RECT client;
    ::GetClientRect(paintWindow, &client);
    SetClientSize(UiSize{client.right, client.bottom});
    Invalidate(UiRect{0, 0, client.right, client.bottom});
}

bool CPaintManagerUI::PreMessageHandler(UINT message, WPARAM wParam, LPARAM /*lParam*/, LRESULT& result) {
    if (message != WM_KEYDOWN) return false;
    result = 0;
    switch (wParam) {
        case VK_TAB:
            return OnKeyDown(Key::kTab, ::GetKeyState(VK_SHIFT) < 0);
        case VK_RETURN:
            return OnKeyDown(Key::kEnter, false);
        case VK_SPACE:
            return OnKeyDown(Key::kSpace, false);
        default:
            return false;
    }
}

void CPaintManagerUI::PlatformInvalidate(const UiRect& rc) {
    if (!paintWindow || !platform || rc.IsEmpty()) return;
    if (platform->layered) {
        // The system sends a layered window no WM_PAINT before its first present, and WM_PAINT
        // waits for an empty queue: the kit's own message repaints after what is queued now.
        if (!platform->repaintPosted && ::PostMessageW(paintWindow, RepaintMessage(), 0, 0)) {
            platform->repaintPosted = true;
        }
    } else {
        const RECT area = ToRect(rc);
        ::InvalidateRect(paintWindow, &area, FALSE);
    }
}

void CPaintManagerUI::PlatformSetCapture(bool capture) {
    if (!paintWindow) return;
    if (capture) {
        ::SetCapture(paintWindow);
    } else if (::GetCapture() == paintWindow) {
        ::ReleaseCapture();
    }
}

void CPaintManagerUI::PlatformResize(UiSize size) {
    if (!paintWindow || size.cx <= 0 || size.cy <= 0) return;
    ::SetWindowPos(paintWindow, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CPaintManagerUI::PlatformDestroy() {
    if (platform) platform->FreeSurface();
}

}  // namespace kit
