// The engagement totals behind the portal's rank figures are kept in
// memory: every counted view, reaction and comment and every index pass
// shows on the next page, on SQLite and on MariaDB.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json.h"
#include "index/indexer.h"
#include "site/rank.h"
#include "site/site_server.h"

namespace lm {
namespace {

constexpr const char* kCode = "AC3D";

class RankTotalsTest : public test::SiteServerTest {
 protected:
  // Six projects, so the portal reads (and keeps) every project's totals.
  void WriteSite() {
    for (const char* slug : {"p1", "p2", "p3", "p4", "p5", "p6"})
      Doc(std::string(slug) + "/2024-01-01-a.md", "---\ntitle: First\n---\nText.\n");
    Doc("p1/2024-02-01-b.md", "---\ntitle: Second\n---\nText.\n");
    test::WriteProbeTheme(dir);
  }
  int64_t One(const std::string& sql, const Args& args = {}) const {
    auto v = db->GetOnePrepared(sql, args);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err.message();
    return v.ok() && v.value ? ToInt64(*v.value) : -1;
  }
  // "view/like/useful/comment" of a project's portal card.
  std::string Card(const std::string& slug) const {
    Json home = test::ModelFromPage(Get("/").body);
    for (const auto& c : home["Projects"])
      if (c.value("slug", "") == slug)
        return std::to_string(c.value("rank_view_count", -1)) + "/" + std::to_string(c.value("rank_like_count", -1)) +
               "/" + std::to_string(c.value("rank_useful_count", -1)) + "/" +
               std::to_string(c.value("rank_comment_count", -1));
    return "missing";
  }
  // The home page's JSON-LD item list as "url url ...", and its cards'
  // order as the same urls under the base.
  static std::pair<std::string, std::string> ItemListAndCards(const Json& home, const std::string& base) {
    std::string items, cards;
    for (const auto& script : home["JSONLDScripts"]) {
      auto doc = json::Parse(script.get<std::string>());
      if (!doc.ok() || doc.value.value("@type", "") != "ItemList") continue;
      for (const auto& item : doc.value["itemListElement"]) items += item.value("url", "") + " ";
    }
    for (const auto& c : home["Projects"]) cards += base + "/" + c.value("slug", "") + "/ ";
    return {items, cards};
  }
};
LM_SITE_SUITE(RankTotalsTest);

TEST_P(RankTotalsTest, PortalFiguresFollowViewsReactionsAndComments) {
  ::setenv("LUMERET_TEST_CAPTCHA_CODE", kCode, 1);
  WriteSite();
  Index(R"({"template": {"frontend_theme": "probe"}, "engage": {"comment_policy": "auto"}})");
  ASSERT_TRUE(StartServer());
  int64_t a = One("SELECT id FROM lm_entries WHERE url_path = 'p1/2024-01-01-a.md'");
  int64_t b = One("SELECT id FROM lm_entries WHERE url_path = 'p1/2024-02-01-b.md'");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  auto view = [&](const std::string& path, const std::string& agent) {
    auto r = test::PostJSON(port, "/api/page/view", json::Compact(Json{{"path", path}}), {{"User-Agent", agent}});
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  };
  auto react = [&](int64_t id, const std::string& kind, const std::string& agent) {
    auto r = test::PostForm(port, "/api/entries/" + std::to_string(id) + "/react", "kind=" + kind,
                            {{"User-Agent", agent}});
    EXPECT_EQ(r.status, 200) << r.body;
  };
  auto comment = [&](int64_t id) {
    auto key = json::Parse(test::Get(port, "/api/captcha").body);
    ASSERT_TRUE(key.ok());
    std::string k = json::AsString(key.value["data"]["key"]);
    auto r = test::PostForm(port, "/api/entries/" + std::to_string(id) + "/comments",
                            "content=hi&captcha_key=" + k + "&captcha=" + kCode);
    EXPECT_EQ(r.status, 200) << r.body;
  };

  struct Step {
    const char* what;
    std::function<void()> act;
    const char* p1;
    const char* p2;
  } steps[] = {
      {"nothing yet", [] {}, "0/0/0/0", "0/0/0/0"},
      {"entry view", [&] { view("/p1/2024-01-01-a.md", "ua-1"); }, "1/0/0/0", "0/0/0/0"},
      {"same visitor again", [&] { view("/p1/2024-01-01-a.md", "ua-1"); }, "1/0/0/0", "0/0/0/0"},
      {"project page view", [&] { view("/p1/", "ua-1"); }, "2/0/0/0", "0/0/0/0"},
      {"other entry, other visitor", [&] { view("/p1/2024-02-01-b.md", "ua-2"); }, "3/0/0/0", "0/0/0/0"},
      {"another project's view", [&] { view("/p2/2024-01-01-a.md", "ua-1"); }, "3/0/0/0", "1/0/0/0"},
      {"like", [&] { react(a, "like", "ua-1"); }, "3/1/0/0", "1/0/0/0"},
      {"like again", [&] { react(a, "like", "ua-1"); }, "3/1/0/0", "1/0/0/0"},
      {"useful", [&] { react(b, "useful", "ua-1"); }, "3/1/1/0", "1/0/0/0"},
      {"approved comment", [&] { comment(b); }, "3/1/1/1", "1/0/0/0"},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(Card("p1"), s.p1) << s.what;
    EXPECT_EQ(Card("p1"), s.p1) << s.what << " (second render)";
    EXPECT_EQ(Card("p2"), s.p2) << s.what;
    // The structured data lists the cards in their order, under the
    // address the page was asked for.
    for (const char* host : {"a.example", "b.example"}) {
      auto [items, cards] = ItemListAndCards(test::ModelFromPage(Get("/", {{"Host", host}}).body),
                                             std::string("http://") + host);
      EXPECT_EQ(items, cards) << s.what << " on " << host;
    }
  }
  ::unsetenv("LUMERET_TEST_CAPTCHA_CODE");
}

// Views and reactions sent all at once, while visitors read the pages:
// afterwards the figures the kept pages show (filled from the totals kept
// in the program) are the database's.
TEST_P(RankTotalsTest, FiguresEqualTheDatabaseAfterConcurrentViewsAndReactions) {
  WriteSite();
  // The page cache on, as by default; room for every write from one address.
  Index(R"({"template": {"frontend_theme": "probe"}, "client_limits": {"window_seconds": 600, "reactions": 1000,
            "page_views": 1000, "comments": 10, "captchas": 100, "thumbnails": 100}})");
  ASSERT_TRUE(StartServer());
  std::vector<int64_t> entries;
  std::vector<std::string> paths;
  for (const auto& row : db->GetAllPrepared("SELECT e.id, e.url_path FROM lm_entries e JOIN lm_projects p ON "
                                            "p.id = e.project_id WHERE p.slug IN ('p1', 'p2') AND e.status = 1 AND "
                                            "e.entry_type = 'update' ORDER BY e.id")
                              .value) {
    entries.push_back(ToInt64(row, "id"));
    paths.push_back("/" + ToString(row, "url_path"));
  }
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_EQ(Get("/").status, 200);
  ASSERT_EQ(Get("/p1/").status, 200);

