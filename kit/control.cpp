// The base control, labels, texts and buttons.
#include <algorithm>
#include <cwctype>

#include "controls.h"
#include "paint_manager.h"
#include "text_fit.h"

namespace {


// A style may name another style; a loop of styles stops here instead of recursing forever.
constexpr int kMaxStyleDepth = 8;
// How many style lists are being applied inside one another right now; one counter for every
// control, raised and lowered around each nested ApplyAttributeList.
int styleDepth = 0;

// A control not yet attached to a manager gets a default font; the fallback is static because a
// reference to it is returned.
const kit::UiFont& FontOf(const CPaintManagerUI* manager, int fontId) {
    static const kit::UiFont fallback;
    return manager != nullptr ? manager->GetFont(fontId) : fallback;
}

}  // namespace

// --- CControlUI

CControlUI::CControlUI() = default;
CControlUI::~CControlUI() = default;

const wchar_t* CControlUI::GetClass() const { return L"Control"; }

void CControlUI::SetText(const std::wstring& value) {
    // Each setter here returns early on an unchanged value, so setting the same thing twice costs
    // no repaint or layout.
    if (text == value) return;
    text = value;
    Invalidate();
}

void CControlUI::SetVisible(bool value) {
    if (visible == value) return;
    visible = value;
    // A hidden control cannot stay hot or pressed: it would show that face when shown again.
    if (!value && manager != nullptr) manager->ControlHidden(this);
    // Visibility changes how much room the parent hands out, so this asks for a new layout rather
    // than only a repaint.
    NeedUpdate();
}

void CControlUI::SetEnabled(bool value) {
    if (enabled == value) return;
    enabled = value;
    Invalidate();
}

void CControlUI::SetPos(const UiRect& rc) { pos = rc; }

void CControlUI::SetFixedWidth(int cx) {
    // Clamped before the comparison, so any value outside the range maps to an edge: -5 and -1
    // both become 0, and setting either while the width is 0 changes nothing.
    cx = std::clamp(cx, 0, kit::kMaxLayoutCoordinate);
    if (fixedWidth == cx) return;
    fixedWidth = cx;
    NeedUpdate();
}

void CControlUI::SetFixedHeight(int cy) {
    cy = std::clamp(cy, 0, kit::kMaxLayoutCoordinate);
    if (fixedHeight == cy) return;
    fixedHeight = cy;
    NeedUpdate();
}

void CControlUI::SetFloat(bool value) {
    if (isFloat == value) return;
    isFloat = value;
    NeedUpdate();
}

void CControlUI::SetFloatPos(const UiRect& value) {
    // The clamp runs first, so two values that clamp to the same rectangle count as unchanged.
    const UiRect rc = kit::ClampLayoutRect(value);
    if (floatPos == rc) return;
    floatPos = rc;
    NeedUpdate();
}

void CControlUI::SetBkColor(UiColor color) {
    if (bkColor == color) return;
    bkColor = color;
    Invalidate();
}

void CControlUI::SetBkImage(const std::wstring& description) {
    // A description that does not parse clears the image instead of keeping the old one; the
    // control repaints even when nothing changed.
    if (!kit::ParseImageDescription(description, &bkImage)) bkImage = kit::ImageDescription{};
    Invalidate();
}

// Only records the two pointers: no layout or repaint follows, and children are not reached here.
void CControlUI::SetManager(CPaintManagerUI* value, CControlUI* parentControl) {
    manager = value;
    parent = parentControl;
}

