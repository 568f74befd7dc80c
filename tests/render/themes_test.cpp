/*
 * Checks how the site finds, lists, chooses and applies frontend themes, working on real folders
 * under template/themes. A theme package is a folder with the required page files and an optional
 * theme.json descriptor; Package() writes one, config JSON selects one, and the resolvers answer
 * with an id that can be served, falling back when the wanted one cannot. Config, template set and
 * disk settle time are state shared between calls, so the tests set them up before they ask.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "http/message.h"

#include "render/templates.h"
#include "render/themes.h"
#include "support/site_env.h"

namespace lm {
namespace {

using test::SiteEnv;

class Themes : public SiteEnv {
 protected:
  // The page files hold just "x", because completeness is judged by which files exist. With
  // complete = false one required file is left out, which makes the package unusable; with an
  // empty descriptor no theme.json is written and the folder name serves as the id.
  void Package(const std::string& folder, const std::string& descriptor = "", bool complete = true) {
    for (const auto& f : requiredThemeFiles)
      if (complete || f != "frontend_seo_head.html") dir_.Write("template/themes/" + folder + "/" + f, "x");
    if (!descriptor.empty()) dir_.Write("template/themes/" + folder + "/theme.json", descriptor);
  }
};

TEST_F(Themes, IDsAndPaths) {
  EXPECT_TRUE(IsThemeID("default"));
  EXPECT_TRUE(IsThemeID(std::string(64, 'a')));
  EXPECT_FALSE(IsThemeID(std::string(65, 'a')));
  EXPECT_FALSE(IsThemeID("-x"));
  EXPECT_FALSE(IsThemeID("../x"));
  // A refused id never becomes part of a path: both functions answer with the default folder, so
  // "../x" cannot climb out of the themes root.
  EXPECT_EQ(ThemeDiskPath("../x"), "template/themes/default");
  EXPECT_EQ(ThemeURLPrefix("../x"), "/template/themes/default");
  EXPECT_EQ(ThemeURLPrefix(" sea "), "/template/themes/sea");
  EXPECT_EQ(AdminTemplateDir(), "template/admin");
  EXPECT_EQ(ActiveFrontendThemeID(), "default");
}

TEST_F(Themes, ThemesRootRules) {
  dir_.Write("template/blog/x", "");
  dir_.Write("alt/themes/.keep", "");
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {R"("themes_dir": "./alt/themes/")", "alt/themes"},
      {R"("themes_dir": "", "path": "./template/themes")", "template/themes"},
      {R"("themes_dir": "", "path": "./template/admin")", "template/themes"},
      {R"("themes_dir": "", "path": "./template/blog")", "template/themes"},
      {R"("themes_dir": "", "path": "./alt/blog")", "alt/themes"},
  };
  // themes_dir wins when set, without its leading "./" and trailing slash. When it is empty the
  // root is derived from path: one that ends in themes is taken as it is, otherwise its last part
  // is replaced, so ./alt/blog gives alt/themes.
  for (const auto& c : cases) {
    // Store and saved settings file both go before the load, so that the result depends on this
    // case's JSON alone.
    ResetConfigStoreForTest();
    std::remove(dir_.Sub("cache/site_settings.json").c_str());
    LoadConfigJSON(std::string(R"({"template": {)") + c.tmpl + "}}");
    EXPECT_EQ(ThemesDir(), c.want) << c.tmpl;
  }
}

TEST_F(Themes, CatalogueAndResolution) {
  // Of these four colours two survive: ids are case-sensitive, so "Ocean" and "ocean" are
  // distinct, the second "ocean" is a duplicate, and "-x" is no valid id.
  Package("ocean", R"({"name": " Ocean ", "colors": [{"id": "Ocean"}, {"id": "ocean"}, {"id": "ocean", "name": "dup"},
    {"id": "-x"}], "default_color": "coral", "cover_styles": [{"id": "waves"}]})");
  Package("broken", "", false);
  // The descriptor's id replaces the folder name, so this package is listed as "tide".
  Package("sea", R"({"id": "tide"})");
  LoadConfigJSON(R"({"template": {"frontend_theme": "broken", "theme_colors": {"ocean": "ABC"}}})");

  auto cat = ListFrontendThemes();
  ASSERT_TRUE(cat.readable);
  std::vector<std::string> ids;
  for (const auto& t : cat.themes) ids.push_back(t.id);
  // The incomplete package is missing from the list. The indexes used below rely on this order.
  EXPECT_EQ(ids, (std::vector<std::string>{"default", "ocean", "tide"}));
  const ThemeInfo& ocean = cat.themes[1];
  EXPECT_EQ(ocean.name, "Ocean");
  ASSERT_EQ(ocean.colors.size(), 2u);
  EXPECT_EQ(ocean.colors[0].id, "Ocean");
  EXPECT_EQ(ocean.colors[0].name, "Ocean");
  // A colour without a name takes its id, and one without a swatch gets this fallback value.
  EXPECT_EQ(ocean.colors[0].swatch, "#3b82f6");
  EXPECT_EQ(ocean.colors[1].id, "ocean");
  // The descriptor's default is kept as written although no listed colour has that id; the check
  // against the list comes when a colour is resolved.
  EXPECT_EQ(ocean.default_color, "coral");
  EXPECT_EQ(ocean.cover_styles[0].swatch, builtinCoverStyles[0].swatch);
  // The configured "ABC" is normalised: each digit is doubled and the letters are lowered.
  EXPECT_EQ(ocean.selected_color, "#aabbcc");
  EXPECT_TRUE(cat.themes[0].active);  // "broken" is incomplete: default serves
  Json j = ocean.ToJson();
  // A false active flag and an empty name_zh are left out of the JSON, not written as false or "".
  EXPECT_FALSE(j.contains("active"));
  EXPECT_FALSE(j.contains("name_zh"));
  EXPECT_EQ(j["colors"][0], (Json{{"id", "Ocean"}, {"name", "Ocean"}, {"swatch", "#3b82f6"}}));

  struct Case {
    const char* theme;
    const char* wanted;
    const char* color;
    const char* cover;
  } cases[] = {
      {"ocean", " #A1B2C3 ", "#a1b2c3", "waves"},
      {"ocean", "teal", "Ocean", "waves"},  // unlisted: default "coral" is unlisted too, so the first
      {"ocean", "ocean", "ocean", "waves"},
      {"default", "teal", "teal", "accent"},
      {"default", "#fff", "#ffffff", "accent"},
      {"nope", "violet", "violet", "accent"},
  };
  // The wanted values are colours, so as cover ids they match nothing and the cover column shows
  // the theme's fallback. An unknown theme such as "nope" resolves like the default one.
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveThemeColorID(c.theme, c.wanted), c.color) << c.theme << " " << c.wanted;
    EXPECT_EQ(ResolveCoverStyleID(c.theme, c.wanted), c.cover) << c.theme << " " << c.wanted;
  }
  EXPECT_EQ(ResolveFrontendThemeID("broken"), "default");
  EXPECT_EQ(ResolveFrontendThemeID(" ocean "), "ocean");
}

TEST_F(Themes, FallbackWhenDefaultIsIncomplete) {
  std::remove(dir_.Sub("template/themes/default/frontend_seo_head.html").c_str());
  EXPECT_EQ(ResolveFrontendThemeID("default"), "default");  // nothing complete at all
  Package("zeta");
  Package("beta", R"({"id": "gamma"})");
  // The answer is the id from the descriptor, not the folder name "beta".
  EXPECT_EQ(ResolveFrontendThemeID("missing"), "gamma");
}

// The kept check and descriptor follow the disk: an edited or removed
// theme.json and a removed or restored page file show at the next call.
TEST_F(Themes, KeptDescriptorAndCheckFollowTheDisk) {
  SetThemeDiskSettleForTest(20'000'000);  // 20 ms
  // 60 ms is three times the settle time set above, so a change has settled before the next
  // lookup.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); };
  Package("tide", R"({"colors": [{"id": "sand"}], "cover_styles": [{"id": "dune"}]})");
  LoadConfigJSON(R"({"template": {"frontend_theme": "tide"}})");
  settle();
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* theme;
    const char* color;
    const char* cover;
  } steps[] = {
      {"as written", [] {}, "tide", "sand", "dune"},
      {"same size, new colours",
       [&] { dir_.Write("template/themes/tide/theme.json", R"({"colors": [{"id": "reef"}], "cover_styles": [{"id": "wave"}]})"); },
       "tide", "reef", "wave"},
      {"descriptor removed", [&] { std::remove(dir_.Sub("template/themes/tide/theme.json").c_str()); }, "tide", "blue",
       "accent"},
      {"page file removed", [&] { std::remove(dir_.Sub("template/themes/tide/404.html").c_str()); }, "default", "blue",
       "accent"},
      {"page file back", [&] { dir_.Write("template/themes/tide/404.html", "x"); }, "tide", "blue", "accent"},
  };
  // The steps build on each other: the descriptor stays removed, so the last step still shows the
  // fallbacks blue and accent. The second step swaps four-letter ids for four-letter ids, so the
  // file size alone cannot reveal the edit.
  for (const auto& s : steps) {
    s.change();
    settle();
    for (int pass = 0; pass < 2; ++pass) {  // the second pass is served from what the first kept
      EXPECT_EQ(ResolveFrontendThemeID(ActiveFrontendThemeID()), s.theme) << s.what;
      EXPECT_EQ(ActiveThemeColorID(), s.color) << s.what;
      EXPECT_EQ(ActiveCoverStyleID(), s.cover) << s.what;
    }
  }
  // The result is an error, so false means that the restored package is complete.
  EXPECT_FALSE(ValidateThemePackage("tide"));
  // Back to 2 s, so that later tests in this process do not run with the short time.
  SetThemeDiskSettleForTest(2'000'000'000);
}

TEST_F(Themes, ApplyAndLocalize) {
  LoadConfigJSON("{}");
  InitLanguages();
  ASSERT_FALSE(InitTemplates(""));
  Package("ocean", R"({"colors": [{"id": "sand"}], "default_color": "sand"})");
  dir_.Write("template/themes/ocean/404.html", "ocean 404");
  // "blue" is not among this theme's colours, so its default "sand" is taken; "nope" is no cover
  // style, so "accent" is.
  AppliedAppearance a = ApplyFrontendAppearance("ocean", "blue", "nope");
  ASSERT_FALSE(a.err) << a.err.message();
  EXPECT_EQ(a.theme, "ocean");
  EXPECT_EQ(a.color, "sand");
  EXPECT_EQ(a.cover_style, "accent");
  EXPECT_EQ(ActiveFrontendThemeID(), "ocean");
  EXPECT_EQ(ActiveThemeColorID(), "sand");

  // A template error in the new theme: nothing is saved, the old set serves.
  dir_.Write("template/themes/default/404.html", "{{if}");
  AppliedAppearance b = ApplyFrontendAppearance("default", "rose", "");
  EXPECT_TRUE(b.err);
  EXPECT_EQ(b.theme_not_loaded, "default");
  EXPECT_EQ(b.theme, "");
  EXPECT_EQ(ActiveFrontendThemeID(), "ocean");
  EXPECT_EQ(ActiveThemeColorID(), "sand");
  http::Response w;
  // Rendering shows which set is really in use: the failed switch must not have replaced the
  // parsed ocean pages.
  RenderTemplate(w, "404.html", BaseTemplateData());
  EXPECT_EQ(w.body, "ocean 404");

  auto cat = ListFrontendThemes();
  LocalizeThemeCatalog("zh-cn", cat.themes);
  EXPECT_EQ(cat.themes[0].name, "Lumeret 默认主题");
  // Localizing puts the Chinese text into name and leaves name_zh empty.
  EXPECT_EQ(cat.themes[0].name_zh, "");
  EXPECT_EQ(cat.themes[0].colors[0].name, "蓝色");
  EXPECT_EQ(cat.themes[1].colors[0].name, "sand");  // no key for it
}

}  // namespace
}  // namespace lm
