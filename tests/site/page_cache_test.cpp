// The rendered-page cache through the Router in this process, on an
// indexed sample tree: kept replies equal fresh renders, every kind of
// change shows on the next request, one visitor's marks never reach
// another, and the cache keeps to its byte bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/footer_nav.h"
#include "config/i18n.h"
#include "config/project_settings.h"
#include "config/public_pages.h"
#include "config/site_settings.h"
#include "core/fs.h"
#include "core/no_wait.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/gzip.h"
#include "http/message.h"
#include "index/indexer.h"
#include "manage/comments_admin.h"
#include "render/templates.h"
#include "routes.h"
#include "site/page_cache.h"
#include "site/page_stand_in.h"
#include "site/sample_site.h"
#include "store/announcements.h"
#include "store/db.h"

namespace lm {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class PageCacheTest : public test::SampleSiteTest {
 protected:
  void SetUp() override {
    SampleSiteTest::SetUp();
    ClearPageCache();
  }
  void TearDown() override {
    ClearPageCache();
    ::unsetenv("LUMERET_TEST_CAPTCHA_CODE");
    SampleSiteTest::TearDown();
  }
  // The sample tree indexed here, with the cache bound and extra members.
  void Site(int64_t cache_bytes, const std::string& extra = "") {
    IndexSample(ConfigText(cache_bytes, extra));
    if (HasFatalFailure()) return;
    InitI18n("./language", "en");
    ASSERT_FALSE(InitTemplates(""));
  }
  std::string ConfigText(int64_t cache_bytes, const std::string& extra) const {
    return R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(, "page_cache_bytes": )" + std::to_string(cache_bytes) + "}" + extra + "}";
  }
  // A new cache bound, the rest of config.json as it is.
  void Bound(int64_t cache_bytes) {
    auto cur = json::Parse(dir.Read("config.json"));
    ASSERT_TRUE(cur.ok());
    cur.value["server"]["page_cache_bytes"] = cache_bytes;
    dir.Write("config.json", json::Indent(cur.value, 4));
    ASSERT_TRUE(LoadConfig("config.json").ok());
  }
  static http::Response Fetch(const std::string& target, const Headers& headers = {},
                              const std::string& method = "GET", const std::string& body = "") {
    http::Request r = http::Request::Make(method, target, body);
    for (const auto& [k, v] : headers) r.header.Add(k, v);
    if (!body.empty() && !r.header.Has("Content-Type")) r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    http::Response w;
    Router(w, r);
    w.Flatten();
    return w;
  }
  // What the server's I/O thread answers: the reply when the page needs
  // nothing but memory, none when it would wait.
  static std::optional<http::Response> FetchWithoutWaiting(const std::string& target, const Headers& headers = {}) {
    NoWaitScope scope;
    try {
      return Fetch(target, headers);
    } catch (const WouldWait&) {
      return std::nullopt;
    }
  }
  // A user agent of this test and backend: a view counted here is outside
  // the repeat window of the same test on the other backend, when both run
  // in one process.
  std::string Agent(const std::string& name) const { return name + (mysql() ? "/mysql" : "/sqlite"); }
  // A super administrator who moderates comments: its id.
  int64_t Moderator() {
    auto now = std::to_string(timeutil::NowUnix());
    Exec("INSERT INTO lm_admins (username, password_hash, display_name, status, created_at, updated_at) VALUES "
         "('mod', '-', '', 1, " + now + ", " + now + ")");
    const int64_t admin = Count("SELECT id FROM lm_admins WHERE username = 'mod'");
    Exec("INSERT INTO lm_admin_roles (admin_id, role_id, created_at) SELECT ?, id, 0 FROM lm_roles WHERE code = "
         "'super_admin'", {admin});
    return admin;
  }
  static void PostOK(const std::string& path, const std::string& body, const Headers& h) {
    http::Response w = Fetch(path, h, "POST", body);
    ASSERT_EQ(w.status(), 200) << path << ": " << w.body;
  }
  // Approves or deletes the entry's newest comment.
  void ModerateNewest(int64_t admin, int64_t entry, const char* action) {
    int64_t id = Count("SELECT MAX(id) FROM lm_comments WHERE entry_id = ?", {entry});
    ASSERT_EQ(moderateComment(db, admin, id, action).status, 200) << action;
  }
  // The body as the client reads it.
  static std::string Text(const http::Response& w) {
    if (w.header.Get("Content-Encoding") != "gzip") return w.body;
    std::string out;
    EXPECT_TRUE(http::Gunzip(w.body, &out));
    return out;
  }
};

