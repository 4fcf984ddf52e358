// The list: header, scrolling body of rows, rows, and the vertical scroll bar.
#include <algorithm>
#include <array>

#include "controls.h"
#include "paint_manager.h"

namespace {

// When high is below low, low wins: Clamp(5, 0, -1) gives 0.
int Clamp(int value, int low, int high) { return std::max(low, std::min(value, high)); }

// The scroll position a wheel turn of delta (120 per notch, positive away from the user)
// leads to from pos, kept within 0..maxPos.
int WheelTarget(int pos, int delta, int maxPos, int wheelStep) {
    // One notch away from the user moves up by wheelStep. From pos 100 with delta 120 and step 40,
    // the target is 60; the multiplication is done in long long so large deltas cannot overflow.
    const long long target = pos - static_cast<long long>(delta) * wheelStep / 120;
    return static_cast<int>(std::clamp<long long>(target, 0, std::max(maxPos, 0)));
}

}  // namespace

// --- CScrollBarUI

CScrollBarUI::CScrollBarUI() { fixedWidth = kWidth; }

const wchar_t* CScrollBarUI::GetClass() const { return L"ScrollBar"; }

// Each part and state pair forms one attribute name. A value that does not parse clears that image
// instead of keeping a half-filled one, and the attribute is still passed to the base.
void CScrollBarUI::SetAttribute(const std::wstring& attrName, const std::wstring& value) {
    // <part><state>image, e.g. "thumbhotimage".
    static const std::array<const wchar_t*, kPartCount> partNames{L"button1", L"button2", L"thumb", L"rail", L"bk"};
    static const std::array<const wchar_t*, kStateCount> stateNames{L"normal", L"hot", L"pushed", L"disabled"};
    for (int part = 0; part < kPartCount; ++part) {
        for (int state = 0; state < kStateCount; ++state) {
            if (attrName != std::wstring(partNames[part]) + stateNames[state] + L"image") continue;
            kit::ImageDescription& image = images[part][state];
            if (!kit::ParseImageDescription(value, &image)) image = kit::ImageDescription{};
            Invalidate();
        }
    }
    CControlUI::SetAttribute(attrName, value);
}

// Here range is the largest scroll position and page is the visible length. Negatives become 0,
// and the position is pulled into the new range: a position of 80 with range 50 becomes 50.
void CScrollBarUI::SetScrollRange(int range, int page) {
    range = std::max(range, 0);
    page = std::max(page, 0);
    if (range == scrollRange && page == pageSize) return;
    scrollRange = range;
    pageSize = page;
    scrollPos = Clamp(scrollPos, 0, scrollRange);
    Invalidate();
}

// The position is clamped to 0..scrollRange, and a repaint happens only when it changes.
void CScrollBarUI::SetScrollPos(int value) {
    value = Clamp(value, 0, scrollRange);
    if (value != scrollPos) {
        scrollPos = value;
        Invalidate();
    }
    // The bar and its owning body update each other. Each calls the other only when their
    // positions differ, so the exchange stops after one round.
    if (owner != nullptr && owner->GetScrollPos() != value) owner->SetScrollPos(value);
}

// Each button is at most half the bar's height, so the track is never inverted: a 20-pixel bar
// with 17-pixel buttons gets 10-pixel buttons and an empty track.
UiRect CScrollBarUI::GetTrackRect() const {
    const int button = std::min(Scaled(kButtonLength), pos.Height() / 2);
    return UiRect{pos.left, pos.top + button, pos.right, pos.bottom - button};
}

UiRect CScrollBarUI::GetPartRect(int part) const {
    switch (part) {
    case kButton1:
        return UiRect{pos.left, pos.top, pos.right, GetTrackRect().top};
    case kButton2:
        return UiRect{pos.left, GetTrackRect().bottom, pos.right, pos.bottom};
    case kThumb:
        return GetThumbRect();
    case kRail: {
        // The grip: centred on the thumb at its image's height, never taller than the thumb.
        const UiRect thumb = GetThumbRect();
        const UiRect& source = images[kRail][kNormal].source;
        const int height = std::min(Scaled(source.IsEmpty() ? kWidth : source.Height()), thumb.Height());
        const int top = thumb.top + (thumb.Height() - height) / 2;
        return UiRect{thumb.left, top, thumb.right, top + height};
    }
    default:
        return pos;
    }
}

