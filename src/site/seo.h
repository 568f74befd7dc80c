// The search-engine fields of the public pages: base address, canonical
// path and address, Open Graph type and image, robots directive, language
// tag, author, keywords, breadcrumbs and the structured-data scripts
// (site/jsonld.h). Page handlers call one apply operation last, just
// before rendering; each sets the breadcrumbs before the scripts are built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "render/page_model.h"
#include "site/jsonld.h"
#include "store/db.h"

namespace lm {

namespace http {
class Request;
}

inline constexpr const char* kRobotsFull = "index, follow, max-image-preview:large, max-snippet:-1, max-video-preview:-1";
inline constexpr const char* kRobotsNoindex = "noindex, follow";

// scheme + "://" + host without trailing "/": https on TLS, else the first
// item of "X-Forwarded-Proto" (from a trusted proxy) or http; the host from
// "X-Forwarded-Host" (trusted proxy, first item, a valid host[:port]) or
// the Host header.
// No request gives "".
std::string resolveRequestBaseURL(const http::Request* r);
std::string resolveRequestBaseURL(const http::Request& r);
// "en" for "", en, en-gb, en-us, en_us; "zh-CN" for cn, zh, zh-cn, zh_cn,
// zh-hans (compared trimmed, any case); anything else exactly as given.
std::string langToHTMLTag(std::string_view lang);
// Items trimmed, empty ones and repeats (ignoring case) dropped, joined by ",".
std::string joinKeywords(const std::vector<std::string>& items);
// http(s) addresses as they are; a path (one leading "./" dropped) after base.
std::string absoluteAssetURL(std::string_view base, std::string_view asset);
// Unix seconds of local midnight of a YYYYMMDD date; 0 when not a date.
int64_t entryDateToUnix(int64_t yyyymmdd);
// The absolute address of the site's image logo under SiteURL, "" for a
// text logo.
std::string siteLogoImageURL(const TemplateData& td);

// `items`: see buildHomeJSONLD.
void applyHomePageSEO(TemplateData& td, const http::Request& r, const HomeItems& items = nullptr);
// Does nothing without a project row.
void applyProjectPageSEO(TemplateData& td, const http::Request& r, const Row* project);
// Does nothing without an entry row; the project row may be absent.
void applyEntryPageSEO(TemplateData& td, const http::Request& r, const Row* project, const Row* entry,
                       std::string_view title, std::string_view description);
// Search and statistics pages: the caller sets Title first.
void applySimplePageSEO(TemplateData& td, const http::Request& r, std::string_view path, std::string_view og_type,
                        std::string_view description, bool noindex);

}  // namespace lm