const std::vector<std::string> kPages = {
    "/",
    "/?lang=en",
    "/tools",
    "/tools/?ym=2024-05",
    "/tools?lang=zh-cn",  // made again from the rows the page above was made of
    "/tools/2024-05-01-v1-0.md",
    "/tools/2024-06-01-v1-1.md",
    "/tools/README.md",
    "/webapp/2024-05-10-launch.md",
    "/help",
    "/about",
    "/announcements",
    "/robots.txt",
    "/sitemap.xml",
    "/llms.txt",
};

TEST_P(PageCacheTest, KeptRepliesAreWhatAFreshRenderGives) {
  Site(0);
  std::vector<http::Response> fresh;
  for (const auto& p : kPages) {
    fresh.push_back(Fetch(p));
    ASSERT_EQ(fresh.back().status(), 200) << p;
  }
  EXPECT_EQ(PageCacheCount(), 0u);

  Bound(16 << 20);
  for (size_t i = 0; i < kPages.size(); ++i) {
    const std::string& p = kPages[i];
    http::Response miss = Fetch(p), hit = Fetch(p), zipped = Fetch(p, {{"Accept-Encoding", "gzip"}});
    for (const http::Response* w : {&miss, &hit}) {
      EXPECT_EQ(w->status(), 200) << p;
      EXPECT_EQ(w->body, fresh[i].body) << p;
      EXPECT_EQ(w->header.Get("Content-Type"), fresh[i].header.Get("Content-Type")) << p;
      EXPECT_EQ(w->header.Get("Cache-Control"), fresh[i].header.Get("Cache-Control")) << p;
      EXPECT_EQ(w->header.Values("Set-Cookie"), fresh[i].header.Values("Set-Cookie")) << p;
      EXPECT_EQ(w->header.Get("Vary"), "Accept-Encoding") << p;
      EXPECT_FALSE(w->header.Has("Content-Encoding")) << p;
    }
    EXPECT_EQ(zipped.header.Get("Content-Encoding"), "gzip") << p;
    EXPECT_EQ(Text(zipped), fresh[i].body) << p;
  }
  EXPECT_EQ(PageCacheCount(), kPages.size());

  // A signed-in administrator's pages carry the toolbar: never kept, never
  // served from the cache.
  ClearPageCache();
  EXPECT_EQ(Fetch("/", {{"Cookie", "lm_token=x; lm_uid=1"}}).status(), 200);
  EXPECT_EQ(Fetch("/tools", {}, "POST").status(), 200);
  EXPECT_EQ(PageCacheCount(), 0u);
}

bool Liked(const std::string& page) {
  return Contains(page, R"(id="lm-like-btn" data-kind="like" aria-pressed="true")");
}

TEST_P(PageCacheTest, OneVisitorsMarksNeverReachAnother) {
  Site(16 << 20);
  const std::string page = "/tools/2024-05-01-v1-0.md";
  const Headers a{{"Cookie", "lm_vid=aaaaaaaaaaaaaaaa"}},
      b{{"Cookie", "lm_vid=bbbbbbbbbbbbbbbb"}, {"User-Agent", Agent("marks-viewer")}};
  int64_t id = EntryID("tools/2024-05-01-v1-0.md");
  ASSERT_GT(id, 0);
  for (const auto* v : {&a, &b}) {
    std::string body = Fetch(page, *v).body;
    EXPECT_FALSE(Liked(body));
    EXPECT_TRUE(Contains(body, R"(id="lm-like-count">0<)")) << body;
  }
  std::string listed_before = Fetch("/tools").body;

  ASSERT_EQ(Fetch("/api/entries/" + std::to_string(id) + "/react", a, "POST", "kind=like").status(), 200);
  ASSERT_EQ(Fetch("/api/page/view", b, "POST", "path=" + page).status(), 200);
  for (int round = 0; round < 2; ++round) {
    std::string seen_by_b = Fetch(page, b).body, seen_by_a = Fetch(page, a).body;
    EXPECT_FALSE(Liked(seen_by_b));
    EXPECT_TRUE(Liked(seen_by_a));
    for (const auto& body : {seen_by_a, seen_by_b}) {
      EXPECT_TRUE(Contains(body, R"(id="lm-like-count">1<)"));
      EXPECT_TRUE(Contains(body, R"(<span id="lm-view-count">1</span>)"));
    }
    // Without a cookie the key is the address and agent: yet another visitor.
    EXPECT_FALSE(Liked(Fetch(page, {{"User-Agent", "other"}}).body));
  }
  // The project page lists the entry's new figures.
  EXPECT_NE(Fetch("/tools").body, listed_before);
}