// The thumb's length is proportional to page / (range + page), at least the scaled minimum and at
// most the track. For example, track 100, page 200 and range 300 give 40; at scrollPos 150 the top
// sits 60 × 150 / 300 = 30 below the track's top.
UiRect CScrollBarUI::GetThumbRect() const {
    const UiRect track = GetTrackRect();
    const int trackLength = track.Height();
    // A track with no length gives an empty thumb.
    if (trackLength <= 0) return UiRect{};
    // With nothing to scroll, the thumb fills the track, though PartAt and DoPaint ignore it then.
    if (scrollRange <= 0) return track;
    const long long proportional =
        static_cast<long long>(trackLength) * pageSize / (static_cast<long long>(scrollRange) + pageSize);
    const int thumbLength = static_cast<int>(std::min<long long>(
        trackLength, std::max<long long>(proportional, std::min(Scaled(kMinThumbLength), trackLength))));
    const int top = track.top + static_cast<int>(static_cast<long long>(trackLength - thumbLength) * scrollPos /
                                                 scrollRange);
    return UiRect{track.left, top, track.right, top + thumbLength};
}

// Buttons are tested first, then the thumb only when scrolling is possible; any other point in the
// bar is background, and a point outside the bar gives -1.
int CScrollBarUI::PartAt(UiPoint pt) const {
    if (!pos.Contains(pt)) return -1;
    if (GetPartRect(kButton1).Contains(pt)) return kButton1;
    if (GetPartRect(kButton2).Contains(pt)) return kButton2;
    if (scrollRange > 0 && GetThumbRect().Contains(pt)) return kThumb;
    return kBk;
}

void CScrollBarUI::DoEvent(TEventUI& event) {
    const int hotBefore = hotPart;
    const int pushedBefore = pushedPart;
    switch (event.type) {
    case UIEVENT_MOUSEENTER:
    case UIEVENT_MOUSEMOVE:
        // While the thumb is held, mouse travel since the press maps to scroll units: with 60
        // pixels of travel and range 300, moving 12 pixels adds 60 to the position at the press.
        if (pushedPart == kThumb) {
            const int travel = GetTrackRect().Height() - GetThumbRect().Height();
            if (travel > 0) {
                const long long moved = static_cast<long long>(event.mousePos.y - dragStartY) * scrollRange / travel;
                SetScrollPos(static_cast<int>(std::clamp<long long>(dragStartPos + moved, 0, scrollRange)));
            }
        } else if (pushedPart < 0) {
            hotPart = enabled ? PartAt(event.mousePos) : -1;
        }
        break;
    case UIEVENT_MOUSELEAVE:
        hotPart = -1;
        break;
    case UIEVENT_BUTTONDOWN:
        if (!enabled) break;
        // Buttons step by a scaled line size and the background pages toward the click. A thumb
        // press only records where the drag starts; SetScrollPos clamps each result.
        pushedPart = PartAt(event.mousePos);
        if (pushedPart == kButton1) SetScrollPos(scrollPos - Scaled(kLineSize));
        if (pushedPart == kButton2) SetScrollPos(scrollPos + Scaled(kLineSize));
        if (pushedPart == kBk) {
            SetScrollPos(event.mousePos.y < GetThumbRect().top ? scrollPos - pageSize : scrollPos + pageSize);
        }
        if (pushedPart == kThumb) {
            dragStartY = event.mousePos.y;
            dragStartPos = scrollPos;
        }
        break;
    case UIEVENT_BUTTONUP:
        pushedPart = -1;
        hotPart = enabled ? PartAt(event.mousePos) : -1;
        break;
    case UIEVENT_SCROLLWHEEL:
        // A bar without an owner scrolls itself. An owned bar hands the wheel to the base handler
        // and returns, skipping the repaint check.
        if (owner == nullptr) {
            SetScrollPos(WheelTarget(scrollPos, event.wheelDelta, scrollRange, Scaled(CListBodyUI::kWheelStep)));
            break;
        }
        CControlUI::DoEvent(event);
        return;
    }
    // Repaints only for hover or press changes; position changes repaint inside SetScrollPos.
    if (hotPart != hotBefore || pushedPart != pushedBefore) Invalidate();
}

// The state is chosen in priority order: disabled, pushed, hot, normal. The rail takes the thumb's
// state, and a state without an image falls back to the normal image.
void CScrollBarUI::PaintPart(IRenderTarget& target, int part, const UiRect& rc) {
    int state = kNormal;
    if (!enabled) {
        state = kDisabled;
    } else if (pushedPart == part || (part == kRail && pushedPart == kThumb)) {
        state = kPushed;
    } else if (hotPart == part || (part == kRail && hotPart == kThumb)) {
        state = kHot;
    }
    const kit::ImageDescription& image = images[part][state].IsEmpty() ? images[part][kNormal] : images[part][state];
    if (!image.IsEmpty() && !rc.IsEmpty()) kit::DrawImageDescription(target, image, rc, GetDpi());
}

