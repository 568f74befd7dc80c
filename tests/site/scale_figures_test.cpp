// A large site on both engines: 200 projects of 100 entries and 100,000
// page-view rows written to the database directly, in both path forms,
// with rows of removed entries, hidden projects and paths that name no
// entry. The portal, /stats and the project pages show the figures that
// follow from those rows, and answer fresh (not from the page cache) in
// milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/timeutil.h"
#include "index/trigram_upkeep.h"
#include "site/site_server.h"

namespace lm {
namespace {

// Checks the figures on the portal, /stats and a project's pages against sums worked out in
// memory, then times those pages. MakeRows fills the projects, entries and rows vectors from a
// fixed number sequence. WriteRows copies them into the database and Expect derives the right
// answers from the same vectors, so they must not change between the two calls. The rows have to
// be written and db closed before the server starts.
constexpr int kProjects = 200;
constexpr int kEntriesPerProject = 100;
constexpr int kPageRows = 100000;

struct Project {
  int64_t id = 0;
  std::string slug;
  bool visible = true;
};
// url_path has no leading slash, which is the form Expect uses as its key. The entry with update
// false is the project's project.md; its date stays 0.
struct Entry {
  int64_t id = 0, project_id = 0;
  std::string url_path;
  bool update = true, active = true;
  int64_t date = 0;
  int64_t likes = 0, useful = 0, comments = 0;
};
// A path may come with or without its leading slash; kind is "entry" or "project", and Expect
// takes a different branch for each.
struct PageRow {
  std::string path, kind;
  int64_t views = 0;
};

// What the pages should show, worked out from the rows alone.
struct Expected {
  std::map<int64_t, std::vector<int64_t>> project;  // id -> views, likes, useful, comments
  Json summary;
  std::vector<std::pair<int64_t, int64_t>> top_views;  // entry id, views
  std::vector<std::pair<std::string, int64_t>> top_projects;
};

class ScaleFigures : public test::SiteServerTest {
 protected:
  std::vector<Project> projects;
  std::vector<Entry> entries;
  std::vector<PageRow> rows;

  // Deterministic numbers.
  uint64_t seed = 88172645463325252ull;
  // Returns 0 to n - 1, so n must be positive. Each call moves the shared seed on, so adding,
  // dropping or reordering a call in MakeRows changes the numbers after it.
  int64_t Next(int64_t n) {
    // An xorshift step: a nonzero state never turns into zero, but a start value of 0 would make
    // every number 0.
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<int64_t>(seed % static_cast<uint64_t>(n));
  }

  void MakeRows() {
    const int today = timeutil::TodayInt();
    int64_t entry_id = 0;
    for (int i = 0; i < kProjects; ++i) {
      Project pr;
      pr.id = i + 1;
      pr.slug = "p" + std::to_string(1000 + i);
      // Hides i = 7, 47, 87, 127 and 167, which leaves 195 of the 200 projects visible.
      pr.visible = i % 40 != 7;
      projects.push_back(pr);
      for (int k = 0; k < kEntriesPerProject; ++k) {
        Entry e;
        e.id = ++entry_id;
        e.project_id = pr.id;
        e.update = k > 0;
        // k = 29, 59 and 89 are inactive, so a project has 97 active entries, 96 of them updates
        // (k = 0 is project.md).
        e.active = k % 30 != 29;
        e.date = e.update ? timeutil::AddDaysToDateInt(today, -k) : 0;
        e.url_path = pr.slug + "/" + (e.update ? std::to_string(e.date) + "-e" + std::to_string(k) + ".md" : "project.md");
        e.likes = Next(9);
        e.useful = Next(4);
        e.comments = Next(3);
        entries.push_back(e);
        // Both path forms, mostly; some entries have one, or none.
        const int64_t forms = Next(10);
        // A draw of 0 writes no row, 1 to 3 only the slashed path and 4 to 9 both. The slashed row
        // has at least one view; the bare one may have none, which keeps it out of the top list.
        if (forms != 0) rows.push_back({"/" + e.url_path, "entry", 1 + Next(600)});
        if (forms > 3) rows.push_back({e.url_path, "entry", Next(300)});
      }
      // With at most two rows per entry and this one per project, 40,200 rows or fewer exist after
      // the loop, so at least 59,800 of the 100,000 come from the padding below.
      rows.push_back({"/" + pr.slug, "project", Next(900)});
    }
    // Pages that are no entry (any more): counted in the site's sums only.
    for (int64_t n = 0; rows.size() < kPageRows; ++n)
      rows.push_back({"/" + projects[n % kProjects].slug + "/old/" + std::to_string(n) + ".md", "entry", Next(700)});
  }

