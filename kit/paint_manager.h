// The paint manager: owns a window's control tree, its layout settings, fonts,
// default attributes and styles; lays out, paints, hit-tests and turns input into
// notifications. The resource package (layouts and images) is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controls.h"
#include "kit_os.h"
#include "render.h"
#include "ui_types.h"

class CControlUI;

// A control notification: type is "windowinit", "click", "itemselect", ...
struct TNotifyUI {
    std::wstring type;
    CControlUI* sender = nullptr;
    UiPoint mousePos;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

class INotifyUI {
public:
    virtual void Notify(TNotifyUI& msg) = 0;

protected:
    ~INotifyUI() = default;
};

namespace kit {

class CPaintManagerUI {
public:
    CPaintManagerUI();
    ~CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

    // --- The resource package, for the whole process.
    static void SetInstance(HINSTANCE instance);
    static HINSTANCE GetInstance();
    // Opens the ZIP archive in the block (kept alive by the caller for the process's life) and
    // serves every file request from it. A second call while a package is set does nothing.
    static void SetResourceZip(const void* data, std::size_t size);
    // Reads a file by bare name: from the package when one is set (names compared without
    // regard to case), otherwise from the current folder. False when it cannot be read.
    static bool LoadResourceFile(const std::wstring& name, std::string* bytes);
    // Windows: a lasting copy of the module's resource (type, id) becomes the package. False
    // when the module has no such resource or it cannot be read.
    static bool SetResourceZipFromModule(HINSTANCE instance, int id, const wchar_t* type);
    // Forgets the package (tests only).
    static void ResetResourceZip();
    // 0 while no package is set; a new value for every package set, so that what was parsed
    // from one package is never taken for the content of another.
    static std::uint64_t GetResourceZipGeneration();

    // --- The screen's scale. Layouts give sizes in pixels at 96 dots per inch; the manager
    // lays out, paints and hit-tests at the window's own dots per inch, every size scaled.
    static constexpr int kBaseDpi = 96;
    void SetDpi(int value);
    int GetDpi() const { return dpi; }
    int Scale(int value) const;
    UiRect Scale(const UiRect& rc) const;
    UiSize Scale(UiSize size) const;

    // --- Window settings from the layout's Window element; the getters give them scaled.
    void SetInitSize(UiSize size) { initSize = size; }
    UiSize GetInitSize() const { return Scale(initSize); }
    void SetCaptionRect(const UiRect& rc) { captionRect = rc; }
    UiRect GetCaptionRect() const { return Scale(captionRect); }
    void SetSizeBox(const UiRect& rc) { sizeBox = rc; }
    UiRect GetSizeBox() const { return Scale(sizeBox); }
    void SetRoundCorner(UiSize size) { roundCorner = size; }
    UiSize GetRoundCorner() const { return Scale(roundCorner); }
    void SetMinInfo(UiSize size) { minInfo = size; }
    UiSize GetMinInfo() const { return Scale(minInfo); }
    void SetMaxInfo(UiSize size) { maxInfo = size; }
    UiSize GetMaxInfo() const { return Scale(maxInfo); }
    // "file='bk.png' corner='…'": the window becomes layered and is composed over this image.
    void SetLayeredImage(const std::wstring& description);
    const ImageDescription& GetLayeredImage() const { return layeredImage; }
    bool IsLayered() const { return !layeredImage.IsEmpty(); }

    // --- Fonts, defaults and styles.
    void AddFont(int id, const UiFont& font);
    // The font of an id at the screen's scale; the default font (the first added, or a
    // 12-pixel face with an empty name, which the render target takes as its own default
    // face) otherwise.
    const UiFont& GetFont(int id) const;
    void AddDefaultAttributeList(const std::wstring& controlClass, const std::wstring& list);
    const std::wstring* GetDefaultAttributeList(const std::wstring& controlClass) const;
    void AddStyle(const std::wstring& styleName, const std::wstring& list);
    const std::wstring* GetStyle(const std::wstring& styleName) const;

    // --- The control tree.
    // Takes ownership of the root and lays it out at the next paint.
    bool AttachDialog(CControlUI* root);
    CControlUI* GetRoot() const { return root.get(); }
    // Drops every reference the manager holds to controls below root (hot, captured).
    void ReapObjects(CControlUI* control);
    // Ends the hot and captured state of a control being hidden and of its children.
    void ControlHidden(CControlUI* control);
    void AddNotifier(INotifyUI* notifier);
    void RemoveNotifier(INotifyUI* notifier);
    void SendNotify(CControlUI* control, const std::wstring& type, WPARAM wParam = 0, LPARAM lParam = 0);