// The drawing order puts the rail over the thumb and both over the background; the thumb and rail
// are left out when there is nothing to scroll.
void CScrollBarUI::DoPaint(IRenderTarget& target, const UiRect& dirty) {
    UiRect area;
    if (!PushPaintClip(target, dirty, &area)) return;
    PaintPart(target, kBk, pos);
    PaintPart(target, kButton1, GetPartRect(kButton1));
    PaintPart(target, kButton2, GetPartRect(kButton2));
    if (scrollRange > 0) {
        PaintPart(target, kThumb, GetThumbRect());
        PaintPart(target, kRail, GetPartRect(kRail));
    }
    target.PopClip();
}

// --- CListBodyUI


void CListBodyUI::EnableScrollBar(bool enable) {
    // Asking for the state that already holds does nothing.
    if (enable == (scrollBar != nullptr)) return;
    if (enable) {
        scrollBar = std::make_unique<CScrollBarUI>();
        scrollBar->SetOwner(this);
        scrollBar->SetManager(manager, this);
        // The defaults apply only once a manager exists; otherwise SetManager applies them later.
        scrollBar->SetVisible(false);  // until the rows overflow
        ApplyScrollBarDefaults();
    } else {
        // The manager forgets the bar before it is destroyed, and the position returns to 0
        // because without a bar the rows stay at the top.
        if (manager != nullptr) manager->ReapObjects(scrollBar.get());
        scrollBar.reset();
        scrollPos = 0;
    }
    NeedUpdate();
}

void CListBodyUI::SetManager(CPaintManagerUI* value, CControlUI* parentControl) {
    CVerticalLayoutUI::SetManager(value, parentControl);
    if (scrollBar == nullptr) return;
    // A bar made before the list met its manager takes the manager's look now.
    const bool firstManager = scrollBar->GetManager() == nullptr && value != nullptr;
    scrollBar->SetManager(value, this);
    if (firstManager) ApplyScrollBarDefaults();
}

void CListBodyUI::ApplyScrollBarDefaults() {
    if (manager == nullptr || scrollBar == nullptr) return;
    if (const std::wstring* defaults = manager->GetDefaultAttributeList(L"VScrollBar")) {
        scrollBar->ApplyAttributeList(*defaults);
    }
}

// The row leaves placedRows first, so the next PlaceVisibleRows never calls SetPos on the row that
// the base destroys.
bool CListBodyUI::Remove(CControlUI* control) {
    std::erase(placedRows, control);
    return CVerticalLayoutUI::Remove(control);
}

// Offsets and the visible span are cleared together, so the paint and hit loops see no rows before
// the next layout.
void CListBodyUI::RemoveAll() {
    placedRows.clear();
    rowTops.clear();
    rowEnds.clear();
    visibleFirst = visibleLast = 0;
    CVerticalLayoutUI::RemoveAll();
}

// Content that fits the view gives 0, so the position is pinned to the top.
int CListBodyUI::GetMaxScrollPos() const { return std::max(0, contentHeight - rowsArea.Height()); }

