#include <gtest/gtest.h>

#include <set>

#include "core/project_settings.h"
#include "index/index_env.h"
#include "index/indexer.h"
#include "index/search.h"

namespace lm {
namespace {

class SearchTest : public test::IndexEnv {
 protected:
  void SetUp() override {
    IndexEnv::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Doc("orbit/README.md", "---\ntitle: Orbit\nsummary: Satellite tracker\n---\n");
    Doc("orbit/2024-05-01-a.md", "---\ntitle: Orbit v1.9.2\n---\nThe gamma scheduler landed.\n");
    Doc("orbit/2024-05-01-b.md", "---\ntitle: Orbit v1.10.0\n---\nThe gamma scheduler got faster.\n");
    Doc("orbit/2024-04-01-c.md", "---\ntitle: Load tests\n---\nNow 100% faster under load.\n");
    Doc("orbit/2024-03-01-d.md", "---\ntitle: Users\n---\nServes 1000 users.\n");
    Doc("orbit/2024-02-01-e.md", "---\ntitle: Naming\n---\nRenamed snake_case keys.\n");
    Doc("relay/2024-05-02-r.md", "---\ntitle: Relay gamma support\n---\nRelay speaks gamma too.\n");
    for (int i = 0; i < 7; ++i)
      Doc("relay/2024-01-1" + std::to_string(i) + "-n.md", "---\ntitle: Relay note " + std::to_string(i) + "\n---\nrelay\n");
    Doc("secret/2024-05-03-s.md", "---\ntitle: Secret gamma\n---\nUnreleased gamma plans, zanzibar.\n");
    ProjectOverride hidden;
    hidden.visible = false;
    ASSERT_FALSE(SaveProjectConfigFile("secret", hidden));
    auto run = RebuildAll();
    ASSERT_TRUE(run.ok()) << run.err.message();
    ASSERT_EQ(run.value.Errors, 0);
  }

  static std::vector<std::string> Titles(const SearchResults& r) {
    std::vector<std::string> out;
    for (const Row& row : r.rows) out.push_back(ToString(row, "title"));
    return out;
  }
};

TEST_P(SearchTest, FullTextHitsInChangelogOrder) {
  SearchResults r = SearchEntries("gamma", 1, 20, "");
  // Same day: the higher version first. The hidden project's entry is absent.
  EXPECT_EQ(Titles(r), (std::vector<std::string>{"Relay gamma support", "Orbit v1.10.0", "Orbit v1.9.2"}));
  EXPECT_EQ(r.total, 3);
  const Row& first = r.rows[0];
  EXPECT_EQ(ToString(first, "result_kind"), "entry");
  EXPECT_EQ(ToString(first, "project_slug"), "relay");
  EXPECT_EQ(ToString(first, "project_alias"), "relay");  // no alias: the slug
  EXPECT_EQ(ToString(first, "url"), "/relay/2024-05-02-r.md");
  EXPECT_EQ(ToString(first, "entry_date_display"), "2024-05-02");
  EXPECT_EQ(ToString(first, "description"), ToString(first, "summary"));

  r = SearchEntries("gamma", 1, 20, "orbit");
  EXPECT_EQ(Titles(r), (std::vector<std::string>{"Orbit v1.10.0", "Orbit v1.9.2"}));
  EXPECT_EQ(r.total, 2);
}

TEST_P(SearchTest, HiddenProjectsAreNeverFound) {
  for (const char* q : {"zanzibar", "secret"}) {
    SearchResults r = SearchEntries(q, 1, 20, "");
    EXPECT_TRUE(r.rows.empty()) << q;
    EXPECT_EQ(r.total, 0) << q;
  }
  EXPECT_TRUE(SearchEntries("gamma", 1, 20, "secret").rows.empty());
}

TEST_P(SearchTest, FallbackMatchesPercentAndUnderscoreLiterally) {
  SearchResults r = SearchEntries("100%", 1, 20, "");
  EXPECT_EQ(Titles(r), (std::vector<std::string>{"Load tests"}));
  EXPECT_EQ(r.total, 1);
  r = SearchEntries("e_c", 1, 20, "");
  EXPECT_EQ(Titles(r), (std::vector<std::string>{"Naming"}));
  r = SearchEntries("%", 1, 20, "");
  EXPECT_EQ(Titles(r), (std::vector<std::string>{"Load tests"}));
  if (!mysql()) {
    // An unbalanced quote is no full-text query; the LIKE search answers.
    r = SearchEntries("\"faster", 1, 20, "");
    EXPECT_TRUE(r.rows.empty());
    r = SearchEntries("faster under", 1, 20, "");
    EXPECT_EQ(Titles(r), (std::vector<std::string>{"Load tests"}));
  }
}

TEST_P(SearchTest, ProjectRowsFirstAndEveryEntryReachable) {
  SearchResults r = SearchEntries("relay", 1, 3, "");
  ASSERT_FALSE(r.rows.empty());
  EXPECT_EQ(ToString(r.rows[0], "result_kind"), "project");
  EXPECT_EQ(ToString(r.rows[0], "title"), "relay");
  EXPECT_EQ(ToString(r.rows[0], "url"), "/relay/");
  EXPECT_EQ(ToString(r.rows[0], "description"), "relay");
  EXPECT_EQ(r.total, 8 + 1);  // relay's entries (slug matches) and the project
  std::set<int64_t> ids;
  size_t seen_rows = 0;
  for (int page = 1; page <= 4; ++page) {
    SearchResults pg = SearchEntries("relay", page, 3, "");
    EXPECT_EQ(pg.total, 9) << page;
    for (const Row& row : pg.rows) {
      ++seen_rows;
      if (ToString(row, "result_kind") == "entry") ids.insert(ToInt64(row, "id"));
    }
  }
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(seen_rows, 9u);

  r = SearchEntries("Satellite", 1, 20, "");
  EXPECT_TRUE(r.rows.empty());  // project summaries are not searched
  r = SearchEntries("orb", 1, 20, "");
  ASSERT_FALSE(r.rows.empty());
  EXPECT_EQ(ToString(r.rows[0], "title"), "Orbit");
  EXPECT_EQ(ToString(r.rows[0], "summary"), "orbit · Satellite tracker");
}

TEST_P(SearchTest, ParametersAndFilters) {
  EXPECT_TRUE(SearchEntries("  ", 1, 20, "").rows.empty());
  EXPECT_EQ(SearchEntries("gamma", 0, 20, "").total, 0);
  EXPECT_EQ(SearchEntries("relay", 1, 0, "").rows.size(), 9u);    // size 0 -> 20
  EXPECT_EQ(SearchEntries("gamma", 51, 20, "").rows.size(), 0u);     // page 50
  EXPECT_EQ(SearchEntries("gamma", 1, 20, "all").total, 3);
  EXPECT_EQ(SearchEntries("gamma", 1, 20, "or bit").total, 3);  // not a slug: no filter
  EXPECT_EQ(NormalizeSearchProjectSlug(" orbit "), "orbit");
  EXPECT_EQ(NormalizeSearchProjectSlug("*"), "");
  EXPECT_EQ(NormalizeSearchProjectSlug("a/b"), "");
  EXPECT_EQ(SearchLikePattern("5%_!"), "%5!%!_!!%");
}

LM_INDEX_SUITE(SearchTest);

}  // namespace
}  // namespace lm
