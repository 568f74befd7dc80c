// Comment moderation over the running server: the list and its project
// scope, approve and delete with the entry's comment_count kept exact (also
// under concurrent requests), the portal's kept totals following, and the
// comment settings.
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "manage/site_admin_env.h"
#include "support/site.h"

namespace lm::test {
namespace {

// Each test starts from the same small database: two projects with one entry each, a pending and
// an approved comment on e1, and a pending one on e2. The tests then change comments through the
// HTTP API and read comment_count straight from the database, so the server's own answers are
// never the only evidence. The rows are inserted with SQL, which bypasses the counting, so a test
// that adds an approved comment this way must allow for a count that does not include it.
class CommentsAdmin : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    // The base set-up may end without a site; everything below would then dereference null.
    if (!site) return;
    alpha = site->CreateProject("alpha", "Alpha");
    beta = site->CreateProject("beta", "Beta");
    e1 = Entry(alpha, "alpha/first.md", "First");
    e2 = Entry(beta, "beta/second.md", "Second");
    c_pending = Comment(e1, "pending", "Ann", "Is there a fix?");
    c_approved = Comment(e1, "approved", "Bob", "Works for me.");
    c_beta = Comment(e2, "pending", "Cy", "Beta question");
    // The inserts above leave comment_count alone, so the one approved comment of e1 is entered by
    // hand. Every expected count for e1 builds on this 1, while e2 stays at 0.
    ASSERT_FALSE(site->db()->Exec("UPDATE lm_entries SET comment_count = 1 WHERE id = ?", {e1}));
    root = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  }
  int64_t Entry(int64_t project, const std::string& url_path, const std::string& title) {
    // rel_path is the part after the first slash: "alpha/first.md" gives "first.md". Without a
    // slash, npos + 1 wraps to 0 and the whole path is used.
    auto id = site->db()->InsertPrepared(
        "INSERT INTO lm_entries (project_id, rel_path, url_path, title, entry_type, entry_date, status) VALUES (?, ?, ?, ?, "
        "'update', 20260101, 1)",
        {project, url_path.substr(url_path.find('/') + 1), url_path, title});
    EXPECT_TRUE(id.ok()) << id.err.message();
    return id.value;
  }
  int64_t Comment(int64_t entry, const std::string& status, const std::string& nick, const std::string& text) {
    // All comments get the same created_at, so the time alone cannot decide which one is the
    // newest.
    auto id = site->db()->InsertPrepared(
        "INSERT INTO lm_comments (entry_id, nickname, content, status, created_at, updated_at) VALUES (?, ?, ?, ?, 100, 100)",
        {entry, nick, text, status});
    EXPECT_TRUE(id.ok()) << id.err.message();
    return id.value;
  }
  int64_t CountOf(int64_t entry) {
    auto v = site->db()->GetOnePrepared("SELECT comment_count FROM lm_entries WHERE id = ?", {entry});
    // -1 stands for a missing value. No test expects it, so a vanished entry cannot pass for a
    // count of 0.
    return v.value ? ToInt64(*v.value) : -1;
  }
  // Counts the rows themselves, as a check on the kept comment_count that does not depend on it.
  int64_t ApprovedRows(int64_t entry) {
    auto v = site->db()->GetOnePrepared("SELECT COUNT(*) FROM lm_comments WHERE entry_id = ? AND status = 'approved'", {entry});
    return v.value ? ToInt64(*v.value) : -1;
  }
  HttpReply Moderate(const CookieJar& jar, int64_t id, const std::string& action) {
    return Call(port(), jar, "POST", "/api/admin/comments", json::Compact(Json{{"id", id}, {"action", action}}));
  }
  // Signs in an administrator bound to alpha only. The membership is added before the sign-in, and
  // the login name is fixed, so a test calls this once.
  CookieJar Member() {
    int64_t m = site->CreateAdmin("member", "Member-Pw-123", {"project_member"});
    site->AddMember(m, alpha);
    return SignedIn(port(), "member", "Member-Pw-123");
  }
  int64_t alpha = 0, beta = 0, e1 = 0, e2 = 0, c_pending = 0, c_approved = 0, c_beta = 0;
  CookieJar root;
};

