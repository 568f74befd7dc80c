// The site settings file: creation at load, the bytes written, the writers
// and the one update path they share.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config_fixture.h"
#include "config/project_settings.h"
#include "config/site_settings.h"
#include "core/strings.h"

namespace lm {
namespace {

using test::Keys;

// Start writes config.json and loads it, Disk parses the settings file afresh. Together they let a
// test compare the live record with what was really stored.
class SiteSettingsTest : public test::StoreTest {
 protected:
  // The file has to be written before the load. Calling this again within a test loads once more
  // over whatever is in cache/ by then.
  ConfigPtr Start(const std::string& config_json = "{}") {
    Write("config.json", config_json);
    return MustLoad();
  }
  Json Disk() {
    auto r = json::Parse(Read("cache/site_settings.json"));
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns one.
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }
};

TEST_F(SiteSettingsTest, FirstLoadCreatesTheFileInFileOrder) {
  Start(R"({"document": {"root": "notes"}})");
  std::string text = Read("cache/site_settings.json");
  // rfind with position 0 can match only at the start, which makes this a prefix test. It fixes
  // the four-space indent and that "app" comes first.
  EXPECT_EQ(text.rfind("{\n    \"app\": {\n        \"name\": \"Lumeret\",\n", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(Mode("cache/site_settings.json"), 0644u);
  Json s = Disk();
  // Keys are compared as a list, so the order in the file counts as well as the names. A new
  // setting has to be added here at the place where it is written.
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"app", "document", "language", "template", "engage", "share", "top_nav",
                                               "projects", "reindex_schedule"}));
  EXPECT_EQ(Keys(s["app"]),
            (std::vector<std::string>{"name", "logo_type", "logo", "logo_icon", "logo_icon_color", "logo_icon_shape",
                                      "logo_icon_size", "logo_font_size", "logo_text_color", "description", "keywords",
                                      "debug"}));
  EXPECT_EQ(Keys(s["document"]), (std::vector<std::string>{"root", "max_depth", "allowed_extensions",
                                                           "blocked_extensions", "max_file_size",
                                                           "allowed_media_extensions"}));
  EXPECT_EQ(s["document"]["root"], "notes");
  EXPECT_EQ(Keys(s["language"]), (std::vector<std::string>{"default", "path", "allow_switch"}));
  EXPECT_EQ(Keys(s["template"]),
            (std::vector<std::string>{"path", "themes_dir", "admin_path", "frontend_theme", "theme_color",
                                      "theme_colors", "cover_style", "cover_styles"}));
  EXPECT_EQ(Keys(s["engage"]), (std::vector<std::string>{"comment_policy", "rank_weights"}));
  EXPECT_EQ(Keys(s["engage"]["rank_weights"]), (std::vector<std::string>{"view", "like", "want", "comment"}));
  EXPECT_EQ(s["engage"]["rank_weights"]["like"], 8);
  EXPECT_EQ(Keys(s["share"]), (std::vector<std::string>{"bar_enabled", "platforms"}));
  EXPECT_EQ(s["share"]["platforms"].size(), 20u);
  EXPECT_EQ(Keys(s["share"]["platforms"]).front(), "bluesky");  // ascending
  // A block with nothing in it is still written, as an empty list or object, rather than left out.
  EXPECT_EQ(s["top_nav"].dump(), R"({"links":[]})");
  EXPECT_EQ(s["projects"].dump(), "{}");
  EXPECT_EQ(s["reindex_schedule"].dump(), R"({"enabled":false,"time":"03:00"})");
}

TEST_F(SiteSettingsTest, FileWinsExceptForTheDocumentRoot) {
  Write("cache/site_settings.json", R"({"app": {"name": "Docs Hub", "logo_type": "image", "logo": "/img/x.png"},
      "document": {"root": "elsewhere", "max_depth": 2}, "reindex_schedule": {"enabled": true, "time": "7:5"}})");
  ConfigPtr c = Start(R"({"document": {"root": "notes"}, "app": {"name": "ignored"}})");
  EXPECT_EQ(c->app.name, "Docs Hub");
  // The stored "image" is read as "text", yet the logo path beside it is kept.
  EXPECT_EQ(c->app.logo_type, "text");
  EXPECT_EQ(c->app.logo, "/img/x.png");
  EXPECT_EQ(c->document.root, "notes");
  EXPECT_EQ(c->document.max_depth, 2);
  // Hour and minute are padded to two digits on reading: "7:5" becomes "07:05".
  EXPECT_EQ(c->reindex_schedule.time, "07:05");
  EXPECT_EQ(AppSiteName(), "Docs Hub");
  // The file follows config.json's root; the rest stays as stored.
  Json s = Disk();
  EXPECT_EQ(s["document"]["root"], "notes");
  EXPECT_EQ(s["app"]["logo"], "/img/x.png");
}

