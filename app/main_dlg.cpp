#include "app/main_dlg.h"

#include <shlobj.h>
#include <shellapi.h>

#include <memory>

#include "app/app_module.h"
#include "scan/scan_worker.h"

namespace {

constexpr UINT kFeedbackStringId = 105;

struct ViewPages {
    int mainPage;
    int controlPage;          // -1: left as it is
    const wchar_t* status;    // null: left as it is
};

constexpr ViewPages kViewPages[] = {
    {0, -1, nullptr},        // VIEW_START
    {1, 0, nullptr},         // VIEW_SCANNING
    {1, 1, L"扫描完成"},     // VIEW_SCAN_DONE
    {1, 0, nullptr},         // VIEW_REPAIRING
    {1, 2, L"完成"},         // VIEW_FINISHED
};

struct RowLook {
    const wchar_t* text;
    UiColor color;
};

constexpr RowLook kRowLooks[] = {
    {L"待修复", 0xFF767676},    // ROW_PENDING
    {L"正在修复", 0xFF767676},  // ROW_REPAIRING
    {L"修复成功", 0xFF00FF00},  // ROW_REPAIRED
    {L"修复失败", 0xFFFF0000},  // ROW_FAILED
    {L"未感染", 0xFF767676},    // ROW_NOT_INFECTED
};

// The row status a repair outcome shows, or -1 for a value that is no outcome.
int RowStatusOfResult(int result) {
    switch (result) {
    case maya::Repaired: return ROW_REPAIRED;
    case maya::RepairFailed: return ROW_FAILED;
    case maya::NotInfected: return ROW_NOT_INFECTED;
    default: return -1;
    }
}

constexpr UINT_PTR kClockTimer = 1;
constexpr UINT kClockInterval = 100;  // ms: the progress row changes at most ten times a second

// The engine's reasons are UTF-8.
std::wstring WideFromUtf8(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

// What the window shows of a file: its real (wide) path, as the walk found it.
std::unique_ptr<ProgressEventData> CopyRecord(const maya::PathString& path, const maya::VirsData* record,
                                              const std::string& reason = {}) {
    auto data = std::make_unique<ProgressEventData>();
    data->path = path;
    data->result = record->result;
    data->reason = reason;
    return data;
}

// Changes a label's text only when it differs, so that an unchanged value costs no paint.
void SetLabelText(CControlUI* label, const std::wstring& text) {
    if (label && label->GetText() != text) label->SetText(text);
}

}  // namespace

LRESULT CMainDlg::OnCreate(UINT /*uMsg*/, WPARAM /*wParam*/, LPARAM /*lParam*/, BOOL& /*bHandled*/) {
    HWND window = hwnd;
    progress.Open(
        [window](unsigned code, ProgressEventData* data) {
            return ::PostMessageW(window, WM_SCAN_PROGRESS, code, reinterpret_cast<LPARAM>(data)) != FALSE;
        },
        [window] { return ::IsWindow(window) != FALSE; });

    // The callbacks run on the worker thread: they copy what they report and post it.
    // The worker repairs each infected file right after reporting it, on its own thread:
    // the repair callbacks, which carry only the narrow record, belong to the file last
    // reported infected.
    CScanWorker& worker = CScanWorker::Instance();
    CScanWorker::Callbacks callbacks;
    callbacks.onScanning = [this](const maya::FileInfo* file, const maya::VirsData*) {
        progress.OfferScanningPath(PROGRESS_SCANNING, file->path);
    };
    callbacks.onInfected = [this](const maya::FileInfo* file, const maya::VirsData* record) {
        repairPath = file->path;
        repairFailure.clear();
        progress.Post(PROGRESS_INFECTED, CopyRecord(repairPath, record));
    };
    callbacks.onScanFinished = [this](const maya::WorkThroughData*) {
        progress.Post(PROGRESS_SCAN_FINISHED, nullptr);
        return true;
    };
    callbacks.onRepairing = [this](const maya::VirsData* record) {
        progress.Post(PROGRESS_REPAIRING, CopyRecord(repairPath, record));
    };
    callbacks.onRepaired = [this](const maya::VirsData* record, maya::RepairedResult) {
        progress.Post(PROGRESS_REPAIRED, CopyRecord(repairPath, record, repairFailure));
    };
    callbacks.onCompleted = [this](const maya::WorkThroughData*) { progress.Post(PROGRESS_COMPLETED, nullptr); };
    // Told why a repair failed just before the repair is reported; other problems (files or
    // folders that could not be read) have no row.
    callbacks.onProblem = [this](const maya::ScanProblem* problem) {
        if (problem->kind == maya::ProblemKind::FailedRepair) repairFailure = problem->reason;
    };
    worker.Init("TavikMaya.log", std::move(callbacks));

    tabMain = dynamic_cast<CTabLayoutUI*>(paintManager.FindControl(L"tab_main"));
    tabScanCtrl = dynamic_cast<CTabLayoutUI*>(paintManager.FindControl(L"tab_scan_ctrl"));
    scanStatLabel = dynamic_cast<CLabelUI*>(paintManager.FindControl(L"label_scan_stat"));
    resultList = dynamic_cast<CListUI*>(paintManager.FindControl(L"list_result"));
    scanCountLabel = dynamic_cast<CLabelUI*>(paintManager.FindControl(L"label_scan_count"));
    scanTimeLabel = dynamic_cast<CLabelUI*>(paintManager.FindControl(L"label_scan_time"));
    if (CControlUI* version = paintManager.FindControl(L"label_version")) {
        version->SetText(version->GetUserData() + L"" TAVIK_VERSION);
    }

    if (CMessageLoop* loop = appModule.GetMessageLoop(::GetCurrentThreadId())) loop->AddMessageFilter(this);
    return 0;
}

LRESULT CMainDlg::OnDestroy(UINT /*uMsg*/, WPARAM /*wParam*/, LPARAM /*lParam*/, BOOL& bHandled) {
    // Closed before the wait: a callback retrying a post would otherwise wait for this
    // thread while this thread waits for the worker.
    progress.Close();
    ::KillTimer(hwnd, kClockTimer);
    CScanWorker::Instance().Shutdown();
    // Messages posted before the worker stopped still own their copies.
    MSG pending;
    while (::PeekMessageW(&pending, hwnd, WM_SCAN_PROGRESS, WM_SCAN_PROGRESS, PM_REMOVE)) {
        delete reinterpret_cast<ProgressEventData*>(pending.lParam);
    }
    if (CMessageLoop* loop = appModule.GetMessageLoop(::GetCurrentThreadId())) loop->RemoveMessageFilter(this);
    ::PostQuitMessage(1);
    bHandled = FALSE;
    return 0;
}

LRESULT CMainDlg::OnTimer(UINT /*uMsg*/, WPARAM wParam, LPARAM /*lParam*/, BOOL& bHandled) {
    if (wParam != kClockTimer) {
        bHandled = FALSE;
        return 0;
    }
    ShowProgress();
    return 0;
}

LRESULT CMainDlg::OnKeyDown(UINT /*uMsg*/, WPARAM wParam, LPARAM /*lParam*/, BOOL& bHandled) {
    // Esc does what the close button does.
    if (wParam != VK_ESCAPE) {
        bHandled = FALSE;
        return 0;
    }
    PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
    return 0;
}

void CMainDlg::ShowProgress() {
    if (scanCountLabel) SetLabelText(scanCountLabel, scanCountLabel->GetUserData() + std::to_wstring(progress.ExaminedCount()));
    if (scanTimeLabel) {
        const auto elapsed = scanClock.Elapsed(CScanClock::Clock::now());
        SetLabelText(scanTimeLabel, scanTimeLabel->GetUserData() + FormatElapsed(elapsed));
    }
}

void CMainDlg::StopClock() {
    scanClock.Stop(CScanClock::Clock::now());
    ::KillTimer(hwnd, kClockTimer);
    ShowProgress();
}

LRESULT CMainDlg::OnScanProgress(UINT /*uMsg*/, WPARAM wParam, LPARAM lParam, BOOL& /*bHandled*/) {
    const std::unique_ptr<ProgressEventData> data(reinterpret_cast<ProgressEventData*>(lParam));
    switch (wParam) {
    case PROGRESS_SCANNING: {
        const std::wstring path = progress.TakeScanningPath();
        if (scanStatLabel) scanStatLabel->SetText(L"正在扫描：" + path);
        break;
    }
    case PROGRESS_INFECTED:
        if (data) SetRowStatus(AddResultRow(data->path), ROW_PENDING);
        break;
    case PROGRESS_SCAN_FINISHED:
        SetView(VIEW_SCAN_DONE);
        break;
    case PROGRESS_REPAIRING:
        if (data) {
            if (scanStatLabel) scanStatLabel->SetText(L"正在修复：" + data->path);
            SetRowStatus(FindResultRow(data->path), ROW_REPAIRING);
        }
        break;
    case PROGRESS_REPAIRED:
        if (data) {
            CControlUI* row = FindResultRow(data->path);
            const int status = RowStatusOfResult(data->result);
            if (status >= 0) SetRowStatus(row, status);
            if (row && status == ROW_FAILED) {
                failureReasons[row] = data->reason.empty() ? std::wstring(L"原因不明") : WideFromUtf8(data->reason);
            }
        }
        break;
    case PROGRESS_COMPLETED:
        StopClock();
        SetView(VIEW_FINISHED);
        break;
    default:
        break;
    }
    return 0;
}

void CMainDlg::Notify(TNotifyUI& msg) {
    if (msg.type == L"windowinit") {
        SetView(VIEW_START);
    } else if (msg.type == L"click") {
        OnClick(msg);
    } else if (msg.type == L"itemselect") {
        OnItemSelect(msg);
    }
}

void CMainDlg::OnItemSelect(TNotifyUI& msg) {
    if (!resultList || msg.sender != resultList || !scanStatLabel) return;
    const auto found = failureReasons.find(resultList->GetItemAt(static_cast<int>(msg.wParam)));
    // The status line says why the selected row's repair failed; any other row gives the
    // line back to the view.
    scanStatLabel->SetText(found != failureReasons.end() ? L"修复失败：" + found->second : viewStatus);
}

void CMainDlg::OnClick(TNotifyUI& msg) {
    CControlUI* sender = msg.sender;
    if (!sender) return;
    const std::wstring& name = sender->GetName();
    CScanWorker& worker = CScanWorker::Instance();
    if (name == L"sysclosebutton" || name == L"btn_completed") {
        // The default window procedure turns the command into WM_CLOSE, as for Alt+F4.
        PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
    } else if (name == L"btn_feedback") {
        const wchar_t* text = nullptr;
        // Length 0 asks for a pointer into the resource itself, of any length.
        const int length = ::LoadStringW(appModule.GetResourceInstance(), kFeedbackStringId,
                                         reinterpret_cast<wchar_t*>(&text), 0);
        if (length > 0 && text) OpenFeedbackPage(std::wstring(text, static_cast<std::size_t>(length)));
    } else if (name == L"btn_scan") {
        StartScan(std::wstring());
    } else if (name == L"btn_scan_custom") {
        if (const std::optional<std::wstring> folder = BrowseForScanFolder()) StartScan(*folder);
    } else if (name == L"btn_scan_pause") {
        worker.Pause();
        scanClock.Pause(CScanClock::Clock::now());
        if (CControlUI* resume = paintManager.FindControl(L"btn_scan_resume")) {
            sender->SetVisible(false);
            resume->SetVisible(true);
        }
    } else if (name == L"btn_scan_resume") {
        worker.Resume();
        scanClock.Resume(CScanClock::Clock::now());
        if (CControlUI* pause = paintManager.FindControl(L"btn_scan_pause")) {
            sender->SetVisible(false);
            pause->SetVisible(true);
        }
    } else if (name == L"btn_scan_stop" || name == L"btn_clean_cancel") {
        worker.Stop();
        StopClock();
        SetView(VIEW_FINISHED);
    } else if (name == L"btn_clean") {
        worker.Resume();
        SetView(VIEW_REPAIRING);
    }
}

void CMainDlg::StartScan(const std::wstring& path) {
    if (resultList) resultList->RemoveAll();
    failureReasons.clear();
    viewStatus.clear();
    progress.ResetExaminedCount();
    scanClock.Start(CScanClock::Clock::now());
    ::SetTimer(hwnd, kClockTimer, kClockInterval, nullptr);
    SetView(VIEW_SCANNING);
    ShowProgress();
    CScanWorker::Instance().Start(path);
}

void CMainDlg::SetView(int view) {
    if (view < VIEW_START || view > VIEW_FINISHED) return;
    const ViewPages& pages = kViewPages[view];
    if (tabMain) tabMain->SelectItem(pages.mainPage);
    if (tabScanCtrl && pages.controlPage >= 0) tabScanCtrl->SelectItem(pages.controlPage);
    if (pages.status) viewStatus = pages.status;
    if (scanStatLabel && pages.status) scanStatLabel->SetText(pages.status);
}

CControlUI* CMainDlg::AddResultRow(const std::wstring& path) {
    if (!resultList) return nullptr;
    const std::wstring rowLayout = resultList->GetAttribute(L"containeritemxml");
    CDialogBuilder builder;
    CControlUI* row = builder.Create(rowLayout, static_cast<IDialogBuilderCallback*>(this), &paintManager, nullptr);
    if (!row) return nullptr;
    row->SetUserData(path);
    // The list owns the row from here on, and frees it if it cannot take it.
    if (!resultList->Add(row)) return nullptr;
    if (CControlUI* label = paintManager.FindSubControlByName(row, L"label_path")) label->SetText(path);
    return row;
}

CControlUI* CMainDlg::FindResultRow(const std::wstring& path) {
    if (!resultList) return nullptr;
    // From the bottom: of two rows with one path, the one added later is found.
    for (int index = resultList->GetCount() - 1; index >= 0; --index) {
        auto* row = dynamic_cast<CListContainerElementUI*>(resultList->GetItemAt(index));
        if (row && row->GetUserData() == path) return row;
    }
    return nullptr;
}

void CMainDlg::SetRowStatus(CControlUI* row, int status) {
    if (!row) return;
    auto* label = dynamic_cast<CLabelUI*>(paintManager.FindSubControlByName(row, L"label_result"));
    if (!label || status < ROW_PENDING || status > ROW_NOT_INFECTED) return;
    label->SetText(kRowLooks[status].text);
    label->SetTextColor(kRowLooks[status].color);
}

void CMainDlg::OpenFeedbackPage(const std::wstring& address) {
    // ShellExecute tells its outcome by its result, a value above 32 on success; the
    // thread's last error is not set reliably.
    const auto opened = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (opened != SE_ERR_NOASSOC) return;
    // No handler for web addresses: the browser that every Windows installation carries.
    wchar_t programFiles[MAX_PATH] = {};
    ::SHGetSpecialFolderPathW(nullptr, programFiles, CSIDL_PROGRAM_FILES, FALSE);
    const std::wstring browser = L"\"" + std::wstring(programFiles) + L"\\Internet Explorer\\iexplore.exe\"";
    ::ShellExecuteW(nullptr, L"open", browser.c_str(), address.c_str(), nullptr, SW_SHOWNORMAL);
}

std::optional<std::wstring> CMainDlg::BrowseForScanFolder() {
    wchar_t displayName[MAX_PATH] = {};
    BROWSEINFOW browse = {};
    browse.hwndOwner = hwnd;
    browse.pidlRoot = nullptr;
    browse.pszDisplayName = displayName;
    browse.lpszTitle = L"";
    browse.ulFlags = BIF_RETURNONLYFSDIRS;
    PIDLIST_ABSOLUTE picked = ::SHBrowseForFolderW(&browse);
    if (!picked) return std::nullopt;
    wchar_t path[MAX_PATH] = {};
    const bool isFolder = ::SHGetPathFromIDListW(picked, path) != FALSE;
    ::CoTaskMemFree(picked);
    if (!isFolder) return std::nullopt;
    return std::wstring(path);
}