TEST_P(PageCacheTest, EveryKindOfChangeShowsOnTheNextRequest) {
  ::setenv("LUMERET_TEST_CAPTCHA_CODE", "AC3D", 1);
  Site(16 << 20, R"(, "engage": {"comment_policy": "auto"})");
  int64_t entry = EntryID("tools/2024-05-01-v1-0.md");
  struct Change {
    const char* name;
    std::vector<std::string> pages;
    std::string shows;
    std::function<void()> make;
  };
  std::vector<Change> changes = {
      {"settings", {"/", "/help"}, "Renamed Portal",
       [] {
         ASSERT_FALSE(UpdateSiteSettings([](Config& c) {
           c.app.name = "Renamed Portal";
           return Error();
         }));
       }},
      {"announcement", {"/announcements", "/tools"}, "Maintenance window",
       [] {
         AnnouncementInput in;
         in.title = "Maintenance window";
         in.body = "<p>Down for an hour.</p>";
         in.status = 1;
         in.show_in_nav = true;
         ASSERT_TRUE(SaveAnnouncementAdmin(0, 0, "en", in).ok());
       }},
      {"navigation", {"/"}, "Our Terms Label",
       [] { ASSERT_FALSE(SaveSitePagesNav({{"terms", true, "Our Terms Label", "", 1}})); }},
      {"site page", {"/help"}, "Freshly written help",
       [] {
         ASSERT_FALSE(SavePublicPageOverlay("en", "help", {{kPageTitleKey, "Help"}, {kPageBodyKey, "<p>Freshly written help</p>"}}));
       }},
      {"reindex", {"/tools", "/llms.txt", "/tools/2024-06-01-v1-1.md"}, "Tools v2.0 arrives",
       [this] {
         Doc("tools/2024-07-01-v2-0.md", "---\ntitle: Tools v2.0 arrives\n---\nMore.\n");
         ASSERT_TRUE(RebuildProject("tools").ok());
       }},
      {"templates reloaded", {"/"}, "template-marker-7731",
       [this] {
         std::string home = dir.Read("template/themes/default/home.html");
         dir.Write("template/themes/default/home.html", home + "\n<!-- template-marker-7731 -->\n");
         ASSERT_FALSE(ReloadTemplates());
       }},
      {"approved comment", {"/tools/2024-05-01-v1-0.md"}, "A comment that shows at once",
       [entry] {
         std::string key = json::AsString(test::JSONOf(test::HttpReply{200, {}, Fetch("/api/captcha").body})["data"]["key"]);
         auto posted = Fetch("/api/entries/" + std::to_string(entry) + "/comments", {}, "POST",
                             "nickname=Ann&content=A+comment+that+shows+at+once&captcha=AC3D&captcha_key=" + key);
         ASSERT_EQ(posted.status(), 200) << posted.body;
       }},
      {"project settings", {"/tools", "/"}, "Toolbox Renamed",
       [this] {
         ProjectOverride rec;
         if (auto old = LoadProjectConfigFile("tools")) rec = *old;
         rec.alias = "Toolbox Renamed";
         ASSERT_FALSE(SaveProjectConfigFile("tools", rec));
         ASSERT_TRUE(RebuildProject("tools").ok());
       }},
  };
  for (const auto& c : changes) {
    // Kept before the change, under the generation of that moment.
    for (const auto& p : c.pages) {
      ASSERT_EQ(Fetch(p).status(), 200) << c.name << " " << p;
      EXPECT_FALSE(Contains(Fetch(p).body, c.shows)) << c.name << " " << p;
    }
    c.make();
    for (const auto& p : c.pages) EXPECT_TRUE(Contains(Fetch(p).body, c.shows)) << c.name << " " << p;
  }
}

// With the cache off the portal is made from the cards kept for the
// current content and engagement generations: what a writer of the system
// changes shows on the next page all the same.
TEST_P(PageCacheTest, WithTheCacheOffThePortalShowsEachChangeAtOnce) {
  Site(0);
  const std::string before = Fetch("/").body;
  ASSERT_TRUE(Contains(before, R"(href="/tools/")")) << before.substr(0, 300);
  EXPECT_FALSE(Contains(before, R"(href="/fresh/")"));
  Doc("fresh/2024-08-01-new.md", "---\ntitle: Fresh start\n---\nNew.\n");
  ASSERT_TRUE(RebuildProject("fresh").ok());
  const std::string indexed = Fetch("/").body;
  EXPECT_TRUE(Contains(indexed, R"(href="/fresh/")"));
  const int64_t entry = EntryID("tools/2024-05-01-v1-0.md");
  ASSERT_EQ(Fetch("/api/entries/" + std::to_string(entry) + "/react", {{"Cookie", "lm_vid=eeeeeeeeeeeeeeee"}}, "POST",
                  "kind=like")
                .status(),
            200);
  const std::string liked = Fetch("/").body;
  EXPECT_NE(liked, indexed) << "the like moves the rank figures";
  // The same page, rendered from what the database says now.
  EXPECT_EQ(Fetch("/", {{"Cookie", "lm_token=x; lm_uid=1"}}).body, liked);
}

