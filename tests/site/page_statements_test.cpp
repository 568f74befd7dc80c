// What the public pages ask the database, over the real server: a
// rendered entry or project page takes a few statements (the test build
// reports each request's count), and on MariaDB no statement of a request
// goes on running after its answer, even when the database keeps it
// waiting: the server stops it before the program gives up on it, and a
// portal whose figures cannot be read is not rebuilt by every request
// queued behind the one that tried (they show the last figures).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/strings.h"
#include "site/sample_site.h"

namespace lm {
namespace {

using Clock = std::chrono::steady_clock;

class PageStatements : public test::SampleSiteTest {
 protected:
  void Site() {
    Install(R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "page_cache_bytes": 0}})");
  }
  // The statements the request ran, or -1 when the reply does not say.
  int64_t StatementsOf(const std::string& path) {
    test::HttpReply r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    auto n = ParseInt64(r.Header("x-test-statements"));
    return n ? *n : -1;
  }
  // The statements of the program's connections to the test's database
  // that are running now (this connection's own left out).
  int64_t Running(const std::string& like = "%") {
    return Count("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND COMMAND = 'Query' AND "
                 "ID <> CONNECTION_ID() AND INFO LIKE ?",
                 {mysql_db, like});
  }
  // Waits up to `limit` for no statement of the program to be running.
  bool NoneRunningWithin(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Running() != 0) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
};

TEST_P(PageStatements, RenderedPagesTakeFewStatements) {
  Site();
  const std::string entry = "/tools/2024-05-01-v1-0.md", project = "/tools/";
  // Comments come with the entry, in their order; one waiting for review
  // stays out.
  const int64_t id = EntryID("tools/2024-05-01-v1-0.md");
  const char* comment = "INSERT INTO lm_comments (entry_id, nickname, content, status, created_at) VALUES (?, ?, ?, ?, ?)";
  for (const auto& [nick, text, status] : {std::tuple{"ann", "First of two", "approved"},
                                           {"bob", "Still waiting", "pending"},
                                           {"cy", "Second of two", "approved"}})
    Exec(comment, {id, std::string(nick), std::string(text), std::string(status), int64_t{1714521600}});
  // The first renders also make the view tables on first use, look the
  // project up and read what is kept afterwards (the project order, the
  // rank totals): other pages of the same project do that here.
  for (const std::string& path : {std::string("/tools/2024-06-01-v1-1.md"), project + "?ym=2024-06"})
    ASSERT_EQ(Get(path).status, 200) << path;
  const int64_t entry_n = StatementsOf(entry), project_n = StatementsOf(project);
  std::printf("[%s] statements: entry page %lld, project page %lld\n", mysql() ? "mysql" : "sqlite",
              static_cast<long long>(entry_n), static_cast<long long>(project_n));
  EXPECT_EQ(entry_n, 1);  // the entry with its figures, neighbours and comments
  // What they read is kept until something it came from moves.
  EXPECT_EQ(StatementsOf(entry), 0);
  EXPECT_EQ(StatementsOf(project), 0);
  // Another visitor's marks are their own: one statement for them alone.
  test::HttpReply other = Get(entry, {{"User-Agent", "another-reader"}});
  EXPECT_EQ(other.Header("x-test-statements"), "1");
  const std::string body = Get(entry).body;
  const size_t first = body.find("First of two"), second = body.find("Second of two");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(body.find("Still waiting"), std::string::npos);
  EXPECT_EQ(project_n, 1);  // the list, its dates, the page's views and the brief
  // A month filter lists fewer, from the same one statement.
  EXPECT_EQ(StatementsOf(project + "?ym=2024-05"), 1);
}

// Kept entry pages share their counters between visitors, and a visitor's
// marks on every entry are read once: a visitor going from kept page to
// kept page asks nothing after the first, and their own reaction shows at
// the next request.
TEST_P(PageStatements, AVisitorsMarksAreReadOnceForEveryKeptPage) {
  Install(R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) + "}}");
  const std::string a = "/tools/2024-05-01-v1-0.md", b = "/tools/2024-06-01-v1-1.md";
  for (const std::string& path : {a, b}) ASSERT_EQ(Get(path, {{"User-Agent", "first-reader"}}).status, 200) << path;
  const std::vector<std::pair<std::string, std::string>> visitor{{"User-Agent", "kept-pages-visitor"}};
  auto statements = [&](const std::string& path) {
    test::HttpReply r = Get(path, visitor);
    EXPECT_EQ(r.status, 200) << path;
    return r.Header("x-test-statements");
  };
  EXPECT_EQ(statements(a), "1");  // this visitor's marks
  EXPECT_EQ(statements(b), "0");
  EXPECT_EQ(statements(a), "0");
  const char* pressed = R"(id="lm-like-btn" data-kind="like" aria-pressed="true")";
  const int64_t id = EntryID("tools/2024-06-01-v1-1.md");
  test::HttpCall like;
  like.method = "POST";
  like.path = "/api/entries/" + std::to_string(id) + "/react";
  like.headers = visitor;
  like.body = "kind=like";
  like.content_type = "application/x-www-form-urlencoded";
  ASSERT_EQ(test::Http(port, like).status, 200);
  EXPECT_TRUE(Contains(Get(b, visitor).body, pressed));
  EXPECT_FALSE(Contains(Get(a, visitor).body, pressed));
  EXPECT_FALSE(Contains(Get(b, {{"User-Agent", "first-reader"}}).body, pressed)) << "the mark is the visitor's own";
}

