/*
 * Builds the three text and XML files that crawlers and language-model agents fetch. The public
 * handlers pass a renderer to ServeCachedPage; the renderer takes the base address from the
 * request, has a builder make the whole body and only then writes status and headers, so a failed
 * query can still become a database-unavailable reply. The builders get the base and the database
 * handle as arguments and touch no response. The sitemap is first collected as a list of addresses
 * and turned into XML in a separate step.
 */
#include "site/crawler.h"

#include <algorithm>
#include <ctime>

#include "config/brand.h"
#include "config/config.h"
#include "config/custom_pages.h"
#include "config/public_pages.h"
#include "core/html.h"
#include "core/strings.h"
#include "render/unavailable.h"
#include "site/handlers.h"
#include "site/page_cache.h"
#include "site/seo.h"

namespace lm {

namespace {

// The trailing slash goes because the builders append paths that begin with one; a base ending in
// "/" would otherwise give "//sitemap.xml".
std::string BaseOf(const http::Request& r) { return TrimRightChars(resolveRequestBaseURL(r), "/"); }

// XML character data: the HTML escapes plus tab, line feed and carriage return.
std::string XMLText(std::string_view s) {
  // HTML escaping has to run first: the references added below contain "&", which a later escape
  // would turn into "&amp;#x9;".
  std::string out = HTMLEscape(s);
  out = ReplaceAll(out, "\t", "&#x9;");
  out = ReplaceAll(out, "\n", "&#xA;");
  return ReplaceAll(out, "\r", "&#xD;");
}

void WriteCrawlerFile(http::Response& w, const char* content_type, const char* cache, std::string body) {
  w.header.Set("Content-Type", content_type);
  w.header.Set("Cache-Control", cache);
  w.WriteHeader(200);
  w.body = std::move(body);
}

}  // namespace

std::string unixToLastMod(int64_t t) {
  // Without this, a missing time of 0 would be published as 1970-01-01; the empty string makes
  // EncodeSitemapXML leave the element out.
  if (t <= 0) return "";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string BuildRobotsTxt(std::string_view base) {
  std::string b(base);
  // "Disallow: /admin" has no closing slash, so it covers "/admin" itself and whatever starts with
  // it, while "/api/" covers only what lies below that folder.
  return "User-agent: *\nAllow: /\nDisallow: /admin\nDisallow: /api/\nDisallow: /install\nDisallow: /data/\n"
         "Disallow: /cache/\nDisallow: /language/\n\nSitemap: " +
         b + "/sitemap.xml\nLLMs-Txt: " + b + "/llms.txt\n";
}

Result<sitemapURLSet> BuildSitemap(std::string_view base_view, const DatabasePtr& db) {
  std::string base(base_view);
  sitemapURLSet set;
  set.URLs.push_back({base + "/", "", "daily", "1.0"});
  set.URLs.push_back({base + "/stats", "", "daily", "0.5"});
  set.URLs.push_back({base + "/search", "", "weekly", "0.3"});
  for (const std::string& stem : AllEditablePublicPageStems()) {
    std::string route = PublicPageRoute(stem);
    // A stem without a route is skipped, since it would otherwise be listed as the bare base
    // address.
    if (!route.empty()) set.URLs.push_back({base + route, "", "monthly", "0.4"});
  }
  if (!db) return set;
  const std::string p = db->Prefix();
  auto projects = db->GetAllPrepared("SELECT slug, updated_at, last_entry_at FROM " + p +
                                     "projects WHERE visible = 1 ORDER BY sort_order ASC, slug ASC");
  if (!projects.ok()) return projects.err;
  for (const Row& row : projects.value) {
    std::string slug = Trim(ToString(row, "slug"));
    if (slug.empty()) continue;
    // The later of the two dates wins. last_entry_at is an entry date and must be converted before
    // the comparison: 20240115 read as seconds would fall in August 1970.
    int64_t t = std::max(ToInt64(row, "updated_at"), entryDateToUnix(ToInt64(row, "last_entry_at")));
    set.URLs.push_back({base + "/" + slug + "/", unixToLastMod(t), "daily", "0.8"});
    set.URLs.push_back({base + "/" + slug + "/stats", "", "daily", "0.4"});
  }
  // The join keeps entries of hidden projects out. Newest come first, so the limit drops the
  // oldest, and the id settles the order within a day.
  auto entries = db->GetAllPrepared("SELECT e.url_path, e.updated_at, e.created_at, e.entry_date FROM " + p +
                                    "entries e JOIN " + p +
                                    "projects p ON p.id = e.project_id WHERE e.status = 1 AND p.visible = 1 "
                                    "ORDER BY e.entry_date DESC, e.id DESC LIMIT 5000");
  if (!entries.ok()) return entries.err;
  for (const Row& row : entries.value) {
    std::string path = Trim(ToString(row, "url_path"));
    if (path.empty()) continue;
    if (!StartsWith(path, "/")) path = "/" + path;
    int64_t t = ToInt64(row, "updated_at");
    // Falls back from the update time to the creation time, then to the entry date, the only one
    // of the three that needs converting to seconds.
    if (t < 1) t = ToInt64(row, "created_at");
    if (t < 1) t = entryDateToUnix(ToInt64(row, "entry_date"));
    set.URLs.push_back({base + path, unixToLastMod(t), "weekly", "0.7"});
  }
  return set;
}

std::string EncodeSitemapXML(const sitemapURLSet& set) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
  for (const sitemapURL& u : set.URLs) {
    out += "\n  <url>\n    <loc>" + XMLText(u.Loc) + "</loc>";
    // Empty optional fields are left out, because an empty lastmod element would not be a valid
    // date.
    if (!u.LastMod.empty()) out += "\n    <lastmod>" + XMLText(u.LastMod) + "</lastmod>";
    if (!u.ChangeFreq.empty()) out += "\n    <changefreq>" + XMLText(u.ChangeFreq) + "</changefreq>";
    if (!u.Priority.empty()) out += "\n    <priority>" + XMLText(u.Priority) + "</priority>";
    out += "\n  </url>";
  }
  out += "\n</urlset>";
  return out;
}

Result<std::string> BuildLlmsTxt(std::string_view base_view, const DatabasePtr& db) {
  std::string base(base_view);
  std::string name = GetProductName(), description;
  if (ConfigPtr cfg = GetConfig()) {
    if (!cfg->app.name.empty()) name = cfg->app.name;
    description = Trim(cfg->app.description);
  }
  std::string out = "# " + name + "\n";
  // Line breaks become spaces so that the whole description stays in the one quoted line: "a\nb"
  // gives "> a b".
  if (!description.empty()) out += "> " + ReplaceAll(description, "\n", " ") + "\n";
  out += "\nThis site publishes multi-project developer changelogs.\n"
         "Prefer structured pages and the sitemap for discovery.\n\n## Site\n\n";
  const char* links[] = {"- [Home](%s/): Project portal",   "- [Search](%s/search): Full-text search",
                         "- [Stats](%s/stats): Site-wide statistics", "- [Help](%s/help)",
                         "- [Terms](%s/terms)",              "- [Privacy](%s/privacy)",
                         "- [Contact](%s/contact)",          "- [About](%s/about)",
                         "- [Sitemap](%s/sitemap.xml)"};
  // "%s" is only a marker for ReplaceAll, not a printf format, so a "%" in the base is copied
  // unchanged.
  for (const char* link : links) out += ReplaceAll(link, "%s", base) + "\n";
  out += "\n";
  if (!db) return out;
  const std::string p = db->Prefix();
  auto projects = db->GetAllPrepared("SELECT id, slug, alias, summary FROM " + p +
                                     "projects WHERE visible = 1 ORDER BY sort_order ASC, slug ASC");
  if (!projects.ok()) return projects.err;
  // Returns before the heading, so a site with no visible project gets no empty "Projects"
  // section.
  if (projects.value.empty()) return out;
  out += "## Projects\n\n";
  for (const Row& row : projects.value) {
    std::string slug = ToString(row, "slug");
    std::string label = Trim(ToString(row, "alias"));
    if (label.empty()) label = slug;
    out += "- [" + label + "](" + base + "/" + slug + "/)";
    std::string summary = Trim(ToString(row, "summary"));
    if (!summary.empty()) out += ": " + summary;
    out += "\n";
    // Runs once per visible project and takes its 12 newest updates. A failure at any project
    // drops the text built so far.
    auto updates = db->GetAllPrepared("SELECT title, summary, url_path FROM " + p +
                                          "entries WHERE project_id = ? AND status = 1 AND entry_type = 'update' "
                                          "ORDER BY entry_date DESC, id DESC LIMIT 12",
                                      {ToInt64(row, "id")});
    if (!updates.ok()) return updates.err;
    for (const Row& e : updates.value) {
      std::string title = Trim(ToString(e, "title"));
      std::string path = Trim(ToString(e, "url_path"));
      // Both parts are needed to form a link, so an update lacking either is passed over.
      if (title.empty() || path.empty()) continue;
      if (!StartsWith(path, "/")) path = "/" + path;
      out += "  - [" + title + "](" + base + path + ")";
      std::string s = Trim(ToString(e, "summary"));
      if (!s.empty()) out += ": " + s;
      out += "\n";
    }
  }
  return out;
}

static void RenderRobotsTxt(http::Response& w, const http::Request& r) {
  WriteCrawlerFile(w, "text/plain; charset=utf-8", "public, max-age=3600", BuildRobotsTxt(BaseOf(r)));
}

static void RenderSitemapXML(http::Response& w, const http::Request& r) {
  DatabasePtr db = GetDB();
  // Refused here because BuildSitemap accepts a null handle and would return the fixed pages
  // alone, which looks like a complete list.
  if (!db) return WriteDatabaseUnavailable(w, r, "sitemap", Error());
  auto set = BuildSitemap(BaseOf(r), db);
  if (!set.ok()) return WriteDatabaseUnavailable(w, r, "sitemap", set.err);
  WriteCrawlerFile(w, "application/xml; charset=utf-8", "public, max-age=1800", EncodeSitemapXML(set.value));
}

static void RenderLlmsTxt(http::Response& w, const http::Request& r) {
  DatabasePtr db = GetDB();
  if (!db) return WriteDatabaseUnavailable(w, r, "llms.txt", Error());
  auto text = BuildLlmsTxt(BaseOf(r), db);
  if (!text.ok()) return WriteDatabaseUnavailable(w, r, "llms.txt", text.err);
  WriteCrawlerFile(w, "text/plain; charset=utf-8", "public, max-age=600", std::move(text.value));
}

// The renderer is handed over, not called, so the body is built only when ServeCachedPage runs it;
// the two handlers below work the same way.
void HandleRobotsTxt(http::Response& w, const http::Request& r) {
  ServeCachedPage(w, r, "robots", kNoEngagement, RenderRobotsTxt);
}

void HandleSitemapXML(http::Response& w, const http::Request& r) {
  ServeCachedPage(w, r, "sitemap", kNoEngagement, RenderSitemapXML);
}

void HandleLlmsTxt(http::Response& w, const http::Request& r) {
  ServeCachedPage(w, r, "llms", kNoEngagement, RenderLlmsTxt);
}

}  // namespace lm
