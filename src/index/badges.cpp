/*
 * Turns loosely written badge settings into fixed values: a corner name, the label key for that
 * corner, and a lower-case hex colour. Unrecognised input never fails but falls back to the
 * top-left corner or the default colour. The preset colours live in one constant table, which the
 * colour resolver searches directly and the preset list reads through a map copy.
 */
#include "index/badges.h"

#include <re2/re2.h>

#include <array>
#include <utility>

#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

namespace {

// The one preset table; NamedBadgeColors and BadgeColorPresets read it.
constexpr std::array<std::pair<const char*, const char*>, 9> kBadgePresets{{
    {"blue", "#2563eb"},
    {"green", "#16a34a"},
    {"orange", "#ea580c"},
    {"red", "#dc2626"},
    {"purple", "#7c3aed"},
    {"gray", "#64748b"},
    {"slate", "#475569"},
    {"cyan", "#0891b2"},
    {"pink", "#db2777"},
}};

// Eight of the nine presets are listed; "slate" is left out here but still resolves as a name.
// Each entry must exist in kBadgePresets, or the at() lookup in BadgeColorPresets throws.
constexpr std::array<const char*, 8> kPresetDisplayOrder{"blue", "green", "orange", "red",
                                                        "purple", "cyan", "pink", "gray"};

}  // namespace

std::map<std::string, std::string> NamedBadgeColors() {
  std::map<std::string, std::string> out;
  for (const auto& [name, hex] : kBadgePresets) out.emplace(name, hex);
  return out;
}

std::vector<BadgeColorPreset> BadgeColorPresets() {
  const auto named = NamedBadgeColors();
  std::vector<BadgeColorPreset> out;
  for (const char* id : kPresetDisplayOrder) out.push_back({id, named.at(id)});
  return out;
}

std::string NormalizeBadgePosition(std::string_view text) {
  std::string p = ToLowerASCII(utf8::TrimSpace(text));
  if (p == "top-right" || p == "right-top" || p == "tr") return "top-right";
  if (p == "bottom-left" || p == "left-bottom" || p == "bl") return "bottom-left";
  if (p == "bottom-right" || p == "right-bottom" || p == "br") return "bottom-right";
  return "top-left";
}

// Matches exact spellings only, so an alias such as "tr" must go through NormalizeBadgePosition
// first or it gets the top-left key.
std::string BadgePositionLabelKey(std::string_view position) {
  if (position == "top-right") return "admin.badge_pos_tr";
  if (position == "bottom-left") return "admin.badge_pos_bl";
  if (position == "bottom-right") return "admin.badge_pos_br";
  return "admin.badge_pos_tl";
}

std::string ResolveBadgeColor(std::string_view text) {
  std::string s = utf8::TrimSpace(text);
  if (s.empty()) return kDefaultBadgeColor;
  std::string lower = ToLowerASCII(s);
  for (const auto& [name, hex] : kBadgePresets)
    if (lower == name) return hex;
  // Names are tried before the "#" is added, so "Red" gives "#dc2626", while "2563EB" becomes
  // "#2563eb". Three-digit colours stay short: "ABC" gives "#abc".
  if (!StartsWith(s, "#")) s = "#" + s;
  static const RE2 kHex("(?i)^#([0-9a-f]{3}|[0-9a-f]{6})$");
  if (RE2::FullMatch(s, kHex)) return ToLowerASCII(s);
  return kDefaultBadgeColor;
}

}  // namespace lm