namespace {

// The entry of attrName in a control's attribute block: where it starts and where it ends.
bool FindAttributeEntry(const std::wstring& block, const std::wstring& attrName, std::size_t* start,
                        std::size_t* end) {
    // Walks the block one entry at a time, each being name, NUL, value, NUL. Looking for "name" in
    // "text\0Hi\0name\0ok\0": at 0 the name "text" does not match and at moves to 8; there "name"
    // matches, so start is 8 and end is 16, just past the value's NUL. A name must match in full,
    // since compare also checks the length.
    std::size_t at = 0;
    while (at < block.size()) {
        const std::size_t nameEnd = block.find(L'\0', at);
        const std::size_t valueEnd = block.find(L'\0', nameEnd + 1);
        if (block.compare(at, nameEnd - at, attrName) == 0) {
            *start = at;
            *end = valueEnd + 1;
            return true;
        }
        at = valueEnd + 1;
    }
    return false;
}

}  // namespace

void CControlUI::SetAttribute(const std::wstring& attrName, const std::wstring& value) {
    // Layout texts hold no NUL (XML cannot carry one); a value that does is kept up to it.
    if (attrName.find(L'\0') == std::wstring::npos) {
        std::size_t start = 0, end = 0;
        // The old entry is erased before the new one is appended, so each name appears at most
        // once and the latest setting sits at the end.
        if (FindAttributeEntry(attributeText, attrName, &start, &end)) attributeText.erase(start, end - start);
        attributeText.append(attrName).push_back(L'\0');
        attributeText.append(value.c_str()).push_back(L'\0');
    }
    // Shared by the branches below; when a parser rejects the value, the setting is left as it
    // was.
    bool flag = false;
    int number = 0;
    UiRect rect;
    UiColor color = 0;
    if (attrName == L"name") {
        SetName(value);
    } else if (attrName == L"text") {
        SetText(value);
    } else if (attrName == L"userdata") {
        SetUserData(value);
    } else if (attrName == L"float") {
        if (kit::ParseBool(value, &flag)) SetFloat(flag);
    } else if (attrName == L"pos") {
        // For example, a rectangle with left 10, top 20, right 110 and bottom 50 becomes the float
        // position and also a fixed size of 100 by 30.
        if (kit::ParseRect(value, &rect)) {
            // Float controls are placed by it; for the others it gives the fixed size.
            SetFloatPos(rect);
            SetFixedWidth(rect.Width());
            SetFixedHeight(rect.Height());
        }
    } else if (attrName == L"width") {
        if (kit::ParseInt(value, &number)) SetFixedWidth(number);
    } else if (attrName == L"height") {
        if (kit::ParseInt(value, &number)) SetFixedHeight(number);
    } else if (attrName == L"visible") {
        if (kit::ParseBool(value, &flag)) SetVisible(flag);
    } else if (attrName == L"enabled") {
        if (kit::ParseBool(value, &flag)) SetEnabled(flag);
    } else if (attrName == L"mouse") {
        if (kit::ParseBool(value, &flag)) SetMouseEnabled(flag);
    } else if (attrName == L"bkcolor") {
        if (kit::ParseColor(value, &color)) SetBkColor(color);
    } else if (attrName == L"bkimage") {
        SetBkImage(value);
    } else if (attrName == L"style") {
        // A style's list goes through SetAttribute entry by entry, so a "style" inside it
        // recurses; past kMaxStyleDepth levels, or with an unknown style or no manager, the style
        // is skipped without notice.
        const std::wstring* list = manager != nullptr ? manager->GetStyle(value) : nullptr;
        if (list != nullptr && styleDepth < kMaxStyleDepth) {
            ++styleDepth;
            ApplyAttributeList(*list);
            --styleDepth;
        }
    }
}

void CControlUI::ApplyAttributeList(const std::wstring& list) {
    // Entries up to the first malformed one are applied.
    std::wstring_view rest = list, attrName, value;
    // The views are copied into strings because SetAttribute takes strings; any result other than
    // an entry ends the loop.
    while (kit::NextQuotedEntry(&rest, &attrName, &value) == kit::ListToken::kEntry) {
        SetAttribute(std::wstring(attrName), std::wstring(value));
    }
}

