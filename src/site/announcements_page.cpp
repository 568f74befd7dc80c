/*
 * Serves the public announcements address, either one announcement chosen by "id" or the paged
 * list, from one render function that is handed to the page cache. The render function reads the
 * query, asks the store for the rows, puts them in the template data's Extra members and fills in
 * the SEO fields before the data is moved into the template. An id that the store does not know
 * falls back to the first list page with an error message. Any other store error ends in the
 * "database unavailable" reply instead of a page.
 */
#include "site/announcements_page.h"

#include <nlohmann/json.hpp>

#include <climits>

#include "config/i18n.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/utf8.h"
#include "render/templates.h"
#include "render/unavailable.h"
#include "site/handlers.h"
#include "site/page_cache.h"
#include "site/seo.h"
#include "site/static_pages.h"
#include "tmpl/tmpl.h"

namespace lm {

namespace {

// Multiplied by the page size of 25 this gives 25,000,000,000, well within 64 bits.
constexpr int64_t kMaxAnnouncementPage = 1000000000;

// A signed decimal; a value too large for 64 bits is the largest one.
int64_t ParseAnnouncementID(std::string_view text) {
  // Blanks around the number are ignored. Text that is no number gives 0, which the caller treats
  // as "no id" and answers with the list.
  std::string s = Trim(text);
  if (auto v = ParseInt64(s)) return *v;
  std::string digits = StartsWith(s, "+") ? s.substr(1) : s;
  // An all-digit id such as 99999999999999999999 still asks for one announcement, so it goes
  // through the lookup rather than silently showing the list. A negative number too large for 64
  // bits fails the digit test because of its sign and gives 0.
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) return INT64_MAX;
  return 0;
}

}  // namespace

std::string formatAnnounceTime(int64_t t) {
  if (t <= 0) return "\u2014";
  return timeutil::FormatLocal(t, "%Y-%m-%d %H:%M");
}

Json mapPublicAnnounceList(const std::vector<AnnouncementSummary>& items) {
  // Starts as an array so that no items give [] and not null.
  Json out = Json::array();
  for (const auto& a : items)
    out.push_back(Json{{"ID", a.ID}, {"Title", a.Title}, {"PublishedAtDisplay", formatAnnounceTime(a.PublishedAt)}});
  return out;
}

// Reads td.Lang and td.SiteName, so the base template data must be filled in before this runs.
void applyAnnouncementsListSEO(TemplateData& td, const http::Request& r) {
  std::string base = resolveRequestBaseURL(r);
  td.SiteURL = base;
  td.CanonicalURL = "/announcements";
  // Trailing slashes of the base are cut first, otherwise a base ending in "/" would give
  // "//announcements".
  td.FullURL = TrimRightChars(base, "/") + "/announcements";
  td.OGType = "website";
  td.Robots = "index, follow";
  td.Description = TLang(td.Lang, "announcements.page_title") + " \u2014 " + td.SiteName;
  td.LangTag = langToHTMLTag(td.Lang);
}

void applyAnnouncementDetailSEO(TemplateData& td, const http::Request& r, const AnnouncementDetail& detail) {
  std::string base = resolveRequestBaseURL(r);
  td.SiteURL = base;
  td.CanonicalURL = "/announcements?id=" + std::to_string(detail.ID);
  td.FullURL = TrimRightChars(base, "/") + td.CanonicalURL;
  td.OGType = "article";
  td.Robots = "index, follow";
  std::string description = descriptionFromHTML(detail.Body);
  // A body that yields only blank text, for example one without any words, would leave the
  // description empty, so the title stands in.
  td.Description = utf8::TrimSpace(description).empty() ? detail.Title : description;
  td.LangTag = langToHTMLTag(td.Lang);
}

static void RenderAnnouncements(http::Response& w, const http::Request& r) {

  TemplateData td = BaseTemplateDataFromRequest(r);
  int64_t id = ParseAnnouncementID(r.QueryValue("id"));
  if (id > 0) {
    auto detail = GetAnnouncementPublic(id);
    if (detail.ok()) {
      td.Title = detail.value.Title;
      td.Extra["announcement_detail"] =
          Json{{"ID", detail.value.ID},
               {"Title", detail.value.Title},
               {"BodyHTML", tmpl::TrustedHTML(detail.value.Body)},
               {"PublishedAtDisplay", formatAnnounceTime(detail.value.PublishedAt)}};
      // Must come before the return below, which moves td away.
      applyAnnouncementDetailSEO(td, r, detail.value);
      return RenderTemplateR(w, r, "announcement_detail.html", std::move(td));
    }
    // "Not found" only when the store says so, not when it could not look.
    if (!detail.err.Is(Error::kNotFound)) return WriteDatabaseUnavailable(w, r, "announcement", detail.err);
    td.Title = TLang(td.Lang, "announcements.page_title");
    td.Extra["flash_error"] = TLang(td.Lang, "announcements.not_found");
    auto first = ListAnnouncementsPublic(1, kPublicAnnouncementsPageSize);
    if (!first.ok()) return WriteDatabaseUnavailable(w, r, "announcements", first.err);
    td.Extra["announcement_list"] = mapPublicAnnounceList(first.value.items);
    td.Extra["announcement_page"] = 1;
  } else {
    // A missing page, one that is no number and one too large for 64 bits all become 0 here and
    // then page 1. Only a value that parses can reach the upper clamp.
    int64_t page = ParseInt64(Trim(r.QueryValue("page"))).value_or(0);
    if (page < 1) page = 1;
    // Far beyond any list, and keeps page × size and the offset in range.
    if (page > kMaxAnnouncementPage) page = kMaxAnnouncementPage;
    td.Title = TLang(td.Lang, "announcements.page_title");
    // Never an empty list in place of the real one (a crawler would keep it).
    auto listed = ListAnnouncementsPublic(page, kPublicAnnouncementsPageSize);
    if (!listed.ok()) return WriteDatabaseUnavailable(w, r, "announcements", listed.err);
    td.Extra["announcement_list"] = mapPublicAnnounceList(listed.value.items);
    td.Extra["announcement_page"] = page;
    td.Extra["announcement_prev_page"] = page > 1 ? page - 1 : 0;
    // With 25 per page, page 2 of 51 items has a next page (50 < 51), while page 2 of 50 items has
    // none (50 < 50 is false). In both neighbour fields 0 means that there is no such page.
    bool more = page * kPublicAnnouncementsPageSize < listed.value.total;
    td.Extra["announcement_next_page"] = more ? page + 1 : 0;
  }
  // Reached by the normal list and by the "not found" fallback, so the fallback names the plain
  // list address as canonical and not the unknown id.
  applyAnnouncementsListSEO(td, r);
  RenderTemplateR(w, r, "announcements_list.html", std::move(td));
}

void HandlePublicAnnouncements(http::Response& w, const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return http::WriteText(w, 405, "Method Not Allowed");
  if (r.RoutePath() != "/announcements") return http::WriteText(w, 404, "404 page not found");
  // Method and path are checked first, so a refused request never gets to the page cache.
  ServeCachedPage(w, r, "announcements", kNoEngagement, RenderAnnouncements);
}

}  // namespace lm
