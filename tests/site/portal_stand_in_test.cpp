// The portal and /stats over the running server while their next page is
// made off the visitors' path: the last one stands in (the portal's with
// the current figures), a project hidden, renamed or removed leaves the
// page at once, and the next page shows once it is made.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "manage/content_support.h"
#include "support/site.h"

namespace lm::test {
namespace {

struct Card {
  std::string url, name, hint;
};

// The cards of the default theme's portal, in page order.
std::vector<Card> Cards(const std::string& html) {
  static const std::regex card(
      R"re(class="lm-pcard__link" href="([^"]*)">([^<]*)</a>[\s\S]*?title="[^"]*: (like \d+ / want \d+ / comment \d+ / view \d+)")re");
  std::vector<Card> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), card); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1], (*it)[2], (*it)[3]});
  return out;
}

std::vector<std::string> Urls(const std::vector<Card>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.url);
  return out;
}

std::string HintOf(const std::vector<Card>& cards, const std::string& url) {
  for (const auto& c : cards)
    if (c.url == url) return c.hint;
  return "(no card)";
}

class PortalStandIn : public SiteTest {
 protected:
  void SetUp() override {
    hold_dir = std::make_unique<TempDir>();
    hold = hold_dir->Sub("hold");
    SiteOptions opts;
    opts.env["LUMERET_TEST_PAGE_MAKE_HOLD_FILE"] = hold;
    opts.extra_config = R"({"client_limits": {"window_seconds": 600, "reactions": 1000}})";
    StartSite(opts);
    if (!site) return;
    root = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
    // Three projects whose latest updates share a date: their scores order them.
    for (const char* slug : {"alpha", "beta", "gamma"})
      site->dir().Write(std::string("docbase_en/") + slug + "/2024-05-01-v1.md",
                        std::string("---\ntitle: ") + slug + " v1\n---\nFirst.\n");
    ReindexAndWait(port(), root, "all");
  }
  std::vector<Card> Home() const {
    HttpReply r = Get(port(), "/");
    EXPECT_EQ(r.status, 200);
    return Cards(r.body);
  }
  void Like(const std::string& slug, int n) {
    auto row = site->db()->GetRowPrepared("SELECT e.id FROM lm_entries e JOIN lm_projects p ON p.id = e.project_id "
                                          "WHERE p.slug = ? AND e.entry_type = 'update'",
                                          {slug});
    ASSERT_TRUE(row.ok() && row.value) << slug;
    const std::string path = "/api/entries/" + std::to_string(ToInt64(*row.value, "id")) + "/react";
    for (int i = 0; i < n; ++i) {
      // Each vote from a visitor of its own.
      char vid[32];
      std::snprintf(vid, sizeof vid, "%016x", ++voters);
      HttpReply r = PostForm(port(), path, "kind=like", {{"Cookie", std::string("lm_vid=") + vid}});
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }
  void View(const std::string& page) {
    char vid[32];
    std::snprintf(vid, sizeof vid, "%016x", ++voters);
    HttpReply r = PostForm(port(), "/api/page/view", "path=" + page, {{"Cookie", std::string("lm_vid=") + vid}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // "/stats" once it lists every one of `pages` (slack for a shared machine).
  std::string StatsListing(const std::vector<std::string>& pages) {
    std::string body;
    for (int i = 0; i < 400; ++i) {
      body = Get(port(), "/stats").body;
      bool all = true;
      for (const auto& p : pages) all = all && body.find("href=\"" + p + "\"") != std::string::npos;
      if (all) return body;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "/stats never listed them";
    return body;
  }
  void SaveProject(const Json& body) {
    HttpReply r = Call(port(), root, "POST", "/api/admin/projects", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Lets the maker go and waits for "/" to list `want`; the seconds it took.
  double Release(const std::vector<std::string>& want) {
    (void)fs::Remove(hold);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> got;
    // Slack for a shared machine: the page is made well within a second.
    for (int i = 0; i < 200; ++i) {
      got = Urls(Home());
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(got, want) << "the new order never showed";
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  std::unique_ptr<TempDir> hold_dir;
  std::string hold;
  CookieJar root;
  unsigned voters = 0;
};

TEST_P(PortalStandIn, TheLastOrderStandsInButNeverForAProjectGone) {
  const std::vector<std::string> by_slug = {"/alpha/", "/beta/", "/gamma/"};
  ASSERT_EQ(Urls(Home()), by_slug);
  ASSERT_EQ(Urls(Home()), by_slug);  // kept now

  struct Step {
    const char* name;
    std::function<void()> change;  // made while the maker is held
    std::vector<std::string> at_once;  // what "/" lists right after
    std::vector<std::string> made;     // and once the maker is let go
  };
  // Likes that move a project up to an order not made yet under the
  // current content, and "/" still in the last order.
  auto stand_in = [&](const std::string& slug, int likes, const std::vector<std::string>& last) {
    Like(slug, likes);
    EXPECT_EQ(Urls(Home()), last) << "the last order stands in";
  };
  const std::vector<Step> steps = {
      // Likes move gamma first: the old order stands in, its figures current.
      {"likes", [&] { Like("gamma", 1); }, by_slug, {"/gamma/", "/alpha/", "/beta/"}},
      {"likes again", [&] { Like("beta", 2); }, {"/gamma/", "/alpha/", "/beta/"}, {"/beta/", "/gamma/", "/alpha/"}},
      {"hidden",
       [&] {
         stand_in("alpha", 1, {"/beta/", "/gamma/", "/alpha/"});
         SaveProject({{"slug", "gamma"}, {"visible", false}});
       },
       {"/beta/", "/alpha/"}, {"/beta/", "/alpha/"}},
      {"renamed",
       [&] {
         stand_in("alpha", 2, {"/beta/", "/alpha/"});
         SaveProject({{"slug", "alpha"}, {"alias", "Alpha Prime"}});
       },
       {"/alpha/", "/beta/"}, {"/alpha/", "/beta/"}},
      {"removed",
       [&] {
         stand_in("beta", 2, {"/alpha/", "/beta/"});
         ASSERT_FALSE(fs::RemoveAll(site->dir().Sub("docbase_en/beta")));
         ReindexAndWait(port(), root, "all");
       },
       {"/alpha/"}, {"/alpha/"}},
  };
  for (const auto& s : steps) {
    hold_dir->Write("hold", "");
    s.change();
    if (HasFatalFailure()) return;
    std::vector<Card> now = Home();
    EXPECT_EQ(Urls(now), s.at_once) << s.name;
    if (std::string(s.name) == "likes") {
      EXPECT_EQ(HintOf(now, "/gamma/"), "like 1 / want 0 / comment 0 / view 0") << "the figures show at once";
    }
    if (std::string(s.name) == "likes again") {
      EXPECT_EQ(HintOf(now, "/beta/"), "like 2 / want 0 / comment 0 / view 0") << "the figures show at once";
    }
    if (std::string(s.name) == "renamed") {
      for (const auto& c : now) {
        if (c.url == "/alpha/") {
          EXPECT_EQ(c.name, "Alpha Prime") << "the old name is gone at once";
        }
      }
    }
    const double took = Release(s.made);
    EXPECT_LT(took, 10.0) << s.name;
  }
}

// "/stats" is kept a few seconds at a time: the last window's page stands
// in while the next is made, never once a project is hidden.
TEST_P(PortalStandIn, TheLastStatsStandInButNeverForAProjectGone) {
  View("/alpha/");
  View("/gamma/");
  StatsListing({"/alpha/", "/gamma/"});
  for (const char* step : {"counts", "hidden"}) {
    hold_dir->Write("hold", "");
    const std::string last = Get(port(), "/stats").body;
    View(std::string(step) == "counts" ? "/beta/" : "/alpha/");
    // Past the kept window (a few seconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    EXPECT_EQ(Get(port(), "/stats").body, last) << step << ": the last window stands in";
    if (std::string(step) == "counts") {
      (void)fs::Remove(hold);
      StatsListing({"/alpha/", "/beta/", "/gamma/"});
      continue;
    }
    SaveProject({{"slug", "gamma"}, {"visible", false}});
    const std::string now = Get(port(), "/stats").body;
    EXPECT_EQ(now.find("href=\"/gamma/\""), std::string::npos) << "a hidden project leaves /stats at once";
    EXPECT_NE(now.find("href=\"/alpha/\""), std::string::npos);
    (void)fs::Remove(hold);
  }
}

LM_SITE_SUITE(PortalStandIn);

}  // namespace
}  // namespace lm::test
