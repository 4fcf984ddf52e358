// The window kit's own cost, without a window: the main window layout (app/skin) painted into a 708x477 ARGB buffer by a render target that touches
// every pixel it is asked to draw (images sampled, text as glyph boxes).
//   kit_bench
// Reports medians of milliseconds per operation, each against two references measured in
// the same run: a full repaint of the window through the kit, and std::fill of the buffer.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/kit_fakes.h"
#include "kit/xml_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
using kit::UiRect;

// The buffer's size and the client size given to the paint manager; every index y * kWidth + x
// assumes a rectangle already clipped to these bounds.
constexpr int kWidth = 708;
constexpr int kHeight = 477;
// Rows added to list_result before the row measurements; the scroll loops turn at a fixed scroll
// position of 1000 * 54, not at a value derived from this count.
constexpr int kRows = 10000;

// Draws into a premultiplied ARGB buffer; the cost of each call grows with its clipped pixels.
class BufferTarget : public kit::IRenderTarget {
public:
    // One 32-bit pixel per position, all zero at the start.
    BufferTarget() : pixels(static_cast<std::size_t>(kWidth) * kHeight, 0) {}

    // File name to pixel size; GetImageSize answers only from this map, so an image missing here
    // reports false to the kit.
    std::map<std::wstring, kit::UiSize> images;
    std::vector<std::uint32_t> pixels;

    // Blends color into every pixel of the rectangle after clipping to the buffer and to the
    // innermost pushed clip; a clipped rectangle with no area runs neither loop.
    void FillRect(const UiRect& rect, kit::UiColor color) override {
        const UiRect rc = Clipped(rect);
        for (int y = rc.top; y < rc.bottom; ++y) {
            std::uint32_t* row = &pixels[static_cast<std::size_t>(y) * kWidth];
            for (int x = rc.left; x < rc.right; ++x) row[x] = Blend(row[x], color);
        }
    }
    bool GetImageSize(const std::wstring& file, kit::UiColor, kit::UiSize* size) override {
        const auto it = images.find(file);
        if (it == images.end()) return false;
        *size = it->second;
        return true;
    }
    void DrawImage(const std::wstring&, kit::UiColor mask, const UiRect& source, const UiRect& dest) override {
        // Loops walk the clipped rectangle, while source coordinates are scaled from the unclipped
        // dest, so a partly hidden image still samples the matching part of the source.
        const UiRect rc = Clipped(dest);
        // Checked before the loops because dest.Height() and dest.Width() are divisors below.
        if (dest.IsEmpty()) return;
        for (int y = rc.top; y < rc.bottom; ++y) {
            // Proportional row mapping: with source height 10, dest height 20 and y 5 rows below
            // dest.top, sy is source.top + 5 * 10 / 20 = source.top + 2.
            const int sy = source.top + (y - dest.top) * source.Height() / dest.Height();
            std::uint32_t* row = &pixels[static_cast<std::size_t>(y) * kWidth];
            for (int x = rc.left; x < rc.right; ++x) {
                const int sx = source.left + (x - dest.left) * source.Width() / dest.Width();
                // A synthetic texel hashed from the source coordinates, with the top alpha bit
                // always set, so alpha is at least 128; a texel equal to mask is skipped like a
                // transparent key colour.
                const std::uint32_t texel = 0x80000000u | static_cast<std::uint32_t>(sx * 2654435761u ^ sy * 40503u);
                if (texel != mask) row[x] = Blend(row[x], texel);
            }
        }
    }
    // ASCII characters count half the font size, others the full size: size 12 and "ab" plus one
    // CJK character gives 6 + 6 + 12 = 24, the same advances DrawText uses.
    int MeasureTextWidth(const std::wstring& text, const kit::UiFont& font) override {
        int width = 0;
        for (wchar_t c : text) width += c < 0x80 ? font.size / 2 : font.size;
        return width;
    }
    // Four pixels taller than the font size; DrawText centres on this height.
    int GetLineHeight(const kit::UiFont& font) override { return font.size + 4; }
    void DrawText(const std::wstring& text, const kit::UiFont& font, kit::UiColor color, const UiRect& rect,
                  unsigned) override {
        int x = rect.left;
        // The glyph row is centred vertically in rect using the line height, not the font size.
        const int top = rect.top + (rect.Height() - GetLineHeight(font)) / 2;
        for (wchar_t c : text) {
            const int advance = c < 0x80 ? font.size / 2 : font.size;
            // Each glyph is a box one pixel narrower than its advance, so neighbouring glyphs stay
            // apart.
            FillRect(UiRect{x, top, x + advance - 1, top + font.size}, color);
            x += advance;
            // The character that crosses rect.right is still drawn; FillRect's clipping trims it
            // to the buffer and the current clip, not to rect.
            if (x >= rect.right) break;
        }
    }
    void PushClip(const UiRect& rect) override {
        // Each clip is intersected with the one below it, so nested clips can only shrink; PopClip
        // brings back the previous one.
        clips.push_back(clips.empty() ? rect : kit::IntersectRect(clips.back(), rect));
    }
    void PopClip() override { clips.pop_back(); }

private:
    // Source-over blend weighted by the source alpha, with the result always opaque: a = 128, s =
    // 255 and d = 0 give 255 * 128 / 255 = 128 for that channel.
    static std::uint32_t Blend(std::uint32_t dst, std::uint32_t src) {
        const std::uint32_t a = src >> 24;
        auto channel = [&](int shift) {
            const std::uint32_t s = (src >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
            return ((s * a + d * (255 - a)) / 255) << shift;
        };
        return channel(0) | channel(8) | channel(16) | 0xFF000000u;
    }
    UiRect Clipped(const UiRect& rect) const {
        UiRect rc = kit::IntersectRect(rect, UiRect{0, 0, kWidth, kHeight});
        if (!clips.empty()) rc = kit::IntersectRect(rc, clips.back());
        return rc;
    }
    std::vector<UiRect> clips;
};

// The same calls with no pixel work: what the kit itself costs (layout, tree walks, text fitting).
class NullTarget : public BufferTarget {
public:
    void FillRect(const UiRect&, kit::UiColor) override {}
    void DrawImage(const std::wstring&, kit::UiColor, const UiRect&, const UiRect&) override {}
    void DrawText(const std::wstring&, const kit::UiFont&, kit::UiColor, const UiRect&, unsigned) override {}
};

// Returns an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return in ? out.str() : std::string();
}

