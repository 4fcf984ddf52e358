// What the kit's tests share: a render target that records, scratch folders for layouts,
// a stored ZIP writer, and and the program's shipped layouts.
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
#include "shipped_layouts.h"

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
    // MeasureTextWidth counts wchar_t units, so a width is kCharWidth times the string length:
    // L"abc" measures 21.
    static constexpr int kCharWidth = 7;

    // GetImageSize answers only for names in this map, so any other file reports no size to the
    // code under test.
    std::map<std::wstring, kit::UiSize> images;  // the images that "decode"
    // Every draw is appended in the order it arrives, so tests can check both what was painted and
    // its sequence.
    std::vector<DrawCall> calls;

    void FillRect(const kit::UiRect& rect, kit::UiColor color) override {
        DrawCall call;
        call.kind = DrawCall::kFill;
        call.rect = rect;
        // Each draw records the clip on top of the stack at that moment, not the clip at the end
        // of painting.
        call.clip = Clip();
        call.color = color;
        calls.push_back(call);
    }
    // The colour argument is ignored, and on a miss *size is left untouched.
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
    // A 14-point font gives a line height of 18.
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
    // Each entry is the previous top combined through kit::IntersectRect, so the back of the stack
    // is always the clip in force and popping restores the outer one.
    void PushClip(const kit::UiRect& rect) override {
        clips.push_back(clips.empty() ? rect : kit::IntersectRect(clips.back(), rect));
    }
    void PopClip() override { clips.pop_back(); }

    // Tests compare this with 0 after painting to check that every PushClip was matched by a
    // PopClip.
    int ClipDepth() const { return static_cast<int>(clips.size()); }
    // Returns copies of the matching calls, in recorded order.
    std::vector<DrawCall> Of(DrawCall::Kind kind) const {
        std::vector<DrawCall> out;
        for (const DrawCall& call : calls) {
            if (call.kind == kind) out.push_back(call);
        }
        return out;
    }
    // Returns the first matching text draw, or nullptr. The pointer is into calls, so recording
    // more calls can leave it dangling.
    const DrawCall* FindText(const std::wstring& text) const {
        for (const DrawCall& call : calls) {
            if (call.kind == DrawCall::kText && call.text == text) return &call;
        }
        return nullptr;
    }

private:
    // With no clip pushed, draws record a rectangle spanning -100000 to 100000 on both axes.
    kit::UiRect Clip() const { return clips.empty() ? kit::UiRect{-100000, -100000, 100000, 100000} : clips.back(); }
    std::vector<kit::UiRect> clips;
};

// A fresh folder, removed with its content.
class ScratchDir {
public:
    // The name joins a steady-clock count with a per-process counter, so two folders made within
    // the same clock tick still differ.
    ScratchDir() {
        static int serial = 0;
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir = fs::temp_directory_path() /
                ("kit_test_" + std::to_string(stamp) + "_" + std::to_string(++serial));
        fs::create_directories(dir);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return dir; }
    // Writes a file and returns its full path as the kit takes file names.
    std::wstring Write(const std::string& name, const std::string& content) const {
        // The stream is a temporary, so it is flushed and closed when this statement ends, before
        // the path is returned. Binary mode writes the bytes unchanged.
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).wstring();
    }

private:
    fs::path dir;
};

// A ZIP of stored entries, as the skin package is packed.
inline std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Writes little-endian, low byte first: 0x1234 becomes 0x34 then 0x12. Only the low 16 bits of
    // v are kept.
    auto put16 = [](std::string* out, std::uint32_t v) {
        out->push_back(static_cast<char>(v & 0xFF));
        out->push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    // Writes the low half and then the high half through put16, which makes the four bytes
    // little-endian.
    auto put32 = [&](std::string* out, std::uint32_t v) {
        put16(out, v & 0xFFFF);
        put16(out, v >> 16);
    };
    std::string zip, central;
    for (const auto& [name, content] : entries) {
        // zlib's CRC-32 of the content, seeded with 0, goes in both the local and the central
        // header.
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
        // The local header starts at the bytes written so far, and the central entry records that
        // offset.
        const auto offset = static_cast<std::uint32_t>(zip.size());
        const auto size = static_cast<std::uint32_t>(content.size());
        const auto nameLength = static_cast<std::uint32_t>(name.size());
        // Local header: signature, version 10, no flags, method 0 (stored), zeroed time and date,
        // CRC, then compressed and uncompressed sizes. Both sizes equal the content length because
        // nothing is compressed. Name length and a zero extra length follow, then the name and the
        // raw content.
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
        // Central entry for the same file: signature, the two version fields, flags, method, time
        // and date, CRC, sizes and name length. Extra, comment, disk and internal-attribute fields
        // are zero, followed by external attributes and the local header offset.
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
    // The central directory comes after every local entry, so its offset is the archive size at
    // this point.
    const auto centralOffset = static_cast<std::uint32_t>(zip.size());
    zip += central;
    // End record: signature, zero disk numbers, entry count on this disk and in total, directory
    // size, directory offset, and a zero comment length. put16 truncates the counts past 65535
    // entries.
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
    // The sender is kept as a raw pointer and is never dereferenced here.
    struct Entry {
        std::wstring type;
        CControlUI* sender;
    };
    std::vector<Entry> entries;
    void Notify(TNotifyUI& msg) override { entries.push_back(Entry{msg.type, msg.sender}); }
    // Counts entries of this type. A null sender matches every sender.
    int Count(const std::wstring& type, CControlUI* sender = nullptr) const {
        return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.type == type && (sender == nullptr || e.sender == sender);
        }));
    }
};

