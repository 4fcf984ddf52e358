// The window layer: message maps, window objects, the message loop and the module.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kit/window_layer.h"

namespace {

// Every handler, filter and window in this file appends to this one list; each test clears it just
// before the step whose order it checks.
std::vector<std::string> trace;  // what the handlers saw, in order

// A base template with a map of its own, as the frame templates are.
template <class T>
class CBaseWindowT : public CWindowImpl<T> {
public:
    // The base map answers WM_USER + 10 by clearing bHandled, so dispatch goes on into the derived
    // map. It answers WM_USER + 11 with bHandled left set, so the derived handler for that message
    // is never reached.
    BEGIN_MSG_MAP(CBaseWindowT)
    MESSAGE_HANDLER(WM_USER + 10, OnPassOn)
    MESSAGE_HANDLER(WM_USER + 11, OnTake)
    END_MSG_MAP()

    LRESULT OnPassOn(UINT, WPARAM, LPARAM, BOOL& bHandled) {
        trace.push_back("base passes on");
        // With bHandled cleared, the 5 returned here is not the result: the chained map carries on
        // to CTestWindow's own entry, whose 9 is what SendMessageW returns.
        bHandled = FALSE;
        return 5;
    }
    LRESULT OnTake(UINT, WPARAM, LPARAM, BOOL&) {
        trace.push_back("base takes");
        // bHandled stays as the map set it, so dispatch ends here and SendMessageW returns 7 even
        // though CTestWindow also lists WM_USER + 11.
        return 7;
    }
};

// Chains to the base first, then handles what the base left, as the program's windows do.
class CTestWindow : public CBaseWindowT<CTestWindow> {
    using Base = CBaseWindowT<CTestWindow>;

public:
    DECLARE_WND_CLASS_EX(L"KitAtlTestWindow", CS_DBLCLKS, COLOR_WINDOW)

    BEGIN_MSG_MAP(CTestWindow)
    CHAIN_MSG_MAP(Base)
    MESSAGE_HANDLER(WM_CREATE, OnCreate)
    MESSAGE_HANDLER(WM_USER + 10, OnOwn)
    MESSAGE_HANDLER(WM_USER + 11, OnOwn)
    END_MSG_MAP()

    void* createParam = nullptr;
    // Bumped by OnFinalMessage; the test expects 0 while the window lives and exactly 1 after
    // DestroyWindow.
    int finalMessages = 0;
    // The handle OnFinalMessage received, kept so the test can compare it with the handle that was
    // destroyed.
    HWND finalWindow = nullptr;

    // Reached through the window procedure after WM_NCDESTROY.
    void OnFinalMessage(HWND hWnd) override {
        ++finalMessages;
        finalWindow = hWnd;
    }

    HWND CreateTest(void* param) {
        // A 300 by 200 popup at (10, 20); the exact placement does not matter to these tests.
        RECT rc = {10, 20, 310, 220};
        // param travels as the creation parameter, so WM_CREATE finds it in
        // CREATESTRUCTW::lpCreateParams.
        return Create(nullptr, &rc, L"", WS_POPUP, 0, nullptr, param);
    }

