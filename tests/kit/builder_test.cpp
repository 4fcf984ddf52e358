// Building control trees from layout files: elements, attributes, defaults, styles, the
// package and the cache of parsed layouts.
#include <gtest/gtest.h>

#include "kit_fakes.h"

namespace {

using kit::UiRect;
using kit_test::ScratchDir;

// One layout exercises window settings, two fonts, a Default for Button and styles placed both
// before and after the controls. It also holds an element no class knows, one only the callback
// makes, a tab layout with a selected page and a list with a header and two rows.
const char kSmallLayout[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="300,200" caption="0,0,300,30" sizebox="4,4,4,4" roundcorner="6,6" mininfo="200,100" maxinfo="800,600" layeredimage="file='bk.png' corner='1,2,3,4'">
	<Font id="7" name="Face" size="18" bold="true"/>
	<Font id="3" name="Other" size="11"/>
	<Default name="Button" value="textcolor=&quot;#FF111111&quot; hottextcolor=&quot;#FF222222&quot; text=&quot;from default&quot;"/>
	<Style name="s_red" value="textcolor=&quot;#FFFF0000&quot; width=&quot;50&quot;"/>
	<VerticalLayout name="root" inset="1,2,3,4" childpadding="5">
		<Button name="plain"/>
		<Button name="styled_then_own" style="s_red" textcolor="#FF0000FF"/>
		<Button name="own_then_styled" textcolor="#FF0000FF" width="9" style="s_red"/>
		<Button name="late_style" style="s_late"/>
		<Label name="label" text="a &amp; b" userdata="data" font="7" align="right,bottom" textpadding="5,0,5,0" visible="false" enabled="false" mouse="false" bkcolor="#80112233" bkimage="file='x.png' source='0,0,4,4'"/>
		<Mystery name="unknown_with_child"><Label name="inside_unknown"/></Mystery>
		<Gadget name="gadget"/>
		<TabLayout name="tabs" selectedid="1"><Control name="p0"/><Control name="p1"/></TabLayout>
		<List name="list" containeritemxml="row.xml" vscrollbar="true">
			<ListHeader name="header" height="20"><Label name="column"/></ListHeader>
			<ListContainerElement name="row0" height="10"/>
			<ListContainerElement name="row1" height="10"/>
		</List>
	</VerticalLayout>
	<Style name="s_late" value="textcolor=&quot;#FF00FF00&quot;"/>
</Window>
)";

// Makes "Gadget" a label of its own kind; knows nothing else.
class GadgetCallback : public IDialogBuilderCallback {
public:
    // Records every class name it is asked for, in order, and makes only Gadget, as a CLabelUI.
    // Returning nullptr for any other name tells the builder to leave that element out.
    CControlUI* CreateControl(const wchar_t* className) override {
        asked.push_back(className);
        return std::wstring(className) == L"Gadget" ? new CLabelUI : nullptr;
    }
    std::vector<std::wstring> asked;
};

TEST(DialogBuilder, BuildsTheTreeWithWindowSettingsFontsDefaultsAndStyles) {
    ScratchDir dir;
    const std::wstring file = dir.Write("small.xml", kSmallLayout);
    CPaintManagerUI manager;
    GadgetCallback callback;
    CDialogBuilder builder;
    CControlUI* root = builder.Create(file, &callback, &manager, nullptr);
    ASSERT_NE(root, nullptr);
    // FindControl below looks controls up by name in the tree attached here.
    ASSERT_TRUE(manager.AttachDialog(root));

    EXPECT_EQ(manager.GetInitSize(), (kit::UiSize{300, 200}));
    EXPECT_EQ(manager.GetCaptionRect(), (UiRect{0, 0, 300, 30}));
    EXPECT_EQ(manager.GetSizeBox(), (UiRect{4, 4, 4, 4}));
    EXPECT_EQ(manager.GetRoundCorner(), (kit::UiSize{6, 6}));
    EXPECT_EQ(manager.GetMinInfo(), (kit::UiSize{200, 100}));
    EXPECT_EQ(manager.GetMaxInfo(), (kit::UiSize{800, 600}));
    EXPECT_TRUE(manager.IsLayered());
    EXPECT_EQ(manager.GetLayeredImage().corner, (UiRect{1, 2, 3, 4}));
    EXPECT_EQ(manager.GetFont(7).name, L"Face");
    EXPECT_EQ(manager.GetFont(7).size, 18);
    EXPECT_TRUE(manager.GetFont(7).bold);
    // The fallback is the first font declared (id 7), not the lowest id (3).
    EXPECT_EQ(manager.GetFont(99).name, L"Face") << "an unknown id gives the first font added";

    EXPECT_EQ(root->GetName(), L"root");
    EXPECT_STREQ(root->GetClass(), L"VerticalLayout");
    auto* column = dynamic_cast<CVerticalLayoutUI*>(root);
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->GetInset(), (UiRect{1, 2, 3, 4}));
    EXPECT_EQ(column->GetChildPadding(), 5);

