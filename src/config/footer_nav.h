// Footer navigation: one item per editable page stem, kept in
// ./cache/site_pages_nav.json, and the links a page shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace lm {

struct SitePageNavItem {
  std::string stem;
  bool enabled = true;
  std::string label;  // empty: the default label
  std::string url;    // empty: "/" + stem
  int64_t sort = 0;
  Json ToJson() const;  // {"stem", "enabled", "label", "url", "sort"}
  static SitePageNavItem FromJson(const Json& j);
};

// A resolved link for templates.
struct FooterNavLink {
  std::string Stem;
  std::string Label;
  std::string URL;
  bool External = false;
};

std::vector<SitePageNavItem> LoadSitePagesNav();
// Normalises (an invalid item refuses the whole list), writes, replaces.
Error SaveSitePagesNav(const std::vector<SitePageNavItem>& items);
std::vector<FooterNavLink> ResolveFooterNavLinks(std::string_view lang);
std::string defaultFooterLabel(std::string_view lang, std::string_view stem);

// Helpers of the normalisation, exposed for the editor and tests.
Result<std::string> normalizeSitePageNavURL(std::string_view url, std::string_view stem);
Result<std::vector<SitePageNavItem>> normalizeSitePageNavItems(const std::vector<SitePageNavItem>& items);
std::vector<SitePageNavItem> defaultSitePageNavItems();

#ifdef LUMERET_TEST_HOOKS
void resetSitePagesNavForTest();  // see ResetSitePagesForTest
#endif

}  // namespace lm
