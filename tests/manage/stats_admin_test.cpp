// The admin statistics over the running server: the site-wide figures for
// an administrator of every project, and only its own projects' public
// figures for a project-bound one.
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "support/site.h"

namespace lm::test {
namespace {

class AdminStats : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    // The base SetUp can return with no site, and signing in needs its port, so the rest is
    // skipped then.
    if (!site) return;
    root = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  }
  // Three projects that differ in one respect each: alpha is plain, beta alone has an indexing
  // time, hidden is not visible. The tests' totals are sums over these rows, so a changed number
  // here changes the expectations in both tests that call Seed.
  void Seed() {
    alpha = site->CreateProject("alpha", "Alpha");
    beta = site->CreateProject("beta");
    hidden = site->CreateProject("hidden");
    // Exec returns an error value that is false on success, hence ASSERT_FALSE around each write.
    ASSERT_FALSE(site->db()->Exec("UPDATE lm_projects SET visible = 0 WHERE id = ?", {hidden}));
    ASSERT_FALSE(site->db()->Exec("UPDATE lm_projects SET last_indexed_at = 1700000000 WHERE id = ?", {beta}));
    e1 = Entry(alpha, "alpha/one.md", 1, 5, 2, 1);
    // Status 0 marks the removed entry. It has the most likes (9) and the most views (50), so a
    // list that lets it in by mistake shows it first.
    e_removed = Entry(alpha, "alpha/old.md", 0, 9, 0, 0);
    b1 = Entry(beta, "beta/b.md", 1, 3, 0, 0);
    h1 = Entry(hidden, "hidden/h.md", 1, 7, 0, 0);
    // The first row spells out std::tuple to fix the element type; the other braced rows are
    // converted to it. Paths here start with a slash, while the entries' url_path does not.
    for (auto [path, kind, views] : {std::tuple{"/alpha/one.md", "entry", 10}, {"/beta/b.md", "entry", 4},
                                     {"/hidden/h.md", "entry", 8}, {"/alpha/old.md", "entry", 50}, {"/alpha", "project", 6},
                                     {"/hidden", "project", 30}})
      ASSERT_FALSE(site->db()->Exec("INSERT INTO lm_page_stats (url_path, page_kind, view_count, updated_at) VALUES (?, ?, ?, 0)",
                                    {path, kind, views}));
    // One approved comment on alpha and one pending on beta: the whole site counts 2 with 1
    // pending, a member of alpha without beta counts 1 with 0 pending.
    ASSERT_FALSE(site->db()->Exec("INSERT INTO lm_comments (entry_id, nickname, content, status) VALUES (?, 'a', 'x', 'approved')", {e1}));
    ASSERT_FALSE(site->db()->Exec("INSERT INTO lm_comments (entry_id, nickname, content, status) VALUES (?, 'b', 'y', 'pending')", {b1}));
    ASSERT_FALSE(site->db()->Exec("INSERT INTO lm_reactions (entry_id, kind, visitor_key) VALUES (?, 'like', 'v1')", {e1}));
  }
  // Inserts one entry and returns its id. The path serves as rel_path and url_path, and the title
  // is "T " plus the path, which the page test searches for.
  int64_t Entry(int64_t project, const std::string& url_path, int status, int likes, int useful, int comments) {
    auto id = site->db()->InsertPrepared(
        "INSERT INTO lm_entries (project_id, rel_path, url_path, title, entry_type, entry_date, status, like_count, "
        "useful_count, comment_count) VALUES (?, ?, ?, ?, 'update', 20260101, ?, ?, ?, ?)",
        {project, url_path, url_path, "T " + url_path, status, likes, useful, comments});
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(id.ok()) << id.err.message();
    return id.value;
  }
  // Keeps the order of the rows, so comparing the result checks the ranking as well as the
  // membership.
  static std::vector<int64_t> Ids(const Json& rows) {
    std::vector<int64_t> out;
    for (const Json& r : rows) out.push_back(r["id"].get<int64_t>());
    return out;
  }
  Json Stats(const CookieJar& jar, const std::string& query = "") {
    // The indexed value lives inside a temporary; returning Json by value copies it out before
    // that temporary ends.
    return BodyJSON(Call(port(), jar, "GET", "/api/admin/stats" + query))["data"];
  }
  CookieJar root;
  int64_t alpha = 0, beta = 0, hidden = 0, e1 = 0, e_removed = 0, b1 = 0, h1 = 0;
};

TEST_P(AdminStats, EmptyDatabaseCountsFolders) {
  // No project row is inserted here: the count of 3 comes from the folders that hold a project.md.
  for (const char* p : {"one", "two", "three"}) site->dir().Write(std::string("docbase_en/") + p + "/project.md", "x\n");
  Json s = Stats(root)["summary"];
  EXPECT_EQ(s["project_count"], 3);
  EXPECT_EQ(s["last_index"], "—");
  // No cookie at all gives 401; a signed-in account without the permission gets 403, as the last
  // test shows.
  EXPECT_EQ(Get(port(), "/api/admin/stats").status, 401);
}

