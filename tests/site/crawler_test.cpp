// robots.txt, sitemap.xml and llms.txt over the real server.
#include <gtest/gtest.h>

#include "config/custom_pages.h"
#include "core/strings.h"
#include "site/crawler.h"
#include "site/sample_site.h"
#include "site/seo.h"

namespace lm {
namespace {

// Compares what crawlers are served with exact expected text, down to header values, escaping and
// the final newline. SetUp prepares the sample site and one custom page but leaves the server
// down, so that a test can first edit rows with Exec and call StartServer afterwards; the replies
// then reflect the edited rows. Expected links are built from Base(), because the port is only
// known at run time. The plain TEST cases at the end call the sitemap and llms.txt builders
// directly, without a server.
class CrawlerTest : public test::SampleSiteTest {
 protected:
  void SetUp() override {
    SampleSiteTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the indexing
    // below would still run for a skipped test.
    if (IsSkipped()) return;
    // The \n inside the raw string is a JSON escape, so the description really holds a line break;
    // LlmsTxt expects it as a space.
    IndexSample(R"({"app": {"name": "Acme Changelogs", "description": "Release notes\nof Acme"}})");
    ASSERT_FALSE(CreateCustomPublicPage("release-policy", "Release policy", "en"));
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST_P(CrawlerTest, RobotsBehindAProxy) {
  ASSERT_TRUE(StartServer());
  auto reply = Get("/robots.txt", {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "docs.example.com"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.Header("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(reply.body,
            "User-agent: *\nAllow: /\nDisallow: /admin\nDisallow: /api/\nDisallow: /install\nDisallow: /data/\n"
            "Disallow: /cache/\nDisallow: /language/\n\nSitemap: https://docs.example.com/sitemap.xml\n"
            "LLMs-Txt: https://docs.example.com/llms.txt\n");
  // Without forwarded headers the links use the address the request was sent to.
  EXPECT_NE(Get("/robots.txt").body.find("Sitemap: " + Base() + "/sitemap.xml\n"), std::string::npos);
}

TEST_P(CrawlerTest, SitemapListsPagesVisibleProjectsAndEntries) {
  // Three days (259200 s) after the newest tools entry used here, 2024-06-01, so the project's own
  // updated_at must win as its lastmod. For webapp the value 1 makes it lose to the entry's date.
  int64_t later = entryDateToUnix(20240601) + 86400 * 3;
  Exec("UPDATE lm_projects SET updated_at = ? WHERE slug = 'tools'", {later});
  Exec("UPDATE lm_projects SET updated_at = 1 WHERE slug = 'webapp'");
  // With both timestamps zero, lastmod has to come from the entry date, 2024-05-01. The README
  // also loses its entry date and so must have no lastmod element at all.
  Exec("UPDATE lm_entries SET updated_at = 0, created_at = 0 WHERE url_path = 'tools/2024-05-01-v1-0.md'");
  Exec("UPDATE lm_entries SET updated_at = 0, created_at = 0, entry_date = 0 WHERE url_path = 'tools/README.md'");
  ASSERT_TRUE(StartServer());
  auto reply = Get("/sitemap.xml");
  EXPECT_EQ(reply.Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(reply.Header("Cache-Control"), "public, max-age=1800");
  const std::string& xml = reply.body;
  const std::string b = Base();
  // rfind with position 0 can match only at the very start, so this is a prefix check:
  // declaration, root element, then the home page without a lastmod.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n  <url>\n    <loc>" + b + "/</loc>\n    <changefreq>daily</changefreq>\n    <priority>1.0</priority>\n  </url>\n", 0), 0u)
      << xml.substr(0, 300);
  EXPECT_TRUE(EndsWith(xml, "\n</urlset>")) << "nothing after the root";
  // Builds one whole url element as the sitemap should print it. An empty lastmod drops that line,
  // so a match for "/stats" also proves that none was written between loc and changefreq.
  auto block = [&](const std::string& loc, const std::string& lastmod, const std::string& freq, const std::string& prio) {
    std::string s = "  <url>\n    <loc>" + b + loc + "</loc>\n";
    if (!lastmod.empty()) s += "    <lastmod>" + lastmod + "</lastmod>\n";
    return s + "    <changefreq>" + freq + "</changefreq>\n    <priority>" + prio + "</priority>\n  </url>";
  };
  for (const std::string& want : {
           block("/stats", "", "daily", "0.5"), block("/search", "", "weekly", "0.3"),
           block("/help", "", "monthly", "0.4"), block("/release-policy", "", "monthly", "0.4"),
           block("/tools/", unixToLastMod(later), "daily", "0.8"), block("/tools/stats", "", "daily", "0.4"),
           // The latest update (2024-05-10) is newer than updated_at 1.
           block("/webapp/", unixToLastMod(entryDateToUnix(20240510)), "daily", "0.8"),
           block("/tools/2024-05-01-v1-0.md", unixToLastMod(entryDateToUnix(20240501)), "weekly", "0.7"),
           block("/tools/README.md", "", "weekly", "0.7"),
       })
    EXPECT_NE(xml.find(want), std::string::npos) << want << "\nin\n" << xml;
  // A search for the bare word covers the hidden project's own page as well as the entries under
  // it.
  EXPECT_EQ(xml.find("secret"), std::string::npos) << "hidden projects are left out";
}

TEST_P(CrawlerTest, LlmsTxt) {
  // A title of blanks only keeps the entry out of the list: below, Tools shows v1.0 but not v1.1.
  Exec("UPDATE lm_entries SET title = '  ' WHERE url_path = 'tools/2024-06-01-v1-1.md'");
  ASSERT_TRUE(StartServer());
  auto reply = Get("/llms.txt");
  EXPECT_EQ(reply.Header("Cache-Control"), "public, max-age=600");
  const std::string b = Base();
  // Comparing the whole body also fixes the order of the links and proves what is absent, such as
  // the hidden project and the custom page from SetUp.
  EXPECT_EQ(reply.body,
            "# Acme Changelogs\n> Release notes of Acme\n\n"
            "This site publishes multi-project developer changelogs.\n"
            "Prefer structured pages and the sitemap for discovery.\n\n## Site\n\n"
            "- [Home](" + b + "/): Project portal\n- [Search](" + b + "/search): Full-text search\n"
            "- [Stats](" + b + "/stats): Site-wide statistics\n- [Help](" + b + "/help)\n- [Terms](" + b + "/terms)\n"
            "- [Privacy](" + b + "/privacy)\n- [Contact](" + b + "/contact)\n- [About](" + b + "/about)\n"
            "- [Sitemap](" + b + "/sitemap.xml)\n\n## Projects\n\n"
            "- [Tools](" + b + "/tools/): Command-line tools\n"
            "  - [Tools v1.0 released](" + b + "/tools/2024-05-01-v1-0.md): First stable release\n"
            "- [Web App](" + b + "/webapp/): The browser client\n"
            "  - [Web App launch](" + b + "/webapp/2024-05-10-launch.md): Quantum dashboard\n");
}

LM_SITE_SUITE(CrawlerTest);

TEST(SitemapXML, EscapesTextAndLeavesOutEmptyFields) {
  sitemapURLSet set;
  // Holds each character that needs escaping once, line breaks and the tab included, which must
  // come out as numeric references. The three empty fields must leave no element behind.
  set.URLs.push_back({"https://x.example/a&b<c>\"d'\te\nf\rg", "", "", ""});
  EXPECT_EQ(EncodeSitemapXML(set),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "  <url>\n    <loc>https://x.example/a&amp;b&lt;c&gt;&#34;d&#39;&#x9;e&#xA;f&#xD;g</loc>\n  </url>\n</urlset>");
  // Zero stands for no date and gives an empty string, which the sitemap then leaves out. The
  // other value is exactly midnight UTC, 19844 days of 86400 seconds.
  EXPECT_EQ(unixToLastMod(0), "");
  EXPECT_EQ(unixToLastMod(1714521600), "2024-05-01");
}

TEST(LlmsTxt, WithoutDescriptionOrDatabase) {
  std::string text = BuildLlmsTxt("http://h", nullptr).value;
  // The description line is the one that starts with "> ", so its absence is checked by that
  // prefix after a line break.
  EXPECT_EQ(text.find("\n> "), std::string::npos);
  // Ending here also means that no Projects heading follows when the second argument is null.
  EXPECT_TRUE(EndsWith(text, "/sitemap.xml)\n\n")) << "ends with the empty line after the site links";
}

}  // namespace
}  // namespace lm
