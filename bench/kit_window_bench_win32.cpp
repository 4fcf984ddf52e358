// What the window kit costs on screen: the program's own main window layout (708x477,
// layered) from the program's skin package, on its scan page.
//   kit_window_bench.exe [ROUNDS]
// Prints the median milliseconds of
//   - a status-text change (SetText on "label_scan_stat") up to the presented window,
//   - one wheel notch over "list_result" holding 10,000 rows, up to the presented window,
//   - a repaint of the whole window, up to the presented window,
// and, as the floor that any layered window pays, UpdateLayeredWindow of a surface of the
// same size alone, measured in the same run.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/frame_wnd.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Handles everything queued, as the message loop would: the kit's repaint and present
// happen here.
void Pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

class CBenchWindow : public CDuiFrameWndImpl<CBenchWindow> {
    using Frame = CDuiFrameWndImpl<CBenchWindow>;

public:
    DECLARE_WND_CLASS_EX(L"KitWindowBench", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW)
    BEGIN_MSG_MAP(CBenchWindow)
    CHAIN_MSG_MAP(Frame)
    END_MSG_MAP()

    virtual std::wstring GetSkinFile() { return L"dlg_main.xml"; }
    void Notify(TNotifyUI& msg) override {
        if (msg.type == L"windowinit") initialised = true;
    }
    bool initialised = false;
};


// The floor: presenting a 32-bit surface of the window's size to a layered window.
double MeasurePresentOnly(int width, int height, int rounds) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KitWindowBenchPlain";
    ::RegisterClassW(&wc);
    HWND window = ::CreateWindowExW(WS_EX_LAYERED, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 0, 0, width, height,
                                    nullptr, nullptr, wc.hInstance, nullptr);
    HDC dc = ::CreateCompatibleDC(nullptr);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP dib = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ previous = ::SelectObject(dc, dib);
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        std::fill_n(static_cast<std::uint32_t*>(bits), width * height, 0xFF000000u | (i * 0x010101u));
        const auto start = Clock::now();
        POINT source = {0, 0};
        SIZE size = {width, height};
        BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        ::UpdateLayeredWindow(window, nullptr, nullptr, &size, dc, &source, 0, &blend, ULW_ALPHA);
        Pump();
        times.push_back(Milliseconds(Clock::now() - start));
    }
    ::SelectObject(dc, previous);
    ::DeleteObject(dib);
    ::DeleteDC(dc);
    ::DestroyWindow(window);
    return Median(times);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
    CPaintManagerUI::SetInstance(::GetModuleHandleW(nullptr));
    if (!CPaintManagerUI::SetResourceZipFromModule(::GetModuleHandleW(nullptr), 104, L"ZIPRES")) {
        std::printf("no skin package\n");
        return 1;
    }
    CBenchWindow window;
    if (!window.Create(nullptr, nullptr, L"", 0x96040000, 0x00040000)) {
        std::printf("no window\n");
        return 1;
    }
    window.CenterWindow();
    for (int i = 0; i < 100 && !window.initialised; ++i) {
        Pump();
        ::Sleep(10);
    }
    CPaintManagerUI& pm = window.GetPaintManager();
    auto* tab = dynamic_cast<CTabLayoutUI*>(pm.FindControl(L"tab_main"));
    auto* status = pm.FindControl(L"label_scan_stat");
    auto* list = dynamic_cast<CListUI*>(pm.FindControl(L"list_result"));
    if (!window.initialised || !tab || !status || !list) {
        std::printf("the main layout did not build\n");
        return 1;
    }
    tab->SelectItem(1);
    Pump();

    // 10,000 rows, each built from the row layout as the program builds them.
    const std::wstring rowFile = list->GetAttribute(L"containeritemxml");
    CDialogBuilder builder;
    const auto fillStart = Clock::now();
    for (int i = 0; i < 10000; ++i) {
        CControlUI* row = builder.Create(rowFile, &window, &pm, nullptr);
        if (!row) {
            std::printf("row layout did not build\n");
            return 1;
        }
        list->Add(row);
        wchar_t path[160];
        std::swprintf(path, 160, L"D:\\projects\\show_%02d\\sequence_%03d\\shot_%04d\\scenes\\lighting_v%03d.ma", i % 7,
                      i % 113, i, i % 997);
        if (CControlUI* label = pm.FindSubControlByName(row, L"label_path")) label->SetText(path);
        if (CControlUI* label = pm.FindSubControlByName(row, L"label_result")) label->SetText(L"修复成功");
    }
    Pump();
    const double fillMs = Milliseconds(Clock::now() - fillStart);

    std::vector<double> textTimes;
    for (int i = 0; i < rounds; ++i) {
        wchar_t text[200];
        std::swprintf(text, 200, L"正在扫描：D:\\projects\\show_%02d\\sequence_%03d\\shot_%04d\\scenes\\layout_v%03d.ma",
                      i % 7, i % 113, i, i);
        const auto start = Clock::now();
        status->SetText(text);
        Pump();
        textTimes.push_back(Milliseconds(Clock::now() - start));
    }

    const UiRect listRect = list->GetPos();
    POINT wheelAt = {(listRect.left + listRect.right) / 2, (listRect.top + listRect.bottom) / 2};
    ::ClientToScreen(window.hwnd, &wheelAt);
    std::vector<double> scrollTimes;
    for (int i = 0; i < rounds; ++i) {
        // Down, and back up at the end, so that every step really scrolls.
        const int notch = (i / 50) % 2 ? WHEEL_DELTA : -WHEEL_DELTA;
        const auto start = Clock::now();
        window.SendMessage(WM_MOUSEWHEEL, MAKEWPARAM(0, notch), MAKELPARAM(wheelAt.x, wheelAt.y));
        Pump();
        scrollTimes.push_back(Milliseconds(Clock::now() - start));
    }

    std::vector<double> fullTimes;
    const UiSize client = pm.GetClientSize();
    for (int i = 0; i < std::max(5, rounds / 4); ++i) {
        const auto start = Clock::now();
        pm.Invalidate(UiRect{0, 0, client.cx, client.cy});
        Pump();
        fullTimes.push_back(Milliseconds(Clock::now() - start));
    }
    window.DestroyWindow();
    Pump();

    const double presentMs = MeasurePresentOnly(client.cx, client.cy, rounds);
    const double textMs = Median(textTimes);
    const double scrollMs = Median(scrollTimes);
    const double fullMs = Median(fullTimes);
    std::printf("window %dx%d, layered, %d rounds\n", client.cx, client.cy, rounds);
    std::printf("10,000 rows built from the row layout and added: %.0f ms\n", fillMs);
    std::printf("status text change, presented:      %7.2f ms median (%.1fx the bare present)\n", textMs,
                textMs / presentMs);
    std::printf("wheel notch over 10,000 rows:       %7.2f ms median (%.1fx the bare present)\n", scrollMs,
                scrollMs / presentMs);
    std::printf("whole-window repaint, presented:    %7.2f ms median (%.1fx the bare present)\n", fullMs,
                fullMs / presentMs);
    std::printf("bare UpdateLayeredWindow %dx%d:    %7.2f ms median\n", client.cx, client.cy, presentMs);
    return 0;
}