TEST_P(PageCacheTest, APageBuiltOnAFailedQueryIsNotKept) {
  Site(16 << 20);
  // The entries' queries fail (the briefs and the rank figures), and no
  // figures were read before: a 503, which is not kept.
  Exec("ALTER TABLE lm_entries RENAME TO lm_entries_away");
  EXPECT_EQ(Fetch("/").status(), 503);
  EXPECT_EQ(PageCacheCount(), 0u);
  Exec("ALTER TABLE lm_entries_away RENAME TO lm_entries");
  // The projects' query fails: no page of empty or folder cards, a 503.
  Exec("ALTER TABLE lm_projects RENAME TO lm_projects_away");
  EXPECT_EQ(Fetch("/").status(), 503);
  EXPECT_EQ(PageCacheCount(), 0u);
  Exec("ALTER TABLE lm_projects_away RENAME TO lm_projects");
  std::string up = Fetch("/").body;
  EXPECT_TRUE(Contains(up, "Command-line tools")) << up.substr(0, 300);
  EXPECT_EQ(PageCacheCount(), 1u);
}

TEST_P(PageCacheTest, StaysUnderItsByteBoundThroughACrawl) {
  const int64_t bound = 160 * 1024;
  Site(bound);
  std::vector<std::string> targets = kPages;
  for (int i = 0; i < 40; ++i) {
    targets.push_back("/tools/?ym=2024-0" + std::to_string(1 + i % 9) + "&n=" + std::to_string(i));
    targets.push_back("/tools/2024-06-01-v1-1.md?ref=" + std::to_string(i));
    targets.push_back("/?page=" + std::to_string(i));
    targets.push_back("/help?x=" + std::to_string(i));
  }
  size_t most = 0;
  for (const auto& t : targets) {
    for (const auto& h : {Headers{}, Headers{{"Accept-Encoding", "gzip"}}}) {
      http::Response w = Fetch(t, h);
      ASSERT_EQ(w.status(), 200) << t;
      ASSERT_LE(PageCacheBytes(), static_cast<size_t>(bound)) << t;
      most = std::max(most, PageCacheCount());
    }
  }
  // Pages were kept, and older ones made room for newer.
  EXPECT_GT(most, 3u);
  EXPECT_LT(PageCacheCount(), targets.size());
  // A smaller bound applies at once.
  Bound(40 * 1024);
  Fetch("/");
  EXPECT_LE(PageCacheBytes(), static_cast<size_t>(40 * 1024));
}

