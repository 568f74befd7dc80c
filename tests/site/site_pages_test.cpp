// Static and custom pages and the announcements pages over the real server,
// and the text and description rules of their search-engine fields.
#include <gtest/gtest.h>
#include <unistd.h>

#include "config/custom_pages.h"
#include "config/public_pages.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "http/message.h"
#include "render/compliance.h"
#include "site/announcements_page.h"
#include "site/sample_site.h"
#include "site/static_pages.h"

namespace lm {
namespace {

using test::JSONOf;

// The fixture puts a theme in place that prints each page's model as JSON, so the tests compare
// fields such as Title or CanonicalURL rather than search through HTML.
class SitePagesTest : public test::SampleSiteTest {
 protected:
  void SetUp() override {
    SampleSiteTest::SetUp();
    // A skip in the base SetUp ends only that function, so this one has to return by itself.
    // Without the check it would go on to write and index a site that has no database server.
    if (IsSkipped()) return;
    test::WriteProbeTheme(dir);
    // WriteProbeTheme covers the home, project, entry, 404, search and stats templates. The static
    // and announcements pages use these three, so they are added here with the same JSON body.
    for (const char* f : {"static_page.html", "announcements_list.html", "announcement_detail.html"})
      dir.Write(std::string("template/themes/probe/") + f, "<script type=\"application/json\">{{json .}}</script>");
    IndexSample(R"({"template": {"frontend_theme": "probe"}})");
  }
  // A wrong status is recorded but does not stop the test. ModelFromPage then gets the body anyway
  // and returns an empty object when it finds no model.
  Json Model(const std::string& path) {
    auto reply = Get(path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body.substr(0, 300);
    return test::ModelFromPage(reply.body);
  }
};

TEST_P(SitePagesTest, StaticAndCustomPagesWithOverlays) {
  // 200 characters is above the description's limit of 160, so the overlay on the About page shows
  // the cut further down.
  std::string long_text(200, 'x');
  // These saves return an Error that is true on failure, hence ASSERT_FALSE. They run before
  // StartServer because the server is another process and sees only what has been stored by then.
  ASSERT_FALSE(SavePublicPageOverlay("en", "about", {{kPageTitleKey, "About Acme"},
                                                     {kPageBodyKey, "<p>" + long_text + "</p><script>alert(1)</script>"}}));
  ASSERT_FALSE(CreateCustomPublicPage("release-policy", "Release policy", "en"));
  ASSERT_FALSE(SaveComplianceSettings(true, "", "Your data rights", "<p>Ask us for a copy.</p>", "", "", "<p>ccpa</p>", "", ""));
  ASSERT_TRUE(StartServer());

  Json help = Model("/help");
  EXPECT_EQ(help["Title"], "Help");
  EXPECT_EQ(help["Extra"]["page_stem"], "help");
  EXPECT_EQ(help["CanonicalURL"], "/help");
  EXPECT_EQ(help["FullURL"], "http://127.0.0.1:" + std::to_string(port) + "/help");
  EXPECT_EQ(help["Robots"], kRobotsStaticPage);
  EXPECT_EQ(help["OGType"], "website");
  EXPECT_TRUE(help["JSONLDScripts"].empty());
  ASSERT_EQ(help["Breadcrumbs"].size(), 2u);
  EXPECT_EQ(help["Breadcrumbs"][0]["name"], "Acme Changelogs") << "the first crumb names the site";
  EXPECT_EQ(help["Breadcrumbs"][1]["current"], "1");
  // The stem "help" and the title "Help" differ only in case and give one keyword, so the list
  // holds the site name, the product name and the title.
  EXPECT_EQ(help["Keywords"], "Acme Changelogs,Lumeret,Help") << "the stem repeats the title";
  EXPECT_TRUE(StartsWith(json::AsString(help["Description"]), "This site publishes the changelogs"));

  Json about = Model("/about");
  EXPECT_EQ(about["Title"], "About Acme");
  EXPECT_EQ(json::AsString(about["ContentHTML"]).find("script"), std::string::npos);
  // The body's text is over 160 characters, so the description keeps the first 157 and adds one
  // ellipsis character.
  EXPECT_EQ(about["Description"], std::string(157, 'x') + "\u2026");

  Json custom = Model("/release-policy");
  EXPECT_EQ(custom["Title"], "Release policy");
  EXPECT_EQ(custom["CanonicalURL"], "/release-policy");

  Json privacy = Model("/privacy");
  EXPECT_NE(json::AsString(privacy["ContentHTML"]).find("Your data rights"), std::string::npos);

  struct Case {
    const char* method;
    const char* path;
  } refused[] = {{"HEAD", "/help"}, {"POST", "/help"}, {"PUT", "/release-policy"}};
  // Static and custom pages answer other methods with the plain 404, as if the path did not exist,
  // while the announcements page answers 405.
  for (const auto& c : refused) {
    test::HttpCall call;
    call.method = c.method;
    call.path = c.path;
    auto reply = test::Http(port, call);
    EXPECT_EQ(reply.status, 404) << c.method << " " << c.path;
    // A reply to HEAD carries no body, so only its status can be compared.
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(reply.body, "404 page not found\n") << c.path;
    }
  }
}

TEST_P(SitePagesTest, SuppliedPacksDefineEveryKeyOnce) {
  ASSERT_TRUE(StartServer());
  EXPECT_EQ(Model("/terms")["Title"], "Terms of use");
  EXPECT_EQ(Get("/help?lang=zh-cn").status, 200);
  std::string log = Stderr();
  // Finding the "loaded" line first proves that the log was captured. Otherwise the missing
  // "duplicate key" below would also pass on an empty log.
  EXPECT_NE(log.find("[i18n] loaded en"), std::string::npos) << log;
  EXPECT_EQ(log.find("duplicate key"), std::string::npos) << log;
}

// The Help page speaks of the language menu only where there is one.
TEST_P(SitePagesTest, HelpMentionsTheLanguageMenuOnlyWhenShown) {
  ASSERT_TRUE(StartServer());
  std::string off = json::AsString(Model("/help")["ContentHTML"]);
  EXPECT_EQ(off.find("language menu"), std::string::npos) << off;
  // The page has two versions of this section, and data-needs marks the one for sites without a
  // language menu. With the menu on, this heading must be gone.
  EXPECT_NE(off.find("<h2><span data-needs=\"no-language-menu\">Appearance</span></h2>"), std::string::npos) << off;
  EXPECT_NE(off.find("moon or sun button"), std::string::npos);
  // The first server has to end before the second starts, since both listen on the same port and
  // use the same working directory.
  server.reset();

  // The settings file the first start wrote would lay its block over config.json.
  ASSERT_EQ(::unlink(dir.Sub("cache/site_settings.json").c_str()), 0);
  IndexSample(R"({"template": {"frontend_theme": "probe"}, "language": {"allow_switch": true}})");
  ASSERT_TRUE(StartServer());
  Json on = Model("/help");
  ASSERT_TRUE(json::AsBool(on["LangSwitcherShow"])) << "two supplied packs";
  std::string html = json::AsString(on["ContentHTML"]);
  EXPECT_NE(html.find("Use the language menu in the header"), std::string::npos) << html;
  EXPECT_EQ(html.find(">Appearance<"), std::string::npos) << html;
  std::string zh = json::AsString(Model("/help?lang=zh-cn")["ContentHTML"]);
  EXPECT_NE(zh.find("语言菜单"), std::string::npos) << zh;
}

TEST_P(SitePagesTest, ComplianceBodiesAreCleanedWhenRead) {
  // Written by hand, never through the save that cleans.
  dir.Write("cache/compliance_settings.json",
            R"({"enabled": true, "gdpr_title": "Rights", "gdpr_body": "<p>Ask us.</p><script>alert(1)</script>",
                "ccpa_title": "CCPA", "ccpa_body": "<img src=x onerror=alert(2)><p>No sale.</p>"})");
  ASSERT_TRUE(StartServer());
  std::string html = json::AsString(Model("/privacy")["ContentHTML"]);
  EXPECT_NE(html.find("<p>Ask us.</p>"), std::string::npos) << html;
  EXPECT_NE(html.find("<p>No sale.</p>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  // Looking for the bare word covers both payloads: the text inside the script element and the
  // onerror attribute of the image must go, not just the tags.
  EXPECT_EQ(html.find("alert"), std::string::npos) << html;
}

TEST_P(SitePagesTest, AnnouncementsListDetailAndPaging) {
  const char* insert =
      "INSERT INTO lm_announcements (show_in_nav, nav_text_color, sort_order, status, title, body, published_at, "
      "created_at, updated_at, created_by) VALUES (0, '', 0, ?, ?, ?, ?, 0, 0, 1)";
  // The parameters are status, title, body and publishing time. Each notice is one second newer
  // than the last, so "Notice 25" leads a list sorted newest first.
  for (int i = 1; i <= 25; ++i) Exec(insert, {1, "Notice " + std::to_string(i), "<p>body</p>", 1700000000 + i});
  // The body is only an image, so it leaves no text for a description, and the time 0 means that
  // no date is set.
  Exec(insert, {1, "Undated", "<p><img src=\"/static/x.png\"></p>", 0});
  // The draft has the newest time of all. If the status were ignored, it would stand first on page
  // one.
  Exec(insert, {0, "Draft", "<p>not yet</p>", 1800000000});
  // 161 characters is one above the description limit, the shortest text that gets cut.
  Exec(insert, {1, "Long", "<p>" + std::string(161, 'y') + "</p>", 1600000000});
  int64_t draft = Count("SELECT id FROM lm_announcements WHERE title = 'Draft'");
  int64_t undated = Count("SELECT id FROM lm_announcements WHERE title = 'Undated'");
  int64_t long_id = Count("SELECT id FROM lm_announcements WHERE title = 'Long'");
  ASSERT_TRUE(StartServer());

  // 27 rows are published, and a page holds 25, so page two has the remaining 2. A prev or next of
  // 0 means there is no such page. Page 3 is past the end and stays page 3 with an empty list,
  // while 0, negative and non-numeric values fall back to page 1.
  struct Case {
    std::string query;
    size_t items;
    int64_t page, prev, next;
    std::string first;
  } cases[] = {
      {"", 25, 1, 0, 2, "Notice 25"},  {"?page=2", 2, 2, 1, 0, "Long"}, {"?page=3", 0, 3, 2, 0, ""},
      {"?page=0", 25, 1, 0, 2, "Notice 25"}, {"?page=-3", 25, 1, 0, 2, "Notice 25"}, {"?page=x", 25, 1, 0, 2, "Notice 25"},
  };
  for (const auto& c : cases) {
    Json m = Model("/announcements" + c.query);
    const Json& x = m["Extra"];
    EXPECT_EQ(m["Title"], "Announcements") << c.query;
    EXPECT_EQ(x["announcement_list"].size(), c.items) << c.query;
    EXPECT_EQ(x["announcement_page"], c.page) << c.query;
    EXPECT_EQ(x["announcement_prev_page"], c.prev) << c.query;
    EXPECT_EQ(x["announcement_next_page"], c.next) << c.query;
    // The page past the end has no first row, and indexing an empty constant array is undefined
    // behaviour.
    if (!c.first.empty()) {
      EXPECT_EQ(x["announcement_list"][0]["Title"], c.first) << c.query;
    }
    EXPECT_EQ(m["CanonicalURL"], "/announcements");
    EXPECT_EQ(m["Description"], "Announcements \u2014 Acme Changelogs");
  }
  Json second = Model("/announcements?page=2")["Extra"]["announcement_list"];
  // Page two holds "Long" and then "Undated", because a time of 0 sorts as the oldest.
  EXPECT_EQ(second[1]["Title"], "Undated");
  EXPECT_EQ(second[1]["PublishedAtDisplay"], "\u2014");

  // The second id has twenty digits and does not fit in 64 bits. It must be treated like the
  // unpublished draft: status 200, the error text and the first page of the list.
  for (const std::string& missing : {std::to_string(draft), std::string("99999999999999999999")}) {
    Json m = Model("/announcements?id=" + missing);
    EXPECT_EQ(m["Extra"]["flash_error"], "This announcement does not exist or is no longer published.") << missing;
    EXPECT_EQ(m["Extra"]["announcement_list"].size(), 25u);
    EXPECT_EQ(m["Extra"]["announcement_page"], 1);
    // The key is absent here, not 0, although two more announcements exist.
    EXPECT_FALSE(m["Extra"].contains("announcement_next_page"));
  }

  Json detail = Model("/announcements?id=" + std::to_string(long_id));
  EXPECT_EQ(detail["Title"], "Long");
  EXPECT_EQ(detail["Extra"]["announcement_detail"]["BodyHTML"], "<p>" + std::string(161, 'y') + "</p>");
  // A detail page keeps its id in the canonical address, whereas the list drops the page number,
  // so all list pages share one address.
  EXPECT_EQ(detail["CanonicalURL"], "/announcements?id=" + std::to_string(long_id));
  EXPECT_EQ(detail["OGType"], "article");
  EXPECT_EQ(detail["Description"], std::string(157, 'y') + "\u2026");
  EXPECT_EQ(Model("/announcements?id=" + std::to_string(undated))["Description"], "Undated") << "markup only";

  test::HttpCall post;
  post.method = "POST";
  post.path = "/announcements";
  auto refused = test::Http(port, post);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "Method Not Allowed\n");
}

LM_SITE_SUITE(SitePagesTest);

// Paragraph tags vanish without leaving a space, while each form of br becomes one. Entities stay
// encoded, a lone ">" is dropped, and runs of white space, the ideographic space included, shrink
// to a single space.
TEST(StaticPageText, StripAndDescribe) {
  struct Case {
    std::string html, text;
  } cases[] = {
      {"<p>one</p><p>two</p>", "onetwo"},
      {"a<br>b<br/>c<br />d", "a b c d"},
      {"  Fish &amp; chips  ", "Fish &amp; chips"},
      {"a > b", "a b"},
      {"<p>\n  spread \t out\u3000here </p>", "spread out here"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripHTMLToText(c.html), c.text) << c.html;
  std::string exact(160, 'z'), cjk;
  // Each of these characters takes three bytes, 510 in all. The limit counts code points, so the
  // result is 157 characters plus the ellipsis, 158, and no character is split.
  for (int i = 0; i < 170; ++i) cjk += "\u6587";
  EXPECT_EQ(descriptionFromHTML(exact), exact);
  EXPECT_EQ(utf8::CountCodePoints(descriptionFromHTML(cjk)), 158u);
}

// The body strips to nothing, so the description is built from the title and the site name. The
// host in the addresses comes from the request's Host header.
TEST(StaticPageText, EmptyBodyDescribesByTitleAndSite) {
  TemplateData td;
  td.SiteName = "Acme";
  td.ProductName = "Lumeret";
  td.Lang = "zh-cn";
  http::Request r = http::Request::Make("GET", "/contact");
  r.header.Set("Host", "example.org");
  applyStaticPageSEO(td, r, "contact", "Reach us", "<p> </p>");
  EXPECT_EQ(td.Description, "Reach us \u2014 Acme");
  EXPECT_EQ(td.FullURL, "http://example.org/contact");
  EXPECT_EQ(td.LangTag, "zh-CN");
  EXPECT_EQ(td.Breadcrumbs[0].at("url"), "http://example.org/");
}

TEST(AnnouncementTime, Display) {
  EXPECT_EQ(formatAnnounceTime(0), "\u2014");
  EXPECT_EQ(formatAnnounceTime(-5), "\u2014");
  // Only the length is compared, 16 characters, because the hour and even the day depend on the
  // time zone of the machine.
  EXPECT_EQ(formatAnnounceTime(1700000000).size(), std::string("2023-11-14 22:13").size());
}

}  // namespace
}  // namespace lm
