// Project badge corner and colour: the preset table and the normalisers
// that every writer and page of a badge goes through.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

struct BadgeColorPreset {
  std::string id;   // preset name
  std::string hex;  // its colour
};

// A fresh copy of the preset table: name -> "#rrggbb".
std::map<std::string, std::string> NamedBadgeColors();
// The presets in display order, their colours from the same table.
std::vector<BadgeColorPreset> BadgeColorPresets();

constexpr const char* kDefaultBadgeColor = "#2563eb";

// "top-left" (the default), "top-right", "bottom-left" or "bottom-right".
std::string NormalizeBadgePosition(std::string_view text);
// "admin.badge_pos_tl" / _tr / _bl / _br of a normalised position.
std::string BadgePositionLabelKey(std::string_view position);
// A preset name or a #rgb / #rrggbb colour, in lower case; else the blue.
std::string ResolveBadgeColor(std::string_view text);

}  // namespace lm
