#include "render_gdiplus_win32.h"

#include <objidl.h>
#include <shlwapi.h>

#include <gdiplus.h>

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "paint_manager.h"

namespace kit {
namespace {

// GDI+ stays up for the life of the process: images in the cache outlive every window,
// and shutting it down from a static destructor would race other destructors.
bool StartGdiplusOnce() {
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    return Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
}

// A decoded image: premultiplied pixels, with the mask colour already made transparent.
struct CachedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

std::uint32_t Premultiply(std::uint32_t argb) {
    const std::uint32_t a = argb >> 24;
    if (a == 255) return argb;
    if (a == 0) return 0;
    auto scale = [a](std::uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (scale((argb >> 16) & 0xFF) << 16) | (scale((argb >> 8) & 0xFF) << 8) | scale(argb & 0xFF);
}

std::unique_ptr<CachedImage> DecodeImage(const std::wstring& file, UiColor mask) {
    std::string bytes;
    if (!CPaintManagerUI::LoadResourceFile(file, &bytes) || bytes.empty()) return nullptr;
    IStream* stream = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size()));
    if (!stream) return nullptr;
    std::unique_ptr<CachedImage> image;
    {
        Gdiplus::Bitmap decoded(stream);
        if (decoded.GetLastStatus() == Gdiplus::Ok && decoded.GetWidth() > 0 && decoded.GetHeight() > 0) {
            const int width = static_cast<int>(decoded.GetWidth());
            const int height = static_cast<int>(decoded.GetHeight());
            Gdiplus::Rect all(0, 0, width, height);
            Gdiplus::BitmapData data = {};
            if (decoded.LockBits(&all, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) == Gdiplus::Ok) {
                image = std::make_unique<CachedImage>();
                image->width = width;
                image->height = height;
                image->pixels.resize(static_cast<std::size_t>(width) * height);
                const std::uint32_t maskRgb = mask & 0x00FFFFFF;
                for (int y = 0; y < height; ++y) {
                    const auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<const BYTE*>(data.Scan0) +
                                                                            static_cast<std::ptrdiff_t>(y) * data.Stride);
                    std::uint32_t* out = image->pixels.data() + static_cast<std::size_t>(y) * width;
                    for (int x = 0; x < width; ++x) {
                        const std::uint32_t argb = row[x];
                        out[x] = (mask != 0 && (argb & 0x00FFFFFF) == maskRgb) ? 0 : Premultiply(argb);
                    }
                }
                decoded.UnlockBits(&data);
            }
        }
    }
    stream->Release();
    return image;
}

