// Hex theme colours and the accent palette derived from a custom colour.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lm {

// Shades of one custom accent colour, placed into the theme's CSS variables.
struct ThemeAccentPalette {
  std::string Accent;        // the normalised colour
  std::string AccentHover;   // darkened 0.12
  std::string Primary;       // darkened 0.18
  std::string PrimaryDark;   // darkened 0.32
  std::string PrimaryLight;  // lightened 0.18
  std::string Soft;          // lightened 0.45
  std::string RGB;           // channels of Primary, "r, g, b"
  std::string DarkAccent;    // lightened 0.28
  std::string DarkHover;     // lightened 0.42
  // Fills under white text: the colour darkened in steps of 0.02 until
  // white on it reaches 4.6:1, and that darkened 0.10 more for hover.
  std::string Solid;
  std::string SolidHover;
};

// "#" and six lower-case digits for a 3- or 6-digit hex colour (the "#" is
// optional, blanks around it are ignored); nullopt otherwise.
std::optional<std::string> NormalizeHexColor(std::string_view text);
bool IsHexThemeColor(std::string_view text);
// The palette of a hex colour; nullopt for anything else (a colour id).
std::optional<ThemeAccentPalette> BuildThemeAccentPalette(std::string_view color);

}  // namespace lm
