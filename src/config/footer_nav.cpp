/*
 * Maintains the footer navigation as one item per editable page and turns it into links for a
 * given language. Items from the file or from a caller go through the same normalisation, which
 * checks labels and addresses and lines the list up with the pages that currently exist. The
 * result is cached on first use and replaced as a whole by each save, after the file is written.
 * Labels left empty stay empty in storage and are filled in only when links are resolved, so they
 * follow the visitor's language.
 */
#include "config/footer_nav.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "config/custom_pages.h"
#include "config/i18n.h"
#include "config/public_pages.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/url.h"
#include "core/utf8.h"

namespace lm {

namespace {

constexpr const char* kNavFile = "./cache/site_pages_nav.json";

// The footer navigation: loaded on first use, replaced whole by each save.
struct SitePagesNav {
  std::shared_mutex mu;  // guards loaded and items
  bool loaded = false;
  std::vector<SitePageNavItem> items;
};
SitePagesNav g_nav;

void SortItems(std::vector<SitePageNavItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    // Equal sort numbers fall back to the stem, which keeps the order stable between loads.
    return a.sort != b.sort ? a.sort < b.sort : a.stem < b.stem;
  });
}

// Falls back to the defaults when the file cannot be read or parsed, or when one bad item makes
// normalisation refuse the list. An object without "items" ends up with the defaults too, since
// normalisation supplies each missing page.
std::vector<SitePageNavItem> loadSitePagesNavFromDisk() {
  auto raw = fs::ReadFile(kNavFile);
  if (raw.err) return defaultSitePageNavItems();
  auto doc = json::Parse(raw.value);
  if (doc.err || !doc.value.is_object()) return defaultSitePageNavItems();
  std::vector<SitePageNavItem> items;
  if (const Json* list = json::Find(doc.value, "items"); list && list->is_array())
    for (const auto& it : *list)
      if (it.is_object()) items.push_back(SitePageNavItem::FromJson(it));
  auto norm = normalizeSitePageNavItems(items);
  if (norm.err) return defaultSitePageNavItems();
  return norm.value;
}

void ensureSitePagesNavLoaded() {
  {
    std::shared_lock lock(g_nav.mu);
    if (g_nav.loaded) return;
  }
  // Built outside the lock: normalising reads the custom-page list.
  std::vector<SitePageNavItem> items = loadSitePagesNavFromDisk();
  std::unique_lock lock(g_nav.mu);
  // Two threads may both have read the file. The later one drops its copy, which also preserves a
  // save completed in the meantime.
  if (g_nav.loaded) return;
  g_nav.items = std::move(items);
  g_nav.loaded = true;
}

}  // namespace

Json SitePageNavItem::ToJson() const {
  return Json{{"stem", stem}, {"enabled", enabled}, {"label", label}, {"url", url}, {"sort", sort}};
}

SitePageNavItem SitePageNavItem::FromJson(const Json& j) {
  SitePageNavItem it;
  // The struct starts enabled; this makes an object without "enabled" come out disabled.
  it.enabled = false;
  json::GetString(j, "stem", &it.stem);
  json::GetBool(j, "enabled", &it.enabled);
  json::GetString(j, "label", &it.label);
  json::GetString(j, "url", &it.url);
  json::GetInt(j, "sort", &it.sort);
  return it;
}

std::vector<SitePageNavItem> defaultSitePageNavItems() {
  std::vector<SitePageNavItem> out;
  auto stems = AllEditablePublicPageStems();
  for (size_t i = 0; i < stems.size(); ++i) {
    bool custom = IsCustomPublicPageStem(stems[i]);
    // Built-in pages get an empty label, to be translated later; custom pages carry their own.
    // Sort numbers run in tens, so the third stem gets 30 and items can be placed between.
    out.push_back({stems[i], true, custom ? CustomPublicPageLabel(stems[i]) : "", "/" + stems[i],
                   static_cast<int64_t>(i + 1) * 10});
  }
  return out;
}

Result<std::string> normalizeSitePageNavURL(std::string_view url_in, std::string_view stem) {
  std::string url = Trim(url_in);
  if (url.empty()) return PublicPageRoute(stem);
  std::string lower = ToLowerASCII(url);
  // Compared in lower case, so "JavaScript:" is caught too.
  for (const char* bad : {"javascript:", "data:", "vbscript:"})
    if (StartsWith(lower, bad)) return Error("unsafe url scheme");
  if (StartsWith(lower, "http://") || StartsWith(lower, "https://")) {
    auto u = url::ParseURL(url);
    if (!u || !u->IsAbs() || u->host.empty()) return Error("invalid external url");
    return url;
  }
  if (StartsWith(url, "/")) {
    // Refuses two adjacent dots anywhere, so "/a..b" fails as well as "/../a".
    if (Contains(url, "..")) return Error("url path traversal denied");
    if (url.find_first_of(" \t\r\n<>\"'") != std::string::npos) return Error("invalid url characters");
    // The top navigation's rule too: "//host" and "/\host" lead off the site.
    if (!url::IsAllowedNavURL(url)) return Error("an off-site address must start with http(s)://");
    return url;
  }
  return Error("url must start with / or http(s)://");
}

