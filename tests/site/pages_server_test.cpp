// The portal, project, entry and media paths over the real server with a
// small indexed tree, on SQLite and on MariaDB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

#include "core/fs.h"
#include "core/json.h"
#include "index/indexer.h"
#include "site_server.h"

namespace lm {
namespace {

using test::SiteServerTest;

const char kPNG[] = "\x89PNG\r\n\x1a\nfake-image-bytes";

// tools: a brief, three dated updates (one in a subfolder with an image),
// a media file, a text file and an SVG; beta: the latest update; alpha: a
// brief only; secret: hidden by its settings file.
void WriteTree(SiteServerTest& t, const test::TempDir& dir) {
  (void)t;
  auto doc = [&](const std::string& rel, const std::string& text) { dir.Write("docbase_en/" + rel, text); };
  doc("tools/project.md", "---\ntitle: Tool Kit\nsummary: Build tools for Acme\n---\n# Tool Kit\n\nAll the tools.\n");
  doc("tools/2024-03-02-early.md", "---\ntitle: Tools v0.9.0\n---\nEarly preview.\n");
  doc("tools/2024-05-01-release.md",
      "---\ntitle: Tools v1.0.0\nsummary: First stable release\ncategories: [release, fix]\n---\n# Tools v1.0.0\n\nStable.\n");
  doc("tools/2024/05/2024-05-10-notes.md",
      "---\ntitle: \"Notes </script><b>x</b>\"\n---\n"
      "![shot](img/a.png)\n\n[bad](javascript:alert(1)) and <script>alert(2)</script>\n");
  doc("tools/2024-05-20-patch.md", "---\ntitle: Tools v1.0.1\n---\nPatch.\n");
  // Same day: the higher version is the newer update.
  doc("tools/2024-05-20-hotfix.md", "---\ntitle: Tools v1.0.10\n---\nHotfix.\n");
  dir.Write("docbase_en/tools/2024/05/img/a.png", std::string(kPNG, sizeof kPNG - 1));
  dir.Write("docbase_en/tools/img/Logo.PNG", std::string(kPNG, sizeof kPNG - 1));
  doc("tools/notes.txt", "plain text");
  doc("tools/pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
  doc("beta/2024-06-01-first.md", "---\ntitle: Beta v0.1.0\n---\nHello.\n");
  doc("alpha/project.md", "---\ntitle: Alpha\n---\nBrief only.\n");
  doc("secret/2024-07-01-hidden.md", "---\ntitle: Hidden v1\n---\nSecret.\n");
  dir.Write("docbase_en/secret/img/x.png", std::string(kPNG, sizeof kPNG - 1));
  dir.Write("cache/projects/secret.json", R"({"slug": "secret", "visible": false})");
  dir.Write("cache/projects/beta.json", R"({"slug": "beta", "badge": "New", "badge_color": "green", "badge_position": "br", "cover": "cache\\covers\\beta.png"})");
}

std::vector<std::string> Slugs(const Json& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.value("slug", ""));
  return out;
}

class PageModels : public SiteServerTest {};

TEST_P(PageModels, PortalProjectAndEntryFields) {
  WriteTree(*this, dir);
  test::WriteProbeTheme(dir);
  Index(R"({"template": {"frontend_theme": "probe"}})");
  std::string ps = p + "page_stats";
  Exec("INSERT INTO " + ps + " (url_path, page_kind, view_count, updated_at) VALUES "
       "('/tools', 'project', 9, 0), ('/tools/2024-05-01-release.md', 'entry', 5, 0), "
       "('tools/2024-05-20-patch.md', 'entry', 2, 0)");
  Exec("UPDATE " + p + "entries SET like_count = 2, useful_count = 1, comment_count = 1 WHERE rel_path = ?",
       {"2024-05-01-release.md"});
  ASSERT_TRUE(StartServer());

  // Portal: visible projects by latest update; hidden ones absent.
  Json home = test::ModelFromPage(Get("/").body);
  const Json& cards = home["Projects"];
  EXPECT_EQ(Slugs(cards), (std::vector<std::string>{"beta", "tools", "alpha"}));
  const Json& beta = cards[0];
  EXPECT_EQ(beta["url"], "/beta/");
  EXPECT_EQ(beta["last_entry_display"], "2024-06-01");
  EXPECT_EQ(beta["cover"], "/cache/covers/beta.png");
  EXPECT_EQ(beta["badge_position"], "bottom-right");
  EXPECT_EQ(beta["badge_pos_class"], "badge-pos-br");
  EXPECT_EQ(beta["badge_color_resolved"], "#16a34a");
  EXPECT_FALSE(beta.contains("brief_url"));
  const Json& tools = cards[1];
  EXPECT_EQ(tools["brief_url"], "/tools/project.md");
  EXPECT_EQ(tools["entry_count"], 5);
  EXPECT_EQ(tools["rank_view_count"], 16);  // 9 + 5 + 2, both path forms
  EXPECT_EQ(tools["rank_like_count"], 2);
  EXPECT_EQ(tools["rank_hint"], "like 2 / want 1 / comment 1 / view 16");
  // ln(17) + 16 + 25 + 20 = 63.8
  EXPECT_EQ(tools["rank_score"], 64);
  EXPECT_EQ(tools["rank_place"], 1);
  EXPECT_EQ(cards[2]["rank_place"], 2);  // alpha and beta tie at 0: sort_order, then slug
  EXPECT_EQ(beta["rank_place"], 3);
  EXPECT_EQ(home["CanonicalURL"], "/");
  EXPECT_EQ(home["Robots"], "index, follow, max-image-preview:large, max-snippet:-1, max-video-preview:-1");

  // Project page with filters and calendar.
  struct Case {
    std::string query;
    std::vector<std::string> titles;
    std::string filter_ym, cal_label, sidebar_tab;
    bool has_filter;
  } cases[] = {
      {"", {"Tools v1.0.10", "Tools v1.0.1", "Notes </script><b>x</b>", "Tools v1.0.0", "Tools v0.9.0"}, "", "2024-05", "calendar", false},
      {"?ym=2024-5", {"Tools v1.0.10", "Tools v1.0.1", "Notes </script><b>x</b>", "Tools v1.0.0"}, "2024-05", "2024-05", "months", true},
      {"?date=2024-05-01", {"Tools v1.0.0"}, "", "2024-05", "calendar", true},
      {"?date=abc", {"Tools v1.0.10", "Tools v1.0.1", "Notes </script><b>x</b>", "Tools v1.0.0", "Tools v0.9.0"}, "", "2024-05", "calendar", true},
      {"?date=2024-03-02&ym=2024-05", {"Tools v0.9.0"}, "2024-05", "2024-05", "calendar", true},
      // The calendar moves to March; the list keeps the month filter.
      {"?ym=2024-05&cal=2024-03", {"Tools v1.0.10", "Tools v1.0.1", "Notes </script><b>x</b>", "Tools v1.0.0"}, "2024-05", "2024-03", "months", true},
      {"?ym=2024-13", {"Tools v1.0.10", "Tools v1.0.1", "Notes </script><b>x</b>", "Tools v1.0.0", "Tools v0.9.0"}, "", "2024-05", "calendar", false},
  };
  for (const auto& c : cases) {
    auto reply = Get("/tools/" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    Json m = test::ModelFromPage(reply.body);
    std::vector<std::string> titles;
    for (const auto& e : m["Entries"]) titles.push_back(e["title"]);
    EXPECT_EQ(titles, c.titles) << c.query;
    EXPECT_EQ(m["Extra"]["filter_ym"], c.filter_ym) << c.query;
    EXPECT_EQ(m["Extra"]["cal_label"], c.cal_label) << c.query;
    EXPECT_EQ(m["Extra"]["sidebar_tab"], c.sidebar_tab) << c.query;
    EXPECT_EQ(m["Extra"]["has_filter"], c.has_filter) << c.query;
    EXPECT_EQ(m["Extra"]["total_entry_count"], 5) << c.query;
  }
  Json proj = test::ModelFromPage(Get("/tools?date=2024-05-01").body);
  const Json& x = proj["Extra"];
  EXPECT_EQ(proj["Title"], "Tool Kit");
  EXPECT_EQ(proj["ViewCount"], 9);
  EXPECT_EQ(x["view_path"], "/tools");
  EXPECT_EQ(x["brief_url"], "/tools/project.md");
  EXPECT_EQ(x["calendar_marks"], (Json{{"2024-03-02", 1}, {"2024-05-01", 1}, {"2024-05-10", 1}, {"2024-05-20", 2}}));
  EXPECT_EQ(nlohmann::json(x["month_list"]),
            nlohmann::json::parse(R"([{"ym":"2024-05","count":4,"active":false},{"ym":"2024-03","count":1,"active":false}])"));
  EXPECT_EQ(x["prev_ym"], "2024-04");
  EXPECT_EQ(x["next_ym"], "2024-06");
  // May 2024 starts on a Wednesday: two blank cells, then the 1st, active.
  EXPECT_EQ(x["cal_cells"][0], (Json{{"empty", true}}));
  EXPECT_EQ(nlohmann::json(x["cal_cells"][2]),
            nlohmann::json::parse(R"({"empty":false,"day":1,"date":"2024-05-01","has":true,"active":true})"));
  EXPECT_EQ(x["cal_cells"].size(), 33u);
  EXPECT_EQ(x["prev_project_url"], "/beta/");
  EXPECT_EQ(x["next_project_url"], "/alpha/");
  EXPECT_EQ(x["next_project_title"], "Alpha");
  const Json& listed = proj["Entries"][0];
  EXPECT_EQ(listed["url"], "/tools/2024-05-01-release.md");
  EXPECT_EQ(listed["view_count"], 5);
  EXPECT_EQ(listed["category_list"], (Json{"release", "fix"}));
  EXPECT_EQ(listed["entry_ym"], "2024-05");
  EXPECT_EQ(proj["Project"]["rank_score"], 64);
  EXPECT_EQ(proj["Extra"]["share_platform_order"].size(), 20u);

  // Entry pages and their neighbours, newest to oldest.
  struct Neighbour {
    const char* path;
    const char* prev;
    const char* next;
  } chain[] = {
      {"/tools/2024-05-20-hotfix.md", "/tools/2024-05-20-patch.md", ""},
      {"/tools/2024-05-20-patch.md", "/tools/2024/05/2024-05-10-notes.md", "/tools/2024-05-20-hotfix.md"},
      {"/tools/2024/05/2024-05-10-notes.md", "/tools/2024-05-01-release.md", "/tools/2024-05-20-patch.md"},
      {"/tools/2024-03-02-early.md", "", "/tools/2024-05-01-release.md"},
      {"/tools/project.md", "", ""},
  };
  for (const auto& c : chain) {
    auto reply = Get(c.path);
    ASSERT_EQ(reply.status, 200) << c.path;
    Json m = test::ModelFromPage(reply.body);
    EXPECT_EQ(m["Extra"].value("prev_url", ""), c.prev) << c.path;
    EXPECT_EQ(m["Extra"].value("next_url", ""), c.next) << c.path;
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(m["PrevDocURL"], *c.prev ? base + c.prev : "") << c.path;
  }
  Json e = test::ModelFromPage(Get("/tools/2024-05-01-release.md").body);
  EXPECT_EQ(e["Title"], "Tools v1.0.0");
  EXPECT_EQ(e["LikeCount"], 2);
  EXPECT_EQ(e["UsefulCount"], 1);
  EXPECT_EQ(e["ViewCount"], 5);
  EXPECT_EQ(e["Extra"]["view_path"], "/tools/2024-05-01-release.md");
  EXPECT_EQ(e["Extra"]["entry_date_display"], "2024-05-01");
  EXPECT_EQ(e["Extra"]["month_url"], "/tools/?ym=2024-05");
  EXPECT_EQ(e["Extra"]["category_list"], (Json{"release", "fix"}));
  EXPECT_EQ(e["Extra"]["project_alias"], "Tool Kit");
  EXPECT_EQ(e["Extra"]["is_project_brief"], false);
  EXPECT_EQ(e["Extra"]["comments_enabled"], true);
  // The heading that repeats the title is not rendered twice.
  EXPECT_EQ(e["ContentHTML"].get<std::string>().find("<h1"), std::string::npos) << e["ContentHTML"];
  EXPECT_EQ(e["CanonicalURL"], "/tools/2024-05-01-release.md");
  EXPECT_EQ(e["OGType"], "article");
  EXPECT_EQ(e["Breadcrumbs"].size(), 3u);
  Json brief = test::ModelFromPage(Get("/tools/project.md").body);
  EXPECT_EQ(brief["Extra"]["is_project_brief"], true);
  EXPECT_FALSE(brief["Extra"].contains("entry_ym"));
}

// Each listed update shows the views counted at its page's path, whether
// its stored url_path already has that form or needs a "/" trimmed first.
TEST_P(PageModels, ListedUpdatesShowTheViewsOfTheirCountedPath) {
  WriteTree(*this, dir);
  test::WriteProbeTheme(dir);
  Index(R"({"template": {"frontend_theme": "probe"}})");
  Exec("UPDATE " + p + "entries SET url_path = " + (mysql() ? "CONCAT('/', url_path)" : "'/' || url_path") +
       " WHERE rel_path = ?", {"2024-03-02-early.md"});
  Exec("INSERT INTO " + p + "page_stats (url_path, page_kind, view_count, updated_at) VALUES "
       "('/tools/2024-05-01-release.md', 'entry', 5, 0), ('/tools/2024-03-02-early.md', 'entry', 3, 0), "
       "('tools/2024-05-20-patch.md', 'entry', 2, 0), ('/tools/2024-05-20-hotfix.md/x', 'entry', 4, 0)");
  ASSERT_TRUE(StartServer());
  const std::map<std::string, int64_t> want = {
      {"/tools/2024-05-20-hotfix.md", 0}, {"/tools/2024-05-20-patch.md", 0},
      {"/tools/2024/05/2024-05-10-notes.md", 0}, {"/tools/2024-05-01-release.md", 5},
      {"/tools/2024-03-02-early.md", 3}};
  // Made, then kept: the same figures either way.
  for (int round = 0; round < 2; ++round) {
    std::map<std::string, int64_t> got;
    const Json page = test::ModelFromPage(Get("/tools/").body);
    for (const auto& e : page["Entries"]) got[e["url"]] = e["view_count"];
    EXPECT_EQ(got, want) << "round " << round;
  }
  // Read with the updates, not by the separate lookup that follows a failure.
  EXPECT_EQ(server->Stderr().find("[db] page views"), std::string::npos) << server->Stderr();
}

// An entry page shows the views of its counted path and the visitor's marks
// read with the entry; a row whose path is not the one its file gives is
// counted under its own path; without the marks' table the page still
// stands, with its views.
TEST_P(PageModels, EntryPagesShowTheViewsOfTheirCountedPath) {
  WriteTree(*this, dir);
  test::WriteProbeTheme(dir);
  Index(R"({"template": {"frontend_theme": "probe"}, "server": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
        R"(, "page_cache_bytes": 0}})");
  Exec("UPDATE " + p + "entries SET url_path = " + (mysql() ? "CONCAT('/', url_path)" : "'/' || url_path") +
       " WHERE rel_path = ?", {"2024-03-02-early.md"});
  Exec("UPDATE " + p + "entries SET url_path = 'tools/elsewhere.md' WHERE rel_path = ?", {"2024/05/2024-05-10-notes.md"});
  Exec("INSERT INTO " + p + "page_stats (url_path, page_kind, view_count, updated_at) VALUES "
       "('/tools/2024-05-01-release.md', 'entry', 5, 0), ('/tools/2024-03-02-early.md', 'entry', 3, 0), "
       "('/tools/elsewhere.md', 'entry', 7, 0), ('/tools/2024/05/2024-05-10-notes.md', 'entry', 9, 0), "
       "('/tools/2024-05-20-patch.md', 'entry', 4, 0)");
  auto id = db->GetOnePrepared("SELECT id FROM " + p + "entries WHERE rel_path = ?", {"2024-05-01-release.md"});
  ASSERT_TRUE(id.ok() && id.value);
  const std::string vid = "0123456789abcdef0123456789abcdef";
  Exec("INSERT INTO " + p + "reactions (entry_id, kind, visitor_key, created_at) VALUES (?, 'useful', ?, 0)",
       {ToInt64(*id.value), vid});
  ASSERT_TRUE(StartServer());
  const std::vector<std::pair<std::string, std::string>> mine = {{"Cookie", "lm_vid=" + vid}};
  const std::map<std::string, int64_t> want = {
      {"/tools/2024-05-01-release.md", 5}, {"/tools/2024-03-02-early.md", 3}, {"/tools/2024/05/2024-05-10-notes.md", 7}};
  for (const auto& [path, views] : want) {
    const Json page = test::ModelFromPage(Get(path, mine).body);
    EXPECT_EQ(page["ViewCount"], views) << path;
    EXPECT_EQ(page["IsUseful"], path == "/tools/2024-05-01-release.md") << path;
    EXPECT_EQ(page["IsLiked"], false) << path;
    for (const char* extra : {"page_views", "visitor_liked", "visitor_useful"})
      EXPECT_FALSE(page["Entry"].contains(extra)) << path << " " << extra;
  }
  EXPECT_EQ(server->Stderr().find("[db] page views"), std::string::npos) << server->Stderr();

  // Pages read before keep their rows; another visitor's marks, and an
  // entry not read yet, need the table.
  Exec("DROP TABLE " + p + "reactions");
  for (const auto& [path, views, title] : {std::tuple{"/tools/2024-05-01-release.md", 5, "Tools v1.0.0"},
                                           {"/tools/2024-05-20-patch.md", 4, "Tools v1.0.1"}}) {
    const Json page = test::ModelFromPage(Get(path, {{"User-Agent", "another-visitor"}}).body);
    EXPECT_EQ(page["ViewCount"], views) << path;
    EXPECT_EQ(page["IsUseful"], false) << path;
    EXPECT_EQ(page["Entry"]["title"], title) << path;
  }
}

TEST_P(PageModels, ReactionsAndApprovedCommentsOfTheVisitor) {
  WriteTree(*this, dir);
  test::WriteProbeTheme(dir);
  Index(R"({"template": {"frontend_theme": "probe"}})");
  auto id = db->GetOnePrepared("SELECT id FROM " + p + "entries WHERE rel_path = ?", {"2024-05-01-release.md"});
  ASSERT_TRUE(id.ok() && id.value);
  int64_t entry = ToInt64(*id.value);
  std::string vid = "0123456789abcdef0123456789abcdef";
  Exec("INSERT INTO " + p + "reactions (entry_id, kind, visitor_key, created_at) VALUES (?, 'like', ?, 0)", {entry, vid});
  Exec("INSERT INTO " + p + "comments (entry_id, nickname, content, status, ip_hash, created_at, updated_at) VALUES "
       "(?, 'Ann', 'First', 'approved', '', 1714521600, 0), (?, 'Bob', 'Waiting', 'pending', '', 1714521601, 0), "
       "(?, 'Cy', 'Second', 'approved', '', 1714521602, 0)",
       {entry, entry, entry});
  ASSERT_TRUE(StartServer());

  Json mine = test::ModelFromPage(Get("/tools/2024-05-01-release.md", {{"Cookie", "lm_vid=" + vid}}).body);
  EXPECT_EQ(mine["IsLiked"], true);
  EXPECT_EQ(mine["IsUseful"], false);
  const Json& comments = mine["Extra"]["comments"];
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[0]["nickname"], "Ann");
  EXPECT_EQ(comments[1]["content"], "Second");
  EXPECT_TRUE(comments[0].contains("created_at_display"));
  Json other = test::ModelFromPage(Get("/tools/2024-05-01-release.md").body);
  EXPECT_EQ(other["IsLiked"], false);
}

// Entry neighbours come from the index: a reindex moves them, and an entry
// removed since the pass (or a row without them worked out) is never
// linked, the page orders the updates itself then.
TEST_P(PageModels, NeighboursFollowReindexAndRemovedEntries) {
  WriteTree(*this, dir);
  test::WriteProbeTheme(dir);
  // Rows change behind the server's back below, so pages are rendered every
  // time, and the program is started again to forget the rows it kept.
  Index(R"({"template": {"frontend_theme": "probe"}, "server": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
        R"(, "page_cache_bytes": 0}})");
  ASSERT_TRUE(StartServer());
  struct Neighbour {
    const char* path;
    const char* prev;
    const char* next;
  };
  auto check = [&](const std::string& why, const std::vector<Neighbour>& chain) {
    for (const auto& c : chain) {
      auto reply = Get(c.path);
      ASSERT_EQ(reply.status, 200) << why << " " << c.path;
      Json m = test::ModelFromPage(reply.body);
      EXPECT_EQ(m["Extra"].value("prev_url", ""), c.prev) << why << " " << c.path;
      EXPECT_EQ(m["Extra"].value("next_url", ""), c.next) << why << " " << c.path;
      EXPECT_FALSE(m["Entry"].contains("prev_entry_id")) << why;
    }
  };
  auto stored = [&](const std::string& rel) {
    Rows r = db->GetAllPrepared("SELECT prev_entry_id, next_entry_id FROM " + p + "entries WHERE rel_path = ?", {rel})
                 .value;
    return r.empty() ? std::pair<int64_t, int64_t>{-2, -2}
                     : std::pair<int64_t, int64_t>{ToInt64(r[0], "prev_entry_id"), ToInt64(r[0], "next_entry_id")};
  };
  EXPECT_EQ(stored("project.md"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(stored("2024-06-01-first.md"), (std::pair<int64_t, int64_t>{0, 0}));  // beta's only update

  std::remove(dir.Sub("docbase_en/tools/2024/05/2024-05-10-notes.md").c_str());
  Doc("tools/2024-05-15-mid.md", "---\ntitle: Tools v1.0.0-mid\n---\nMid.\n");
  Doc("tools/2024-03-02-early.md", "---\ntitle: Tools v0.9.0\ndate: 2024-06-30\n---\nMoved to the end.\n");
  auto run = RebuildAll();
  ASSERT_TRUE(run.ok()) << run.err.message();
  EXPECT_EQ(Get("/tools/2024/05/2024-05-10-notes.md").status, 404);
  check("after the reindex", {
                                 {"/tools/2024-03-02-early.md", "/tools/2024-05-20-hotfix.md", ""},
                                 {"/tools/2024-05-20-hotfix.md", "/tools/2024-05-20-patch.md", "/tools/2024-03-02-early.md"},
                                 {"/tools/2024-05-20-patch.md", "/tools/2024-05-15-mid.md", "/tools/2024-05-20-hotfix.md"},
                                 {"/tools/2024-05-15-mid.md", "/tools/2024-05-01-release.md", "/tools/2024-05-20-patch.md"},
                                 {"/tools/2024-05-01-release.md", "", "/tools/2024-05-15-mid.md"},
                                 {"/tools/project.md", "", ""},
                             });

  // Removed behind the index's back: its neighbours skip it.
  Exec("UPDATE " + p + "entries SET status = 0 WHERE rel_path = ?", {"2024-05-15-mid.md"});
  server.reset();
  ASSERT_TRUE(StartServer());
  check("mid removed", {
                           {"/tools/2024-05-20-patch.md", "/tools/2024-05-01-release.md", "/tools/2024-05-20-hotfix.md"},
                           {"/tools/2024-05-01-release.md", "", "/tools/2024-05-20-patch.md"},
                       });
  // Rows from before the index kept neighbours.
  Exec("UPDATE " + p + "entries SET prev_entry_id = -1, next_entry_id = -1");
  server.reset();
  ASSERT_TRUE(StartServer());
  check("none kept", {
                         {"/tools/2024-05-20-patch.md", "/tools/2024-05-01-release.md", "/tools/2024-05-20-hotfix.md"},
                         {"/tools/2024-03-02-early.md", "/tools/2024-05-20-hotfix.md", ""},
                         {"/tools/project.md", "", ""},
                     });
  ASSERT_TRUE(RebuildAll().ok());
  server.reset();
  ASSERT_TRUE(StartServer());
  EXPECT_EQ(stored("2024/05/2024-05-10-notes.md"), (std::pair<int64_t, int64_t>{0, 0}));  // removed: none
  EXPECT_EQ(stored("project.md"), (std::pair<int64_t, int64_t>{0, 0}));
  check("reindexed again", {
                               {"/tools/2024-05-20-patch.md", "/tools/2024-05-15-mid.md", "/tools/2024-05-20-hotfix.md"},
                           });
}

class DefaultThemePages : public SiteServerTest {};

TEST_P(DefaultThemePages, RenderingMediaNotFoundSEOAndHiddenProjects) {
  WriteTree(*this, dir);
  // Rows change behind the server's back below (no writer of the system
  // runs), so its pages are rendered every time; the portal's cards, kept
  // per content generation, are read again by a restart.
  Index(R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "page_cache_bytes": 0}})");
  ASSERT_TRUE(StartServer());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Markdown of an entry in a subfolder: relative image, neutralised
  // script link, raw HTML shown as text.
  auto notes = Get("/tools/2024/05/2024-05-10-notes.md");
  ASSERT_EQ(notes.status, 200);
  EXPECT_EQ(notes.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(notes.body.find("src=\"/tools/2024/05/img/a.png\""), std::string::npos);
  EXPECT_EQ(notes.body.find("javascript:alert"), std::string::npos);
  EXPECT_EQ(notes.body.find("<script>alert(2)"), std::string::npos);
  EXPECT_NE(notes.body.find("&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
  // A title with a script end tag: escaped in the page and in the JSON-LD.
  EXPECT_EQ(notes.body.find("</script><b>"), std::string::npos);
  size_t scripts = 0;
  for (size_t at = notes.body.find("<script type=\"application/ld+json\">"); at != std::string::npos;
       at = notes.body.find("<script type=\"application/ld+json\">", at + 1)) {
    size_t start = at + std::string("<script type=\"application/ld+json\">").size();
    size_t end = notes.body.find("</script>", start);
    ASSERT_NE(end, std::string::npos);
    auto doc = json::Parse(notes.body.substr(start, end - start));
    ASSERT_TRUE(doc.ok()) << notes.body.substr(start, end - start);
    if (doc.value["@type"] == "BlogPosting") {
      EXPECT_EQ(doc.value["headline"], "Notes </script><b>x</b>");
    }
    ++scripts;
  }
  EXPECT_EQ(scripts, 3u);
  // Stable hooks of the engagement script.
  for (const char* hook : {"id=\"lm-entry\"", "id=\"lm-like-btn\"", "id=\"lm-useful-count\"", "id=\"lm-view-count\"",
                           "id=\"lm-comment-list\"", "id=\"lm-comment-form\"", "data-view-path=\"/tools/2024/05/2024-05-10-notes.md\""})
    EXPECT_NE(notes.body.find(hook), std::string::npos) << hook;

  // The file is read again for every page: an edit shows at once, a
  // removed file is gone although its row is still active.
  auto before = Get("/tools/2024-05-01-release.md");
  EXPECT_NE(before.body.find("<p>Stable.</p>"), std::string::npos);
  dir.Write("docbase_en/tools/2024-05-01-release.md", "---\ntitle: Tools v1.0.0\n---\nStable, edited.\n");
  EXPECT_NE(Get("/tools/2024-05-01-release.md").body.find("<p>Stable, edited.</p>"), std::string::npos);
  ASSERT_EQ(::unlink(dir.Sub("docbase_en/tools/2024-03-02-early.md").c_str()), 0);
  EXPECT_EQ(Get("/tools/2024-03-02-early.md").status, 404);

  // SEO fields of the three page kinds.
  auto project = Get("/tools/");
  EXPECT_NE(project.body.find("<link rel=\"canonical\" href=\"" + base + "/tools/\">"), std::string::npos);
  EXPECT_NE(project.body.find("<meta name=\"robots\" content=\"index, follow, max-image-preview:large"), std::string::npos);
  EXPECT_NE(project.body.find("<title>Tool Kit · Acme Changelogs</title>"), std::string::npos);
  EXPECT_NE(project.body.find("<span aria-current=\"page\">Tool Kit</span>"), std::string::npos);
  auto home = Get("/");
  EXPECT_NE(home.body.find("<link rel=\"canonical\" href=\"" + base + "/\">"), std::string::npos);
  EXPECT_NE(home.body.find("\"@type\":\"ItemList\""), std::string::npos);
  EXPECT_NE(notes.body.find("<link rel=\"canonical\" href=\"" + base + "/tools/2024/05/2024-05-10-notes.md\">"),
            std::string::npos);
  EXPECT_NE(notes.body.find("<meta property=\"og:type\" content=\"article\">"), std::string::npos);
  EXPECT_NE(notes.body.find("href=\"" + base + "/tools/\">Tool Kit</a>"), std::string::npos);

  // Media files: Last-Modified, conditional requests and ranges.
  auto png = Get("/tools/2024/05/img/a.png");
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.Header("Content-Type"), "image/png");
  EXPECT_EQ(png.body, std::string(kPNG, sizeof kPNG - 1));
  std::string modified = png.Header("Last-Modified");
  EXPECT_FALSE(modified.empty());
  EXPECT_EQ(png.Header("Cache-Control"), "");
  EXPECT_EQ(Get("/tools/2024/05/img/a.png", {{"If-Modified-Since", modified}}).status, 304);
  auto part = Get("/tools/2024/05/img/a.png", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "\x89PNG");
  EXPECT_EQ(Get("/tools/img/Logo.PNG").status, 200);
  auto svg = Get("/tools/pic.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.Header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  auto missing = Get("/tools/img/none.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // Everything else is the themed 404 page.
  for (const char* path : {"/tools/notes.txt", "/tools/none.md", "/nowhere", "/nowhere/x.md", "/api/nothing",
                           "/secret", "/secret/", "/secret/2024-07-01-hidden.md",
                           "/secret/img/x.png", "/secret/stats"}) {
    auto reply = Get(path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_NE(reply.body.find("lm-notfound"), std::string::npos) << path << ": " << reply.body.substr(0, 200);
  }
  auto nf = Get("/nowhere/x.md");
  EXPECT_NE(nf.body.find("<span class=\"lm-notfound__path\">/nowhere/x.md</span>"), std::string::npos);
  EXPECT_NE(nf.body.find("noindex"), std::string::npos);

  // Paths are cleaned before the lookup: served as the clean path.
  auto dotted = Get("/tools/a/../2024-05-01-release.md");
  EXPECT_EQ(dotted.status, 200);
  EXPECT_EQ(dotted.body, Get("/tools/2024-05-01-release.md").body);

  // A folder that was never indexed gets a project page of its slug.
  dir.Write("docbase_en/fresh/2024-08-01-new.md", "new\n");
  auto fresh = Get("/fresh/");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.body.find("<h1 class=\"lm-phead__title\">fresh</h1>"), std::string::npos);
  EXPECT_EQ(Get("/fresh/2024-08-01-new.md").status, 404);  // no entry row yet

  // A folder deleted since the last reindex: the portal still links to its
  // visible row, and the project's pages are rendered from that row.
  ASSERT_FALSE(fs::RemoveAll(dir.Sub("docbase_en/beta")));
  ASSERT_FALSE(fs::RemoveAll(dir.Sub("docbase_en/secret")));
  EXPECT_NE(Get("/").body.find("href=\"/beta/\""), std::string::npos);
  auto gone = Get("/beta/");
  EXPECT_EQ(gone.status, 200);
  EXPECT_NE(gone.body.find("Beta v0.1.0"), std::string::npos) << "its updates, from the rows";
  EXPECT_EQ(Get("/beta/stats").status, 200);
  EXPECT_EQ(Get("/beta/2024-06-01-first.md").status, 404);  // the file is gone
  EXPECT_EQ(Get("/secret/").status, 404) << "a hidden row stays hidden";
  EXPECT_EQ(Get("/nowhere/").status, 404);

  // No visible project left: the portal lists folders, never those of hidden projects.
  Exec("UPDATE " + p + "projects SET visible = 0");
  ASSERT_TRUE(StartServer());
  auto fallback = Get("/");
  EXPECT_EQ(fallback.status, 200);
  EXPECT_NE(fallback.body.find("href=\"/fresh/\""), std::string::npos);
  for (const char* hidden : {"/tools/", "/secret/", "/beta/", "/alpha/"})
    EXPECT_EQ(fallback.body.find(std::string("href=\"") + hidden + "\""), std::string::npos) << hidden;
  EXPECT_EQ(Get("/tools/").status, 404);
  EXPECT_EQ(Get("/tools/2024/05/img/a.png").status, 404);
}

// A website whose authority names two hosts never reaches the pages.
TEST_P(PageModels, WebsiteNamingTwoHostsIsDropped) {
  dir.Write("docbase_en/good/project.md", "---\ntitle: Good\nwebsite: example.org/docs\n---\nGood.\n");
  dir.Write("docbase_en/odd/project.md", "---\ntitle: Odd\nwebsite: example.org\\@evil.com\n---\nOdd.\n");
  dir.Write("docbase_en/odd/2024-01-01-a.md", "---\ntitle: A\n---\nA.\n");
  dir.Write("docbase_en/good/2024-01-01-a.md", "---\ntitle: A\n---\nA.\n");
  Index();
  ASSERT_TRUE(StartServer());
  auto good = Get("/good");
  EXPECT_NE(good.body.find("https://example.org/docs"), std::string::npos);
  auto odd = Get("/odd");
  ASSERT_EQ(odd.status, 200);
  EXPECT_EQ(odd.body.find("evil.com"), std::string::npos);
  auto stored = db->GetOnePrepared("SELECT COUNT(*) FROM " + p + "projects WHERE website LIKE '%evil%'", {});
  ASSERT_TRUE(stored.ok() && stored.value);
  EXPECT_EQ(ToInt64(*stored.value), 0);
}

LM_SITE_SUITE(PageModels);
LM_SITE_SUITE(DefaultThemePages);

}  // namespace
}  // namespace lm
