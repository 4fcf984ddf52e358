// Containers: the plain container, the vertical and horizontal layouts and the tab layout.
#include <algorithm>

#include "controls.h"
#include "paint_manager.h"

namespace {

// Positions of children far down a long line are held within reach of int arithmetic.
int Coordinate(long long value) { return kit::ClampLayoutValue(value); }

// Places the non-float visible children along one axis of area: fixed sizes first, then
// the rest shared equally among the others, the first ones taking one more pixel each
// while a remainder lasts. Across the axis a child fills the area unless it has a fixed
// size, which it keeps, standing at the area's start.
void LayoutLine(const std::vector<std::unique_ptr<CControlUI>>& items, const UiRect& area, int childPadding,
                bool vertical) {
    // Fixed sizes along and across the axis, scaled from the base DPI; a value of zero or less
    // marks the child as flexible along the axis.
    auto along = [vertical](const CControlUI& c) { return c.Scaled(vertical ? c.GetFixedHeight() : c.GetFixedWidth()); };
    auto across = [vertical](const CControlUI& c) { return c.Scaled(vertical ? c.GetFixedWidth() : c.GetFixedHeight()); };
    // The first pass counts the placeable children and sums their fixed lengths in long long, so
    // that many large fixed sizes cannot overflow int.
    int count = 0, flexible = 0;
    long long fixedTotal = 0;
    for (const auto& item : items) {
        if (!item->IsVisible() || item->IsFloat()) continue;
        ++count;
        if (along(*item) > 0) {
            fixedTotal += along(*item);
        } else {
            ++flexible;
        }
    }
    // With no placeable child there is nothing to place, and returning here keeps count - 1 from
    // going negative in the padding sum below.
    if (count == 0) return;
    // Padding lies only between children: three children with padding 5 add 10.
    fixedTotal += static_cast<long long>(childPadding) * (count - 1);
    const int length = vertical ? area.Height() : area.Width();
    const int width = vertical ? area.Width() : area.Height();
    // Never negative: when fixed sizes and padding exceed the area, flexible children get 0 and
    // the fixed ones run past the area's end.
    const int freeLength = static_cast<int>(std::max<long long>(0, length - fixedTotal));
    // The free length is split among flexible children. For example, 10 free pixels over 3
    // children give a share of 3 with a remainder of 1, so the children get 4, 3 and 3.
    const int share = flexible > 0 ? freeLength / flexible : 0;
    int remainder = flexible > 0 ? freeLength % flexible : 0;
    // Kept in long long so that sizes and padding summed past int range do not wrap; Coordinate
    // clamps each value when it becomes an edge.
    long long at = vertical ? area.top : area.left;
    for (const auto& item : items) {
        if (!item->IsVisible() || item->IsFloat()) continue;
        int size = along(*item);
        if (size <= 0) {
            size = share;
            if (remainder > 0) {
                ++size;
                --remainder;
            }
        }
        // Across the axis, a fixed size is kept from the area's start with no centring; otherwise
        // the child spans the full width.
        const int cross = across(*item) > 0 ? across(*item) : width;
        if (vertical) {
            item->SetPos(UiRect{area.left, Coordinate(at), area.left + cross, Coordinate(at + size)});
        } else {
            item->SetPos(UiRect{Coordinate(at), area.top, Coordinate(at + size), area.top + cross});
        }
        // Padding is also added after the last child, but at is not read again.
        at += size + childPadding;
    }
}

}  // namespace

// --- CContainerUI

CContainerUI::CContainerUI() = default;

// Children are held by unique_ptr in items, so destroying the container destroys the whole
// subtree.
CContainerUI::~CContainerUI() = default;

const wchar_t* CContainerUI::GetClass() const { return L"Container"; }

// Values that fail to parse are ignored. Every attribute, these two included, is still passed on
// to the base.
void CContainerUI::SetAttribute(const std::wstring& attrName, const std::wstring& value) {
    UiRect rect;
    int number = 0;
    if (attrName == L"inset") {
        if (kit::ParseRect(value, &rect)) SetInset(rect);
    } else if (attrName == L"childpadding") {
        if (kit::ParseInt(value, &number)) SetChildPadding(number);
    }
    CControlUI::SetAttribute(attrName, value);
}

