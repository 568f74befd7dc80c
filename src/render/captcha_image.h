// The picture of a captcha code, and its drawing steps (exposed for
// tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "render/image_codec.h"

namespace lm {

// "data:image/png;base64,..." of a 168x52 picture of the code; an error
// only when PNG encoding fails.
Result<std::string> GenerateCaptchaImage(std::string_view code);

inline constexpr int kCaptchaWidth = 168;
inline constexpr int kCaptchaHeight = 52;

struct CaptchaColor {
  uint8_t r, g, b, a;
};

// Bresenham from (x0, y0) to (x1, y1), both ends drawn; pixels outside the
// canvas are skipped; each pixel is replaced, not blended.
void drawCaptchaLine(RGBAImage& img, int x0, int y0, int x1, int y1, CaptchaColor c);
// One bitmap glyph (5 rows of 3 cells of `cell` pixels) at (x, y).
void drawCaptchaChar(RGBAImage& img, char ch, int x, int y, int cell, CaptchaColor c);
// The whole code with the bitmap alphabet.
void drawCaptchaTextFallback(RGBAImage& img, std::string_view code, int width, int height);
// The whole code with the embedded TrueType face; false when the face is
// unusable (nothing drawn) so the caller can fall back.
bool drawCaptchaTextTTF(RGBAImage& img, std::string_view code, int width, int height);
// The embedded face parses (checked once per process).
bool CaptchaFontAvailable();

}  // namespace lm