TEST_F(SiteSettingsTest, UnparsableFileFailsTheLoad) {
  Write("cache/site_settings.json", "{nope");
  Write("config.json", "{}");
  test::LogCapture log;
  // LoadConfig is called directly so that the error itself can be examined.
  auto r = LoadConfig("config.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "site settings: parse site settings");
  // What is wrong with the file is in the log.
  EXPECT_TRUE(log.Contains("[settings] ./cache/site_settings.json: ")) << testing::PrintToString(log.Lines());
  // A failed load publishes nothing, so there is no half-filled record for readers to pick up.
  EXPECT_EQ(GetConfig(), nullptr);
}

TEST_F(SiteSettingsTest, LegacyProjectsBlockMovesIntoPerProjectFiles) {
  // The old block names each project by its key. "bad slug" has a space in it and gets no file,
  // and it still leaves the block when the block is emptied.
  Write("cache/site_settings.json", R"({"projects": {"alpha": {"alias": "Alpha"}, "bad slug": {"alias": "x"}}})");
  Start();
  auto p = LoadProjectConfigFile("alpha");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->alias, "Alpha");
  // The slug comes from the key of the old block, since the entry itself holds only an alias.
  EXPECT_EQ(p->slug, "alpha");
  EXPECT_EQ(Disk()["projects"].dump(), "{}");
  EXPECT_FALSE(LoadProjectConfigFile("bad slug"));
}

TEST_F(SiteSettingsTest, SaveSiteSettingsKeepsStoredLinksAndAlwaysEmptiesProjects) {
  Start();
  // The links are given in reverse: Docs has order 1 and is hidden, Blog has order 0 and is
  // visible. The file below lists them by order, Blog first.
  ASSERT_FALSE(SaveTopNavLinks({{"Docs", "/docs", "", 1, false, "_blank"}, {"Blog", "/blog", "bx-pen", 0, true, ""}}));
  // This copies the record by value, so the edits below reach the live one only through
  // SaveSiteSettings.
  Config copy = *GetConfig();
  copy.app.name = "Renamed";
  copy.document.root = "ignored";  // config.json keeps the root
  ASSERT_FALSE(SaveSiteSettings(copy));
  EXPECT_EQ(GetConfig()->app.name, "Renamed");
  // Neither the live record nor the file takes the root from the copy; both keep the default,
  // because config.json names none.
  EXPECT_EQ(GetConfig()->document.root, "docbase_en");
  Json s = Disk();
  ASSERT_EQ(s["top_nav"]["links"].size(), 2u);
  EXPECT_EQ(s["top_nav"]["links"][0]["text"], "Blog");
  // The icon gets its "bx" base class in front, and a blank target becomes "_self".
  EXPECT_EQ(s["top_nav"]["links"][0]["icon"], "bx bx-pen");
  EXPECT_EQ(s["top_nav"]["links"][0]["target"], "_self");
  // Docs has no icon, and the member is left out instead of being written as an empty string.
  EXPECT_EQ(Keys(s["top_nav"]["links"][1]), (std::vector<std::string>{"text", "url", "order", "visible", "target"}));
  EXPECT_EQ(s["projects"].dump(), "{}");
  EXPECT_EQ(s["document"]["root"], "docbase_en");

  EXPECT_EQ(LoadTopNavConfig().size(), 2u);
  // LoadTopNavConfig returns hidden links too, while this returns the visible ones. With none
  // visible the result is empty as a whole, not an empty list, so callers must test it first.
  auto visible = GetTopNavLinks();
  ASSERT_TRUE(visible);
  ASSERT_EQ(visible->size(), 1u);
  EXPECT_EQ((*visible)[0].text, "Blog");
  // Saving replaces the stored list: two links become one.
  ASSERT_FALSE(SaveTopNavLinks({{"Hidden", "/h", "", 0, false, ""}}));
  EXPECT_FALSE(GetTopNavLinks());
  EXPECT_EQ(LoadTopNavConfig().size(), 1u);
}

