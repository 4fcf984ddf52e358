// What gets painted, what input does, and what a change costs in layout and repainting.
#include <gtest/gtest.h>

#include "kit/text_fit.h"
#include "kit_fakes.h"

namespace {

using kit::UiPoint;
using kit::UiRect;
using kit_test::DrawCall;
using kit_test::RecordingTarget;

// Integer halves round down, so the button at {199, 313, 349, 353} is pressed at {274, 333}; the
// point lies inside any rectangle at least one pixel wide and tall.
UiPoint Centre(const UiRect& rc) { return UiPoint{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2}; }

// Edges may coincide, so a rectangle equal to outer counts as inside; one that only overlaps
// outer, or contains it, does not.
bool Inside(const UiRect& inner, const UiRect& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// Paints the whole client and returns the calls whose destination lies in rc.
std::vector<DrawCall> PaintedIn(kit_test::MainWindow& window, const UiRect& rc) {
    RecordingTarget target;
    kit_test::AddMainWindowImages(&target);
    // Always the full 708x477 client, whatever rc is, so the calls come in the order of a full
    // repaint; only the filter below narrows them.
    window.manager.Paint(target, UiRect{0, 0, 708, 477});
    // Every clip the paint pushed must have been popped again by the time Paint returns.
    EXPECT_EQ(target.ClipDepth(), 0);
    std::vector<DrawCall> out;
    for (const DrawCall& call : target.calls) {
        // Filtering by destination drops calls larger than rc or straddling it, such as the
        // background centre piece that covers it.
        if (Inside(call.rect, rc)) out.push_back(call);
    }
    return out;
}

TEST(Painting, LayeredImageFirstAsANineGridOverTheClient) {
    kit_test::MainWindow window;
    RecordingTarget target;
    kit_test::AddMainWindowImages(&target);
    window.manager.Paint(target, UiRect{0, 0, 708, 477});
    // Pieces 0, 4 and 8 are the background's top-left corner, centre and bottom-right corner,
    // drawn before anything else.
    ASSERT_GE(target.calls.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(target.calls[static_cast<std::size_t>(i)].file, L"bk_border_opaque.png");
    EXPECT_EQ(target.calls[0].source, (UiRect{0, 0, 13, 8}));
    EXPECT_EQ(target.calls[0].rect, (UiRect{0, 0, 13, 8}));
    // The centre is the client deflated by corners of 13, 8, 13 and 18: 708 - 13 = 695 and 477 -
    // 18 = 459.
    EXPECT_EQ(target.calls[4].rect, (UiRect{13, 8, 695, 459}));
    // The bottom-right corner keeps its 13x18 size: its source ends at 176 on both axes and its
    // destination at the client's 708x477.
    EXPECT_EQ(target.calls[8].source, (UiRect{163, 158, 176, 176}));
    EXPECT_EQ(target.calls[8].rect, (UiRect{695, 459, 708, 477}));
    // Painting leaves no dirty area behind.
    EXPECT_TRUE(window.manager.GetDirtyRect().IsEmpty());
}

// The enumerator order is also the state number printed with each failing case.
enum class Drive { kNormal, kHot, kPushed, kDisabled };

// Puts the named button into a state the way a user would.
void DriveButton(kit_test::MainWindow& window, const wchar_t* name, Drive drive) {
    CControlUI* button = window.manager.FindControl(name);
    const UiPoint centre = Centre(button->GetPos());
    if (drive == Drive::kHot) window.manager.OnMouseMove(centre);
    if (drive == Drive::kPushed) window.manager.OnButtonDown(centre);
    if (drive == Drive::kDisabled) button->SetEnabled(false);
}

TEST(Painting, ButtonFacesAndTextColoursFollowTheState) {
    struct Case {
        const wchar_t* button;
        Drive drive;
        UiRect cell;  // the image cell all face pieces come from; empty: no face
        // Zero skips the text check, as for the close button, which is checked by its face only.
        kit::UiColor textColor;
    };
    // The btn_scan cells step 26 pixels right in state order, normal, hot, pushed, disabled; the
    // close button's cells step 36 and it has no disabled case; btn_feedback draws no face, and
    // only its text colour changes.
    const Case cases[] = {
        {L"btn_scan", Drive::kNormal, {0, 0, 26, 26}, 0xFFFFFFFF},
        {L"btn_scan", Drive::kHot, {26, 0, 52, 26}, 0xFFFFFFFF},
        {L"btn_scan", Drive::kPushed, {52, 0, 78, 26}, 0xFFFFFFFF},
        {L"btn_scan", Drive::kDisabled, {78, 0, 104, 26}, 0xFFA7A6AA},
        {L"sysclosebutton", Drive::kNormal, {0, 0, 36, 24}, 0},
        {L"sysclosebutton", Drive::kHot, {36, 0, 72, 24}, 0},
        {L"sysclosebutton", Drive::kPushed, {72, 0, 108, 24}, 0},
        {L"btn_feedback", Drive::kNormal, {}, 0xFFE67200},
        {L"btn_feedback", Drive::kHot, {}, 0xFFFF952D},
        {L"btn_feedback", Drive::kPushed, {}, 0xFFC26102},
    };
    for (const Case& c : cases) {
        // A fresh window per case keeps hover, a held press or a disabled flag from leaking into
        // the next case.
        kit_test::MainWindow window;
        DriveButton(window, c.button, c.drive);
        const UiRect rc = window.PosOf(c.button);
        std::vector<DrawCall> images, texts;
        for (const DrawCall& call : PaintedIn(window, rc)) {
            // Only images other than the window background and only text are kept; fills are
            // ignored.
            if (call.kind == DrawCall::kImage && call.file != L"bk_border_opaque.png") images.push_back(call);
            if (call.kind == DrawCall::kText) texts.push_back(call);
        }
        // Used only to tell failing cases apart in the messages.
        const int state = static_cast<int>(c.drive);
        if (c.cell.IsEmpty()) {
            EXPECT_TRUE(images.empty()) << c.button << " " << state;
        } else {
            ASSERT_FALSE(images.empty()) << c.button << " " << state;
            // Every piece must be cut from the one cell of the driven state, so a piece from a
            // neighbouring cell fails here.
            for (const DrawCall& image : images) EXPECT_TRUE(Inside(image.source, c.cell)) << c.button << " " << state;
            // The face fills the button; with corners, the corner pieces keep their size.
            UiRect covered;
            // covered starts empty and UnionRect with an empty rectangle returns the other one, so
            // the union equals rc only if the pieces reach every edge of the button.
            for (const DrawCall& image : images) covered = kit::UnionRect(covered, image.rect);
            EXPECT_EQ(covered, rc) << c.button << " " << state;
        }
        if (c.textColor != 0) {
            // The caption is drawn exactly once.
            ASSERT_EQ(texts.size(), 1u) << c.button << " " << state;
            EXPECT_EQ(texts[0].color, c.textColor) << c.button << " " << state;
            // Only the centring bits are compared; other style bits may be set.
            EXPECT_EQ(texts[0].style & (kit::kTextCenter | kit::kTextVCenter), unsigned{kit::kTextCenter | kit::kTextVCenter});
        }
    }
    // The orange face is a nine-grid with 2-pixel corners.
    kit_test::MainWindow window;
    // A fresh window leaves btn_scan normal, so the pieces come from cell {0, 0, 26, 26}; piece 0
    // is the 2x2 top-left corner placed at the button's own top-left.
    const auto pieces = PaintedIn(window, window.PosOf(L"btn_scan"));
    ASSERT_GE(pieces.size(), 9u);
    EXPECT_EQ(pieces[0].rect, (UiRect{199, 313, 201, 315}));
    EXPECT_EQ(pieces[0].source, (UiRect{0, 0, 2, 2}));
}

TEST(Painting, TextInItsFontColourAlignmentAndEllipsis) {
    kit_test::MainWindow window;
    RecordingTarget target;
    window.manager.Paint(target, UiRect{0, 0, 708, 477});
    const DrawCall* title = target.FindText(L"Tavik“Oskerel”病毒专杀工具");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->rect, (UiRect{63, 20, 267, 50}));
    EXPECT_EQ(title->fontSize, 14);
    EXPECT_EQ(title->color, 0xFF424242u);
    EXPECT_EQ(title->style, unsigned{kit::kTextLeft | kit::kTextVCenter | kit::kTextSingleLine});
    const DrawCall* product = target.FindText(L"“Oskerel”病毒专杀工具");
    ASSERT_NE(product, nullptr);
    // Masking both flags and expecting kTextCenter alone means the text is centred and not
    // single-line.
    EXPECT_EQ(product->style & (kit::kTextSingleLine | kit::kTextCenter), unsigned{kit::kTextCenter})
        << "wraps, centred";
    // Buttons use a font of 16, larger than the title's 14.
    EXPECT_EQ(target.FindText(L"开始扫描")->fontSize, 16);

    // The status line keeps the file name of a long path; the result column cuts at the end.
    window.tabMain->SelectItem(1);
    // head is 15 characters of folders plus 30 'd's, 45 in all; the 40 'e's that follow are what
    // the ellipsis replaces.
    const std::wstring head = L"C:\\Users\\tavik\\" + std::wstring(30, L'd');
    window.manager.FindControl(L"label_scan_stat")->SetText(head + std::wstring(40, L'e') + L"\\scene.ma");
    CControlUI* row = window.AddRow(L"C:\\short.ma");
    window.manager.FindSubControlByName(row, L"label_result")->SetText(L"修复失败：拒绝访问的文件");
    // Clearing the record makes the lookups below see only the second paint.
    target.calls.clear();
    window.manager.Paint(target, UiRect{0, 0, 708, 477});
    // 45 characters of head, 3 of ellipsis and 9 of "\scene.ma" make the 57 that fit the label's
    // 400 pixels from 126 to 526.
    EXPECT_NE(target.FindText(head + L"...\\scene.ma"), nullptr) << "400 pixels hold 57 characters";
    // Eight characters of the message plus the ellipsis make the 11, in the 83 pixels from 481 to
    // 564.
    const DrawCall* result = target.FindText(L"修复失败：拒绝访...");
    ASSERT_NE(result, nullptr) << "83 pixels hold 11 characters";
    // The label itself spans 476 to 569, as its dirty rectangle in the invalidation test shows; 5
    // pixels of padding on each side leave 481 to 564.
    EXPECT_EQ(result->rect, (UiRect{481, 180, 564, 216})) << "inside the text padding";
    EXPECT_NE(target.FindText(L"C:\\short.ma"), nullptr);
}

TEST(Input, ClickIsSentOnceWhenReleasedOverThePressedButton) {
    kit_test::MainWindow window;
    CPaintManagerUI& pm = window.manager;
    CControlUI* scan = pm.FindControl(L"btn_scan");
    CControlUI* custom = pm.FindControl(L"btn_scan_custom");
    const UiPoint onScan = Centre(scan->GetPos());
    const UiPoint onCustom = Centre(custom->GetPos());

    // Pressing captures the button; the click waits for the release.
    pm.OnButtonDown(onScan);
    EXPECT_EQ(pm.GetCapture(), scan);
    pm.OnButtonUp(onScan);
    EXPECT_EQ(window.log.Count(L"click"), 1);
    EXPECT_EQ(window.log.Count(L"click", scan), 1);
    // Release frees the capture even when it sends a click.
    EXPECT_EQ(pm.GetCapture(), nullptr);

    // Pressed on one, released on another: no click for either.
    pm.OnButtonDown(onScan);
    // The pointer reaches btn_scan_custom before the release, as a real drag would.
    pm.OnMouseMove(onCustom);
    pm.OnButtonUp(onCustom);
    EXPECT_EQ(window.log.Count(L"click"), 1);

    // Out and back in while held still clicks; a disabled button never does.
    pm.OnButtonDown(onScan);
    // {5, 5} lies outside both buttons; leaving while held cancels nothing.
    pm.OnMouseMove(UiPoint{5, 5});
    pm.OnMouseMove(onScan);
    pm.OnButtonUp(onScan);
    EXPECT_EQ(window.log.Count(L"click", scan), 2);
    // Disabled after two clicks, so the total must stay at 2.
    scan->SetEnabled(false);
    pm.OnButtonDown(onScan);
    pm.OnButtonUp(onScan);
    EXPECT_EQ(window.log.Count(L"click"), 2);

    // Hot tracking moves with the mouse and ends when it leaves the window.
    pm.OnMouseMove(onCustom);
    EXPECT_EQ(pm.GetHotControl(), custom);
    // The cast assumes btn_scan_custom is a CButtonUI; a null result would crash rather than fail.
    EXPECT_NE(dynamic_cast<CButtonUI*>(custom)->GetButtonState() & UISTATE_HOT, 0u);
    // Leaving the window clears both the manager's hot control and the button's own hot bit.
    pm.OnMouseLeave();
    EXPECT_EQ(pm.GetHotControl(), nullptr);
    EXPECT_EQ(dynamic_cast<CButtonUI*>(custom)->GetButtonState() & UISTATE_HOT, 0u);

    // A button hidden while hot (as pause gives way to resume) comes back with its normal face.
    pm.OnMouseMove(onCustom);
    // Hiding alone, with no mouse event, drops the hot control.
    custom->SetVisible(false);
    EXPECT_EQ(pm.GetHotControl(), nullptr);
    custom->SetVisible(true);
    // The hot bit was cleared while hidden, so showing the button again does not bring the hot
    // face back.
    EXPECT_EQ(dynamic_cast<CButtonUI*>(custom)->GetButtonState() & UISTATE_HOT, 0u);
}

// Removes every row of the list on "click", as the window does on its scan button.
class ClearOnClick : public INotifyUI {
public:
    // The list is not owned here; it must outlive the notifier.
    explicit ClearOnClick(CListUI* target) : list(target) {}
    void Notify(TNotifyUI& msg) override {
        // Every click empties the list, whoever sent it; the test adds this notifier just before
        // its one click.
        if (msg.type == L"click") list->RemoveAll();
    }
    CListUI* list;
};

TEST(Input, WindowInitOnceAfterTheFirstLayoutAndReapedPointersStayClear) {
    kit_test::ScratchDir dir;
    const std::wstring file = dir.Write("w.xml", "<Window size=\"100,50\"><HorizontalLayout><Button name=\"b\"/>"
                                                 "<List name=\"l\"/></HorizontalLayout></Window>");
    CPaintManagerUI pm;
    kit_test::NotifyLog log;
    pm.AddNotifier(&log);
    CDialogBuilder builder;
    // Attaching the built tree does not send windowinit yet.
    ASSERT_TRUE(pm.AttachDialog(builder.Create(file, nullptr, &pm, nullptr)));
    EXPECT_EQ(log.Count(L"windowinit"), 0);
    RecordingTarget target;
    // The first paint lays out and sends windowinit; the resize and second paint must not send it
    // again.
    pm.Paint(target, UiRect{0, 0, 100, 50});
    pm.SetClientSize(kit::UiSize{120, 60});
    pm.Paint(target, UiRect{0, 0, 120, 60});
    EXPECT_EQ(log.Count(L"windowinit"), 1);
    // The first logged notification comes from the root control.
    EXPECT_EQ(log.entries.front().sender, pm.GetRoot());

    // A click whose receiver frees the clicked button (with its row) leaves no pointer behind.
    auto* list = dynamic_cast<CListUI*>(pm.FindControl(L"l"));
    // The row and button are created with new and handed to the containers; the test never deletes
    // them itself.
    auto* row = new CListContainerElementUI;
    row->SetFixedHeight(20);
    auto* button = new CButtonUI;
    row->Add(button);
    list->Add(row);
    // The button needs a laid-out position before Centre can aim at it.
    pm.UpdateLayout();
    ClearOnClick clear(list);
    pm.AddNotifier(&clear);
    const UiPoint pt = Centre(button->GetPos());
    // Moving first makes the button hot, so both the hot and the capture pointer name it when the
    // receiver removes it.
    pm.OnMouseMove(pt);
    EXPECT_EQ(pm.GetHotControl(), button);
    pm.OnButtonDown(pt);
    EXPECT_EQ(pm.GetCapture(), button);
    pm.OnButtonUp(pt);
    EXPECT_EQ(log.Count(L"click"), 1);
    // The click handler ran inside OnButtonUp and emptied the list.
    EXPECT_EQ(list->GetCount(), 0);
    EXPECT_EQ(pm.GetCapture(), nullptr);
    // Hot falls back to the list body rather than staying on the removed button.
    EXPECT_EQ(pm.GetHotControl(), list->GetList());
    pm.ReapObjects(pm.GetRoot());
    // Reaping from the root clears the remaining hot pointer too.
    EXPECT_EQ(pm.GetHotControl(), nullptr);
}

TEST(Tabs, SelectItemOutOfRangeChangesNothing) {
    kit_test::MainWindow window;
    // One index below the range, the first past the end, and one far past it.
    for (int index : {-1, window.tabMain->GetCount(), 100}) {
        EXPECT_FALSE(window.tabMain->SelectItem(index)) << index;
        EXPECT_EQ(window.tabMain->GetCurSel(), 0) << index;
        EXPECT_TRUE(window.tabMain->GetItemAt(0)->IsVisible()) << index;
        EXPECT_FALSE(window.tabMain->GetItemAt(1)->IsVisible()) << index;
        // A refused selection does not even request a layout.
        EXPECT_FALSE(window.manager.IsLayoutPending()) << index;
    }
    // A valid index swaps which page is visible.
    EXPECT_TRUE(window.tabMain->SelectItem(1));
    EXPECT_FALSE(window.tabMain->GetItemAt(0)->IsVisible());
    EXPECT_TRUE(window.tabMain->GetItemAt(1)->IsVisible());
}

TEST(List, RemoveAllClearsRowsAndSelectionButKeepsTheHeader) {
    kit_test::MainWindow window;
    window.tabMain->SelectItem(1);
    for (int i = 0; i < 3; ++i) window.AddRow(L"C:\\" + std::to_wstring(i) + L".ma");
    // Rows need positions before their centres can be clicked.
    window.manager.UpdateLayout();
    // A press on a row selects it, the mouse over one makes it hot; both paint the list's colour.
    const UiRect second = window.list->GetItemAt(1)->GetPos();
    window.manager.OnButtonDown(Centre(second));
    // A full press and release on the second row selects index 1.
    window.manager.OnButtonUp(Centre(second));
    EXPECT_EQ(window.list->GetCurSel(), 1);
    window.manager.OnMouseMove(Centre(window.list->GetItemAt(2)->GetPos()));
    EXPECT_EQ(window.list->GetHotItem(), 2);
    int rowFills = 0;
    for (const DrawCall& call : PaintedIn(window, window.list->GetList()->GetPos())) {
        // Fills in the row highlight colour inside the list body; the selected and the hot row
        // share it, so two rows, not three, are filled.
        if (call.kind == DrawCall::kFill && call.color == 0xFFFFF4E5) ++rowFills;
    }
    EXPECT_EQ(rowFills, 2);

    window.list->RemoveAll();
    EXPECT_EQ(window.list->GetCount(), 0);
    EXPECT_EQ(window.list->GetCurSel(), -1);
    EXPECT_EQ(window.list->GetHotItem(), -1);
    ASSERT_NE(window.list->GetHeader(), nullptr);
    // The header keeps its two columns after the rows go.
    EXPECT_EQ(window.list->GetHeader()->GetCount(), 2);
    window.manager.UpdateLayout();
    // The header spans y 144 to 180 once laid out; 180 is where the first row starts in the
    // scrolling test.
    EXPECT_EQ(window.list->GetHeader()->GetPos(), (UiRect{36, 144, 672, 180}));
    // Adding after RemoveAll still works, counting from zero again.
    EXPECT_NE(window.AddRow(L"C:\\again.ma"), nullptr);
    EXPECT_EQ(window.list->GetCount(), 1);
}

// Paths in their own folder let PaintedRows tell them from other texts.
std::wstring RowPath(int i) { return L"C:\\rows\\" + std::to_wstring(i) + L".ma"; }

// The indices of the rows whose path was drawn.
std::vector<int> PaintedRows(kit_test::MainWindow& window) {
    RecordingTarget target;
    window.manager.Paint(target, UiRect{0, 0, 708, 477});
    std::vector<int> rows;
    for (const DrawCall& call : target.Of(DrawCall::kText)) {
        // rfind from position 0 tests the prefix; the prefix has 8 characters, and stoi stops at
        // ".ma", so "C:\rows\42.ma" yields 42.
        if (call.text.rfind(L"C:\\rows\\", 0) == 0) rows.push_back(std::stoi(call.text.substr(8)));
    }
    return rows;
}

TEST(List, TenThousandRowsScrollAndPaintOnlyWhatShows) {
    kit_test::MainWindow window;
    window.tabMain->SelectItem(1);
    constexpr int kRows = 10000;
    // ASSERT inside the loop stops at the first failing add instead of reporting ten thousand
    // failures.
    for (int i = 0; i < kRows; ++i) ASSERT_NE(window.AddRow(RowPath(i)), nullptr);
    EXPECT_EQ(window.list->GetCount(), kRows);
    CListBodyUI* body = window.list->GetList();
    CScrollBarUI* bar = body->GetVerticalScrollBar();

    // The body shows 228 pixels of 36-pixel rows, 6.33 rows, so rows 0 to 6 are painted, the
    // seventh only in part.
    EXPECT_EQ(PaintedRows(window), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(bar->IsVisible());
    // Total height less the view: 10000 * 36 - 228 = 359772.
    const int range = kRows * 36 - 228;
    EXPECT_EQ(bar->GetScrollRange(), range);

    // The wheel, over a row or over the header, scrolls 54 pixels a notch; never before the top.
    window.manager.OnMouseWheel(UiPoint{100, 200}, -120);
    // One notch of -120 moves down 54 pixels.
    EXPECT_EQ(body->GetScrollPos(), 54);
    // {100, 160} is over the header, between 144 and 180; two notches add 108 to reach 162.
    window.manager.OnMouseWheel(UiPoint{100, 160}, -240);
    EXPECT_EQ(body->GetScrollPos(), 162);
    // Ten notches up would go 540 pixels back; the position stops at 0.
    window.manager.OnMouseWheel(UiPoint{100, 200}, 1200);
    EXPECT_EQ(body->GetScrollPos(), 0);

    // The arrows scroll a line, the track beside the thumb a page.
    const UiRect barRect = bar->GetPos();
    auto click = [&](UiPoint pt) {
        window.manager.OnButtonDown(pt);
        window.manager.OnButtonUp(pt);
    };
    // 8 pixels inside the bar's lower end is the down arrow; one line is 18 pixels.
    click(UiPoint{barRect.left + 8, barRect.bottom - 8});
    EXPECT_EQ(body->GetScrollPos(), 18);
    click(UiPoint{barRect.left + 8, barRect.top + 8});
    EXPECT_EQ(body->GetScrollPos(), 0);
    // 30 pixels above the bottom lies on the track below the thumb, which sits at the top; a page
    // equals the 228-pixel view.
    click(UiPoint{barRect.left + 8, barRect.bottom - 30});
    EXPECT_EQ(body->GetScrollPos(), 228);

    // Dragging the thumb scrolls in proportion to the track it can travel.
    const UiRect thumb = bar->GetThumbRect();
    EXPECT_EQ(thumb.Height(), CScrollBarUI::kMinThumbLength);
    // The track between the two arrow buttons less the thumb itself: the pixels the thumb can
    // move.
    const int travel = barRect.Height() - 2 * CScrollBarUI::kButtonLength - thumb.Height();
    const UiPoint grip = Centre(thumb);
    window.manager.OnButtonDown(grip);
    EXPECT_EQ(window.manager.GetCapture(), bar);
    // The 40 pixels sideways leave the bar but do not end the drag; only the 90 vertical pixels
    // count.
    window.manager.OnMouseMove(UiPoint{grip.x + 40, grip.y + 90});
    // Starting from 228, 90 pixels of thumb travel map to 90 * range / travel pixels of content,
    // rounded down; the product is formed in 64 bits.
    const int expected = 228 + static_cast<int>(90LL * range / travel);
    EXPECT_EQ(body->GetScrollPos(), expected);
    window.manager.OnButtonUp(UiPoint{grip.x + 40, grip.y + 90});
    // After release the bar and the body agree on the position.
    EXPECT_EQ(bar->GetScrollPos(), expected);

    // Only the rows in view are painted and hit; rows that left the view have no place.
    const int first = expected / 36;
    const std::vector<int> painted = PaintedRows(window);
    ASSERT_FALSE(painted.empty());
    EXPECT_EQ(painted.front(), first);
    EXPECT_LE(painted.size(), 8u);
    // Row tops move up from 180, the header's bottom, by the scroll position; at a position of
    // 1000, row 27 would start at 180 + 972 - 1000 = 152, partly under the header.
    EXPECT_EQ(window.list->GetItemAt(first)->GetPos().top, 180 + first * 36 - expected);
    // A row scrolled out of view gets an empty position, so it cannot be hit.
    EXPECT_TRUE(window.list->GetItemAt(0)->GetPos().IsEmpty());
    // 5 pixels below the top of the next row, which lies fully in view.
    const UiPoint inSecondRow{100, 180 + (first + 1) * 36 - expected + 5};
    EXPECT_EQ(window.manager.FindControl(inSecondRow),
              window.manager.FindSubControlByName(window.list->GetItemAt(first + 1), L"label_path"));
    // A huge wheel turn stops at the range, and the last row is then painted.
    window.manager.OnMouseWheel(UiPoint{100, 200}, -1000000);
    EXPECT_EQ(body->GetScrollPos(), range);
    EXPECT_EQ(PaintedRows(window).back(), kRows - 1);
}

TEST(Invalidation, TextChangeRepaintsTheLabelOnlyAndKeepsTheLayout) {
    kit_test::MainWindow window;
    window.tabMain->SelectItem(1);
    CControlUI* row = window.AddRow(L"C:\\row.ma");
    RecordingTarget target;
    // The first paint lays out and clears the dirty area, giving a clean start.
    window.manager.Paint(target, UiRect{0, 0, 708, 477});
    ASSERT_FALSE(window.manager.IsLayoutPending());
    ASSERT_TRUE(window.manager.GetDirtyRect().IsEmpty());

    CControlUI* status = window.manager.FindControl(L"label_scan_stat");
    status->SetText(L"正在扫描：C:\\x.ma");
    // A text change marks only the label's own rectangle and requests no layout.
    EXPECT_EQ(window.manager.GetDirtyRect(), (UiRect{126, 63, 526, 93}));
    EXPECT_FALSE(window.manager.IsLayoutPending());
    target.calls.clear();
    // Painting only the dirty rectangle draws that one text, and every call's clip lies within it.
    window.manager.Paint(target, window.manager.GetDirtyRect());
    const auto texts = target.Of(DrawCall::kText);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, L"正在扫描：C:\\x.ma");
    for (const DrawCall& call : target.calls) EXPECT_TRUE(Inside(call.clip, UiRect{126, 63, 526, 93}));

    // A label on a hidden page repaints nothing; showing or hiding asks for a layout.
    window.manager.FindControl(L"btn_scan")->SetText(L"x");
    EXPECT_TRUE(window.manager.GetDirtyRect().IsEmpty());
    window.manager.FindSubControlByName(row, L"label_result")->SetText(L"修复成功");
    // The first row's result label: row 0 spans y 180 to 216.
    EXPECT_EQ(window.manager.GetDirtyRect(), (UiRect{476, 180, 569, 216}));
    EXPECT_FALSE(window.manager.IsLayoutPending());
    window.manager.FindControl(L"btn_scan_resume")->SetVisible(true);
    // A visibility change needs a layout and marks the whole 708x477 client.
    EXPECT_TRUE(window.manager.IsLayoutPending());
    EXPECT_EQ(window.manager.GetDirtyRect(), (UiRect{0, 0, 708, 477}));
}

}  // namespace

namespace {

std::vector<std::wstring> Names(const std::vector<CControlUI*>& controls) {
    std::vector<std::wstring> names;
    // Order is kept, so comparing the names also checks the focus order.
    for (const CControlUI* control : controls) names.push_back(control->GetName());
    return names;
}

// The dotted frame of the focus mark drawn inside the control.
int FocusDots(const kit_test::RecordingTarget& target, const CControlUI* control) {
    int dots = 0;
    // Only dots at least 3 pixels inside the control's edges count.
    const kit::UiRect inner = kit::DeflateRect(control->GetPos(), {3, 3, 3, 3});
    for (const kit_test::DrawCall& call : target.Of(kit_test::DrawCall::kFill)) {
        // Each dot is a 1x1 fill in kFocusColor; IntersectRect returns the rect unchanged only
        // when the dot lies wholly inside inner.
        if (call.color == CButtonUI::kFocusColor && call.rect.Width() == 1 && call.rect.Height() == 1 &&
            kit::IntersectRect(call.rect, inner) == call.rect) {
            ++dots;
        }
    }
    return dots;
}

}  // namespace

// Tab and Shift+Tab walk the buttons that show, in layout order, wrapping around; Enter
// and Space press the focused one; the focused button alone carries the mark.
TEST(Keyboard, TabWalksTheShownButtonsAndEnterOrSpacePressesTheFocusedOne) {
    kit_test::MainWindow window;
    using Key = CPaintManagerUI::Key;
    CPaintManagerUI& pm = window.manager;
    // Only the start page's shown buttons, in layout order; the second page's buttons are hidden.
    const std::vector<std::wstring> start = {L"sysclosebutton", L"btn_scan", L"btn_scan_custom", L"btn_feedback"};
    EXPECT_EQ(Names(pm.FocusableControls()), start) << "the start page's buttons only";
    EXPECT_EQ(pm.GetFocus(), nullptr);
    // Enter returns false when no control has the focus.
    EXPECT_FALSE(pm.OnKeyDown(Key::kEnter, false)) << "nothing to press without a focus";

    std::vector<std::wstring> visited;
    // Five Tabs over four buttons: the fifth wraps to the first.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pm.OnKeyDown(Key::kTab, false));
        visited.push_back(pm.GetFocus()->GetName());
    }
    EXPECT_EQ(visited, (std::vector<std::wstring>{L"sysclosebutton", L"btn_scan", L"btn_scan_custom", L"btn_feedback",
                                                  L"sysclosebutton"}));
    // Shift+Tab from sysclosebutton wraps to the last button, then moves back to btn_scan_custom.
    ASSERT_TRUE(pm.OnKeyDown(Key::kTab, true));
    EXPECT_EQ(pm.GetFocus()->GetName(), L"btn_feedback") << "Shift+Tab wraps backwards";
    ASSERT_TRUE(pm.OnKeyDown(Key::kTab, true));
    CControlUI* custom = pm.GetFocus();
    EXPECT_EQ(custom->GetName(), L"btn_scan_custom");

