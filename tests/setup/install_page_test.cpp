// The install page with its markers, the read-only install APIs and the
// restart-required page.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/strings.h"
#include "setup/handlers.h"
#include "setup_fixture.h"

namespace lm::test {
namespace {

// Calls the install page, restart page and read-only API handlers directly and compares their
// status, headers and body. SetUp provides an English and a Chinese pack but no page and no
// marker, so a test adds these with Page and MarkInstalled and can watch the answer change. The
// order inside a test matters, since the marker file and the process-wide database opened by
// InitDB decide between the wizard, the restart page and a redirect.
class InstallPageTest : public SetupDirTest {
 protected:
  InstallPageTest() { copy_supplied_ = false; }
  void SetUp() override {
    SetupDirTest::SetUp();
    dir.Write("language/en/common.json", "{}");
    // The text "t" holds a closing script tag and an ampersand, which would break out of the
    // page's script if they were written there unescaped.
    dir.Write("language/en/install.json", R"({"lang.label":"English","t":"</script><b>&"})");
    dir.Write("language/zh-cn/common.json", "{}");
    dir.Write("language/zh-cn/install.json", R"({"lang.label":"简体中文"})");
  }
  void Page(const std::string& body) { dir.Write("install/index.html", body); }
  void MarkInstalled() { dir.Write("cache/install.lock", "x\n"); }
};

// A marker is the comment together with the empty value behind it, and both are replaced, so the
// page stays valid script even before it is filled. The second language marker must survive, which
// shows that one occurrence is filled.
TEST_F(InstallPageTest, FillsTheFourMarkersOnceEachAsScriptSafeJSON) {
  Page(
      "A=/*__KT_INSTALL_I18N__*/{};B=/*__KT_INSTALL_I18N_EN__*/{};C=/*__KT_INSTALL_LANGS__*/[];"
      "D=/*__KT_INSTALL_LANG__*/\"\";again=/*__KT_INSTALL_LANG__*/\"\"");
  // A path below /install gets the same page. "zh" is mapped to "zh-cn" before it reaches the
  // marker, the bundle and the cookie.
  auto w = Call(HandleInstallPage, "GET", "/install/step/2?lang=zh");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body,
            "A={\"lang.label\":\"简体中文\"};"
            "B={\"lang.label\":\"English\",\"t\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\"};"
            "C=[{\"code\":\"en\",\"label\":\"English\"},{\"code\":\"zh-cn\",\"label\":\"简体中文\"}];"
            "D=\"zh-cn\";again=/*__KT_INSTALL_LANG__*/\"\"");
  EXPECT_EQ(w.header.Get("Set-Cookie"), "lm_install_lang=zh-cn; Path=/; Max-Age=31536000; SameSite=Lax");
}

// The cookie is set only when the requested language has a pack: "en-US" stores "en", while "fr"
// reaches the language marker but leaves no cookie. A path is no code and ends at the default "en"
// in both markers.
TEST_F(InstallPageTest, LanguageFromQueryEvenWithoutPackButNeverAPath) {
  Page("/*__KT_INSTALL_I18N__*/{}|/*__KT_INSTALL_LANG__*/\"\"");
  struct Case {
    const char* target;
    const char* want_body;
    const char* want_cookie;
  } cases[] = {
      {"/install?lang=en-US", "{\"lang.label\":\"English\",\"t\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\"}|\"en\"",
       "lm_install_lang=en; Path=/; Max-Age=31536000; SameSite=Lax"},
      // No "fr" pack: the language marker says fr, the bundle falls back.
      {"/install?lang=fr", "{\"lang.label\":\"English\",\"t\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\"}|\"fr\"", ""},
      {"/install?lang=../../etc", "{\"lang.label\":\"English\",\"t\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\"}|\"en\"", ""},
  };
  for (const Case& c : cases) {
    auto w = Call(HandleInstallPage, "GET", c.target);
    EXPECT_EQ(w.body, c.want_body) << c.target;
    EXPECT_EQ(w.header.Get("Set-Cookie"), c.want_cookie) << c.target;
  }
}

TEST_F(InstallPageTest, MissingPageInstalledSiteAndRestartGate) {
  // Asked before the page is written, since the marker set further down would change the answer.
  auto missing = Call(HandleInstallPage, "GET", "/install");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body, "Install page not found\n");

  Page("page");
  MarkInstalled();
  // Installed, and this process never opened a database: the restart page.
  auto gate = Call(HandleInstallPage, "GET", "/install/x");
  EXPECT_EQ(gate.status(), 503);
  // The page describes a passing state, so a browser must not show a stored copy after the
  // restart.
  EXPECT_EQ(gate.header.Get("Cache-Control"), "no-store");

  Config cfg = DefaultConfig();
  cfg.database.sqlite3.database = dir.Sub("data/t.db");
  // Opening the process's database is the one thing that changes between the 503 above and the
  // redirect below; the marker and page stay as they were.
  ASSERT_TRUE(InitDB(cfg).ok());
  auto redirect = Call(HandleInstallPage, "GET", "/install");
  EXPECT_EQ(redirect.status(), 302);
  EXPECT_EQ(redirect.header.Get("Location"), "/");
}

