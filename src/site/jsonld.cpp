/*
 * Builds each page's structured data as finished JSON strings, one per document. The page builders
 * write through Obj, which appends members directly to a string and relies on its callers for key
 * order and on scopes for closing braces. The Json route, buildBreadcrumbJSONLD followed by
 * marshalJSONLD, builds a document and sorts it afterwards. A builder may therefore add a member
 * only at its sorted place, and may hand over a string only after the Obj writing to it has ended.
 */
#include "site/jsonld.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

#include "core/strings.h"
#include "site/seo.h"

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
  // Moving the values out leaves the old members hollow, so v must be replaced by a new object
  // before it is refilled.
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  v = Json::object();
  for (auto& [k, m] : members) {
    SortDeep(m);
    // Inserting in sorted order gives sorted text even when the object type keeps insertion order.
    // The child is sorted before it is moved in.
    v[k] = std::move(m);
  }
}

// Writes one compact object straight to text. Members must come in
// ascending byte order of their keys, the order marshalJSONLD sorts to, so
// the text is the same without building and sorting a document.
class Obj {
 public:
  explicit Obj(std::string& out) : out_(out) { out_.push_back('{'); }
  // The closing brace is written on destruction. A temporary Obj closes at the end of its
  // statement, a named one at the end of its block, so nested objects must end before their parent
  // writes its next member.
  ~Obj() { out_.push_back('}'); }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  Obj& Str(std::string_view key, std::string_view v) {
    Key(key);
    json::AppendString(out_, v);
    return *this;
  }
  Obj& Int(std::string_view key, int64_t v) {
    Key(key);
    out_.append(std::to_string(v));
    return *this;
  }
  Obj& Bool(std::string_view key, bool v) {
    Key(key);
    out_.append(v ? "true" : "false");
    return *this;
  }
  // The value follows as the next object or array written to the text.
  std::string& Member(std::string_view key) {
    // Exactly one complete value must be appended to the returned string before this object is
    // used again; nothing checks this.
    Key(key);
    return out_;
  }

 private:
  void Key(std::string_view key) {
    // Keys must rise strictly, so a repeated key also trips the assert. Builds with NDEBUG skip
    // the check and would write the members out of order. Uppercase letters and "@" sort before
    // lowercase letters, which is why "@type" comes first.
    assert(last_.empty() || last_ < key);
    last_ = key;
    if (!first_) out_.push_back(',');
    first_ = false;
    json::AppendString(out_, key);
    out_.push_back(':');
  }
  std::string& out_;
  // A view, not a copy: keys must outlive the next Key call, as string literals do.
  std::string_view last_;
  bool first_ = true;
};

std::string SiteRoot(const TemplateData& td) { return TrimRightChars(td.SiteURL, "/") + "/"; }

using Crumb = std::map<std::string, std::string>;

// A crumb's text value ("" when absent).
const std::string& CrumbValue(const Crumb& c, const char* key) {
  // Static because the function returns a reference; a local empty string would be gone by the
  // time the caller reads it.
  static const std::string kEmpty;
  auto it = c.find(key);
  return it == c.end() ? kEmpty : it->second;
}

// A crumb's list position: its own "position" when that is a positive
// number, else its place in the list (from 1).
int64_t CrumbPosition(const Crumb& c, int place) {
  // For the second crumb, "5" gives 5, while "0", "-1", "x" or no value gives 2.
  auto pos = ParseInt64(Trim(CrumbValue(c, "position")));
  return pos && *pos > 0 ? *pos : place;
}

// {"@type":"WebSite","name":...,"url":...}
void WebSiteRef(std::string& out, const TemplateData& td) {
  Obj(out).Str("@type", "WebSite").Str("name", td.SiteName).Str("url", SiteRoot(td));
}

// {"@type":type,"name":name} or, with a url, {"@type","name","url"}
void NamedRef(std::string& out, std::string_view type, std::string_view name, const std::string* url) {
  Obj o(out);
  o.Str("@type", type).Str("name", name);
  if (url) o.Str("url", *url);
}

