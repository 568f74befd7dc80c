// The share bar, themes, navigation and site-pages editors over the running
// server, and the loose readers of their bodies.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/url.h"
#include "manage/nav_admin.h"
#include "manage/share_admin.h"
#include "manage/site_admin_env.h"
#include "manage/site_pages_admin.h"
#include "support/site.h"

namespace lm::test {
namespace {

// The two readers agree on booleans, numbers, null, empty containers and the yes and no words, and
// differ on numeric text. The number 2 is true for both, but the text "2" is true for jsonTruthy
// alone, while parseShareBarFlag takes only the text "1" among such texts. Blanks around a word
// and its case don't count, as " ON " shows.
TEST(SiteEditorReaders, LooseFlags) {
  struct Case {
    const char* body;
    bool share;   // parseShareBarFlag
    bool truthy;  // jsonTruthy
  } cases[] = {
      {"true", true, true},   {"false", false, false}, {"1", true, true},        {"0", false, false},
      {"2.5", true, true},    {"null", false, false},  {"\"yes\"", true, true},  {"\" ON \"", true, true},
      {"\"1\"", true, true},  {"\"no\"", false, false}, {"\"off\"", false, false}, {"\"2.5\"", false, true},
      {"\"7\"", false, true}, {"\"2\"", false, true},   {"\"maybe\"", false, false}, {"[]", false, false},
      {"{}", false, false},   {"2", true, true},
  };
  for (const Case& c : cases) {
    Json v = json::Parse(c.body).value;
    EXPECT_EQ(parseShareBarFlag(&v), c.share) << c.body;
    EXPECT_EQ(jsonTruthy(&v), c.truthy) << c.body;
  }
  EXPECT_FALSE(parseShareBarFlag(nullptr));
  EXPECT_FALSE(jsonTruthy(nullptr));
}

TEST(SiteEditorReaders, NavigationAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"/about", true},
      {"/", true},
      {"#top", true},
      {"https://example.com/x", true},
      {"HTTP://example.com", true},
      {"mailto:team@example.com", true},
      {"//evil.example/x", false},
      {"/\\evil.example", false},
      {"/ /evil.example", false},
      {"java\tscript:alert(1)", false},
      {"javascript:alert(1)", false},
      {" data:text/html,x", false},
      {"vbscript:x", false},
      {"ftp://example.com", false},
      {"about", false},
      {"https://", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(url::IsAllowedNavURL(c.url), c.allowed) << c.url;
}

// Gives the tests a running site and one admin session. Post and Data both send root's cookies, so
// a test acts as another user, or as nobody, by passing its own jar to Call or by using Get.
class SiteEditors : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    // Without a site there is no server to sign in to, so setup stops here. The test bodies use
    // site and root without asking again and rely on the base setup to have ended the test in that
    // case.
    if (!site) return;
    root = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  }
  HttpReply Post(const std::string& path, const Json& body) { return Call(port(), root, "POST", path, json::Compact(body)); }
  Json Data(const std::string& path) { return BodyJSON(Call(port(), root, "GET", path))["data"]; }
  CookieJar root;
};

