// Joins a Win32 window to the kit: CDuiWndBaseImpl builds the window's layout and hands
// it every message it does not handle; CDuiFrameWndImpl makes the window frameless, with
// drag and resize areas, minimum and maximum sizes and round corners from the layout.
#pragma once

#include <windows.h>

#include "window_layer.h"
#include "dialog_builder.h"
#include "paint_manager.h"

template <class T>
class CDuiWndBaseImpl : public CWindowImpl<T>,
                        public INotifyUI,
                        public IDialogBuilderCallback,
                        public CMessageFilter {
public:
    // Handlers here set bHandled to FALSE, so create and destroy also reach the paint manager
    // below; any message left unhandled goes to it last.
    BEGIN_MSG_MAP(CDuiWndBaseImpl)
    MESSAGE_HANDLER(WM_CREATE, OnBaseCreate)
    MESSAGE_HANDLER(WM_DESTROY, OnBaseDestroy)
    lResult = 0;
    if (paintManager.MessageHandler(uMsg, wParam, lParam, lResult)) return TRUE;
    END_MSG_MAP()

    ~CDuiWndBaseImpl() override = default;

    void Notify(TNotifyUI& /*msg*/) override {}
    // Returning null means layout elements with unknown names are left out of the tree.
    CControlUI* CreateControl(const wchar_t* /*className*/) override { return nullptr; }

    // Messages for this window or its descendants go to the kit's pre-message handling
    // first (the keyboard); a consumed message is neither translated nor dispatched.
    BOOL PreTranslateMessage(MSG* pMsg) override {
        // Without a window, or for a message with no target window, nothing is intercepted.
        HWND self = this->hwnd;
        if (!self || !pMsg->hwnd) return FALSE;
        // Messages for other top-level windows pass through untouched.
        if (pMsg->hwnd != self && !::IsChild(self, pMsg->hwnd)) return FALSE;
        LRESULT result = 0;
        return paintManager.PreMessageHandler(pMsg->message, pMsg->wParam, pMsg->lParam, result) ? TRUE : FALSE;
    }

    // Gives derived windows access to the manager, e.g. to find controls by name.
    CPaintManagerUI& GetPaintManager() { return paintManager; }

protected:
    LRESULT OnBaseCreate(UINT /*uMsg*/, WPARAM /*wParam*/, LPARAM /*lParam*/, BOOL& bHandled) {
        bHandled = FALSE;
        // The manager must know the window before the builder uses it for fonts, styles and
        // defaults.
        paintManager.Init(this->hwnd);
        CDialogBuilder builder;
        // T supplies GetSkinFile through this downcast; this window is also the builder callback,
        // so a derived CreateControl can add control classes.
        CControlUI* root = builder.Create(static_cast<T*>(this)->GetSkinFile(), this, &paintManager, nullptr);
        if (root) {
            // The notifier is registered only after the tree is attached and only when building
            // succeeded.
            paintManager.AttachDialog(root);
            paintManager.AddNotifier(this);
        } else {
            ::PostQuitMessage(1);
            bHandled = TRUE;
        }
        return 0;
    }

    LRESULT OnBaseDestroy(UINT /*uMsg*/, WPARAM /*wParam*/, LPARAM /*lParam*/, BOOL& bHandled) {
        // Runs before the default handling, while the root is still attached to the manager.
        paintManager.ReapObjects(paintManager.GetRoot());
        bHandled = FALSE;
        return 1;
    }

    CPaintManagerUI paintManager;
};

template <class T>
class CDuiFrameWndImpl : public CDuiWndBaseImpl<T> {
    using Base = CDuiWndBaseImpl<T>;

public:
    BEGIN_MSG_MAP(CDuiFrameWndImpl)
    MESSAGE_HANDLER(WM_SIZE, OnSize)
    MESSAGE_HANDLER(WM_NCPAINT, OnNcPaint)
    MESSAGE_HANDLER(WM_NCACTIVATE, OnNcActivate)
    MESSAGE_HANDLER(WM_NCCALCSIZE, OnNcCalcSize)
    MESSAGE_HANDLER(WM_NCHITTEST, OnNcHitTest)
    MESSAGE_HANDLER(WM_GETMINMAXINFO, OnGetMinMaxInfo)
    CHAIN_MSG_MAP(Base)
    END_MSG_MAP()