// Writes the same content as buildBreadcrumbJSONLD with keys already in order; a change to one
// belongs in the other too.
std::string BreadcrumbText(const std::vector<std::map<std::string, std::string>>& crumbs) {
  std::string out;
  {
    Obj doc(out);
    doc.Str("@context", "https://schema.org").Str("@type", "BreadcrumbList");
    // This is the same string doc writes to, so the array lands right after its key and must be
    // closed before doc ends.
    std::string& items = doc.Member("itemListElement");
    items.push_back('[');
    int place = 0;
    for (const auto& c : crumbs) {
      ++place;
      if (place > 1) items.push_back(',');
      Obj(items)
          .Str("@type", "ListItem")
          .Str("item", CrumbValue(c, "url"))
          .Str("name", CrumbValue(c, "name"))
          .Int("position", CrumbPosition(c, place));
    }
    items.push_back(']');
  }
  return out;
}

// A page without crumbs gets no document at all, rather than one with an empty list.
void AppendBreadcrumbs(const TemplateData& td, std::vector<std::string>& out) {
  if (!td.Breadcrumbs.empty()) out.push_back(BreadcrumbText(td.Breadcrumbs));
}

std::string WebPageText(const TemplateData& td, std::string_view name, std::string_view description) {
  std::string out;
  {
    // The inner block makes doc write its closing brace before the text is returned.
    Obj doc(out);
    doc.Str("@context", "https://schema.org")
        .Str("@type", "WebPage")
        .Str("description", description)
        .Str("inLanguage", td.LangTag);
    WebSiteRef(doc.Member("isPartOf"), td);
    doc.Str("name", name).Str("url", td.FullURL);
  }
  return out;
}

std::string Text(const Json& obj, const char* key) {
  const Json* v = json::Find(obj, key);
  return v ? json::AsString(*v) : "";
}

}  // namespace

std::string marshalJSONLD(const Json& obj) {
  // SortDeep empties and rebuilds objects in place, so it works on a copy of the caller's
  // document.
  Json sorted = obj;
  SortDeep(sorted);
  std::string s = json::Compact(sorted);
  return s.empty() ? "{}" : s;
}

Json buildBreadcrumbJSONLD(const std::vector<std::map<std::string, std::string>>& crumbs) {
  Json items = Json::array();
  int place = 0;
  for (const auto& c : crumbs) {
    ++place;
    // nlohmann turns a list of pairs that each start with a string into an object. The order of
    // the pairs doesn't matter here, since marshalJSONLD sorts them.
    items.push_back(Json{{"@type", "ListItem"},
                         {"position", CrumbPosition(c, place)},
                         {"name", CrumbValue(c, "name")},
                         {"item", CrumbValue(c, "url")}});
  }
  return Json{{"@context", "https://schema.org"}, {"@type", "BreadcrumbList"}, {"itemListElement", std::move(items)}};
}

std::string homeItemListElements(const Json& projects, std::string_view site_base) {
  std::string items = "[";
  int64_t position = 0;
  for (const auto& p : projects) {
    std::string name = Trim(Text(p, "alias"));
    if (name.empty()) name = Text(p, "slug");
    std::string url = Text(p, "url");
    // The base is put in front as it stands, with no slash added: "/demo/" becomes the base
    // followed by "/demo/". An empty url stays empty instead of pointing at the site root.
    if (!url.empty() && !StartsWith(url, "http")) url = std::string(site_base) + url;
    if (position > 0) items.push_back(',');
    // Raised before it is written, so the first card is 1; the comma test above still sees the
    // number of cards already written.
    Obj(items).Str("@type", "ListItem").Str("name", name).Int("position", ++position).Str("url", url);
  }
  items.push_back(']');
  return items;
}

std::vector<std::string> buildHomeJSONLD(const TemplateData& td, const HomeItems& kept_items) {
  std::vector<std::string> out;
  std::string site_base = TrimRightChars(td.SiteURL, "/");
  {
    std::string s;
    {
      Obj doc(s);
      doc.Str("@context", "https://schema.org")
          .Str("@type", "WebSite")
          .Str("description", td.Description)
          .Str("inLanguage", td.LangTag)
          .Str("name", td.SiteName);
      Obj(doc.Member("potentialAction"))
          .Str("@type", "SearchAction")
          .Str("query-input", "required name=search_term_string")
          .Str("target", site_base + "/search?q={search_term_string}");
      // The potentialAction object closed with its own statement, so this member follows it at the
      // outer level.
      Obj(doc.Member("publisher")).Str("@type", "Organization").Str("name", td.BrandTeam).Str("url", td.BrandURL);
      doc.Str("url", SiteRoot(td));
    }
    out.push_back(std::move(s));
  }

  // Anything but a non-empty array yields no ItemList, so kept_items isn't called then either.
  const Json& projects = td.Projects.get();
  if (projects.is_array() && !projects.empty()) {
    std::string list_name = Trim(td.Title);
    if (list_name.empty()) list_name = td.SiteName;
    std::string s;
    {
      Obj doc(s);
      doc.Str("@context", "https://schema.org").Str("@type", "ItemList").Str("description", td.Description);
      // The text from kept_items goes in unchecked, so it must be one complete JSON array in the
      // form homeItemListElements produces. An empty function falls back to building it here.
      doc.Member("itemListElement")
          .append(kept_items ? kept_items(site_base) : homeItemListElements(projects, site_base));
      doc.Str("name", list_name);
    }
    out.push_back(std::move(s));
  }
  AppendBreadcrumbs(td, out);
  return out;
}