TEST_P(CommentsAdmin, ListAndScope) {
  EXPECT_EQ(Get(port(), "/api/admin/comments").status, 401);
  Json all = BodyJSON(Call(port(), root, "GET", "/api/admin/comments"));
  EXPECT_EQ(all["message"], "ok");
  ASSERT_EQ(all["data"]["comments"].size(), 3u);
  // The same list is served under two keys, and both must stay equal.
  EXPECT_EQ(all["data"]["items"], all["data"]["comments"]);
  const Json& newest = all["data"]["comments"][0];
  // c_beta was inserted last and shares its time with the others, so the later id has to come
  // first.
  EXPECT_EQ(newest["id"], c_beta);
  EXPECT_EQ(newest["entry_id"], e2);
  EXPECT_EQ(newest["entry_title"], "Second");
  EXPECT_EQ(newest["url_path"], "beta/second.md");
  EXPECT_EQ(newest["project_slug"], "beta");

  Json pending = BodyJSON(Call(port(), root, "GET", "/api/admin/comments?status=pending"))["data"]["comments"];
  EXPECT_EQ(pending.size(), 2u);
  for (const Json& c : pending) EXPECT_EQ(c["status"], "pending");
  // A status that no comment has gives an empty list, not an error.
  EXPECT_TRUE(BodyJSON(Call(port(), root, "GET", "/api/admin/comments?status=spam"))["data"]["comments"].empty());
  EXPECT_EQ(BodyJSON(Call(port(), root, "PUT", "/api/admin/comments", "{}"))["message"], "GET or POST only");

  // An administrator of alpha sees and moderates alpha's comments only.
  CookieJar member = Member();
  Json mine = BodyJSON(Call(port(), member, "GET", "/api/admin/comments"))["data"]["comments"];
  ASSERT_EQ(mine.size(), 2u);
  for (const Json& c : mine) EXPECT_EQ(c["project_slug"], "alpha");
  EXPECT_EQ(Moderate(member, c_beta, "approve").status, 403);
  // The refused approval must not have touched the entry; had it gone through, this would be 1.
  EXPECT_EQ(CountOf(e2), 0);
  EXPECT_EQ(Moderate(member, c_pending, "approve").status, 200);
  std::string page = Call(port(), member, "GET", "/admin/comments").body;
  // The comment was approved just above, so the page lists approved comments as well as pending
  // ones.
  EXPECT_NE(page.find("Is there a fix?"), std::string::npos);
  EXPECT_EQ(page.find("Beta question"), std::string::npos);

  // A comment whose entry is gone: only an administrator of every project.
  int64_t orphan = Comment(99999, "approved", "Dee", "Orphan");
  // No entry has id 99999, so the comment leads to no project that the member could be bound to.
  EXPECT_EQ(Moderate(member, orphan, "delete").status, 403);
  EXPECT_EQ(Moderate(root, orphan, "delete").status, 200);
}

// The cases run in order on the same rows, and each starts from the count the one before left: 1,
// approve c_pending 2, approve it again 2, reject c_approved 1, delete c_pending 0. Adding or
// moving a case changes the expected counts after it. The second case sends both an unknown id and
// a bad action and expects 404, which fixes that the comment is looked up before the action is
// checked.
TEST_P(CommentsAdmin, ModerationKeepsTheCount) {
  struct Case {
    const char* name;
    int64_t id;
    const char* action;
    int status;
    const char* message;
    int64_t count_after;  // of e1
  } cases[] = {
      {"no id", 0, "approve", 400, "id required", 1},
      {"unknown id, bad action", 987654, "nope", 404, "not found", 1},
      {"action case matters", c_pending, "Approve", 400, "invalid action", 1},
      {"approve pending", c_pending, "approve", 200, "ok", 2},
      {"approve again", c_pending, "approve", 200, "ok", 2},
      {"reject approved", c_approved, "reject", 200, "ok", 1},
      {"delete approved", c_pending, "delete", 200, "ok", 0},
  };
  for (const Case& c : cases) {
    HttpReply r = Moderate(root, c.id, c.action);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.name;
    EXPECT_EQ(CountOf(e1), c.count_after) << c.name;
  }
  // Deleting a pending comment leaves the count; the count never goes below 0.
  int64_t approved = Comment(e2, "approved", "Eve", "Approved but not counted");
  ASSERT_EQ(Moderate(root, c_beta, "delete").status, 200);
  // This comment was inserted as approved without raising the count, so a plain decrement would
  // take e2 from 0 to -1.
  ASSERT_EQ(Moderate(root, approved, "delete").status, 200);
  EXPECT_EQ(CountOf(e2), 0);
  EXPECT_EQ(TodayLog(*site).find("comment"), std::string::npos) << "moderation writes no log record";
}