// Views, reactions and comments change the figures of pages already kept:
// the kept page, its numbers filled from memory, reads byte for byte as a
// page rendered afresh from the database after every kind of change, and
// only what the change shows makes a page anew.
TEST_P(PageCacheTest, KeptPagesFilledFromMemoryEqualFreshRendersAfterEachChange) {
  ::setenv("LUMERET_TEST_CAPTCHA_CODE", "AC3D", 1);
  Site(16 << 20, R"(, "engage": {"comment_policy": "audit"})");
  const std::string entry_page = "/tools/2024-05-01-v1-0.md";
  const int64_t entry = EntryID("tools/2024-05-01-v1-0.md");
  const int64_t other = EntryID("tools/2024-06-01-v1-1.md");
  ASSERT_GT(entry, 0);
  const int64_t admin = Moderator();
  const std::vector<std::string> pages = {"/", "/tools", "/tools/?ym=2024-05", entry_page, "/webapp/"};
  const Headers reader{{"Cookie", "lm_vid=cccccccccccccccc"}};
  const Headers reader_gzip{{"Cookie", "lm_vid=cccccccccccccccc"}, {"Accept-Encoding", "gzip"}};
  // Its own agent: views another test counted from this address stay out of
  // its repeat window when the tests share one process.
  const Headers writer{{"Cookie", "lm_vid=dddddddddddddddd"}, {"User-Agent", Agent("kept-pages-writer")}};
  auto post = PostOK;
  auto comment = [&](int64_t id) {
    std::string key = json::AsString(test::JSONOf(test::HttpReply{200, {}, Fetch("/api/captcha").body})["data"]["key"]);
    post("/api/entries/" + std::to_string(id) + "/comments",
         "nickname=Ann&content=Seen+after+review&captcha=AC3D&captcha_key=" + key, writer);
  };
  auto moderate = [&](const char* action) { ModerateNewest(admin, entry, action); };
  struct Change {
    const char* name;
    std::function<void()> make;
    bool pages_stay;  // the kept pages serve it: no page made anew
  };
  const std::vector<Change> changes = {
      {"entry view", [&] { post("/api/page/view", "path=" + entry_page, writer); }, true},
      {"project view", [&] { post("/api/page/view", "path=/tools/", writer); }, true},
      {"like", [&] { post("/api/entries/" + std::to_string(entry) + "/react", "kind=like", writer); }, true},
      {"useful vote", [&] { post("/api/entries/" + std::to_string(other) + "/react", "kind=useful", writer); }, true},
      {"comment waiting for review", [&] { comment(entry); }, true},
      {"comment approved", [&] { moderate("approve"); }, false},
      {"comment deleted", [&] { moderate("delete"); }, false},
      {"reindex",
       [&] {
         Doc("tools/2024-07-01-v2-0.md", "---\ntitle: Tools v2.0\n---\nMore.\n");
         ASSERT_TRUE(RebuildProject("tools").ok());
       },
       false},
  };
  for (const auto& p : pages) ASSERT_EQ(Fetch(p, reader).status(), 200) << p;
  for (const auto& c : changes) {
    std::vector<std::string> before;
    for (const auto& p : pages) before.push_back(Fetch(p, reader).body);
    const size_t kept = PageCacheCount();
    c.make();
    if (HasFatalFailure()) return;
    std::vector<std::string> served;
    for (const auto& p : pages) served.push_back(Fetch(p, reader).body);
    if (c.pages_stay) {
      EXPECT_EQ(PageCacheCount(), kept) << c.name << ": a page was made anew";
    }
    // Now kept, each page is answered from memory alone, as it was served,
    // compressed or not; readers at once each get the page whole.
    for (size_t i = 0; i < pages.size(); ++i) {
      auto from_memory = FetchWithoutWaiting(pages[i], reader);
      ASSERT_TRUE(from_memory) << c.name << " " << pages[i] << ": the kept page needed more than memory";
      EXPECT_EQ(from_memory->body, served[i]) << c.name << " " << pages[i];
      std::vector<std::optional<http::Response>> zipped(6);
      std::vector<std::thread> readers;
      for (auto& z : zipped) readers.emplace_back([&, i] { z = FetchWithoutWaiting(pages[i], reader_gzip); });
      for (auto& t : readers) t.join();
      for (const auto& z : zipped) {
        ASSERT_TRUE(z) << c.name << " " << pages[i] << ": the kept page needed more than memory";
        EXPECT_EQ(Text(*z), served[i]) << c.name << " " << pages[i] << " " << z->header.Get("Content-Encoding");
      }
    }
    Bound(0);
    for (size_t i = 0; i < pages.size(); ++i) {
      http::Response fresh = Fetch(pages[i], reader);
      ASSERT_EQ(fresh.status(), 200) << c.name << " " << pages[i];
      EXPECT_EQ(served[i], fresh.body) << c.name << " " << pages[i];
    }
    Bound(16 << 20);
    for (const auto& p : pages) ASSERT_EQ(Fetch(p, reader).status(), 200) << p;
    // Figures a change shows moved on the pages that list them.
    if (std::string(c.name) != "comment waiting for review") {
      EXPECT_NE(before[1], served[1]) << c.name << ": the project page shows every change";
    }
  }
}

TEST_P(PageCacheTest, AProjectHiddenIsHiddenAtOnceOnPagesAnsweredFromMemory) {
  Site(16 << 20);
  const std::vector<std::string> pages = {"/tools", "/tools/2024-05-01-v1-0.md"};
  for (const auto& p : pages) {
    EXPECT_FALSE(FetchWithoutWaiting(p)) << p << ": nothing kept yet, the page needs the database";
    ASSERT_EQ(Fetch(p).status(), 200) << p;
    auto kept = FetchWithoutWaiting(p);
    ASSERT_TRUE(kept) << p;
    EXPECT_EQ(kept->status(), 200) << p;
  }
  ProjectOverride rec;
  if (auto old = LoadProjectConfigFile("tools")) rec = *old;
  rec.visible = false;
  ASSERT_FALSE(SaveProjectConfigFile("tools", rec));
  ASSERT_TRUE(RebuildProject("tools").ok());
  for (const auto& p : pages) {
    auto from_memory = FetchWithoutWaiting(p);
    if (from_memory) {
      EXPECT_EQ(from_memory->status(), 404) << p;
    }
    EXPECT_EQ(Fetch(p).status(), 404) << p;
  }
}