std::wstring CControlUI::GetAttribute(const std::wstring& attrName) const {
    std::size_t start = 0, end = 0;
    // Empty comes back for an absent name and for a value set to empty alike, so the two cannot be
    // told apart.
    if (attrName.find(L'\0') != std::wstring::npos || !FindAttributeEntry(attributeText, attrName, &start, &end)) {
        return std::wstring();
    }
    // The value starts after the name and its NUL, and end lies one past the value's NUL: for
    // "name" at 8 with end 16, valueStart is 13 and the length is 2, giving "ok".
    const std::size_t valueStart = start + attrName.size() + 1;
    return attributeText.substr(valueStart, end - 1 - valueStart);
}

CControlUI* CControlUI::FindControlAtPoint(UiPoint pt) {
    // The base control is a leaf: it answers with itself or with null, and hidden or
    // mouse-disabled controls are never hit.
    if (!visible || !mouseEnabled || !pos.Contains(pt)) return nullptr;
    return this;
}

CControlUI* CControlUI::FindControlByName(const std::wstring& controlName) {
    // An empty name never matches, so searching for "" finds no unnamed control.
    return !controlName.empty() && name == controlName ? this : nullptr;
}

bool CControlUI::PushPaintClip(IRenderTarget& target, const UiRect& dirty, UiRect* area) const {
    // Callers pop the clip only when this returns true; nothing is pushed on the false paths.
    if (!visible) return false;
    *area = kit::IntersectRect(pos, dirty);
    if (area->IsEmpty()) return false;
    target.PushClip(*area);
    return true;
}

void CControlUI::PaintLayers(IRenderTarget& target) {
    PaintBkColor(target);
    PaintBkImage(target);
    PaintStatusImage(target);
    PaintText(target);
}

void CControlUI::DoPaint(IRenderTarget& target, const UiRect& dirty) {
    UiRect area;
    // Every push here is matched by the PopClip below.
    if (!PushPaintClip(target, dirty, &area)) return;
    PaintLayers(target);
    target.PopClip();
}

void CControlUI::DoEvent(TEventUI& event) {
    // Unhandled input bubbles up the parent chain; at a control with no parent it is dropped.
    if (parent != nullptr) parent->DoEvent(event);
}

// Without a manager, sizes stay as the layout gave them, at the base dpi.
int CControlUI::Scaled(int value) const { return manager != nullptr ? manager->Scale(value) : value; }

UiRect CControlUI::Scaled(const UiRect& rc) const { return manager != nullptr ? manager->Scale(rc) : rc; }

int CControlUI::GetDpi() const { return manager != nullptr ? manager->GetDpi() : CPaintManagerUI::kBaseDpi; }

void CControlUI::Invalidate() {
    if (manager == nullptr) return;
    // Only what shows of the control: hidden ancestors show nothing, and each ancestor clips.
    UiRect rc = pos;
    // Each visible ancestor trims the rectangle: a control at 0,0,200,50 inside a parent at
    // 0,0,100,100 invalidates only 0,0,100,50. Any hidden ancestor, or an empty overlap, means
    // nothing is repainted.
    for (const CControlUI* control = this; control != nullptr; control = control->parent) {
        if (!control->visible) return;
        if (control != this) rc = kit::IntersectRect(rc, control->pos);
        if (rc.IsEmpty()) return;
    }
    manager->Invalidate(rc);
}

void CControlUI::NeedUpdate() {
    if (manager != nullptr) manager->NeedUpdate();
}

void CControlUI::PaintBkColor(IRenderTarget& target) {
    // A colour for which kit::HasAlpha is false is not filled at all.
    if (kit::HasAlpha(bkColor)) target.FillRect(pos, bkColor);
}

void CControlUI::PaintBkImage(IRenderTarget& target) {
    if (!bkImage.IsEmpty()) kit::DrawImageDescription(target, bkImage, pos, GetDpi());
}

// Empty hooks in the base; buttons draw state images and labels draw text.
void CControlUI::PaintStatusImage(IRenderTarget&) {}

void CControlUI::PaintText(IRenderTarget&) {}

// --- CLabelUI