    CControlUI* FindControl(UiPoint pt) const;
    CControlUI* FindControl(const std::wstring& controlName) const;
    CControlUI* FindSubControlByName(CControlUI* parentControl, const std::wstring& controlName) const;

    // --- Layout and painting, independent of any window.
    // The client size; a change lays the tree out again.
    void SetClientSize(UiSize size);
    UiSize GetClientSize() const { return clientSize; }
    // Lays the tree out now if it asked for it; the first layout sends "windowinit".
    void UpdateLayout();
    void NeedUpdate();
    bool IsLayoutPending() const { return layoutPending; }
    // Marks a rectangle to repaint.
    void Invalidate(const UiRect& rc);
    const UiRect& GetDirtyRect() const { return dirtyRect; }
    // Paints the layered image (when set) and every visible control meeting rc; clears the dirty rect.
    void Paint(IRenderTarget& target, const UiRect& rc);

    // --- Input, in client coordinates (the Windows message handler feeds these).
    void OnMouseMove(UiPoint pt);
    void OnMouseLeave();
    void OnButtonDown(UiPoint pt);
    void OnButtonUp(UiPoint pt);
    void OnMouseWheel(UiPoint pt, int delta);
    // The control that holds the mouse after a button-down, if any.
    CControlUI* GetCapture() const { return captured; }
    void SetCapture(CControlUI* control);
    void ReleaseCapture();
    CControlUI* GetHotControl() const { return hot; }

    // --- The keyboard. The focus is a shown, enabled button, or none; the button shows a
    // focus mark. Tab and Shift+Tab move it through the shown buttons in layout order
    // (wrapping around), Enter and Space press the focused one ("click").
    enum class Key { kTab, kEnter, kSpace };
    // True when the key was used.
    bool OnKeyDown(Key key, bool shift);
    CControlUI* GetFocus() const { return focused; }
    void SetFocus(CControlUI* control);
    // The buttons the focus can reach, in layout order.
    std::vector<CControlUI*> FocusableControls() const;

    // --- Windows: attach to a window, handle its messages, present the surface.
    void Init(HWND window);
    // True when the kit handled the message; *result then holds its result.
    bool MessageHandler(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    // A queued message before it is translated: the keys the focus uses are taken here.
    // True when consumed.
    bool PreMessageHandler(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

private:
    // Windows: WM_PAINT, the mouse's messages (true when handled whole), and a move to
    // a monitor of another scale (to the place the system suggests, if any).
    void PaintWindow();
    bool MouseMessageHandler(UINT message, WPARAM wParam, LPARAM lParam);
    void MoveToScale(int dpi, const UiRect* suggested);
    // Per-OS hooks: tell the window about a dirty rectangle, mouse capture and size.
    void PlatformInvalidate(const UiRect& rc);
    void PlatformSetCapture(bool capture);
    void PlatformResize(UiSize size);
    void PlatformDestroy();

    std::unique_ptr<CControlUI> root;
    std::vector<INotifyUI*> notifiers;
    std::map<int, UiFont> fonts;        // as the layout gives them
    std::map<int, UiFont> scaledFonts;  // at the screen's scale
    UiFont scaledFallback;
    int dpi = kBaseDpi;
    int defaultFontId = -1;
    std::map<std::wstring, std::wstring> defaultAttributes;
    std::map<std::wstring, std::wstring> styles;
    UiSize initSize;
    UiRect captionRect;
    UiRect sizeBox;
    UiSize roundCorner;
    UiSize minInfo;
    UiSize maxInfo;
    ImageDescription layeredImage;
    UiSize clientSize;
    UiRect dirtyRect;
    bool layoutPending = true;
    bool windowInitSent = false;
    CControlUI* hot = nullptr;
    CControlUI* captured = nullptr;
    CControlUI* focused = nullptr;
    bool mouseTracking = false;
    UiPoint lastMousePos;  // where the last mouse event happened, for notifications
    HWND paintWindow = nullptr;
    struct PlatformState;  // the Windows surface and GDI+ objects
    // Defined beside PlatformState in the per-OS file, so that the portable part (which owns
    // the constructor and destructor) never needs its layout. Accepts std::make_unique's result.
    struct PlatformStateDeleter {
        PlatformStateDeleter() = default;
        PlatformStateDeleter(std::default_delete<PlatformState>) {}
        void operator()(PlatformState* state) const;
    };
    std::unique_ptr<PlatformState, PlatformStateDeleter> platform;
};

}  // namespace kit
