// The dashboard for an administrator of every project and for a
// project-bound one.
#include <nlohmann/json.hpp>
#include <regex>

#include "core/strings.h"
#include "core/timeutil.h"
#include "manage/content_support.h"

namespace lm::test {
namespace {

// Counts table rows by a piece of markup that each row carries once. The search moves on by one
// character, so overlapping matches count too: "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The jobs, entries and accounts are laid out so that the two administrators must see different
// numbers on the same page. Each test signs in as one or both and searches the HTML for exact
// fragments, so a change of markup can fail a test as well as a change of data.
class Dashboard : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    if (!site) return;
    alpha = site->CreateProject("alpha", "Alpha Tool");
    beta = site->CreateProject("beta");
    // The spaces and the capital are deliberate: the page has to normalise the status before it
    // picks the badge.
    ASSERT_FALSE(site->db()->Exec("UPDATE lm_projects SET index_status = '  Idle ', entry_count = 7 WHERE id = ?", {alpha}));
    // A folder that is not indexed yet.
    site->dir().Write("docbase_en/gamma/project.md", "Gamma\n");
    int64_t member = site->CreateAdmin("member", "Member-Pw-123", {"project_member"});
    site->AddMember(member, alpha);
    // 50 jobs; ids with i % 5 in {1, 2, 3} are alpha's (30 of them).
    for (int i = 1; i <= 50; ++i) {
      bool mine = i % 5 >= 1 && i % 5 <= 3;
      // `added` is set to i, so a job can be recognised on the page by its first figure, as in "50
      // / 0 / 0". The times rise with i too, so ordering by id or by time gives the same list.
      ASSERT_FALSE(site->db()->Exec(
          "INSERT INTO lm_index_jobs (project_slug, scope, status, added, started_at, finished_at) VALUES (?, 'single', 'done', ?, ?, ?)",
          {mine ? "alpha" : "beta", i, 1000 + i, 1000 + i}));
    }
    // Published updates this month for the chart.
    int today = timeutil::TodayInt();
    // Both updates belong to alpha and none to beta, which keeps the number of projects (1) and of
    // updates (2) apart in the chart.
    for (int i = 0; i < 2; ++i)
      ASSERT_FALSE(site->db()->Exec(
          "INSERT INTO lm_entries (project_id, rel_path, entry_type, entry_date, status) VALUES (?, ?, 'update', ?, 1)",
          {alpha, "e" + std::to_string(i) + ".md", today}));
  }
  int64_t alpha = 0, beta = 0;
};

TEST_P(Dashboard, EveryProject) {
  CookieJar jar = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  HttpReply page = Call(port(), jar, "GET", "/admin");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Dashboard"), std::string::npos);
  // Rows: the two projects and the pending folder, with display keys.
  EXPECT_EQ(Count(page.body, "data-search=\""), 3u);
  // The key is the slug and then the name. This folder has no project row, so its slug serves as
  // the name, and the text "Gamma" in project.md is not used.
  EXPECT_NE(page.body.find("data-search=\"gamma gamma\""), std::string::npos);
  EXPECT_NE(page.body.find("lm-badge--warn\">Pending</span>"), std::string::npos);
  EXPECT_NE(page.body.find("lm-badge--ok\">Idle</span>"), std::string::npos) << "status trimmed and lower-cased";
  EXPECT_NE(page.body.find("<strong>Alpha Tool</strong>"), std::string::npos);
  // The newest 20 jobs.
  EXPECT_EQ(Count(page.body, "data-label=\"Target\""), 20u);
  EXPECT_NE(page.body.find(">50 / 0 / 0<"), std::string::npos);
  // The newest 20 of 50 jobs are 31 to 50, so job 30 is the first one left out.
  EXPECT_EQ(page.body.find(">30 / 0 / 0<"), std::string::npos);
  // Both charts, this month counting alpha.
  Json six = ScriptJSON(page.body, "lm-chart-6m");
  Json year = ScriptJSON(page.body, "lm-chart-1y");
  ASSERT_EQ(six["labels"].size(), 6u);
  ASSERT_EQ(year["labels"].size(), 12u);
  EXPECT_EQ(six["labels"][5], timeutil::FormatLocal(timeutil::NowUnix(), "%Y-%m"));
  // `counts` holds the projects with updates in the month, not the updates: alpha's two give 1
  // here and 2 in the project's own count below.
  EXPECT_EQ(six["counts"][5], 1);
  EXPECT_EQ(six["names"][5], Json::array({"Alpha Tool alpha 2"}));
  const Json& top = six["months"][5]["projects"][0];
  EXPECT_EQ(top["slug"], "alpha");
  EXPECT_EQ(top["name"], "Alpha Tool");
  EXPECT_EQ(top["count"], 2);
  EXPECT_NE(page.body.find("data-reindex-all"), std::string::npos);
  EXPECT_NE(page.body.find("data-schedule-form"), std::string::npos);
}