TEST_P(AdminStats, WholeSite) {
  Seed();
  // A project_id that is not a number is no error: the reply is 200 and the traffic falls back to
  // project 0, the whole site.
  HttpReply r = Call(port(), root, "GET", "/api/admin/stats?project_id=abc");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(BodyJSON(r)["message"], "ok");
  Json d = BodyJSON(r)["data"];
  const Json& s = d["summary"];
  EXPECT_EQ(s["project_count"], 3);
  EXPECT_EQ(s["entry_count"], 4);
  // Counts the rows of lm_comments, pending one included. The comment_count columns of the entries
  // add up to 1 only.
  EXPECT_EQ(s["comment_count"], 2);
  EXPECT_EQ(s["pending_count"], 1);
  EXPECT_EQ(s["reaction_count"], 1);
  // 5 + 9 + 3 + 7: removed and hidden entries count in the totals.
  EXPECT_EQ(s["like_count"], 24);
  EXPECT_EQ(s["useful_count"], 2);
  // Entry pages give 10 + 4 + 8 + 50 = 72 and project pages 6 + 30 = 36, together 108.
  EXPECT_EQ(s["entry_view_count"], 72);
  EXPECT_EQ(s["project_view_count"], 36);
  EXPECT_EQ(s["view_count"], 108);
  EXPECT_NE(s["last_index"], "—");
  EXPECT_EQ(d["chart"]["engage_labels"], Json::array({"views", "likes", "useful", "comments"}));
  // In the order of the labels above, with the same totals as the summary.
  EXPECT_EQ(d["chart"]["engage_values"], Json::array({108, 24, 2, 2}));
  EXPECT_EQ(d["chart"]["trend_labels"].size(), 30u);
  EXPECT_EQ(d["chart"]["month_labels"].size(), 12u);
  EXPECT_EQ(d["traffic"]["project_id"], 0);
  EXPECT_EQ(d["traffic"]["days"], 30);
  // Every row takes part in the counter lists; the view lists are public ones.
  EXPECT_EQ(Ids(d["top_likes"]), (std::vector<int64_t>{e_removed, h1, e1, b1}));
  EXPECT_EQ(d["top_likes"][0]["rank"], 1);
  EXPECT_EQ(d["top_likes"][0]["href"], "/alpha/old.md");
  // Entries with a useful count of 0 are left out instead of filling the list.
  EXPECT_EQ(Ids(d["top_useful"]), (std::vector<int64_t>{e1}));
  // The removed entry (50 views) and the hidden project's entry (8) would outrank b1 (4) if they
  // were let in.
  EXPECT_EQ(Ids(d["top_views"]), (std::vector<int64_t>{e1, b1}));
  // The hidden project has 30 views against alpha's 6 and is still absent.
  ASSERT_EQ(d["top_project_views"].size(), 1u);
  EXPECT_EQ(d["top_project_views"][0]["slug"], "alpha");

  EXPECT_EQ(Stats(root, "?project_id=7")["traffic"]["project_id"], 7);
  // A negative id is treated as no project, like the text above.
  EXPECT_EQ(Stats(root, "?project_id=-3")["traffic"]["project_id"], 0);
  EXPECT_EQ(Stats(root, "?project_id=7")["summary"], s) << "the project changes only the traffic";

  HttpReply page = Call(port(), root, "GET", "/admin/stats");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"lm-traffic-chart\""), std::string::npos);
  // The rendered page lists the removed entry too, found by its title.
  EXPECT_NE(page.body.find("T alpha/old.md"), std::string::npos);
}

TEST_P(AdminStats, ProjectBoundAdministrator) {
  Seed();
  site->CreateRole("alpha_stats", {"stats.view"});
  int64_t m = site->CreateAdmin("member", "Member-Pw-123", {"alpha_stats"});
  site->AddMember(m, alpha);
  // Membership of the hidden project separates the two rules below: its rows count in the summary
  // but stay out of the top lists.
  site->AddMember(m, hidden);
  CookieJar member = SignedIn(port(), "member", "Member-Pw-123");
  // Asks for a project the member does not belong to; the request must neither fail nor reveal
  // beta's figures.
  Json d = Stats(member, "?project_id=" + std::to_string(beta));
  const Json& s = d["summary"];
  EXPECT_EQ(s["project_count"], 2);
  // e1, e_removed and h1; their likes make 5 + 9 + 7 = 21.
  EXPECT_EQ(s["entry_count"], 3);
  EXPECT_EQ(s["comment_count"], 1);
  EXPECT_EQ(s["pending_count"], 0);
  EXPECT_EQ(s["like_count"], 21);
  EXPECT_EQ(s["reaction_count"], 1);
  EXPECT_EQ(s["last_index"], "—") << "beta's indexing time is not its own";
  // Only active entries of its visible projects.
  EXPECT_EQ(Ids(d["top_likes"]), (std::vector<int64_t>{e1}));
  EXPECT_EQ(Ids(d["top_views"]), (std::vector<int64_t>{e1}));
  ASSERT_EQ(d["top_project_views"].size(), 1u);
  EXPECT_EQ(d["top_project_views"][0]["slug"], "alpha");
  for (const Json& row : d["project_traffic"]) EXPECT_NE(row["slug"], "beta") << row.dump();
  EXPECT_NE(d["traffic"]["project_id"], beta) << "another project's traffic is not shown";
  EXPECT_NE(d["traffic"]["project_id"], 0) << "nor the site's";

  // This account can sign in, but its role does not open the statistics.
  site->CreateAdmin("plain", "Plain-Pw-123", {"project_member"});
  CookieJar plain = SignedIn(port(), "plain", "Plain-Pw-123");
  EXPECT_EQ(Call(port(), plain, "GET", "/api/admin/stats").status, 403);
}

LM_SITE_SUITE(AdminStats);

}  // namespace
}  // namespace lm::test
