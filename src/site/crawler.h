// The crawler files "/robots.txt", "/sitemap.xml" and "/llms.txt"
// (HandleRobotsTxt, HandleSitemapXML, HandleLlmsTxt in site/handlers.h),
// built per request from the request's base address and the database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace lm {

namespace http {
class Request;
}

struct sitemapURL {
  std::string Loc;
  std::string LastMod;
  std::string ChangeFreq;
  std::string Priority;
};
struct sitemapURLSet {
  std::vector<sitemapURL> URLs;
};

// The UTC date YYYY-MM-DD of Unix seconds above 0, else "".
std::string unixToLastMod(int64_t unix_seconds);

std::string BuildRobotsTxt(std::string_view base);
// Every address the sitemap lists (db may be null: the fixed pages only).
// A failed query fails the whole list: a crawler takes a sitemap that
// lacks pages as their removal.
Result<sitemapURLSet> BuildSitemap(std::string_view base, const DatabasePtr& db);
std::string EncodeSitemapXML(const sitemapURLSet& set);
// Likewise: without its projects the file would tell agents there are none.
Result<std::string> BuildLlmsTxt(std::string_view base, const DatabasePtr& db);

}  // namespace lm