// Only offsets are computed here; rows are positioned by PlaceVisibleRows, which reaches just
// those in view.
void CListBodyUI::SetPos(const UiRect& rc) {
    CControlUI::SetPos(rc);
    rowsArea = kit::DeflateRect(rc, Scaled(inset));
    // Offsets of every row: arithmetic only, the rows themselves are placed when in view.
    const std::size_t count = items.size();
    rowTops.resize(count);
    rowEnds.resize(count);
    // Absurd heights saturate instead of overflowing; rows beyond the cap are out of reach.
    constexpr long long kMaxContent = kit::kMaxLayoutCoordinate;
    long long y = 0;
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        const CControlUI& row = *items[i];
        // A hidden row takes zero height at the current offset, keeping rowTops and rowEnds sorted
        // for the binary searches.
        if (!row.IsVisible()) {
            rowTops[i] = rowEnds[i] = static_cast<int>(y);
            continue;
        }
        // Padding goes only between visible rows: heights 20 and 30 with padding 4 give tops 0 and
        // 24, ends 20 and 54, and a content height of 54.
        if (!first) y = std::clamp<long long>(y + Scaled(childPadding), 0, kMaxContent);
        first = false;
        rowTops[i] = static_cast<int>(y);
        y = std::min<long long>(y + Scaled(row.GetFixedHeight() > 0 ? row.GetFixedHeight() : kDefaultRowHeight), kMaxContent);
        rowEnds[i] = static_cast<int>(y);
    }
    contentHeight = static_cast<int>(y);
    // The bar shows only when it is enabled and the content is taller than the view; the rows then
    // narrow by the bar's width.
    const bool overflow = scrollBar != nullptr && contentHeight > rowsArea.Height();
    const int barWidth = Scaled(CScrollBarUI::kWidth);
    rowWidth = std::max(0, rowsArea.Width() - (overflow ? barWidth : 0));
    // Re-clamped because the content or the view may have shrunk since the last scroll.
    scrollPos = Clamp(scrollPos, 0, GetMaxScrollPos());
    if (scrollBar != nullptr) {
        scrollBar->SetVisible(overflow);
        scrollBar->SetPos(overflow ? UiRect{rowsArea.right - barWidth, rowsArea.top, rowsArea.right,
                                            rowsArea.bottom}
                                   : UiRect{});
        scrollBar->SetScrollRange(GetMaxScrollPos(), rowsArea.Height());
        scrollBar->SetScrollPos(scrollPos);
    }
    PlaceVisibleRows();
}

void CListBodyUI::PlaceVisibleRows() {
    if (rowTops.size() != items.size()) return;  // rows changed since the last layout, which is pending
    const int viewTop = scrollPos;
    const int viewBottom = scrollPos + rowsArea.Height();
    // The first row in view is the first whose end lies below the view's top; the span ends at the
    // first later row whose top reaches the view's bottom. For a 0..50 view with ends 20 and 54
    // and tops 0 and 24, rows 0 and 1 are placed.
    const auto firstIt = std::upper_bound(rowEnds.begin(), rowEnds.end(), viewTop);
    const std::size_t firstIndex = static_cast<std::size_t>(firstIt - rowEnds.begin());
    const auto lastIt = std::lower_bound(rowTops.begin() + static_cast<std::ptrdiff_t>(firstIndex), rowTops.end(),
                                         viewBottom);
    visibleFirst = static_cast<int>(firstIndex);
    // visibleLast never falls below visibleFirst, so the paint and hit loops never run backwards.
    visibleLast = std::max(visibleFirst, static_cast<int>(lastIt - rowTops.begin()));
    std::vector<CControlUI*> placed;
    for (int i = visibleFirst; i < visibleLast; ++i) {
        CControlUI* row = items[static_cast<std::size_t>(i)].get();
        if (!row->IsVisible()) continue;
        // The view's top minus the scroll position plus the row's offset; rows in view are near it.
        const int top = rowsArea.top + (rowTops[static_cast<std::size_t>(i)] - scrollPos);
        const int height = rowEnds[static_cast<std::size_t>(i)] - rowTops[static_cast<std::size_t>(i)];
        // Row heights are capped like other coordinates before they become edges.
        row->SetPos(UiRect{rowsArea.left, top, rowsArea.left + rowWidth, top + std::min(height, kit::kMaxLayoutCoordinate)});
        placed.push_back(row);
    }
    // Rows that left the view give up their place, so nothing outside the view claims part of it.
    for (CControlUI* row : placedRows) {
        if (std::find(placed.begin(), placed.end(), row) == placed.end()) row->SetPos(UiRect{});
    }
    placedRows = std::move(placed);
}

// The body clamps against its own maximum and returns early on no change; this ends the round trip
// with the bar.
void CListBodyUI::SetScrollPos(int value) {
    value = Clamp(value, 0, GetMaxScrollPos());
    if (value == scrollPos) return;
    scrollPos = value;
    if (scrollBar != nullptr && scrollBar->GetScrollPos() != value) scrollBar->SetScrollPos(value);
    PlaceVisibleRows();
    Invalidate();
}

