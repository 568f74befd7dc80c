// SEO fields and structured data of the public pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "config/brand.h"
#include "core/json.h"
#include "core/strings.h"
#include "http/message.h"
#include "site/jsonld.h"
#include "site/seo.h"
#include "support/site_env.h"

namespace lm {
namespace {

// Builds a GET request as the server would see it. The peer address and TLS flag are set on the
// request itself because they describe the connection, while the headers are what the peer claims.
// The cases below rely on that split to show which of the two is believed.
http::Request Req(const std::string& target, const std::string& remote,
                  const std::vector<std::pair<std::string, std::string>>& headers, bool tls = false) {
  auto r = http::Request::Make("GET", target);
  r.remote_addr = remote;
  r.tls = tls;
  for (const auto& [k, v] : headers) r.header.Set(k, v);
  return r;
}

TEST(SEOBaseURL, SchemeAndHostFromConnectionOrTrustedProxy) {
  struct Case {
    const char* name;
    http::Request r;
    const char* want;
  } cases[] = {
      {"tls wins over a forwarded http", Req("/", "127.0.0.1:4000", {{"Host", "a.example"}, {"X-Forwarded-Proto", "http"}}, true),
       "https://a.example"},
      {"forwarded https", Req("/", "127.0.0.1:4000", {{"Host", "a.example"}, {"X-Forwarded-Proto", " HTTPS "}}),
       "https://a.example"},
      // Only a whole value of "http" or "https" counts, as for HSTS.
      {"a list of schemes", Req("/", "127.0.0.1:4000", {{"Host", "a.example"}, {"X-Forwarded-Proto", " https , http"}}),
       "http://a.example"},
      {"another word", Req("/", "127.0.0.1:4000", {{"Host", "a.example"}, {"X-Forwarded-Proto", "javascript"}}),
       "http://a.example"},
      {"first forwarded host, trimmed",
       Req("/", "[::1]:4000", {{"Host", "internal:7799"}, {"X-Forwarded-Host", " docs.example , b.example"}}),
       "http://docs.example"},
      {"host ending in a slash", Req("/", "127.0.0.1:4000", {{"Host", "a.example//"}}), "http://a.example"},
      {"a direct client cannot forge scheme or host",
       Req("/", "203.0.113.9:5555",
           {{"Host", "a.example"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "evil.example"}}),
       "http://a.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveRequestBaseURL(c.r), c.want) << c.name;
  // With no request there is no host to build from, so the result is empty and the pointer is not
  // followed.
  EXPECT_EQ(resolveRequestBaseURL(nullptr), "");
}

// Covers the small pure helpers that the page functions build on; none of them needs a
// configuration, so no fixture is used.
TEST(SEOHelpers, LanguageTagsKeywordsAssetsAndDates) {
  struct LangCase {
    const char* in;
    const char* want;
  } langs[] = {{"", "en"},         {"en", "en"},          {"EN-us", "en"},    {"en_us", "en"},
               {"en_gb", "en_gb"}, {" zh_CN ", "zh-CN"},  {"zh-Hans", "zh-CN"}, {"cn", "zh-CN"},
               {"fr", "fr"},       {"De", "De"},          {" ja ", " ja "}};
  // Known codes are trimmed and matched without regard to case, so "EN-us" gives "en" and " zh_CN
  // " gives "zh-CN". A code outside that set comes back exactly as given: "De" keeps its capital,
  // " ja " keeps its spaces, and "en_gb" is not folded into "en".
  for (const auto& c : langs) EXPECT_EQ(langToHTMLTag(c.in), c.want) << "[" << c.in << "]";

  // Each word is trimmed, blanks are dropped, and a repeat that differs just in case is dropped in
  // favour of the first spelling. Here "foo" loses to "Foo" and "BAR" to "Bar", which leaves three
  // of the six inputs in their original order.
  EXPECT_EQ(joinKeywords({" Foo", "foo", "", "Bar ", "BAR", "baz"}), "Foo,Bar,baz");
  EXPECT_EQ(joinKeywords({}), "");

  struct AssetCase {
    const char* base;
    const char* asset;
    const char* want;
  } assets[] = {
      {"https://s.example/", "./img/a.png", "https://s.example/img/a.png"},
      {"https://s.example", "/cache/covers/a.png", "https://s.example/cache/covers/a.png"},
      {"https://s.example", "cache/covers/a.png", "https://s.example/cache/covers/a.png"},
      {"https://s.example", "https://cdn.example/a.png", "https://cdn.example/a.png"},
      {"https://s.example", "HTTP://cdn.example/a.png", "https://s.example/HTTP://cdn.example/a.png"},
      {"https://s.example", "  ", ""},
  };
  for (const auto& c : assets) EXPECT_EQ(absoluteAssetURL(c.base, c.asset), c.want) << c.asset;

  // The number is read as year, month and day digits, and 0 is the answer for a value that is no
  // date: 30 February, zero, a negative number, or nine digits.
  EXPECT_EQ(entryDateToUnix(20240230), 0);
  EXPECT_EQ(entryDateToUnix(0), 0);
  EXPECT_EQ(entryDateToUnix(-20240501), 0);
  EXPECT_EQ(entryDateToUnix(202405011), 0);
  // The expected value is local midnight computed by the C library, so the check holds in whatever
  // zone the test runs. tm_year counts from 1900 (124 is 2024), tm_mon from zero (4 is May), and
  // tm_isdst of -1 lets mktime work out daylight saving itself.
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  EXPECT_EQ(entryDateToUnix(20240501), static_cast<int64_t>(std::mktime(&tm)));
}

// Runs the body with the local time zone at UTC+8.
class FixedZone {
 public:
  // In a POSIX TZ string the sign is reversed: "CST-8" lies eight hours ahead of UTC. tzset makes
  // the C library take up the changed variable.
  FixedZone() {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The text is copied before setenv, because the pointer from getenv may no longer be valid
    // once the variable changes.
    if (had_) old_ = old;
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  // TZ belongs to the whole process, so it must be put back or later tests would run in the wrong
  // zone. A variable that was unset is removed again, not set to an empty string.
  ~FixedZone() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  // Tells a TZ that was unset from one that was set but empty; old_ is empty in both cases.
  bool had_ = false;
  std::string old_;
};

// Parses each script text back into JSON so tests can look at fields. A text that fails to parse
// is reported but still takes its place in the result, so index i here matches script i on the
// page.
std::vector<Json> Docs(const TemplateData& td) {
  std::vector<Json> out;
  for (const auto& s : td.JSONLDScripts) {
    auto j = json::Parse(s);
    EXPECT_TRUE(j.ok()) << s;
    out.push_back(j.value);
  }
  return out;
}

// Gives the page tests a known site: the name "Acme", a fallback description and English as the
// default language. The expected keywords and descriptions below are made from these values.
class SEOPages : public test::SiteEnv {
 protected:
  void SetUp() override {
    // The base set-up has to be called by hand because this override replaces it. InitLanguages
    // comes after the configuration load, which supplies the default language.
    SiteEnv::SetUp();
    LoadConfigJSON(R"({"app": {"name": "Acme", "description": "All Acme releases"}, "language": {"default": "en"}})");
    InitLanguages();
  }
  http::Request r_ = Req("/tools/2024/a.md", "127.0.0.1:9000", {{"Host", "log.example"}, {"X-Forwarded-Proto", "https"}});
};

// Follows one entry with deliberately untidy stored values through to the page fields, then
// through to the three structured data documents made from them.
TEST_F(SEOPages, EntryPageFieldsCrumbsAndArticle) {
  // Must exist before the SEO call, since the entry date is turned into a timestamp at local
  // midnight. Without a fixed zone the UTC strings expected below would depend on the machine.
  FixedZone zone;
  TemplateData td = BaseTemplateDataFromRequest(r_);
  td.CurrentProject = "tools";
  // "update" is what makes the first document a BlogPosting; the value "project" gives a
  // TechArticle in the next test.
  td.Extra["entry_type"] = "update";
  Row project{{"slug", " tools "}, {"alias", "Tool Kit"}, {"cover", "./cache/covers/tools.png"}};
  // The path has a doubled slash, a "." segment and a trailing slash, all of which must go to give
  // "/tools/2024/a.md". The categories are a JSON array held as text. The entry date is preferred
  // to created_at, and an updated_at of 0 counts as no update.
  Row entry{{"url_path", "tools/2024//./a.md/"}, {"title", "Release 1.2"}, {"summary", " Faster builds "},
            {"categories", "[\"release\", \"Fix\"]"}, {"entry_date", 20240502}, {"created_at", 5}, {"updated_at", 0}};
  // Empty title and description arguments mean the values come from the entry row.
  applyEntryPageSEO(td, r_, &project, &entry, "", "");

  EXPECT_EQ(td.SiteURL, "https://log.example");
  EXPECT_EQ(td.CanonicalURL, "/tools/2024/a.md");
  EXPECT_EQ(td.FullURL, "https://log.example/tools/2024/a.md");
  EXPECT_EQ(td.Title, "Release 1.2");
  EXPECT_EQ(td.Description, "Faster builds");
  EXPECT_EQ(td.OGType, "article");
  // The entry has no picture of its own here, so the project's cover is used, made absolute, with
  // the project's alias as the alternative text.
  EXPECT_EQ(td.OGImage, "https://log.example/cache/covers/tools.png");
  EXPECT_EQ(td.OGImageAlt, "Tool Kit");
  EXPECT_EQ(td.Robots, kRobotsFull);
  EXPECT_EQ(td.LangTag, "en");
  EXPECT_EQ(td.AuthorName, GetBrandTeam());
  // The order is title, project alias, slug, site name, "changelog", then the categories from the
  // row. The slug appears trimmed.
  EXPECT_EQ(td.Keywords, "Release 1.2,Tool Kit,tools,Acme,changelog,release,Fix");
  // The plain date is the local day, while the ISO form is UTC. Midnight on 2 May at UTC+8 is
  // 16:00 on 1 May in UTC, so the two show different days for the same moment.
  EXPECT_EQ(td.PublishedAt, "2024-05-02");
  EXPECT_EQ(td.PublishedAtISO, "2024-05-01T16:00:00Z");
  EXPECT_EQ(td.UpdatedAtISO, "2024-05-01T16:00:00Z");
  // The trail is home, project, entry. Crumb values are strings, including the position and the
  // "0" or "1" that marks the current page.
  ASSERT_EQ(td.Breadcrumbs.size(), 3u);
  EXPECT_EQ(td.Breadcrumbs[0].at("name"), "Home");
  EXPECT_EQ(td.Breadcrumbs[0].at("url"), "https://log.example/");
  EXPECT_EQ(td.Breadcrumbs[1].at("url"), "https://log.example/tools/");
  EXPECT_EQ(td.Breadcrumbs[1].at("current"), "0");
  EXPECT_EQ(td.Breadcrumbs[2].at("current"), "1");
  EXPECT_EQ(td.Breadcrumbs[2].at("position"), "3");

  auto docs = Docs(td);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0]["@type"], "BlogPosting");
  EXPECT_EQ(docs[0]["headline"], "Release 1.2");
  EXPECT_EQ(docs[0]["isAccessibleForFree"], true);
  EXPECT_EQ(docs[0]["isPartOf"]["url"], "https://log.example/tools/");
  EXPECT_EQ(docs[0]["publisher"]["url"], "https://log.example/");
  // A text logo: the publisher's logo is the site's icon.
  EXPECT_EQ(docs[0]["publisher"]["logo"], Json({{"@type", "ImageObject"}, {"url", "https://log.example/favicon.ico"}}));
  EXPECT_EQ(docs[0]["datePublished"], "2024-05-01T16:00:00Z");
  EXPECT_EQ(docs[0]["dateModified"], "2024-05-01T16:00:00Z");
  EXPECT_EQ(docs[0]["image"], "https://log.example/cache/covers/tools.png");
  EXPECT_EQ(docs[1]["@type"], "BreadcrumbList");
  // The string position "3" of the page's crumb has become a number in the structured data.
  EXPECT_EQ(docs[1]["itemListElement"][2]["position"], 3);
  EXPECT_EQ(docs[2]["@type"], "WebPage");
  // Keys in ascending byte order, whatever order they were set in.
  EXPECT_EQ(td.JSONLDScripts[0].substr(0, 40), R"({"@context":"https://schema.org","@type")");
}

// Walks the fallbacks when the row holds little more than a title: no project, path, summary,
// cover or dates.
TEST_F(SEOPages, EntryWithoutDatesOrPathAndTheProjectBrief) {
  TemplateData td = BaseTemplateDataFromRequest(r_);
  td.Extra["entry_type"] = "project";
  Row entry{{"title", "Tool Kit"}};
  applyEntryPageSEO(td, r_, nullptr, &entry, "", "");
  EXPECT_EQ(td.CanonicalURL, "/tools/2024/a.md");  // the request path
  EXPECT_EQ(td.Description, "All Acme releases");
  EXPECT_EQ(td.PublishedAt, "");
  EXPECT_EQ(td.UpdatedAtISO, "");
  auto docs = Docs(td);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0]["@type"], "TechArticle");
  // Unknown values leave their key out altogether; an empty string in its place would fail these
  // checks.
  EXPECT_FALSE(docs[0].contains("datePublished"));
  EXPECT_FALSE(docs[0].contains("dateModified"));
  EXPECT_FALSE(docs[0].contains("image"));

  // created_at is in Unix seconds and is the published time when no entry date exists. 1714579200
  // is 16:00 UTC on 1 May 2024 in any local zone, so FixedZone is not needed. A title passed as an
  // argument takes precedence over the row's "x".
  TemplateData only_created = BaseTemplateDataFromRequest(r_);
  Row created{{"title", "x"}, {"created_at", 1714579200}};
  applyEntryPageSEO(only_created, r_, nullptr, &created, "Given", "");
  EXPECT_EQ(only_created.Title, "Given");
  auto d2 = Docs(only_created);
  EXPECT_EQ(d2[0]["datePublished"], "2024-05-01T16:00:00Z");
  EXPECT_EQ(d2[0]["dateModified"], d2[0]["datePublished"]);

  // Without an entry the call changes nothing, even though a title and a description were passed.
  TemplateData untouched;
  applyEntryPageSEO(untouched, r_, nullptr, nullptr, "x", "y");
  EXPECT_EQ(untouched.CanonicalURL, "");
}

// Each block starts from a fresh TemplateData, because the functions read fields already set on
// it, such as Keywords, Title and Projects, and fill in the rest.
TEST_F(SEOPages, ProjectAndHomeAndSimplePages) {
  TemplateData td = BaseTemplateDataFromRequest(r_);
  // The slug is cleaned for the address but not for the title, which falls back to the raw
  // "/tools/" when the alias is empty. An empty summary gives the site description, and an empty
  // cover gives no picture in the page fields or in the document.
  Row project{{"slug", "/tools/"}, {"alias", ""}, {"summary", ""}, {"cover", ""}};
  applyProjectPageSEO(td, r_, &project);
  EXPECT_EQ(td.CanonicalURL, "/tools/");
  EXPECT_EQ(td.Title, "/tools/");
  EXPECT_EQ(td.Description, "All Acme releases");
  EXPECT_EQ(td.OGImage, "");
  EXPECT_EQ(td.Breadcrumbs.size(), 2u);
  auto pdocs = Docs(td);
  ASSERT_EQ(pdocs.size(), 2u);
  EXPECT_EQ(pdocs[0]["@type"], "CollectionPage");
  EXPECT_FALSE(pdocs[0].contains("image"));

  TemplateData home = BaseTemplateDataFromRequest(r_);
  // A blank value counts as unset, so the default keywords replace it. The listed page further
  // down shows that real keywords are kept as written.
  home.Keywords = " ";
  applyHomePageSEO(home, r_);
  EXPECT_EQ(home.CanonicalURL, "/");
  EXPECT_EQ(home.FullURL, "https://log.example/");
  EXPECT_EQ(home.Keywords, "Acme,changelog,developer blog,release notes");
  ASSERT_EQ(home.Breadcrumbs.size(), 1u);
  EXPECT_EQ(home.Breadcrumbs[0].at("current"), "1");
  auto hdocs = Docs(home);
  ASSERT_EQ(hdocs.size(), 2u);  // no projects: WebSite and BreadcrumbList
  // The braces have to reach the document unescaped, since the search engine puts the query in
  // place of that name.
  EXPECT_EQ(hdocs[0]["potentialAction"]["target"], "https://log.example/search?q={search_term_string}");
  EXPECT_EQ(home.OGImage, "");  // a text logo has no picture to show

  // With an image logo the home page takes the logo as its picture: the path is made absolute and
  // the logo text becomes the alternative text.
  TemplateData pictured = BaseTemplateDataFromRequest(r_);
  pictured.LogoType = "image";
  pictured.LogoURL = "/cache/logo/site_logo.png";
  pictured.LogoText = "Acme";
  applyHomePageSEO(pictured, r_);
  EXPECT_EQ(pictured.OGImage, "https://log.example/cache/logo/site_logo.png");
  EXPECT_EQ(pictured.OGImageAlt, "Acme");

  TemplateData listed = BaseTemplateDataFromRequest(r_);
  listed.Keywords = "kept, words";
  // The first project has a blank alias, so its slug "a" serves as the name, and its relative
  // address is joined to the site address. The second has a full address on another host, which
  // must be left alone.
  listed.Projects = Json::array({Json{{"slug", "a"}, {"alias", " "}, {"url", "/a/"}},
                                 Json{{"slug", "b"}, {"alias", "Bee"}, {"url", "https://other.example/b/"}}});
  applyHomePageSEO(listed, r_);
  EXPECT_EQ(listed.Keywords, "kept, words");
  auto ldocs = Docs(listed);
  // A non-empty project list adds the ItemList between the WebSite and the BreadcrumbList, so the
  // crumbs move from index 1 to index 2.
  ASSERT_EQ(ldocs.size(), 3u);
  EXPECT_EQ(ldocs[1]["@type"], "ItemList");
  EXPECT_EQ(ldocs[1]["itemListElement"][0]["name"], "a");
  EXPECT_EQ(ldocs[1]["itemListElement"][0]["url"], "https://log.example/a/");
  EXPECT_EQ(ldocs[1]["itemListElement"][1]["url"], "https://other.example/b/");
  EXPECT_EQ(ldocs[1]["itemListElement"][1]["position"], 2);

  TemplateData search = BaseTemplateDataFromRequest(r_);
  search.Title = "Search";
  // The path is reduced to one leading slash and no trailing one, unlike a project address, which
  // keeps its closing slash. The last argument set to true selects the noindex robots value.
  applySimplePageSEO(search, r_, "//search/", "", "", true);
  EXPECT_EQ(search.CanonicalURL, "/search");
  EXPECT_EQ(search.Robots, kRobotsNoindex);
  EXPECT_EQ(search.OGType, "website");
  auto sdocs = Docs(search);
  ASSERT_EQ(sdocs.size(), 2u);
  EXPECT_EQ(sdocs[0]["@type"], "WebPage");
}

TEST(StructuredData, CrumbPositionsAndScriptSafeText) {
  // A position that is not a positive number is replaced by the crumb's place in the list, counted
  // from 1. So "0" at the first place gives 1, "x" gives 3 and "-2" gives 4, while " 7 " is
  // trimmed and kept as 7.
  auto list = buildBreadcrumbJSONLD({{{"position", "0"}, {"name", "a"}, {"url", "u"}},
                                     {{"position", " 7 "}, {"name", "b"}, {"url", "u"}},
                                     {{"position", "x"}, {"name", "c"}, {"url", "u"}},
                                     {{"position", "-2"}, {"name", "d"}, {"url", "u"}}});
  std::vector<int64_t> got;
  for (const auto& item : list["itemListElement"]) got.push_back(item["position"].get<int64_t>());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 7, 3, 4}));

  TemplateData td;
  td.SiteURL = "https://s.example/";
  td.Title = "T";
  // An HTML parser ends a script element at the first "</script" it meets, even inside a JSON
  // string. The builder therefore has to write such characters as JSON escapes, which a JSON
  // reader turns back into the same text.
  td.Description = "</script><script>alert(1)</script> & \u2028";
  auto docs = buildWebPageJSONLD(td);
  ASSERT_EQ(docs.size(), 1u);  // no crumbs, no BreadcrumbList
  EXPECT_EQ(docs[0].find("</"), std::string::npos) << docs[0];
  EXPECT_EQ(docs[0].find('<'), std::string::npos);
  // The doubled backslash in the literal stands for one, so the search is for the six characters
  // of the escape as they appear in the output, not for the decoded character.
  EXPECT_NE(docs[0].find("\\u003c/script\\u003e"), std::string::npos) << docs[0];
  EXPECT_NE(docs[0].find("\\u0026 \\u2028"), std::string::npos) << docs[0];
  // The site address already ends in a slash, and it must not gain a second one.
  EXPECT_NE(docs[0].find(R"("url":"https://s.example/")"), std::string::npos) << docs[0];
}

// The builders write their text directly: it must be the sorted document.
TEST(StructuredData, TextIsTheSortedDocument) {
  // One string with the hard cases for a hand-written JSON writer: a quote, a backslash, markup
  // characters, both Unicode line separators, a control byte, the byte 0xFF that cannot occur in
  // valid UTF-8, and multi-byte characters. It goes into nearly every text field, so an escape
  // handled differently in any of them breaks the comparison.
  const std::string odd = "a\"b\\c</script>&\u2028\u2029\x01\xff\xc3\xa9 \xe4\xb8\xad";
  TemplateData td;
  td.SiteURL = "https://s.example/";
  td.SiteName = "Site " + odd;
  td.Title = "Title " + odd;
  td.Description = "Desc " + odd;
  td.LangTag = "zh-CN";
  td.FullURL = "https://s.example/p/a.md?x=<1>";
  td.AuthorName = "Team " + odd;
  td.BrandTeam = "Brand " + odd;
  td.BrandURL = "https://brand.example/?a=1&b=2";
  td.CurrentProject = "p";
  // The second crumb has an unusable position, so the fallback to its place in the list is
  // compared as well.
  td.Breadcrumbs = {{{"current", "0"}, {"position", "1"}, {"name", "Home"}, {"url", "https://s.example/"}},
                    {{"current", "1"}, {"position", "x"}, {"name", odd}, {"url", td.FullURL}}};
  // The expected text is produced by building a JSON value and serialising it with marshalJSONLD,
  // independently of how the page builders write theirs. The same crumb text is reused for the
  // entry, project, home and plain page checks.
  auto crumbs = marshalJSONLD(buildBreadcrumbJSONLD(td.Breadcrumbs));
  auto site_ref = Json{{"@type", "WebSite"}, {"name", td.SiteName}, {"url", "https://s.example/"}};
  // Keys are listed in reading order, since marshalling sorts them. The address and language come
  // from td, which the copies made in the loop below leave unchanged, so one helper serves all
  // variants.
  auto web_page = [&](const std::string& name, const std::string& desc) {
    return marshalJSONLD(Json{{"@context", "https://schema.org"}, {"@type", "WebPage"}, {"name", name},
                              {"description", desc}, {"url", td.FullURL}, {"inLanguage", td.LangTag},
                              {"isPartOf", site_ref}});
  };

  // Odd variants are project briefs and even ones are updates. Variants 0 and 1 have no dates or
  // picture; 2 and 3 have both, plus an image logo, and 3 alone has its own update time.
  for (int variant = 0; variant < 4; ++variant) {
    TemplateData e = td;
    bool brief = variant % 2 == 1;
    e.Extra["entry_type"] = brief ? "project" : "update";
    if (variant >= 2) {
      e.PublishedAtISO = "2024-05-01T16:00:00Z";
      e.UpdatedAtISO = variant == 3 ? "2024-06-01T00:00:00Z" : "";
      e.OGImage = "https://s.example/c.png";
      e.LogoType = "image";
      e.LogoURL = "/cache/logo/l.png";
    }
    if (variant == 1) e.FaviconHref = "/favicon.ico?v=2";
    // The logo depends on the variant: 0 has neither favicon nor image logo, so the key is absent;
    // 1 uses the favicon address with its query kept; 2 and 3 use the image logo.
    Json publisher{{"@type", "Organization"}, {"name", e.SiteName}, {"url", "https://s.example/"}};
    if (variant == 1) publisher["logo"] = Json{{"@type", "ImageObject"}, {"url", "https://s.example/favicon.ico?v=2"}};
    if (variant >= 2) publisher["logo"] = Json{{"@type", "ImageObject"}, {"url", "https://s.example/cache/logo/l.png"}};
    Json article{{"@context", "https://schema.org"},
                 {"@type", brief ? "TechArticle" : "BlogPosting"},
                 {"headline", "H " + odd},
                 {"description", "D " + odd},
                 {"url", e.FullURL},
                 {"mainEntityOfPage", Json{{"@type", "WebPage"}, {"@id", e.FullURL}}},
                 {"inLanguage", e.LangTag},
                 {"isAccessibleForFree", true},
                 {"author", Json{{"@type", "Organization"}, {"name", e.AuthorName}}},
                 {"publisher", publisher},
                 {"isPartOf", Json{{"@type", "CreativeWork"}, {"name", "P " + odd}, {"url", "https://s.example/p/"}}}};
    if (!e.PublishedAtISO.empty()) article["datePublished"] = e.PublishedAtISO;
    // The modified date falls back to the published one. Variant 2 therefore repeats
    // 2024-05-01T16:00:00Z, variant 3 shows 2024-06-01T00:00:00Z, and variants 0 and 1 have no
    // such key.
    if (!e.UpdatedAtISO.empty() || !e.PublishedAtISO.empty())
      article["dateModified"] = e.UpdatedAtISO.empty() ? e.PublishedAtISO : e.UpdatedAtISO;
    if (!e.OGImage.empty()) article["image"] = e.OGImage;
    // The arguments are headline, description and project name, in that order. The first two also
    // feed the WebPage document, in place of the page's own title and description.
    auto docs = buildEntryJSONLD(e, "H " + odd, "D " + odd, "P " + odd);
    ASSERT_EQ(docs.size(), 3u);
    // Whole texts are compared, so key order, spacing and the form of each escape must match, not
    // just the parsed values.
    EXPECT_EQ(docs[0], marshalJSONLD(article)) << variant;
    EXPECT_EQ(docs[1], crumbs);
    EXPECT_EQ(docs[2], web_page("H " + odd, "D " + odd));
  }

  // A project page names the project twice, as the page itself and as the software it is about.
  // The picture is set on a copy because td is used again below.
  TemplateData pr = td;
  pr.OGImage = "https://s.example/c.png";
  auto pdocs = buildProjectJSONLD(pr, "N " + odd, "D " + odd);
  ASSERT_EQ(pdocs.size(), 2u);
  EXPECT_EQ(pdocs[0], marshalJSONLD(Json{{"@context", "https://schema.org"},
                                         {"@type", "CollectionPage"},
                                         {"name", "N " + odd},
                                         {"description", "D " + odd},
                                         {"url", pr.FullURL},
                                         {"inLanguage", pr.LangTag},
                                         {"isPartOf", site_ref},
                                         {"about", Json{{"@type", "SoftwareApplication"}, {"name", "N " + odd}}},
                                         {"image", pr.OGImage}}));
  EXPECT_EQ(pdocs[1], crumbs);

  TemplateData home = td;
  home.Projects = Json::array({Json{{"slug", "a"}, {"alias", " "}, {"url", "/a/"}},
                               Json{{"slug", "b"}, {"alias", odd}, {"url", "https://o.example/b/"}}});
  auto hdocs = buildHomeJSONLD(home);
  ASSERT_EQ(hdocs.size(), 3u);
  // The home page's publisher is the brand team with the brand's address, whereas an entry's
  // publisher is the site name with the site's address.
  EXPECT_EQ(hdocs[0],
            marshalJSONLD(Json{{"@context", "https://schema.org"},
                               {"@type", "WebSite"},
                               {"name", home.SiteName},
                               {"description", home.Description},
                               {"url", "https://s.example/"},
                               {"inLanguage", home.LangTag},
                               {"publisher", Json{{"@type", "Organization"}, {"name", home.BrandTeam}, {"url", home.BrandURL}}},
                               {"potentialAction", Json{{"@type", "SearchAction"},
                                                        {"target", "https://s.example/search?q={search_term_string}"},
                                                        {"query-input", "required name=search_term_string"}}}}));
  Json items = Json::array({Json{{"@type", "ListItem"}, {"position", 1}, {"name", "a"}, {"url", "https://s.example/a/"}},
                            Json{{"@type", "ListItem"}, {"position", 2}, {"name", Trim(odd)}, {"url", "https://o.example/b/"}}});
  // The list takes its name and description from the page, not from the projects in it.
  EXPECT_EQ(hdocs[1], marshalJSONLD(Json{{"@context", "https://schema.org"},
                                         {"@type", "ItemList"},
                                         {"name", home.Title},
                                         {"description", home.Description},
                                         {"itemListElement", items}}));
  EXPECT_EQ(hdocs[2], crumbs);

  // A plain page has no title or description arguments, so both come from the page fields.
  auto wdocs = buildWebPageJSONLD(td);
  ASSERT_EQ(wdocs.size(), 2u);
  EXPECT_EQ(wdocs[0], web_page(td.Title, td.Description));
  EXPECT_EQ(wdocs[1], crumbs);
}

}  // namespace
}  // namespace lm
