/*
 * Fills the template data with what search engines and share cards read: canonical path, full URL,
 * robots value, keywords, breadcrumbs, image and JSON-LD. There is one apply function per kind of
 * page, and each takes the base URL from the request, derives the page's path and calls
 * CommonFields. The JSON-LD is built last because its builder is handed the filled template data;
 * a field set after that would be missing from it. CanonicalURL holds only the path, while FullURL
 * puts the base in front.
 */
#include "site/seo.h"

#include "config/brand.h"
#include "config/i18n.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/message.h"
#include "http/request_context.h"
#include "site/jsonld.h"
#include "site/path_helpers.h"

namespace lm {

namespace {

// Lets callers append a path that starts with "/" without doubling the slash when the base already
// ends in one.
std::string NoTrailingSlash(std::string_view s) { return TrimRightChars(s, "/"); }

// "/" + p cleaned: repeated "/", "." and ".." resolved, no trailing "/".
std::string CleanRooted(std::string_view p) {
  std::string s(p);
  if (!StartsWith(s, "/")) s.insert(s.begin(), '/');
  return path::Clean(s);
}

// Needs td.Lang to be set. It also sets SiteURL, which siteLogoImageURL reads, so it has to run
// before that. An author name already present is kept.
void CommonFields(TemplateData& td, const std::string& base) {
  td.SiteURL = base;
  td.LangTag = langToHTMLTag(td.Lang);
  if (Trim(td.AuthorName).empty()) td.AuthorName = GetBrandTeam();
}

// Values are all strings, so the flag becomes "1" or "0". Positions count from 1, and each trail
// ends with the one crumb marked current.
std::map<std::string, std::string> Crumb(bool current, int position, std::string name, std::string url) {
  return {{"current", current ? "1" : "0"},
          {"position", std::to_string(position)},
          {"name", std::move(name)},
          {"url", std::move(url)}};
}

std::map<std::string, std::string> HomeCrumb(const TemplateData& td, const std::string& base) {
  std::string home = TLang(td.Lang, "nav.home");
  // A text equal to its own key counts as untranslated, so the key is never shown as a label.
  if (home.empty() || home == "nav.home") home = "Home";
  return Crumb(false, 1, home, NoTrailingSlash(base) + "/");
}

// A null row reads as empty text, which lets the entry page pass a missing project through here
// and NameOf.
std::string RowText(const Row* row, const char* column) { return row ? Trim(ToString(*row, column)) : ""; }

std::string NameOf(const Row* row) {
  std::string alias = RowText(row, "alias");
  return alias.empty() ? RowText(row, "slug") : alias;
}

}  // namespace

std::string resolveRequestBaseURL(const http::Request* r) {
  // Without a request the base is empty, and URLs built on it come out as plain paths.
  if (!r) return "";
  return http::Context(*r).base_url;
}

std::string resolveRequestBaseURL(const http::Request& r) { return resolveRequestBaseURL(&r); }

std::string langToHTMLTag(std::string_view lang) {
  std::string k = ToLowerASCII(Trim(lang));
  if (k.empty() || k == "en" || k == "en-gb" || k == "en-us" || k == "en_us") return "en";
  if (k == "cn" || k == "zh" || k == "zh-cn" || k == "zh_cn" || k == "zh-hans") return "zh-CN";
  // An unlisted language is returned exactly as given, neither trimmed nor lower-cased; the folded
  // copy serves only the comparisons above.
  return std::string(lang);
}

// Keeps the first spelling and the order of first appearance: "Changelog", " changelog" and ""
// give just "Changelog". Only ASCII case is folded, so words differing in the case of other
// letters both stay.
std::string joinKeywords(const std::vector<std::string>& items) {
  std::vector<std::string> kept, seen;
  for (const auto& raw : items) {
    std::string item = Trim(raw);
    if (item.empty()) continue;
    std::string folded = ToLowerASCII(item);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
    seen.push_back(std::move(folded));
    kept.push_back(std::move(item));
  }
  return Join(kept, ",");
}

std::string absoluteAssetURL(std::string_view base, std::string_view asset) {
  std::string a = Trim(asset);
  if (a.empty()) return "";
  if (StartsWith(a, "http://") || StartsWith(a, "https://")) return a;
  // Relative paths are taken from the site root, not from the current page: "./img/a.png" and
  // "img/a.png" both become "/img/a.png".
  if (!StartsWith(a, "/")) {
    if (StartsWith(a, "./")) a.erase(0, 2);
    a.insert(a.begin(), '/');
  }
  return NoTrailingSlash(base) + a;
}

int64_t entryDateToUnix(int64_t d) {
  // Rejecting more than eight digits first keeps the cast to int in range. 0 means "no date" to
  // the caller, also when no midnight can be found for the number.
  if (d <= 0 || d > 99999999) return 0;
  auto t = timeutil::LocalMidnight(static_cast<int>(d));
  return t ? *t : 0;
}

std::string siteLogoImageURL(const TemplateData& td) {
  if (td.LogoType != "image" || Trim(td.LogoURL).empty()) return "";
  return absoluteAssetURL(td.SiteURL, td.LogoURL);
}

void applyHomePageSEO(TemplateData& td, const http::Request& r, const HomeItems& items) {
  std::string base = resolveRequestBaseURL(r);
  CommonFields(td, base);
  td.CanonicalURL = "/";
  td.FullURL = NoTrailingSlash(base) + "/";
  td.OGType = "website";
  td.Robots = kRobotsFull;
  td.Description = Trim(td.Description);
  if (td.Description.empty()) td.Description = Trim(td.SiteDescription);
  // Keywords that are already set win here, unlike on the other pages, which overwrite them.
  if (Trim(td.Keywords).empty())
    td.Keywords = joinKeywords({td.SiteName, "changelog", "developer blog", "release notes"});
  // The portal's share card shows the site's logo.
  if (std::string logo = siteLogoImageURL(td); !logo.empty()) {
    td.OGImage = std::move(logo);
    td.OGImageAlt = td.LogoText;
  }
  td.Breadcrumbs = {Crumb(true, 1, td.SiteName, td.FullURL)};
  td.JSONLDScripts = buildHomeJSONLD(td, items);
}

void applyProjectPageSEO(TemplateData& td, const http::Request& r, const Row* project) {
  // Without a project the template data is left untouched.
  if (!project) return;
  std::string base = resolveRequestBaseURL(r);
  std::string slug = RowText(project, "slug");
  std::string name = NameOf(project);
  td.Description = RowText(project, "summary");
  if (td.Description.empty()) td.Description = Trim(td.SiteDescription);
  td.CanonicalURL = "/" + TrimChars(slug, "/") + "/";
  td.FullURL = NoTrailingSlash(base) + td.CanonicalURL;
  CommonFields(td, base);
  td.Title = name;
  td.OGType = "website";
  td.Robots = kRobotsFull;
  td.Keywords = joinKeywords({name, slug, td.SiteName, "changelog", "release notes"});
  // Without a cover, the image fields keep whatever they held before.
  if (std::string cover = ToString(*project, "cover"); !cover.empty()) {
    td.OGImage = absoluteAssetURL(base, cover);
    td.OGImageAlt = name;
  }
  td.Breadcrumbs = {HomeCrumb(td, base), Crumb(true, 2, name, td.FullURL)};
  td.JSONLDScripts = buildProjectJSONLD(td, name, td.Description);
}

void applyEntryPageSEO(TemplateData& td, const http::Request& r, const Row* project, const Row* entry,
                       std::string_view title_arg, std::string_view description_arg) {
  if (!entry) return;
  std::string base = resolveRequestBaseURL(r);
  std::string slug = RowText(project, "slug");
  std::string project_name = NameOf(project);

  // The title and description arguments take precedence over the row's own values.
  std::string title = title_arg.empty() ? ToString(*entry, "title") : std::string(title_arg);
  std::string description = Trim(description_arg);
  if (description.empty()) description = RowText(entry, "summary");
  if (description.empty()) description = Trim(td.SiteDescription);

  // The stored path comes before the requested one, so an entry reached by another address still
  // names a single canonical path.
  std::string p = RowText(entry, "url_path");
  if (p.empty()) p = r.path;
  p = CleanRooted(p);
  td.CanonicalURL = p;
  td.FullURL = NoTrailingSlash(base) + p;
  CommonFields(td, base);
  td.Title = title;
  td.Description = description;
  td.OGType = "article";
  td.Robots = kRobotsFull;

  std::vector<std::string> kw = {title, project_name, slug, td.SiteName, "changelog"};
  // Categories may repeat the title or project name; joinKeywords drops such repeats and, since
  // these come last, keeps the earlier spelling.
  for (auto& c : splitCategories(ToString(*entry, "categories"))) kw.push_back(std::move(c));
  td.Keywords = joinKeywords(kw);

  if (project) {
    if (std::string cover = ToString(*project, "cover"); !cover.empty()) {
      td.OGImage = absoluteAssetURL(base, cover);
      td.OGImageAlt = project_name;
    }
  }

  // The entry's own date wins over its creation time, and a missing update time falls back to the
  // published one. With entry_date 0, created_at 1700000000 and updated_at 0, both times become
  // 1700000000. If nothing is above 0, the date fields are left alone.
  int64_t published = entryDateToUnix(ToInt64(*entry, "entry_date"));
  if (published < 1) published = ToInt64(*entry, "created_at");
  int64_t updated = ToInt64(*entry, "updated_at");
  if (updated < 1) updated = published;
  if (published > 0) {
    td.PublishedAt = timeutil::FormatLocal(published, "%Y-%m-%d");
    // The shown date is local and the ISO one is UTC, so their days can differ: local midnight at
    // UTC+8 is 16:00 of the previous day in UTC.
    td.PublishedAtISO = timeutil::FormatRFC3339UTC(published);
  }
  if (updated > 0) {
    td.UpdatedAt = timeutil::FormatLocal(updated, "%Y-%m-%d");
    td.UpdatedAtISO = timeutil::FormatRFC3339UTC(updated);
  }

  td.Breadcrumbs = {HomeCrumb(td, base), Crumb(false, 2, project_name, NoTrailingSlash(base) + "/" + slug + "/"),
                    Crumb(true, 3, title, td.FullURL)};
  td.JSONLDScripts = buildEntryJSONLD(td, title, description, project_name);
}

// td.Title has to be set by the caller beforehand, since the keywords and the last breadcrumb are
// made from it.
void applySimplePageSEO(TemplateData& td, const http::Request& r, std::string_view page_path, std::string_view og_type,
                        std::string_view description, bool noindex) {
  std::string base = resolveRequestBaseURL(r);
  std::string p(page_path);
  // CleanRooted puts the slash back, so "/search" and "search" give the same path.
  if (StartsWith(p, "/")) p.erase(0, 1);
  p = CleanRooted(p);
  td.CanonicalURL = p;
  td.FullURL = NoTrailingSlash(base) + p;
  CommonFields(td, base);
  td.OGType = og_type.empty() ? "website" : std::string(og_type);
  td.Robots = noindex ? kRobotsNoindex : kRobotsFull;
  td.Description = Trim(description);
  if (td.Description.empty()) td.Description = Trim(td.SiteDescription);
  td.Keywords = joinKeywords({td.Title, td.SiteName, td.ProductName});
  td.Breadcrumbs = {HomeCrumb(td, base), Crumb(true, 2, td.Title, td.FullURL)};
  td.JSONLDScripts = buildWebPageJSONLD(td);
}

}  // namespace lm