// Rows are clipped to the rows area, so partly scrolled rows are cut at its edges. The bar is
// painted afterwards, over the rows, within the full clip.
void CListBodyUI::DoPaint(IRenderTarget& target, const UiRect& dirty) {
    UiRect area;
    if (!PushPaintClip(target, dirty, &area)) return;
    PaintLayers(target);
    const UiRect rowsClip = kit::IntersectRect(area, rowsArea);
    if (!rowsClip.IsEmpty()) {
        target.PushClip(rowsClip);
        const int last = std::min(visibleLast, static_cast<int>(items.size()));
        for (int i = visibleFirst; i < last; ++i) {
            CControlUI* row = items[static_cast<std::size_t>(i)].get();
            if (!row->IsVisible() || kit::IntersectRect(row->GetPos(), rowsClip).IsEmpty()) continue;
            row->DoPaint(target, rowsClip);
        }
        target.PopClip();
    }
    if (scrollBar != nullptr && scrollBar->IsVisible()) scrollBar->DoPaint(target, area);
    target.PopClip();
}

// The bar is tested first because it lies over the rows' right edge. Rows are tested only inside
// the rows area, later rows before earlier ones.
CControlUI* CListBodyUI::FindControlAtPoint(UiPoint pt) {
    if (!visible || !pos.Contains(pt)) return nullptr;
    if (scrollBar != nullptr) {
        if (CControlUI* found = scrollBar->FindControlAtPoint(pt)) return found;
    }
    if (rowsArea.Contains(pt)) {
        const int last = std::min(visibleLast, static_cast<int>(items.size()));
        for (int i = last - 1; i >= visibleFirst; --i) {
            if (CControlUI* found = items[static_cast<std::size_t>(i)]->FindControlAtPoint(pt)) return found;
        }
    }
    return mouseEnabled ? this : nullptr;
}

// The wheel is consumed here and never reaches the base handler.
void CListBodyUI::DoEvent(TEventUI& event) {
    if (event.type == UIEVENT_SCROLLWHEEL) {
        SetScrollPos(WheelTarget(scrollPos, event.wheelDelta, GetMaxScrollPos(), Scaled(kWheelStep)));
        return;
    }
    CVerticalLayoutUI::DoEvent(event);
}

// --- CListHeaderUI

const wchar_t* CListHeaderUI::GetClass() const { return L"ListHeader"; }

// --- CListUI

CListUI::CListUI() {
    // The body is owned through items like any child; the raw pointer is kept only to forward row
    // calls to it.
    body = new CListBodyUI;
    items.push_back(std::unique_ptr<CControlUI>(body));
    // A manager given to the list later reaches the body through the container's SetManager loop.
    body->SetManager(manager, this);
}

const wchar_t* CListUI::GetClass() const { return L"List"; }

void CListUI::SetAttribute(const std::wstring& attrName, const std::wstring& value) {
    bool flag = false;
    UiColor color = 0;
    if (attrName == L"vscrollbar") {
        if (kit::ParseBool(value, &flag)) body->EnableScrollBar(flag);
    } else if (attrName == L"vscrollbarstyle") {
        // This applies only when the bar already exists, so vscrollbarstyle must come after
        // vscrollbar to take effect.
        if (CScrollBarUI* bar = body->GetVerticalScrollBar()) bar->ApplyAttributeList(value);
    } else if (attrName == L"itemhotbkcolor") {
        if (kit::ParseColor(value, &color)) itemHotBkColor = color;
    } else if (attrName == L"itemselectedbkcolor") {
        if (kit::ParseColor(value, &color)) itemSelectedBkColor = color;
    }
    // containeritemxml and the rest are kept as text by the base.
    CVerticalLayoutUI::SetAttribute(attrName, value);
}

void CListUI::DoEvent(TEventUI& event) {
    if (event.type == UIEVENT_SCROLLWHEEL) {
        // A wheel turn anywhere over the list, the header included, scrolls the body.
        body->DoEvent(event);
        return;
    }
    CVerticalLayoutUI::DoEvent(event);
}

// Indexes count the body's rows, not the list's own header and body items.
CControlUI* CListUI::GetItemAt(int index) const { return body->GetItemAt(index); }

int CListUI::GetItemIndex(CControlUI* control) const { return body->GetItemIndex(control); }

int CListUI::GetCount() const { return body->GetCount(); }

namespace {

// Gives each row from the given index onward its new position. The cost grows with the rows after
// it, which is why appends skip this step.
void RenumberRows(CListUI* list, int from) {
    for (int i = std::max(from, 0); i < list->GetCount(); ++i) {
        if (auto* row = dynamic_cast<CListContainerElementUI*>(list->GetItemAt(i))) row->SetOwnerList(list, i);
    }
}

void InvalidateRow(const CListUI* list, int index) {
    // An index of -1 or past the end gives no row and is ignored.
    if (CControlUI* row = list->GetItemAt(index)) row->Invalidate();
}

}  // namespace