// With the cache off, entry and project pages keep what they read from the
// database only while nothing it came from has moved: a repeated render
// asks the database nothing, and after each change the next render asks
// again and shows the change, for each visitor with their own marks.
TEST_P(PageCacheTest, RenderedPagesReadAgainAfterEachChange) {
  ::setenv("LUMERET_TEST_CAPTCHA_CODE", "AC3D", 1);
  Site(0, R"(, "engage": {"comment_policy": "audit"})");
  const std::string entry_page = "/tools/2024-05-01-v1-0.md", project_page = "/tools/";
  const int64_t entry = EntryID("tools/2024-05-01-v1-0.md");
  ASSERT_GT(entry, 0);
  const int64_t admin = Moderator();
  const Headers reader{{"Cookie", "lm_vid=abababababababab"}};
  const Headers writer{{"Cookie", "lm_vid=cdcdcdcdcdcdcdcd"}, {"User-Agent", Agent("rendered-writer")}};
  // The page's body, and the statements its render ran.
  auto render = [](const std::string& path, const Headers& h, std::string* body) {
    const uint64_t before = StatementsRunOnThisThread();
    http::Response w = Fetch(path, h);
    EXPECT_EQ(w.status(), 200) << path;
    if (body) *body = w.body;
    return StatementsRunOnThisThread() - before;
  };
  auto post = PostOK;
  auto moderate = [&](const char* action) { ModerateNewest(admin, entry, action); };
  struct Change {
    const char* name;
    std::function<void()> make;
    // Checks the entry page as the reader and as the writer see it.
    std::function<void(const std::string&, const std::string&)> shows;
  };
  const std::vector<Change> changes = {
      {"entry view", [&] { post("/api/page/view", "path=" + entry_page, writer); },
       [](const std::string& r, const std::string& w) {
         for (const auto* body : {&r, &w}) EXPECT_TRUE(Contains(*body, R"(<span id="lm-view-count">1</span>)"));
       }},
      {"like", [&] { post("/api/entries/" + std::to_string(entry) + "/react", "kind=like", writer); },
       [](const std::string& r, const std::string& w) {
         for (const auto* body : {&r, &w}) EXPECT_TRUE(Contains(*body, R"(id="lm-like-count">1<)"));
         EXPECT_TRUE(Liked(w));
         EXPECT_FALSE(Liked(r));
       }},
      {"comment approved",
       [&] {
         std::string key = json::AsString(test::JSONOf(test::HttpReply{200, {}, Fetch("/api/captcha").body})["data"]["key"]);
         post("/api/entries/" + std::to_string(entry) + "/comments",
              "nickname=Ann&content=Shown+once+approved&captcha=AC3D&captcha_key=" + key, writer);
         moderate("approve");
       },
       [](const std::string& r, const std::string& w) {
         for (const auto* body : {&r, &w}) EXPECT_TRUE(Contains(*body, "Shown once approved"));
       }},
      {"comment deleted", [&] { moderate("delete"); },
       [](const std::string& r, const std::string& w) {
         for (const auto* body : {&r, &w}) EXPECT_FALSE(Contains(*body, "Shown once approved"));
       }},
      {"entry edited and reindexed",
       [&] {
         Doc("tools/2024-05-01-v1-0.md", "---\ntitle: Tools v1.0 revised\nsummary: First stable release\n---\nRevised.\n");
         ASSERT_TRUE(RebuildProject("tools").ok());
       },
       [](const std::string& r, const std::string& w) {
         for (const auto* body : {&r, &w}) EXPECT_TRUE(Contains(*body, "Tools v1.0 revised"));
       }},
  };
  for (const auto& c : changes) {
    std::string project_before;
    for (const auto* v : {&reader, &writer}) {
      render(entry_page, *v, nullptr);
      EXPECT_EQ(render(entry_page, *v, nullptr), 0u) << c.name << ": a repeated render asked the database";
      render(project_page, *v, &project_before);
      EXPECT_EQ(render(project_page, *v, nullptr), 0u) << c.name << ": a repeated render asked the database";
    }
    c.make();
    if (HasFatalFailure()) return;
    std::string seen_by_reader, seen_by_writer, project_after;
    EXPECT_GT(render(entry_page, reader, &seen_by_reader), 0u) << c.name;
    EXPECT_GT(render(entry_page, writer, &seen_by_writer), 0u) << c.name;
    EXPECT_GT(render(project_page, reader, &project_after), 0u) << c.name;
    c.shows(seen_by_reader, seen_by_writer);
    EXPECT_NE(project_after, project_before) << c.name << ": the project page shows every change";
  }
  // A project hidden is gone from both pages at once.
  ProjectOverride rec;
  if (auto old = LoadProjectConfigFile("tools")) rec = *old;
  rec.visible = false;
  ASSERT_FALSE(SaveProjectConfigFile("tools", rec));
  ASSERT_TRUE(RebuildProject("tools").ok());
  for (const auto& p : {entry_page, project_page}) EXPECT_EQ(Fetch(p, reader).status(), 404) << p;
}