// Out-of-range indexes, negative ones included, give nullptr instead of failing.
CControlUI* CContainerUI::GetItemAt(int index) const {
    if (index < 0 || index >= static_cast<int>(items.size())) return nullptr;
    return items[static_cast<std::size_t>(index)].get();
}

// A linear search over direct children only; a grandchild or unknown control gives -1.
int CContainerUI::GetItemIndex(CControlUI* control) const {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].get() == control) return static_cast<int>(i);
    }
    return -1;
}

int CContainerUI::GetCount() const { return static_cast<int>(items.size()); }

bool CContainerUI::Add(CControlUI* control) { return AddAt(control, static_cast<int>(items.size())); }

// Takes ownership of control. On a bad index the control is deleted, so a caller must not touch it
// after false. A null control gives false with nothing deleted. An index equal to the count
// appends.
bool CContainerUI::AddAt(CControlUI* control, int index) {
    if (control == nullptr) return false;
    if (index < 0 || index > static_cast<int>(items.size())) {
        delete control;
        return false;
    }
    items.insert(items.begin() + index, std::unique_ptr<CControlUI>(control));
    // The manager is handed down only after insertion, with this container as the parent.
    control->SetManager(manager, this);
    NeedUpdate();
    return true;
}

// Remove destroys the control. ReapObjects runs first so that the manager drops hot, focus and
// capture pointers into the subtree before erase frees it.
bool CContainerUI::Remove(CControlUI* control) {
    const int index = GetItemIndex(control);
    if (index < 0) return false;
    if (manager != nullptr) manager->ReapObjects(control);
    items.erase(items.begin() + index);
    NeedUpdate();
    return true;
}

// An empty container returns early and so causes no relayout.
void CContainerUI::RemoveAll() {
    if (items.empty()) return;
    if (manager != nullptr) {
        for (const auto& item : items) manager->ReapObjects(item.get());
    }
    items.clear();
    NeedUpdate();
}

// The value is clamped first, so an equal clamped value causes no relayout.
void CContainerUI::SetInset(const UiRect& rc) {
    const UiRect value = kit::ClampLayoutRect(rc);
    if (inset == value) return;
    inset = value;
    NeedUpdate();
}

void CContainerUI::SetChildPadding(int padding) {
    const int value = kit::ClampLayoutValue(padding);
    if (childPadding == value) return;
    childPadding = value;
    NeedUpdate();
}

// The plain container gives every visible non-float child the same inset area, stacked on top of
// one another; float children are placed afterwards from their own float positions.
void CContainerUI::SetPos(const UiRect& rc) {
    CControlUI::SetPos(rc);
    const UiRect area = kit::DeflateRect(rc, Scaled(inset));
    for (const auto& item : items) {
        if (item->IsVisible() && !item->IsFloat()) item->SetPos(area);
    }
    PlaceFloatChildren();
}

// Passes the manager down the whole subtree, with each child's parent set to this container.
void CContainerUI::SetManager(CPaintManagerUI* value, CControlUI* parentControl) {
    CControlUI::SetManager(value, parentControl);
    for (const auto& item : items) item->SetManager(value, this);
}

// A point outside this container's rectangle never reaches its children, even when they extend
// beyond it.
CControlUI* CContainerUI::FindControlAtPoint(UiPoint pt) {
    if (!visible || !pos.Contains(pt)) return nullptr;
    // Float children lie above the others; later siblings above earlier ones.
    for (const bool floats : {true, false}) {
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            if ((*it)->IsFloat() != floats) continue;
            if (CControlUI* found = (*it)->FindControlAtPoint(pt)) return found;
        }
    }
    // When no child takes the point, the container answers only if it takes mouse input itself.
    return mouseEnabled ? this : nullptr;
}

// This control's own name is tried first; an empty name stops the search before it reaches any
// child.
CControlUI* CContainerUI::FindControlByName(const std::wstring& controlName) {
    if (CControlUI* found = CControlUI::FindControlByName(controlName)) return found;
    if (controlName.empty()) return nullptr;
    for (const auto& item : items) {
        if (CControlUI* found = item->FindControlByName(controlName)) return found;
    }
    return nullptr;
}

