/*
 * Keeps the list of administrator-made pages in memory and in a JSON file, and checks the stems
 * they may use. Readers load the list on first use and then work on copies or under a shared lock.
 * Creating and deleting share one pattern: under write_mu they copy the list, change it, write the
 * file and only then replace the list in memory. The footer navigation and the page overlays are
 * updated after that, because the navigation's normalisation consults this list to decide which
 * items exist.
 */
#include "config/custom_pages.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "config/footer_nav.h"
#include "config/i18n.h"
#include "config/public_pages.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

// Compared with the whole normalised stem, so "user" is refused while "user-guide" is accepted.
const std::vector<std::string> reservedCustomPageStems = {
    "admin",     "api",     "login",    "register",    "logout",     "install", "static",    "template", "assets",
    "cache",     "data",    "language", "filestore",   "announcements", "search", "user",    "users",    "share",
    "oauth",     "captcha", "stats",    "subscribe",   "community",  "calendar", "favicon.ico", "robots.txt",
    "sitemap.xml", "widget", "sdk",     "health",      "status",     "help",    "terms",     "privacy",  "contact",
    "about",
};

namespace {

constexpr const char* kCustomFile = "./cache/site_pages_custom.json";

// The custom-page list: loaded on first use, replaced whole by each write.
struct CustomPages {
  std::shared_mutex mu;  // guards loaded and items
  bool loaded = false;
  std::vector<SitePageCustomItem> items;
  std::mutex write_mu;  // serialises create and delete (read-change-write)
};
// write_mu is the outer lock and mu the inner one. Code holding mu must not call the load or
// persist functions, which lock mu themselves.
CustomPages g_custom;

// Stems pass through this before being compared, so " Team " and "team" name the same page.
std::string normalizeCustomStem(std::string_view stem) { return ToLowerASCII(Trim(stem)); }

bool MatchesStemPattern(const std::string& s) {
  // The length test comes first, so s[0] exists when it is read. "a1" passes; "a" is too short and
  // "1a" starts with a digit.
  if (s.size() < 2 || s.size() > 32 || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Lenient on purpose of reading: a missing or malformed file gives an empty list, and a bad entry
// is skipped without losing the others. Of two entries with one stem the first in the file wins. A
// long label is cut here, whereas CreateCustomPublicPage refuses it.
std::vector<SitePageCustomItem> loadSitePagesCustomFromDisk() {
  std::vector<SitePageCustomItem> out;
  auto raw = fs::ReadFile(kCustomFile);
  if (raw.err) return out;
  auto doc = json::Parse(raw.value);
  if (doc.err || !doc.value.is_object()) return out;
  const Json* items = json::Find(doc.value, "items");
  if (!items || !items->is_array()) return out;
  for (const auto& it : *items) {
    if (!it.is_object()) continue;
    SitePageCustomItem item;
    std::string stem, label;
    json::GetString(it, "stem", &stem);
    json::GetString(it, "label", &label);
    json::GetInt(it, "sort", &item.sort);
    item.stem = normalizeCustomStem(stem);
    if (ValidateCustomPublicPageStem(item.stem)) continue;
    bool dup = std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.stem == item.stem; });
    if (dup) continue;
    item.label = utf8::TruncateCodePoints(utf8::TrimSpace(label), kPageLabelMaxChars);
    out.push_back(std::move(item));
  }
  // Stems are unique by now, so the tie-break on stem makes the order independent of the file's
  // order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.sort != b.sort ? a.sort < b.sort : a.stem < b.stem;
  });
  return out;
}

void ensureSitePagesCustomLoaded() {
  {
    std::shared_lock lock(g_custom.mu);
    if (g_custom.loaded) return;
  }
  std::unique_lock lock(g_custom.mu);
  // Checked again because another thread may have loaded the list between the two locks. The file
  // is read with mu held, so the loader and the stem validation it calls must not lock mu.
  if (g_custom.loaded) return;
  g_custom.items = loadSitePagesCustomFromDisk();
  g_custom.loaded = true;
}

// Callers hold write_mu. The file is written before memory changes, so after a failed write
// readers keep the old list, which still matches the file.
Error persistSitePagesCustom(const std::vector<SitePageCustomItem>& items) {
  if (Error e = fs::MkdirAll(path::Dir(kCustomFile), 0755)) return e;
  Json list = Json::array();
  for (const auto& it : items) list.push_back(Json{{"stem", it.stem}, {"label", it.label}, {"sort", it.sort}});
  Json doc = Json::object();
  doc["items"] = list;
  if (Error e = fs::WriteFileAtomic(kCustomFile, json::Indent(doc, 2), 0644)) return e;
  std::unique_lock lock(g_custom.mu);
  g_custom.items = items;
  g_custom.loaded = true;
  return Error();
}

}  // namespace

// Returns an empty Error for a usable stem. The length test precedes the pattern so that 33
// letters report "too long"; a single letter gets the pattern message.
Error ValidateCustomPublicPageStem(std::string_view stem_in) {
  std::string stem = normalizeCustomStem(stem_in);
  if (stem.empty()) return Error("page stem is required");
  if (stem.size() > 32) return Error("page stem too long");
  if (!MatchesStemPattern(stem)) return Error("page stem must be lowercase letters, digits, hyphen; start with a letter");
  if (std::find(reservedCustomPageStems.begin(), reservedCustomPageStems.end(), stem) != reservedCustomPageStems.end())
    return Error("page stem is reserved");
  return Error();
}

