// The Windows render target over a 32-bit premultiplied-alpha pixel buffer (top-down rows,
// 4 bytes per pixel), such as the bits of a DIB section: GDI+ decodes the images and draws
// the text (anti-aliased, with correct alpha); fills and images are blended by the kit itself.
#pragma once

#include <windows.h>

#include <memory>

#include "render.h"

namespace kit {

// Starts GDI+ for the process on the first call; later calls only report the outcome.
bool StartGdiplus();

class CGdiplusRenderTarget : public IRenderTarget {
public:
    CGdiplusRenderTarget();
    ~CGdiplusRenderTarget() override;
    CGdiplusRenderTarget(const CGdiplusRenderTarget&) = delete;
    CGdiplusRenderTarget& operator=(const CGdiplusRenderTarget&) = delete;

    // Draws into width × height pixels at bits from now on; the buffer must outlive the
    // binding. Null bits unbind: nothing is drawn, text can still be measured.
    void Bind(void* bits, int width, int height);

    void FillRect(const UiRect& rect, UiColor color) override;
    bool GetImageSize(const std::wstring& file, UiColor mask, UiSize* size) override;
    void DrawImage(const std::wstring& file, UiColor mask, const UiRect& source, const UiRect& dest) override;
    int MeasureTextWidth(const std::wstring& text, const UiFont& font) override;
    int GetLineHeight(const UiFont& font) override;
    void DrawText(const std::wstring& text, const UiFont& font, UiColor color, const UiRect& rect,
                  unsigned style) override;
    void SetSmoothScaling(bool smooth) override;
    void PushClip(const UiRect& rect) override;
    void PopClip() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace kit
