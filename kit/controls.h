// The control tree: every control a layout can name, their layout and painting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image_desc.h"
#include "render.h"
#include "ui_types.h"

namespace kit {
class CPaintManagerUI;
}

// The kit's classes keep the names the program was written against, in the global namespace.
using kit::CPaintManagerUI;
using kit::ImageDescription;
using kit::IRenderTarget;
using kit::UiColor;
using kit::UiPoint;
using kit::UiRect;
using kit::UiSize;

class CControlUI;

// Input the paint manager hands to controls, in client coordinates.
enum UiEventType {
    UIEVENT_MOUSEENTER,
    UIEVENT_MOUSELEAVE,
    UIEVENT_MOUSEMOVE,
    UIEVENT_BUTTONDOWN,
    UIEVENT_BUTTONUP,
    UIEVENT_SCROLLWHEEL,
};

struct TEventUI {
    UiEventType type = UIEVENT_MOUSEMOVE;
    CControlUI* sender = nullptr;
    UiPoint mousePos;
    int wheelDelta = 0;  // positive away from the user, 120 per notch
};

// Button states for painting.
enum UiControlState : unsigned {
    UISTATE_HOT = 0x1,
    UISTATE_PUSHED = 0x2,
    UISTATE_CAPTURED = 0x4,
    UISTATE_DISABLED = 0x8,
};

class CControlUI {
public:
    CControlUI();
    virtual ~CControlUI();
    CControlUI(const CControlUI&) = delete;
    CControlUI& operator=(const CControlUI&) = delete;

    // The layout element name of the control type: "Control", "Label", "Text", "Button",
    // "VerticalLayout", "HorizontalLayout", "TabLayout", "List", "ListHeader",
    // "ListContainerElement", "ScrollBar".
    virtual const wchar_t* GetClass() const;

    const std::wstring& GetName() const { return name; }
    void SetName(const std::wstring& value) { name = value; }
    const std::wstring& GetText() const { return text; }
    // Replaces the text and repaints the control's rectangle; no new layout.
    virtual void SetText(const std::wstring& value);
    const std::wstring& GetUserData() const { return userData; }
    void SetUserData(const std::wstring& value) { userData = value; }

    bool IsVisible() const { return visible; }
    // Hidden controls are neither painted nor found by point; the parent lays out again.
    virtual void SetVisible(bool value);
    bool IsEnabled() const { return enabled; }
    virtual void SetEnabled(bool value);
    bool IsMouseEnabled() const { return mouseEnabled; }
    void SetMouseEnabled(bool value) { mouseEnabled = value; }

    // Layout.
    const UiRect& GetPos() const { return pos; }
    // Places the control (client coordinates); containers place their children.
    virtual void SetPos(const UiRect& rc);
    int GetFixedWidth() const { return fixedWidth; }
    int GetFixedHeight() const { return fixedHeight; }
    void SetFixedWidth(int cx);
    void SetFixedHeight(int cy);
    bool IsFloat() const { return isFloat; }
    void SetFloat(bool value);
    // For float controls: left, top, right, bottom relative to the parent's top-left corner.
    const UiRect& GetFloatPos() const { return floatPos; }
    void SetFloatPos(const UiRect& rc);

    // Appearance.
    UiColor GetBkColor() const { return bkColor; }
    void SetBkColor(UiColor color);
    const ImageDescription& GetBkImage() const { return bkImage; }
    void SetBkImage(const std::wstring& description);

    // Tree.
    CControlUI* GetParent() const { return parent; }
    CPaintManagerUI* GetManager() const { return manager; }
    // Attaches the control (and its children) to a manager and a parent.
    virtual void SetManager(CPaintManagerUI* value, CControlUI* parentControl);

    // Attributes as layouts give them. Every attribute set is also kept as its raw text.
    virtual void SetAttribute(const std::wstring& attrName, const std::wstring& value);
    // Applies a list such as  textcolor="#FFFFFFFF" normalimage="file='a.png'"  (a Style's value).
    void ApplyAttributeList(const std::wstring& list);
    // The raw text of an attribute as last set, or empty.
    std::wstring GetAttribute(const std::wstring& attrName) const;

    // Finding.
    // The topmost visible control at pt (client coordinates) that takes mouse input, or null.
    virtual CControlUI* FindControlAtPoint(UiPoint pt);
    // The first control named name in this subtree (this control included), or null.
    virtual CControlUI* FindControlByName(const std::wstring& controlName);