CLabelUI::CLabelUI() = default;

const wchar_t* CLabelUI::GetClass() const { return L"Label"; }

void CLabelUI::SetAttribute(const std::wstring& attrName, const std::wstring& value) {
    bool flag = false;
    int number = 0;
    UiRect rect;
    UiColor color = 0;
    // Each name is handled here first and is then always passed on to the base, which records its
    // raw text and handles the shared names.
    if (attrName == L"font") {
        if (kit::ParseInt(value, &number)) SetFont(number);
    } else if (attrName == L"align" || attrName == L"valign") {
        // Words in any order: left, center, right for the line, top, vcenter, bottom for the box.
        unsigned style = textStyle;
        // Starts from the current style, so an axis the value does not name keeps its setting.
        // Words are split at spaces, commas and bars; unknown or empty words are ignored. "center"
        // is horizontal under align and vertical under valign, while the other words work under
        // either name. For align="right bottom", the center and right bits are cleared and right
        // set, then the vcenter and bottom bits are cleared and bottom set.
        std::wstring_view rest = value;
        while (!rest.empty()) {
            const std::size_t end = rest.find_first_of(L" ,|");
            const std::wstring_view word = rest.substr(0, end);
            const unsigned horizontal = kit::kTextCenter | kit::kTextRight;
            const unsigned vertical = kit::kTextVCenter | kit::kTextBottom;
            if (word == L"left") style = (style & ~horizontal) | kit::kTextLeft;
            if (word == L"center" && attrName == L"align") style = (style & ~horizontal) | kit::kTextCenter;
            if (word == L"right") style = (style & ~horizontal) | kit::kTextRight;
            if (word == L"top") style = (style & ~vertical) | kit::kTextTop;
            if (word == L"vcenter" || (word == L"center" && attrName == L"valign")) {
                style = (style & ~vertical) | kit::kTextVCenter;
            }
            if (word == L"bottom") style = (style & ~vertical) | kit::kTextBottom;
            if (end == std::wstring_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        SetTextStyle(style);
    } else if (attrName == L"textcolor") {
        if (kit::ParseColor(value, &color)) SetTextColor(color);
    } else if (attrName == L"disabledtextcolor") {
        if (kit::ParseColor(value, &color)) {
            disabledTextColor = color;
            Invalidate();
        }
    } else if (attrName == L"textpadding") {
        if (kit::ParseRect(value, &rect)) SetTextPadding(rect);
    } else if (attrName == L"singleline") {
        if (kit::ParseBool(value, &flag)) {
            // Only the single-line bit changes; alignment bits stay.
            SetTextStyle(flag ? textStyle | kit::kTextSingleLine : textStyle & ~unsigned{kit::kTextSingleLine});
        }
    } else if (attrName == L"pathellipsis") {
        if (kit::ParseBool(value, &flag)) {
            pathEllipsis = flag;
            Invalidate();
        }
    } else if (attrName == L"endellipsis") {
        if (kit::ParseBool(value, &flag)) {
            endEllipsis = flag;
            Invalidate();
        }
    }
    CControlUI::SetAttribute(attrName, value);
}

void CLabelUI::SetTextColor(UiColor color) {
    if (textColor == color) return;
    textColor = color;
    Invalidate();
}

void CLabelUI::SetFont(int id) {
    if (fontId == id) return;
    fontId = id;
    Invalidate();
}

void CLabelUI::SetTextStyle(unsigned style) {
    if (textStyle == style) return;
    textStyle = style;
    Invalidate();
}

void CLabelUI::SetTextPadding(const UiRect& value) {
    const UiRect padding = kit::ClampLayoutRect(value);
    if (textPadding == padding) return;
    textPadding = padding;
    Invalidate();
}

// Wrapped text is the target's to break; ellipses shorten single lines only.
bool CLabelUI::ShortensText() const { return (textStyle & kit::kTextSingleLine) != 0 && (pathEllipsis || endEllipsis); }

// Text that is not shortened comes back unchanged; when both ellipsis flags are set, the path
// ellipsis wins.
std::wstring CLabelUI::GetFittedText(IRenderTarget& target, int width) {
    if (!ShortensText()) return text;
    const kit::UiFont& font = FontOf(manager, fontId);
    // The measure captures the target and font by reference, so it is only valid during this call.
    const kit::TextMeasure measure = [&](const std::wstring& s) { return target.MeasureTextWidth(s, font); };
    return pathEllipsis ? kit::FitTextPathEllipsis(text, width, measure)
                        : kit::FitTextEndEllipsis(text, width, measure);
}

void CLabelUI::PaintText(IRenderTarget& target) {
    if (text.empty()) return;
    // The text box is the control's rectangle shrunk by the scaled padding; padding that leaves no
    // room means no text is drawn.
    const UiRect rc = kit::DeflateRect(pos, Scaled(textPadding));
    if (rc.IsEmpty()) return;
    // Most labels are not shortened: their text is drawn as it is, without a copy per paint.
    std::wstring fitted;
    // fitted is declared outside the expression so that the reference stays valid through
    // DrawText.
    const std::wstring& shown = ShortensText() ? (fitted = GetFittedText(target, rc.Width())) : text;
    target.DrawText(shown, FontOf(manager, fontId), GetPaintTextColor(), rc, textStyle);
}

// Buttons override this to add hot and pushed colours.
UiColor CLabelUI::GetPaintTextColor() const { return enabled ? textColor : disabledTextColor; }

// --- CTextUI

CTextUI::CTextUI() { mouseEnabled = false; }

const wchar_t* CTextUI::GetClass() const { return L"Text"; }

// --- CButtonUI

CButtonUI::CButtonUI() { textStyle = kit::kTextCenter | kit::kTextVCenter | kit::kTextSingleLine; }

const wchar_t* CButtonUI::GetClass() const { return L"Button"; }

// Each state image attribute is parsed into its own member; a value that does not parse clears
// that image. Every name then goes on to the label, and from there to the base.
void CButtonUI::SetAttribute(const std::wstring& attrName, const std::wstring& value) {
    kit::ImageDescription* image = nullptr;
    if (attrName == L"normalimage") image = &normalImage;
    if (attrName == L"hotimage") image = &hotImage;
    if (attrName == L"pushedimage") image = &pushedImage;
    if (attrName == L"disabledimage") image = &disabledImage;
    if (image != nullptr) {
        if (!kit::ParseImageDescription(value, image)) *image = kit::ImageDescription{};
        Invalidate();
    }
    UiColor color = 0;
    // A colour that does not parse leaves the previous one in place.
    if (attrName == L"hottextcolor" && kit::ParseColor(value, &color)) {
        hotTextColor = color;
        Invalidate();
    }
    if (attrName == L"pushedtextcolor" && kit::ParseColor(value, &color)) {
        pushedTextColor = color;
        Invalidate();
    }
    CLabelUI::SetAttribute(attrName, value);
}

void CButtonUI::SetEnabled(bool value) {
    // Disabling replaces the whole state with DISABLED, dropping hot, pushed and captured;
    // enabling clears only DISABLED. For example, HOT|PUSHED becomes DISABLED, and enabling that
    // gives 0.
    buttonState = value ? buttonState & ~unsigned{UISTATE_DISABLED} : unsigned{UISTATE_DISABLED};
    CLabelUI::SetEnabled(value);
}

void CButtonUI::DoEvent(TEventUI& event) {
    // The state from before is compared at the end, so a repaint happens only when the event
    // changed it.
    const unsigned before = buttonState;
    switch (event.type) {
    case UIEVENT_MOUSEENTER:
        if (enabled) buttonState |= UISTATE_HOT;
        break;
    case UIEVENT_MOUSELEAVE:
        buttonState &= ~unsigned{UISTATE_HOT};
        break;
    case UIEVENT_BUTTONDOWN:
        // A press outside the button's rectangle starts no capture, so the release that follows
        // cannot click.
        if (enabled && pos.Contains(event.mousePos)) buttonState |= UISTATE_PUSHED | UISTATE_CAPTURED;
        break;
    case UIEVENT_MOUSEMOVE:
        // While held, the face shows pushed only with the mouse over it.
        if ((buttonState & UISTATE_CAPTURED) != 0) {
            buttonState = pos.Contains(event.mousePos) ? buttonState | UISTATE_PUSHED
                                                      : buttonState & ~unsigned{UISTATE_PUSHED};
        }
        break;
    case UIEVENT_BUTTONUP: {
        // A release without a press on this button is ignored.
        if ((buttonState & UISTATE_CAPTURED) == 0) break;
        // A click needs the release inside the button while it is still enabled; releasing outside
        // just ends the capture.
        const bool clicked = enabled && pos.Contains(event.mousePos);
        buttonState &= ~unsigned{UISTATE_PUSHED | UISTATE_CAPTURED};
        // The repaint is requested before the notification, and the return skips the state
        // comparison below.
        Invalidate();
        // Last: the receiver may free this button.
        if (clicked && manager != nullptr) manager->SendNotify(this, L"click");
        return;
    }
    default:
        // Wheel and other events go up through the label to the parent.
        CLabelUI::DoEvent(event);
        return;
    }
    if (buttonState != before) Invalidate();
}

void CButtonUI::PaintStatusImage(IRenderTarget& target) {
    // A disabled button shows its disabled image, a pushed one its pushed image, a hot one its hot
    // image; when that state image is empty the normal image is used, and if that is empty too no
    // image is drawn. The focus mark comes after the image and below the text.
    const kit::ImageDescription* image = &normalImage;
    if (!enabled) {
        if (!disabledImage.IsEmpty()) image = &disabledImage;
    } else if ((buttonState & UISTATE_PUSHED) != 0) {
        if (!pushedImage.IsEmpty()) image = &pushedImage;
    } else if ((buttonState & UISTATE_HOT) != 0) {
        if (!hotImage.IsEmpty()) image = &hotImage;
    }
    if (!image->IsEmpty()) kit::DrawImageDescription(target, *image, pos, GetDpi());
    if (manager != nullptr && manager->GetFocus() == this) PaintFocusMark(target);
}

void CButtonUI::PaintFocusMark(IRenderTarget& target) {
    // A dotted frame inside the edge, as the system marks the focused button.
    const int inset = Scaled(kFocusInset);
    const UiRect frame = kit::DeflateRect(pos, UiRect{inset, inset, inset, inset});
    if (frame.Width() < 2 || frame.Height() < 2) return;
    for (int x = frame.left; x < frame.right; x += 2) {
        target.FillRect(UiRect{x, frame.top, x + 1, frame.top + 1}, kFocusColor);
        target.FillRect(UiRect{x, frame.bottom - 1, x + 1, frame.bottom}, kFocusColor);
    }
    for (int y = frame.top + 2; y < frame.bottom - 1; y += 2) {
        target.FillRect(UiRect{frame.left, y, frame.left + 1, y + 1}, kFocusColor);
        target.FillRect(UiRect{frame.right - 1, y, frame.right, y + 1}, kFocusColor);
    }
}

UiColor CButtonUI::GetPaintTextColor() const {
    // Pushed uses the pushed colour when one is set, or else the hot colour; hot alone uses the
    // hot colour. A colour for which HasAlpha is false counts as unset and falls through to
    // textColor.
    if (!enabled) return disabledTextColor;
    if ((buttonState & UISTATE_PUSHED) != 0 && kit::HasAlpha(pushedTextColor)) return pushedTextColor;
    if ((buttonState & (UISTATE_HOT | UISTATE_PUSHED)) != 0 && kit::HasAlpha(hotTextColor)) return hotTextColor;
    return textColor;
}