// A visitor with more marks than one read takes gets each entry's marks
// on their own, read once per page, not the whole list again.
TEST_P(PageStatements, AVisitorWithManyMarksIsReadPerEntry) {
  Install(R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) + "}}");
  const std::string a = "/tools/2024-05-01-v1-0.md", b = "/tools/2024-06-01-v1-1.md";
  const std::string key = "abcdefabcdefabcd";
  const int64_t id = EntryID("tools/2024-05-01-v1-0.md");
  Exec("INSERT INTO lm_reactions (entry_id, kind, visitor_key, created_at) VALUES (?, 'like', ?, 0)", {id, key});
  for (int64_t i = 0; i < 600; ++i)
    Exec("INSERT INTO lm_reactions (entry_id, kind, visitor_key, created_at) VALUES (?, 'useful', ?, 0)",
         {int64_t{1000000} + i, key});
  for (const std::string& path : {a, b}) ASSERT_EQ(Get(path, {{"User-Agent", "first-reader"}}).status, 200) << path;
  const std::vector<std::pair<std::string, std::string>> visitor{{"Cookie", "lm_vid=" + key}};
  const char* pressed = R"(id="lm-like-btn" data-kind="like" aria-pressed="true")";
  test::HttpReply first = Get(a, visitor);
  EXPECT_TRUE(Contains(first.body, pressed));
  EXPECT_EQ(first.Header("x-test-statements"), "2");  // the capped list, then this entry's
  test::HttpReply again = Get(a, visitor);
  EXPECT_TRUE(Contains(again.body, pressed));
  EXPECT_EQ(again.Header("x-test-statements"), "0");
  test::HttpReply other = Get(b, visitor);
  EXPECT_FALSE(Contains(other.body, pressed));
  EXPECT_EQ(other.Header("x-test-statements"), "1");
}

// The statistics pages are kept like the portal: a second request within a
// few seconds asks nothing (a request that falls into the next few seconds
// makes the page again, so the one after it is kept).
TEST_P(PageStatements, StatisticsPagesAreKept) {
  Install();
  for (const char* path : {"/stats", "/tools/stats"}) {
    ASSERT_EQ(Get(path).status, 200) << path;
    int64_t n = StatementsOf(path);
    if (n != 0) n = StatementsOf(path);
    EXPECT_EQ(n, 0) << path;
  }
}

LM_SITE_SUITE(PageStatements);

// MariaDB alone: the page views' table is locked by another session, so
// every statement that reads it waits.
class AbandonedStatements : public PageStatements {};

TEST_P(AbandonedStatements, NoStatementOutlivesItsRequest) {
  if (!mysql()) GTEST_SKIP() << "MariaDB's own statement limit";
  Site();
  // Everything read once, so nothing of the first use waits below.
  for (const char* path : {"/", "/stats", "/tools/", "/tools/2024-05-01-v1-0.md", "/webapp/stats"})
    ASSERT_EQ(Get(path).status, 200) << path;

  auto lock = db->Acquire();
  ASSERT_TRUE(lock.ok()) << lock.err.message();
  ASSERT_FALSE(lock.value->Exec("LOCK TABLES lm_page_stats WRITE"));

  // The portal's figures are kept: it answers from them, asking nothing.
  EXPECT_EQ(Get("/").status, 200);
  for (const char* path : {"/stats", "/webapp/stats", "/tools/?ym=2024-06", "/tools/2024-06-01-v1-1.md"}) {
    const auto start = Clock::now();
    test::HttpReply r = Get(path);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    // Stopped by the server before the program's read time-out (5 s).
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_LT(s, 5.0) << path;
    EXPECT_TRUE(NoneRunningWithin(std::chrono::seconds(1))) << path << ": " << Running() << " still running";
  }

  // A view that cannot be counted drops the kept rank totals: the next
  // portal must read them again, and cannot. One request tries; the others,
  // meanwhile and after, are answered from the last figures.
  const auto start = Clock::now();
  EXPECT_EQ(test::PostJSON(port, "/api/page/view", R"({"path": "/tools/2024-05-01-v1-0.md"})").status, 503);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
  EXPECT_TRUE(NoneRunningWithin(std::chrono::seconds(1))) << Running() << " still running";
  std::vector<std::future<int>> replies;
  for (int i = 0; i < 6; ++i) replies.push_back(std::async(std::launch::async, [&] { return Get("/").status; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LE(Running("%page_stats%"), 1);
  for (auto& f : replies) EXPECT_EQ(f.get(), 200);
  EXPECT_TRUE(NoneRunningWithin(std::chrono::seconds(1))) << Running() << " still running";

  ASSERT_FALSE(lock.value->Exec("UNLOCK TABLES"));
  lock.value.reset();
  for (const char* path : {"/", "/stats", "/tools/?ym=2024-06", "/tools/2024-06-01-v1-1.md"})
    EXPECT_EQ(Get(path).status, 200) << path;
}

LM_SITE_SUITE(AbandonedStatements);

}  // namespace
}  // namespace lm