  constexpr int kWrites = 200, kThreads = 20;
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i; (i = next.fetch_add(1)) < kWrites;) {
        const std::string agent = "visitor-" + std::to_string(i % 70);
        const size_t e = static_cast<size_t>(i) % entries.size();
        test::HttpReply r;
        switch (i % 4) {
          case 0:
            r = test::PostJSON(port, "/api/page/view", json::Compact(Json{{"path", paths[e]}}), {{"User-Agent", agent}});
            break;
          case 1:
            r = test::PostJSON(port, "/api/page/view", json::Compact(Json{{"path", "/p1/"}}), {{"User-Agent", agent}});
            break;
          default:
            r = test::PostForm(port, "/api/entries/" + std::to_string(entries[e]) + "/react",
                               i % 4 == 2 ? "kind=like" : "kind=useful", {{"User-Agent", agent}});
        }
        if (r.status != 200) {
          ++failed;
          std::fprintf(stderr, "write %d: %d %s\n", i, r.status, r.body.c_str());
        }
        // Readers meanwhile, so figures are read and kept while writes land.
        if (t % 4 == 0) (void)Get(i % 8 == 0 ? "/" : "/p1/");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Concurrent views of one page are all counted (on MariaDB too: no
  // writer deadlocks against another).
  EXPECT_EQ(failed.load(), 0);

  auto views_of = [&](const std::string& path) {
    return One("SELECT COALESCE(SUM(view_count), 0) FROM lm_page_stats WHERE url_path = ?", {path});
  };
  // "views/likes/useful/comments" of a project as the database sums them.
  auto db_card = [&](const std::string& slug) {
    int64_t views = views_of("/" + slug), likes = 0, useful = 0, comments = 0;
    for (const auto& row : db->GetAllPrepared("SELECT e.url_path, e.like_count, e.useful_count, e.comment_count FROM "
                                              "lm_entries e JOIN lm_projects p ON p.id = e.project_id WHERE p.slug "
                                              "= ? AND e.status = 1",
                                              {slug})
                               .value) {
      views += views_of("/" + ToString(row, "url_path"));
      likes += ToInt64(row, "like_count");
      useful += ToInt64(row, "useful_count");
      comments += ToInt64(row, "comment_count");
    }
    return std::to_string(views) + "/" + std::to_string(likes) + "/" + std::to_string(useful) + "/" +
           std::to_string(comments);
  };
  // The counters are the reactions' own rows too.
  EXPECT_EQ(One("SELECT COALESCE(SUM(like_count + useful_count), 0) FROM lm_entries"), One("SELECT COUNT(*) FROM lm_reactions"));
  EXPECT_NE(db_card("p1"), "0/0/0/0");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Card("p1"), db_card("p1")) << "round " << round;
    EXPECT_EQ(Card("p2"), db_card("p2")) << "round " << round;
    Json page = test::ModelFromPage(Get("/p1/").body);
    EXPECT_EQ(page["ViewCount"], views_of("/p1"));
    // The project's own totals, kept apart from every project's.
    const Json& pr = page["Project"];
    EXPECT_EQ(std::to_string(pr.value("rank_view_count", -1)) + "/" + std::to_string(pr.value("rank_like_count", -1)) +
                  "/" + std::to_string(pr.value("rank_useful_count", -1)) + "/" +
                  std::to_string(pr.value("rank_comment_count", -1)),
              db_card("p1"))
        << "round " << round;
    ASSERT_EQ(page["Entries"].size(), 2u);
    for (const auto& e : page["Entries"]) {
      Args id{e.value("id", int64_t{0})};
      EXPECT_EQ(e["like_count"], One("SELECT like_count FROM lm_entries WHERE id = ?", id));
      EXPECT_EQ(e["useful_count"], One("SELECT useful_count FROM lm_entries WHERE id = ?", id));
      EXPECT_EQ(e["view_count"], views_of(e.value("url", std::string())));
    }
  }
  // This theme prints the whole model: the project page's figures are
  // counters, kept as slots; the portal's cards also carry the unrounded
  // score, which no slot follows, so that page is rendered every time.
  EXPECT_EQ(server->Stderr().find("project pages use their counters beyond printing them"), std::string::npos);
  EXPECT_NE(server->Stderr().find("portal pages use their counters beyond printing them"), std::string::npos);
}

