// A theme whose templates stop loading, over the real server: a save of it
// is refused and keeps the previous choice, and a restart with it chosen
// shows the site in the default theme, with the log and the back office
// naming the theme and the reason.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "manage/content_support.h"

namespace lm::test {
namespace {

class ThemeFallback : public testing::Test {
 protected:
  void SetUp() override {
    site = SignInSite();
    ASSERT_TRUE(site->ready());
    // "ocean": the default package under another id.
    std::filesystem::copy(site->dir().Sub("template/themes/default"), site->dir().Sub("template/themes/ocean"),
                          std::filesystem::copy_options::recursive);
    std::string meta = site->dir().Read("template/themes/ocean/theme.json");
    meta = ReplaceAll(meta, "\"id\": \"default\"", "\"id\": \"ocean\"");
    site->dir().Write("template/themes/ocean/theme.json", meta);
    site->dir().Write("template/themes/ocean/404.html", "{{define \"404.html\"}}ocean 404{{end}}");
    ASSERT_TRUE(site->Start()) << site->proc()->Stderr();
    root = SignedIn(site->port(), "admin", InstalledSite::kAdminPassword);
  }
  Json Saved() { return json::Parse(site->dir().Read("cache/site_settings.json")).value["template"]; }
  HttpReply Save(const Json& body) { return Call(site->port(), root, "POST", "/api/admin/themes", body.dump()); }

  std::unique_ptr<InstalledSite> site;
  CookieJar root;
};

TEST_F(ThemeFallback, ABrokenThemeIsNeverSavedAndNeverTakesTheSiteDown) {
  HttpReply chosen = Save({{"frontend_theme", "ocean"}, {"theme_color", "teal"}});
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(Saved()["frontend_theme"], "ocean");
  EXPECT_EQ(Get(site->port(), "/no-such-page").body, "ocean 404");

  // The theme's templates stop parsing.
  site->dir().Write("template/themes/ocean/404.html", "{{if}");
  HttpReply refused = Save({{"frontend_theme", "ocean"}, {"theme_color", "rose"}});
  EXPECT_EQ(refused.status, 422) << refused.body;
  std::string text = BodyJSON(refused)["message"];
  EXPECT_EQ(text.rfind("The theme \"ocean\" does not load, so the previous theme stays: ", 0), 0u) << text;
  EXPECT_NE(text.find("404.html"), std::string::npos) << text;
  EXPECT_EQ(text.find(site->path()), std::string::npos) << text;
  EXPECT_EQ(Saved()["theme_color"], "teal");
  EXPECT_EQ(Get(site->port(), "/no-such-page").body, "ocean 404") << "the loaded set still serves";

  // Restarted with the broken theme chosen: the site is up in "default".
  site->Stop();
  ASSERT_TRUE(site->Start()) << site->proc()->Stderr();
  EXPECT_EQ(Get(site->port(), "/").status, 200);
  EXPECT_EQ(Get(site->port(), "/admin/login").status, 200);
  HttpReply missing = Get(site->port(), "/no-such-page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body, "ocean 404");
  std::string log = site->proc()->Stderr();
  EXPECT_NE(log.find("theme \"ocean\" does not load, the site shows \"default\" instead: "), std::string::npos) << log;
  EXPECT_NE(log.find("404.html"), std::string::npos) << log;
  // The back office says so, in its language.
  root = SignedIn(site->port(), "admin", InstalledSite::kAdminPassword);
  Json api = BodyJSON(Call(site->port(), root, "GET", "/api/admin/themes"))["data"];
  EXPECT_EQ(api["frontend_theme"], "default");
  std::string notice = api["theme_error"];
  EXPECT_EQ(notice.rfind("The theme \"ocean\" did not load, so the site shows the default theme: ", 0), 0u) << notice;
  std::string dashboard = Call(site->port(), root, "GET", "/admin/").body;
  EXPECT_NE(dashboard.find("did not load, so the site shows the default theme"), std::string::npos);
  std::string zh = Call(site->port(), root, "GET", "/admin/themes?lang=zh-cn").body;
  EXPECT_NE(zh.find("未能加载，网站暂用默认主题"), std::string::npos);

  // Mended and chosen again, it serves and the notice is gone.
  site->dir().Write("template/themes/ocean/404.html", "{{define \"404.html\"}}ocean again{{end}}");
  ASSERT_EQ(Save({{"frontend_theme", "ocean"}}).status, 200);
  EXPECT_EQ(Get(site->port(), "/no-such-page").body, "ocean again");
  EXPECT_EQ(BodyJSON(Call(site->port(), root, "GET", "/api/admin/themes"))["data"]["theme_error"], "");
}

}  // namespace
}  // namespace lm::test
