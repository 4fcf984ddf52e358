// What the kit's tests share: a render target that records, scratch folders for layouts,
// a stored ZIP writer, and a reduced copy of the main window's layouts.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kit/controls.h"
#include "kit/dialog_builder.h"
#include "kit/paint_manager.h"
#include "kit/render.h"

namespace kit_test {

namespace fs = std::filesystem;

struct DrawCall {
    enum Kind { kFill, kImage, kText } kind = kFill;
    std::wstring file;   // kImage
    std::wstring text;   // kText
    kit::UiRect source;  // kImage
    kit::UiRect rect;    // destination
    kit::UiRect clip;    // the clip in force
    kit::UiColor color = 0;
    int fontSize = 0;
    unsigned style = 0;
};

// Records every call; text is 7 pixels per character and a line is the font size plus 4.
class RecordingTarget : public kit::IRenderTarget {
public:
    static constexpr int kCharWidth = 7;

    std::map<std::wstring, kit::UiSize> images;  // the images that "decode"
    std::vector<DrawCall> calls;

    void FillRect(const kit::UiRect& rect, kit::UiColor color) override {
        DrawCall call;
        call.kind = DrawCall::kFill;
        call.rect = rect;
        call.clip = Clip();
        call.color = color;
        calls.push_back(call);
    }
    bool GetImageSize(const std::wstring& file, kit::UiColor, kit::UiSize* size) override {
        const auto it = images.find(file);
        if (it == images.end()) return false;
        *size = it->second;
        return true;
    }
    void DrawImage(const std::wstring& file, kit::UiColor, const kit::UiRect& source, const kit::UiRect& dest) override {
        DrawCall call;
        call.kind = DrawCall::kImage;
        call.file = file;
        call.source = source;
        call.rect = dest;
        call.clip = Clip();
        calls.push_back(call);
    }
    int MeasureTextWidth(const std::wstring& text, const kit::UiFont&) override {
        return kCharWidth * static_cast<int>(text.size());
    }
    int GetLineHeight(const kit::UiFont& font) override { return font.size + 4; }
    void DrawText(const std::wstring& text, const kit::UiFont& font, kit::UiColor color, const kit::UiRect& rect,
                  unsigned style) override {
        DrawCall call;
        call.kind = DrawCall::kText;
        call.text = text;
        call.rect = rect;
        call.clip = Clip();
        call.color = color;
        call.fontSize = font.size;
        call.style = style;
        calls.push_back(call);
    }
    void PushClip(const kit::UiRect& rect) override {
        clips.push_back(clips.empty() ? rect : kit::IntersectRect(clips.back(), rect));
    }
    void PopClip() override { clips.pop_back(); }

    int ClipDepth() const { return static_cast<int>(clips.size()); }
    std::vector<DrawCall> Of(DrawCall::Kind kind) const {
        std::vector<DrawCall> out;
        for (const DrawCall& call : calls) {
            if (call.kind == kind) out.push_back(call);
        }
        return out;
    }
    const DrawCall* FindText(const std::wstring& text) const {
        for (const DrawCall& call : calls) {
            if (call.kind == DrawCall::kText && call.text == text) return &call;
        }
        return nullptr;
    }

private:
    kit::UiRect Clip() const { return clips.empty() ? kit::UiRect{-100000, -100000, 100000, 100000} : clips.back(); }
    std::vector<kit::UiRect> clips;
};

// A fresh folder, removed with its content.
class ScratchDir {
public:
    ScratchDir() {
        static int serial = 0;
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = fs::temp_directory_path() /
                ("kit_test_" + std::to_string(stamp) + "_" + std::to_string(++serial));
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }
    // Writes a file and returns its full path as the kit takes file names.
    std::wstring Write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ / name, std::ios::binary) << content;
        return (path_ / name).wstring();
    }

private:
    fs::path path_;
};

