// The paint manager's portable part: package, settings, tree, layout, painting and input.
// The window side (Init, the message handlers, the Platform* hooks) lives in the per-OS file.
#include "paint_manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "xml_reader.h"
#include "zip_reader.h"

namespace kit {

namespace {

struct ResourcePackage {
    CZipArchive zip;
    bool set = false;
    std::uint64_t generation = 0;
    std::uint64_t lastGeneration = 0;
};

ResourcePackage& Package() {
    static ResourcePackage package;
    return package;
}

bool ReadDiskFile(const std::wstring& name, std::string* bytes) {
    const std::string utf8 = Utf8FromWide(name);
    const std::filesystem::path path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > CZipArchive::kMaxEntrySize) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string content(static_cast<std::size_t>(size), '\0');
    if (!in.read(content.data(), static_cast<std::streamsize>(content.size()))) return false;
    *bytes = std::move(content);
    return true;
}

// Whether control lies in the subtree of ancestor (itself included).
bool IsInside(const CControlUI* control, const CControlUI* ancestor) {
    for (; control != nullptr; control = control->GetParent()) {
        if (control == ancestor) return true;
    }
    return false;
}

// Whether the control shows: it and every ancestor visible.
bool IsShown(const CControlUI* control) {
    for (; control != nullptr; control = control->GetParent()) {
        if (!control->IsVisible()) return false;
    }
    return true;
}

void CollectFocusable(CControlUI* control, std::vector<CControlUI*>* out) {
    if (control == nullptr || !control->IsVisible()) return;
    if (dynamic_cast<CButtonUI*>(control) != nullptr) {
        if (control->IsEnabled() && !control->GetPos().IsEmpty()) out->push_back(control);
        return;
    }
    if (auto* container = dynamic_cast<IContainerUI*>(control)) {
        for (int i = 0; i < container->GetCount(); ++i) CollectFocusable(container->GetItemAt(i), out);
    }
}

void Deliver(CControlUI* control, UiEventType type, UiPoint pt, int wheelDelta = 0) {
    TEventUI event;
    event.type = type;
    event.sender = control;
    event.mousePos = pt;
    event.wheelDelta = wheelDelta;
    control->DoEvent(event);
}

}  // namespace

CPaintManagerUI::CPaintManagerUI() = default;

CPaintManagerUI::~CPaintManagerUI() {
    PlatformDestroy();
    hot = captured = focused = nullptr;
    root.reset();
}

// --- The resource package

void CPaintManagerUI::SetResourceZip(const void* data, std::size_t size) {
    ResourcePackage& package = Package();
    if (package.set) return;
    // A damaged archive still counts as the package: requests then fail instead of going to disk.
    package.zip.Open(data, size);
    package.set = true;
    package.generation = ++package.lastGeneration;
}

void CPaintManagerUI::ResetResourceZip() {
    ResourcePackage& package = Package();
    package.zip = CZipArchive{};
    package.set = false;
    package.generation = 0;
}

std::uint64_t CPaintManagerUI::GetResourceZipGeneration() {
    const ResourcePackage& package = Package();
    return package.set ? package.generation : 0;
}

bool CPaintManagerUI::LoadResourceFile(const std::wstring& name, std::string* bytes) {
    if (name.empty()) return false;
    const ResourcePackage& package = Package();
    if (package.set) return package.zip.ReadFile(Utf8FromWide(name), bytes);
    return ReadDiskFile(name, bytes);
}

// --- Settings, fonts, defaults, styles

void CPaintManagerUI::SetLayeredImage(const std::wstring& description) {
    if (!ParseImageDescription(description, &layeredImage)) layeredImage = ImageDescription{};
    Invalidate(UiRect{0, 0, clientSize.cx, clientSize.cy});
}

void CPaintManagerUI::SetDpi(int value) {
    value = std::clamp(value, kBaseDpi / 4, kBaseDpi * 8);
    if (value == dpi) return;
    dpi = value;
    scaledFonts.clear();
    for (const auto& [id, font] : fonts) {
        UiFont scaled = font;
        scaled.size = Scale(font.size);
        scaledFonts[id] = scaled;
    }
    scaledFallback = UiFont{};
    scaledFallback.size = Scale(scaledFallback.size);
    NeedUpdate();
}

int CPaintManagerUI::Scale(int value) const {
    if (dpi == kBaseDpi) return value;
    // Rounded to the nearest pixel, halves away from zero, so that both signs scale alike.
    const long long scaled = static_cast<long long>(value) * dpi;
    const long long rounded = scaled >= 0 ? (scaled + kBaseDpi / 2) / kBaseDpi : -((-scaled + kBaseDpi / 2) / kBaseDpi);
    return ClampLayoutValue(rounded);
}

UiRect CPaintManagerUI::Scale(const UiRect& rc) const {
    return UiRect{Scale(rc.left), Scale(rc.top), Scale(rc.right), Scale(rc.bottom)};
}

UiSize CPaintManagerUI::Scale(UiSize size) const { return UiSize{Scale(size.cx), Scale(size.cy)}; }

