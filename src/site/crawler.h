// The crawler files "/robots.txt", "/sitemap.xml" and "/llms.txt"
// (HandleRobotsTxt, HandleSitemapXML, HandleLlmsTxt in site/handlers.h),
// built per request from the request's base address and the database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"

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
// Every address the sitemap lists (db may be null).
sitemapURLSet BuildSitemap(std::string_view base, const DatabasePtr& db);
std::string EncodeSitemapXML(const sitemapURLSet& set);
std::string BuildLlmsTxt(std::string_view base, const DatabasePtr& db);

}  // namespace lm
