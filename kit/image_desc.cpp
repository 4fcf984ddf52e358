/*
 * Reads an image description (either a bare file name or key=value entries) and draws it,
 * optionally as a nine-grid. DrawImageDescription asks the target for the image size, clips the
 * source to it, scales dest and corner from 96 DPI to the given DPI and passes them to
 * NineGridPieces. NineGridPieces runs SplitAxis once for columns and once for rows and crosses the
 * bands into up to nine source and destination pairs.
 */
#include "image_desc.h"

#include <algorithm>
#include <cwctype>

namespace kit {

namespace {

// One axis of the nine-grid: the source span [s0, s1) with borders a and b maps onto the
// destination span [d0, d1). Borders that do not fit are shrunk in proportion.
struct Band {
    // Source and destination ranges of one band, each half-open.
    int source0, source1, dest0, dest1;
};

// Negative borders count as zero; source and destination borders are fitted separately, each to
// its own span.
void SplitAxis(int s0, int s1, int d0, int d1, int a, int b, int destA, int destB, Band out[3]) {
    a = std::max(a, 0);
    b = std::max(b, 0);
    destA = std::max(destA, 0);
    destB = std::max(destB, 0);
    auto fit = [](int& first, int& second, int length) {
        const long long total = static_cast<long long>(first) + second;
        if (total > length) {
            // Example: span 10 with borders 8 and 8 gives total 16, so first becomes 10 * 8 / 16 =
            // 5 and second 5; 64-bit math keeps the product from overflowing.
            first = total > 0 ? static_cast<int>(static_cast<long long>(length) * first / total) : 0;
            second = length - first;
        }
    };
    int sa = a, sb = b;
    fit(sa, sb, std::max(s1 - s0, 0));
    int da = destA, db = destB;
    fit(da, db, std::max(d1 - d0, 0));
    out[0] = Band{s0, s0 + sa, d0, d0 + da};
    // When the borders fill the span, this middle band is empty and its pieces are dropped later.
    out[1] = Band{s0 + sa, s1 - sb, d0 + da, d1 - db};
    out[2] = Band{s1 - sb, s1, d1 - db, d1};
}

}  // namespace

bool ParseImageDescription(std::wstring_view text, ImageDescription* out) {
    text = TrimSpace(text);
    // Text without any '=' is taken whole as the file name, with all other fields defaulted.
    if (text.find(L'=') == std::wstring_view::npos) {
        if (text.empty()) return false;
        *out = ImageDescription{};
        out->file = std::wstring(text);
        return true;
    }
    ImageDescription image;
    std::wstring_view key, value;
    for (ListToken token; (token = NextQuotedEntry(&text, &key, &value)) != ListToken::kEnd;) {
        // A malformed entry fails the whole parse and leaves out unchanged; unknown keys are
        // ignored.
        if (token == ListToken::kMalformed) return false;
        // Both keys set the same field, so whichever comes last wins.
        if (key == L"file" || key == L"res") {
            image.file = std::wstring(TrimSpace(value));
        } else if (key == L"source") {
            if (!ParseRect(value, &image.source)) return false;
        } else if (key == L"corner") {
            if (!ParseRect(value, &image.corner)) return false;
        } else if (key == L"mask") {
            if (!ParseColor(value, &image.mask)) return false;
        } else if (key == L"dest") {
            if (!ParseRect(value, &image.dest)) return false;
        }
    }
    // Entries alone with no file name count as failure.
    if (image.file.empty()) return false;
    image.source = ClampLayoutRect(image.source);
    image.corner = ClampLayoutRect(image.corner);
    image.dest = ClampLayoutRect(image.dest);
    *out = image;
    return true;
}

std::vector<ImagePiece> NineGridPieces(const UiRect& source, const UiRect& dest, const UiRect& corner,
                                       const UiRect& destCorner) {
    std::vector<ImagePiece> pieces;
    if (source.IsEmpty() || dest.IsEmpty()) return pieces;
    // All-zero corners mean one piece stretched over the whole destination.
    if (corner == UiRect{}) {
        pieces.push_back(ImagePiece{source, dest});
        return pieces;
    }
    Band columns[3], rows[3];
    SplitAxis(source.left, source.right, dest.left, dest.right, corner.left, corner.right, destCorner.left,
              destCorner.right, columns);
    SplitAxis(source.top, source.bottom, dest.top, dest.bottom, corner.top, corner.bottom, destCorner.top,
              destCorner.bottom, rows);
    for (const Band& row : rows) {
        for (const Band& column : columns) {
            const ImagePiece piece{UiRect{column.source0, row.source0, column.source1, row.source1},
                                   UiRect{column.dest0, row.dest0, column.dest1, row.dest1}};
            // Empty pieces are skipped, e.g. the middle row when top and bottom borders fill the
            // height.
            if (piece.source.IsEmpty() || piece.dest.IsEmpty()) continue;
            pieces.push_back(piece);
        }
    }
    return pieces;
}

bool DrawImageDescription(IRenderTarget& target, const ImageDescription& image, const UiRect& rc, int dpi) {
    if (image.IsEmpty()) return false;
    UiSize size;
    if (!target.GetImageSize(image.file, image.mask, &size)) return false;
    const UiRect whole{0, 0, size.cx, size.cy};
    const UiRect source = image.source.IsEmpty() ? whole : IntersectRect(image.source, whole);
    if (source.IsEmpty()) return false;
    // Rounds half away from zero: 3 at 144 DPI gives (432 + 48) / 96 = 5, and -3 gives -5.
    auto scale = [dpi](int v) {
        if (dpi == 96) return v;
        const long long scaled = static_cast<long long>(v) * dpi;
        return ClampLayoutValue(scaled >= 0 ? (scaled + 48) / 96 : -((-scaled + 48) / 96));
    };
    auto scaleRect = [&](const UiRect& r) { return UiRect{scale(r.left), scale(r.top), scale(r.right), scale(r.bottom)}; };
    // A given dest is in 96-DPI units relative to rc's top-left corner; otherwise the image fills
    // rc.
    const UiRect dest = image.dest.IsEmpty() ? rc : OffsetRect(scaleRect(image.dest), rc.left, rc.top);
    // Source corners stay in image pixels while destination corners are scaled; the result is true
    // even if no piece is drawn.
    for (const ImagePiece& piece : NineGridPieces(source, dest, image.corner, scaleRect(image.corner))) {
        target.DrawImage(image.file, image.mask, piece.source, piece.dest);
    }
    return true;
}

}  // namespace kit