    // Painting: draws the part of the control inside dirty.
    virtual void DoPaint(IRenderTarget& target, const UiRect& dirty);
    // Input; controls that do not handle an event pass it to their parent.
    virtual void DoEvent(TEventUI& event);

    // A size or rectangle of the layout (at 96 dots per inch) at the screen's scale.
    int Scaled(int value) const;
    UiRect Scaled(const UiRect& rc) const;
    int GetDpi() const;

    // Asks the manager to repaint this control's rectangle.
    void Invalidate();
    // Asks for a new layout (size, visibility or children changed); the manager lays out the whole tree.
    void NeedUpdate();

protected:
    // Clips target to the part of this control inside dirty and gives that part; false (and
    // nothing pushed) when the control is hidden or lies outside dirty.
    bool PushPaintClip(IRenderTarget& target, const UiRect& dirty, UiRect* area) const;
    // The control's own layers, bottom to top: colour, image, state image, text.
    void PaintLayers(IRenderTarget& target);
    virtual void PaintBkColor(IRenderTarget& target);
    virtual void PaintBkImage(IRenderTarget& target);
    virtual void PaintStatusImage(IRenderTarget& target);
    virtual void PaintText(IRenderTarget& target);

    CPaintManagerUI* manager = nullptr;
    CControlUI* parent = nullptr;
    std::wstring name;
    std::wstring text;
    std::wstring userData;
    UiRect pos;
    UiRect floatPos;
    int fixedWidth = 0;
    int fixedHeight = 0;
    bool isFloat = false;
    bool visible = true;
    bool enabled = true;
    bool mouseEnabled = true;
    UiColor bkColor = 0;
    ImageDescription bkImage;
    // Every attribute as last set, "name" NUL "value" NUL one after the other: one block per
    // control, since a list may hold many thousand rows of a few controls each.
    std::wstring attributeText;
};

// A text in one font and colour; "pathellipsis" and "endellipsis" shorten it to fit.
class CLabelUI : public CControlUI {
public:
    CLabelUI();
    const wchar_t* GetClass() const override;
    void SetAttribute(const std::wstring& attrName, const std::wstring& value) override;

    void SetTextColor(UiColor color);
    UiColor GetTextColor() const { return textColor; }
    void SetFont(int fontId);
    int GetFont() const { return fontId; }
    void SetTextStyle(unsigned style);  // kit::TextStyle flags
    unsigned GetTextStyle() const { return textStyle; }
    void SetTextPadding(const UiRect& padding);
    const UiRect& GetTextPadding() const { return textPadding; }

    // The text as painted into a width (after ellipsis), for tests and painting alike.
    std::wstring GetFittedText(IRenderTarget& target, int width);

protected:
    // Whether the text may be shortened to fit: single-line with an ellipsis set.
    bool ShortensText() const;
    void PaintText(IRenderTarget& target) override;
    virtual UiColor GetPaintTextColor() const;

    UiColor textColor = 0xFF000000;
    UiColor disabledTextColor = 0xFFA7A6AA;
    int fontId = -1;  // -1: the manager's default font
    unsigned textStyle = kit::kTextLeft | kit::kTextVCenter | kit::kTextSingleLine;
    UiRect textPadding;
    bool pathEllipsis = false;
    bool endEllipsis = false;
};

// Multi-line text; takes no mouse input.
class CTextUI : public CLabelUI {
public:
    CTextUI();
    const wchar_t* GetClass() const override;
};

// A label that can be pushed: state images and colours, and a "click" notification when
// the mouse is released over the button it was pressed on.
class CButtonUI : public CLabelUI {
public:
    CButtonUI();
    const wchar_t* GetClass() const override;
    void SetAttribute(const std::wstring& attrName, const std::wstring& value) override;
    void DoEvent(TEventUI& event) override;
    void SetEnabled(bool value) override;
    unsigned GetButtonState() const { return buttonState; }

    static constexpr int kFocusInset = 3;
    static constexpr UiColor kFocusColor = 0xFF202020;

protected:
    void PaintStatusImage(IRenderTarget& target) override;
    void PaintFocusMark(IRenderTarget& target);
    UiColor GetPaintTextColor() const override;

    unsigned buttonState = 0;
    ImageDescription normalImage, hotImage, pushedImage, disabledImage;
    UiColor hotTextColor = 0;
    UiColor pushedTextColor = 0;
};

class IContainerUI {
public:
    virtual ~IContainerUI() = default;
    virtual CControlUI* GetItemAt(int index) const = 0;
    virtual int GetItemIndex(CControlUI* control) const = 0;
    virtual int GetCount() const = 0;
    // Takes ownership. False (and the control freed) when it cannot be added.
    virtual bool Add(CControlUI* control) = 0;
    virtual bool AddAt(CControlUI* control, int index) = 0;
    // Removes and frees the control.
    virtual bool Remove(CControlUI* control) = 0;
    virtual void RemoveAll() = 0;
};