void CPaintManagerUI::AddFont(int id, const UiFont& font) {
    fonts[id] = font;
    UiFont scaled = font;
    scaled.size = Scale(font.size);
    scaledFonts[id] = scaled;
    if (defaultFontId < 0) defaultFontId = id;
}

const UiFont& CPaintManagerUI::GetFont(int id) const {
    auto it = scaledFonts.find(id);
    if (it == scaledFonts.end()) it = scaledFonts.find(defaultFontId);
    return it == scaledFonts.end() ? scaledFallback : it->second;
}

void CPaintManagerUI::AddDefaultAttributeList(const std::wstring& controlClass, const std::wstring& list) {
    defaultAttributes[controlClass] = list;
}

const std::wstring* CPaintManagerUI::GetDefaultAttributeList(const std::wstring& controlClass) const {
    const auto it = defaultAttributes.find(controlClass);
    return it == defaultAttributes.end() ? nullptr : &it->second;
}

void CPaintManagerUI::AddStyle(const std::wstring& styleName, const std::wstring& list) { styles[styleName] = list; }

const std::wstring* CPaintManagerUI::GetStyle(const std::wstring& styleName) const {
    const auto it = styles.find(styleName);
    return it == styles.end() ? nullptr : &it->second;
}

// --- The control tree

bool CPaintManagerUI::AttachDialog(CControlUI* control) {
    if (control == nullptr) return false;
    if (control == root.get()) return true;
    if (root) ReapObjects(root.get());
    root.reset(control);
    control->SetManager(this, nullptr);
    if (initSize.cx > 0 && initSize.cy > 0) {
        PlatformResize(GetInitSize());
        // Without a window yet (or ever, as in tests), the layout's size is the client size.
        if (clientSize.cx <= 0 || clientSize.cy <= 0) clientSize = GetInitSize();
    }
    NeedUpdate();
    return true;
}

void CPaintManagerUI::ReapObjects(CControlUI* control) {
    auto reaps = [control](const CControlUI* held) { return control == nullptr || IsInside(held, control); };
    if (hot != nullptr && reaps(hot)) hot = nullptr;
    if (focused != nullptr && reaps(focused)) focused = nullptr;
    if (captured != nullptr && reaps(captured)) ReleaseCapture();
}

void CPaintManagerUI::ControlHidden(CControlUI* control) {
    if (control == nullptr) return;
    if (captured != nullptr && IsInside(captured, control)) ReleaseCapture();
    // A hidden button keeps the focus: the next Tab goes on from its place in the layout.
    if (hot != nullptr && IsInside(hot, control)) {
        CControlUI* previous = hot;
        hot = nullptr;
        Deliver(previous, UIEVENT_MOUSELEAVE, lastMousePos);
    }
}

void CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
    if (notifier != nullptr && std::find(notifiers.begin(), notifiers.end(), notifier) == notifiers.end()) {
        notifiers.push_back(notifier);
    }
}

void CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) { std::erase(notifiers, notifier); }

void CPaintManagerUI::SendNotify(CControlUI* control, const std::wstring& type, WPARAM wParam, LPARAM lParam) {
    TNotifyUI msg;
    msg.type = type;
    msg.sender = control;
    msg.mousePos = lastMousePos;
    msg.wParam = wParam;
    msg.lParam = lParam;
    // A receiver may add or remove receivers; those removed meanwhile are skipped.
    const std::vector<INotifyUI*> receivers = notifiers;
    for (INotifyUI* receiver : receivers) {
        if (std::find(notifiers.begin(), notifiers.end(), receiver) != notifiers.end()) receiver->Notify(msg);
    }
}

CControlUI* CPaintManagerUI::FindControl(UiPoint pt) const { return root ? root->FindControlAtPoint(pt) : nullptr; }

CControlUI* CPaintManagerUI::FindControl(const std::wstring& controlName) const {
    return root ? root->FindControlByName(controlName) : nullptr;
}

CControlUI* CPaintManagerUI::FindSubControlByName(CControlUI* parentControl, const std::wstring& controlName) const {
    return parentControl != nullptr ? parentControl->FindControlByName(controlName) : nullptr;
}

// --- Layout and painting

void CPaintManagerUI::SetClientSize(UiSize size) {
    if (size == clientSize) return;
    clientSize = size;
    NeedUpdate();
}

void CPaintManagerUI::UpdateLayout() {
    if (!layoutPending || !root || clientSize.cx <= 0 || clientSize.cy <= 0) return;
    const UiRect client{0, 0, clientSize.cx, clientSize.cy};
    root->SetPos(client);
    // Requests made while laying out are already met by this layout.
    layoutPending = false;
    if (windowInitSent) return;
    windowInitSent = true;
    SendNotify(root.get(), L"windowinit");
    // The first receivers usually pick pages; the first paint shows them.
    if (layoutPending && root) {
        root->SetPos(client);
        layoutPending = false;
    }
}

void CPaintManagerUI::NeedUpdate() {
    layoutPending = true;
    Invalidate(UiRect{0, 0, clientSize.cx, clientSize.cy});
}

