/*
 * These tests drive the custom page list, the footer navigation and the page overlays through one
 * fixture, and check both what the calls return and the JSON they leave under cache/. Creating a
 * custom page touches all three: it adds a list entry, writes an overlay for the given language
 * and puts an item in the footer; deleting takes all of that away again. Loaded state outlives a
 * single call, so one test resets it to prove that the file alone is enough. Page text is built
 * from layers, with the overlay above the language pack.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/custom_pages.h"
#include "config/footer_nav.h"
#include "config/public_pages.h"
#include "support/site_env.h"

namespace lm {
namespace {

using test::SiteEnv;

class SitePages : public SiteEnv {
 protected:
  // gtest calls only the most derived SetUp, so the base one has to be called by hand here.
  void SetUp() override {
    SiteEnv::SetUp();
    InitLanguages();
  }
  // Flattens the links to "stem:label," pairs, so that one string comparison checks order,
  // membership and labels together.
  std::string FooterStems(std::string_view lang = "en") {
    std::string s;
    for (const auto& l : ResolveFooterNavLinks(lang)) s += l.Stem + ":" + l.Label + ",";
    return s;
  }
};

TEST_F(SitePages, CustomStemRules) {
  // An empty err means the stem is accepted. " Release-Policy " passes because the stem is trimmed
  // and lower-cased before the rules apply, while a single letter is refused with the same message
  // as a bad character.
  struct Case {
    std::string stem;
    const char* err;
  } cases[] = {
      {"", "page stem is required"},
      {"a", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"9lives", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"my_page", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {std::string(33, 'a'), "page stem too long"},
      {"search", "page stem is reserved"},
      {"help", "page stem is reserved"},
      {" Release-Policy ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateCustomPublicPageStem(c.stem).message(), *c.err ? c.err : "") << c.stem;
}

TEST_F(SitePages, CreateListAndDeleteCustomPages) {
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(CreateCustomPublicPage(" Release-Policy ", "", "en"));
  EXPECT_EQ(CreateCustomPublicPage("release-policy", "x", "en").message(), "page stem already exists");
  // The refused call must leave nothing behind, since the next line creates the same stem and has
  // to succeed.
  EXPECT_EQ(CreateCustomPublicPage("roadmap", std::string(65, 'x'), "en").message(), "label too long");
  ASSERT_FALSE(CreateCustomPublicPage("roadmap", "Roadmap", "zh_CN"));

  auto items = LoadSitePagesCustom();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].stem, "release-policy");
  EXPECT_EQ(items[0].label, "release-policy");  // blank label: the stem
  EXPECT_EQ(items[0].sort, 60);
  // A new page goes ten past the highest sort in use: the first gets 60, the second 70.
  EXPECT_EQ(items[1].sort, 70);
  EXPECT_TRUE(IsCustomPublicPageStem(" ROADMAP "));
  EXPECT_TRUE(IsPublicPageOverlayStem("Roadmap"));
  // The two kinds of stem are matched differently: built-in ones are trimmed but keep their case,
  // so "Help" fails and " help " passes, while custom ones are also lower-cased.
  EXPECT_FALSE(IsPublicPageOverlayStem("Help"));
  EXPECT_TRUE(IsPublicPageOverlayStem(" help "));
  EXPECT_EQ(PublicPageRoute(" roadmap "), "/roadmap");
  EXPECT_EQ(CustomPublicPageLabel("roadmap"), "Roadmap");
  EXPECT_EQ(AllEditablePublicPageStems(),
            (std::vector<std::string>{"help", "terms", "privacy", "contact", "about", "release-policy", "roadmap"}));

  // Each page got its overlay (title = label, body an empty paragraph) and a footer item.
  auto overlay = Json::parse(dir_.Read("cache/public_pages/zh-cn/roadmap.json"));
  // The page was created with "zh_CN" and its overlay is read from zh-cn, so the language is
  // turned into its folder name first.
  EXPECT_EQ(overlay["page.title"], "Roadmap");
  EXPECT_EQ(overlay["page.body"], "<p></p>");
  EXPECT_EQ(FooterStems(), "help:Help,terms:Terms,privacy:Privacy,contact:Contact,about:About,"
                           "release-policy:release-policy,roadmap:Roadmap,");

  // The file is read again from scratch as it was written.
  ResetSitePagesForTest();
  EXPECT_EQ(LoadSitePagesCustom().size(), 2u);

  // Creation wrote an overlay for zh-cn only. This adds one for English, so that the deletion has
  // to clear more than one language folder.
  dir_.Write("cache/public_pages/en/roadmap.json", R"({"page.title": "Roadmap", "page.body": "<p>x</p>"})");
  ASSERT_FALSE(DeleteCustomPublicPage("roadmap"));
  EXPECT_EQ(DeleteCustomPublicPage("roadmap").message(), "not a custom page");
  EXPECT_FALSE(IsCustomPublicPageStem("roadmap"));
  // at(0) throws out_of_range on an empty string, so the check passes when Read yields no text for
  // the deleted overlay.
  EXPECT_THROW(dir_.Read("cache/public_pages/en/roadmap.json").at(0), std::out_of_range);
  EXPECT_THROW(dir_.Read("cache/public_pages/zh-cn/roadmap.json").at(0), std::out_of_range);
  EXPECT_EQ(FooterStems().find("roadmap"), std::string::npos);
}

TEST_F(SitePages, CustomSortAndLimit) {
  // Five entries go in and two come out. The reserved and the malformed stem are dropped, and of
  // the two "alpha" entries the first wins although the second has the lower sort. The survivors
  // are then ordered by sort, 20 before 70.
  dir_.Write("cache/site_pages_custom.json", R"({"items": [
    {"stem": "beta", "label": "Beta", "sort": 70},
    {"stem": "alpha", "label": "  Alpha  ", "sort": 20},
    {"stem": "alpha", "label": "Again", "sort": 5},
    {"stem": "search", "label": "Reserved", "sort": 1},
    {"stem": "x_y", "label": "Bad", "sort": 1}]})");
  auto items = LoadSitePagesCustom();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].stem, "alpha");
  EXPECT_EQ(items[0].label, "Alpha");
  ASSERT_FALSE(CreateCustomPublicPage("gamma", "Gamma", "en"));
  EXPECT_EQ(LoadSitePagesCustom().back().sort, 80);
  // The list size is read again in each round, so the loop ends only because each creation adds
  // one entry; a failed one leaves the test through the ASSERT.
  for (int i = 0; LoadSitePagesCustom().size() < kMaxCustomPages; ++i)
    ASSERT_FALSE(CreateCustomPublicPage("page" + std::to_string(i), "", "en"));
  EXPECT_EQ(CreateCustomPublicPage("one-more", "", "en").message(), "custom page limit reached");
}

TEST_F(SitePages, FooterNavigation) {
  EXPECT_EQ(FooterStems(), "help:Help,terms:Terms,privacy:Privacy,contact:Contact,about:About,");
  // A language that is not known gets the same labels as English instead of an error or blanks.
  EXPECT_EQ(FooterStems("zz"), "help:Help,terms:Terms,privacy:Privacy,contact:Contact,about:About,");

  // A list without privacy gets it back; unknown stems go; equal sorts go by stem.
  std::vector<SitePageNavItem> items = {
      {"help", true, "Support", "https://support.example/", 10},
      {"terms", false, "", "", 20},
      {"about", true, "", "/about-us", 30},
      {"contact", true, "", "", 30},
      {"nowhere", true, "", "", 1},
  };
  ASSERT_FALSE(SaveSitePagesNav(items));
  // Blank fields take the built-in values: about has its own URL but the default label, contact
  // has both defaults. An http(s) address is what marks a link as external.
  auto links = ResolveFooterNavLinks("en");
  std::string got;
  for (const auto& l : links) got += l.Stem + "|" + l.Label + "|" + l.URL + "|" + (l.External ? "ext" : "int") + ",";
  // privacy takes its default sort 30, tying with about and contact.
  EXPECT_EQ(got, "help|Support|https://support.example/|ext,about|About|/about-us|int,contact|Contact|/contact|int,"
                 "privacy|Privacy|/privacy|int,");
  auto stored = Json::parse(dir_.Read("cache/site_pages_nav.json"));
  // Five items were given; "nowhere" is dropped and privacy is added, which makes five again.
  EXPECT_EQ(stored["items"].size(), 5u);  // the disabled terms item stays in the file

  struct Case {
    const char* url;
    const char* err;
  } cases[] = {
      {"javascript:alert(1)", "unsafe url scheme"},
      {" DATA:text/html,x", "unsafe url scheme"},
      {"https://", "invalid external url"},
      {"/a/../b", "url path traversal denied"},
      {"/a b", "invalid url characters"},
      {"/a\"b", "invalid url characters"},
      {"mailto:a@b.example", "url must start with / or http(s)://"},
      // Another site's address that looks like a site path, as the top
      // navigation refuses it.
      {"//evil.example", "an off-site address must start with http(s)://"},
      {"/\\evil.example", "an off-site address must start with http(s)://"},
      {"/about-us", ""},
  };
  for (const auto& c : cases) {
    // Each call replaces the whole list with a single help item, so no case depends on the one
    // before. Leading blanks and letter case do not hide a scheme, as " DATA:" shows.
    Error e = SaveSitePagesNav({{"help", true, "", c.url, 10}});
    EXPECT_EQ(e.message(), *c.err ? c.err : "") << c.url;
  }
  EXPECT_EQ(SaveSitePagesNav({{"help", true, std::string(65, 'x'), "", 10}}).message(), "label too long");
}

TEST_F(SitePages, PageContentLayers) {
  dir_.Write("language/en/public/help.json", R"({"page.title": "Help EN", "page.body": "<p>English help</p>"})");
  dir_.Write("language/zh-cn/public/help.json", R"({"page.title": "  ", "page.body": "<p>中文帮助</p>"})");
  auto zh = ApplyPublicPageOverlay("zh-cn", "help");
  EXPECT_EQ(zh["page.title"], "Help EN");  // blank title: the fallback language's
  EXPECT_EQ(zh["page.body"], "<p>中文帮助</p>");
  // Unlike ApplyPublicPageOverlay above, this call returns the pack's blank title as it is stored.
  EXPECT_EQ(EffectivePublicPageContent("zh-cn", "help")["page.title"], "  ");
  // Only files under cache/public_pages count as an overlay; the language pack's own help.json
  // does not.
  EXPECT_FALSE(PublicPageOverlayConfigured("en", "help"));

  // An overlay with only a title keeps the pack's body.
  dir_.Write("cache/public_pages/en/help.json", R"({"page.title": "Overlay title"})");
  auto en = ApplyPublicPageOverlay("en", "help");
  EXPECT_EQ(en["page.title"], "Overlay title");
  EXPECT_EQ(en["page.body"], "<p>English help</p>");
  EXPECT_TRUE(PublicPageOverlayConfigured("en", "help"));
  EXPECT_TRUE(ApplyPublicPageOverlay("en", "nope").empty());

  // Saving cleans the body and checks the limits.
  ASSERT_FALSE(SavePublicPageOverlay("en", "help", {{"page.title", " Saved "},
                                                    {"page.body", "<p>ok</p><script>x()</script><a href=\"javascript:x\">l</a>"},
                                                    {"extra", "dropped"}}));
  auto saved = Json::parse(dir_.Read("cache/public_pages/en/help.json"));
  // The title is trimmed, the script element goes together with its content, the javascript
  // address becomes "#", and the member that is neither title nor body is not stored.
  EXPECT_EQ(saved, (Json{{"page.body", "<p>ok</p><a href=\"#\">l</a>"}, {"page.title", "Saved"}}));
  // The first row sits on the limits: a title of 120 characters passes and 121 fails, and 65536 -
  // 7 leaves exactly the room that the seven characters of "<p></p>" take.
  struct Case {
    std::string lang, stem, title, body;
    const char* err;
  } cases[] = {
      {"en", "help", std::string(120, 'x'), std::string(65536 - 7, 'b'), ""},
      {"en", "help", std::string(121, 'x'), "", "page title too long"},
      {"en", "help", "t", "<p>" + std::string(65536, 'b') + "</p>", "page body too long"},
      {"en", "nope", "t", "b", "invalid public page stem"},
      {"../x", "help", "t", "b", "invalid language folder"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SavePublicPageOverlay(c.lang, c.stem, {{"page.title", c.title}, {"page.body", c.body}}).message(),
              c.err)
        << c.lang << "/" << c.stem << " " << c.title.size();
  ASSERT_FALSE(DeletePublicPageOverlay("en", "help"));
  ASSERT_FALSE(DeletePublicPageOverlay("en", "help"));  // already gone: no error
  EXPECT_EQ(DeletePublicPageOverlay("../x", "help").message(), "invalid language folder");
}

}  // namespace
}  // namespace lm