  void WriteRows() {
    // Many rows a statement, in one transaction each table.
    auto insert = [&](const std::string& head, const std::vector<std::pair<std::string, Args>>& values) {
      auto tx = db->Begin();
      ASSERT_TRUE(tx.ok()) << tx.err.message();
      // Batches of 500 keep a statement within the engines' limits on bound parameters: the widest
      // table binds 11 values a row, 5,500 in all. The last batch may be shorter.
      for (size_t at = 0; at < values.size(); at += 500) {
        std::string sql = head;
        Args args;
        for (size_t i = at; i < std::min(values.size(), at + 500); ++i) {
          sql += (i == at ? "" : ", ") + values[i].first;
          args.insert(args.end(), values[i].second.begin(), values[i].second.end());
        }
        Error err = tx.value->Exec(sql, args);
        ASSERT_FALSE(err) << err.message();
      }
      ASSERT_FALSE(tx.value->Commit());
    };
    std::vector<std::pair<std::string, Args>> v;
    for (const Project& pr : projects)
      v.push_back({"(?, ?, ?, '', '', ?, 99, ?, ?)",
                   {pr.id, pr.slug, "Project " + pr.slug, pr.visible ? 1 : 0, 20240000 + pr.id % 50, pr.id % 7}});
    insert("INSERT INTO " + p + "projects (id, slug, alias, summary, demo, visible, entry_count, last_entry_at, "
           "sort_order) VALUES ",
           v);
    v.clear();
    for (const Entry& e : entries) {
      std::string rel = e.url_path.substr(e.url_path.find('/') + 1);
      v.push_back({"(?, ?, ?, ?, ?, '', '', '', ?, ?, '', ?, ?, ?, ?)",
                   {e.id, e.project_id, rel, e.url_path, "Entry " + std::to_string(e.id), e.update ? "update" : "project",
                    e.date, e.active ? 1 : 0, e.likes, e.useful, e.comments}});
    }
    insert("INSERT INTO " + p + "entries (id, project_id, rel_path, url_path, title, summary, tags, categories, "
           "entry_type, entry_date, content_text, status, like_count, useful_count, comment_count) VALUES ",
           v);
    v.clear();
    for (const PageRow& r : rows) v.push_back({"(?, ?, ?, 0)", {r.path, r.kind, r.views}});
    insert("INSERT INTO " + p + "page_stats (url_path, page_kind, view_count, updated_at) VALUES ", v);
  }

