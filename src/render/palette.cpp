/*
 * Validates hex colours and derives a set of accent shades from one of them. NormalizeHexColor is
 * the gate: the palette is built from its seven-character result, so the digit conversion needs no
 * checks of its own. Fixed shares of black or white give the lighter and darker shades, while the
 * solid fills come from a search on contrast.
 */
#include "render/palette.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "core/strings.h"

namespace lm {

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a hex digit; other characters give a meaningless number.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

struct RGB {
  int r, g, b;
};

// Clamping keeps each channel at two digits; 256 would print as 100 and lengthen the colour.
std::string RGBToHex(int r, int g, int b) {
  auto clamp = [](int v) { return std::clamp(v, 0, 255); };
  return fmt::format("#{:02x}{:02x}{:02x}", clamp(r), clamp(g), clamp(b));
}

// Rounds by adding 0.5 and dropping the fraction; the factors are computed
// in double precision from t, as the palette's published values assume.
int Darken(int c, double t) { return static_cast<int>(c * (1 - t) + 0.5); }
// Moves c towards 255 by the share t: 100 at 0.18 gives 82 + 45.9 + 0.5, cut to 128.
int Lighten(int c, double t) { return static_cast<int>(c * (1 - t) + 255 * t + 0.5); }

RGB Darken(RGB c, double t) { return {Darken(c.r, t), Darken(c.g, t), Darken(c.b, t)}; }
RGB Lighten(RGB c, double t) { return {Lighten(c.r, t), Lighten(c.g, t), Lighten(c.b, t)}; }
std::string Hex(RGB c) { return RGBToHex(c.r, c.g, c.b); }

// WCAG contrast of white text on c.
double ContrastWithWhite(RGB c) {
  auto lin = [](int v) {
    double s = std::clamp(v, 0, 255) / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  double l = 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
  return 1.05 / (l + 0.05);
}

}  // namespace

std::optional<std::string> NormalizeHexColor(std::string_view text) {
  std::string s = Trim(text);
  if (s.empty()) return std::nullopt;
  // Added before the length check, so "abc" and "#abc" both count as four characters.
  if (s[0] != '#') s.insert(s.begin(), '#');
  if (s.size() != 4 && s.size() != 7) return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i)
    if (!IsHexDigit(s[i])) return std::nullopt;
  s = ToLowerASCII(s);
  if (s.size() == 4) s = std::string{'#', s[1], s[1], s[2], s[2], s[3], s[3]};
  return s;
}

bool IsHexThemeColor(std::string_view text) { return NormalizeHexColor(text).has_value(); }

std::optional<ThemeAccentPalette> BuildThemeAccentPalette(std::string_view color) {
  auto hex = NormalizeHexColor(color);
  if (!hex) return std::nullopt;
  const std::string& h = *hex;
  RGB c{HexVal(h[1]) * 16 + HexVal(h[2]), HexVal(h[3]) * 16 + HexVal(h[4]), HexVal(h[5]) * 16 + HexVal(h[6])};
  RGB primary = Darken(c, 0.18);
  ThemeAccentPalette p;
  p.Accent = h;
  p.AccentHover = Hex(Darken(c, 0.12));
  p.Primary = Hex(primary);
  p.PrimaryDark = Hex(Darken(c, 0.32));
  p.PrimaryLight = Hex(Lighten(c, 0.18));
  p.Soft = Hex(Lighten(c, 0.45));
  p.RGB = fmt::format("{}, {}, {}", std::clamp(primary.r, 0, 255), std::clamp(primary.g, 0, 255),
                      std::clamp(primary.b, 0, 255));
  p.DarkAccent = Hex(Lighten(c, 0.28));
  p.DarkHover = Hex(Lighten(c, 0.42));
  // Step 50 would be black, which bounds the search. White (#ffffff) stops at step 27, factor
  // 0.54: its channels become 117, so Solid is #757575 and SolidHover, at 0.64, is #5c5c5c. A
  // colour that is dark enough already stays at step 0.
  int step = 0;
  while (step < 50 && ContrastWithWhite(Darken(c, step * 0.02)) < 4.6) ++step;
  p.Solid = Hex(Darken(c, step * 0.02));
  p.SolidHover = Hex(Darken(c, std::min(1.0, step * 0.02 + 0.10)));
  return p;
}

}  // namespace lm
