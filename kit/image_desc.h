// Image descriptions as layouts write them: a bare file name, or single-quoted
// settings "file='a.png' source='0,0,26,26' corner='2,2,2,2' mask='#FFFF00FF'".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "render.h"
#include "ui_types.h"

namespace kit {

struct ImageDescription {
    std::wstring file;
    UiRect source;        // empty: the whole image
    UiRect corner;        // nine-grid borders that are not stretched; all 0: plain stretch
    UiColor mask = 0;     // 0: no mask
    UiRect dest;          // 'dest' relative to the control; empty: the whole control
    bool IsEmpty() const { return file.empty(); }
};

// False for malformed text (an unknown key is ignored; a missing file name is malformed).
bool ParseImageDescription(std::wstring_view text, ImageDescription* out);

struct ImagePiece {
    UiRect source;
    UiRect dest;
};
// Splits source → dest into at most nine pieces: corners keep their size (corner in the
// source, destCorner in dest), edges stretched along one axis, the centre both ways.
// Pieces of zero size are left out. Corners larger than dest are shrunk so that no piece
// is drawn inverted.
std::vector<ImagePiece> NineGridPieces(const UiRect& source, const UiRect& dest, const UiRect& corner,
                                       const UiRect& destCorner);
inline std::vector<ImagePiece> NineGridPieces(const UiRect& source, const UiRect& dest, const UiRect& corner) {
    return NineGridPieces(source, dest, corner, corner);
}

// Draws a description into the control rectangle rc (source defaults to the whole image),
// its 'dest' and corners scaled from 96 to dpi dots per inch. False when the image cannot
// be loaded.
bool DrawImageDescription(IRenderTarget& target, const ImageDescription& image, const UiRect& rc, int dpi = 96);

}  // namespace kit