  // Adds everything up with plain loops, so it shares no SQL with the site. Per-project figures
  // and site-wide ones follow different rules: the first include hidden projects and the votes on
  // project.md, the second leave both out.
  Expected Expect() const {
    Expected x;
    std::map<std::string, const Entry*> by_path;
    std::map<int64_t, const Project*> project_of;
    for (const Project& pr : projects) project_of[pr.id] = &pr;
    for (const Entry& e : entries) by_path[e.url_path] = &e;
    for (const Project& pr : projects) x.project[pr.id] = {0, 0, 0, 0};
    for (const Entry& e : entries) {
      if (!e.active) continue;
      auto& t = x.project[e.project_id];
      t[1] += e.likes;
      t[2] += e.useful;
      t[3] += e.comments;
    }
    int64_t entry_views = 0, project_views = 0;
    std::vector<std::tuple<int64_t, int64_t>> listed;  // views, entry id
    for (const PageRow& r : rows) {
      if (r.kind == "project") {
        const Project* pr = nullptr;
        for (const Project& q : projects)
          if ("/" + q.slug == r.path) pr = &q;
        // A hidden project still gets its own figure; only the site's sum and the top list skip
        // it.
        x.project[pr->id][0] += r.views;
        if (pr->visible) {
          project_views += r.views;
          if (r.views > 0) x.top_projects.push_back({pr->slug, r.views});
        }
        continue;
      }
      // Drops the leading slash so that both forms of a path lead to the same entry and their
      // views add up.
      auto it = by_path.find(r.path[0] == '/' ? r.path.substr(1) : r.path);
      const Entry* e = it == by_path.end() ? nullptr : it->second;
      // Only a known entry can be hidden. A path such as "/p1007/old/7.md" names no entry, so its
      // views count in the site's sum although project p1007 is hidden.
      const bool hidden = e && !project_of[e->project_id]->visible;
      if (!hidden) entry_views += r.views;
      if (!e) continue;
      // An inactive entry of a visible project adds to the site's views above, but not to its
      // project's.
      if (e->active) x.project[e->project_id][0] += r.views;
      // Each row is listed on its own, so an entry with both path forms can take two places in the
      // top ten.
      if (e->active && e->update && !hidden && r.views > 0) listed.emplace_back(r.views, e->id);
    }
    std::sort(listed.begin(), listed.end(), std::greater<>());
    for (size_t i = 0; i < listed.size() && i < 10; ++i)
      x.top_views.push_back({std::get<1>(listed[i]), std::get<0>(listed[i])});
    std::sort(x.top_projects.begin(), x.top_projects.end(), [&](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first > b.first;  // ids follow the slugs
    });
    if (x.top_projects.size() > 10) x.top_projects.resize(10);
    int64_t visible = 0, updates = 0, likes = 0, useful = 0, comments = 0;
    for (const Project& pr : projects) visible += pr.visible;
    for (const Entry& e : entries) {
      // Only active updates in visible projects count: 195 * 96 = 18,720 of the 20,000 entries.
      if (!e.active || !e.update || !project_of.at(e.project_id)->visible) continue;
      ++updates;
      likes += e.likes;
      useful += e.useful;
      comments += e.comments;
    }
    x.summary = {{"project_count", visible},   {"entry_count", updates},          {"like_count", likes},
                 {"useful_count", useful},     {"comment_count", comments},       {"entry_view_count", entry_views},
                 {"project_view_count", project_views}, {"view_count", entry_views + project_views}};
    return x;
  }

