// Cover display addresses, share flags, the visitor key and the page-view
// figures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/site_settings.h"
#include "core/crypto.h"
#include "http/message.h"
#include "render/templates.h"
#include "site/page_views.h"
#include "site/portal.h"
#include "site/visitor.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/site_env.h"

namespace lm {
namespace {

TEST(CoverURL, DisplayAddressOfAStoredReference) {
  struct Case {
    const char* stored;
    const char* want;
  } cases[] = {
      {"cache/covers/tools.png", "/cache/covers/tools.png"},
      {"./cache/covers/tools.png", "/cache/covers/tools.png"},
      {"covers\\tools.png", "/covers/tools.png"},
      {" /cache/covers/a.png ", "/cache/covers/a.png"},
      {"HTTPS://cdn.example/a.png", "HTTPS://cdn.example/a.png"},
      {"http://cdn.example/a.png", "http://cdn.example/a.png"},
      {"", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(projectCoverDisplayURL(c.stored), c.want) << c.stored;
}

class ShareFlags : public test::SiteEnv {};

TEST_F(ShareFlags, FlagsPlatformsAndCatalogueOrder) {
  LoadConfigJSON(R"({})");
  // The settings file names a single platform, which shows how a partial map is treated. It is
  // written between two loads, and the second one brings it into effect.
  dir_.Write("cache/site_settings.json", R"({"share": {"bar_enabled": false, "platforms": {"x": false}}})");
  LoadConfigJSON(R"({})");
  TemplateData td;
  td.Extra = Json();  // not an object: made one
  attachSharePageFlags(td);
  EXPECT_EQ(td.Extra["share_bar_enabled"], false);
  EXPECT_EQ(td.Extra["share_platforms"]["x"], false);
  EXPECT_EQ(td.Extra["share_platforms"]["link"], true);
  // The partial map is laid over the defaults, so all 20 platforms are present: x is off as
  // stored, and link keeps its default of true.
  EXPECT_EQ(td.Extra["share_platforms"].size(), 20u);
  // The order is carried in an array of its own because the keys of a JSON object do not hold the
  // catalogue order.
  ASSERT_EQ(td.Extra["share_platform_order"].size(), 20u);
  EXPECT_EQ(td.Extra["share_platform_order"][0], "link");
  EXPECT_EQ(td.Extra["share_platform_order"][19], "douban");
  std::vector<std::string> buttons;
  for (const auto& b : td.Extra["share_buttons"]) buttons.push_back(b["key"]);
  // The count is asserted before the indexed reads that follow. 20 platforms less the one turned
  // off leave 19, still in catalogue order.
  ASSERT_EQ(buttons.size(), 19u) << "every enabled platform, x left out";
  EXPECT_EQ(buttons.front(), "link");
  EXPECT_EQ(buttons[6], "facebook");
  EXPECT_EQ(buttons[7], "linkedin");
}

TEST_F(ShareFlags, SettingsChangeShowsOnTheNextPage) {
  LoadConfigJSON(R"({})");
  TemplateData before;
  attachSharePageFlags(before);
  EXPECT_EQ(before.Extra["share_platforms"]["x"], true);
  // The callback edits the configuration in place and returns an empty Error to report success. It
  // starts from the full default map, so x is the one difference between the two pages. No
  // configuration load follows: the next page has to see the change by itself.
  ASSERT_FALSE(UpdateSiteSettings([](Config& c) {
    c.share.platforms = defaultSharePlatformsMap();
    c.share.platforms["x"] = false;
    return Error();
  }));
  TemplateData after;
  attachSharePageFlags(after);
  EXPECT_EQ(after.Extra["share_platforms"]["x"], false);
  EXPECT_EQ(after.Extra["share_buttons"].size(), before.Extra["share_buttons"].size() - 1);
}

// The bar of the default theme: each kind of control, and links that carry
// the page address and title query-escaped in the platform's own order.
TEST_F(ShareFlags, DefaultThemeBarLinks) {
  LoadConfigJSON(R"({})");
  InitLanguages();
  // The theme path is relative, so the test depends on the working directory it is started from.
  ASSERT_FALSE(InitTemplates("template/themes/default"));
  TemplateData td;
  attachSharePageFlags(td);
  // Address and title are set after the share flags, so the links have to be put together at
  // rendering time. Both hold characters that would break a query string if copied as they are: a
  // space, "?", "&", quotes and a letter outside ASCII.
  td.FullURL = "https://log.example/a b/x.md?q=1";
  td.Title = "R&D \"v2\" caf\u00e9";
  http::Response w;
  RenderTemplate(w, "site_share_bar", td);
  const std::string& html = w.body;
  // In query escaping a space becomes "+", "&" becomes %26, and the accented letter becomes its
  // two UTF-8 bytes, %C3%A9.
  const std::string u = "https%3A%2F%2Flog.example%2Fa+b%2Fx.md%3Fq%3D1", t = "R%26D+%22v2%22+caf%C3%A9";
  // Parameters are separated by "&amp;" because the link stands in an HTML attribute. One link
  // differs: it has a single text parameter, with title and address joined by an escaped space,
  // %20.
  for (const std::string& part : {
           std::string("data-share=\"link\""),
           std::string("class=\"lm-share__btn lm-share__btn--wechat\" data-share=\"qrcode\""),
           std::string("href=\"mailto:?subject=") + t + "&amp;body=" + u + "\"",
           std::string("href=\"https://wa.me/?text=") + t + "%20" + u + "\"",
           std::string("href=\"https://t.me/share/url?url=") + u + "&amp;text=" + t + "\"",
           std::string("href=\"https://www.facebook.com/sharer/sharer.php?u=") + u + "\"",
           std::string("class=\"lm-share__btn lm-share__btn--douban\" href=\"https://www.douban.com/share/service?href=") + u +
               "&amp;name=" + t + "\"",
       })
    EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
  // A percent escape is followed by two hex digits, so this pair cannot come from the escaped
  // address or title.
  EXPECT_EQ(html.find("%!"), std::string::npos) << "no format left over";
}

TEST(VisitorKey, ValidCookieOrAddressAndAgentHash) {
  // An empty cookie argument sends no Cookie header at all, which is a different case from a
  // cookie with a bad value.
  auto req = [](const std::string& cookie, const std::string& remote) {
    auto r = http::Request::Make("GET", "/");
    if (!cookie.empty()) r.header.Set("Cookie", "lm_vid=" + cookie);
    r.remote_addr = remote;
    r.header.Set("User-Agent", "UA");
    return r;
  };
  std::string upper(40, 'A');
  // A valid cookie is put into lower case, so one identifier written in two ways counts as one
  // visitor.
  EXPECT_EQ(visitorKey(req(upper, "203.0.113.5:1")), std::string(40, 'a'));
  EXPECT_EQ(visitorKey(req("0123abcd", "203.0.113.5:1")), "0123abcd");

  // The fallback key hashes the client address without its port, followed directly by the user
  // agent. The first 16 bytes of the digest are kept, which gives 32 hex digits.
  std::string fallback = crypto::HexEncode(crypto::SHA256("203.0.113.5UA").substr(0, 16));
  EXPECT_EQ(fallback.size(), 32u);
  // Seven digits are too few, where the eight above are accepted, and "g" is not a hex digit. A
  // refused cookie leads to the same key as no cookie. The next line does the same for 65 digits,
  // which is too long.
  for (const char* bad : {"0123abc", "0123abcg", "x"}) EXPECT_EQ(visitorKey(req(bad, "203.0.113.5:1")), fallback) << bad;
  EXPECT_EQ(visitorKey(req(std::string(65, 'a'), "203.0.113.5:2")), fallback);
  // Another source port of the same client is the same visitor.
  EXPECT_EQ(visitorKey(req("", "203.0.113.5:40001")), fallback);
  // A direct client cannot pose as another address.
  auto forged = req("", "203.0.113.5:3");
  forged.header.Set("X-Forwarded-For", "198.51.100.1");
  EXPECT_EQ(visitorKey(forged), fallback);
}

class PageViewFigures : public test::SiteEnv {};

// An empty result means the path is not counted. The root is refused, and so is "/a/..b", although
// "/myproj/../x" is resolved to "/x".
TEST(PageViewPath, NormalisedOrRefused) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/myproj/", "/myproj"},      {"myproj", "/myproj"},   {" /p//a.md ", "/p/a.md"},
      {"/myproj/../x", "/x"},       {"/", ""},               {"", ""},
      {"/a/..b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePageViewPath(c.in), c.want) << c.in;
  // The limit of 512 includes the leading slash: 1 + 511 fits, and 1 + 512 is refused outright,
  // not cut short.
  EXPECT_EQ(normalizePageViewPath("/" + std::string(511, 'a')).size(), 512u);
  EXPECT_EQ(normalizePageViewPath("/" + std::string(512, 'a')), "");
}

TEST_F(PageViewFigures, SingleAndBatchReads) {
  // Before a database is opened, reads answer zero or an empty map, so a page can still be shown
  // without its figures.
  EXPECT_EQ(LoadPageViewCount("/p"), 0);  // no database
  EXPECT_TRUE(LoadEntryViewCounts({"/p/a.md"}).empty());
  LoadConfigJSON(R"({})");
  auto db = InitDB(*GetConfig());
  ASSERT_TRUE(db.ok()) << db.err.message();
  // No base schema: the tables come from EnsurePageStatsSchema.
  EXPECT_EQ(LoadPageViewCount("/p"), 0);
  auto& d = *db.value;
  // The table name carries the configured prefix, so the test takes it from the database object.
  std::string t = d.Prefix() + "page_stats";
  ASSERT_FALSE(d.Exec("INSERT INTO " + t + " (url_path, page_kind, view_count, updated_at) VALUES ('/p', 'project', 4, 0), "
                      "('/p/a.md', 'entry', 7, 0), ('/p/b.md', 'entry', 2, 0)"));
  // Reads normalise the path first: "p/" finds the row stored as "/p".
  EXPECT_EQ(LoadPageViewCount("p/"), 4);
  EXPECT_TRUE(LoadEntryViewCounts({}).empty());
  // Two spellings of a.md merge into one key in stored form. A path without a row is left out of
  // the map, not given as 0, and "/" is dropped because it normalises to nothing.
  auto m = LoadEntryViewCounts({"/p/a.md", "p/a.md", "p/b.md", "p/none.md", "/"});
  EXPECT_EQ(m, (std::map<std::string, int64_t>{{"/p/a.md", 7}, {"/p/b.md", 2}}));

  // 1001 paths are asked for and the single one with a row comes last, so a lookup that lost the
  // end of a long list would return an empty map.
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back("/p/" + std::to_string(i) + ".md");
  many.push_back("/p/b.md");
  EXPECT_EQ(LoadEntryViewCounts(many), (std::map<std::string, int64_t>{{"/p/b.md", 2}}));
}

}  // namespace
}  // namespace lm
