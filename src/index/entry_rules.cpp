/*
 * Holds the small decisions made per file: which names are project briefs, which extensions are
 * blocked or served as media, and how summaries and category lists are read. The extension checks
 * fetch the configuration on each call and use the built-in lists when it is absent or its list is
 * empty.
 */
#include "index/entry_rules.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/json.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

bool IsProjectMetaFile(std::string_view p) {
  std::string name = ToLowerASCII(path::Base(p));
  return name == "project.md" || name == "readme.md" || name == "index.md";
}

std::string EntryTypeLabelKey(std::string_view entry_type) {
  std::string t = ToLowerASCII(utf8::TrimSpace(entry_type));
  if (t.empty() || t == "update") return "admin.entry_type_update";
  if (t == "project") return "admin.entry_type_project";
  if (t == "note") return "admin.entry_type_note";
  return "admin.entry_type_other";
}

bool extInList(std::string_view ext, const std::vector<std::string>& list) {
  // Both sides are lowered, so a configured ".SH" also matches ".sh".
  std::string e = ToLowerASCII(ext);
  for (const std::string& item : list)
    if (ToLowerASCII(item) == e) return true;
  return false;
}

const std::vector<std::string>& DefaultBlockedDocExts() {
  static const std::vector<std::string> v{".sh", ".bash", ".bat", ".cmd", ".ps1", ".exe", ".dll", ".env", ".key", ".pem"};
  return v;
}

const std::vector<std::string>& DefaultMediaExts() {
  static const std::vector<std::string> v{".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp", ".ico", ".bmp", ".pdf"};
  return v;
}

bool blockedDocExtIn(const std::vector<std::string>& configured, std::string_view ext) {
  // A configured list replaces the built-in one and does not add to it: with only ".zip"
  // configured, ".sh" is no longer blocked.
  return extInList(ext, configured.empty() ? DefaultBlockedDocExts() : configured);
}

bool IsBlockedDocExt(std::string_view ext) {
  ConfigPtr cfg = GetConfig();
  return blockedDocExtIn(cfg ? cfg->document.blocked_extensions : std::vector<std::string>{}, ext);
}

bool IsAllowedMediaExt(std::string_view ext_in) {
  std::string ext = ToLowerASCII(ext_in);
  if (ext.empty()) return false;
  ConfigPtr cfg = GetConfig();
  // Blocking is tested first, so an extension found in both lists is refused.
  if (blockedDocExtIn(cfg ? cfg->document.blocked_extensions : std::vector<std::string>{}, ext)) return false;
  if (cfg && !cfg->document.allowed_media_extensions.empty())
    return extInList(ext, cfg->document.allowed_media_extensions);
  return extInList(ext, DefaultMediaExts());
}

std::string TruncateRunes(std::string_view text, size_t limit) {
  std::string s = utf8::TrimSpace(text);
  if (limit == 0 || utf8::CountCodePoints(s) <= limit) return s;
  // One code point is given up for the ellipsis: "abcdefg" with limit 5 becomes "abcd…". A limit
  // of 0 returns the trimmed text uncut.
  return utf8::TruncateCodePoints(s, limit - 1) + "…";
}

std::vector<std::string> parseCategoriesField(std::string_view text) {
  std::string s = utf8::TrimSpace(text);
  std::vector<std::string> out;
  if (s.empty()) return out;
  if (s[0] == '[') {
    auto parsed = json::Parse(s);
    if (parsed.ok() && parsed.value.is_array()) {
      for (const auto& item : parsed.value) {
        std::string v = utf8::TrimSpace(json::AsString(item));
        if (!v.empty()) out.push_back(std::move(v));
      }
      // A valid array is final, even when it leaves no items.
      return out;
    }
    // Not JSON: read the bracketed text as a comma list of maybe-quoted items.
    for (const std::string& part : Split(TrimChars(s, "[]"), ",")) {
      std::string v = utf8::TrimSpace(TrimChars(utf8::TrimSpace(part), "\"'"));
      if (!v.empty()) out.push_back(std::move(v));
    }
    return out;
  }
  for (const std::string& part : Split(s, ",")) {
    std::string v = utf8::TrimSpace(part);
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace lm