bool CListUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

bool CListUI::AddAt(CControlUI* control, int index) {
    if (control == nullptr) return false;
    // A header is not a row: it replaces any previous header, which is destroyed, and always goes
    // to item 0 above the body; the index is ignored.
    if (auto* newHeader = dynamic_cast<CListHeaderUI*>(control)) {
        if (header != nullptr) CVerticalLayoutUI::Remove(header);
        header = newHeader;
        return CVerticalLayoutUI::AddAt(newHeader, 0);
    }
    // Decided before insertion, while GetCount still excludes the new row.
    const bool atEnd = index == GetCount();
    if (!body->AddAt(control, index)) return false;
    if (atEnd) {
        // Appending renumbers nothing: adding n rows stays linear.
        if (auto* row = dynamic_cast<CListContainerElementUI*>(control)) row->SetOwnerList(this, index);
        return true;
    }
    // Selection and hot indexes at or after the insertion point move down by one.
    if (curSel >= index) ++curSel;
    if (hotItem >= index) ++hotItem;
    RenumberRows(this, index);
    return true;
}

bool CListUI::Remove(CControlUI* control) {
    if (control != nullptr && control == header) {
        header = nullptr;
        return CVerticalLayoutUI::Remove(control);
    }
    const int index = body->GetItemIndex(control);
    // A control that is not a body row, such as the body itself, gives false.
    if (index < 0 || !body->Remove(control)) return false;
    // A removed selection is cleared without an itemselect notification.
    if (curSel == index) {
        curSel = -1;
    } else if (curSel > index) {
        --curSel;
    }
    if (hotItem == index) {
        hotItem = -1;
    } else if (hotItem > index) {
        --hotItem;
    }
    RenumberRows(this, index);
    return true;
}

// The header stays; only rows, selection and hover are reset.
void CListUI::RemoveAll() {
    body->RemoveAll();
    body->SetScrollPos(0);
    curSel = -1;
    hotItem = -1;
}

// Reselecting the current row succeeds without notifying. The notification carries the new index
// and the previous one, which is -1 when nothing was selected.
bool CListUI::SelectItem(int index) {
    if (index < 0 || index >= GetCount()) return false;
    if (index == curSel) return true;
    const int previous = curSel;
    curSel = index;
    InvalidateRow(this, previous);
    InvalidateRow(this, index);
    if (manager != nullptr) manager->SendNotify(this, L"itemselect", static_cast<WPARAM>(index), static_cast<LPARAM>(previous));
    return true;
}

// The index is not range-checked; InvalidateRow simply skips indexes without a row.
void CListUI::SetHotItem(int index) {
    if (index == hotItem) return;
    const int previous = hotItem;
    hotItem = index;
    InvalidateRow(this, previous);
    InvalidateRow(this, index);
}

// --- CListContainerElementUI

const wchar_t* CListContainerElementUI::GetClass() const { return L"ListContainerElement"; }

void CListContainerElementUI::SetOwnerList(CListUI* owner, int rowIndex) {
    ownerList = owner;
    index = rowIndex;
}

// Rows owned by a list turn hover and press into list state and do not pass those events to the
// base. A leave clears the hot row only when this row still holds it, so the entry into the next
// row is not undone.
void CListContainerElementUI::DoEvent(TEventUI& event) {
    if (ownerList != nullptr) {
        switch (event.type) {
        case UIEVENT_MOUSEENTER:
            ownerList->SetHotItem(index);
            return;
        case UIEVENT_MOUSELEAVE:
            if (ownerList->GetHotItem() == index) ownerList->SetHotItem(-1);
            return;
        case UIEVENT_BUTTONDOWN:
            if (enabled) ownerList->SelectItem(index);
            return;
        default:
            break;
        }
    }
    CHorizontalLayoutUI::DoEvent(event);
}

// The list's colours overlay the row's own background, with selection taking priority over hover;
// a colour without alpha draws nothing.
void CListContainerElementUI::PaintBkColor(IRenderTarget& target) {
    CHorizontalLayoutUI::PaintBkColor(target);
    if (ownerList == nullptr) return;
    UiColor color = 0;
    if (index == ownerList->GetCurSel()) {
        color = ownerList->GetItemSelectedBkColor();
    } else if (index == ownerList->GetHotItem()) {
        color = ownerList->GetItemHotBkColor();
    }
    if (kit::HasAlpha(color)) target.FillRect(pos, color);
}