// The marker is asked for on every request and a present one is trusted
// for a while; a new one shows at once, and another working directory (a
// second site in one process) never takes over what was seen in the first.
TEST_F(InstallPageTest, InstallMarkerShowsAtOnceAndBelongsToItsDirectory) {
  EXPECT_FALSE(IsInstalled());
  MarkInstalled();
  // The answer was "not installed" a moment ago, so this fails if a missing marker were
  // remembered.
  EXPECT_TRUE(IsInstalled());
  TempDir other;
  {
    // The marker is looked up relative to the current directory. The guard's scope ends at the
    // brace, which returns the process to the first directory for the last check.
    ScopedChdir cd(other.path());
    EXPECT_FALSE(IsInstalled());
  }
  // Looking into the other directory must not have replaced what is known about the first.
  EXPECT_TRUE(IsInstalled());
}

// The install cookie wins over the site's "lang" cookie: with "en-US" in the first and "zh" in the
// second the page is English. A value that is no code, such as "<x>", gives the default.
TEST_F(InstallPageTest, RestartPageLanguageFromCookies) {
  struct Case {
    const char* cookie;
    const char* want_lang;
    const char* want_text;
  } cases[] = {
      {"", "lang=\"en\"", "Restart Required"},
      {"lm_install_lang=zh", "lang=\"zh-CN\"", "需要重启服务"},
      {"lang=zh-cn", "lang=\"zh-CN\"", "我知道了"},
      {"lm_install_lang=en-US; lang=zh", "lang=\"en\"", "Got it"},
      {"lm_install_lang=fr", "lang=\"fr\"", "需要重启服务"},  // not English: the Chinese texts
      {"lm_install_lang=<x>", "lang=\"en\"", "Restart Required"},
  };
  for (const Case& c : cases) {
    auto w = Call(ServeInstallRestartRequired, "GET", "/", "", {{"Cookie", c.cookie}});
    EXPECT_EQ(w.status(), 503) << c.cookie;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(w.body.find(c.want_lang), std::string::npos) << c.cookie;
    EXPECT_NE(w.body.find(c.want_text), std::string::npos) << c.cookie;
  }
  auto en = Call(ServeInstallRestartRequired, "GET", "/");
  // Pins the place where one paragraph of the message ends and the next begins, as line breaks in
  // HTML.
  EXPECT_NE(en.body.find("after restart).<br><br>Please stop"), std::string::npos);
}

TEST_F(InstallPageTest, VersionStatusCheckAndTermsAPIs) {
  auto version = Call(HandleInstallVersionAPI, "GET", "/api/install/version");
  ASSERT_EQ(version.status(), 200);
  auto v = json::Parse(version.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value["message"], "ok");
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.value["data"].items()) keys.push_back(k);
  // The list is not alphabetical, so the comparison also fixes the order in which the fields are
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"product_name", "product_code", "version", "release_time", "brand_name",
                                            "brand_team", "brand_url", "brand_host", "default_locale", "generator",
                                            "copyright_meta"}));
  EXPECT_EQ(v.value["data"]["version"], "3.61.5");

  // Sends a new request on each use, so the state before and after the marker can be read with the
  // same expression.
  auto status = [] { return json::Parse(Call(HandleInstallStatusAPI, "GET", "/api/install/status").body).value; };
  EXPECT_EQ(status()["data"]["installed"], false);
  // This endpoint answers DELETE and POST alike, unlike the handlers in the loop below, which
  // refuse anything tried there but GET.
  EXPECT_EQ(Call(HandleCheckInstall, "DELETE", "/api/install/check").body, "{\"success\":true,\"installed\":false}\n");
  MarkInstalled();
  EXPECT_EQ(status()["data"]["installed"], true);
  EXPECT_EQ(Call(HandleCheckInstall, "POST", "/api/install/check").body, "{\"success\":true,\"installed\":true}\n");
  for (auto h : {HandleInstallVersionAPI, HandleInstallStatusAPI, HandleInstallTermsAPI}) {
    // The handler is passed in directly, so the path plays no part and a single dummy one serves
    // all three.
    auto w = Call(h, "POST", "/api/install/x");
    EXPECT_EQ(w.status(), 405);
    EXPECT_EQ(w.body, "{\"success\":false,\"error_code\":405,\"message\":\"GET only\"}\n");
  }

  // The fixture copies no agreement, so this is the case of a file that cannot be read: a 500 with
  // a message, not an empty text.
  auto missing = Call(HandleInstallTermsAPI, "GET", "/api/install/terms");
  EXPECT_EQ(missing.status(), 500);
  EXPECT_NE(missing.body.find("unable to read product agreement"), std::string::npos);
  dir.Write("install/product_agreement.md", "# 协议\n正文");
  dir.Write("install/product_agreement_en.md", "# Terms <x>");
  // The content is the Markdown source, not HTML: the heading mark is kept and the line break
  // appears as \n inside the JSON string.
  EXPECT_EQ(Call(HandleInstallTermsAPI, "GET", "/api/install/terms?lang=zh-cn").body,
            "{\"success\":true,\"data\":{\"content\":\"# 协议\\n正文\"},\"message\":\"ok\"}\n");
  // No lang: the brand's default language ("en").
  EXPECT_NE(Call(HandleInstallTermsAPI, "GET", "/api/install/terms").body.find("# Terms \\u003cx\\u003e"), std::string::npos);
}

}  // namespace
}  // namespace lm::test