    // Default first, then the element's attributes in order, a style applying where it stands.
    auto color = [&](const wchar_t* name) {
        auto* label = dynamic_cast<CLabelUI*>(manager.FindControl(name));
        return label != nullptr ? label->GetTextColor() : 0u;
    };
    EXPECT_EQ(color(L"plain"), 0xFF111111u);
    EXPECT_EQ(manager.FindControl(L"plain")->GetText(), L"from default");
    // Attributes apply in order. styled_then_own takes red from s_red, then its own blue, and ends
    // blue. own_then_styled sets blue and width 9, then s_red overwrites them with red and 50.
    EXPECT_EQ(color(L"styled_then_own"), 0xFF0000FFu);
    EXPECT_EQ(color(L"own_then_styled"), 0xFFFF0000u);
    EXPECT_EQ(manager.FindControl(L"own_then_styled")->GetFixedWidth(), 50);
    // s_late is declared after the controls that use it, yet still applies.
    EXPECT_EQ(color(L"late_style"), 0xFF00FF00u) << "a Style after the controls still applies";

    auto* label = dynamic_cast<CLabelUI*>(manager.FindControl(L"label"));
    ASSERT_NE(label, nullptr);
    EXPECT_STREQ(label->GetClass(), L"Label");
    EXPECT_EQ(label->GetText(), L"a & b");
    EXPECT_EQ(label->GetUserData(), L"data");
    EXPECT_EQ(label->GetFont(), 7);
    // align="right,bottom" gives the right and bottom flags, and the label keeps its single-line
    // flag beside them.
    EXPECT_EQ(label->GetTextStyle(), unsigned{kit::kTextRight | kit::kTextBottom | kit::kTextSingleLine});
    EXPECT_EQ(label->GetTextPadding(), (UiRect{5, 0, 5, 0}));
    EXPECT_FALSE(label->IsVisible());
    EXPECT_FALSE(label->IsEnabled());
    EXPECT_FALSE(label->IsMouseEnabled());
    EXPECT_EQ(label->GetBkColor(), 0x80112233u);
    EXPECT_EQ(label->GetBkImage().source, (UiRect{0, 0, 4, 4}));
    // Besides the getter, the raw userdata value stays readable through GetAttribute.
    EXPECT_EQ(label->GetAttribute(L"userdata"), L"data");

    // Unknown elements: the callback is asked; what it refuses is left out with its children.
    EXPECT_EQ(callback.asked, (std::vector<std::wstring>{L"Mystery", L"Gadget"}));
    EXPECT_EQ(manager.FindControl(L"unknown_with_child"), nullptr);
    EXPECT_EQ(manager.FindControl(L"inside_unknown"), nullptr);
    ASSERT_NE(manager.FindControl(L"gadget"), nullptr);
    // Of the nine children written, Mystery is left out: four buttons, the label, gadget, tabs and
    // list make 8.
    EXPECT_EQ(column->GetCount(), 8);

    auto* tabs = dynamic_cast<CTabLayoutUI*>(manager.FindControl(L"tabs"));
    ASSERT_NE(tabs, nullptr);
    // selectedid="1" shows page p1 and hides p0.
    EXPECT_EQ(tabs->GetCurSel(), 1);
    EXPECT_FALSE(manager.FindControl(L"p0")->IsVisible());
    EXPECT_TRUE(manager.FindControl(L"p1")->IsVisible());