// Children in a stack; base of the layouts.
class CContainerUI : public CControlUI, public IContainerUI {
public:
    CContainerUI();
    ~CContainerUI() override;
    const wchar_t* GetClass() const override;
    void SetAttribute(const std::wstring& attrName, const std::wstring& value) override;

    CControlUI* GetItemAt(int index) const override;
    int GetItemIndex(CControlUI* control) const override;
    int GetCount() const override;
    bool Add(CControlUI* control) override;
    bool AddAt(CControlUI* control, int index) override;
    bool Remove(CControlUI* control) override;
    void RemoveAll() override;

    void SetInset(const UiRect& value);
    const UiRect& GetInset() const { return inset; }
    void SetChildPadding(int value);
    int GetChildPadding() const { return childPadding; }

    void SetPos(const UiRect& rc) override;
    void SetManager(CPaintManagerUI* value, CControlUI* parentControl) override;
    CControlUI* FindControlAtPoint(UiPoint pt) override;
    CControlUI* FindControlByName(const std::wstring& controlName) override;
    void DoPaint(IRenderTarget& target, const UiRect& dirty) override;

protected:
    // Places the visible float children by their pos relative to this container's top-left corner.
    void PlaceFloatChildren();

    std::vector<std::unique_ptr<CControlUI>> items;
    UiRect inset;
    int childPadding = 0;
};

// Children top to bottom; children without a fixed height share the free height.
class CVerticalLayoutUI : public CContainerUI {
public:
    const wchar_t* GetClass() const override;
    void SetPos(const UiRect& rc) override;
};

// Children left to right; children without a fixed width share the free width.
class CHorizontalLayoutUI : public CContainerUI {
public:
    const wchar_t* GetClass() const override;
    void SetPos(const UiRect& rc) override;
};

// Shows one child (page) at a time, filling the inset rectangle.
class CTabLayoutUI : public CContainerUI {
public:
    const wchar_t* GetClass() const override;
    void SetAttribute(const std::wstring& attrName, const std::wstring& value) override;
    bool AddAt(CControlUI* control, int index) override;
    bool Remove(CControlUI* control) override;
    void RemoveAll() override;
    // Shows page index and hides the others; an index outside the pages changes nothing.
    bool SelectItem(int index);
    int GetCurSel() const { return curSel; }

private:
    int curSel = -1;
    int initialSel = 0;
};

// A vertical scroll bar drawn from images: the track ("bk") over the whole bar, the up and
// down buttons (16 pixels high) at its ends, the thumb between them and the grip ("rail")
// centred on the thumb at the grip image's own height. A button click scrolls one line, a
// click on the track beside the thumb one page, and dragging the thumb scrolls in
// proportion. Each part has normal, hot, pushed and disabled images; a missing state image
// falls back to the normal one.
class CScrollBarUI : public CControlUI {
public:
    CScrollBarUI();
    const wchar_t* GetClass() const override;
    void SetAttribute(const std::wstring& attrName, const std::wstring& value) override;
    void DoEvent(TEventUI& event) override;
    void DoPaint(IRenderTarget& target, const UiRect& dirty) override;

    // The content can be scrolled from 0 to range; pageSize is the visible length.
    void SetScrollRange(int range, int pageSize);
    int GetScrollRange() const { return scrollRange; }
    void SetScrollPos(int value);  // clamped to 0..range; tells the owner
    int GetScrollPos() const { return scrollPos; }
    // The control whose content scrolls; SetScrollPos calls its SetScrollPos.
    void SetOwner(class CListBodyUI* body) { owner = body; }

    UiRect GetThumbRect() const;
    static constexpr int kWidth = 16;
    static constexpr int kButtonLength = 16;
    static constexpr int kMinThumbLength = 16;
    static constexpr int kLineSize = 18;  // pixels per button click

private:
    enum Part { kButton1, kButton2, kThumb, kRail, kBk, kPartCount };
    enum State { kNormal, kHot, kPushed, kDisabled, kStateCount };
    UiRect GetTrackRect() const;  // between the buttons
    UiRect GetPartRect(int part) const;
    int PartAt(UiPoint pt) const;  // kButton1, kButton2, kThumb, kBk (the track beside the thumb) or -1
    void PaintPart(IRenderTarget& target, int part, const UiRect& rc);
    ImageDescription images[kPartCount][kStateCount];
    class CListBodyUI* owner = nullptr;
    int scrollRange = 0;
    int pageSize = 0;
    int scrollPos = 0;
    int hotPart = -1;
    int pushedPart = -1;
    int dragStartY = 0;
    int dragStartPos = 0;
};