    // The hit-test code of a client point, from the layout's size box and caption rectangle.
    LRESULT HitTestClientPoint(POINT pt) {
        // Example: client 400 by 300 and size box 4 on every side; point (2, 2) gives HTTOPLEFT,
        // (200, 1) HTTOP and (398, 150) HTRIGHT.
        RECT client;
        this->GetClientRect(&client);
        // A maximized window offers no resize borders, only caption and client.
        if (!this->IsZoomed()) {
            const UiRect& box = this->paintManager.GetSizeBox();
            if (pt.y < client.top + box.top) {
                if (pt.x < client.left + box.left) return HTTOPLEFT;
                if (pt.x > client.right - box.right) return HTTOPRIGHT;
                return HTTOP;
            }
            if (pt.y > client.bottom - box.bottom) {
                if (pt.x < client.left + box.left) return HTBOTTOMLEFT;
                if (pt.x > client.right - box.right) return HTBOTTOMRIGHT;
                return HTBOTTOM;
            }
            if (pt.x < client.left + box.left) return HTLEFT;
            if (pt.x > client.right - box.right) return HTRIGHT;
        }
        const UiRect& caption = this->paintManager.GetCaptionRect();
        // Caption left and right are offsets from the client's left edge and top and bottom are
        // client coordinates; e.g. caption 0, 0, 400, 30 makes (100, 10) drag the window.
        if (pt.x >= client.left + caption.left && pt.x < client.left + caption.right && pt.y >= caption.top &&
            pt.y < caption.bottom) {
            // A button in the caption stays clickable; the rest of the caption drags the window.
            CControlUI* control = this->paintManager.FindControl(UiPoint{pt.x, pt.y});
            // The cast also accepts any class derived from CButtonUI.
            if (control && dynamic_cast<CButtonUI*>(control)) return HTCLIENT;
            return HTCAPTION;
        }
        return HTCLIENT;
    }

protected:
    LRESULT OnSize(UINT /*uMsg*/, WPARAM /*wParam*/, LPARAM /*lParam*/, BOOL& bHandled) {
        const UiSize corner = this->paintManager.GetRoundCorner();
        // Minimized windows and layouts without round corners keep their current region.
        if (!this->IsIconic() && (corner.cx != 0 || corner.cy != 0)) {
            RECT rc;
            this->GetWindowRect(&rc);
            ::OffsetRect(&rc, -rc.left, -rc.top);
            // The region's right and bottom edges are exclusive, so one pixel is added to cover
            // the full window.
            rc.right++;
            rc.bottom++;
            // The system owns the region once SetWindowRgn has taken it: it is not deleted here.
            HRGN region = ::CreateRoundRectRgn(rc.left, rc.top, rc.right, rc.bottom, corner.cx, corner.cy);
            if (this->SetWindowRgn(region, TRUE) == 0) ::DeleteObject(region);
        }
        this->Invalidate(TRUE);
        // Lets the chained base map pass WM_SIZE on to the paint manager as well.
        bHandled = FALSE;
        return 0;
    }

    // The system frame is never painted; the layout draws the whole window.
    LRESULT OnNcPaint(UINT, WPARAM, LPARAM, BOOL& /*bHandled*/) { return 0; }

    LRESULT OnNcActivate(UINT, WPARAM wParam, LPARAM, BOOL& bHandled) {
        if (this->IsIconic()) {
            bHandled = FALSE;
            return 0;
        }
        // Skips default frame drawing on activation changes; returning TRUE when deactivating lets
        // deactivation proceed.
        return wParam == 0 ? TRUE : FALSE;
    }

    LRESULT OnNcCalcSize(UINT, WPARAM wParam, LPARAM lParam, BOOL& /*bHandled*/) {
        // With wParam set, the first rectangle of the structure is the proposed window rectangle;
        // otherwise lParam is that rectangle itself.
        RECT* rc = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] : reinterpret_cast<RECT*>(lParam);
        if (this->IsZoomed()) {
            MONITORINFO info = {};
            info.cbSize = sizeof(info);
            ::GetMonitorInfoW(::MonitorFromWindow(this->hwnd, MONITOR_DEFAULTTONEAREST), &info);
            // When maximized, the client keeps its top-left corner but is cut to the monitor's
            // work-area size.
            rc->right = rc->left + (info.rcWork.right - info.rcWork.left);
            rc->bottom = rc->top + (info.rcWork.bottom - info.rcWork.top);
            return WVR_REDRAW;
        }
        // Returning zero unchanged makes the whole window client area, removing the system frame.
        return 0;
    }

    LRESULT OnNcHitTest(UINT, WPARAM, LPARAM lParam, BOOL& /*bHandled*/) {
        // The coordinates are cast through short so that negative screen positions on monitors
        // left of or above the primary one keep their sign.
        POINT pt = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        this->ScreenToClient(&pt);
        return HitTestClientPoint(pt);
    }

    LRESULT OnGetMinMaxInfo(UINT, WPARAM, LPARAM lParam, BOOL& bHandled) {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        if (!this->IsZoomed()) {
            MONITORINFO monitor = {};
            monitor.cbSize = sizeof(monitor);
            ::GetMonitorInfoW(::MonitorFromWindow(this->hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
            RECT work = monitor.rcWork;
            ::OffsetRect(&work, -monitor.rcMonitor.left, -monitor.rcMonitor.top);
            info->ptMaxPosition.x = work.left;
            info->ptMaxPosition.y = work.top;
            const UiSize maxSize = this->paintManager.GetMaxInfo();
            // A layout max size of zero in both directions means fill the work area, which leaves
            // the taskbar visible.
            if (maxSize.cx != 0 || maxSize.cy != 0) {
                info->ptMaxSize.x = maxSize.cx;
                info->ptMaxSize.y = maxSize.cy;
            } else {
                info->ptMaxSize.x = work.right - work.left;
                info->ptMaxSize.y = work.bottom - work.top;
            }
        }
        const UiSize minSize = this->paintManager.GetMinInfo();
        // Always set, even when the layout gives no minimum, in which case it is zero.
        info->ptMinTrackSize.x = minSize.cx;
        info->ptMinTrackSize.y = minSize.cy;
        bHandled = FALSE;
        return 0;
    }
};