// A kept project page's figures are read without the calendar's dates;
// a page of the same project made after that (another language, not kept
// yet) still has its calendar.
TEST_P(PageCacheTest, AProjectPageMadeAfterItsFiguresWereReadHasItsCalendar) {
  Site(16 << 20);
  const Headers writer{{"Cookie", "lm_vid=efefefefefefefef"}, {"User-Agent", Agent("calendar-writer")}};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Fetch("/tools/").status(), 200);
  ASSERT_EQ(Fetch("/api/page/view", writer, "POST", "path=/tools/").status(), 200);
  ASSERT_EQ(Fetch("/tools/").status(), 200);  // the kept page, its figures read anew
  for (const char* page : {"/tools/?lang=zh-cn", "/tools/?ym=2024-06&lang=zh-cn"}) {
    http::Response w = Fetch(page);
    ASSERT_EQ(w.status(), 200) << page;
    EXPECT_TRUE(Contains(w.body, "lm-cal__cell has-updates")) << page;
  }
}

// An entry page answered from memory still follows its file: an edit
// shows on the next request, and a file removed, or moved out of its
// project behind a link (the file itself or a folder on its way), is a
// 404 at once.
TEST_P(PageCacheTest, AKeptEntryFollowsItsFileAtOnce) {
  Doc("tools/notes/2024-07-01-sub.md", "---\ntitle: Sub notes\n---\nIn a folder.\n");
  Site(16 << 20);
  auto at = [this](const std::string& rel) { return dir.Sub("docbase_en/" + rel); };
  struct Case {
    const char* name;
    std::string page;
    std::function<void()> change;
    int status;
    std::string shows;  // for a page that stays
  };
  const std::vector<Case> cases = {
      {"edited", "/tools/2024-05-01-v1-0.md",
       [&] { Doc("tools/2024-05-01-v1-0.md", "---\ntitle: Tools v1.0 released\n---\nRewritten today.\n"); }, 200,
       "Rewritten today."},
      {"removed", "/tools/README.md", [&] { ASSERT_EQ(::unlink(at("tools/README.md").c_str()), 0); }, 404, ""},
      {"swapped for a link into a hidden project", "/tools/2024-06-01-v1-1.md",
       [&] {
         ASSERT_EQ(::unlink(at("tools/2024-06-01-v1-1.md").c_str()), 0);
         ASSERT_EQ(::symlink("../secret/2024-05-02-internal.md", at("tools/2024-06-01-v1-1.md").c_str()), 0);
       },
       404, ""},
      {"its folder moved out behind a link", "/tools/notes/2024-07-01-sub.md",
       [&] {
         ASSERT_EQ(::rename(at("tools/notes").c_str(), dir.Sub("outside-notes").c_str()), 0);
         ASSERT_EQ(::symlink(dir.Sub("outside-notes").c_str(), at("tools/notes").c_str()), 0);
       },
       404, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Fetch(c.page).status(), 200) << c.name;
    auto kept = FetchWithoutWaiting(c.page);
    ASSERT_TRUE(kept) << c.name << ": answered from memory";
    ASSERT_EQ(kept->status(), 200) << c.name;
    c.change();
    auto after = Fetch(c.page);
    EXPECT_EQ(after.status(), c.status) << c.name;
    EXPECT_FALSE(Contains(after.body, "quantum notes")) << c.name;
    if (!c.shows.empty()) {
      EXPECT_TRUE(Contains(after.body, c.shows)) << c.name;
    }
    if (auto again = FetchWithoutWaiting(c.page)) {
      EXPECT_EQ(again->status(), c.status) << c.name;
    }
  }
}