std::vector<std::string> buildProjectJSONLD(const TemplateData& td, std::string_view name,
                                            std::string_view description) {
  std::vector<std::string> out;
  std::string s;
  {
    Obj doc(s);
    doc.Str("@context", "https://schema.org").Str("@type", "CollectionPage");
    // No url is passed, so the reference carries just its type and name.
    NamedRef(doc.Member("about"), "SoftwareApplication", name, nullptr);
    doc.Str("description", description);
    if (!td.OGImage.empty()) doc.Str("image", td.OGImage);
    doc.Str("inLanguage", td.LangTag);
    WebSiteRef(doc.Member("isPartOf"), td);
    doc.Str("name", name).Str("url", td.FullURL);
  }
  out.push_back(std::move(s));
  AppendBreadcrumbs(td, out);
  return out;
}

std::vector<std::string> buildEntryJSONLD(const TemplateData& td, std::string_view title,
                                          std::string_view description, std::string_view project_name) {
  std::vector<std::string> out;
  out.reserve(3);
  const Json& extra = td.Extra.get();
  // The order of the tests matters: operator[] on a const object requires the key to exist, and
  // get<std::string> throws for a value that isn't a string. Any other entry_type counts as an
  // update.
  bool brief = extra.is_object() && extra.contains("entry_type") && extra["entry_type"].is_string() &&
               extra["entry_type"].get<std::string>() == "project";
  // An entry never updated reports its publication date as both dates. With neither date set, both
  // members are left out.
  const std::string& modified = !td.UpdatedAtISO.empty() ? td.UpdatedAtISO : td.PublishedAtISO;
  std::string s;
  s.reserve(1024);
  {
    Obj doc(s);
    doc.Str("@context", "https://schema.org").Str("@type", brief ? "TechArticle" : "BlogPosting");
    NamedRef(doc.Member("author"), "Organization", td.AuthorName, nullptr);
    if (!modified.empty()) doc.Str("dateModified", modified);
    if (!td.PublishedAtISO.empty()) doc.Str("datePublished", td.PublishedAtISO);
    doc.Str("description", description).Str("headline", title);
    if (!td.OGImage.empty()) doc.Str("image", td.OGImage);
    doc.Str("inLanguage", td.LangTag).Bool("isAccessibleForFree", true);
    std::string project_url = TrimRightChars(td.SiteURL, "/") + "/" + td.CurrentProject + "/";
    NamedRef(doc.Member("isPartOf"), "CreativeWork", project_name, &project_url);
    Obj(doc.Member("mainEntityOfPage")).Str("@id", td.FullURL).Str("@type", "WebPage");
    {
      // The site's logo, or the icon it shows in tabs when the logo is text.
      std::string logo = siteLogoImageURL(td);
      if (logo.empty()) logo = absoluteAssetURL(td.SiteURL, td.FaviconHref);
      // Named, because the logo is optional and must fall between "@type" and "name". The block
      // closes publisher before doc writes "url".
      Obj publisher(doc.Member("publisher"));
      publisher.Str("@type", "Organization");
      if (!logo.empty()) Obj(publisher.Member("logo")).Str("@type", "ImageObject").Str("url", logo);
      publisher.Str("name", td.SiteName).Str("url", SiteRoot(td));
    }
    doc.Str("url", td.FullURL);
  }
  out.push_back(std::move(s));
  AppendBreadcrumbs(td, out);
  out.push_back(WebPageText(td, title, description));
  return out;
}

std::vector<std::string> buildWebPageJSONLD(const TemplateData& td) {
  std::vector<std::string> out;
  // The page's own document comes first here, whereas buildEntryJSONLD puts it after the
  // breadcrumbs.
  out.push_back(WebPageText(td, td.Title, td.Description));
  AppendBreadcrumbs(td, out);
  return out;
}

}  // namespace lm
