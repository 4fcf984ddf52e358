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

// The walk made the narrow path in the thread's ANSI code page; the same page brings it back.
std::wstring WideFromNarrow(const std::string& narrow) {
    if (narrow.empty()) return {};
    const int size = static_cast<int>(narrow.size());
    const int length = ::MultiByteToWideChar(CP_THREAD_ACP, 0, narrow.data(), size, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_THREAD_ACP, 0, narrow.data(), size, wide.data(), length);
    return wide;
}

std::unique_ptr<ProgressEventData> CopyRecord(const maya::VirsData* record) {
    auto data = std::make_unique<ProgressEventData>();
    data->path = record->path;
    data->result = record->result;
    return data;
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
    CScanWorker::Instance().Init(
        "TavikMaya.log",
        [this](const maya::FileInfo*, const maya::VirsData* record) {
            progress.OfferScanningPath(PROGRESS_SCANNING, record->path);
        },
        [this](const maya::FileInfo*, const maya::VirsData* record) {
            progress.Post(PROGRESS_INFECTED, CopyRecord(record));
        },
        [this](const maya::WorkThroughData*) {
            progress.Post(PROGRESS_SCAN_FINISHED, nullptr);
            return true;
        },
        [this](const maya::VirsData* record) { progress.Post(PROGRESS_REPAIRING, CopyRecord(record)); },
        [this](const maya::VirsData* record, maya::RepairedResult) {
            progress.Post(PROGRESS_REPAIRED, CopyRecord(record));
        },
        [this](const maya::WorkThroughData*) { progress.Post(PROGRESS_COMPLETED, nullptr); });

    tabMain = dynamic_cast<CTabLayoutUI*>(paintManager.FindControl(L"tab_main"));
    tabScanCtrl = dynamic_cast<CTabLayoutUI*>(paintManager.FindControl(L"tab_scan_ctrl"));
    scanStatLabel = dynamic_cast<CLabelUI*>(paintManager.FindControl(L"label_scan_stat"));
    resultList = dynamic_cast<CListUI*>(paintManager.FindControl(L"list_result"));

    if (CMessageLoop* loop = appModule.GetMessageLoop(::GetCurrentThreadId())) loop->AddMessageFilter(this);
    return 0;
}

LRESULT CMainDlg::OnDestroy(UINT /*uMsg*/, WPARAM /*wParam*/, LPARAM /*lParam*/, BOOL& bHandled) {
    // Closed before the wait: a callback retrying a post would otherwise wait for this
    // thread while this thread waits for the worker.
    progress.Close();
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

LRESULT CMainDlg::OnScanProgress(UINT /*uMsg*/, WPARAM wParam, LPARAM lParam, BOOL& /*bHandled*/) {
    const std::unique_ptr<ProgressEventData> data(reinterpret_cast<ProgressEventData*>(lParam));
    switch (wParam) {
    case PROGRESS_SCANNING: {
        const std::wstring path = WideFromNarrow(progress.TakeScanningPath());
        if (scanStatLabel) scanStatLabel->SetText(L"正在扫描：" + path);
        break;
    }
    case PROGRESS_INFECTED:
        if (data) SetRowStatus(AddResultRow(WideFromNarrow(data->path)), ROW_PENDING);
        break;
    case PROGRESS_SCAN_FINISHED:
        SetView(VIEW_SCAN_DONE);
        break;
    case PROGRESS_REPAIRING:
        if (data) {
            const std::wstring path = WideFromNarrow(data->path);
            if (scanStatLabel) scanStatLabel->SetText(L"正在修复：" + path);
            SetRowStatus(FindResultRow(path), ROW_REPAIRING);
        }
        break;
    case PROGRESS_REPAIRED:
        if (data) {
            const int status = RowStatusOfResult(data->result);
            if (status >= 0) SetRowStatus(FindResultRow(WideFromNarrow(data->path)), status);
        }
        break;
    case PROGRESS_COMPLETED:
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
    }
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
        if (CControlUI* resume = paintManager.FindControl(L"btn_scan_resume")) {
            sender->SetVisible(false);
            resume->SetVisible(true);
        }
    } else if (name == L"btn_scan_resume") {
        worker.Resume();
        if (CControlUI* pause = paintManager.FindControl(L"btn_scan_pause")) {
            sender->SetVisible(false);
            pause->SetVisible(true);
        }
    } else if (name == L"btn_scan_stop" || name == L"btn_clean_cancel") {
        worker.Stop();
        SetView(VIEW_FINISHED);
    } else if (name == L"btn_clean") {
        worker.Resume();
        SetView(VIEW_REPAIRING);
    }
}

void CMainDlg::StartScan(const std::wstring& path) {
    if (resultList) resultList->RemoveAll();
    SetView(VIEW_SCANNING);
    CScanWorker::Instance().Start(path);
}

void CMainDlg::SetView(int view) {
    if (view < VIEW_START || view > VIEW_FINISHED) return;
    const ViewPages& pages = kViewPages[view];
    if (tabMain) tabMain->SelectItem(pages.mainPage);
    if (tabScanCtrl && pages.controlPage >= 0) tabScanCtrl->SelectItem(pages.controlPage);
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
