// The program's one window: starts, pauses, resumes and stops the scan worker and
// shows what it finds.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <string>

#include "app/progress_channel.h"
#include "app/scan_clock.h"
#include "kit/frame_wnd.h"

// Scan progress, posted by the worker's callbacks; wParam is a ProgressEvent and
// lParam a ProgressEventData that the window frees (null for events without data).
constexpr UINT WM_SCAN_PROGRESS = WM_USER + 1;

enum ProgressEvent : unsigned {
    PROGRESS_SCANNING = 0,
    PROGRESS_INFECTED = 1,
    PROGRESS_SCAN_FINISHED = 2,
    PROGRESS_REPAIRING = 3,
    PROGRESS_REPAIRED = 4,
    PROGRESS_COMPLETED = 5,
};

enum MainView : int {
    VIEW_START = 0,
    VIEW_SCANNING = 1,
    VIEW_SCAN_DONE = 2,
    VIEW_REPAIRING = 3,
    VIEW_FINISHED = 4,
};

enum RowStatus : int {
    ROW_PENDING = 0,
    ROW_REPAIRING = 1,
    ROW_REPAIRED = 2,
    ROW_FAILED = 3,
    ROW_NOT_INFECTED = 4,
};

class CMainDlg : public CDuiFrameWndImpl<CMainDlg> {
    using Frame = CDuiFrameWndImpl<CMainDlg>;

public:
    DECLARE_WND_CLASS_EX(L"TavikMaya", 0x000B, COLOR_WINDOW)

    BEGIN_MSG_MAP(CMainDlg)
    CHAIN_MSG_MAP(Frame)
    MESSAGE_HANDLER(WM_CREATE, OnCreate)
    MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
    MESSAGE_HANDLER(WM_SCAN_PROGRESS, OnScanProgress)
    MESSAGE_HANDLER(WM_TIMER, OnTimer)
    MESSAGE_HANDLER(WM_KEYDOWN, OnKeyDown)
    END_MSG_MAP()

    CMainDlg() = default;
    ~CMainDlg() override = default;

    virtual const wchar_t* GetSkinFile() { return L"dlg_main.xml"; }

    void Notify(TNotifyUI& msg) override;

    void SetView(int view);
    CControlUI* AddResultRow(const std::wstring& path);
    CControlUI* FindResultRow(const std::wstring& path);
    void SetRowStatus(CControlUI* row, int status);
    static void OpenFeedbackPage(const std::wstring& address);
    std::optional<std::wstring> BrowseForScanFolder();

private:
    LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnScanProgress(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnTimer(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnKeyDown(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    // The progress row: files examined so far and the time run, paused time left out.
    void ShowProgress();
    void StopClock();
    // A selected row whose repair failed says why in the status line.
    void OnItemSelect(TNotifyUI& msg);
    void OnClick(TNotifyUI& msg);
    void StartScan(const std::wstring& path);

    CTabLayoutUI* tabMain = nullptr;
    CTabLayoutUI* tabScanCtrl = nullptr;
    CLabelUI* scanStatLabel = nullptr;
    CLabelUI* scanCountLabel = nullptr;
    CLabelUI* scanTimeLabel = nullptr;
    CListUI* resultList = nullptr;
    CProgressChannel progress;
    CScanClock scanClock;
    std::map<const CControlUI*, std::wstring> failureReasons;  // rows whose repair failed
    std::wstring viewStatus;  // the status text of the view, shown again when a row is let go
    // Worker thread only: the infected file being repaired and why its repair failed.
    maya::PathString repairPath;
    std::string repairFailure;
};