TEST_P(Dashboard, ProjectBound) {
  CookieJar jar = SignedIn(port(), "member", "Member-Pw-123");
  HttpReply page = Call(port(), jar, "GET", "/admin/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(Count(page.body, "data-search=\""), 1u);
  EXPECT_NE(page.body.find("data-search=\"alpha Alpha Tool\""), std::string::npos);
  // The folder without a project row must not appear anywhere on the page, not just be missing
  // from the table.
  EXPECT_EQ(page.body.find("gamma"), std::string::npos);
  // Its 30 visible jobs: the newest 20 of them (ids 17 and up).
  EXPECT_EQ(Count(page.body, "data-label=\"Target\""), 20u);
  EXPECT_NE(page.body.find(">48 / 0 / 0<"), std::string::npos);
  // The ten oldest jobs of alpha are 1, 2, 3, 6, 7, 8, 11, 12, 13 and 16, so the newest 20 begin
  // at 17. The filter has to come before the limit: the newest 20 of all jobs hold only 12 of
  // alpha's.
  EXPECT_NE(page.body.find(">17 / 0 / 0<"), std::string::npos);
  EXPECT_EQ(page.body.find(">16 / 0 / 0<"), std::string::npos);
  EXPECT_EQ(page.body.find(">50 / 0 / 0<"), std::string::npos);
  // No charts, no whole-site or schedule controls; its own project to reindex.
  EXPECT_EQ(page.body.find("lm-chart-6m"), std::string::npos);
  EXPECT_EQ(page.body.find("data-reindex-all"), std::string::npos);
  EXPECT_EQ(page.body.find("data-schedule-form"), std::string::npos);
  EXPECT_NE(page.body.find("data-reindex-slug=\"alpha\""), std::string::npos);
  // The menu shows only what it may open.
  EXPECT_EQ(page.body.find("href=\"/admin/users\""), std::string::npos);
  EXPECT_EQ(page.body.find("href=\"/admin/settings\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/admin/projects\""), std::string::npos);
}

TEST_P(Dashboard, PendingComments) {
  // Alpha has two entries and either one will do, since only its project matters here.
  auto entry = site->db()->GetOnePrepared("SELECT id FROM lm_entries WHERE project_id = ?", {alpha});
  int64_t other = site->db()->InsertPrepared(
      "INSERT INTO lm_entries (project_id, rel_path, entry_type, entry_date, status) VALUES (?, 'b.md', 'update', 0, 1)",
      {beta}).value;
  // Alpha's entry is listed twice on purpose: two pending comments for alpha and one for beta, so
  // root sees 3 and the member 2.
  for (int64_t e : {ToInt64(*entry.value), ToInt64(*entry.value), other})
    ASSERT_FALSE(site->db()->Exec("INSERT INTO lm_comments (entry_id, status) VALUES (?, 'pending')", {e}));
  // An approved comment must stay out of the number; if it were counted, root would see 4.
  ASSERT_FALSE(site->db()->Exec("INSERT INTO lm_comments (entry_id, status) VALUES (?, 'approved')", {other}));
  CookieJar root = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  CookieJar member = SignedIn(port(), "member", "Member-Pw-123");
  EXPECT_NE(Call(port(), root, "GET", "/admin").body.find("<a href=\"/admin/comments\">3</a>"), std::string::npos);
  EXPECT_NE(Call(port(), member, "GET", "/admin").body.find("<a href=\"/admin/comments\">2</a>"), std::string::npos);
}

LM_SITE_SUITE(Dashboard);

}  // namespace
}  // namespace lm::test