// When PushPaintClip reports nothing to paint, the method returns before PopClip, keeping pushes
// and pops paired.
void CContainerUI::DoPaint(IRenderTarget& target, const UiRect& dirty) {
    UiRect area;
    if (!PushPaintClip(target, dirty, &area)) return;
    PaintLayers(target);
    // Children are clipped to this container; float children are painted last, above the rest.
    for (const bool floats : {false, true}) {
        for (const auto& item : items) {
            if (item->IsFloat() != floats || !item->IsVisible()) continue;
            // Children wholly outside the clipped area are skipped.
            if (kit::IntersectRect(item->GetPos(), area).IsEmpty()) continue;
            item->DoPaint(target, area);
        }
    }
    target.PopClip();
}

// Float positions are offsets from this container's top-left, ignoring the inset. For example,
// float position 10,10,50,30 with pos.left 100 and pos.top 0 gives left 110, right 150, top 10 and
// bottom 30.
void CContainerUI::PlaceFloatChildren() {
    for (const auto& item : items) {
        if (!item->IsVisible() || !item->IsFloat()) continue;
        const UiRect fp = Scaled(item->GetFloatPos());
        item->SetPos(UiRect{pos.left + fp.left, pos.top + fp.top, pos.left + fp.right, pos.top + fp.bottom});
    }
}

// --- CVerticalLayoutUI, CHorizontalLayoutUI

const wchar_t* CVerticalLayoutUI::GetClass() const { return L"VerticalLayout"; }

// Lays out children top to bottom using the scaled inset and padding, and then places float
// children over them.
void CVerticalLayoutUI::SetPos(const UiRect& rc) {
    CControlUI::SetPos(rc);
    LayoutLine(items, kit::DeflateRect(rc, Scaled(inset)), Scaled(childPadding), true);
    PlaceFloatChildren();
}

const wchar_t* CHorizontalLayoutUI::GetClass() const { return L"HorizontalLayout"; }

// Does the same as the vertical layout, but left to right.
void CHorizontalLayoutUI::SetPos(const UiRect& rc) {
    CControlUI::SetPos(rc);
    LayoutLine(items, kit::DeflateRect(rc, Scaled(inset)), Scaled(childPadding), false);
    PlaceFloatChildren();
}

// --- CTabLayoutUI

const wchar_t* CTabLayoutUI::GetClass() const { return L"TabLayout"; }

void CTabLayoutUI::SetAttribute(const std::wstring& attrName, const std::wstring& value) {
    int number = 0;
    if (attrName == L"selectedid" && kit::ParseInt(value, &number)) {
        // Given before the pages exist, it picks the page that shows when it is added.
        initialSel = number;
        // SelectItem ignores an index past the pages that exist; initialSel still applies to a
        // page added later.
        if (!items.empty()) SelectItem(number);
    }
    CContainerUI::SetAttribute(attrName, value);
}

// If the base refuses the control, it has already been deleted, so nothing here touches it. A page
// becomes current only when it arrives at initialSel while no page is selected; every other added
// page starts hidden.
bool CTabLayoutUI::AddAt(CControlUI* control, int index) {
    if (!CContainerUI::AddAt(control, index)) return false;
    if (curSel < 0 && index == initialSel) {
        curSel = index;
        control->SetVisible(true);
        return true;
    }
    // A page inserted at or before the current one shifts it: with curSel 1, inserting at 0 makes
    // curSel 2.
    if (curSel >= index) ++curSel;
    control->SetVisible(false);
    return true;
}

bool CTabLayoutUI::Remove(CControlUI* control) {
    // The index is read before removal because the base destroys the control.
    const int index = GetItemIndex(control);
    if (!CContainerUI::Remove(control)) return false;
    // With curSel 2, removing page 0 makes curSel 1. Removing the current page selects the page
    // that took its index, or the new last page.
    if (index < curSel) {
        --curSel;
    } else if (index == curSel) {
        curSel = -1;
        if (!items.empty()) SelectItem(std::min(index, static_cast<int>(items.size()) - 1));
    }
    return true;
}

// initialSel is kept, so a page added again at that index shows once more.
void CTabLayoutUI::RemoveAll() {
    CContainerUI::RemoveAll();
    curSel = -1;
}

// Only the chosen page is made visible and all others are hidden; an out-of-range index leaves
// curSel and visibility unchanged.
bool CTabLayoutUI::SelectItem(int index) {
    if (index < 0 || index >= static_cast<int>(items.size())) return false;
    curSel = index;
    for (std::size_t i = 0; i < items.size(); ++i) items[i]->SetVisible(static_cast<int>(i) == index);
    return true;
}
