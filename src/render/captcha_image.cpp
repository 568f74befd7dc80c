/*
 * Draws a captcha code as a PNG and returns it as a data URL. The background, dots and two lines
 * are painted first and the text last, so the noise lies under the characters. Text normally comes
 * from an embedded TrueType face through FreeType; a small bitmap alphabet takes over when the
 * face or one of its glyphs cannot be used. The face is parsed once and shared by all threads
 * under a mutex, while each image belongs to its own call. Inks, offsets and noise positions are
 * drawn from the secure random source.
 */
#include "render/captcha_image.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <mutex>
#include <string>

#include "core/crypto.h"
#include "core/strings.h"

// The two symbols mark the start and end of the font bytes, and their distance is the size.
// FreeType reads a memory face in place, so these bytes must stay valid as long as the face is
// open.
extern "C" const unsigned char lm_captcha_font_data[];
extern "C" const unsigned char lm_captcha_font_end[];

namespace lm {

namespace {

constexpr CaptchaColor kBackground{248, 250, 252, 255};
// Dots and lines are stored with their low alpha, not blended, so the canvas is partly translucent
// when the text is drawn over it.
constexpr CaptchaColor kDot{226, 232, 240, 90};
constexpr CaptchaColor kLine{203, 213, 225, 110};
constexpr CaptchaColor kInks[5] = {
    {0x1e, 0x40, 0xaf, 255}, {0x15, 0x80, 0x3d, 255}, {0x7e, 0x22, 0xce, 255},
    {0xb9, 0x1c, 0x1c, 255}, {0xc2, 0x41, 0x0c, 255},
};

// Uniform in [0, n) from the secure source.
int RandInt(int n) {
  // limit is a multiple of n, and draws at or above it are repeated, so each remainder is equally
  // likely. For n = 168 the remainder of UINT64_MAX is 15, so the top 16 values are redrawn. n
  // must be positive, as 0 would divide by zero.
  uint64_t limit = UINT64_MAX - UINT64_MAX % static_cast<uint64_t>(n);
  for (;;) {
    uint64_t v = crypto::RandomUint64();
    if (v < limit) return static_cast<int>(v % static_cast<uint64_t>(n));
  }
}

void SetPixel(RGBAImage& img, int x, int y, CaptchaColor c) {
  // Callers rely on this clipping: a long code can place cells outside the canvas.
  if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
  uint8_t* p = img.at(x, y);
  p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
}

// Source-over of an opaque ink through coverage (0..255) on straight alpha.
void BlendPixel(RGBAImage& img, int x, int y, CaptchaColor c, int coverage) {
  // Skipping zero coverage also keeps oa above 0, so the division in mix is defined even on a
  // fully transparent pixel.
  if (coverage <= 0 || x < 0 || y < 0 || x >= img.width || y >= img.height) return;
  uint8_t* p = img.at(x, y);
  // The ink's own alpha is ignored. Coverage 128 over a dot of alpha 90 gives sa 0.502, da 0.353
  // and oa 0.678, stored as 173; coverage 255 replaces the pixel with the ink.
  double sa = coverage / 255.0, da = p[3] / 255.0;
  double oa = sa + da * (1 - sa);
  auto mix = [&](uint8_t s, uint8_t d) {
    return static_cast<uint8_t>((s * sa + d * da * (1 - sa)) / oa + 0.5);
  };
  p[0] = mix(c.r, p[0]);
  p[1] = mix(c.g, p[1]);
  p[2] = mix(c.b, p[2]);
  p[3] = static_cast<uint8_t>(oa * 255 + 0.5);
}

struct Glyph {
  char ch;
  const char* rows;  // 15 cells, row by row
};

// Has one glyph for each symbol of kCaptchaAlphabet; a symbol added there without a row here is
// drawn as the hollow box. 'T' reads 111, 010, 010, 010, 010 from top to bottom.
constexpr Glyph kGlyphs[] = {
    {'3', "111001111001111"}, {'4', "101101111001001"}, {'6', "111100111101111"}, {'7', "111001001001001"},
    {'9', "111101111001111"}, {'A', "010101111101101"}, {'C', "111100100100111"}, {'D', "110101101101110"},
    {'E', "111100110100111"}, {'F', "111100110100100"}, {'G', "111100101101111"}, {'H', "101101111101101"},
    {'J', "001001001101111"}, {'K', "101101110101101"}, {'M', "101111101101101"}, {'N', "101111111101101"},
    {'P', "111101111100100"}, {'Q', "111101101101111"}, {'R', "110101110101101"}, {'T', "111010010010010"},
    {'U', "101101101101111"}, {'V', "101101101101010"}, {'W', "101101101111101"}, {'X', "101101010101101"},
    {'Y', "101101010010010"},
};
constexpr const char* kHollowBox = "111101101101111";

// The parsed face, or none; parsed once. FreeType faces are not safe for
// concurrent use, so g_face_mu serialises glyph loading.
struct Font {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
};
std::once_flag g_font_once;
Font g_font;
std::mutex g_face_mu;  // guards g_font.face's glyph slot and size

Font* getCaptchaFont() {
  // A failed attempt returns normally and so counts as done: later calls do not retry and keep
  // getting null. g_font is filled in only after every step has succeeded, so no caller sees a
  // half-built face.
  std::call_once(g_font_once, [] {
    FT_Library lib;
    if (FT_Init_FreeType(&lib) != 0) return;
    FT_Face face;
    auto size = static_cast<FT_Long>(lm_captcha_font_end - lm_captcha_font_data);
    if (size <= 0 || FT_New_Memory_Face(lib, lm_captcha_font_data, size, 0, &face) != 0) {
      FT_Done_FreeType(lib);
      return;
    }
    // 28 points at 72 dots per inch: 28 pixels.
    if (FT_Set_Char_Size(face, 28 * 64, 0, 72, 72) != 0) {
      FT_Done_Face(face);
      FT_Done_FreeType(lib);
      return;
    }
    g_font.lib = lib;
    g_font.face = face;
  });
  return g_font.face ? &g_font : nullptr;
}

}  // namespace

bool CaptchaFontAvailable() { return getCaptchaFont() != nullptr; }

void drawCaptchaLine(RGBAImage& img, int x0, int y0, int x1, int y1, CaptchaColor c) {
  int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  int sx = x1 < x0 ? -1 : 1, sy = y1 < y0 ? -1 : 1;
  int err = dx - dy;
  int x = x0, y = y0;
  for (;;) {
    SetPixel(img, x, y, c);
    if (x == x1 && y == y1) break;
    // Saved before err changes, so both tests judge the same value and a step can be diagonal.
    // From (0,0) to (3,1), err starts at 2 and the pixels are (0,0), (1,0), (2,1), (3,1).
    int e2 = 2 * err;
    if (e2 > -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 < dx) {
      err += dx;
      y += sy;
    }
  }
}

void drawCaptchaChar(RGBAImage& img, char ch, int x, int y, int cell, CaptchaColor c) {
  char up = static_cast<char>(ToUpperASCII(std::string(1, ch))[0]);
  const char* rows = kHollowBox;
  for (const auto& g : kGlyphs)
    if (g.ch == up) rows = g.rows;
  for (int r = 0; r < 5; ++r)
    for (int col = 0; col < 3; ++col) {
      if (rows[r * 3 + col] != '1') continue;
      for (int py = 0; py < cell; ++py)
        for (int px = 0; px < cell; ++px) SetPixel(img, x + cell * col + px, y + cell * r + py, c);
    }
}

void drawCaptchaTextFallback(RGBAImage& img, std::string_view code, int width, int height) {
  // A glyph is 15 pixels wide, leaving 8 between neighbours. Four characters on a 168x52 canvas
  // start at x = (168 - 92) / 2 = 38 plus 0 to 2, with y from 12 to 14.
  constexpr int kCell = 5, kPitch = 23, kGlyphH = 25;
  int n = static_cast<int>(code.size());
  for (int i = 0; i < n; ++i) {
    CaptchaColor ink = kInks[RandInt(5)];
    int dx = RandInt(3), dy = RandInt(3);
    int x = (width - n * kPitch) / 2 + i * kPitch + dx;
    int y = (height - kGlyphH) / 2 + dy - 1;
    drawCaptchaChar(img, code[i], x, y, kCell, ink);
  }
}

bool drawCaptchaTextTTF(RGBAImage& img, std::string_view code, int width, int height) {
  Font* font = getCaptchaFont();
  if (!font) return false;
  constexpr double kPitch = 0.72 * 28;
  int n = static_cast<int>(code.size());
  for (int i = 0; i < n; ++i) {
    CaptchaColor ink = kInks[RandInt(5)];
    int dx = RandInt(3), dy = RandInt(3);
    // With four characters the text is 80.64 wide, so the first pen position is 42 to 44. oy is
    // the baseline, 35 to 37 for height 52.
    int ox = static_cast<int>(i * kPitch + 0.5 * (width - n * kPitch) + dx - 1);
    int oy = static_cast<int>(10 + 0.5 * height + dy - 1);
    // Held until the glyph has been blended, because the next load on this face overwrites the
    // same glyph slot.
    std::lock_guard lock(g_face_mu);
    FT_Face face = font->face;
    // The copy below reads one coverage byte per pixel, so only grey bitmaps will do. After
    // falling back it returns true, since false would make the caller draw the code a second time.
    if (FT_Load_Char(face, static_cast<unsigned char>(code[i]), FT_LOAD_RENDER) != 0 ||
        face->glyph->bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) {
      drawCaptchaTextFallback(img, code, width, height);
      return true;
    }
    const FT_Bitmap& bm = face->glyph->bitmap;
    // bitmap_top counts upwards from the baseline while image rows count downwards, hence the
    // subtraction.
    int left = ox + face->glyph->bitmap_left, top = oy - face->glyph->bitmap_top;
    for (unsigned r = 0; r < bm.rows; ++r)
      for (unsigned c = 0; c < bm.width; ++c)
        BlendPixel(img, left + static_cast<int>(c), top + static_cast<int>(r), ink, bm.buffer[r * bm.pitch + c]);
  }
  return true;
}

Result<std::string> GenerateCaptchaImage(std::string_view code) {
  RGBAImage img(kCaptchaWidth, kCaptchaHeight);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) SetPixel(img, x, y, kBackground);
  for (int i = 0; i < 97; ++i) {
    int x = RandInt(kCaptchaWidth);
    int y = RandInt(kCaptchaHeight);
    SetPixel(img, x, y, kDot);
  }
  for (int i = 0; i < 2; ++i) {
    int x0 = RandInt(kCaptchaWidth), y0 = RandInt(kCaptchaHeight);
    int x1 = RandInt(kCaptchaWidth), y1 = RandInt(kCaptchaHeight);
    drawCaptchaLine(img, x0, y0, x1, y1, kLine);
  }
  if (!drawCaptchaTextTTF(img, code, kCaptchaWidth, kCaptchaHeight))
    drawCaptchaTextFallback(img, code, kCaptchaWidth, kCaptchaHeight);
  auto png = EncodePNG(img);
  if (png.err) return png.err;
  return "data:image/png;base64," + crypto::Base64Encode(png.value);
}

}  // namespace lm