TEST_F(SiteSettingsTest, InstallSaveWithoutALiveRecordPublishesIt) {
  // Start is not called, so there is no live record yet. A full save can work from its argument
  // alone and becomes the first record.
  Config c = DefaultConfig();
  c.app.name = "Fresh";
  ASSERT_FALSE(SaveSiteSettings(c));
  ASSERT_TRUE(GetConfig());
  EXPECT_EQ(GetConfig()->app.name, "Fresh");
  EXPECT_EQ(Disk()["app"]["name"], "Fresh");
}

TEST_F(SiteSettingsTest, EngagementUpdate) {
  // A partial update needs a live record to change, so without one it is refused, unlike the full
  // save above.
  EXPECT_EQ(UpdateSiteSettingsEngageFull(true, "auto").message(), "config not loaded");
  Start();
  // The steps build on each other. An unset flag or a blank policy keeps what is there, so step
  // two still has "auto". The policy is trimmed but matched by case: "AUTO" and "whatever" both
  // end as "pending".
  struct Step {
    std::optional<bool> flag;
    const char* policy;
    const char* want_policy;
    std::optional<bool> want_flag;
  } steps[] = {
      {std::nullopt, " auto ", "auto", std::nullopt},
      {std::nullopt, "", "auto", std::nullopt},
      {false, "AUTO", "pending", false},
      {true, "whatever", "pending", true},
  };
  for (const auto& s : steps) {
    ASSERT_FALSE(UpdateSiteSettingsEngageFull(s.flag, s.policy));
    EXPECT_EQ(GetConfig()->engage.comment_policy, s.want_policy) << s.policy;
    EXPECT_EQ(GetConfig()->engage.comments_enabled, s.want_flag) << s.policy;
    EXPECT_EQ(Disk()["engage"]["comment_policy"], s.want_policy);
  }
  // The member is in the file only once the flag has been set; the first-load test lists the block
  // without it.
  EXPECT_EQ(Disk()["engage"]["comments_enabled"], true);
  EXPECT_TRUE(IsCommentAuditEnabled());
}

TEST_F(SiteSettingsTest, FrontendAppearanceRemembersPerTheme) {
  Start();
  // This changes only the current colour. The colour remembered for "default" stays blue, which is
  // what comes back when that theme is chosen again below.
  ASSERT_FALSE(UpdateSiteSettings([](Config& c) {
    c.template_.theme_color = "green";
    return Error();
  }));
  // A theme without a remembered colour keeps the current one and remembers it.
  ASSERT_FALSE(UpdateFrontendAppearance(" paper ", "", ""));
  ConfigPtr c = GetConfig();
  EXPECT_EQ(c->template_.frontend_theme, "paper");
  EXPECT_EQ(c->template_.theme_color, "green");
  EXPECT_EQ(c->template_.theme_colors.at("paper"), "green");
  EXPECT_EQ(c->template_.cover_styles.at("paper"), "accent");
  ASSERT_FALSE(UpdateFrontendAppearance("default", "", "photo"));
  // The record has to be fetched again after each update, since c still points to the one from
  // before.
  c = GetConfig();
  EXPECT_EQ(c->template_.theme_color, "blue");  // remembered for "default"
  EXPECT_EQ(c->template_.cover_style, "photo");
  EXPECT_EQ(Disk()["template"]["cover_styles"]["default"], "photo");
  // A blank theme name means the current theme, so red is remembered under "default".
  ASSERT_FALSE(UpdateFrontendAppearance("", "red", ""));
  EXPECT_EQ(GetConfig()->template_.frontend_theme, "default");
  EXPECT_EQ(GetConfig()->template_.theme_colors.at("default"), "red");
}