// Width and height from a PNG's header.
bool PngSize(const std::string& bytes, kit::UiSize* size) {
    // A PNG needs at least 24 bytes with "PNG" at offsets 1 to 3; width and height are the
    // big-endian 32-bit values at offsets 16 and 20.
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return false;
    auto be32 = [&](std::size_t at) {
        return static_cast<int>(static_cast<unsigned char>(bytes[at]) << 24 | static_cast<unsigned char>(bytes[at + 1]) << 16 |
                                static_cast<unsigned char>(bytes[at + 2]) << 8 | static_cast<unsigned char>(bytes[at + 3]));
    };
    *size = kit::UiSize{be32(16), be32(20)};
    return true;
}

// Median milliseconds per call of op over samples of `batch` calls each.
double MedianMs(int samples, int batch, const std::function<void()>& op) {
    // Each sample's elapsed time is divided by batch, and the middle element after sorting is
    // returned: the 8th of 15 samples.
    std::vector<double> perCall;
    for (int s = 0; s < samples; ++s) {
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i) op();
        perCall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / batch);
    }
    std::sort(perCall.begin(), perCall.end());
    return perCall[perCall.size() / 2];
}

// Peak resident size so far, as getrusage reports it; a peak never falls, so a difference of two
// readings counts only growth past the earlier peak.
long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Answers null for every control name the builder asks about.
class NoCallback : public IDialogBuilderCallback {
public:
    CControlUI* CreateControl(const wchar_t*) override { return nullptr; }
};

}  // namespace