// A ZIP of stored entries, as the skin package is packed.
inline std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto put16 = [](std::string* out, std::uint32_t v) {
        out->push_back(static_cast<char>(v & 0xFF));
        out->push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    auto put32 = [&](std::string* out, std::uint32_t v) {
        put16(out, v & 0xFFFF);
        put16(out, v >> 16);
    };
    std::string zip, central;
    for (const auto& [name, content] : entries) {
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
        const auto offset = static_cast<std::uint32_t>(zip.size());
        const auto size = static_cast<std::uint32_t>(content.size());
        const auto nameLength = static_cast<std::uint32_t>(name.size());
        put32(&zip, 0x04034b50);
        put16(&zip, 10);
        put16(&zip, 0);
        put16(&zip, 0);
        put32(&zip, 0);
        put32(&zip, crc);
        put32(&zip, size);
        put32(&zip, size);
        put16(&zip, nameLength);
        put16(&zip, 0);
        zip += name + content;
        put32(&central, 0x02014b50);
        put16(&central, 10);
        put16(&central, 10);
        put16(&central, 0);
        put16(&central, 0);
        put32(&central, 0);
        put32(&central, crc);
        put32(&central, size);
        put32(&central, size);
        put16(&central, nameLength);
        put16(&central, 0);
        put16(&central, 0);
        put16(&central, 0);
        put16(&central, 0);
        put32(&central, 0x20);
        put32(&central, offset);
        central += name;
    }
    const auto centralOffset = static_cast<std::uint32_t>(zip.size());
    zip += central;
    put32(&zip, 0x06054b50);
    put16(&zip, 0);
    put16(&zip, 0);
    put16(&zip, static_cast<std::uint32_t>(entries.size()));
    put16(&zip, static_cast<std::uint32_t>(entries.size()));
    put32(&zip, static_cast<std::uint32_t>(central.size()));
    put32(&zip, centralOffset);
    put16(&zip, 0);
    return zip;
}

// Collects notifications.
class NotifyLog : public INotifyUI {
public:
    struct Entry {
        std::wstring type;
        CControlUI* sender;
    };
    std::vector<Entry> entries;
    void Notify(TNotifyUI& msg) override { entries.push_back(Entry{msg.sType, msg.pSender}); }
    int Count(const std::wstring& type, CControlUI* sender = nullptr) const {
        return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.type == type && (sender == nullptr || e.sender == sender);
        }));
    }
};

// The images the main window names, at their sizes.
inline void AddMainWindowImages(RecordingTarget* target) {
    target->images = {{L"bk_border_opaque.png", {176, 176}}, {L"logo_20.png", {20, 23}},
                      {L"logo_140.png", {140, 140}},        {L"icon_scan.png", {71, 60}},
                      {L"btn_orange_r_26.png", {104, 26}},  {L"btn_sysclose.png", {180, 24}},
                      {L"list_header.png", {36, 38}},       {L"scrollbar.png", {70, 178}}};
}

