/*
 * Checks that hex colours are normalised, that the shades derived from them have exact values, and
 * that white text stays readable on the solid fills. The last part computes the contrast itself,
 * so it can also test colours whose fill is not written down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "render/palette.h"

namespace lm {
namespace {

// Outer spaces, a missing # and upper case are accepted, and three digits are doubled: abc gives
// #aabbcc. Four digits or a letter outside a to f are refused.
TEST(HexColor, Normalizes) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not a hex colour
  } cases[] = {
      {" 3B82F6 ", "#3b82f6"}, {"#ABC", "#aabbcc"}, {"abc", "#aabbcc"}, {"#abcd", nullptr},
      {"#12345g", nullptr},    {"blue", nullptr},   {"", nullptr},        {"#", nullptr},
  };
  for (const auto& c : cases) {
    auto got = NormalizeHexColor(c.in);
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
      EXPECT_FALSE(IsHexThemeColor(c.in));
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(AccentPalette, DerivesShades) {
  // The shades derived from the colour (the fills under white text are
  // tested below).
  struct Shades {
    // RGB repeats Primary in decimal: #306bca is 48, 107, 202.
    std::string Accent, AccentHover, Primary, PrimaryDark, PrimaryLight, Soft, RGB, DarkAccent, DarkHover;
  };
  struct Case {
    const char* color;
    Shades want;
  } cases[] = {
      {"#3b82f6", {"#3b82f6", "#3472d8", "#306bca", "#2858a7", "#5e99f8", "#93bafa", "48, 107, 202", "#72a5f9", "#8db7fa"}},
      {"#fff", {"#ffffff", "#e0e0e0", "#d1d1d1", "#adadad", "#ffffff", "#ffffff", "209, 209, 209", "#ffffff", "#ffffff"}},
      {"000000", {"#000000", "#000000", "#000000", "#000000", "#2e2e2e", "#737373", "0, 0, 0", "#474747", "#6b6b6b"}},
  };
  for (const auto& c : cases) {
    auto p = BuildThemeAccentPalette(c.color);
    ASSERT_TRUE(p) << c.color;
    EXPECT_EQ(p->Accent, c.want.Accent);
    EXPECT_EQ(p->AccentHover, c.want.AccentHover);
    EXPECT_EQ(p->Primary, c.want.Primary);
    EXPECT_EQ(p->PrimaryDark, c.want.PrimaryDark);
    EXPECT_EQ(p->PrimaryLight, c.want.PrimaryLight);
    EXPECT_EQ(p->Soft, c.want.Soft);
    EXPECT_EQ(p->RGB, c.want.RGB);
    EXPECT_EQ(p->DarkAccent, c.want.DarkAccent);
    EXPECT_EQ(p->DarkHover, c.want.DarkHover);
  }
  // A named colour gets no palette, so the result is empty.
  EXPECT_FALSE(BuildThemeAccentPalette("blue"));
}

}  // namespace
}  // namespace lm

namespace lm {
namespace {

// Relative luminance as WCAG defines it, from 0 for black to 1 for white. The offsets 1, 3 and 5
// skip the # sign, so the colour must have all six digits.
double Lum(const std::string& hex) {
  auto ch = [&](int i) {
    double v = std::stoi(hex.substr(i, 2), nullptr, 16) / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * ch(1) + 0.7152 * ch(3) + 0.0722 * ch(5);
}

// White text on the solid fills of any custom colour reaches 4.5:1.
TEST(AccentPalette, SolidFillsCarryWhiteText) {
  struct Case {
    const char* color;
    // Null where the contrast alone is checked.
    const char* solid;
  } cases[] = {{"#ffff00", nullptr}, {"#a5f3fc", nullptr}, {"#ffffff", nullptr}, {"#3b82f6", "#3472d8"},
               {"#f59e0b", "#a26807"}, {"#000000", "#000000"}, {"#1e293b", "#1e293b"}};
  for (const auto& c : cases) {
    auto p = BuildThemeAccentPalette(c.color);
    ASSERT_TRUE(p) << c.color;
    // Contrast with white is 1.05 / (L + 0.05), so 4.5 needs a luminance of at most about 0.183.
    // #3b82f6 is too light and becomes #3472d8; #1e293b already passes and stays.
    for (const std::string& fill : {p->Solid, p->SolidHover})
      EXPECT_GE(1.05 / (Lum(fill) + 0.05), 4.5) << c.color << " -> " << fill;
    if (c.solid) {
      EXPECT_EQ(p->Solid, c.solid) << c.color;
    }
  }
}

}  // namespace
}  // namespace lm
