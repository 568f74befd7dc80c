// The search API and page over the real server: answer shapes, paging
// bounds, project filters, hidden projects, the cleaner and the rate limit.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/strings.h"
#include "site/sample_site.h"
#include "site/seo.h"

namespace lm {
namespace {

using test::JSONOf;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs searches against a started server and checks the JSON of /api/search and the model of the
// /search page. SetUp adds 31 zebra notes to the sample tree, lets MoreDocs add more, and only
// then calls Install, which indexes the documents and starts the server. API sends one query from
// a given client address, expects status 200 and returns the parsed body, which the cases compare
// with totals known from the documents.
class SearchTest : public test::SampleSiteTest {
 protected:
  void SetUp() override {
    SampleSiteTest::SetUp();
    // A skip in the base SetUp only leaves that function, so this one has to stop by itself before
    // it uses the site.
    if (IsSkipped()) return;
    for (int i = 1; i <= 31; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "bulk/2024-01-%02d-n.md", i);
      Doc(name, "---\ntitle: Zebra note " + std::to_string(i) + "\n---\nzebra crossing\n");
    }
    MoreDocs();
    if (probe_theme_) test::WriteProbeTheme(dir);
    Install(probe_theme_ ? R"({"template": {"frontend_theme": "probe"}})" : "{}");
  }
  virtual void MoreDocs() {}
  // Read in SetUp, so a derived class must set it before calling the base SetUp.
  bool probe_theme_ = true;
  // Each case searches from its own address, so the rate limit of one
  // never touches another.
  Json API(const std::string& query, const std::string& client = "203.0.113.1") {
    auto reply = Get("/api/search?" + query, {{"X-Forwarded-For", client}});
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    return JSONOf(reply);
  }
};

// Sorted, so that a test does not depend on the ranking. A null results value, the API's answer
// when nothing matches, gives an empty list.
std::vector<std::string> Titles(const Json& results) {
  std::vector<std::string> out;
  if (results.is_array())
    for (const auto& r : results) out.push_back(json::AsString(r["title"]));
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(SearchTest, APIShapesBoundsAndFilters) {
  // Three encoded spaces are trimmed to an empty query, which is answered with results [] and not
  // with the null of a search without matches. Comparing the whole text also fixes the order of
  // the keys.
  Json empty = API("q=%20%20%20");
  EXPECT_EQ(json::Compact(empty),
            R"({"success":true,"data":{"query":"","project":"","page":1,"total":0,"total_capped":false,"results":[]},"message":"ok"})");

  Json found = API("q=%20quantum%20");
  EXPECT_EQ(found["data"]["query"], "quantum");
  // Matching ignores case and covers the summary: the launch entry has the word only there, as
  // "Quantum".
  EXPECT_EQ(Titles(found["data"]["results"]),
            (std::vector<std::string>{"Tools v1.0 released", "Tools v1.1", "Web App launch"}))
      << "the hidden project's entry is never found";
  const Json& first = found["data"]["results"][0];
  for (const char* key : {"id", "title", "url", "url_path", "project_slug", "project_alias", "entry_date_display", "result_kind"})
    EXPECT_TRUE(first.contains(key)) << key;

  // limit defaults to 20, also for 0, and is cut to 30; page is kept within 1 to 50. So
  // limit=5&page=7 shows the one note left after 6 * 5, and page=99 answers as an empty page 50
  // with the total still 31. A project of "all" or "../x" searches everything and is echoed as "".
  struct Case {
    std::string query;
    int64_t page, count, total;
    std::string project;
  } cases[] = {
      {"q=zebra", 1, 20, 31, ""},
      {"q=zebra&limit=0", 1, 20, 31, ""},
      {"q=zebra&limit=100", 1, 30, 31, ""},
      {"q=zebra&limit=5&page=7", 7, 1, 31, ""},
      {"q=zebra&page=2", 2, 11, 31, ""},
      {"q=zebra&page=0", 1, 20, 31, ""},
      {"q=zebra&page=-3", 1, 20, 31, ""},
      {"q=zebra&page=abc", 1, 20, 31, ""},
      {"q=zebra&page=99", 50, 0, 31, ""},
      {"q=quantum&project=tools", 1, 2, 2, "tools"},
      {"q=quantum&project=all", 1, 3, 3, ""},
      {"q=quantum&project=..%2Fx", 1, 3, 3, ""},
      {"q=quantum&project=secret", 1, 0, 0, "secret"},
      {"q=nothing-matches-this", 1, 0, 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case is its own client: 14 searches from one would pass the limit of 12.
    Json data = API(c.query, "203.0.113." + std::to_string(10 + n++))["data"];
    EXPECT_EQ(data["page"], c.page) << c.query;
    EXPECT_EQ(data["total"], c.total) << c.query;
    EXPECT_EQ(data["total_capped"], false) << c.query;
    EXPECT_EQ(data["project"], c.project) << c.query;
    // An empty page is sent as null, even when the total is not 0, as for page=99.
    if (c.count == 0) {
      EXPECT_TRUE(data["results"].is_null()) << c.query << ": " << data.dump();
    } else {
      EXPECT_EQ(data["results"].size(), static_cast<size_t>(c.count)) << c.query;
    }
  }
  test::HttpCall post;
  post.method = "POST";
  post.path = "/api/search?q=x";
  auto refused = test::Http(port, post);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(JSONOf(refused)["message"], "GET only");
}

TEST_P(SearchTest, RateLimitAndRefusedQueries) {
  const Headers client = {{"X-Forwarded-For", "198.51.100.7"}};
  // A query the cleaner refuses is 400 and not counted; neither is an empty one.
  auto bad = Get("/api/search?q=%01%02", client);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(JSONOf(bad)["message"], "This search cannot be run. Please try other words.");
  // With 12 searches allowed, counting the empty queries as well would bring the refusal in the
  // seventh round.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(Get("/api/search?q=", client).status, 200);
    auto ok = Get("/api/search?q=zebra", client);
    ASSERT_EQ(ok.status, 200) << "search " << i + 1 << ": " << ok.body;
  }
  auto limited = Get("/api/search?q=zebra", client);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(JSONOf(limited)["message"], "Too many searches in a short time. Please wait a moment and try again.");
  EXPECT_EQ(JSONOf(limited)["error_code"], 429);
  auto wait = ParseInt64(limited.Header("Retry-After"));
  ASSERT_TRUE(wait.has_value()) << limited.Header("Retry-After");
  EXPECT_GE(*wait, 1);
  EXPECT_LE(*wait, 10);

  // The page answers 200 with the message, and the same header.
  auto page = Get("/search?q=zebra", client);
  // The page shares the API's allowance: this client's first page search is already refused.
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.Header("Retry-After").empty());
  Json m = test::ModelFromPage(page.body);
  EXPECT_EQ(m["Extra"]["search_blocked"], true);
  EXPECT_EQ(m["Extra"]["search_block_msg"], "Too many searches in a short time. Please wait a moment and try again.");
  EXPECT_TRUE(m["Results"].empty());
  EXPECT_EQ(m["Robots"], kRobotsFull) << "a refused search keeps the full directive";
  // Another address is not affected.
  EXPECT_EQ(Get("/api/search?q=zebra", {{"X-Forwarded-For", "198.51.100.8"}}).status, 200);
}

// One client is one key however its address is written, and an IPv6
// client is its /64.
TEST_P(SearchTest, RateLimitKeysByTheParsedAddress) {
  struct Client {
    const char* name;
    std::vector<std::string> forms;
  } clients[] = {
      {"an IPv4 address in three forms", {"::ffff:203.0.113.70", "203.0.113.70", "[::ffff:203.0.113.70]:80"}},
      {"the addresses of one IPv6 /64", {"2001:db8:5:6::1", "2001:db8:5:6::2", "[2001:DB8:5:6:ffff::3]:443"}},
  };
  for (const auto& c : clients) {
    for (int i = 0; i < 12; ++i) {
      // The forms take turns, four searches each. If the limiter counted by the text of the
      // header, none would reach 12 and the checks below would get 200.
      auto ok = Get("/api/search?q=zebra", {{"X-Forwarded-For", c.forms[i % c.forms.size()]}});
      ASSERT_EQ(ok.status, 200) << c.name << ", search " << i + 1 << ": " << ok.body;
    }
    for (const auto& form : c.forms)
      EXPECT_EQ(Get("/api/search?q=zebra", {{"X-Forwarded-For", form}}).status, 429) << c.name << ": " << form;
  }
  // The first four groups make the /64; 5:7 differs from 5:6 in the fourth, so this client has its
  // full allowance.
  EXPECT_EQ(Get("/api/search?q=zebra", {{"X-Forwarded-For", "2001:db8:5:7::1"}}).status, 200) << "another /64";
}

TEST_P(SearchTest, PageModel) {
  Json m = test::ModelFromPage(Get("/search?q=zebra&page=2", {{"X-Forwarded-For", "192.0.2.1"}}).body);
  EXPECT_EQ(m["Title"], "Search the changelogs");
  EXPECT_EQ(m["Query"], "zebra");
  EXPECT_EQ(m["Results"].size(), 11u);
  const Json& x = m["Extra"];
  EXPECT_EQ(x["total"], 31);
  EXPECT_EQ(x["page"], 2);
  EXPECT_EQ(x["has_prev"], true);
  EXPECT_EQ(x["has_next"], false);
  EXPECT_EQ(x["prev_page"], 1);
  // next_page is page + 1 even on the last page, so has_next is what tells whether it exists.
  EXPECT_EQ(x["next_page"], 3);
  // A page of results asks crawlers not to index it; the form without a query, below, gets the
  // full directive.
  EXPECT_EQ(m["Robots"], kRobotsNoindex);
  EXPECT_EQ(m["CanonicalURL"], "/search");

  Json form = test::ModelFromPage(Get("/search?page=2&ctx=abc", {{"X-Forwarded-For", "192.0.2.2"}}).body);
  EXPECT_EQ(form["Extra"]["has_prev"], false) << "no results, no previous page";
  EXPECT_EQ(form["Robots"], kRobotsFull);
  EXPECT_EQ(form["CurrentProject"], "abc");
  // A slug that matches no project gives a stub with the slug as its alias, and no summary.
  EXPECT_EQ(json::Compact(form["Project"]), R"({"alias":"abc","slug":"abc"})");
  EXPECT_EQ(form["Extra"]["search_ctx"], "abc");

  Json scoped = test::ModelFromPage(Get("/search?q=quantum&project=tools", {{"X-Forwarded-For", "192.0.2.3"}}).body);
  EXPECT_EQ(scoped["Extra"]["search_project"], "tools");
  EXPECT_EQ(scoped["Extra"]["search_ctx"], "tools");
  EXPECT_EQ(scoped["Project"]["summary"], "Command-line tools") << "the project's row";
  // A hidden project answers with the same stub as an unknown slug, so the page does not reveal
  // that it exists.
  Json hidden = test::ModelFromPage(Get("/search?ctx=secret", {{"X-Forwarded-For", "192.0.2.4"}}).body);
  EXPECT_EQ(json::Compact(hidden["Project"]), R"({"alias":"secret","slug":"secret"})") << "no row of a hidden project";
}

LM_SITE_SUITE(SearchTest);

// More matches than the last page reaches (50 pages of 20): the page and
// the API show the window's size as the total, flagged, in the default
// theme's words.
class CappedSearchTest : public SearchTest {
 protected:
  void SetUp() override {
    // Has to come first, because the base SetUp picks the theme by this flag and starts the
    // server.
    probe_theme_ = false;
    SearchTest::SetUp();
  }
  void MoreDocs() override {
    // 1,001 is one more than the 50 * 20 results that paging can reach.
    for (int i = 1; i <= 1001; ++i) {
      char name[64];
      // i % 28 keeps the day within 1 to 28, valid in every month. Month and day repeat every 84
      // files, so the trailing number keeps the names apart.
      std::snprintf(name, sizeof name, "herd/2023-%02d-%02d-%04d.md", 1 + i % 12, 1 + i % 28, i);
      Doc(name, "---\ntitle: Walrus " + std::to_string(i) + "\n---\nwalrus colony\n");
    }
  }
};

TEST_P(CappedSearchTest, PageAndAPIShowTheCappedTotal) {
  // The window is 50 pages of the limit in use: limit=1 gives 50 and caps the total, while
  // limit=30 gives 1,500 and the exact 1,001 comes through.
  struct Case {
    std::string query;
    int64_t page, count, total;
    bool capped;
  } cases[] = {
      {"q=walrus", 1, 20, 1000, true},
      {"q=walrus&page=50", 50, 20, 1000, true},
      {"q=walrus&limit=1", 1, 1, 50, true},
      {"q=alrus&limit=1&page=50", 50, 1, 50, true},  // the LIKE search
      {"q=walrus&limit=30", 1, 30, 1001, false},
      {"q=zebra", 1, 20, 31, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json data = API(c.query, "203.0.113." + std::to_string(10 + n++))["data"];
    EXPECT_EQ(data["page"], c.page) << c.query;
    EXPECT_EQ(data["total"], c.total) << c.query;
    EXPECT_EQ(data["total_capped"], c.capped) << c.query;
    EXPECT_EQ(data["results"].size(), static_cast<size_t>(c.count)) << c.query;
  }

  // The checks from here on read the default theme's HTML; the five page searches of this client
  // stay under the limit of 12.
  const Headers client = {{"X-Forwarded-For", "192.0.2.9"}};
  auto first = Get("/search?q=walrus", client);
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find(">More than 1000 results<"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find("rel=\"next\""), std::string::npos);
  auto before_last = Get("/search?q=walrus&page=49", client);
  EXPECT_NE(before_last.body.find("rel=\"next\""), std::string::npos) << "page 50 is reachable";
  auto last = Get("/search?q=walrus&page=50", client);
  EXPECT_NE(last.body.find(">More than 1000 results<"), std::string::npos);
  EXPECT_EQ(last.body.find("rel=\"next\""), std::string::npos) << "no page past the 50th";
  EXPECT_NE(last.body.find("rel=\"prev\""), std::string::npos);
  auto zh = Get("/search?q=walrus&lang=zh-cn", client);
  EXPECT_NE(zh.body.find(">超过 1000 条结果<"), std::string::npos);
  auto exact = Get("/search?q=zebra", client);
  EXPECT_NE(exact.body.find(">31 results<"), std::string::npos) << "a total under the window stays exact";
}

LM_SITE_SUITE(CappedSearchTest);


}  // namespace
}  // namespace lm