// A page with many numbers (the big portal) is compressed whole once per
// set of numbers. While one request compresses new numbers, readers who
// take gzip get the last compressed body, numbers a moment behind, rather
// than the page uncompressed; a body over a second old does not stand in,
// and a big body is not compressed on a thread that must not wait.
TEST_P(PageCacheTest, WhileNewNumbersAreCompressedTheLastCompressedPageStandsIn) {
  Site(16 << 20);
  constexpr size_t kSlots = 40;
  const std::string padding(300 << 10, 'x');  // past the bound of inline compression
  auto render = [&](http::Response& w, const std::vector<int64_t>& numbers) {
    w.header.Set("Content-Type", "text/html; charset=utf-8");
    w.body = "<html><body><p>" + padding + "</p>";
    for (int64_t n : numbers) w.body += "<i>" + std::to_string(n) + "</i>";
    w.body += "</body></html>";
  };
  auto numbers = [&](int64_t base) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < kSlots; ++i) out.push_back(base + static_cast<int64_t>(i));
    return out;
  };
  const Headers gzip{{"Accept-Encoding", "gzip"}};
  // Served from the kept page with these numbers (made when none is kept).
  auto serve = [&](const std::vector<int64_t>& slots, const Headers& headers) {
    http::Request r = http::Request::Make("GET", "/many-numbers", "");
    for (const auto& [k, v] : headers) r.header.Add(k, v);
    http::Response w;
    PageCacheLookup cached(w, r, "many-numbers", kNoEngagement);
    if (!cached.Serve(slots)) {
      std::vector<int64_t> sentinels;
      for (size_t i = 0; i < kSlots; ++i) sentinels.push_back(PageSlotSentinel(i));
      http::Response probe;
      render(w, slots);
      render(probe, sentinels);
      cached.Keep(slots, &probe);
    }
    w.Flatten();
    return w;
  };
  auto shows = [&](const http::Response& w, int64_t base) {
    http::Response expected;
    render(expected, numbers(base));
    return Text(w) == expected.body;
  };
  const std::string hold = dir.Sub("zip-hold"), held = hold + ".held";
  ::setenv("LUMERET_TEST_PAGE_ZIP_HOLD_FILE", hold.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("LUMERET_TEST_PAGE_ZIP_HOLD_FILE"); }
  } unset;

  http::Response first = serve(numbers(100), gzip);
  ASSERT_EQ(first.header.Get("Content-Encoding"), "gzip");
  ASSERT_TRUE(shows(first, 100));

  // One reader compresses the new numbers, held there; another meanwhile.
  auto compress_held = [&](int64_t base) {
    dir.Write("zip-hold", "");
    (void)::unlink(held.c_str());
    auto w = std::make_shared<http::Response>();
    std::thread t([&, w, base] { *w = serve(numbers(base), gzip); });
    for (int i = 0; i < 500 && !fs::Exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::Exists(held)) << "the compression did not begin";
    return std::make_pair(std::move(t), w);
  };
  {
    auto [zipper, zipped] = compress_held(200);
    http::Response meanwhile = serve(numbers(200), gzip);
    EXPECT_EQ(meanwhile.header.Get("Content-Encoding"), "gzip");
    EXPECT_TRUE(shows(meanwhile, 100)) << "the last compressed page stands in, whole";
    ::unlink(hold.c_str());
    zipper.join();
    EXPECT_TRUE(shows(*zipped, 200));
    http::Response after = serve(numbers(200), gzip);
    EXPECT_EQ(after.header.Get("Content-Encoding"), "gzip");
    EXPECT_TRUE(shows(after, 200));
  }
  {
    // Older than a second, the last body does not stand in: this reader's
    // numbers go out uncompressed.
    auto [zipper, zipped] = compress_held(300);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    http::Response late = serve(numbers(300), gzip);
    EXPECT_FALSE(late.header.Has("Content-Encoding"));
    EXPECT_TRUE(shows(late, 300));
    ::unlink(hold.c_str());
    zipper.join();
    EXPECT_TRUE(shows(*zipped, 300));
  }
  // Where nothing may wait, a big body's new numbers are left to a thread
  // that may; uncompressed replies still go out there.
  {
    NoWaitScope scope;
    EXPECT_THROW(serve(numbers(400), gzip), WouldWait);
    EXPECT_TRUE(shows(serve(numbers(400), {}), 400));
  }
  EXPECT_TRUE(shows(serve(numbers(400), gzip), 400));
}

// A page kept in a new version of the same name (the portal in a new order
// of its projects) takes the place of the one that stood in for it: the
// byte bound keeps holding the pages that are read, not every order the
// portal has had.
TEST_P(PageCacheTest, ANewVersionOfAPageTakesThePlaceOfTheOneBefore) {
  Site(16 << 20);
  ASSERT_EQ(Fetch("/tools/2024-05-01-v1-0.md").status(), 200);
  const size_t others = PageCacheCount();
  ASSERT_GT(others, 0u);
  auto keep = [&](const std::string& version) {
    http::Request r = http::Request::Make("GET", "/versions", "");
    http::Response w;
    PageCacheLookup cached(w, r, "versions", kNoEngagement, version);
    if (cached.Serve()) return std::string("served");
    w.header.Set("Content-Type", "text/html; charset=utf-8");
    w.body = "<p>version " + version + "</p>";
    cached.Keep();
    KeptStandIn(cached);
    return std::string(cached.Kept() ? "kept" : "not kept");
  };
  EXPECT_EQ(keep("a"), "kept");
  EXPECT_EQ(keep("a"), "served");
  EXPECT_EQ(PageCacheCount(), others + 1);
  EXPECT_EQ(keep("b"), "kept");
  EXPECT_EQ(PageCacheCount(), others + 1) << "the version before stays kept beside the new one";
  EXPECT_EQ(keep("b"), "served");
  EXPECT_EQ(keep("a"), "kept") << "the version before was not dropped";
  auto entry = FetchWithoutWaiting("/tools/2024-05-01-v1-0.md");
  ASSERT_TRUE(entry) << "another page was dropped";
  EXPECT_EQ(entry->status(), 200);
}

LM_SITE_SUITE(PageCacheTest);

}  // namespace
}  // namespace lm
