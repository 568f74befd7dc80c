// The public statistics pages over the real server: summary, series and
// top lists of the site and of one project.
#include <gtest/gtest.h>

#include <numeric>

#include "core/timeutil.h"
#include "index/entry_dates.h"
#include "site/sample_site.h"

namespace lm {
namespace {

using test::JSONOf;

// Flattens rows to "title=score" in their order, so one comparison checks the titles, the scores,
// the ranking and the length of a list.
std::vector<std::string> Titles(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(json::AsString(r["title"]) + "=" + std::to_string(json::AsInt(r["score"])));
  return out;
}

int64_t Sum(const Json& counts) {
  int64_t n = 0;
  for (const auto& c : counts) n += json::AsInt(c);
  return n;
}

class StatsTest : public test::SampleSiteTest {
 protected:
  void SetUp() override {
    SampleSiteTest::SetUp();
    if (IsSkipped()) return;
    test::WriteProbeTheme(dir);
    IndexSample(R"({"template": {"frontend_theme": "probe"}})");
    Doc("folder-only/.keep", "");  // a folder the index has not seen
  }
  int64_t ID(const std::string& url_path) { return EntryID(url_path); }
};

// The hidden project "secret" gets larger figures than the visible ones throughout, so if it
// leaked into a sum or a list, the result would change visibly.
TEST_P(StatsTest, SiteAndProjectFigures) {
  int64_t now = timeutil::NowUnix(), day = 86400;
  int today = timeutil::TodayInt();
  int64_t v10 = ID("tools/2024-05-01-v1-0.md"), v11 = ID("tools/2024-06-01-v1-1.md");
  int64_t launch = ID("webapp/2024-05-10-launch.md"), secret = ID("secret/2024-05-02-internal.md");
  // Dates: v1.1 today, launch ten days ago, v1.0 in the future (no slot).
  Exec("UPDATE lm_entries SET entry_date = ? WHERE id = ?", {today, v11});
  // The chart's last slot, 29, is today, so ten days ago falls in slot 19.
  Exec("UPDATE lm_entries SET entry_date = ? WHERE id = ?", {timeutil::AddDaysToDateInt(today, -10), launch});
  Exec("UPDATE lm_entries SET entry_date = ? WHERE id = ?", {timeutil::AddDaysToDateInt(today, 3), v10});
  Exec("UPDATE lm_entries SET entry_date = ? WHERE id = ?", {today, secret});
  // These counters are set apart from the reaction and comment rows below. The summary reads the
  // counters, while the top lists count rows by their time.
  Exec("UPDATE lm_entries SET like_count = 3, useful_count = 1, comment_count = 1 WHERE id = ?", {v10});
  const char* react = "INSERT INTO lm_reactions (entry_id, kind, visitor_key, created_at) VALUES (?, ?, ?, ?)";
  Exec(react, {v10, "like", "a", now - 60});
  Exec(react, {v10, "like", "b", now - 2 * day});
  // Eight days is outside the 7-day list but inside the 30-day one, so v1.1 appears only in the
  // longer list.
  Exec(react, {v11, "like", "a", now - 8 * day});
  Exec(react, {launch, "useful", "a", now - day});
  // Three likes would put this entry above v1.0, which has two, if hidden projects were counted.
  Exec(react, {secret, "like", "a", now - 60});
  Exec(react, {secret, "like", "b", now - 60});
  Exec(react, {secret, "like", "c", now - 60});
  const char* comment = "INSERT INTO lm_comments (entry_id, nickname, content, status, created_at) VALUES (?, 'n', 'c', ?, ?)";
  Exec(comment, {launch, "approved", now - day});
  Exec(comment, {v10, "pending", now - 60});
  Exec(comment, {secret, "approved", now - 60});
  // The last row belongs to an entry that no longer exists. It still counts in the view totals but
  // cannot appear in a top list.
  Exec("INSERT INTO lm_page_stats (url_path, page_kind, view_count) VALUES ('/tools', 'project', 7), "
       "('/webapp', 'project', 2), ('/secret', 'project', 50), ('/tools/2024-05-01-v1-0.md', 'entry', 5), "
       "('/secret/2024-05-02-internal.md', 'entry', 40), ('/gone/old.md', 'entry', 3)");
  ASSERT_TRUE(StartServer());

  auto reply = Get("/stats");
  ASSERT_EQ(reply.status, 200);
  Json m = test::ModelFromPage(reply.body);
  EXPECT_EQ(m["Title"], "Site statistics");
  EXPECT_EQ(m["CanonicalURL"], "/stats");
  const Json& x = m["Extra"];
  EXPECT_EQ(x["stats_nav_active"], true);
  EXPECT_EQ(x["is_project_stats"], false);
  // The three entries are v1.0, v1.1 and the launch. Entry views are 5 + 3 = 8, project views 7 +
  // 2 = 9, and view_count is their sum, 17.
  EXPECT_EQ(json::Compact(x["summary"]),
            R"({"comment_count":1,"entry_count":3,"entry_view_count":8,"like_count":3,"project_count":2,)"
            R"("project_view_count":9,"useful_count":1,"view_count":17})")
      << "page views sum every row of a kind, removed entries included, hidden projects left out";
  ASSERT_EQ(x["chart_labels"].size(), 30u);
  EXPECT_EQ(x["chart_labels"][29], FormatEntryDate(today));
  EXPECT_EQ(x["chart_counts"][29], 1) << "not the hidden project's update";
  EXPECT_EQ(x["chart_counts"][19], 1);
  EXPECT_EQ(Sum(x["chart_counts"]), 2) << "the future date has no slot";
  ASSERT_EQ(x["chart_month_labels"].size(), 12u);
  // The first seven characters of the formatted date are its year and month.
  EXPECT_EQ(x["chart_month_labels"][11], FormatEntryDate(today).substr(0, 7));
  EXPECT_EQ(x["chart_days"], 30);
  EXPECT_EQ(x["chart_months"], 12);

  EXPECT_EQ(Titles(x["top_likes_7d"]), (std::vector<std::string>{"Tools v1.0 released=2"})) << "no hidden project";
  EXPECT_EQ(Titles(x["top_likes_30d"]), (std::vector<std::string>{"Tools v1.0 released=2", "Tools v1.1=1"}));
  EXPECT_EQ(Titles(x["top_useful_7d"]), (std::vector<std::string>{"Web App launch=1"}));
  EXPECT_EQ(Titles(x["top_comments_7d"]), (std::vector<std::string>{"Web App launch=1"})) << "no pending comment";
  // The removed page had 3 views, yet it has no row here because there is no entry to link to.
  EXPECT_EQ(Titles(x["top_views"]), (std::vector<std::string>{"Tools v1.0 released=5"}));
  EXPECT_EQ(Titles(x["top_project_views"]), (std::vector<std::string>{"Tools=7", "Web App=2"}));
  const Json& top = x["top_likes_30d"][0];
  EXPECT_EQ(top["href"], "/tools/2024-05-01-v1-0.md");
  EXPECT_EQ(top["project_alias"], "Tools");
  EXPECT_EQ(top["rank"], 1);
  EXPECT_EQ(x["top_likes_30d"][1]["entry_date_display"], FormatEntryDate(today));

  Json p = test::ModelFromPage(Get("/tools/stats").body);
  EXPECT_EQ(p["Title"], "Project statistics · Tools");
  EXPECT_EQ(p["CurrentProject"], "tools");
  EXPECT_EQ(p["CanonicalURL"], "/tools/stats");
  EXPECT_EQ(p["Description"], "Updates, reactions, comments and page views of this project.");
  const Json& px = p["Extra"];
  EXPECT_EQ(px["is_project_stats"], true);
  EXPECT_EQ(px["project_slug"], "tools");
  EXPECT_EQ(px["project_alias"], "Tools");
  // The tools project has no "useful" reaction row, and its one comment is pending, yet both
  // counts are 1: they come from the counters on v1.0. Views are 7 for the project page plus 5 for
  // its entry, 12, as the removed page lies outside /tools.
  EXPECT_EQ(json::Compact(px["summary"]),
            R"({"comment_count":1,"entry_count":2,"entry_view_count":5,"like_count":3,"project_count":1,)"
            R"("project_view_count":7,"useful_count":1,"view_count":12})");
  // A single project has no ranking of projects, so the key is left out altogether and is not an
  // empty list.
  EXPECT_FALSE(px.contains("top_project_views"));
  // The counter on v1.0 says 1, but the list counts reaction rows, and the only "useful" row
  // belongs to the launch in webapp.
  EXPECT_EQ(Titles(px["top_useful_30d"]), std::vector<std::string>{});

  // A project that is only a folder has no id: the site's figures.
  Json f = test::ModelFromPage(Get("/folder-only/stats").body);
  EXPECT_EQ(f["Extra"]["is_project_stats"], true);
  EXPECT_EQ(f["Extra"]["project_slug"], "folder-only");
  EXPECT_EQ(f["Extra"]["summary"]["project_count"], 2);
  EXPECT_EQ(Titles(f["Extra"]["top_project_views"]), (std::vector<std::string>{"Tools=7", "Web App=2"}));
}

// The rows are deleted after indexing, so the server runs on an installed site with no content.
// The day chart must still have its 30 slots, all at zero.
TEST_P(StatsTest, EmptySite) {
  Exec("DELETE FROM lm_entries");
  Exec("DELETE FROM lm_projects");
  ASSERT_TRUE(StartServer());
  Json x = test::ModelFromPage(Get("/stats").body)["Extra"];
  EXPECT_EQ(x["chart_labels"].size(), 30u);
  EXPECT_EQ(Sum(x["chart_counts"]) + Sum(x["chart_month_counts"]), 0);
  for (const char* list : {"top_likes_7d", "top_useful_30d", "top_comments_30d", "top_views", "top_project_views"})
    EXPECT_TRUE(x[list].empty()) << list;
}

LM_SITE_SUITE(StatsTest);

}  // namespace
}  // namespace lm