// An index pass that removes an entry drops its figures from the totals
// kept in this process.
TEST_P(RankTotalsTest, IndexPassDropsRemovedEntries) {
  WriteSite();
  Index();
  int64_t p1 = One("SELECT id FROM lm_projects WHERE slug = 'p1'");
  ASSERT_GT(p1, 0);
  Exec("UPDATE lm_entries SET like_count = 3, comment_count = 2 WHERE url_path = 'p1/2024-02-01-b.md'");
  Exec("INSERT INTO lm_page_stats (url_path, page_kind, view_count, updated_at) VALUES "
       "('/p1/2024-02-01-b.md', 'entry', 7, 0), ('/p1/2024-01-01-a.md', 'entry', 1, 0)");
  std::vector<int64_t> ids;
  for (const auto& row : db->GetAllPrepared("SELECT id FROM lm_projects").value) ids.push_back(ToInt64(row, "id"));
  ASSERT_GT(ids.size(), 4u);
  // Every project's totals (the portal's read) and one project's (a
  // project page's), each kept.
  auto of = [&](const std::vector<int64_t>& which) {
    auto t = loadProjectEngageTotals(which)[p1];
    return std::to_string(t.ViewCount) + "/" + std::to_string(t.LikeCount) + "/" + std::to_string(t.CommentCount);
  };
  for (const auto& which : {std::vector<int64_t>{p1}, ids}) {
    invalidateProjectEngageTotals();
    Exec("UPDATE lm_page_stats SET view_count = 1 WHERE url_path = '/p1/2024-01-01-a.md'");
    if (fs::Exists(dir.Sub("kept-b.md"))) {
      ASSERT_FALSE(fs::Rename(dir.Sub("kept-b.md"), dir.Sub("docbase_en/p1/2024-02-01-b.md")));
      ASSERT_TRUE(RebuildAll().ok());
      Exec("UPDATE lm_entries SET like_count = 3, comment_count = 2 WHERE url_path = 'p1/2024-02-01-b.md'");
      invalidateProjectEngageTotals();
    }
    const size_t n = which.size();
    EXPECT_EQ(of(which), "8/3/2") << n;
    EXPECT_EQ(of(which), "8/3/2") << n;
    ASSERT_FALSE(fs::Rename(dir.Sub("docbase_en/p1/2024-02-01-b.md"), dir.Sub("kept-b.md")));
    ASSERT_TRUE(RebuildAll().ok());
    if (n == 1) {
      EXPECT_EQ(of(which), "1/0/0") << n;
    } else {
      // Every project's totals of before the pass stand in while they are
      // read anew off the reader's path: the pass shows within a moment.
      std::string got = of(which);
      for (int i = 0; i < 200 && got != "1/0/0"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        got = of(which);
      }
      EXPECT_EQ(got, "1/0/0") << n;
    }
    Exec("UPDATE lm_page_stats SET view_count = 5 WHERE url_path = '/p1/2024-01-01-a.md'");
    EXPECT_EQ(of(which), "1/0/0") << n << ": a write that says nothing is not seen";
    invalidateProjectEngageTotals();
    EXPECT_EQ(of(which), "5/0/0") << n;
  }
}

}  // namespace
}  // namespace lm
