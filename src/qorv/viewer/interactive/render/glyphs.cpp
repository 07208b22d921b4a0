/*
 * Draws short label text by stamping white blocks for the dots of a built-in bitmap font, on a
 * fixed pitch of 6 columns per character.
 */
#include "qorv/viewer/interactive/render/glyphs.hpp"


namespace qorv::viewer::interactive {

namespace {

// 5 x 7 cells, one text of five '#'/'.' per row.
const char* const* glyph(char c) {
  // The set covers what "%.3g" can print: digits, point, signs, the exponent's e, and the letters
  // of nan and inf. A label format with other characters needs new cases here, or they show as
  // gaps.
  switch (c) {
    case '0': {
      // Static, so the returned pointer stays valid after the call, as in the cases below. A row
      // text must have five characters, because the drawing loop reads five without checking.
      static const char* const rows[7] = {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."};
      return rows;
    }
    case '1': {
      static const char* const rows[7] = {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."};
      return rows;
    }
    case '2': {
      static const char* const rows[7] = {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"};
      return rows;
    }
    case '3': {
      static const char* const rows[7] = {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."};
      return rows;
    }
    case '4': {
      static const char* const rows[7] = {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."};
      return rows;
    }
    case '5': {
      static const char* const rows[7] = {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."};
      return rows;
    }
    case '6': {
      static const char* const rows[7] = {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."};
      return rows;
    }
    case '7': {
      static const char* const rows[7] = {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."};
      return rows;
    }
    case '8': {
      static const char* const rows[7] = {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."};
      return rows;
    }
    case '9': {
      static const char* const rows[7] = {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."};
      return rows;
    }
    case '.': {
      static const char* const rows[7] = {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."};
      return rows;
    }
    case '-': {
      static const char* const rows[7] = {".....", ".....", ".....", "#####", ".....", ".....", "....."};
      return rows;
    }
    case '+': {
      static const char* const rows[7] = {".....", "..#..", "..#..", "#####", "..#..", "..#..", "....."};
      return rows;
    }
    case 'e': {
      // The e, n and a leave the top two rows empty, so they stand on the same baseline as the
      // digits.
      static const char* const rows[7] = {".....", ".....", ".###.", "#...#", "#####", "#....", ".###."};
      return rows;
    }
    case 'n': {
      static const char* const rows[7] = {".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#"};
      return rows;
    }
    case 'a': {
      static const char* const rows[7] = {".....", ".....", ".###.", "....#", ".####", "#...#", ".####"};
      return rows;
    }
    case 'i': {
      static const char* const rows[7] = {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###."};
      return rows;
    }
    case 'f': {
      static const char* const rows[7] = {"..##.", ".#..#", ".#...", "###..", ".#...", ".#...", ".#..."};
      return rows;
    }
    default:
      return nullptr;
  }
}

}  // namespace

// Glyph rows only, with no spacing below: 21 pixels at scale 3. The caller adds its own margins.
int glyph_text_height(int scale) { return 7 * scale; }

void draw_glyph_text(Image& img, int x, int y, std::string_view text, int scale) {
  int pen = x;
  for (char c : text) {
    if (const char* const* rows = glyph(c)) {
      for (int gy = 0; gy < 7; ++gy) {
        for (int gx = 0; gx < 5; ++gx) {
          if (rows[gy][gx] != '#') continue;
          // One dot becomes a scale x scale block: at scale 2 the dot in column 2, row 1 fills
          // pixels 4 to 5 across and 2 to 3 down from the cell's corner.
          for (int sy = 0; sy < scale; ++sy) {
            for (int sx = 0; sx < scale; ++sx) {
              const int px = pen + gx * scale + sx;
              const int py = y + gy * scale + sy;
              // Clipping pixel by pixel cuts a long label at the image edge, and has to come
              // before the pixel is addressed.
              if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
              std::uint8_t* p = img.at(px, py);
              for (int ch = 0; ch < img.channels; ++ch) p[ch] = 255;
            }
          }
        }
      }
    }
    // Outside the glyph test, so a character without a glyph still takes a blank cell.
    // colorbar_text_width counts on this pitch of 6 * scale, so the two must change together.
    pen += 6 * scale;
  }
}

}  // namespace qorv::viewer::interactive