    LRESULT OnCreate(UINT, WPARAM, LPARAM lParam, BOOL&) {
        // Recorded so the test can check that the layer hands the caller's pointer through
        // unchanged.
        createParam = reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams;
        return 0;
    }
    LRESULT OnOwn(UINT, WPARAM, LPARAM, BOOL&) {
        trace.push_back("derived");
        return 9;
    }
};

TEST(WindowLayerWindow, MessagesChainBaseFirstAndTheObjectLivesUntilTheLastMessage) {
    CTestWindow window;
    int param = 0;
    ASSERT_NE(window.CreateTest(&param), nullptr);
    HWND hWnd = window.hwnd;
    EXPECT_EQ(window.createParam, &param);  // lpCreateParams is the caller's, not the object
    // FromHandle must map the live handle back to this very object.
    EXPECT_EQ(CTestWindow::FromHandle(hWnd), &window);

    trace.clear();
    // WM_USER + 10: the base records "base passes on" and lets go, then the derived handler
    // records "derived" and its 9 is returned.
    EXPECT_EQ(::SendMessageW(hWnd, WM_USER + 10, 0, 0), 9);
    // WM_USER + 11: the base takes it and returns 7, adding only "base takes" to the trace.
    EXPECT_EQ(::SendMessageW(hWnd, WM_USER + 11, 0, 0), 7);
    EXPECT_EQ(trace, (std::vector<std::string>{"base passes on", "derived", "base takes"}));

    EXPECT_EQ(window.finalMessages, 0);
    ::DestroyWindow(hWnd);
    // DestroyWindow delivers WM_NCDESTROY before it returns, so OnFinalMessage has already run
    // once by the next line.
    EXPECT_EQ(window.finalMessages, 1);
    EXPECT_EQ(window.finalWindow, hWnd);
    // After the final message the object no longer holds the destroyed handle.
    EXPECT_EQ(window.hwnd, nullptr);
}

// Records every message it is offered at or above WM_APP. It consumes only the one message number
// given to the constructor.
class CRecordingFilter : public CMessageFilter {
public:
    CRecordingFilter(const char* filterName, UINT consumes) : name(filterName), consumed(consumes) {}
    BOOL PreTranslateMessage(MSG* msg) override {
        // Messages below WM_APP pass untouched and unrecorded, so the trace holds only the test's
        // own posts.
        if (msg->message < WM_APP) return FALSE;
        trace.push_back(name + " sees " + std::to_string(msg->message - WM_APP));
        // TRUE for the consumed number stops that message there. The test expects it to reach
        // neither an older filter nor the window.
        return msg->message == consumed;
    }
    std::string name;
    UINT consumed;
};

class CCountingIdle : public CIdleHandler {
public:
    BOOL OnIdle() override {
        // The number of idle rounds; the test requires at least one.
        ++calls;
        // The first idle round posts the messages, so they arrive in an empty queue.
        if (calls == 1) {
            ::PostMessageW(target, WM_APP + 1, 0, 0);
            ::PostMessageW(target, WM_APP + 2, 0, 0);
            ::PostQuitMessage(42);
        }
        return FALSE;
    }
    HWND target = nullptr;
    int calls = 0;
};

// Counts what reaches the window procedure, i.e. what the loop dispatched.
class CSinkWindow : public CWindowImpl<CSinkWindow> {
public:
    DECLARE_WND_CLASS_EX(L"KitAtlTestSink", 0, COLOR_WINDOW)
    BEGIN_MSG_MAP(CSinkWindow)
    if (uMsg >= WM_APP) {
        trace.push_back("dispatched " + std::to_string(uMsg - WM_APP));
        return TRUE;
    }
    END_MSG_MAP()
};

// Two filters each consume a different message, and the idle handler posts both messages and then
// the quit. Whatever a filter takes must never reach the sink.
TEST(WindowLayerMessageLoop, IdleThenFiltersNewestFirstAndOnlyUnconsumedMessagesAreDispatched) {
    CSinkWindow sink;
    // HWND_MESSAGE makes a message-only window, which can receive posts without ever being shown.
    ASSERT_NE(sink.Create(HWND_MESSAGE, nullptr, L"", 0), nullptr);
    CMessageLoop loop;
    CRecordingFilter older("older", WM_APP + 2);
    CRecordingFilter newer("newer", WM_APP + 1);
    CCountingIdle idle;
    idle.target = sink.hwnd;
    EXPECT_TRUE(loop.AddMessageFilter(&older));
    EXPECT_TRUE(loop.AddMessageFilter(&newer));
    EXPECT_TRUE(loop.AddIdleHandler(&idle));

    trace.clear();
    // Run returns the exit code that PostQuitMessage(42) put into WM_QUIT.
    EXPECT_EQ(loop.Run(), 42);
    // Message 1 is offered to "newer" first, which consumes it, so "older" never sees it. Message
    // 2 passes "newer" and is consumed by "older". Nothing is dispatched.
    EXPECT_EQ(trace, (std::vector<std::string>{"newer sees 1", "newer sees 2", "older sees 2"}));
    // At least, not exactly, because the loop may go idle more than once before the quit arrives.
    EXPECT_GE(idle.calls, 1);

    // Without filters everything is dispatched.
    EXPECT_TRUE(loop.RemoveMessageFilter(&newer));
    // Removing a filter a second time fails, because it is no longer registered.
    EXPECT_FALSE(loop.RemoveMessageFilter(&newer));
    EXPECT_TRUE(loop.RemoveMessageFilter(&older));
    EXPECT_TRUE(loop.RemoveIdleHandler(&idle));
    trace.clear();
    ::PostMessageW(sink.hwnd, WM_APP + 3, 0, 0);
    ::PostQuitMessage(1);
    // No idle handler posts here, so the message and the quit are posted by hand before Run
    // starts.
    EXPECT_EQ(loop.Run(), 1);
    // With every filter removed, message 3 reaches the window procedure.
    EXPECT_EQ(trace, (std::vector<std::string>{"dispatched 3"}));
    sink.DestroyWindow();
}

// The module keeps at most one message loop per thread and looks loops up by thread id. Term drops
// every thread's loop at once.
TEST(WindowLayerAppModule, OneMessageLoopPerThread) {
    CAppModule module;
    EXPECT_EQ(module.Init(::GetModuleHandleW(nullptr)), S_OK);
    EXPECT_EQ(module.GetModuleInstance(), ::GetModuleHandleW(nullptr));
    CMessageLoop mine, second, theirs;
    EXPECT_TRUE(module.AddMessageLoop(&mine));
    // A second loop on the same thread is refused, and the first stays registered.
    EXPECT_FALSE(module.AddMessageLoop(&second));
    EXPECT_EQ(module.GetMessageLoop(), &mine);

    DWORD otherThread = 0;
    // Preset to a non-null loop, so the later null check proves the other thread really looked and
    // found nothing.
    CMessageLoop* seenThere = &second;
    std::thread other([&] {
        otherThread = ::GetCurrentThreadId();
        seenThere = module.GetMessageLoop();
        module.AddMessageLoop(&theirs);
    });
    other.join();
    EXPECT_EQ(seenThere, nullptr);
    // The loop registered on the other thread stays reachable by that thread's id after the thread
    // has ended.
    EXPECT_EQ(module.GetMessageLoop(otherThread), &theirs);
    EXPECT_EQ(module.GetMessageLoop(), &mine);

    // RemoveMessageLoop acts only on the calling thread's loop, so the second call finds nothing
    // to remove.
    EXPECT_TRUE(module.RemoveMessageLoop());
    EXPECT_FALSE(module.RemoveMessageLoop());
    EXPECT_EQ(module.GetMessageLoop(), nullptr);
    EXPECT_EQ(module.GetMessageLoop(otherThread), &theirs);
    // Term also drops the other thread's loop, which RemoveMessageLoop on this thread left in
    // place.
    module.Term();
    EXPECT_EQ(module.GetMessageLoop(otherThread), nullptr);
}

TEST(WindowLayerWindow, CenterWindowWithoutOwnerCentresOnTheWorkArea) {
    CSinkWindow window;
    // Odd sizes make the expected origin depend on integer division. For a work area running from
    // 0 to 1920 wide, left = (0 + 1920 - 301) / 2 = 809.
    RECT rc = {0, 0, 301, 201};
    ASSERT_NE(window.Create(nullptr, &rc, L"", WS_POPUP), nullptr);
    ASSERT_TRUE(window.CenterWindow());
    MONITORINFO info = {};
    info.cbSize = sizeof(info);
    ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromWindow(window.hwnd, MONITOR_DEFAULTTONEAREST), &info));
    RECT placed;
    window.GetWindowRect(&placed);
    EXPECT_EQ(placed.right - placed.left, 301);
    EXPECT_EQ(placed.bottom - placed.top, 201);
    // With no owner the window is centred on the work area of its nearest monitor, and its size is
    // unchanged.
    EXPECT_EQ(placed.left, (info.rcWork.left + info.rcWork.right - 301) / 2);
    EXPECT_EQ(placed.top, (info.rcWork.top + info.rcWork.bottom - 201) / 2);
    window.DestroyWindow();
}

}  // namespace