void CPaintManagerUI::Invalidate(const UiRect& rc) {
    const UiRect area = IntersectRect(rc, UiRect{0, 0, clientSize.cx, clientSize.cy});
    if (area.IsEmpty()) return;
    const UiRect merged = UnionRect(dirtyRect, area);
    if (merged == dirtyRect) return;
    dirtyRect = merged;
    PlatformInvalidate(area);
}

void CPaintManagerUI::Paint(IRenderTarget& target, const UiRect& rc) {
    const bool relaid = layoutPending;
    UpdateLayout();
    const UiRect client{0, 0, clientSize.cx, clientSize.cy};
    // A new layout moves things anywhere: the whole client is painted.
    const UiRect area = IntersectRect(relaid ? client : rc, client);
    dirtyRect = UiRect{};
    if (area.IsEmpty()) return;
    target.PushClip(area);
    // Images drawn at another size than their own are resampled smoothly once scaled; at
    // the base scale they are drawn as they always were.
    target.SetSmoothScaling(dpi != kBaseDpi);
    if (IsLayered()) DrawImageDescription(target, layeredImage, client, dpi);
    if (root && root->IsVisible()) root->DoPaint(target, area);
    target.PopClip();
}

// --- Input

void CPaintManagerUI::OnMouseMove(UiPoint pt) {
    lastMousePos = pt;
    UpdateLayout();
    if (captured != nullptr) {
        Deliver(captured, UIEVENT_MOUSEMOVE, pt);
        return;
    }
    CControlUI* control = FindControl(pt);
    if (control != hot) {
        CControlUI* previous = hot;
        hot = control;
        if (previous != nullptr) Deliver(previous, UIEVENT_MOUSELEAVE, pt);
        if (hot != nullptr) Deliver(hot, UIEVENT_MOUSEENTER, pt);
    }
    if (hot != nullptr) Deliver(hot, UIEVENT_MOUSEMOVE, pt);
}

void CPaintManagerUI::OnMouseLeave() {
    if (captured != nullptr || hot == nullptr) return;
    CControlUI* previous = hot;
    hot = nullptr;
    Deliver(previous, UIEVENT_MOUSELEAVE, lastMousePos);
}

void CPaintManagerUI::OnButtonDown(UiPoint pt) {
    OnMouseMove(pt);
    if (captured != nullptr) return;
    CControlUI* control = FindControl(pt);
    if (control == nullptr) return;
    SetCapture(control);
    Deliver(control, UIEVENT_BUTTONDOWN, pt);
}

void CPaintManagerUI::OnButtonUp(UiPoint pt) {
    lastMousePos = pt;
    CControlUI* control = captured;
    if (control == nullptr) return;
    ReleaseCapture();
    // The control may send "click", whose receiver may change or free anything: nothing
    // taken before this call is used after it.
    Deliver(control, UIEVENT_BUTTONUP, pt);
    OnMouseMove(pt);
}

void CPaintManagerUI::OnMouseWheel(UiPoint pt, int delta) {
    lastMousePos = pt;
    UpdateLayout();
    if (CControlUI* control = FindControl(pt)) Deliver(control, UIEVENT_SCROLLWHEEL, pt, delta);
}

// --- The keyboard

std::vector<CControlUI*> CPaintManagerUI::FocusableControls() const {
    std::vector<CControlUI*> controls;
    CollectFocusable(root.get(), &controls);
    return controls;
}

void CPaintManagerUI::SetFocus(CControlUI* control) {
    if (control == focused) return;
    CControlUI* previous = focused;
    focused = control;
    if (previous != nullptr) previous->Invalidate();
    if (focused != nullptr) focused->Invalidate();
}

bool CPaintManagerUI::OnKeyDown(Key key, bool shift) {
    UpdateLayout();
    if (key == Key::kTab) {
        const std::vector<CControlUI*> controls = FocusableControls();
        if (controls.empty()) return true;
        // From a focus that no longer shows, the walk goes on from where it stood.
        const auto at = std::find(controls.begin(), controls.end(), focused);
        std::size_t next = 0;
        if (at == controls.end()) {
            next = shift ? controls.size() - 1 : 0;
        } else {
            const std::size_t index = static_cast<std::size_t>(at - controls.begin());
            next = shift ? (index + controls.size() - 1) % controls.size() : (index + 1) % controls.size();
        }
        SetFocus(controls[next]);
        return true;
    }
    // Enter and Space press the focused button when it shows and takes input.
    if (focused == nullptr || !IsShown(focused) || !focused->IsEnabled()) return false;
    // Last: the receiver may free the button, or this manager's whole tree.
    SendNotify(focused, L"click");
    return true;
}

void CPaintManagerUI::SetCapture(CControlUI* control) {
    captured = control;
    PlatformSetCapture(control != nullptr);
}

void CPaintManagerUI::ReleaseCapture() {
    if (captured == nullptr) return;
    captured = nullptr;
    PlatformSetCapture(false);
}

}  // namespace kit