// A reduced copy of the main window layout: every band, page and named control that the
// window relies on, with the positions, sizes, styles and defaults of the real one.
inline const std::string kMainLayout = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="708,477" caption="13,8,695,63" layeredimage="file='bk_border_opaque.png' corner='13,8,13,18'">
	<Font id="120" name="微软雅黑" size="12"/>
	<Font id="140" name="微软雅黑" size="14"/>
	<Font id="160" name="微软雅黑" size="16"/>
	<Default name="VScrollBar" value="button1normalimage=&quot;file='scrollbar.png' source='0,90,16,106' mask='#FFFF00FF'&quot; button1hotimage=&quot;file='scrollbar.png' source='18,90,34,106' mask='#FFFF00FF'&quot; button1pushedimage=&quot;file='scrollbar.png' source='36,90,52,106' mask='#FFFF00FF'&quot; button2normalimage=&quot;file='scrollbar.png' source='0,108,16,124' mask='#FFFF00FF'&quot; thumbnormalimage=&quot;file='scrollbar.png' source='0,126,16,142' mask='#FFFF00FF' corner='8,4,8,4'&quot; thumbpushedimage=&quot;file='scrollbar.png' source='36,126,52,142' mask='#FFFF00FF' corner='8,4,8,4'&quot; railnormalimage=&quot;file='scrollbar.png' source='0,144,16,160' mask='#FFFF00FF' corner='8,4,8,4'&quot; bknormalimage=&quot;file='scrollbar.png' source='0,162,16,178' mask='#FFFF00FF' corner='8,4,8,4'&quot;"/>
	<Style name="s_listheader_bk" value="bkimage=&quot;file='list_header.png' source='0,0,12,38'&quot;"/>
	<Style name="s_btn_orange_r_26" value="textcolor=&quot;#FFFFFFFF&quot; normalimage=&quot;file='btn_orange_r_26.png' source='0,0,26,26' corner='2,2,2,2'&quot; hotimage=&quot;file='btn_orange_r_26.png' source='26,0,52,26' corner='2,2,2,2'&quot; pushedimage=&quot;file='btn_orange_r_26.png' source='52,0,78,26' corner='2,2,2,2'&quot; disabledimage=&quot;file='btn_orange_r_26.png' source='78,0,104,26' corner='2,2,2,2'&quot;"/>
	<Style name="s_btn_text" value="textcolor=&quot;#FFE67200&quot; hottextcolor=&quot;#FFFF952D&quot; pushedtextcolor=&quot;#FFC26102&quot;"/>
	<Style name="s_btn_sysclose" value="normalimage=&quot;file='btn_sysclose.png' source='0,0,36,24'&quot; hotimage=&quot;file='btn_sysclose.png' source='36,0,72,24'&quot; pushedimage=&quot;file='btn_sysclose.png' source='72,0,108,24'&quot;"/>
	<VerticalLayout inset="13,8,13,18">
		<HorizontalLayout height="55">
			<Label float="true" pos="23,15,43,38" bkimage="logo_20.png"/>
			<Label name="label_title" float="true" pos="50,12,254,42" font="140" align="left" textcolor="#FF424242" text="Tavik“Oskerel”病毒专杀工具"/>
			<Button name="sysclosebutton" float="true" pos="635,15,671,39" style="s_btn_sysclose"/>
		</HorizontalLayout>
		<TabLayout name="tab_main" height="345" inset="23,0,23,0" selectedid="0">
			<VerticalLayout>
				<Label float="true" pos="248,56,388,196" bkimage="logo_140.png"/>
				<Text name="label_product" float="true" pos="0,196,646,236" font="160" align="center" singleline="false" textcolor="#FF424242" text="“Oskerel”病毒专杀工具"/>
				<HorizontalLayout inset="0,250,0,0" childpadding="10">
					<Control/>
					<Button name="btn_scan" width="150" height="40" font="160" style="s_btn_orange_r_26" text="开始扫描"/>
					<Button name="btn_scan_custom" width="150" height="40" font="160" style="s_btn_orange_r_26" text="自定义扫描"/>
					<Control/>
				</HorizontalLayout>
			</VerticalLayout>
			<VerticalLayout>
				<HorizontalLayout height="81">
					<Label float="true" pos="0,10,71,70" bkimage="icon_scan.png"/>
					<VerticalLayout float="true" pos="90,0,490,81">
						<Label name="label_scan_stat" float="true" pos="0,0,400,30" font="140" textcolor="#FF424242" pathellipsis="true" text="正在初始化引擎..."/>
						<HorizontalLayout float="true" pos="0,56,400,76" visible="false">
							<Label name="label_scan_count" font="120" textcolor="#FF767676" text="已扫描对象：0" userdata="已扫描对象："/>
							<Control/>
							<Label name="label_scan_time" font="120" textcolor="#FF767676" text="总计用时：00:00:00" userdata="总计用时："/>
						</HorizontalLayout>
					</VerticalLayout>
					<TabLayout name="tab_scan_ctrl" float="true" pos="500,0,646,81" selectedid="0">
						<HorizontalLayout>
							<Button name="btn_scan_pause" float="true" pos="12,11,88,42" font="120" style="s_btn_orange_r_26" text="暂停"/>
							<Button name="btn_scan_resume" float="true" pos="12,11,88,42" font="120" style="s_btn_orange_r_26" text="继续" visible="false"/>
							<Button name="btn_scan_stop" float="true" pos="98,11,146,42" font="120" style="s_btn_text" text="停止"/>
						</HorizontalLayout>
						<HorizontalLayout>
							<Button name="btn_clean" float="true" pos="12,11,88,42" font="120" style="s_btn_orange_r_26" text="立即处理"/>
							<Button name="btn_clean_cancel" float="true" pos="98,11,146,42" font="120" style="s_btn_text" text="忽略"/>
						</HorizontalLayout>
						<HorizontalLayout>
							<Button name="btn_completed" float="true" pos="12,11,88,42" font="120" style="s_btn_orange_r_26" text="完成"/>
						</HorizontalLayout>
					</TabLayout>
				</HorizontalLayout>
				<List name="list_result" height="264" containeritemxml="item_vlist_scan.xml" vscrollbar="true" itemhotbkcolor="#FFFFF4E5" itemselectedbkcolor="#FFFFF4E5">
					<ListHeader height="36" style="s_listheader_bk">
						<Label width="440" text="文件" textpadding="5,0,5,0" font="120" textcolor="#FF767676"/>
						<Label width="93" text="结果" textpadding="5,0,5,0" font="120" textcolor="#FF767676"/>
					</ListHeader>
				</List>
			</VerticalLayout>
		</TabLayout>
		<VerticalLayout height="51" inset="23,0,23,0">
			<Label height="1" bkcolor="#FFEDEDED"/>
			<HorizontalLayout height="50">
				<Label name="label_version" font="120" textcolor="#FF767676" userdata="当前版本:"/>
				<Control/>
				<Button name="btn_feedback" style="s_btn_text" font="120" text="问题反馈"/>
			</HorizontalLayout>
		</VerticalLayout>
	</VerticalLayout>