TEST_P(SiteEditors, ShareBar) {
  Json first = Data("/api/admin/share");
  EXPECT_EQ(first["share_bar_enabled"], true);
  EXPECT_EQ(first["enabled_count"], 20);
  EXPECT_EQ(first["cache_path"], "./cache/site_settings.json");
  EXPECT_EQ(Data("/api/admin/share-config"), first) << "both paths answer alike";

  // The posted platforms become the whole set: x is named, the other 19 known ones are not and
  // turn off, so the count falls from 20 to 1. An unknown name with a boolean value is dropped
  // without failing the save.
  HttpReply saved = Post("/api/admin/share", {{"share_bar_enabled", "ON"}, {"platforms", {{"x", true}, {"myspace", true}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json d = BodyJSON(saved);
  EXPECT_EQ(d["message"], "Share bar settings saved.");
  EXPECT_EQ(d["data"]["share_bar_enabled"], true);
  EXPECT_EQ(d["data"]["enabled_count"], 1);
  EXPECT_EQ(d["data"]["platforms"]["x"], true);
  EXPECT_EQ(d["data"]["platforms"]["link"], false);
  EXPECT_FALSE(d["data"]["platforms"].contains("myspace"));
  EXPECT_EQ(d["data"]["platforms"].size(), 20u);
  EXPECT_EQ(site->dir().Read("cache/site_settings.json").find("myspace"), std::string::npos);

  // Without the flag the bar goes off.
  ASSERT_EQ(Post("/api/admin/share", {{"platforms", {{"x", true}}}}).status, 200);
  EXPECT_EQ(Data("/api/admin/share")["share_bar_enabled"], false);
  EXPECT_EQ(Post("/api/admin/share", Json::array()).status, 400);
  EXPECT_EQ(BodyJSON(Call(port(), root, "PUT", "/api/admin/share", "{}"))["message"], "GET/POST only");
  // The log is searched as raw text, so the match depends on its compact form, with no space after
  // the colon.
  EXPECT_NE(TodayLog(*site).find("\"act\":\"share-config-save\""), std::string::npos);

  std::string page = Call(port(), root, "GET", "/admin/share").body;
  EXPECT_NE(page.find("value=\"x\" checked"), std::string::npos);
  EXPECT_NE(page.find("bxl-sina-weibo"), std::string::npos);
}

// The flag is read loosely, but a platform value must be a boolean or null. One text or number
// among the platforms refuses the whole body, even under an unknown name: myspace true passes in
// ShareBar, while myspace "on" gives 400 here.
TEST_P(SiteEditors, ShareBarFlagTextsAndPlatformValues) {
  struct Case {
    const char* name;
    const char* body;
    int status;
    // Rows that expect 400 fill this and x with false, but the loop moves on before comparing
    // them.
    bool bar;  // the saved flag, when saved
    bool x;    // the platform x, when saved
  } cases[] = {
      {"the text 1", R"({"share_bar_enabled":"1","platforms":{"x":true}})", 200, true, true},
      {"the text Yes", R"({"share_bar_enabled":" Yes ","platforms":{"x":true}})", 200, true, true},
      {"the text true", R"({"share_bar_enabled":"TRUE"})", 200, true, false},
      {"the text on", R"({"share_bar_enabled":"on"})", 200, true, false},
      {"the number 2", R"({"share_bar_enabled":2})", 200, true, false},
      {"the text 2", R"({"share_bar_enabled":"2","platforms":{"x":true}})", 200, false, true},
      {"the text 7", R"({"share_bar_enabled":"7"})", 200, false, false},
      {"the text off", R"({"share_bar_enabled":"off"})", 200, false, false},
      {"a null platform is not named", R"({"share_bar_enabled":true,"platforms":{"x":null}})", 200, true, false},
      {"null platforms name none", R"({"share_bar_enabled":true,"platforms":null})", 200, true, false},
      {"a platform given as a text", R"({"share_bar_enabled":true,"platforms":{"x":"yes"}})", 400, false, false},
      {"a platform given as a number", R"({"share_bar_enabled":true,"platforms":{"x":1}})", 400, false, false},
      {"an unknown platform as a text", R"({"share_bar_enabled":true,"platforms":{"myspace":"on"}})", 400, false, false},
      {"platforms as a list", R"({"share_bar_enabled":true,"platforms":["x"]})", 400, false, false},
      {"platforms as a text", R"({"share_bar_enabled":true,"platforms":"x"})", 400, false, false},
  };
  for (const Case& c : cases) {
    // A known state before each case, so a refusal shows it changed nothing.
    ASSERT_EQ(Post("/api/admin/share", {{"share_bar_enabled", true}, {"platforms", {{"x", true}, {"qq", true}}}}).status, 200);
    Json before = Data("/api/admin/share");
    HttpReply r = Call(port(), root, "POST", "/api/admin/share", c.body);
    ASSERT_EQ(r.status, c.status) << c.name << " " << r.body;
    Json after = Data("/api/admin/share");
    // On a refusal the whole data object must equal the one read before. As x and qq were both on,
    // a save that cleared the platforms and then stopped at a bad value would show here.
    if (c.status != 200) {
      EXPECT_EQ(BodyJSON(r)["message"], "invalid json") << c.name;
      EXPECT_EQ(after, before) << c.name;
      continue;
    }
    EXPECT_EQ(BodyJSON(r)["data"]["share_bar_enabled"], c.bar) << c.name;
    EXPECT_EQ(after["share_bar_enabled"], c.bar) << c.name;
    EXPECT_EQ(after["platforms"]["x"], c.x) << c.name;
    // qq was on before the case and no row names it, so false proves that a save replaces the set
    // instead of merging into it. This holds for platforms left out or null as well.
    EXPECT_EQ(after["platforms"]["qq"], false) << c.name;
  }
}

TEST_P(SiteEditors, Themes) {
  Json got = Data("/api/admin/themes");
  EXPECT_EQ(got["frontend_theme"], "default");
  EXPECT_EQ(got["theme_color"], "blue");
  ASSERT_TRUE(got["themes"].is_array());
  EXPECT_EQ(got["themes"][0]["id"], "default");

  struct Case {
    const char* name;
    Json body;
    const char* theme;
    const char* color;
    const char* cover;
  } cases[] = {
      {"a listed colour and cover", {{"theme_color", "violet"}, {"cover_style", "mesh"}}, "default", "violet", "mesh"},
      {"empty body: the theme's defaults", Json::object(), "default", "blue", "accent"},
      {"short hex colour", {{"theme_color", "#ABC"}}, "default", "#aabbcc", "accent"},
      {"unknown theme falls back", {{"frontend_theme", "nope"}, {"theme_color", "rose"}}, "default", "rose", "accent"},
      {"unknown colour", {{"theme_color", "plaid"}}, "default", "blue", "accent"},
  };
  // The rows share one site and their order matters. The first stores violet and mesh, so the
  // empty body after it proves that missing values take the theme's defaults, blue and accent,
  // rather than what was stored. The short colour #ABC has each digit doubled and lowered in case,
  // giving #aabbcc, and an unknown theme doesn't cost the valid colour rose sent with it.
  for (const Case& c : cases) {
    HttpReply r = Post("/api/admin/themes", c.body);
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    Json d = BodyJSON(r);
    EXPECT_EQ(d["message"], "Saved.") << c.name;
    EXPECT_EQ(d["data"]["frontend_theme"], c.theme) << c.name;
    EXPECT_EQ(d["data"]["theme_color"], c.color) << c.name;
    EXPECT_EQ(d["data"]["cover_style"], c.cover) << c.name;
    EXPECT_TRUE(d["data"]["themes"].is_array()) << c.name;
  }
  ASSERT_EQ(Post("/api/admin/themes", {{"theme_color", "emerald"}}).status, 200);
  EXPECT_NE(Get(port(), "/").body.find("data-accent=\"emerald\""), std::string::npos) << "the public pages follow";
  EXPECT_EQ(Data("/api/admin/themes")["theme_color"], "emerald");
  EXPECT_EQ(Call(port(), root, "POST", "/api/admin/themes", "[1]").status, 400);
  EXPECT_NE(TodayLog(*site).find("\"act\":\"themes-save\""), std::string::npos);

  // This role may read themes but not save them. An empty object is a valid save for root, as the
  // table shows, so the 403 comes from the missing permission and not from the body.
  site->CreateRole("theme_reader", {"themes.read"});
  site->CreateAdmin("looker", "Looker-Pw-123", {"theme_reader"});
  CookieJar looker = SignedIn(port(), "looker", "Looker-Pw-123");
  EXPECT_EQ(Call(port(), looker, "GET", "/api/admin/themes").status, 200);
  EXPECT_EQ(Call(port(), looker, "POST", "/api/admin/themes", "{}").status, 403);
}

TEST_P(SiteEditors, AnUnreadableSettingsFileIsLoggedNotShown) {
  // The settings file turns into a folder, then into text that is no JSON.
  const std::string file = site->dir().Sub("cache/site_settings.json");
  const std::string kept = site->dir().Read("cache/site_settings.json");
  Json nav = {{"top_nav", {{"links", Json::array({{{"text", "Docs"}, {"url", "/docs"}, {"visible", true}}})}}}};
  // A folder in the file's place makes reading fail for any user, while taking away read
  // permission would not stop a test run as root.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
  HttpReply unreadable = Post("/api/admin/nav", nav);
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(BodyJSON(unreadable)["message"], "read site settings");
  // rmdir succeeds on an empty folder only, so this also shows that the failed save left nothing
  // inside. The path has to be free before a file can be written there.
  ASSERT_EQ(::rmdir(file.c_str()), 0);
  // The array and the object are not closed: the file can be read but not parsed, which has its
  // own message. The post goes to a different editor, which depends on the same file.
  site->dir().Write("cache/site_settings.json", "{\"app\": [");
  HttpReply unparsable = Post("/api/admin/comments/settings", {{"comments_enabled", true}});
  EXPECT_EQ(unparsable.status, 500);
  EXPECT_EQ(BodyJSON(unparsable)["message"], "parse site settings");
  for (const HttpReply& r : {unreadable, unparsable}) {
    EXPECT_EQ(r.body.find("cache/"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(site->path()), std::string::npos) << r.body;
  }
  // The detail is in the log.
  std::string log = site->proc()->Stderr();
  EXPECT_NE(log.find("[settings] ./cache/site_settings.json: "), std::string::npos) << log;
  site->dir().Write("cache/site_settings.json", kept);
  // The same running server accepts the save once the file is whole again, so it must read the
  // file anew and not hold on to the failure.
  EXPECT_EQ(Post("/api/admin/nav", nav).status, 200);
}

TEST_P(SiteEditors, Navigation) {
  // The three good links are posted out of order, as 20, 10 and 30, and the four bad ones come
  // with orders 1 to 4 or lack a usable text or address, so a bad link that slipped through would
  // stand first in the stored list.
  Json links = Json::array({
      {{"text", "Docs"}, {"url", "/docs"}, {"order", 20}, {"visible", true}, {"target", "_blank"}, {"icon", "bx-book"}},
      {{"text", "Blog"}, {"url", "https://blog.example.com"}, {"order", 10}, {"visible", true}, {"target", " _blank"}},
      {{"text", "Secret"}, {"url", "/secret"}, {"order", 30}, {"visible", false}, {"target", "_BLANK"}},
      {{"text", "Evil"}, {"url", "java\tscript:alert(1)"}, {"order", 1}, {"visible", true}},
      {{"text", "Other host"}, {"url", "//evil.example/"}, {"order", 2}, {"visible", true}},
      {{"text", "   "}, {"url", "/blank-text"}, {"order", 3}, {"visible", true}},
      {{"text", "No address"}, {"order", 4}, {"visible", true}},
  });
  // Bad links do not fail the save: the reply is 200 and lists the four left out. Places count
  // from 0, so the first bad link, after three good ones, is index 3.
  HttpReply saved = Post("/api/admin/nav", {{"top_nav", {{"links", links}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(BodyJSON(saved)["message"], "saved");
  // Every link not stored is named by its place in the posted list, with why.
  EXPECT_EQ(BodyJSON(saved)["data"]["left_out"], Json::parse(R"([
      {"index": 3, "reason": "not_allowed"}, {"index": 4, "reason": "not_allowed"},
      {"index": 5, "reason": "no_text"}, {"index": 6, "reason": "no_url"}])"));
  // Stored links come back sorted by order, so Blog with 10 stands before Docs with 20 and Secret
  // with 30. The target must be exactly _blank; the other spellings become _self.
  Json stored = Data("/api/admin/nav")["top_nav"]["links"];
  ASSERT_EQ(stored.size(), 3u) << stored.dump();
  EXPECT_EQ(stored[0]["text"], "Blog");
  EXPECT_EQ(stored[0]["target"], "_self") << "target with blanks";
  EXPECT_EQ(stored[1]["text"], "Docs");
  EXPECT_EQ(stored[1]["target"], "_blank");
  EXPECT_EQ(stored[2]["text"], "Secret");
  EXPECT_EQ(stored[2]["target"], "_self");
  EXPECT_EQ(stored[2]["visible"], false);
  EXPECT_EQ(site->dir().Read("cache/site_settings.json").find("alert("), std::string::npos);

  std::string home = Get(port(), "/").body;
  EXPECT_NE(home.find("href=\"/docs\""), std::string::npos);
  EXPECT_NE(home.find("href=\"https://blog.example.com\""), std::string::npos);
  EXPECT_EQ(home.find("/secret"), std::string::npos) << "hidden links are not shown";
  EXPECT_EQ(home.find("alert(1)"), std::string::npos);

  // A text of the wrong type refuses the whole body, unlike a blank text, which drops that one
  // link.
  EXPECT_EQ(Post("/api/admin/nav", {{"top_nav", {{"links", Json::array({{{"text", 5}}})}}}}).status, 400);
  EXPECT_EQ(Call(port(), root, "POST", "/api/admin/nav", "nope").status, 400);
  ASSERT_EQ(Post("/api/admin/nav", {{"top_nav", {{"links", Json::array()}}}}).status, 200);
  EXPECT_TRUE(Data("/api/admin/nav")["top_nav"]["links"].empty());
  EXPECT_EQ(Get(port(), "/").body.find("href=\"/docs\""), std::string::npos);
  EXPECT_NE(TodayLog(*site).find("\"act\":\"nav-save\""), std::string::npos);
}

TEST_P(SiteEditors, SitePages) {
  // An empty cookie jar and a wrong method together: 405 in place of 401 shows that the method is
  // checked before the session.
  EXPECT_EQ(Call(port(), CookieJar(), "PUT", "/api/admin/site-pages").status, 405) << "the method comes first";
  Json got = Data("/api/admin/site-pages?page=terms");
  EXPECT_EQ(got["content_lang"], "en");
  EXPECT_EQ(got["has_overlay"], false);
  EXPECT_EQ(got["preview_url"], "/terms?lang=en");
  EXPECT_EQ(got["stems"], Json::array({"help", "terms", "privacy", "contact", "about"}));
  EXPECT_EQ(got["tab_items"][0], (Json{{"stem", "help"}, {"label", "Help"}}));
  EXPECT_EQ(BodyJSON(Call(port(), root, "GET", "/api/admin/site-pages?page=nope"))["message"], "invalid page");

  // The frobnicate rows fix the order of the checks: with a bad page and a bad action the page is
  // reported, and the action's own message needs a valid page. The stem is lowered in case on
  // creation: Policy is posted, and policy is the name used from then on.
  struct Case {
    const char* name;
    Json body;
    int status;
    const char* message;
  } cases[] = {
      {"save without an action", {{"page", "terms"}, {"values", {{"page.title", "Our terms"}, {"page.body", "<p>Be kind.</p><script>x()</script>"}}}}, 200, "saved"},
      {"bad page", {{"action", "frobnicate"}, {"page", "nope"}}, 400, "invalid page"},
      {"bad action", {{"action", "frobnicate"}, {"page", "terms"}}, 400, "invalid action"},
      {"content language without a pack", {{"page", "terms"}, {"content_lang", "xx"}, {"values", {{"page.title", "T"}}}}, 400, "invalid language folder"},
      {"content language that climbs", {{"page", "terms"}, {"content_lang", "../../tmp"}, {"values", {{"page.title", "T"}}}}, 400, "invalid language folder"},
      {"values of the wrong shape", {{"page", "terms"}, {"values", Json::array()}}, 400, "invalid json"},
      {"delete a built-in page", {{"action", "delete_custom"}, {"page", "about"}}, 400, "not a custom page"},
      {"custom page", {{"action", "create_custom"}, {"custom_stem", "Policy"}, {"custom_label", "Policy"}}, 200, "custom_created"},
      {"reset a custom page", {{"action", "reset"}, {"page", "policy"}}, 400, "use delete_custom for custom pages"},
      {"reserved stem", {{"action", "create_custom"}, {"custom_stem", "admin"}}, 400, "page stem is reserved"},
      {"footer navigation", {{"action", "save_nav"}, {"items", Json::array({{{"stem", "terms"}, {"enabled", true}, {"label", "Rules"}, {"sort", 1}}})}}, 200, "nav_saved"},
      {"footer link to a script", {{"action", "save_nav"}, {"items", Json::array({{{"stem", "terms"}, {"url", "javascript:x"}}})}}, 400, "unsafe url scheme"},
      // What the top navigation refuses, the footer refuses too.
      {"footer link off the site", {{"action", "save_nav"}, {"items", Json::array({{{"stem", "terms"}, {"url", "//evil.example/x"}}})}}, 400, "an off-site address must start with http(s)://"},
      {"footer link off the site by backslash", {{"action", "save_nav"}, {"items", Json::array({{{"stem", "terms"}, {"url", "/\\evil.example"}}})}}, 400, "an off-site address must start with http(s)://"},
      {"compliance texts", {{"action", "save_compliance"}, {"compliance_enabled", "YES"}}, 200, "compliance_saved"},
  };
  // The rows run in order on one site. Resetting policy needs the row that created it, and the
  // checks after the loop read the terms text, the Rules label and the policy page saved here.
  for (const Case& c : cases) {
    HttpReply r = Post("/api/admin/site-pages", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.name;
  }
  Json terms = Data("/api/admin/site-pages?page=terms");
  EXPECT_EQ(terms["has_overlay"], true);
  EXPECT_EQ(terms["values"]["page.title"], "Our terms");
  EXPECT_EQ(terms["values"]["page.body"].get<std::string>().find("script"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(site->dir().Sub("cache/public_pages/xx")));
  EXPECT_FALSE(std::filesystem::exists(site->dir().Sub("cache/tmp")));
  std::string public_terms = Get(port(), "/terms").body;
  EXPECT_NE(public_terms.find("Be kind."), std::string::npos);
  EXPECT_NE(Get(port(), "/policy").body.find("Policy"), std::string::npos);
  EXPECT_NE(Get(port(), "/").body.find(">Rules<"), std::string::npos);
  EXPECT_EQ(Data("/api/admin/site-pages?page=policy")["is_custom"], true);

  HttpReply reset = Post("/api/admin/site-pages", {{"action", "reset"}, {"page", "terms"}});
  EXPECT_EQ(BodyJSON(reset)["message"], "reset");
  EXPECT_EQ(BodyJSON(reset)["data"]["has_overlay"], false);
  HttpReply gone = Post("/api/admin/site-pages", {{"action", "delete_custom"}, {"page", "policy"}});
  // The deleted page can't stay open in the editor, so the reply names where to go: terms, in the
  // content language, at the section whose id is checked at the end of this test.
  EXPECT_EQ(BodyJSON(gone)["data"]["redirect"], "/admin/site-pages?page=terms&content_lang=en#sd-sitepages-public");
  EXPECT_EQ(Get(port(), "/policy").status, 404);

  // Saving and resetting a page log its stem and language, creating and deleting a custom page log
  // its stem, and the navigation and compliance saves add neither. The closing quote in the match
  // keeps a shorter name from matching a longer one.
  std::string log = TodayLog(*site);
  for (const char* act : {"site-pages-save:terms:en", "site-pages-reset:terms:en", "site-pages-custom-create:policy",
                          "site-pages-custom-delete:policy", "site-pages-nav-save", "site-pages-compliance-save"})
    EXPECT_NE(log.find(std::string("\"act\":\"") + act + "\""), std::string::npos) << act;
  EXPECT_EQ(log.find("site-pages-save:terms:xx"), std::string::npos);

  // The editor page, also for an unknown content language (the page language instead).
  HttpReply page = Call(port(), root, "GET", "/admin/site-pages?page=help&content_lang=../x");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"sd-sitepages-public\""), std::string::npos);
  EXPECT_NE(page.body.find("compliance_gdpr_title"), std::string::npos);
}

TEST_P(SiteEditors, CustomPagesAndProjectsNeverShareAnAddress) {
  // alpha is a created project with a document folder, while Gamma is only a folder on disk. Both
  // must block a stem, so the check has to look beyond the created projects.
  site->CreateProject("alpha");
  site->dir().Write("docbase_en/alpha/project.md", "# Alpha\n");
  site->dir().Write("docbase_en/Gamma/project.md", "# Gamma, not indexed yet\n");
  // The stem is trimmed and lowered before the comparison, so "ALPHA " meets alpha, and the
  // folder's own case is ignored too, so gamma meets Gamma.
  for (const char* stem : {"alpha", "ALPHA ", "gamma"}) {
    HttpReply r = Post("/api/admin/site-pages", {{"action", "create_custom"}, {"custom_stem", stem}, {"content_lang", "en"}});
    EXPECT_EQ(r.status, 400) << stem;
    EXPECT_EQ(BodyJSON(r)["message"], "page stem is a project slug") << stem;
  }
  EXPECT_EQ(Data("/api/admin/site-pages?page=terms")["stems"].size(), 5u) << "no page was made";
  EXPECT_EQ(Get(port(), "/alpha").status, 200) << "the project keeps its page";

  // A folder added on disk after the page: the page keeps its address,
  // and the editor says so.
  ASSERT_EQ(Post("/api/admin/site-pages", {{"action", "create_custom"}, {"custom_stem", "later"}, {"custom_label", "Later page"}, {"content_lang", "en"}})
                .status,
            200);
  site->dir().Write("docbase_en/later/project.md", "# Later project\n");
  HttpReply page = Get(port(), "/later");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Later page"), std::string::npos);
  Json api = Data("/api/admin/site-pages?page=later");
  EXPECT_EQ(api["shadows_project"], "later");
  // The custom tab is found by its stem, not its position. value() supplies an empty text for tabs
  // that lack the member, which a plain lookup on a const object doesn't do.
  bool marked = false;
  for (const Json& t : api["tab_items"])
    if (t["stem"] == "later") marked = t.value("shadows_project", "") == "later";
  EXPECT_TRUE(marked) << api["tab_items"].dump();
  HttpReply editor = Call(port(), root, "GET", "/admin/site-pages?page=later");
  EXPECT_NE(editor.body.find("data-shadows-project"), std::string::npos);
  EXPECT_NE(editor.body.find("/later"), std::string::npos);
  EXPECT_EQ(Call(port(), root, "GET", "/admin/site-pages?page=terms").body.find("data-shadows-project"), std::string::npos);
  EXPECT_EQ(Data("/api/admin/site-pages?page=terms")["shadows_project"], "");
}

// Checks that the routes are wired up. The two 400 rows post an empty object and no image, so that
// status is the upload handler's refusal and counts as an answer.
TEST_P(SiteEditors, EveryRouteAnswers) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/api/admin/settings", 200},        {"GET", "/api/admin/site-pages?page=about", 200},
      {"GET", "/api/admin/themes", 200},          {"GET", "/api/admin/nav", 200},
      {"GET", "/api/admin/share", 200},           {"GET", "/api/admin/share-config", 200},
      {"GET", "/api/admin/stats", 200},           {"POST", "/api/admin/logo-upload", 400},
      {"POST", "/api/admin/favicon", 400},        {"POST", "/api/admin/favicon/clear", 200},
      {"GET", "/api/admin/comments", 200},        {"GET", "/api/admin/comments/settings", 200},
      {"GET", "/admin/settings", 200},            {"GET", "/admin/comments", 200},
      {"GET", "/admin/share", 200},               {"GET", "/admin/themes", 200},
      {"GET", "/admin/nav", 200},                 {"GET", "/admin/site-pages", 200},
      {"GET", "/admin/announcements", 200},       {"GET", "/admin/stats", 200},
  };
  for (const Case& c : cases) {
    HttpReply r = Call(port(), root, c.method, c.path, std::string(c.method) == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body.substr(0, 200);
    // A page could fail halfway through rendering and still answer 200, so the closing tag is
    // looked for as well.
    if (StartsWith(c.path, "/admin/")) {
      EXPECT_NE(r.body.find("</html>"), std::string::npos) << c.path << ": the page renders to its end";
    }
  }
}

LM_SITE_SUITE(SiteEditors);

}  // namespace
}  // namespace lm::test
