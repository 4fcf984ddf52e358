// What controls draw with. The Windows side implements it over one 32-bit
// premultiplied-alpha surface (GDI+); tests implement it to record or measure.
#pragma once

#include <string>

#include "kit_os.h"
#include "ui_types.h"

namespace kit {

struct UiFont {
    std::wstring name;  // face name, e.g. from a layout's Font element
    int size = 12;      // pixel height of the em
    bool bold = false;
    bool underline = false;
    bool italic = false;
};

// Text placement flags for IRenderTarget::DrawText.
enum TextStyle : unsigned {
    kTextLeft = 0x0,
    kTextCenter = 0x1,
    kTextRight = 0x2,
    kTextTop = 0x0,
    kTextVCenter = 0x4,
    kTextBottom = 0x8,
    kTextSingleLine = 0x10,  // no wrapping; otherwise words wrap inside the rectangle
};

class IRenderTarget {
public:
    virtual ~IRenderTarget() = default;

    virtual void FillRect(const UiRect& rect, UiColor color) = 0;
    // Size of an image file of the resource package (or folder); false when it cannot be decoded.
    // Pixels equal to mask (when mask is non-zero) are drawn fully transparent.
    virtual bool GetImageSize(const std::wstring& file, UiColor mask, UiSize* size) = 0;
    // Draws the source part of the image stretched to dest.
    virtual void DrawImage(const std::wstring& file, UiColor mask, const UiRect& source, const UiRect& dest) = 0;
    // Width in pixels of text on one line, and the height of one line.
    virtual int MeasureTextWidth(const std::wstring& text, const UiFont& font) = 0;
    virtual int GetLineHeight(const UiFont& font) = 0;
    // Draws text clipped to rect. The caller has already shortened it where it asks for an ellipsis.
    virtual void DrawText(const std::wstring& text, const UiFont& font, UiColor color, const UiRect& rect,
                          unsigned style) = 0;
    // Whether DrawImage resamples a stretched image smoothly (bilinear) rather than by the
    // nearest pixel.
    virtual void SetSmoothScaling(bool /*smooth*/) {}
    // Clipping nests; every draw call is limited to the intersection of the pushed rectangles.
    virtual void PushClip(const UiRect& rect) = 0;
    virtual void PopClip() = 0;
};

}  // namespace kit
