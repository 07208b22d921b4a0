// A small built-in bitmap font for the colorbar labels (numbers written
// with "%.3g": digits, ".", "+", "-", "e", "nan", "inf"), so label drawing
// needs no font files or GUI library.
#pragma once

#include <string_view>

#include "qorv/viewer/interactive/render/image.hpp"

namespace qorv::viewer::interactive {

// Height in pixels of text drawn at `scale`.
int glyph_text_height(int scale);
// Draws `text` with its top-left corner at (x, y) in white, clipped to the
// image; characters without a glyph leave a gap.
void draw_glyph_text(Image& img, int x, int y, std::string_view text, int scale);

}  // namespace qorv::viewer::interactive