    auto* list = dynamic_cast<CListUI*>(manager.FindControl(L"list"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetAttribute(L"containeritemxml"), L"row.xml");
    ASSERT_NE(list->GetHeader(), nullptr);
    EXPECT_EQ(list->GetHeader()->GetName(), L"header");
    // The header is kept apart from the rows, so rows are numbered from 0 and row1 has index 1.
    EXPECT_EQ(list->GetCount(), 2) << "the header is not a row";
    EXPECT_EQ(list->GetItemAt(0)->GetName(), L"row0");
    EXPECT_EQ(dynamic_cast<CListContainerElementUI*>(list->GetItemAt(1))->GetIndex(), 1);
    EXPECT_NE(list->GetList()->GetVerticalScrollBar(), nullptr);
    // The search stays inside the header's subtree, so row0, a sibling of the header, is not
    // found.
    EXPECT_EQ(manager.FindSubControlByName(list->GetHeader(), L"column")->GetName(), L"column");
    EXPECT_EQ(manager.FindSubControlByName(list->GetHeader(), L"row0"), nullptr);
}

// Four inputs, each giving null: an absent file, an unclosed element, a Window holding only a font
// and so no control, and a Window whose only element is refused because no callback is given.
TEST(DialogBuilder, MissingFileBrokenXmlAndNoControlGiveNull) {
    ScratchDir dir;
    CPaintManagerUI manager;
    CDialogBuilder builder;
    const std::wstring broken = dir.Write("broken.xml", "<Window><VerticalLayout></Window>");
    const std::wstring empty = dir.Write("empty.xml", "<Window><Font id=\"1\" name=\"x\" size=\"9\"/></Window>");
    const std::wstring refused = dir.Write("refused.xml", "<Window><Mystery/></Window>");
    for (const std::wstring& file : {(dir.path() / "absent.xml").wstring(), broken, empty, refused}) {
        EXPECT_EQ(builder.Create(file, nullptr, &manager, nullptr), nullptr);
    }
}

TEST(DialogBuilder, SeveralRootsAreWrappedAndAParentReceivesTheRoot) {
    ScratchDir dir;
    const std::wstring file = dir.Write("two.xml", "<Window><Label name=\"a\"/><Button name=\"b\"/></Window>");
    CPaintManagerUI manager;
    CDialogBuilder builder;
    // Two top-level controls are wrapped in a VerticalLayout holding both. With no parent the
    // caller owns the result, hence the unique_ptr.
    CControlUI* wrapped = builder.Create(file, nullptr, &manager, nullptr);
    ASSERT_NE(wrapped, nullptr);
    std::unique_ptr<CControlUI> owner(wrapped);
    EXPECT_STREQ(wrapped->GetClass(), L"VerticalLayout");
    EXPECT_EQ(dynamic_cast<IContainerUI*>(wrapped)->GetCount(), 2);

    CHorizontalLayoutUI parent;
    // Given a container as parent, the built root becomes its first item and its parent is set.
    CControlUI* added = builder.Create(file, nullptr, &manager, &parent);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(parent.GetItemAt(0), added);
    EXPECT_EQ(added->GetParent(), &parent);

    CLabelUI notContainer;
    // A parent that is no container makes Create return null.
    EXPECT_EQ(builder.Create(file, nullptr, &manager, &notContainer), nullptr);
}

TEST(DialogBuilder, ReadsBareNamesFromTheCurrentFolderWithoutAPackage) {
    ScratchDir dir;
    dir.Write("bare.xml", "<Window><Label name=\"bare\"/></Window>");
    const auto previous = std::filesystem::current_path();
    // The current folder is restored before any assertion, so a failing ASSERT cannot leave the
    // process in the scratch folder that is about to be deleted.
    std::filesystem::current_path(dir.path());
    CDialogBuilder builder;
    std::unique_ptr<CControlUI> built(builder.Create(L"bare.xml"));
    std::filesystem::current_path(previous);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->GetName(), L"bare");
}