// Builds the result from the current pages, not from the input: items for unknown stems vanish,
// and pages without an item get their default one. Because it reads the custom-page list, it must
// not run under that list's exclusive lock.
Result<std::vector<SitePageNavItem>> normalizeSitePageNavItems(const std::vector<SitePageNavItem>& items) {
  std::map<std::string, SitePageNavItem> kept;
  for (const auto& in : items) {
    std::string stem = Trim(in.stem);
    if (!IsPublicPageOverlayStem(stem)) continue;
    std::string label = utf8::TrimSpace(in.label);
    if (utf8::CountCodePoints(label) > 64) return Error("label too long");
    auto url = normalizeSitePageNavURL(in.url, stem);
    if (url.err) return url.err;
    // Assignment lets the last of several items with the same stem win.
    kept[stem] = {stem, in.enabled, label, url.value, in.sort};
  }
  std::vector<SitePageNavItem> out;
  std::vector<SitePageNavItem> defaults = defaultSitePageNavItems();
  for (size_t i = 0; i < defaults.size(); ++i) {
    auto it = kept.find(defaults[i].stem);
    if (it == kept.end()) {
      out.push_back(defaults[i]);
      continue;
    }
    SitePageNavItem item = it->second;
    // Zero counts as unset and takes the page's default place: 20 for the second stem.
    if (item.sort == 0) item.sort = static_cast<int64_t>(i + 1) * 10;
    out.push_back(std::move(item));
  }
  SortItems(out);
  return out;
}

std::vector<SitePageNavItem> LoadSitePagesNav() {
  ensureSitePagesNavLoaded();
  std::shared_lock lock(g_nav.mu);
  return g_nav.items;
}

// Stores the normalised list, not the argument, so readers see what the file holds. An error from
// normalising or writing returns before the cached items are touched.
Error SaveSitePagesNav(const std::vector<SitePageNavItem>& items) {
  BumpContentGenerationOnExit bump;
  auto norm = normalizeSitePageNavItems(items);
  if (norm.err) return norm.err;
  if (Error e = fs::MkdirAll(path::Dir(kNavFile), 0755)) return e;
  Json list = Json::array();
  for (const auto& it : norm.value) list.push_back(it.ToJson());
  Json doc = Json::object();
  doc["items"] = list;
  if (Error e = fs::WriteFileAtomic(kNavFile, json::Indent(doc, 2), 0644)) return e;
  std::unique_lock lock(g_nav.mu);
  g_nav.items = std::move(norm.value);
  g_nav.loaded = true;
  return Error();
}

std::string defaultFooterLabel(std::string_view lang, std::string_view stem_in) {
  std::string stem = Trim(stem_in);
  if (IsCustomPublicPageStem(stem)) return CustomPublicPageLabel(stem);
  std::string key = "footer.link_" + stem;
  std::string t = utf8::TrimSpace(TLang(lang, key));
  // A result equal to the key counts as no translation. For "about" the key is
  // "footer.link_about"; if that text comes back, the label is the bare stem.
  if (!t.empty() && t != key) return t;
  return stem;
}

std::vector<FooterNavLink> ResolveFooterNavLinks(std::string_view lang) {
  std::vector<FooterNavLink> out;
  for (const auto& it : LoadSitePagesNav()) {
    if (!it.enabled) continue;
    FooterNavLink l;
    l.Stem = it.stem;
    l.Label = utf8::TrimSpace(it.label);
    if (l.Label.empty()) l.Label = defaultFooterLabel(lang, it.stem);
    l.URL = Trim(it.url);
    if (l.URL.empty()) l.URL = PublicPageRoute(it.stem);
    std::string lower = ToLowerASCII(l.URL);
    l.External = StartsWith(lower, "http://") || StartsWith(lower, "https://");
    out.push_back(std::move(l));
  }
  return out;
}

#ifdef LUMERET_TEST_HOOKS
void resetSitePagesNavForTest() {
  // Constructed before the lock and so destroyed after it: the bump happens once the lock is free.
  BumpContentGenerationOnExit bump;
  std::unique_lock lock(g_nav.mu);
  g_nav.loaded = false;
  g_nav.items.clear();
}
#endif

}  // namespace lm