// Images are decoded once per process, keyed by file name (any letter case) and mask.
// A file that cannot be decoded is remembered too, so that it is not read at every paint.
const CachedImage* FindImage(const std::wstring& file, UiColor mask) {
    static std::mutex lock;
    static std::map<std::pair<std::wstring, UiColor>, std::unique_ptr<CachedImage>> cache;
    std::wstring key = file;
    std::transform(key.begin(), key.end(), key.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    std::lock_guard<std::mutex> guard(lock);
    auto found = cache.find({key, mask});
    if (found == cache.end()) {
        if (!StartGdiplus()) return nullptr;
        found = cache.emplace(std::make_pair(key, mask), DecodeImage(file, mask)).first;
    }
    return found->second.get();
}

// Premultiplied source over destination.
inline std::uint32_t BlendOver(std::uint32_t dst, std::uint32_t src) {
    const std::uint32_t alpha = src >> 24;
    if (alpha == 255) return src;
    if (alpha == 0) return dst;
    const std::uint32_t keep = 255 - alpha;
    // Red and blue, then alpha and green, two channels per multiplication.
    std::uint32_t rb = (dst & 0x00FF00FF) * keep + 0x00800080;
    rb = ((rb + ((rb >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
    std::uint32_t ag = ((dst >> 8) & 0x00FF00FF) * keep + 0x00800080;
    ag = (ag + ((ag >> 8) & 0x00FF00FF)) & 0xFF00FF00;
    return src + (rb | ag);
}

// Nearest-neighbour sampling at pixel centres: destination pixel i of a span of dstLength
// takes source pixel (2i + 1) * srcLength / (2 * dstLength), always inside the source span.
// Bilinear sample of premultiplied pixels at source position (fx, fy) in 1/256 pixels,
// kept inside part so that a nine-grid piece never bleeds into its neighbour.
std::uint32_t SampleBilinear(const std::vector<std::uint32_t>& pixels, int stride, const UiRect& part, long long fx,
                             long long fy) {
    auto clampTo = [](long long v, int low, int high) { return static_cast<int>(std::max<long long>(low, std::min<long long>(v, high))); };
    const int x0 = clampTo(fx >> 8, part.left, part.right - 1);
    const int y0 = clampTo(fy >> 8, part.top, part.bottom - 1);
    const int x1 = std::min(x0 + 1, part.right - 1);
    const int y1 = std::min(y0 + 1, part.bottom - 1);
    const unsigned wx = fx < static_cast<long long>(part.left) << 8 ? 0 : static_cast<unsigned>(fx & 255);
    const unsigned wy = fy < static_cast<long long>(part.top) << 8 ? 0 : static_cast<unsigned>(fy & 255);
    const std::uint32_t p00 = pixels[static_cast<std::size_t>(y0) * stride + x0];
    const std::uint32_t p01 = pixels[static_cast<std::size_t>(y0) * stride + x1];
    const std::uint32_t p10 = pixels[static_cast<std::size_t>(y1) * stride + x0];
    const std::uint32_t p11 = pixels[static_cast<std::size_t>(y1) * stride + x1];
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const unsigned c00 = (p00 >> shift) & 255, c01 = (p01 >> shift) & 255;
        const unsigned c10 = (p10 >> shift) & 255, c11 = (p11 >> shift) & 255;
        const unsigned top = c00 * (256 - wx) + c01 * wx;
        const unsigned bottom = c10 * (256 - wx) + c11 * wx;
        const unsigned value = (top * (256 - wy) + bottom * wy + 32768) >> 16;
        out |= std::min(value, 255u) << shift;
    }
    return out;
}

inline int SourceIndex(int i, int srcLength, int dstLength) {
    return static_cast<int>((2 * static_cast<long long>(i) + 1) * srcLength / (2 * static_cast<long long>(dstLength)));
}

}  // namespace

bool StartGdiplus() {
    static const bool started = StartGdiplusOnce();
    return started;
}

struct CGdiplusRenderTarget::Impl {
    std::uint32_t measureBits[1] = {};
    std::unique_ptr<Gdiplus::Bitmap> measureSurface;
    std::uint32_t* bits = nullptr;  // the bound surface, or null
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> columnMap;  // per destination column, the source column
    bool smooth = false;                   // bilinear resampling of stretched images
    std::unique_ptr<Gdiplus::Graphics> graphics;
    std::vector<UiRect> clips;
    std::unique_ptr<Gdiplus::StringFormat> measureFormat;
    using FontKey = std::tuple<std::wstring, int, bool, bool, bool>;
    std::map<FontKey, std::unique_ptr<Gdiplus::Font>> fonts;
    // Measured widths: labels that shorten their text measure it, and its candidates, at
    // every paint, and measuring is as slow as drawing. Emptied when it grows large.
    std::map<std::pair<Gdiplus::Font*, std::wstring>, int> widths;
    static constexpr std::size_t kMaxWidths = 16384;
    // Drawn texts, each in a premultiplied block of its rectangle's size: GDI+ text costs
    // about a millisecond per call under Wine, and list rows show the same texts again as
    // they scroll. Anti-aliased text over transparency, blended over the surface, gives the
    // same pixels as text drawn onto it. Emptied when it holds too many pixels.
    using TextKey = std::tuple<Gdiplus::Font*, std::wstring, UiColor, int, int, unsigned>;
    struct DrawnText {
        int width = 0;
        int height = 0;
        std::vector<std::uint32_t> pixels;
    };
    std::map<TextKey, DrawnText> texts;
    std::size_t textPixels = 0;
    static constexpr std::size_t kMaxTextPixels = 4 * 1024 * 1024;

    const DrawnText& DrawTextBlock(const std::wstring& text, Gdiplus::Font* font, UiColor color, int width, int height,
                                   unsigned style) {
        TextKey key{font, text, color, width, height, style};
        auto found = texts.find(key);
        if (found != texts.end()) return found->second;
        const std::size_t size = static_cast<std::size_t>(width) * height;
        if (textPixels + size > kMaxTextPixels) {
            texts.clear();
            textPixels = 0;
        }
        DrawnText drawn;
        drawn.width = width;
        drawn.height = height;
        drawn.pixels.assign(size, 0);
        {
            Gdiplus::Bitmap block(width, height, width * 4, PixelFormat32bppPARGB,
                                  reinterpret_cast<BYTE*>(drawn.pixels.data()));
            Gdiplus::Graphics g(&block);
            g.SetCompositingMode(Gdiplus::CompositingModeSourceOver);
            g.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAliasGridFit);
            g.SetPageUnit(Gdiplus::UnitPixel);
            auto format = MakeFormat(style);
            Gdiplus::SolidBrush brush{Gdiplus::Color(color)};
            const Gdiplus::RectF layout(0, 0, static_cast<Gdiplus::REAL>(width), static_cast<Gdiplus::REAL>(height));
            g.DrawString(text.c_str(), static_cast<INT>(text.size()), font, layout, format.get(), &brush);
            g.Flush(Gdiplus::FlushIntentionSync);
        }
        textPixels += size;
        return texts.emplace(std::move(key), std::move(drawn)).first->second;
    }

    void BindSurface(void* surfaceBits, int surfaceWidth, int surfaceHeight) {
        clips.clear();
        const bool bound = surfaceBits && surfaceWidth > 0 && surfaceHeight > 0;
        bits = bound ? static_cast<std::uint32_t*>(surfaceBits) : nullptr;
        width = bound ? surfaceWidth : 0;
        height = bound ? surfaceHeight : 0;
    }

    // GDI+ only measures here (and draws text into blocks of its own), on a pixel of its own.
    void StartMeasuring() {
        measureSurface = std::make_unique<Gdiplus::Bitmap>(1, 1, 4, PixelFormat32bppPARGB,
                                                           reinterpret_cast<BYTE*>(measureBits));
        graphics = std::make_unique<Gdiplus::Graphics>(measureSurface.get());
        graphics->SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAliasGridFit);
        graphics->SetPageUnit(Gdiplus::UnitPixel);
        measureFormat = MakeFormat(kTextSingleLine);
    }

    Gdiplus::Font* FontFor(const UiFont& font) {
        FontKey key{font.name, font.size, font.bold, font.italic, font.underline};
        auto found = fonts.find(key);
        if (found != fonts.end()) return found->second.get();
        INT style = Gdiplus::FontStyleRegular;
        if (font.bold) style |= Gdiplus::FontStyleBold;
        if (font.italic) style |= Gdiplus::FontStyleItalic;
        if (font.underline) style |= Gdiplus::FontStyleUnderline;
        const Gdiplus::REAL size = static_cast<Gdiplus::REAL>(font.size > 0 ? font.size : 12);
        std::unique_ptr<Gdiplus::Font> made;
        if (!font.name.empty()) {
            Gdiplus::FontFamily family(font.name.c_str());
            if (family.GetLastStatus() == Gdiplus::Ok) {
                made = std::make_unique<Gdiplus::Font>(&family, size, style, Gdiplus::UnitPixel);
            }
        }
        // An unknown face falls back to the system's sans-serif face rather than drawing nothing.
        if (!made || made->GetLastStatus() != Gdiplus::Ok) {
            made = std::make_unique<Gdiplus::Font>(Gdiplus::FontFamily::GenericSansSerif(), size, style,
                                                   Gdiplus::UnitPixel);
        }
        return fonts.emplace(key, std::move(made)).first->second.get();
    }

    // Typographic layout: no padding around the text, trailing spaces counted, so that a
    // measured width is the drawn width and widths of parts add up.
    std::unique_ptr<Gdiplus::StringFormat> MakeFormat(unsigned style) const {
        std::unique_ptr<Gdiplus::StringFormat> format(Gdiplus::StringFormat::GenericTypographic()->Clone());
        INT flags = Gdiplus::StringFormatFlagsMeasureTrailingSpaces | Gdiplus::StringFormatFlagsNoClip;
        if (style & kTextSingleLine) flags |= Gdiplus::StringFormatFlagsNoWrap;
        format->SetFormatFlags(flags);
        format->SetTrimming(Gdiplus::StringTrimmingNone);
        format->SetAlignment((style & kTextCenter)  ? Gdiplus::StringAlignmentCenter
                             : (style & kTextRight) ? Gdiplus::StringAlignmentFar
                                                    : Gdiplus::StringAlignmentNear);
        format->SetLineAlignment((style & kTextVCenter)  ? Gdiplus::StringAlignmentCenter
                                 : (style & kTextBottom) ? Gdiplus::StringAlignmentFar
                                                         : Gdiplus::StringAlignmentNear);
        return format;
    }

    // Where drawing may change pixels: the surface, cut by the clip.
    UiRect DrawableArea(const UiRect& rc) const {
        UiRect area = IntersectRect(rc, UiRect{0, 0, width, height});
        if (!clips.empty()) area = IntersectRect(area, clips.back());
        return area;
    }

};

CGdiplusRenderTarget::CGdiplusRenderTarget() : impl(std::make_unique<Impl>()) {
    StartGdiplus();
    impl->StartMeasuring();
}

CGdiplusRenderTarget::~CGdiplusRenderTarget() = default;

void CGdiplusRenderTarget::Bind(void* bits, int width, int height) { impl->BindSurface(bits, width, height); }

void CGdiplusRenderTarget::FillRect(const UiRect& rect, UiColor color) {
    if ((color >> 24) == 0) return;
    const UiRect area = impl->DrawableArea(rect);
    const std::uint32_t source = Premultiply(color);
    for (int y = area.top; y < area.bottom; ++y) {
        std::uint32_t* row = impl->bits + static_cast<std::size_t>(y) * impl->width;
        for (int x = area.left; x < area.right; ++x) row[x] = BlendOver(row[x], source);
    }
}

bool CGdiplusRenderTarget::GetImageSize(const std::wstring& file, UiColor mask, UiSize* size) {
    const CachedImage* image = FindImage(file, mask);
    if (!image) return false;
    *size = UiSize{image->width, image->height};
    return true;
}

// Images are drawn by the kit itself rather than by GDI+: GDI+ implementations disagree
// on pixel centres and edge handling when they stretch a part of an image (Wine's leaves
// the first column of a stretched piece empty, its bilinear modes bleed neighbouring cells
// in), and nine-grid pieces must be exact copies along their unstretched axis.
void CGdiplusRenderTarget::DrawImage(const std::wstring& file, UiColor mask, const UiRect& source, const UiRect& dest) {
    if (dest.IsEmpty()) return;
    const UiRect area = impl->DrawableArea(dest);
    if (area.IsEmpty()) return;
    const CachedImage* image = FindImage(file, mask);
    if (!image) return;
    const UiRect whole{0, 0, image->width, image->height};
    const UiRect part = source.IsEmpty() ? whole : IntersectRect(source, whole);
    if (part.IsEmpty()) return;
    if (impl->smooth && (part.Width() != dest.Width() || part.Height() != dest.Height())) {
        // Pixel centres map onto source positions; each destination pixel mixes the four
        // source pixels around its position.
        const long long stepX = (static_cast<long long>(part.Width()) << 8) / dest.Width();
        const long long stepY = (static_cast<long long>(part.Height()) << 8) / dest.Height();
        for (int y = area.top; y < area.bottom; ++y) {
            const long long fy = (static_cast<long long>(part.top) << 8) + (2 * (y - dest.top) + 1) * stepY / 2 - 128;
            std::uint32_t* row = impl->bits + static_cast<std::size_t>(y) * impl->width;
            for (int x = area.left; x < area.right; ++x) {
                const long long fx = (static_cast<long long>(part.left) << 8) + (2 * (x - dest.left) + 1) * stepX / 2 - 128;
                row[x] = BlendOver(row[x], SampleBilinear(image->pixels, image->width, part, fx, fy));
            }
        }
        return;
    }
    std::vector<std::uint32_t>& columns = impl->columnMap;
    columns.resize(static_cast<std::size_t>(area.Width()));
    for (int x = area.left; x < area.right; ++x) {
        columns[x - area.left] = part.left + SourceIndex(x - dest.left, part.Width(), dest.Width());
    }
    for (int y = area.top; y < area.bottom; ++y) {
        const int sourceY = part.top + SourceIndex(y - dest.top, part.Height(), dest.Height());
        const std::uint32_t* from = image->pixels.data() + static_cast<std::size_t>(sourceY) * image->width;
        std::uint32_t* row = impl->bits + static_cast<std::size_t>(y) * impl->width;
        for (int x = area.left; x < area.right; ++x) row[x] = BlendOver(row[x], from[columns[x - area.left]]);
    }
}

void CGdiplusRenderTarget::SetSmoothScaling(bool smooth) { impl->smooth = smooth; }

int CGdiplusRenderTarget::MeasureTextWidth(const std::wstring& text, const UiFont& font) {
    if (text.empty()) return 0;
    Gdiplus::Font* gdiFont = impl->FontFor(font);
    auto key = std::make_pair(gdiFont, text);
    auto found = impl->widths.find(key);
    if (found != impl->widths.end()) return found->second;
    Gdiplus::RectF bounds;
    impl->graphics->MeasureString(text.c_str(), static_cast<INT>(text.size()), gdiFont, Gdiplus::PointF(0, 0),
                                  impl->measureFormat.get(), &bounds);
    const int width = static_cast<int>(std::ceil(bounds.Width - 0.01f));
    if (impl->widths.size() >= Impl::kMaxWidths) impl->widths.clear();
    impl->widths.emplace(std::move(key), width);
    return width;
}

int CGdiplusRenderTarget::GetLineHeight(const UiFont& font) {
    return static_cast<int>(std::ceil(impl->FontFor(font)->GetHeight(impl->graphics.get()) - 0.01f));
}

void CGdiplusRenderTarget::DrawText(const std::wstring& text, const UiFont& font, UiColor color, const UiRect& rect,
                                    unsigned style) {
    if (text.empty() || rect.IsEmpty() || (color >> 24) == 0) return;
    const UiRect area = impl->DrawableArea(rect);
    if (area.IsEmpty()) return;
    const Impl::DrawnText& drawn = impl->DrawTextBlock(text, impl->FontFor(font), color, rect.Width(), rect.Height(), style);
    for (int y = area.top; y < area.bottom; ++y) {
        const std::uint32_t* from = drawn.pixels.data() + static_cast<std::size_t>(y - rect.top) * drawn.width;
        std::uint32_t* row = impl->bits + static_cast<std::size_t>(y) * impl->width;
        for (int x = area.left; x < area.right; ++x) row[x] = BlendOver(row[x], from[x - rect.left]);
    }
}

void CGdiplusRenderTarget::PushClip(const UiRect& rect) {
    impl->clips.push_back(impl->clips.empty() ? rect : IntersectRect(impl->clips.back(), rect));
}

void CGdiplusRenderTarget::PopClip() {
    if (!impl->clips.empty()) impl->clips.pop_back();
}

}  // namespace kit