TEST_F(SiteSettingsTest, UpdaterStopsOnAnUnreadableFileAndOnItsOwnError) {
  Start();
  // The live record is fine and only the file is broken. The update must fail instead of writing
  // over a file it could not read.
  Write("cache/site_settings.json", "[1,");
  Error err = UpdateSiteSettingsEngageFull(true, "");
  EXPECT_EQ(err.message(), "parse site settings");
  ::unlink(dir_.Sub("cache/site_settings.json").c_str());
  // The broken file had to be removed first, because a load fails on it as well.
  Start();  // recreated from config.json
  std::string before = Read("cache/site_settings.json");
  // The callback changes the name before it fails. That change must be thrown away, so neither the
  // file nor the live record shows "x".
  EXPECT_EQ(UpdateSiteSettings([](Config& c) {
              c.app.name = "x";
              return Error("no");
            }).message(),
            "no");
  EXPECT_EQ(Read("cache/site_settings.json"), before);
  EXPECT_NE(GetConfig()->app.name, "x");
}

// Two administrators saving different blocks at once: every change of both
// survives. Each change is a read-modify-write of a counter, so a writer that
// copied the live record before taking the lock would lose increments.
TEST_F(SiteSettingsTest, ConcurrentWritersOfDifferentBlocksBothKeepTheirChanges) {
  Start();
  constexpr int kRounds = 40;
  // Text without a leading number counts as 0, so each field runs from 1 to 40. The pause comes
  // after the change and before the callback returns, which makes an overlap of the two threads
  // likely.
  auto bump = [](std::string& field) {
    field = std::to_string(LeadingInt64(field) + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Error();
  };
  // A failed ASSERT returns only from this lambda, so the test still reaches both joins.
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_FALSE(UpdateSiteSettings([&](Config& c) { return bump(c.app.description); }));
  });
  std::thread b([&] {
    // The map entry does not exist at first; operator[] adds it in the first round.
    for (int i = 0; i < kRounds; ++i)
      ASSERT_FALSE(UpdateSiteSettings([&](Config& c) { return bump(c.template_.theme_colors["counter"]); }));
  });
  a.join();
  b.join();
  // Both counters have to reach 40 in memory and in the file; one lost update leaves a lower
  // number.
  EXPECT_EQ(GetConfig()->app.description, std::to_string(kRounds));
  EXPECT_EQ(GetConfig()->template_.theme_colors.at("counter"), std::to_string(kRounds));
  Json s = Disk();
  EXPECT_EQ(s["app"]["description"], std::to_string(kRounds));
  EXPECT_EQ(s["template"]["theme_colors"]["counter"], std::to_string(kRounds));
}

TEST_F(SiteSettingsTest, ReadersKeepTheirSnapshot) {
  // Holding this pointer keeps the old record alive. An update publishes a new record and does not
  // edit the one readers hold.
  ConfigPtr before = Start();
  ASSERT_FALSE(UpdateSiteSettings([](Config& c) {
    c.app.name = "After";
    return Error();
  }));
  EXPECT_EQ(before->app.name, "Lumeret");
  EXPECT_EQ(GetConfig()->app.name, "After");
}

}  // namespace
}  // namespace lm