    kit_test::RecordingTarget target;
    kit_test::AddMainWindowImages(&target);
    pm.Paint(target, kit::UiRect{0, 0, 708, 477});
    // Over 100 dots means a frame around the button, not a stray pixel.
    EXPECT_GT(FocusDots(target, custom), 100) << "the focused button shows the mark";
    EXPECT_EQ(FocusDots(target, pm.FindControl(L"btn_scan")), 0);

    EXPECT_TRUE(pm.OnKeyDown(Key::kEnter, false));
    EXPECT_TRUE(pm.OnKeyDown(Key::kSpace, false));
    // Enter and Space each sent one click to the focused button.
    EXPECT_EQ(window.log.Count(L"click", custom), 2);

    // Another page: its buttons take the place of the start page's; the old focus no longer
    // shows, so Enter presses nothing and Tab starts over on the new page.
    ASSERT_TRUE(window.tabMain->SelectItem(1));
    // The focusable controls are read after the new page's layout.
    pm.UpdateLayout();
    EXPECT_EQ(Names(pm.FocusableControls()),
              (std::vector<std::wstring>{L"sysclosebutton", L"btn_scan_pause", L"btn_scan_stop", L"btn_feedback"}));
    // btn_scan_custom now hides, so Enter presses nothing and its count stays at 2.
    EXPECT_FALSE(pm.OnKeyDown(Key::kEnter, false));
    EXPECT_EQ(window.log.Count(L"click", custom), 2);
    // With btn_scan_stop disabled, three Tabs go sysclosebutton, btn_scan_pause, btn_feedback.
    pm.FindControl(L"btn_scan_stop")->SetEnabled(false);
    ASSERT_TRUE(pm.OnKeyDown(Key::kTab, false));
    ASSERT_TRUE(pm.OnKeyDown(Key::kTab, false));
    ASSERT_TRUE(pm.OnKeyDown(Key::kTab, false));
    EXPECT_EQ(pm.GetFocus()->GetName(), L"btn_feedback") << "disabled buttons are passed over";
}
