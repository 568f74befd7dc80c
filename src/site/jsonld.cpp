#include "site/jsonld.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/strings.h"

namespace lm {

namespace {

// Every object's members in ascending key order, moved, not copied.
void SortDeep(Json& v) {
  if (v.is_array()) {
    for (auto& item : v) SortDeep(item);
    return;
  }
  if (!v.is_object()) return;
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  v = Json::object();
  for (auto& [k, m] : members) {
    SortDeep(m);
    v[k] = std::move(m);
  }
}

std::string SiteRoot(const TemplateData& td) { return TrimRightChars(td.SiteURL, "/") + "/"; }

Json WebSiteRef(const TemplateData& td) {
  return Json{{"@type", "WebSite"}, {"name", td.SiteName}, {"url", SiteRoot(td)}};
}

void AppendBreadcrumbs(const TemplateData& td, std::vector<std::string>& out) {
  if (!td.Breadcrumbs.empty()) out.push_back(marshalJSONLD(buildBreadcrumbJSONLD(td.Breadcrumbs)));
}

std::string Text(const Json& obj, const char* key) {
  const Json* v = json::Find(obj, key);
  return v ? json::AsString(*v) : "";
}

}  // namespace

std::string marshalJSONLD(const Json& obj) {
  Json sorted = obj;
  SortDeep(sorted);
  std::string s = json::Compact(sorted);
  return s.empty() ? "{}" : s;
}

namespace {
// The builders own their documents: sort them in place.
std::string Marshal(Json&& obj) {
  SortDeep(obj);
  std::string s = json::Compact(obj);
  return s.empty() ? "{}" : s;
}
}  // namespace

Json buildBreadcrumbJSONLD(const std::vector<std::map<std::string, std::string>>& crumbs) {
  Json items = Json::array();
  int place = 0;
  for (const auto& c : crumbs) {
    ++place;
    auto get = [&](const char* k) {
      auto it = c.find(k);
      return it == c.end() ? std::string() : it->second;
    };
    auto pos = ParseInt64(Trim(get("position")));
    int64_t position = pos && *pos > 0 ? *pos : place;
    items.push_back(Json{{"@type", "ListItem"}, {"position", position}, {"name", get("name")}, {"item", get("url")}});
  }
  return Json{{"@context", "https://schema.org"}, {"@type", "BreadcrumbList"}, {"itemListElement", std::move(items)}};
}

std::vector<std::string> buildHomeJSONLD(const TemplateData& td) {
  std::vector<std::string> out;
  std::string site_base = TrimRightChars(td.SiteURL, "/");
  out.push_back(Marshal(Json{
      {"@context", "https://schema.org"},
      {"@type", "WebSite"},
      {"name", td.SiteName},
      {"description", td.Description},
      {"url", SiteRoot(td)},
      {"inLanguage", td.LangTag},
      {"publisher", Json{{"@type", "Organization"}, {"name", td.BrandTeam}, {"url", td.BrandURL}}},
      {"potentialAction", Json{{"@type", "SearchAction"},
                               {"target", site_base + "/search?q={search_term_string}"},
                               {"query-input", "required name=search_term_string"}}},
  }));

  const Json& projects = td.Projects.get();
  if (projects.is_array() && !projects.empty()) {
    Json items = Json::array();
    int64_t position = 0;
    for (const auto& p : projects) {
      std::string name = Trim(Text(p, "alias"));
      if (name.empty()) name = Text(p, "slug");
      std::string url = Text(p, "url");
      if (!url.empty() && !StartsWith(url, "http")) url = site_base + url;
      items.push_back(Json{{"@type", "ListItem"}, {"position", ++position}, {"name", name}, {"url", url}});
    }
    std::string list_name = Trim(td.Title);
    if (list_name.empty()) list_name = td.SiteName;
    out.push_back(Marshal(Json{{"@context", "https://schema.org"},
                                     {"@type", "ItemList"},
                                     {"name", list_name},
                                     {"description", td.Description},
                                     {"itemListElement", std::move(items)}}));
  }
  AppendBreadcrumbs(td, out);
  return out;
}

std::vector<std::string> buildProjectJSONLD(const TemplateData& td, std::string_view name,
                                            std::string_view description) {
  std::vector<std::string> out;
  Json page{{"@context", "https://schema.org"},
            {"@type", "CollectionPage"},
            {"name", std::string(name)},
            {"description", std::string(description)},
            {"url", td.FullURL},
            {"inLanguage", td.LangTag},
            {"isPartOf", WebSiteRef(td)},
            {"about", Json{{"@type", "SoftwareApplication"}, {"name", std::string(name)}}}};
  if (!td.OGImage.empty()) page["image"] = td.OGImage;
  out.push_back(Marshal(std::move(page)));
  AppendBreadcrumbs(td, out);
  return out;
}

std::vector<std::string> buildEntryJSONLD(const TemplateData& td, std::string_view title,
                                          std::string_view description, std::string_view project_name) {
  std::vector<std::string> out;
  const Json& extra = td.Extra.get();
  bool brief = extra.is_object() && extra.contains("entry_type") && extra["entry_type"].is_string() &&
               extra["entry_type"].get<std::string>() == "project";
  Json article{{"@context", "https://schema.org"},
               {"@type", brief ? "TechArticle" : "BlogPosting"},
               {"headline", std::string(title)},
               {"description", std::string(description)},
               {"url", td.FullURL},
               {"mainEntityOfPage", Json{{"@type", "WebPage"}, {"@id", td.FullURL}}},
               {"inLanguage", td.LangTag},
               {"isAccessibleForFree", true},
               {"author", Json{{"@type", "Organization"}, {"name", td.AuthorName}}},
               {"publisher", Json{{"@type", "Organization"}, {"name", td.SiteName}, {"url", SiteRoot(td)}}},
               {"isPartOf", Json{{"@type", "CreativeWork"},
                                 {"name", std::string(project_name)},
                                 {"url", TrimRightChars(td.SiteURL, "/") + "/" + td.CurrentProject + "/"}}}};
  if (!td.PublishedAtISO.empty()) article["datePublished"] = td.PublishedAtISO;
  if (!td.UpdatedAtISO.empty()) {
    article["dateModified"] = td.UpdatedAtISO;
  } else if (!td.PublishedAtISO.empty()) {
    article["dateModified"] = td.PublishedAtISO;
  }
  if (!td.OGImage.empty()) article["image"] = td.OGImage;
  out.push_back(Marshal(std::move(article)));
  AppendBreadcrumbs(td, out);
  out.push_back(Marshal(Json{{"@context", "https://schema.org"},
                                   {"@type", "WebPage"},
                                   {"name", std::string(title)},
                                   {"description", std::string(description)},
                                   {"url", td.FullURL},
                                   {"inLanguage", td.LangTag},
                                   {"isPartOf", WebSiteRef(td)}}));
  return out;
}

std::vector<std::string> buildWebPageJSONLD(const TemplateData& td) {
  std::vector<std::string> out;
  out.push_back(Marshal(Json{{"@context", "https://schema.org"},
                                   {"@type", "WebPage"},
                                   {"name", td.Title},
                                   {"description", td.Description},
                                   {"url", td.FullURL},
                                   {"inLanguage", td.LangTag},
                                   {"isPartOf", WebSiteRef(td)}}));
  AppendBreadcrumbs(td, out);
  return out;
}

}  // namespace lm