TEST(DialogBuilder, PackageLookupIgnoresCaseAndTheCacheFollowsTheContent) {
    ScratchDir dir;
    CDialogBuilder builder;
    // Builds and discards a tree, giving its root's name or "(null)" when Create fails.
    auto nameOf = [&](const std::wstring& file) {
        std::unique_ptr<CControlUI> built(builder.Create(file));
        return built ? built->GetName() : std::wstring(L"(null)");
    };

    // A file on disk that changes between two builds is read again.
    const std::wstring file = dir.Write("changing.xml", "<Window><Label name=\"first\"/></Window>");
    EXPECT_EQ(nameOf(file), L"first");
    dir.Write("changing.xml", "<Window><Label name=\"second\"/></Window>");
    // Rewriting the file makes the next build return the new name, so a cached parse is not reused
    // once the file's content has changed.
    EXPECT_EQ(nameOf(file), L"second");

    // Packages: names without regard to case; a new package is never served from the old one's layouts.
    const std::string first = kit_test::StoredZip({{"dlg.xml", "<Window><Label name=\"one\"/></Window>"}});
    const std::string second = kit_test::StoredZip({{"dlg.xml", "<Window><Label name=\"two\"/></Window>"}});
    // The package is static and process-wide. Every block here ends with ResetResourceZip, so
    // later builds and tests read from disk again.
    CPaintManagerUI::SetResourceZip(first.data(), first.size());
    EXPECT_EQ(nameOf(L"DLG.XML"), L"one");
    EXPECT_EQ(nameOf(L"dlg.xml"), L"one");
    EXPECT_EQ(nameOf(file), L"(null)") << "with a package set, the disk is not read";
    CPaintManagerUI::SetResourceZip(second.data(), second.size());
    // A SetResourceZip while a package is set is ignored; only after a reset does the second
    // package take effect.
    EXPECT_EQ(nameOf(L"dlg.xml"), L"one") << "a second package while one is set changes nothing";
    CPaintManagerUI::ResetResourceZip();
    CPaintManagerUI::SetResourceZip(second.data(), second.size());
    EXPECT_EQ(nameOf(L"dlg.xml"), L"two");

    // A damaged package is still the package: nothing can be built, nothing read from disk.
    CPaintManagerUI::ResetResourceZip();
    // Half of a valid package still counts as set, so both the package name and the disk file fail
    // to build.
    const std::string damaged = second.substr(0, second.size() / 2);
    CPaintManagerUI::SetResourceZip(damaged.data(), damaged.size());
    EXPECT_EQ(nameOf(L"dlg.xml"), L"(null)");
    EXPECT_EQ(nameOf(file), L"(null)");
    CPaintManagerUI::ResetResourceZip();
    // With the package reset, the disk is read again and gives the content last written, "second".
    EXPECT_EQ(nameOf(file), L"second");
}

TEST(DialogBuilder, ListScrollBarTakesTheManagersDefaults) {
    kit_test::MainWindow window;
    ASSERT_NE(window.list, nullptr);
    CScrollBarUI* bar = window.list->GetList()->GetVerticalScrollBar();
    ASSERT_NE(bar, nullptr);
    // The window's list was built from a layout, and its scrollbar carries the manager's default
    // image string.
    EXPECT_EQ(bar->GetAttribute(L"thumbpushedimage"),
              L"file='scrollbar.png' source='36,126,52,142' corner='8,4,8,4' mask='#FFFF00FF'");
    // A list made in code meets its manager later and takes the defaults then.
    auto* list = new CListUI;
    list->SetAttribute(L"vscrollbar", L"true");
    EXPECT_EQ(list->GetList()->GetVerticalScrollBar()->GetAttribute(L"bknormalimage"), L"");
    dynamic_cast<IContainerUI*>(window.root)->Add(list);
    EXPECT_EQ(list->GetList()->GetVerticalScrollBar()->GetAttribute(L"bknormalimage"),
              L"file='scrollbar.png' source='0,162,16,178' corner='8,4,8,4' mask='#FFFF00FF'");
}

}  // namespace
