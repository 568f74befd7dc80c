/*
 * Exercises the model that pages are rendered from: logo and footer settings, theme colours, the
 * language switcher and the admin flag. Tests typically load a JSON configuration, initialise
 * languages, then build the model without a request (BaseTemplateData) or with one
 * (BaseTemplateDataFromRequest) and read its fields. The request adds what depends on the URL and
 * cookies, such as the page language, the switcher links and the result of the admin shell hook.
 * The last test checks that the site-wide part, though kept between calls, follows several kinds
 * of settings writes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <iostream>

#include "config/footer_nav.h"
#include "config/site_settings.h"
#include "core/content_generation.h"
#include "http/message.h"
#include "render/compliance.h"
#include "render/page_model.h"
#include "support/site_env.h"

namespace lm {
namespace {

using test::SiteEnv;

class PageModel : public SiteEnv {};

TEST(FooterLinks, AnnouncementsFollowEveryHelpLink) {
  // Joins the stems with commas so that one string comparison checks both the order and the number
  // of links.
  auto stems = [](const std::vector<FooterNavLink>& links) {
    std::string s;
    for (const auto& l : links) s += l.Stem + ",";
    return s;
  };
  // The link is added after each help entry, even a second one, and goes first when there is none,
  // also in an empty list.
  struct Case {
    std::vector<std::string> in;
    const char* want;
  } cases[] = {
      {{"help", "terms"}, "help,announcements,terms,"},
      {{"terms", "about"}, "announcements,terms,about,"},
      {{"help", "terms", "help"}, "help,announcements,terms,help,announcements,"},
      {{}, "announcements,"},
  };
  for (const auto& c : cases) {
    std::vector<FooterNavLink> links;
    for (const auto& s : c.in) links.push_back({s, s, "/" + s, false});
    auto out = injectAnnouncementsFooterLink("xx", links);
    EXPECT_EQ(stems(out), c.want);
    // A language without the key gets the English word.
    for (const auto& l : out)
      if (l.Stem == "announcements") {
        EXPECT_EQ(l.Label, "Announcements");
      }
  }
}

TEST_F(PageModel, LogoAndFooterSettings) {
  // Sizes of zero or below take the defaults, 28 for the icon and 16 for the font. Others are
  // clamped, to 16..48 and 12..36, so icon sizes 10 and 60 become 16 and 48. The logo is a picture
  // when the type is image in lower case and the path is not empty; the path is trimmed and the
  // text becomes the site name. Otherwise it is text, and an empty text also falls back to the
  // site name.
  struct Case {
    const char* app;
    int64_t icon, font;
    const char* type;
    const char* text;
    const char* url;
    bool dev;
  } cases[] = {
      {R"("logo_icon_size": 0, "logo_font_size": -1, "logo": "Acme")", 28, 16, "text", "Acme", "", true},
      {R"("logo_icon_size": 10, "logo_font_size": 5, "footer_show_dev_version": false, "logo": "Acme")", 16, 12, "text", "Acme", "", false},
      {R"("logo_icon_size": 60, "logo_font_size": 40, "logo": "Acme Docs")", 48, 36, "text", "Acme Docs", "", true},
      {R"("logo_type": "Image", "logo": "/cache/logo/a.png")", 28, 16, "text", "/cache/logo/a.png", "", true},
      {R"("logo_type": "image", "logo": "")", 28, 16, "text", "Acme", "", true},
      {R"("logo_type": "image", "logo": " /cache/logo/a.png ")", 28, 16, "image", "Acme", "/cache/logo/a.png", true},
  };
  for (const auto& c : cases) {
    // The store and the settings file are both cleared so that nothing one row set can reach the
    // next.
    ResetConfigStoreForTest();
    std::remove(dir_.Sub("cache/site_settings.json").c_str());
    LoadConfigJSON(std::string(R"({"app": {"name": "Acme", )") + c.app + "}}");
    InitLanguages();
    TemplateData td = BaseTemplateData();
    EXPECT_EQ(td.LogoIconSize, c.icon) << c.app;
    EXPECT_EQ(td.LogoFontSize, c.font) << c.app;
    EXPECT_EQ(td.LogoType, c.type) << c.app;
    EXPECT_EQ(td.LogoText, c.text) << c.app;
    EXPECT_EQ(td.LogoURL, c.url) << c.app;
    EXPECT_EQ(td.FooterShowDevVersion, c.dev) << c.app;
  }
}

TEST_F(PageModel, WithoutConfigurationDefaultsHold) {
  InitLanguages();
  TemplateData td = BaseTemplateData();
  EXPECT_TRUE(td.FooterShowDevVersion);
  EXPECT_EQ(td.LogoIcon, "bx-news");
  EXPECT_EQ(td.LogoIconColor, "#2563eb");
  EXPECT_EQ(td.FrontendTheme, "default");
  EXPECT_EQ(td.ThemeColor, "blue");
  EXPECT_FALSE(td.ThemeColorCustom);
  EXPECT_EQ(td.Lang, "en");
  EXPECT_TRUE(td.TopNavLinks.empty());
  EXPECT_TRUE(td.NavPublicAnnouncements.empty());
}

TEST_F(PageModel, LanguageSwitchLinks) {
  LoadConfigJSON(R"({"language": {"default": "en", "allow_switch": true}})");
  InitLanguages();
  // The parameters ok, id and flash are dropped, lang is replaced, and page and q stay.
  struct Case {
    const char* target;
    const char* want_en;
  } cases[] = {
      {"/search?ok=1&page=2&lang=zh-cn", "/search?lang=en&page=2"},
      {"/?id=3&flash=x&q=a+b", "/?lang=en&q=a+b"},
      {"//evil.example/x", "/evil.example/x?lang=en"},
      {"/%5Cevil.example/x", "/evil.example/x?lang=en"},
  };
  for (const auto& c : cases) {
    auto r = http::Request::Make("GET", c.target);
    TemplateData td = BaseTemplateDataFromRequest(r);
    ASSERT_TRUE(td.LangSwitcherShow) << c.target;
    ASSERT_EQ(td.LangSwitcherOptions.size(), 2u);
    EXPECT_EQ(td.LangSwitcherOptions[0].URL, c.want_en) << c.target;
    EXPECT_EQ(td.LangSwitcherOptions[0].Label, "English");
    // A link starting with two slashes would lead the browser to another host, so the second slash
    // or encoded backslash must be gone from the path.
    EXPECT_FALSE(td.LangSwitcherOptions[0].URL.rfind("//", 0) == 0);
  }
  // Without a request there is no path or query to keep, so the link goes to the front page.
  EXPECT_EQ(buildLangSwitchURL(nullptr, "en"), "/?lang=en");
}

TEST_F(PageModel, OnePackHidesTheSwitcher) {
  // The only pack in this directory, so there is nothing to switch to although switching is
  // allowed.
  dir_.Write("onepack/en/common.json", R"({"lang.pack.label": "English"})");
  LoadConfigJSON(R"({"language": {"default": "en", "allow_switch": true, "path": "./onepack"}})");
  InitI18n("./onepack", "en");
  auto r = http::Request::Make("GET", "/admin/stats");
  TemplateData td = BaseTemplateDataFromRequest(r);
  EXPECT_FALSE(td.LangSwitcherShow);
  // The cookie name follows the /admin path even while the switcher is hidden.
  EXPECT_EQ(td.LangSwitcherCookieName, "lm_admin_lang");
}

TEST_F(PageModel, SwitchingNotAllowedHidesTheSwitcher) {
  LoadConfigJSON(R"({"language": {"default": "en", "allow_switch": false}})");
  InitLanguages();
  auto r = http::Request::Make("GET", "/?lang=zh-cn");
  TemplateData td = BaseTemplateDataFromRequest(r);
  EXPECT_FALSE(td.LangSwitcherShow);
  EXPECT_EQ(td.Lang, "zh-cn");  // the query still chooses the page language
}

// A hex colour counts as custom and is lower-cased, a known name is kept, and an unknown one falls
// back to blue.
TEST_F(PageModel, ThemeColours) {
  struct Case {
    const char* color;
    bool custom;
    const char* want;
  } cases[] = {{"#0D9488", true, "#0d9488"}, {"teal", false, "teal"}, {"nope", false, "blue"}};
  for (const auto& c : cases) {
    ResetConfigStoreForTest();
    std::remove(dir_.Sub("cache/site_settings.json").c_str());
    LoadConfigJSON(std::string(R"({"template": {"theme_colors": {"default": ")") + c.color + R"("}}})");
    InitLanguages();
    TemplateData td = BaseTemplateData();
    EXPECT_EQ(td.ThemeColorCustom, c.custom) << c.color;
    EXPECT_EQ(td.ThemeColor, c.want) << c.color;
    // A named colour leaves the derived accent empty.
    EXPECT_EQ(td.ThemeAccent.Accent, c.custom ? c.want : "") << c.color;
  }
}

TEST_F(PageModel, AdminShellHookRunsOnRequestModels) {
  InitLanguages();
  // The hook needs a request to look at, so the model built without one stays non-admin below.
  SetAdminShellHook([](const http::Request& r, TemplateData& td) {
    td.IsAdmin = r.CookieValue("lm_uid").has_value();
  });
  auto r = http::Request::Make("GET", "/");
  r.header.Set("Cookie", "lm_uid=1");
  EXPECT_TRUE(BaseTemplateDataFromRequest(r).IsAdmin);
  EXPECT_FALSE(BaseTemplateData().IsAdmin);
  // The hook would stay set after this test and change the models that later tests build.
  SetAdminShellHook(nullptr);
  EXPECT_FALSE(BaseTemplateDataFromRequest(r).IsAdmin);
}

// The site-wide part is kept between requests: every writer of what it shows
// must make the next model show the change, and reading must not count as a
// change.
TEST_F(PageModel, KeptModelFollowsEveryWriter) {
  LoadConfigJSON(R"({"app": {"name": "Acme"}})");
  InitLanguages();
  auto r = http::Request::Make("GET", "/?lang=en");
  EXPECT_EQ(BaseTemplateDataFromRequest(r).SiteName, "Acme");
  // Read after the first model is built, so that just the repeated builds below are measured.
  const uint64_t gen = ContentGeneration();
  for (int i = 0; i < 3; ++i) {
    (void)BaseTemplateData();
    (void)BaseTemplateDataFromRequest(r);
  }
  EXPECT_EQ(ContentGeneration(), gen) << "building a page model changed the content generation";

  // Rows run in order on the same store, so each must write something the earlier rows left alone.
  struct Case {
    const char* what;
    std::function<Error()> write;
    std::function<bool(const TemplateData&)> shows;
  } cases[] = {
      {"site name",
       [] {
         return UpdateSiteSettings([](Config& c) {
           c.app.name = "Beta Docs";
           return Error();
         });
       },
       [](const TemplateData& td) { return td.SiteName == "Beta Docs"; }},
      {"top navigation",
       [] { return SaveTopNavLinks({{"Docs", "/docs", "", 1, true, "_self"}}); },
       [](const TemplateData& td) { return td.TopNavLinks.size() == 1 && td.TopNavLinks[0].Text == "Docs"; }},
      {"footer navigation",
       [] { return SaveSitePagesNav({{"help", true, "Get help", "", 1}}); },
       [](const TemplateData& td) {
         for (const auto& l : td.FooterNavLinks)
           if (l.Stem == "help") return l.Label == "Get help";
         return false;
       }},
      {"compliance texts",
       [] { return SaveComplianceSettings(true, "", "GDPR", "g", "", "CCPA", "c", "Cookies here", "We use cookies."); },
       [](const TemplateData& td) { return td.ShowCookieConsent && td.CookieConsentTitle == "Cookies here"; }},
  };
  for (const auto& c : cases) {
    // Without this check, a field that already had the value would pass even if the write did
    // nothing. It also builds a model from before the write, which gives a stale copy the chance
    // to show up.
    EXPECT_FALSE(c.shows(BaseTemplateDataFromRequest(r))) << c.what << " shows before the write";
    // An Error is true when it holds a failure, so false means the write succeeded.
    ASSERT_FALSE(c.write()) << c.what;
    EXPECT_TRUE(c.shows(BaseTemplateDataFromRequest(r))) << c.what << " missing after the write";
    EXPECT_TRUE(c.shows(BaseTemplateData())) << c.what << " missing from the default-language model";
  }
}

}  // namespace
}  // namespace lm