  // A page's time (the page cache is off): the best of a few requests.
  double FreshMillis(const std::string& path, int tries = 5) {
    double best = 1e9;
    for (int i = 0; i < tries; ++i) {
      auto start = std::chrono::steady_clock::now();
      test::HttpReply r = Get(path);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(r.status, 200) << path;
      best = std::min(best, ms);
    }
    return best;
  }
  void ExpectSummary(const Json& got, const Json& want) {
    for (const auto& [key, value] : want.items()) EXPECT_EQ(got[key], value) << key;
  }
};

// The pages of a shared test machine are slower than the targets by this
// much at most.
constexpr double kSlack = 4;

TEST_P(ScaleFigures, FiguresFollowTheRowsAndPagesAnswerFresh) {
  // A page cache of 0 bytes makes each request compute its page, which the timings and the check
  // after the POSTs depend on.
  Index(R"({"template": {"frontend_theme": "probe"}, "server": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
        R"(, "page_cache_bytes": 0}})");
  test::WriteProbeTheme(dir);
  MakeRows();
  WriteRows();
  // WriteRows bypassed the indexer, so the trigram data is brought up to date here, while db is
  // still open.
  ASSERT_TRUE(CatchUpEntriesTrigram().ok());
  db->Close();
  ASSERT_TRUE(StartServer());
  const Expected want = Expect();

  auto first = std::chrono::steady_clock::now();
  test::HttpReply home_reply = Get("/");
  const double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
  ASSERT_EQ(home_reply.status, 200);
  Json home = test::ModelFromPage(home_reply.body);
  size_t cards = 0;
  for (const Json& c : home["Projects"]) {
    const int64_t id = c.value("id", int64_t{0});
    const auto& t = want.project.at(id);
    // Expected figures are 0 or more, so the default of -1 matches none of them and a missing key
    // fails the test.
    EXPECT_EQ((std::vector<int64_t>{c.value("rank_view_count", int64_t{-1}), c.value("rank_like_count", int64_t{-1}),
                                    c.value("rank_useful_count", int64_t{-1}),
                                    c.value("rank_comment_count", int64_t{-1})}),
              t)
        << c.value("slug", "");
    ++cards;
  }
  // want.project holds hidden projects too, so a hidden card would pass the loop; this count of
  // 195 catches it.
  EXPECT_EQ(cards, static_cast<size_t>(want.summary["project_count"].get<int64_t>()));

  Json stats = test::ModelFromPage(Get("/stats").body)["Extra"];
  ExpectSummary(stats["summary"], want.summary);
  std::vector<std::pair<int64_t, int64_t>> top;
  for (const Json& r : stats["top_views"]) top.push_back({r["id"].get<int64_t>(), r["view_count"].get<int64_t>()});
  EXPECT_EQ(top, want.top_views);
  std::vector<std::pair<std::string, int64_t>> top_projects;
  for (const Json& r : stats["top_project_views"])
    top_projects.push_back({r["slug"].get<std::string>(), r["view_count"].get<int64_t>()});
  EXPECT_EQ(top_projects, want.top_projects);

  const Project& some = projects[3];
  Json page = test::ModelFromPage(Get("/" + some.slug + "/").body);
  const auto& t = want.project.at(some.id);
  EXPECT_EQ(page["Project"]["rank_view_count"], t[0]);
  EXPECT_EQ(page["Project"]["rank_like_count"], t[1]);
  Json project_stats = test::ModelFromPage(Get("/" + some.slug + "/stats").body)["Extra"]["summary"];
  // Unlike rank_view_count, this sum leaves out the views of the project's own page.
  int64_t listed_views = 0;
  for (const Entry& e : entries)
    if (e.project_id == some.id && e.active)
      for (const PageRow& r : rows)
        if (r.kind == "entry" && (r.path == e.url_path || r.path == "/" + e.url_path)) listed_views += r.views;
  EXPECT_EQ(project_stats["entry_view_count"], listed_views);

  // A counted view and a vote move the kept figures.
  const Entry* listed = nullptr;
  // There is no break, so the last match wins: k = 99, which is entry 400.
  for (const Entry& e : entries)
    if (e.project_id == some.id && e.active && e.update) listed = &e;
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(test::PostJSON(port, "/api/page/view", json::Compact(Json{{"path", "/" + listed->url_path}})).status, 200);
  EXPECT_EQ(test::PostForm(port, "/api/entries/" + std::to_string(listed->id) + "/react", "kind=like").status, 200);
  Json after = test::ModelFromPage(Get("/stats").body)["Extra"]["summary"];
  // Exactly one more of each: the GET requests made so far must not have counted as views.
  Json moved = want.summary;
  for (const char* key : {"entry_view_count", "view_count", "like_count"})
    moved[key] = moved[key].get<int64_t>() + 1;
  ExpectSummary(after, moved);

  const double home_ms = FreshMillis("/"), stats_ms = FreshMillis("/stats"),
               project_ms = FreshMillis("/" + some.slug + "/");
  std::printf("[%s] first / %.1f ms; fresh / %.1f ms, /stats %.1f ms, project page %.1f ms\n",
              mysql() ? "mysql" : "sqlite", first_ms, home_ms, stats_ms, project_ms);
  // With kSlack = 4 the limits are 200 ms, 200 ms and 40 ms.
  EXPECT_LT(home_ms, 50 * kSlack);
  EXPECT_LT(stats_ms, 50 * kSlack);
  EXPECT_LT(project_ms, 10 * kSlack);
}

LM_SITE_SUITE(ScaleFigures);

}  // namespace
}  // namespace lm