int main() {
    // The program's own layouts, as shipped.
    const std::string package =
        kit_test::StoredZip({{"dlg_main.xml", kit_test::kMainLayout}, {"item_vlist_scan.xml", kit_test::kRowLayout}});
    // The builder reads dlg_main.xml and the row layout from this package; package stays in scope
    // until ResetResourceZip at the end of main.
    CPaintManagerUI::SetResourceZip(package.data(), package.size());
    const std::string skin = TAVIK_SKIN_DIR;

    BufferTarget target;
    kit_test::RecordingTarget names;
    kit_test::AddMainWindowImages(&names);
    for (const auto& [file, size] : names.images) {
        kit::UiSize real;
        // Uses the PNG's real size when the skin file can be read and parsed, otherwise the size
        // recorded by the fake target.
        target.images[file] = PngSize(ReadFile(skin + "/" + kit::Utf8FromWide(file)), &real) ? real : size;
    }

    CPaintManagerUI pm;
    NoCallback callback;
    CDialogBuilder builder;
    if (!pm.AttachDialog(builder.Create(L"dlg_main.xml", &callback, &pm, nullptr))) {
        std::fprintf(stderr, "kit_bench: the main layout cannot be built\n");
        return 1;
    }
    pm.SetClientSize(kit::UiSize{kWidth, kHeight});
    const UiRect client{0, 0, kWidth, kHeight};
    // The first paint lays the window out before any control is looked up or timed.
    pm.Paint(target, client);
    auto* tab = dynamic_cast<CTabLayoutUI*>(pm.FindControl(L"tab_main"));
    auto* list = dynamic_cast<CListUI*>(pm.FindControl(L"list_result"));
    CControlUI* status = pm.FindControl(L"label_scan_stat");
    if (tab == nullptr || list == nullptr || status == nullptr) {
        std::fprintf(stderr, "kit_bench: the layout lacks tab_main, list_result or label_scan_stat\n");
        return 1;
    }
    // Tab 1 is the scan page the references and measurements run on.
    tab->SelectItem(1);
    pm.Paint(target, client);
    // Rows come from the layout file named by the list itself, the same way the window builds
    // them.
    const std::wstring rowFile = list->GetAttribute(L"containeritemxml");
    // Returns false when a row cannot be built or added; paths vary with i, so i = 100 gives sq3
    // and v9 (100 % 97 and 100 % 13), and text widths differ from row to row.
    auto addRow = [&](int i) {
        CControlUI* row = builder.Create(rowFile, &callback, &pm, nullptr);
        if (row == nullptr) return false;
        const std::wstring path = L"D:\\projects\\shots\\sq" + std::to_wstring(i % 97) + L"\\scene_" +
                                  std::to_wstring(i) + L"_lighting_final_v" + std::to_wstring(i % 13) + L".ma";
        row->SetUserData(path);
        if (!list->Add(row)) return false;
        if (CControlUI* label = pm.FindSubControlByName(row, L"label_path")) label->SetText(path);
        if (CControlUI* label = pm.FindSubControlByName(row, L"label_result")) label->SetText(L"修复成功");
        return true;
    };

    // References.
    const double fillMs = MedianMs(15, 200, [&] { std::fill(target.pixels.begin(), target.pixels.end(), 0xFFFFFFFFu); });
    const double fullEmptyMs = MedianMs(15, 20, [&] { pm.Paint(target, client); });

    // A status text change: the label's rectangle only.
    const std::wstring paths[2] = {
        L"正在扫描：C:\\Users\\artist\\Documents\\maya\\projects\\default\\scenes\\shot_010_layout_v012.ma",
        L"正在扫描：C:\\Users\\artist\\Documents\\maya\\projects\\default\\scenes\\shot_020_anim_v003.mb"};
    int flip = 0;
    UiRect statusDirty;
    const double statusMs = MedianMs(15, 500, [&] {
        // flip ^= 1 alternates between the two paths, so every call really changes the text; the
        // dirty rectangle is kept for the printed size.
        status->SetText(paths[flip ^= 1]);
        statusDirty = pm.GetDirtyRect();
        pm.Paint(target, statusDirty);
    });

    // Rows as the window adds them during a scan.
    const long rssBefore = PeakRssKiB();
    const auto buildStart = Clock::now();
    for (int i = 0; i < kRows; ++i) {
        if (!addRow(i)) {
            std::fprintf(stderr, "kit_bench: a row cannot be built\n");
            return 1;
        }
    }
    const double buildMs = std::chrono::duration<double, std::milli>(Clock::now() - buildStart).count();
    const auto layoutStart = Clock::now();
    pm.Paint(target, client);
    // Timed separately because this paint also lays out all kRows new rows.
    const double firstPaintMs = std::chrono::duration<double, std::milli>(Clock::now() - layoutStart).count();
    const long rssGrowth = PeakRssKiB() - rssBefore;

    // One wheel notch over the rows: scroll, place the rows in view, paint the list body.
    CListBodyUI* body = list->GetList();
    // Horizontally centred, 40 pixels below the top of the list body, so the wheel lands over
    // rows.
    const kit::UiPoint overRows{(body->GetPos().left + body->GetPos().right) / 2, body->GetPos().top + 40};
    int direction = -120;
    const double scrollMs = MedianMs(15, 200, [&] {
        // The direction turns to +120 once the scroll position reaches 1000 * 54 and back to -120
        // at zero, so steps keep moving instead of stopping at an end.
        if (body->GetScrollPos() >= 1000 * 54) direction = 120;
        if (body->GetScrollPos() == 0) direction = -120;
        pm.OnMouseWheel(overRows, direction);
        pm.Paint(target, pm.GetDirtyRect());
    });

    NullTarget nullTarget;
    // Same image sizes as the pixel target, so both targets produce the same layout.
    nullTarget.images = target.images;
    const double statusKitMs = MedianMs(15, 500, [&] {
        status->SetText(paths[flip ^= 1]);
        pm.Paint(nullTarget, pm.GetDirtyRect());
    });
    const double scrollKitMs = MedianMs(15, 200, [&] {
        if (body->GetScrollPos() >= 1000 * 54) direction = 120;
        if (body->GetScrollPos() == 0) direction = -120;
        pm.OnMouseWheel(overRows, direction);
        pm.Paint(nullTarget, pm.GetDirtyRect());
    });

    // One more row with 10,000 there: the next paint lays the window out again.
    int next = kRows;
    // Each call adds a fresh row numbered from next; 9 samples of 20 calls add 180 rows in this
    // loop and 180 in the next.
    const double addOneMs = MedianMs(9, 20, [&] {
        addRow(next++);
        pm.Paint(target, pm.GetDirtyRect());
    });
    const double addOneKitMs = MedianMs(9, 20, [&] {
        addRow(next++);
        pm.Paint(nullTarget, pm.GetDirtyRect());
    });
    // Runs after the 360 added rows, so the list holds 10,360 rows at this point.
    const double fullRowsMs = MedianMs(15, 20, [&] { pm.Paint(target, client); });

    std::printf("kit_bench: layout %s, %dx%d ARGB buffer, medians\n",
                "app/skin/dlg_main.xml", kWidth, kHeight);
    std::printf("  reference: std::fill of the buffer          %8.4f ms\n", fillMs);
    std::printf("  reference: full repaint, scan page, no rows %8.4f ms\n", fullEmptyMs);
    std::printf("  status SetText + paint of %dx%d dirty rect %8.4f ms  (%.2fx fill, %.3fx full repaint)\n",
                statusDirty.Width(), statusDirty.Height(), statusMs, statusMs / fillMs, statusMs / fullEmptyMs);
    std::printf("  build + add %d rows                     %8.1f ms  (%.1f us a row; peak RSS +%ld KiB)\n", kRows,
                buildMs, buildMs * 1000 / kRows, rssGrowth);
    std::printf("  first paint after them (layout + paint)     %8.4f ms\n", firstPaintMs);
    std::printf("  full repaint with %d rows               %8.4f ms\n", kRows, fullRowsMs);
    std::printf("  scroll step (wheel, layout, paint of body)  %8.4f ms  (%.2fx fill, %.3fx full repaint)\n", scrollMs,
                scrollMs / fillMs, scrollMs / fullRowsMs);
    std::printf("  add a row to %d + relayout + paint       %8.4f ms\n", kRows, addOneMs);
    std::printf("  without pixel work: status change %.4f ms, scroll step %.4f ms, row added %.4f ms\n",
                statusKitMs, scrollKitMs, addOneKitMs);
    // Releases the package pointer while package is still alive.
    CPaintManagerUI::ResetResourceZip();
    return 0;
}
