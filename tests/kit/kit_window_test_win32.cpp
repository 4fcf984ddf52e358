// A window built by the kit from the test skin (packed into resource "ZIPRES" 104), for
// kit_window_test.sh, which drives it with real mouse input and checks the screen.
// Every event of interest is written to stdout as one line:
//   windowinit
//   click NAME                  a "click" notification from the control NAME
//   hittest NAME CODE           WM_NCHITTEST at the centre of the control NAME
//   findcontrol NAME FOUND      the control found at the centre of NAME by point
//   exit CODE                   the message loop ended with CODE
// A click on "btn_next" shows the list page; "btn_close" closes the window. A second,
// plain (not layered) window of 200x100 stands at 20,20.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "kit/window_layer.h"
#include "kit/frame_wnd.h"

namespace {

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

CAppModule testModule;

class CTestWindow : public CDuiFrameWndImpl<CTestWindow> {
    using Frame = CDuiFrameWndImpl<CTestWindow>;

public:
    DECLARE_WND_CLASS_EX(L"KitWindowTest", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW)

    BEGIN_MSG_MAP(CTestWindow)
    CHAIN_MSG_MAP(Frame)
    MESSAGE_HANDLER(WM_CREATE, OnCreate)
    MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
    END_MSG_MAP()

    virtual std::wstring GetSkinFile() { return L"test_main.xml"; }

    void Notify(TNotifyUI& msg) override {
        if (msg.type == L"windowinit") {
            Log("windowinit\n");
            FillList();
            ReportHitTests();
        } else if (msg.type == L"click" && msg.sender) {
            const std::wstring& name = msg.sender->GetName();
            Log("click %s\n", Narrow(name).c_str());
            if (name == L"btn_next") {
                auto* tab = dynamic_cast<CTabLayoutUI*>(paintManager.FindControl(L"tab"));
                if (tab) tab->SelectItem(1);
            } else if (name == L"btn_close") {
                DestroyWindow();
            }
        }
    }

private:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
        if (CControlUI* off = paintManager.FindControl(L"btn_off")) off->SetEnabled(false);
        if (CMessageLoop* loop = testModule.GetMessageLoop()) loop->AddMessageFilter(this);
        return 0;
    }

    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL& bHandled) {
        if (CMessageLoop* loop = testModule.GetMessageLoop()) loop->RemoveMessageFilter(this);
        ::PostQuitMessage(3);
        bHandled = FALSE;
        return 0;
    }

    // Rows with two alternating colours, so that scrolling shows on screen.
    void FillList() {
        auto* list = dynamic_cast<CListUI*>(paintManager.FindControl(L"list"));
        if (!list) return;
        CDialogBuilder builder;
        for (int i = 0; i < 200; ++i) {
            CControlUI* row = builder.Create(list->GetAttribute(L"containeritemxml"), this, &paintManager, nullptr);
            if (!row) return;
            row->SetBkColor(i % 2 ? 0xFFFFFFFF : 0xFFD8E4F8);
            list->Add(row);
            wchar_t path[160];
            std::swprintf(path, 160, L"D:\\场景\\镜头_%03d\\%ls\\scene_%03d.ma", i,
                          i % 2 ? L"short" : L"a\\folder\\so\\deep\\that\\the\\path\\does\\not\\fit", i);
            if (CControlUI* label = paintManager.FindSubControlByName(row, L"label_path")) label->SetText(path);
            if (CControlUI* label = paintManager.FindSubControlByName(row, L"label_result")) {
                label->SetText(i % 3 ? L"修复成功" : L"修复失败，文件被占用");
            }
        }
    }

    // The frame's caption rule, through the real message: the title counts as the caption,
    // a button inside the caption as the client area, and so does everything below it.
    void ReportHitTests() {
        for (const wchar_t* name : {L"label_title", L"btn_close", L"btn_click"}) {
            CControlUI* control = paintManager.FindControl(name);
            if (!control) {
                Log("hittest %s missing\n", Narrow(name).c_str());
                continue;
            }
            const UiRect& rc = control->GetPos();
            POINT pt = {(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
            CControlUI* found = paintManager.FindControl(UiPoint{pt.x, pt.y});
            Log("findcontrol %s %s\n", Narrow(name).c_str(), found ? Narrow(found->GetName()).c_str() : "-");
            ::ClientToScreen(hwnd, &pt);
            const LRESULT code = SendMessage(WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y));
            Log("hittest %s %d\n", Narrow(name).c_str(), static_cast<int>(code));
        }
    }
};

// A window without "layeredimage": painted through WM_PAINT instead of UpdateLayeredWindow.
class CPlainWindow : public CDuiFrameWndImpl<CPlainWindow> {
    using Frame = CDuiFrameWndImpl<CPlainWindow>;

public:
    DECLARE_WND_CLASS_EX(L"KitWindowTestPlain", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW)
    BEGIN_MSG_MAP(CPlainWindow)
    CHAIN_MSG_MAP(Frame)
    END_MSG_MAP()

    virtual std::wstring GetSkinFile() { return L"test_plain.xml"; }
};


}  // namespace

int main() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    CPaintManagerUI::SetInstance(instance);
    if (!CPaintManagerUI::SetResourceZipFromModule(instance, 104, L"ZIPRES")) {
        Log("no skin package\n");
        return 1;
    }
    testModule.Init(instance);
    CMessageLoop loop;
    testModule.AddMessageLoop(&loop);
    CTestWindow window;
    if (!window.Create(nullptr, nullptr, L"", 0x96040000, 0x00040000)) {
        Log("no window\n");
        return 1;
    }
    window.CenterWindow();
    CPlainWindow plain;
    if (plain.Create(nullptr, nullptr, L"", 0x96040000, 0)) {
        ::SetWindowPos(plain, nullptr, 20, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // Never outlive the driver: the loop ends by itself after two minutes.
    ::SetTimer(nullptr, 0, 120000, [](HWND, UINT, UINT_PTR, DWORD) { ::PostQuitMessage(4); });
    const int code = loop.Run();
    testModule.RemoveMessageLoop();
    testModule.Term();
    Log("exit %d\n", code);
    return code == 3 ? 0 : 1;
}