</Window>
)";

inline const std::string kRowLayout = R"(<?xml version="1.0" encoding="utf-8"?>
<Window>
	<ListContainerElement height="36" mouse="false">
		<HorizontalLayout>
			<Label name="label_path" width="440" font="120" textcolor="#FF767676" textpadding="5,0,5,0" pathellipsis="true"/>
			<Label name="label_result" width="93" font="120" textcolor="#FF767676" textpadding="5,0,5,0" endellipsis="true"/>
		</HorizontalLayout>
	</ListContainerElement>
</Window>
)";

// The main window built from the reduced layout in a package, laid out at its size, as the
// frame does it. The package is the process's while the object lives.
class MainWindow {
public:
    MainWindow() {
        CPaintManagerUI::ResetResourceZip();
        CPaintManagerUI::SetResourceZip(package.data(), package.size());
        CDialogBuilder builder;
        root = builder.Create(L"dlg_main.xml", nullptr, nullptr, &manager, nullptr);
        manager.AttachDialog(root);
        manager.AddNotifier(&log);
        manager.UpdateLayout();
        list = dynamic_cast<CListUI*>(manager.FindControl(L"list_result"));
        tabMain = dynamic_cast<CTabLayoutUI*>(manager.FindControl(L"tab_main"));
        if (list != nullptr) rowFile = list->GetAttribute(L"containeritemxml");
    }
    ~MainWindow() { CPaintManagerUI::ResetResourceZip(); }
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;
    // One row as the window adds it: built from the row layout, appended, its path set.
    CControlUI* AddRow(const std::wstring& path) {
        CDialogBuilder builder;
        CControlUI* row = builder.Create(rowFile, nullptr, nullptr, &manager, nullptr);
        if (row == nullptr || !list->Add(row)) return nullptr;
        row->SetUserData(path);
        if (CControlUI* label = manager.FindSubControlByName(row, L"label_path")) label->SetText(path);
        return row;
    }
    kit::UiRect PosOf(const std::wstring& name) const {
        const CControlUI* control = manager.FindControl(name);
        return control != nullptr ? control->GetPos() : kit::UiRect{-1, -1, -1, -1};
    }

    const std::string package = StoredZip({{"dlg_main.xml", kMainLayout}, {"item_vlist_scan.xml", kRowLayout}});
    std::wstring rowFile;
    CPaintManagerUI manager;
    NotifyLog log;
    CControlUI* root = nullptr;
    CListUI* list = nullptr;
    CTabLayoutUI* tabMain = nullptr;
};

}  // namespace kit_test