std::vector<SitePageCustomItem> LoadSitePagesCustom() {
  ensureSitePagesCustomLoaded();
  std::shared_lock lock(g_custom.mu);
  return g_custom.items;
}

bool IsCustomPublicPageStem(std::string_view stem_in) {
  std::string stem = normalizeCustomStem(stem_in);
  if (stem.empty()) return false;
  ensureSitePagesCustomLoaded();
  std::shared_lock lock(g_custom.mu);
  return std::any_of(g_custom.items.begin(), g_custom.items.end(), [&](const auto& i) { return i.stem == stem; });
}

std::string CustomPublicPageLabel(std::string_view stem_in) {
  std::string stem = normalizeCustomStem(stem_in);
  for (const auto& it : LoadSitePagesCustom()) {
    if (it.stem != stem) continue;
    std::string label = utf8::TrimSpace(it.label);
    // A blank label can come from the file; CreateCustomPublicPage stores the stem in its place.
    return label.empty() ? stem : label;
  }
  return "";
}

// The position in this list matters: defaultSitePageNavItems derives its sort numbers from it.
std::vector<std::string> AllEditablePublicPageStems() {
  std::vector<std::string> out = builtinPublicPageStems;
  for (const auto& it : LoadSitePagesCustom()) out.push_back(it.stem);
  return out;
}

Error CreateCustomPublicPage(std::string_view stem_in, std::string_view label_in, std::string_view lang) {
  BumpContentGenerationOnExit bump;
  std::string stem = normalizeCustomStem(stem_in);
  if (Error e = ValidateCustomPublicPageStem(stem)) return e;
  std::string label = utf8::TrimSpace(label_in);
  if (label.empty()) label = stem;
  if (utf8::CountCodePoints(label) > kPageLabelMaxChars) return Error("label too long");

  int64_t sort = 0;
  {
    std::lock_guard write(g_custom.write_mu);
    // Read under write_mu, so two simultaneous creations cannot both pass the limit and duplicate
    // checks.
    std::vector<SitePageCustomItem> items = LoadSitePagesCustom();
    if (items.size() >= kMaxCustomPages) return Error("custom page limit reached");
    // Starts from the last built-in page's default sort number, so a new page lands after it. With
    // 5 built-in stems top starts at 50; custom pages at 60 and 80 raise it to 80, and the new
    // page gets 90.
    int64_t top = static_cast<int64_t>(builtinPublicPageStems.size()) * 10;
    for (const auto& it : items) {
      if (it.stem == stem) return Error("page stem already exists");
      top = std::max(top, it.sort);
    }
    sort = top + 10;
    items.push_back({stem, label, sort});
    if (Error e = persistSitePagesCustom(items)) return e;
  }

  // The footer item is best effort: the navigation's own normalisation adds
  // a missing page the next time it is saved.
  std::vector<SitePageNavItem> nav = LoadSitePagesNav();
  // If the navigation was first loaded just now, it already contains the page. The second item
  // does no harm: normalisation keeps one per stem, the last.
  nav.push_back({stem, true, label, "/" + stem, sort});
  SaveSitePagesNav(nav);

  return SavePublicPageOverlay(normalizeLang(lang), stem, {{kPageTitleKey, label}, {kPageBodyKey, "<p></p>"}});
}

Error DeleteCustomPublicPage(std::string_view stem_in) {
  BumpContentGenerationOnExit bump;
  std::string stem = normalizeCustomStem(stem_in);
  {
    std::lock_guard write(g_custom.write_mu);
    std::vector<SitePageCustomItem> items = LoadSitePagesCustom();
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.stem == stem; });
    // Only the custom list is searched, so a built-in stem is refused as well.
    if (stem.empty() || it == items.end()) return Error("not a custom page");
    items.erase(it);
    if (Error e = persistSitePagesCustom(items)) return e;
  }
  std::vector<SitePageNavItem> nav = LoadSitePagesNav();
  // Must follow the removal from the custom list: normalisation adds an item for each known page
  // that lacks one, and would otherwise bring this one back.
  nav.erase(std::remove_if(nav.begin(), nav.end(), [&](const auto& n) { return Trim(n.stem) == stem; }), nav.end());
  SaveSitePagesNav(nav);
  auto folders = fs::ListDir("./cache/public_pages");
  if (folders.ok())
    for (const auto& f : folders.value)
      if (f.is_dir) fs::Remove(path::Join("./cache/public_pages", f.name, stem + ".json"));
  return Error();
}

}  // namespace lm

#ifdef LUMERET_TEST_HOOKS
namespace lm {
void ResetSitePagesForTest() {
  BumpContentGenerationOnExit bump;
  {
    std::unique_lock lock(g_custom.mu);
    g_custom.loaded = false;
    g_custom.items.clear();
  }
  // Called after the block has released mu. The navigation is reset too because its items are
  // built from the custom list.
  resetSitePagesNavForTest();
}
}  // namespace lm
#endif