TEST_P(CommentsAdmin, ConcurrentRequestsKeepTheCountExact) {
  // Start from no comments and a count of 0, so that the rows and the count can be compared
  // exactly at the end.
  ASSERT_FALSE(site->db()->Exec("DELETE FROM lm_comments"));
  ASSERT_FALSE(site->db()->Exec("UPDATE lm_entries SET comment_count = 0"));
  std::vector<int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(Comment(e1, "pending", "N" + std::to_string(i), "text"));
  // Twenty requests at once: every comment is approved twice (even ones)
  // or approved and deleted (odd ones).
  std::vector<std::thread> threads;
  // The threads share these: the counter is atomic, but the string needs the mutex for each
  // append.
  std::atomic<int> failures{0};
  std::mutex seen_mu;
  std::string seen;  // the replies that were neither 200 nor 404
  for (size_t i = 0; i < ids.size(); ++i)
    for (const char* action : {"approve", i % 2 == 0 ? "approve" : "delete"})
      threads.emplace_back([&, id = ids[i], action] {
        // An approval that comes after the delete finds nothing (404).
        HttpReply r = Moderate(root, id, action);
        if (r.status != 200 && r.status != 404) {
          ++failures;
          std::lock_guard<std::mutex> lock(seen_mu);
          seen += std::to_string(r.status) + " " + r.body + "\n";
        }
      });
  // The threads hold references to locals of this test, so they must all be joined before the
  // results are read or the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << seen;
  // The five even comments stay approved. An odd one is gone in either order: approved then
  // deleted is +1 and -1, deleted first leaves the approval nothing to count.
  EXPECT_EQ(ApprovedRows(e1), 5);
  EXPECT_EQ(CountOf(e1), 5);

  // Twenty approvals of one comment raise the count once.
  int64_t one = Comment(e1, "pending", "Solo", "once");
  // The joined threads must go before the vector is reused, as joining one a second time throws.
  threads.clear();
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      HttpReply r = Moderate(root, one, "approve");
      // Nothing deletes this comment, so unlike above a 404 is a failure too.
      if (r.status != 200) {
        ++failures;
        std::lock_guard<std::mutex> lock(seen_mu);
        seen += std::to_string(r.status) + " " + r.body + "\n";
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << seen;
  // 5 from the first part plus 1. If each request raised the count by itself, it could reach 25.
  EXPECT_EQ(CountOf(e1), 6);
}

TEST_P(CommentsAdmin, PortalTotalsFollow) {
  // Enough projects that the portal keeps every project's totals.
  for (const char* slug : {"p3", "p4", "p5", "p6"}) site->CreateProject(slug);
  auto hint = [&] { return Get(port(), "/").body; };
  // Reading the portal before any change matters: totals kept from this request would be out of
  // date after the approval if moderation did not refresh them.
  ASSERT_NE(hint().find("comment 1 / view"), std::string::npos);
  ASSERT_EQ(Moderate(root, c_pending, "approve").status, 200);
  EXPECT_NE(hint().find("comment 2 / view"), std::string::npos);
  ASSERT_EQ(Moderate(root, c_approved, "delete").status, 200);
  ASSERT_EQ(Moderate(root, c_pending, "delete").status, 200);
  std::string after = hint();
  // Two approved comments were deleted, 2 to 1 to 0, so neither the old total nor the one in
  // between may show.
  EXPECT_EQ(after.find("comment 1 / view"), std::string::npos);
  EXPECT_EQ(after.find("comment 2 / view"), std::string::npos);
}

TEST_P(CommentsAdmin, Settings) {
  Json got = BodyJSON(Call(port(), root, "GET", "/api/admin/comments/settings"));
  // comment_policy follows comment_audit: "pending" when it is true, "auto" when it is false.
  EXPECT_EQ(got["data"], (Json{{"comments_enabled", true}, {"comment_audit", true}, {"comment_policy", "pending"}}));
  HttpReply audit_off = Call(port(), root, "POST", "/api/admin/comments/settings", R"({"comment_audit":false})");
  ASSERT_EQ(audit_off.status, 200) << audit_off.body;
  EXPECT_EQ(BodyJSON(audit_off)["message"], "Saved.");
  EXPECT_EQ(BodyJSON(audit_off)["data"]["comment_policy"], "auto");
  HttpReply closed = Call(port(), root, "POST", "/api/admin/comments/settings", R"({"comments_enabled":false})");
  // Only comments_enabled was sent, so comment_audit must still be false from the save before: a
  // field left out keeps its value.
  EXPECT_EQ(BodyJSON(closed)["data"], (Json{{"comments_enabled", false}, {"comment_audit", false}, {"comment_policy", "auto"}}));
  EXPECT_EQ(Call(port(), root, "POST", "/api/admin/comments/settings", "{oops").status, 400);
  EXPECT_EQ(BodyJSON(Call(port(), root, "DELETE", "/api/admin/comments/settings"))["message"], "GET/POST only");
  EXPECT_NE(TodayLog(*site).find("\"act\":\"comments-settings-save\""), std::string::npos);
  // The match includes the space after the colon, so it also depends on how the file is formatted.
  EXPECT_NE(site->dir().Read("cache/site_settings.json").find("\"comments_enabled\": false"), std::string::npos);
  // The public comments API follows at once.
  EXPECT_EQ(PostForm(port(), "/api/entries/" + std::to_string(e1) + "/comments", "content=hi").status, 403);

  CookieJar member = Member();
  // The settings hold for the whole site, so being bound to one project is not enough even to read
  // them.
  EXPECT_EQ(Call(port(), member, "GET", "/api/admin/comments/settings").status, 403);
}

LM_SITE_SUITE(CommentsAdmin);

}  // namespace
}  // namespace lm::test
