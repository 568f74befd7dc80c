// Value normalisers of the logo, keywords, share bar, top navigation and
// reindex schedule, and the readers built on them.
#include <algorithm>
#include <cstdio>
#include <set>

#include "config/site_settings.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

namespace {

bool IsLowerAlnumDash(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// ^bx[sl]?-[a-z0-9-]+$
bool IsBoxIconClass(std::string_view w) {
  if (!StartsWith(w, "bx")) return false;
  w.remove_prefix(2);
  if (!w.empty() && (w[0] == 's' || w[0] == 'l')) w.remove_prefix(1);
  if (w.empty() || w[0] != '-') return false;
  w.remove_prefix(1);
  return IsLowerAlnumDash(w);
}

// True for an empty string; NormalizeColor tests the length first, so that case never reaches a
// colour.
bool IsHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Accepts three or six hex digits with or without the leading "#" and returns lower-case
// "#rrggbb", so "ABC" becomes "#aabbcc". Blank or malformed input returns the fallback unchanged,
// which may be empty.
std::string NormalizeColor(std::string_view v, const char* fallback) {
  std::string c = Trim(v);
  if (c.empty()) return fallback;
  if (c[0] != '#') c.insert(c.begin(), '#');
  std::string digits = c.substr(1);
  if (!((digits.size() == 3 || digits.size() == 6) && IsHex(digits))) return fallback;
  // "#abc" is "#aabbcc".
  std::string out = "#";
  for (char d : digits) out.append(digits.size() == 3 ? 2 : 1, d);
  return ToLowerASCII(out);
}

// The first `n` bytes, cut back to a whole UTF-8 sequence.
std::string CutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace

std::string NormalizeLogoType(std::string_view v) { return Trim(v) == "image" ? "image" : "text"; }

// Blank input stays empty, meaning no icon was given, while input without a usable class becomes
// "bx-news". Only the last word counts: "BX bxs-Star" gives "bxs-star", and the "bx" base class is
// not kept.
std::string NormalizeLogoIcon(std::string_view v) {
  std::string s = ToLowerASCII(Trim(v));
  if (s.empty()) return "";
  s = ReplaceAll(s, "  ", " ");
  std::vector<std::string> words = Fields(s);
  std::string w;
  if (words.size() == 2 && words[0] == "bx")
    w = words[1];
  else if (!words.empty())
    w = words.back();
  return IsBoxIconClass(w) ? w : "bx-news";
}

std::string NormalizeLogoIconColor(std::string_view v) { return NormalizeColor(v, "#2563eb"); }
std::string NormalizeLogoTextColor(std::string_view v) { return NormalizeColor(v, ""); }

std::string NormalizeLogoIconShape(std::string_view v) {
  return ToLowerASCII(Trim(v)) == "circle" ? "circle" : "square";
}

// Zero or less counts as unset and takes the default, not the lower bound: 0 gives 28, 5 gives 16
// and 100 gives 48.
int64_t NormalizeLogoIconSize(int64_t n) { return n <= 0 ? 28 : std::clamp<int64_t>(n, 16, 48); }
int64_t NormalizeLogoFontSize(int64_t n) { return n <= 0 ? 16 : std::clamp<int64_t>(n, 12, 36); }

void NormalizeAppLogoFields(AppConfig& a) {
  a.logo_type = NormalizeLogoType(a.logo_type);
  a.logo_icon = NormalizeLogoIcon(a.logo_icon);
  a.logo_icon_color = NormalizeLogoIconColor(a.logo_icon_color);
  a.logo_icon_shape = NormalizeLogoIconShape(a.logo_icon_shape);
  a.logo_icon_size = NormalizeLogoIconSize(a.logo_icon_size);
  a.logo_font_size = NormalizeLogoFontSize(a.logo_font_size);
  a.logo_text_color = NormalizeLogoTextColor(a.logo_text_color);
  a.logo = Trim(a.logo);
  a.keywords = NormalizeKeywords(a.keywords);
}

// Drops blank items and repeats that differ only in case, keeping the first spelling and the
// order: "Go, go, ,News" becomes "Go, News".
std::string NormalizeKeywords(std::string_view v) {
  std::string s = Trim(v);
  if (s.empty()) return "";
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& part : Split(s, ",")) {
    std::string item = Trim(part);
    if (item.empty()) continue;
    if (!seen.insert(utf8::ToLower(item)).second) continue;
    kept.push_back(item);
  }
  return Join(kept, ", ");
}

// ---- Share bar ----

const std::array<SharePlatform, 20> SharePlatformCatalog = {{
    {"link", "general"},     {"qrcode", "general"},  {"email", "general"},   {"native", "general"},
    {"whatsapp", "messaging"}, {"telegram", "messaging"}, {"facebook", "global"}, {"x", "global"},
    {"linkedin", "global"},  {"pinterest", "global"}, {"reddit", "global"},  {"threads", "global"},
    {"bluesky", "global"},   {"hackernews", "global"}, {"wechat", "chinese"}, {"qq", "chinese"},
    {"qzone", "chinese"},    {"weibo", "chinese"},   {"tieba", "chinese"},   {"douban", "chinese"},
}};

std::map<std::string, bool> defaultSharePlatformsMap() {
  std::map<std::string, bool> m;
  for (const auto& p : SharePlatformCatalog) m[p.key] = true;
  return m;
}

ShareConfig DefaultShareConfig() {
  ShareConfig s;
  s.bar_enabled = true;
  s.platforms = defaultSharePlatformsMap();
  return s;
}

// Rebuilds the map from the catalogue, so keys it does not list disappear, listed keys without an
// entry become true, and a stored false is kept.
void normalizeShareConfig(ShareConfig& share) {
  // A record read from a file cannot tell an absent map from an empty one;
  // both count as absent.
  if (share.platforms.empty()) {
    share = DefaultShareConfig();
    return;
  }
  // Tests whether the optional holds a value, not the value itself, so an explicit false survives.
  if (!share.bar_enabled) share.bar_enabled = true;
  std::map<std::string, bool> out;
  for (const auto& p : SharePlatformCatalog) {
    auto it = share.platforms.find(p.key);
    out[p.key] = it == share.platforms.end() ? true : it->second;
  }
  share.platforms = std::move(out);
}

bool IsShareBarEnabled() {
  ConfigPtr c = GetConfig();
  return !c || c->share.bar_enabled.value_or(true);
}

std::map<std::string, bool> GetSharePlatforms() {
  ConfigPtr c = GetConfig();
  if (!c) return defaultSharePlatformsMap();
  // The published record is const and shared between readers, so a copy is normalised instead.
  ShareConfig s = c->share;
  normalizeShareConfig(s);
  return s.platforms;
}

int ShareEnabledCount() {
  int n = 0;
  for (const auto& [key, on] : GetSharePlatforms())
    if (on) ++n;
  return n;
}

// ---- Top navigation ----

std::string SanitizeNavURL(std::string_view v) {
  std::string s = Trim(v);
  if (s.empty()) return "";
  // The cut comes before the scheme test, so the text tested is the text returned.
  s = CutBytes(s, 500);
  // Browsers ignore control characters and blanks inside a scheme
  // ("java\tscript:"), so the scheme test looks at the URL without them.
  std::string probe;
  for (unsigned char c : s)
    if (c > 0x20 && c != 0x7F) probe.push_back(static_cast<char>(c));
  probe = ToLowerASCII(probe);
  for (const char* scheme : {"javascript:", "data:", "vbscript:"})
    if (StartsWith(probe, scheme)) return "";
  return s;
}

// Gives single icon classes the "bx" base class: "bxs-star" becomes "bx bxs-star". Names already
// starting with a base class return first, so it is not added twice, and other names of several
// words, such as "fa fa-home", pass through.
std::string NormalizeNavIcon(std::string_view v) {
  std::string s = Trim(v);
  if (s.empty()) return "";
  s = CutBytes(Join(Fields(s), " "), 80);
  for (const char* p : {"bx ", "bxs ", "bxl "})
    if (StartsWith(s, p)) return s;
  for (const char* p : {"bx-", "bxs-", "bxl-"})
    if (StartsWith(s, p)) return "bx " + s;
  if (s.find(' ') != std::string::npos) return s;
  return "bx " + s;
}

// Works on copies, so the caller's list is untouched. Links left without text or URL are dropped,
// which includes those whose scheme SanitizeNavURL refuses. Links of equal order can change
// places: orders 2 (a), 2 (b), 1 come out as 1, 2 (b), 2 (a), because the first swap moves a to
// the end.
std::vector<TopNavLink> SanitizeTopNavLinks(const std::vector<TopNavLink>& links, bool visible_only) {
  std::vector<TopNavLink> out;
  for (TopNavLink l : links) {
    l.text = Trim(l.text);
    // Trimmed again because the cut can leave a blank at the end.
    if (l.text.size() > 80) l.text = Trim(CutBytes(l.text, 80));
    l.url = SanitizeNavURL(l.url);
    l.icon = NormalizeNavIcon(l.icon);
    if (l.text.empty() || l.url.empty()) continue;
    l.target = l.target == "_blank" ? "_blank" : "_self";
    if (visible_only && !l.visible) continue;
    out.push_back(std::move(l));
  }
  // The exchange order the stored lists have always had (not stable).
  for (size_t p = 0; p < out.size(); ++p)
    for (size_t q = p + 1; q < out.size(); ++q)
      if (out[q].order < out[p].order) std::swap(out[p], out[q]);
  return out;
}

// ---- Reindex schedule ----

ScheduleTime ParseReindexScheduleTime(std::string_view v) {
  std::vector<std::string> parts = Split(Trim(v), ":");
  if (parts.size() != 2) return {};
  auto h = ParseInt64(parts[0]);
  auto m = ParseInt64(parts[1]);
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return {};
  return {static_cast<int>(*h), static_cast<int>(*m), true};
}

bool ValidReindexScheduleTime(std::string_view v) { return ParseReindexScheduleTime(v).ok; }

// Rewrites the time in two-digit form, so "7:5" becomes "07:05", and replaces an unreadable one
// with "03:00". The enabled flag is left alone.
void NormalizeReindexSchedule(ReindexScheduleConfig& s) {
  ScheduleTime t = ParseReindexScheduleTime(s.time);
  if (!t.ok) {
    s.time = "03:00";
    return;
  }
  // The ranges checked by the parser keep the text at five characters plus the terminator.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", t.hour, t.minute);
  s.time = buf;
}

}  // namespace lm