class CListUI;

// The scrolling part of a list: the rows, laid out top to bottom at their fixed heights
// (kDefaultRowHeight for a row without one), only the visible ones placed, painted and hit.
// A layout computes every row's offset (arithmetic only) and places the rows in view; a
// scroll step places only the rows that enter or leave the view. A row outside the view has
// an empty place (GetPos). The wheel scrolls kWheelStep pixels per notch (120 units).
class CListBodyUI : public CVerticalLayoutUI {
public:
    static constexpr int kWheelStep = 3 * CScrollBarUI::kLineSize;
    static constexpr int kDefaultRowHeight = 24;

    void SetPos(const UiRect& rc) override;
    void DoPaint(IRenderTarget& target, const UiRect& dirty) override;
    void DoEvent(TEventUI& event) override;
    CControlUI* FindControlAtPoint(UiPoint pt) override;
    bool Remove(CControlUI* control) override;
    void RemoveAll() override;
    void SetScrollPos(int value);
    int GetScrollPos() const { return scrollPos; }
    CScrollBarUI* GetVerticalScrollBar() const { return scrollBar.get(); }
    void EnableScrollBar(bool enable);
    void SetManager(CPaintManagerUI* value, CControlUI* parentControl) override;

private:
    int GetMaxScrollPos() const;
    void PlaceVisibleRows();
    // The manager's defaults for vertical scroll bars, applied to the bar.
    void ApplyScrollBarDefaults();

    std::unique_ptr<CScrollBarUI> scrollBar;  // null when the list has no vertical scroll bar
    int scrollPos = 0;
    int contentHeight = 0;
    std::vector<int> rowTops;  // offsets in the content from the last layout
    std::vector<int> rowEnds;
    UiRect rowsArea;           // the rows' view: the body's inset rectangle
    int rowWidth = 0;          // narrower than the view by the scroll bar when it shows
    int visibleFirst = 0;
    int visibleLast = 0;
    std::vector<CControlUI*> placedRows;  // the rows that have a place inside the view
};

// A list's header: a horizontal layout of column labels; not a row.
class CListHeaderUI : public CHorizontalLayoutUI {
public:
    const wchar_t* GetClass() const override;
};

// A list: an optional header and a body of rows. The container interface reaches the rows.
class CListUI : public CVerticalLayoutUI {
public:
    CListUI();
    const wchar_t* GetClass() const override;
    void SetAttribute(const std::wstring& attrName, const std::wstring& value) override;
    // The wheel over the header scrolls the rows too.
    void DoEvent(TEventUI& event) override;

    // Rows; a ListHeader child becomes the header instead.
    CControlUI* GetItemAt(int index) const override;
    int GetItemIndex(CControlUI* control) const override;
    int GetCount() const override;
    bool Add(CControlUI* control) override;
    bool AddAt(CControlUI* control, int index) override;
    bool Remove(CControlUI* control) override;
    void RemoveAll() override;  // also clears the selection

    CListHeaderUI* GetHeader() const { return header; }
    CListBodyUI* GetList() const { return body; }
    int GetCurSel() const { return curSel; }
    bool SelectItem(int index);
    int GetHotItem() const { return hotItem; }
    void SetHotItem(int index);
    UiColor GetItemHotBkColor() const { return itemHotBkColor; }
    UiColor GetItemSelectedBkColor() const { return itemSelectedBkColor; }

private:
    CListHeaderUI* header = nullptr;  // owned through the container's items
    CListBodyUI* body = nullptr;      // owned through the container's items
    int curSel = -1;
    int hotItem = -1;
    UiColor itemHotBkColor = 0;
    UiColor itemSelectedBkColor = 0;
};

// One list row holding controls of its own; paints the list's hot and selected colours.
class CListContainerElementUI : public CHorizontalLayoutUI {
public:
    const wchar_t* GetClass() const override;
    // The mouse over the row (or any control in it) makes it the hot row; a press selects it.
    void DoEvent(TEventUI& event) override;
    void SetOwnerList(CListUI* list, int index);
    int GetIndex() const { return index; }

protected:
    // The row's own colour, then the list's selected or hot colour over it.
    void PaintBkColor(IRenderTarget& target) override;

private:
    CListUI* ownerList = nullptr;
    int index = -1;
};
