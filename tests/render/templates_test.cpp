/*
 * Loads template sets from files and renders pages with them, checking what reaches the response.
 * Several tests write a small probe theme, load a configuration that selects it, initialise
 * languages and then call InitTemplates, so the set is built from the files and settings just
 * prepared. The probe's home page prints the whole model as JSON, which ModelOf parses back, while
 * other probe pages call template functions. The remaining tests cover an empty set, the admin
 * language cookie and the supplied default theme.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/message.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "render/themes.h"
#include "support/site_env.h"

namespace lm {
namespace {

using test::SiteEnv;

// A theme package whose pages print what they are given.
void WriteProbeTheme(const test::TempDir& dir, const std::string& id) {
  std::string base = "template/themes/" + id + "/";
  for (const char* f : {"project.html", "entry.html", "search.html", "stats.html", "frontend_theme_boot.html",
                        "frontend_seo_head.html"})
    dir.Write(base + f, std::string("probe ") + f);
  // Prints the model as JSON inside a script element, so a test can read its fields without a page
  // for each.
  dir.Write(base + "home.html", "<script type=\"application/json\">{{json .}}</script>");
  dir.Write(base + "404.html", "theme 404");
  // Fields are separated by bars. The dict call gets a pair with a number as its key and a last
  // key without a value; both are left out, so the range prints just a=1;.
  dir.Write(base + "funcs.html",
            "{{T \"site_name\"}}|{{T \"footer.link_help\"}}|{{range $k, $v := dict \"a\" 1 2 \"x\" \"b\"}}{{$k}}={{$v}};{{end}}|"
            "{{maskEmail \"alice@example.com\"}}|{{privacy \"ip\" \"10.1.2.3\"}}|{{isHexColor \"ABC\"}}");
}

Json ModelOf(const std::string& page) {
  const std::string open = "<script type=\"application/json\">";
  // The last closing tag is taken, so one inside the JSON would not cut it short.
  size_t a = page.find(open), b = page.rfind("</script>");
  EXPECT_NE(a, std::string::npos) << page;
  // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value. A
  // null Json makes the caller's comparisons fail without parsing text that is not there.
  if (a == std::string::npos || b == std::string::npos) return Json();
  return Json::parse(page.substr(a + open.size(), b - a - open.size()));
}

class TemplateSet : public SiteEnv {};

TEST_F(TemplateSet, ModelFieldsReachTheTemplates) {
  WriteProbeTheme(dir_, "probe");
  LoadConfigJSON(R"({"app": {"name": "Acme Changelogs", "description": "All Acme releases"},
    "language": {"default": "en", "allow_switch": true},
    "template": {"frontend_theme": "probe", "theme_color": "#0D9488"}})");
  InitLanguages();
  // An Error is true when it holds a failure, so this stops the test if loading failed.
  ASSERT_FALSE(InitTemplates(""));

  // The query picks Chinese over the configured English default, so the language fields, the
  // labels and the cookie all have to follow the request.
  auto r = http::Request::Make("GET", "/search?ok=1&page=2&lang=zh-cn");
  http::Response w;
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = "Probe";
  td.ContentHTML = "<p>body</p>";
  td.Extra["page_stem"] = "help";
  RenderTemplateR(w, r, "home.html", td);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.header.Get("Set-Cookie").find("lm_lang=zh-cn"), std::string::npos);

  Json m = ModelOf(w.body);
  EXPECT_EQ(m["Title"], "Probe");
  EXPECT_EQ(m["SiteName"], "Acme Changelogs");
  EXPECT_EQ(m["Description"], "All Acme releases");
  EXPECT_EQ(m["Lang"], "zh-cn");
  EXPECT_EQ(m["LangTag"], "zh-CN");
  EXPECT_EQ(m["Version"], "3.61.5");
  EXPECT_EQ(m["ProductCode"], "lumeret");
  EXPECT_EQ(m["FrontendTheme"], "probe");
  EXPECT_EQ(m["FrontendTplDir"], "/template/themes/probe");
  EXPECT_EQ(m["AdminTplDir"], "/template/admin");
  EXPECT_EQ(m["StaticDir"], "/static");
  EXPECT_EQ(m["ThemeColor"], "#0d9488");
  EXPECT_EQ(m["ThemeColorCustom"], true);
  EXPECT_EQ(m["ThemeAccent"]["Accent"], "#0d9488");
  EXPECT_EQ(m["CoverStyle"], "accent");
  EXPECT_EQ(m["LogoType"], "text");
  EXPECT_EQ(m["LogoIconSize"], 28);
  EXPECT_EQ(m["FaviconHref"], "/favicon.ico");
  EXPECT_EQ(m["FaviconType"], "image/x-icon");
  EXPECT_EQ(m["FooterShowDevVersion"], true);
  EXPECT_EQ(m["ShowCookieConsent"], false);
  EXPECT_EQ(m["ContentHTML"], "<p>body</p>");
  EXPECT_EQ(m["Extra"]["page_stem"], "help");
  EXPECT_TRUE(m["AdminPerms"].is_object());
  // Footer: the announcements link right after help, labels in the page language.
  ASSERT_GE(m["FooterNavLinks"].size(), 6u);
  EXPECT_EQ(m["FooterNavLinks"][0]["Stem"], "help");
  EXPECT_EQ(m["FooterNavLinks"][0]["Label"], "帮助");
  EXPECT_EQ(m["FooterNavLinks"][1]["Stem"], "announcements");
  EXPECT_EQ(m["FooterNavLinks"][1]["URL"], "/announcements");
  // Switcher: both packs, links keep "page", drop "ok", replace "lang".
  EXPECT_EQ(m["LangSwitcherShow"], true);
  EXPECT_EQ(m["LangSwitcherCurrent"], "zh-cn");
  EXPECT_EQ(m["LangSwitcherCookieName"], "lm_lang");
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(m["LangSwitcherOptions"].size(), 2u);
  EXPECT_EQ(m["LangSwitcherOptions"][0]["Folder"], "en");
  EXPECT_EQ(m["LangSwitcherOptions"][0]["URL"], "/search?lang=en&page=2");
  EXPECT_EQ(m["LangSwitcherOptions"][0]["Active"], false);
  EXPECT_EQ(m["LangSwitcherOptions"][1]["Active"], true);
}

TEST_F(TemplateSet, FunctionsSeeThePageLanguage) {
  WriteProbeTheme(dir_, "probe");
  LoadConfigJSON(R"({"app": {"name": "Acme"}, "template": {"frontend_theme": "probe"}})");
  InitLanguages();
  ASSERT_FALSE(InitTemplates(""));
  TemplateData td = BaseTemplateData();
  // Changed after the model was built, so the Chinese label shows that T takes the language from
  // the model at render time.
  td.Lang = "zh-cn";
  http::Response w;
  RenderTemplate(w, "funcs.html", td);
  // Compares everything before the privacy span exactly; the span and the field after it are
  // checked by their parts below.
  EXPECT_EQ(w.body.substr(0, w.body.find("|<span")),
            "Acme|帮助|a=1;|al***@ex***.com") << w.body;
  EXPECT_NE(w.body.find("qv-privacy--ip"), std::string::npos);
  EXPECT_NE(w.body.find("10.***.***.3"), std::string::npos);
  EXPECT_TRUE(w.body.size() > 4 && w.body.substr(w.body.size() - 4) == "true") << w.body;
}

TEST_F(TemplateSet, CountPhrasesTakeTheSingularForOne) {
  WriteProbeTheme(dir_, "probe");
  // Tn chooses the phrase and printf puts the number in. The count may also be a string, and a
  // missing key comes back as itself.
  dir_.Write("template/themes/probe/counts.html",
             "{{printf (Tn \"search.results_count\" 1) 1}}|{{printf (Tn \"search.results_count\" 2) 2}}|"
             "{{printf (Tn \"search.results_count\" 0) 0}}|{{printf (Tn \"home.n_updates\" \"1\") 1}}|"
             "{{Tn \"no.such.count\" 1}}");
  LoadConfigJSON(R"({"template": {"frontend_theme": "probe"}})");
  InitLanguages();
  ASSERT_FALSE(InitTemplates(""));
  struct Case {
    const char* lang;
    const char* want;
  } cases[] = {
      {"en", "1 result|2 results|0 results|1 update|no.such.count"},
      {"zh-cn", "共 1 条结果|共 2 条结果|共 0 条结果|1 条更新|no.such.count"},
  };
  // Both languages are rendered from the same loaded set; the language in the model is what
  // differs. The Chinese wording is the same for each count.
  for (const Case& c : cases) {
    TemplateData td = BaseTemplateData();
    td.Lang = c.lang;
    http::Response w;
    RenderTemplate(w, "counts.html", td);
    EXPECT_EQ(w.body, c.want) << c.lang;
  }
}

TEST_F(TemplateSet, ThemeFileOverridesAdminFile) {
  WriteProbeTheme(dir_, "probe");
  // This name exists in both directories, and the theme's copy must win. The admin page below has
  // no theme copy, so it is served from the admin directory.
  dir_.Write("template/admin/404.html", "admin 404");
  dir_.Write("template/admin/admin_only.html", "admin page");
  LoadConfigJSON(R"({"template": {"frontend_theme": "probe"}})");
  InitLanguages();
  ASSERT_FALSE(InitTemplates(""));
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"404.html", "theme 404"}, {"admin_only.html", "admin page"}, {"no_such.html", ""}};
  for (const auto& c : cases) {
    http::Response w;
    RenderTemplate(w, c.name, BaseTemplateData());
    // A name with no template still gives 200, with an empty body.
    EXPECT_EQ(w.status(), 200) << c.name;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8") << c.name;
    EXPECT_EQ(w.body, c.want) << c.name;
  }
}

TEST_F(TemplateSet, ReloadErrorKeepsThePreviousSet) {
  WriteProbeTheme(dir_, "probe");
  LoadConfigJSON(R"({"template": {"frontend_theme": "probe"}})");
  InitLanguages();
  ASSERT_FALSE(InitTemplates(""));
  // Breaks the syntax of a file that has already been loaded, so the reload fails on it and must
  // name it.
  dir_.Write("template/themes/probe/404.html", "broken {{if}");
  Error err = ReloadTemplates();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("404.html"), std::string::npos) << err.message();
  http::Response w;
  RenderTemplate(w, "404.html", BaseTemplateData());
  // Still the text loaded at first, although the file on disk has changed: a failed reload
  // replaces nothing.
  EXPECT_EQ(w.body, "theme 404");
}

TEST_F(TemplateSet, NoFilesMeansTemplatesNotLoaded) {
  // The two placeholder files make the directories exist without a template in them.
  dir_.Write("empty/admin/.keep", "");
  dir_.Write("empty/themes/.keep", "");
  LoadConfigJSON(R"({"template": {"admin_path": "./empty/admin", "themes_dir": "./empty/themes"}})");
  InitLanguages();
  // An empty set is not an error at this point; it shows in TemplatesLoaded and in the 500 answer
  // when a page is rendered.
  EXPECT_FALSE(InitTemplates(""));
  EXPECT_FALSE(TemplatesLoaded());
  auto r = http::Request::Make("GET", "/");
  http::Response w;
  RenderTemplateR(w, r, "home.html", BaseTemplateDataFromRequest(r));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "templates not loaded\n");
}

TEST_F(TemplateSet, AdminPathsSetTheAdminLanguageCookie) {
  LoadConfigJSON(R"({"language": {"default": "en", "allow_switch": true}})");
  InitLanguages();
  ASSERT_FALSE(InitTemplates(""));
  // The /admin path selects the cookie lm_admin_lang, where the /search request above got lm_lang.
  auto r = http::Request::Make("GET", "/admin/settings?lang=zh-cn");
  http::Response w;
  RenderTemplateR(w, r, "404.html", BaseTemplateDataFromRequest(r));
  EXPECT_NE(w.header.Get("Set-Cookie").find("lm_admin_lang=zh-cn"), std::string::npos) << w.header.Get("Set-Cookie");
}

// Every page of the supplied default theme runs to its end with a real
// page model, in both languages.
TEST_F(TemplateSet, DefaultThemePagesRenderCompletely) {
  LoadConfigJSON(R"({"app": {"name": "Acme Changelogs"}, "language": {"default": "en", "allow_switch": true}})");
  InitLanguages();
  ASSERT_FALSE(InitTemplates(""));
  ASSERT_FALSE(ValidateThemePackage("default"));
  for (const char* lang : {"en", "zh-cn"}) {
    for (const char* page : {"home.html", "project.html", "entry.html", "search.html", "stats.html", "404.html",
                             "static_page.html", "announcements_list.html", "announcement_detail.html"}) {
      auto r = http::Request::Make("GET", std::string("/x?lang=") + lang);
      TemplateData td = BaseTemplateDataFromRequest(r);
      // Markup in the title has to come out escaped; the raw text is searched for below.
      td.Title = "Title <b>";
      td.ContentHTML = "<p>Body</p>";
      td.Extra["announcement_detail"] = Json{{"ID", 1}, {"Title", "T"}, {"PublishedAtDisplay", "2026-01-01 10:00"}};
      http::Response w;
      RenderTemplateR(w, r, page, td);
      EXPECT_EQ(w.status(), 200) << page;
      // The closing tag and its line break are exactly 8 bytes. A page that stops midway would not
      // end with them, even though its status could still be 200.
      std::string tail = w.body.size() > 8 ? w.body.substr(w.body.size() - 8) : w.body;
      EXPECT_EQ(tail, "</html>\n") << lang << " " << page << " stopped early:\n" << w.body.substr(w.body.size() > 300 ? w.body.size() - 300 : 0);
      EXPECT_EQ(w.body.find("Title <b>"), std::string::npos) << page;
    }
  }
}

}  // namespace
}  // namespace lm
