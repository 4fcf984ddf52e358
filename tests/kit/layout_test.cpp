// Layout geometry and hit testing: generic cases, then the main window's own layout.
#include <gtest/gtest.h>

#include "kit_fakes.h"

namespace {

using kit::UiPoint;
using kit::UiRect;

// Any class name other than the two layouts gives a tab layout, which is how the "TabLayout" case
// gets one.
CContainerUI* NewContainer(const std::wstring& className) {
    if (className == L"VerticalLayout") return new CVerticalLayoutUI;
    if (className == L"HorizontalLayout") return new CHorizontalLayoutUI;
    return new CTabLayoutUI;
}

// Children are plain CControlUI objects. expected holds one rectangle per child, in the order the
// children were added.
struct LayoutCase {
    const char* title;
    const wchar_t* containerClass;
    const wchar_t* containerAttributes;
    std::vector<const wchar_t*> children;  // attribute lists of plain controls
    UiRect rect;
    std::vector<UiRect> expected;          // {} for a child that gets no place
};

// Worked numbers for the first two cases. Splitting 100 free pixels three ways gives 33 each, and
// the extra pixel goes to the first child: 0–34, 34–67, 67–100. In the second case the inset
// leaves x 10–90 and y 5–95. The fixed 20 and 30 plus two paddings of 4 use 58 of the 90 pixels,
// so the free child gets 32 (29–61). The last child is 40 wide, so it ends at x 50.
TEST(Layout, PlacesChildrenByFixedSizesSharesPaddingInsetFloatAndVisibility) {
    // In the third case the hidden child is skipped along with its padding, so the free child
    // starts at 150+10 and fills to 300. A float pos is offset from the container's corner 100,50,
    // giving 105,55. In the fifth case 40+40 overruns 50, so the free child sits at 80 with zero
    // height rather than a negative one.
    const LayoutCase cases[] = {
        {"free height shared, remainder to the first", L"VerticalLayout", L"", {L"", L"", L""}, {0, 0, 100, 100},
         {{0, 0, 100, 34}, {0, 34, 100, 67}, {0, 67, 100, 100}}},
        {"fixed and free with inset and padding; a fixed width stays at the start", L"VerticalLayout",
         L"inset=\"10,5,10,5\" childpadding=\"4\"", {L"height=\"20\"", L"", L"height=\"30\" width=\"40\""},
         {0, 0, 100, 100}, {{10, 5, 90, 25}, {10, 29, 90, 61}, {10, 65, 50, 95}}},
        {"hidden children take no room, float ones are placed by pos", L"HorizontalLayout", L"childpadding=\"10\"",
         {L"width=\"50\"", L"visible=\"false\"", L"", L"float=\"true\" pos=\"5,5,25,15\""}, {100, 50, 300, 90},
         {{100, 50, 150, 90}, {}, {160, 50, 300, 90}, {105, 55, 125, 65}}},
        {"a fixed height in a row keeps its height at the top", L"HorizontalLayout", L"",
         {L"height=\"10\"", L"width=\"20\""}, {0, 0, 60, 40}, {{0, 0, 40, 10}, {40, 0, 60, 40}}},
        {"no room left: free children get none, never less", L"VerticalLayout", L"",
         {L"height=\"40\"", L"height=\"40\"", L""}, {0, 0, 10, 50}, {{0, 0, 10, 40}, {0, 40, 10, 80}, {0, 80, 10, 80}}},
        {"float pos counts from the corner, not the inset", L"VerticalLayout", L"inset=\"20,20,20,20\"",
         {L"float=\"true\" pos=\"0,0,10,10\"", L""}, {50, 50, 150, 150}, {{50, 50, 60, 60}, {70, 70, 130, 130}}},
        {"a tab shows the selected page in its inset", L"TabLayout", L"inset=\"5,5,5,5\" selectedid=\"1\"",
         {L"", L""}, {0, 0, 100, 100}, {{}, {5, 5, 95, 95}}},
    };
    for (const LayoutCase& c : cases) {
        // Each case gets a fresh container, so no state carries from one case to the next.
        std::unique_ptr<CContainerUI> container(NewContainer(c.containerClass));
        container->ApplyAttributeList(c.containerAttributes);
        for (const wchar_t* attributes : c.children) {
            auto* child = new CControlUI;
            child->ApplyAttributeList(attributes);
            container->Add(child);
        }
        // SetPos is what runs the layout being checked.
        container->SetPos(c.rect);
        // ASSERT stops this test before indexing expected past its end if the counts differ.
        ASSERT_EQ(container->GetCount(), static_cast<int>(c.expected.size())) << c.title;
        for (int i = 0; i < container->GetCount(); ++i) {
            EXPECT_EQ(container->GetItemAt(i)->GetPos(), c.expected[static_cast<std::size_t>(i)])
                << c.title << ", child " << i;
        }
    }
}

// Every value is at INT_MAX or INT_MIN, and there are thousands of children and rows, so summing
// them in int would overflow. The layout must instead clamp to kit::kMaxLayoutCoordinate.
TEST(Layout, AbsurdSizesAreCutAndNeverOverflow) {
    CHorizontalLayoutUI row;
    row.ApplyAttributeList(L"inset=\"0,0,2147483647,0\" childpadding=\"2147483647\"");
    for (int i = 0; i < 3000; ++i) {
        auto* child = new CLabelUI;
        child->ApplyAttributeList(L"width=\"2147483647\" textpadding=\"2147483647,0,0,0\" text=\"x\" "
                                  L"bkimage=\"file='a.png' corner='2147483647,2147483647,2147483647,1' "
                                  L"dest='-2147483648,0,2147483647,9'\"");
        row.Add(child);
    }
    auto* list = new CListUI;
    list->SetAttribute(L"vscrollbar", L"true");
    for (int i = 0; i < 5000; ++i) {
        auto* item = new CListContainerElementUI;
        item->SetFixedHeight(2147483647);
        list->Add(item);
    }
    row.Add(list);
    row.SetPos(UiRect{0, 0, 708, 477});
    // A fixed width of 2147483647 reads back clamped to kMaxLayoutCoordinate.
    EXPECT_EQ(row.GetItemAt(0)->GetFixedWidth(), kit::kMaxLayoutCoordinate);
    EXPECT_LE(row.GetItemAt(2999)->GetPos().right, kit::kMaxLayoutCoordinate);
    // The list is scrolled to the largest int and then wheeled by a huge negative delta. A
    // position still above zero shows it did not wrap around.
    list->GetList()->SetScrollPos(2147483647);
    TEventUI wheel;
    wheel.type = UIEVENT_SCROLLWHEEL;
    wheel.wheelDelta = -2147483647;
    list->DoEvent(wheel);
    EXPECT_GT(list->GetList()->GetScrollPos(), 0);
    kit_test::RecordingTarget target;
    target.images[L"a.png"] = kit::UiSize{10, 10};
    // Painting this tree must pop every clip it pushes. Because "a.png" decodes, at least one
    // image must be drawn.
    row.DoPaint(target, UiRect{0, 0, 708, 477});
    EXPECT_EQ(target.ClipDepth(), 0);
    EXPECT_FALSE(target.Of(kit_test::DrawCall::kImage).empty()) << "the first child shows";
}

TEST(MainWindowLayout, StartPageGeometry) {
    kit_test::MainWindow window;
    ASSERT_NE(window.root, nullptr);
    // The MainWindow constructor already ran UpdateLayout, so nothing should remain pending.
    ASSERT_FALSE(window.manager.IsLayoutPending());
    const std::pair<const wchar_t*, UiRect> expected[] = {
        {L"label_title", {63, 20, 267, 50}},       {L"sysclosebutton", {648, 23, 684, 47}},
        {L"tab_main", {13, 63, 695, 408}},         {L"label_product", {36, 259, 682, 299}},
        {L"btn_scan", {199, 313, 349, 353}},       {L"btn_scan_custom", {359, 313, 509, 353}},
        {L"label_version", {36, 409, 248, 459}},   {L"btn_feedback", {460, 409, 672, 459}},
    };
    for (const auto& [name, rect] : expected) EXPECT_EQ(window.PosOf(name), rect) << name;
    EXPECT_EQ(window.root->GetPos(), (UiRect{0, 0, 708, 477}));
    EXPECT_EQ(window.tabMain->GetCurSel(), 0);
    EXPECT_TRUE(window.tabMain->GetItemAt(0)->IsVisible());
    EXPECT_FALSE(window.tabMain->GetItemAt(1)->IsVisible());
}

// At another scale every place, font and nine-grid border grows with it; the window's
// settings (size, caption) too. Fixed layout values scale exactly, shared ones within a pixel.
TEST(MainWindowLayout, EveryScaleScalesPlacesFontsAndBorders) {
    for (const int dpi : {120, 144, 192}) {
        kit_test::MainWindow window;
        CPaintManagerUI& pm = window.manager;
        // Rounds v*dpi/96 to the nearest integer, since 48 is half of 96. For example, 708 at 120
        // dpi gives (84960+48)/96 = 885, and 14 at 144 dpi gives 21.
        auto scaled = [dpi](int v) { return (v * dpi + 48) / 96; };
        // The DPI is set before the client size and layout, so the initial size and caption
        // rectangle are read back already scaled.
        pm.SetDpi(dpi);
        EXPECT_EQ(pm.GetInitSize(), (UiSize{scaled(708), scaled(477)})) << dpi;
        EXPECT_EQ(pm.GetCaptionRect(), (UiRect{scaled(13), scaled(8), scaled(695), scaled(63)})) << dpi;
        pm.SetClientSize(pm.GetInitSize());
        pm.UpdateLayout();
        const std::pair<const wchar_t*, UiRect> base[] = {
            {L"label_title", {63, 20, 267, 50}}, {L"sysclosebutton", {648, 23, 684, 47}},
            {L"btn_scan", {199, 313, 349, 353}}, {L"btn_scan_custom", {359, 313, 509, 353}},
            {L"btn_feedback", {460, 409, 672, 459}},
        };
        for (const auto& [name, rect] : base) {
            const UiRect got = window.PosOf(name);
            const UiRect want{scaled(rect.left), scaled(rect.top), scaled(rect.right), scaled(rect.bottom)};
            // The four edge errors together may total at most 4 pixels.
            EXPECT_LE(std::abs(got.left - want.left) + std::abs(got.top - want.top) + std::abs(got.right - want.right) +
                          std::abs(got.bottom - want.bottom),
                      4)
                << name << " at " << dpi;
        }
        EXPECT_EQ(pm.GetFont(140).size, scaled(14)) << dpi;
        // The shadow border of the layered image keeps its look: source corners as drawn,
        // destination corners scaled.
        const auto pieces = kit::NineGridPieces({0, 0, 176, 176}, {0, 0, scaled(708), scaled(477)}, {13, 8, 13, 18},
                                                pm.Scale(UiRect{13, 8, 13, 18}));
        ASSERT_EQ(pieces.size(), 9u);
        EXPECT_EQ(pieces[0].source, (UiRect{0, 0, 13, 8}));
        EXPECT_EQ(pieces[0].dest, (UiRect{0, 0, scaled(13), scaled(8)})) << dpi;
        // List rows and the scroll bar at the scale: seven rows overflow the list.
        ASSERT_TRUE(window.tabMain->SelectItem(1));
        for (int i = 0; i < 7; ++i) window.AddRow(L"C:\\a.ma");
        pm.UpdateLayout();
        const UiRect body = window.list->GetList()->GetPos();
        CScrollBarUI* bar = window.list->GetList()->GetVerticalScrollBar();
        ASSERT_TRUE(bar->IsVisible()) << dpi;
        EXPECT_EQ(bar->GetPos().Width(), scaled(16)) << dpi;
        EXPECT_EQ(window.list->GetItemAt(0)->GetPos().Height(), scaled(36)) << dpi;
        EXPECT_EQ(window.list->GetItemAt(1)->GetPos().top, body.top + scaled(36)) << dpi;
    }
}

TEST(MainWindowLayout, ScanPageGeometryAndRows) {
    kit_test::MainWindow window;
    ASSERT_TRUE(window.tabMain->SelectItem(1));
    window.manager.UpdateLayout();
    const std::pair<const wchar_t*, UiRect> expected[] = {
        {L"label_scan_stat", {126, 63, 526, 93}},  {L"tab_scan_ctrl", {536, 63, 682, 144}},
        {L"btn_scan_pause", {548, 74, 624, 105}},  {L"btn_scan_stop", {634, 74, 682, 105}},
        {L"list_result", {36, 144, 672, 408}},
    };
    for (const auto& [name, rect] : expected) EXPECT_EQ(window.PosOf(name), rect) << name;
    EXPECT_FALSE(window.manager.FindControl(L"btn_scan_resume")->IsVisible());
    // The header is 36 pixels tall, and the body takes the remaining 228 pixels down to 408. The
    // two columns are 440 and 93 pixels wide.
    EXPECT_EQ(window.list->GetHeader()->GetPos(), (UiRect{36, 144, 672, 180}));
    EXPECT_EQ(window.list->GetHeader()->GetItemAt(0)->GetPos(), (UiRect{36, 144, 476, 180}));
    EXPECT_EQ(window.list->GetHeader()->GetItemAt(1)->GetPos(), (UiRect{476, 144, 569, 180}));
    EXPECT_EQ(window.list->GetList()->GetPos(), (UiRect{36, 180, 672, 408}));

    // Rows under the columns; the scroll bar comes only when they overflow.
    CControlUI* first = window.AddRow(L"C:\\a.ma");
    ASSERT_NE(first, nullptr);
    window.manager.UpdateLayout();
    // A single row fills 180–216. At 36 of the 228 pixels there is no overflow and no bar, so the
    // row keeps the full width to 672.
    EXPECT_EQ(first->GetPos(), (UiRect{36, 180, 672, 216}));
    EXPECT_EQ(window.manager.FindSubControlByName(first, L"label_path")->GetPos(), (UiRect{36, 180, 476, 216}));
    EXPECT_EQ(window.manager.FindSubControlByName(first, L"label_result")->GetPos(), (UiRect{476, 180, 569, 216}));
    CScrollBarUI* bar = window.list->GetList()->GetVerticalScrollBar();
    EXPECT_FALSE(bar->IsVisible());
    for (int i = 1; i < 7; ++i) window.AddRow(L"C:\\more.ma");
    window.manager.UpdateLayout();
    // With seven rows (252 pixels), the bar takes the right 16 pixels (656–672) and rows narrow to
    // end at 656. The seventh row starts at 180+6×36 = 396 and runs past the body's bottom at 408.
    EXPECT_TRUE(bar->IsVisible());
    EXPECT_EQ(bar->GetPos(), (UiRect{656, 180, 672, 408}));
    EXPECT_EQ(first->GetPos(), (UiRect{36, 180, 656, 216}));
    EXPECT_EQ(window.list->GetItemAt(6)->GetPos(), (UiRect{36, 396, 656, 432}));
}

TEST(HitTesting, TopmostVisibleControlTakingMouseInput) {
    kit_test::MainWindow window;
    CPaintManagerUI& pm = window.manager;
    auto classAt = [&](UiPoint pt) {
        CControlUI* found = pm.FindControl(pt);
        return found != nullptr ? std::wstring(found->GetClass()) : std::wstring(L"(none)");
    };
    // The caption rule's inputs: labels and layouts drag, buttons click.
    EXPECT_EQ(pm.FindControl(UiPoint{100, 30}), pm.FindControl(L"label_title"));
    EXPECT_EQ(classAt({100, 30}), L"Label");
    EXPECT_EQ(classAt({40, 30}), L"Label");
    EXPECT_EQ(pm.FindControl(UiPoint{660, 30}), pm.FindControl(L"sysclosebutton"));
    EXPECT_EQ(classAt({660, 30}), L"Button");
    // At 400,55 no child takes the mouse, so the layout itself is found.
    EXPECT_EQ(classAt({400, 55}), L"HorizontalLayout");
    // x 800 lies beyond the 708-pixel-wide window.
    EXPECT_EQ(classAt({800, 30}), L"(none)");

    // A float child lies above the layout beside it; a Text takes no mouse input, what lies
    // under it does (here the button row, whose inset reaches up to the page's top).
    EXPECT_EQ(pm.FindControl(UiPoint{350, 150})->GetBkImage().file, L"logo_140.png");
    auto* startPage = dynamic_cast<IContainerUI*>(window.tabMain->GetItemAt(0));
    // 300,270 falls inside label_product (36–682 by 259–299). The control found is the start
    // page's third item, which lies under that label.
    EXPECT_EQ(pm.FindControl(UiPoint{300, 270}), startPage->GetItemAt(2));
    EXPECT_EQ(pm.FindControl(UiPoint{250, 330}), pm.FindControl(L"btn_scan"));

    // Hidden pages are never found; of two controls in one place the later one is on top.
    window.tabMain->SelectItem(1);
    pm.UpdateLayout();
    // With the start page hidden, the same point now lands in the list body.
    EXPECT_EQ(pm.FindControl(UiPoint{250, 330}), window.list->GetList());
    EXPECT_EQ(pm.FindControl(UiPoint{560, 80}), pm.FindControl(L"btn_scan_pause"));
    pm.FindControl(L"btn_scan_resume")->SetVisible(true);
    pm.UpdateLayout();
    // The resume button sits in the same place as the pause button, and once visible it is the one
    // found.
    EXPECT_EQ(pm.FindControl(UiPoint{560, 80}), pm.FindControl(L"btn_scan_resume"));

    // A row takes no mouse input itself; its labels and their layout do.
    CControlUI* row = window.AddRow(L"C:\\a.ma");
    pm.UpdateLayout();
    // The row lies at 180–216. At x 100 the point is inside label_path (36–476); x 600 is past
    // label_result's right edge at 569, so the row's layout is found.
    EXPECT_EQ(pm.FindControl(UiPoint{100, 190}), pm.FindSubControlByName(row, L"label_path"));
    EXPECT_EQ(classAt({600, 190}), L"HorizontalLayout");
    EXPECT_NE(pm.FindControl(UiPoint{600, 190}), row);
}

}  // namespace