// The images the main window names, at their sizes.
inline void AddMainWindowImages(RecordingTarget* target) {
    // Assigning replaces the whole map, so only these names decode.
    target->images = {{L"bk_border_opaque.png", {176, 176}}, {L"logo_20.png", {20, 23}},
                      {L"logo_140.png", {140, 140}},        {L"icon_scan.png", {71, 60}},
                      {L"btn_orange_r_26.png", {104, 26}},  {L"btn_sysclose.png", {180, 24}},
                      {L"list_header.png", {36, 38}},       {L"scrollbar.png", {70, 178}}};
}

// The program's shipped layouts (app/skin/dlg_main.xml and item_vlist_scan.xml), copied
// into the build as they are.
inline const std::string kMainLayout(kShippedMainLayout, sizeof kShippedMainLayout);
inline const std::string kRowLayout(kShippedRowLayout, sizeof kShippedRowLayout);

// The main window built from the shipped layout in a package, laid out at its size, as the
// frame does it. The package is the process's while the object lives.
class MainWindow {
public:
    // The package bytes already exist when this body runs, because members are initialized first.
    // Any package left registered is reset before this one is set. The root is then built from it,
    // attached, given the notifier and laid out, and only then are controls looked up by name.
    // rowFile stays empty when no list is found.
    MainWindow() {
        CPaintManagerUI::ResetResourceZip();
        CPaintManagerUI::SetResourceZip(package.data(), package.size());
        CDialogBuilder builder;
        root = builder.Create(L"dlg_main.xml", nullptr, &manager, nullptr);
        manager.AttachDialog(root);
        manager.AddNotifier(&log);
        manager.UpdateLayout();
        list = dynamic_cast<CListUI*>(manager.FindControl(L"list_result"));
        tabMain = dynamic_cast<CTabLayoutUI*>(manager.FindControl(L"tab_main"));
        if (list != nullptr) rowFile = list->GetAttribute(L"containeritemxml");
    }
    // The destructor body runs before the members are destroyed, so the package is unregistered
    // while its bytes are still alive.
    ~MainWindow() { CPaintManagerUI::ResetResourceZip(); }
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;
    // One row as the window adds it: built from the row layout, appended, its path set.
    CControlUI* AddRow(const std::wstring& path) {
        CDialogBuilder builder;
        CControlUI* row = builder.Create(rowFile, nullptr, &manager, nullptr);
        if (row == nullptr || !list->Add(row)) return nullptr;
        row->SetUserData(path);
        if (CControlUI* label = manager.FindSubControlByName(row, L"label_path")) label->SetText(path);
        return row;
    }
    // An unknown name yields {-1,-1,-1,-1}, which none of the expected rectangles use.
    kit::UiRect PosOf(const std::wstring& name) const {
        const CControlUI* control = manager.FindControl(name);
        return control != nullptr ? control->GetPos() : kit::UiRect{-1, -1, -1, -1};
    }

    // The package is declared first, and its data() pointer is what the constructor hands to
    // CPaintManagerUI, so it must stay unmodified while the object lives.
    const std::string package = StoredZip({{"dlg_main.xml", kMainLayout}, {"item_vlist_scan.xml", kRowLayout}});
    // The row layout's file name, read from the list's containeritemxml attribute.
    std::wstring rowFile;
    CPaintManagerUI manager;
    NotifyLog log;
    // These pointers are null when the layout lacks the name or the control is of another class,
    // because they come through dynamic_cast.
    CControlUI* root = nullptr;
    CListUI* list = nullptr;
    CTabLayoutUI* tabMain = nullptr;
};

}  // namespace kit_test
