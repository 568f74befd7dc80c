#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "config/project_settings.h"
#include "index/index_env.h"
#include "index/indexer.h"
#include "index/search.h"
#include "index/search_mysql.h"
#include "index/search_words.h"
#include "index/trigram_upkeep.h"
#include "store/entries_trigram.h"

namespace lm {
namespace {

class SearchTest : public test::IndexEnv {
 protected:
  void SetUp() override {
    IndexEnv::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // MySQL: time enough that a loaded machine neither cuts a search nor
    // stops its counting; the tests of the budget set their own.
    SetMySQLSearchBudgetForTest(std::chrono::seconds(60), std::chrono::seconds(60));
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
  void TearDown() override {
    SetMySQLSearchBudgetForTest(kMySQLSearchBudget, kMySQLCountBudget);
    SetMySQLSearchWalkForTest(32768, 2048);
    IndexEnv::TearDown();
  }

  // MySQL: every word of every entry's current text is in the word
  // tables with exactly the entries holding it, and nothing else is.
  void ExpectWordTablesHoldTheEntries() {
    auto rows = db->GetAllPrepared("SELECT id, title, summary, content_text, tags FROM " + p + "entries");
    ASSERT_TRUE(rows.ok()) << rows.err.message();
    std::map<std::string, std::set<int64_t>> want, want_pairs;
    for (const Row& r : rows.value) {
      const std::string text = ToString(r, "title") + "\n" + ToString(r, "summary") + "\n" +
                               ToString(r, "content_text") + "\n" + ToString(r, "tags");
      for (const std::string& w : EntryWordsForSearch(text)) want[w].insert(ToInt64(r, "id"));
      for (const std::string& w : EntryWordPairsForSearch(text)) want_pairs[w].insert(ToInt64(r, "id"));
    }
    auto words = db->GetAllPrepared("SELECT word, n FROM " + p + "entries_words");
    ASSERT_TRUE(words.ok()) << words.err.message();
    std::map<std::string, std::set<int64_t>> got, got_pairs;
    for (const Row& r : words.value) {
      std::vector<int64_t> ids;
      ASSERT_FALSE(EntriesHoldingWordsMySQL(*db, p, {ToString(r, "word")}, &ids));
      got[ToString(r, "word")] = std::set<int64_t>(ids.begin(), ids.end());
      EXPECT_EQ(ToInt64(r, "n"), static_cast<int64_t>(ids.size())) << ToString(r, "word");
    }
    EXPECT_EQ(got, want);
    // The pairs' tokens: in the block table only.
    auto pairs = db->GetAllPrepared("SELECT DISTINCT word FROM " + p +
                                    "entries_word_blocks WHERE word LIKE CONCAT(CHAR(9), '%')");
    ASSERT_TRUE(pairs.ok()) << pairs.err.message();
    for (const Row& r : pairs.value) {
      std::vector<int64_t> ids;
      ASSERT_FALSE(EntriesHoldingWordsMySQL(*db, p, {ToString(r, "word")}, &ids));
      got_pairs[ToString(r, "word")] = std::set<int64_t>(ids.begin(), ids.end());
    }
    EXPECT_EQ(got_pairs, want_pairs);
  }

  void ExpectNarrowedEqualsTheScan(bool walked);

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

// The LIKE search narrowed by the trigram table finds exactly what a scan
// of every entry finds, in every state of the table: entries written but
// not yet tokenised, after the upkeep caught up, after a reindex that
// changed, removed, added and hid entries, after writes to the entries
// from outside the indexer, and with the table emptied before the entries
// are cleared. On MySQL the candidates are also walked in date order in
// batches of two: a test of its own, as it takes as long again.
void SearchTest::ExpectNarrowedEqualsTheScan(bool walked) {
  Doc("orbit/2024-05-04-u.md",
      "---\ntitle: \"Ünïcode ÉCOLE\"\ntags: [Mixed-Case, x\"y]\n---\nCafé au lait; naïve straße. 中文更新说明\n");
  Doc("relay/2024-05-05-q.md", "---\ntitle: Quotes\nsummary: say \"hi\" there\n---\nEnds with abc\n");
  // A word longer than the MySQL tables keep whole (pieces of 64 every 32).
  std::string longword = "zq";
  for (int i = 0; i < 10; ++i) longword += "abcdefghij";
  Doc("relay/2024-05-05-l.md", "---\ntitle: Long\n---\nsee " + longword + "-tail\n");
  // Words next to what the full-text parser does and does not break at.
  Doc("relay/2024-05-05-w.md",
      "---\ntitle: Edges\nsummary: \"Sealed “wombat”… ｗｏｍｂａｔ\"\ntags: [koala_bear, dingo's]\n---\n"
      "numbat_x, x'quoll'y, echidna更新, bilby—done, alért, ＫＯＡＬＡ? platypus… 「wallaby」、\n");
  // Punctuation and symbols, their look-alikes, spaces, phrases, CJK pairs.
  Doc("relay/2024-05-05-p.md",
      "---\ntitle: Symbols\nsummary: \"c++ and Ｃ＋＋ builds, v1.2.3 ==> v1．2．3\"\n---\n"
      "<ok> ＜ok＞ and 50 % off, 7％ too; adapter\u00a0binary, the adapter binary; 修复 缓存, 修复缓存 ~x~ a_b\n");
  Doc("orbit/2024-05-05-b.md", "---\ntitle: Binary adapter\n---\nThe binary of the adapter; 缓存 then 修复. c+ +\n");
  // A CJK word inside a run longer than the MySQL tables keep whole.
  std::string cjk_run;
  for (int i = 0; i < 31; ++i) cjk_run += "长";
  cjk_run += "修复";
  for (int i = 0; i < 40; ++i) cjk_run += "长";
  Doc("relay/2024-05-05-k.md", "---\ntitle: Long run\n---\n" + cjk_run + " 缓存\n");
  ASSERT_TRUE(RebuildAll().ok());
  const std::vector<std::string> terms = {
      "relay",  "RELAY",  "orbit v1", "rbit",     "gamma sch", "GAMMA",  "100%", "e_c",    "snake_case",
      "école",  "ÉCOLE",  "ünï",      "straße",   "STRASSE",   "café",   "x\"y", "\"hi\"", "y\" t",
      "abc",    "xyz",    "zanzibar", "tor v",    "relay note", "ay no", "ed s", "note 6", "mixed-case",
      "rs 1000", "1.10.0", "lait; na", "    ab", "ab",     "é",   "00",     "lain no", "othing spe",
      "quokka", "ebra-ta", "by hand", "note 3", "ged twi", "uokk",  "RBIT",     "amm",        "q",
      "Z",      "7",       "10",      "更新",   "新",      "文更新说", "lophon", "LOPHONIC", "tundr", "aï",
      // Accents and case as the collation compares them (MySQL: "cafe"
      // finds "Café"), the ß that LIKE never equals with "ss".
      "cafe",   "NAIVE",   "ecole n", "strasse", "ss",      "ß",      "unico",
      // Inside the long word: across its pieces, at its end, past 32 characters.
      "zqabc",  "jabcdefghijabcdefghijabcdefghijabcdefghij", "hijabcdefghij-tail", "ghij-t",
      // Full-text words next to breaks, "_", letters of other scripts and
      // characters the collation equals with ASCII ones.
      "wombat", "koala",   "bear",    "koala bear", "dingo", "numbat", "quoll", "echidna", "bilby", "done",
      "alert",  "platypus", "wallaby", "sealed", "bilby numbat", "Platypus WOMBAT",
      // Punctuation and symbols (inside words, around them, alone), spaces.
      "c++", "C++", "++", "+", "c+", "+ +", "v1.2.3", "1.2", ".2.", "v1．2", "==>", "=>", "<ok>", "ok>", "<o", "%",
      "_", "'", "\"", "~", "~x~", "7%", "50 %", "0 % o", ",", "; ", "；", "ter bin", "r\u00a0b", "\u00a0", " ",
      "a_b", "_b", "e'", "'q", "(", "…",
      // Phrases, CJK pairs, several words (short words and stopwords too).
      "adapter binary", "\"adapter binary\"", "\"binary adapter\"", "\"the adapter\"", "\"adapter",
      "\"gamma scheduler\"", "\"scheduler gamma\"", "\"relay gamma support\"", "修复 缓存", "缓存 修复",
      "\"修复 缓存\"", "修复", "复 缓存", "长 缓存", "修复缓存", "gamma relay", "the gamma of relay", "a fix for gamma", "zanzibar quokka unknownword"};
  test::LogCapture log;
  // Candidates read by id, or (MySQL) walked in date order in batches of
  // two (full-text matches too).
  struct Path {
    const char* name;
    size_t direct;
    int64_t batch;
  };
  const Path path = walked ? Path{" (walked)", 0, 2} : Path{"", 4000, 2048};
  auto run = [&](const std::string& state) {
    SetMySQLSearchWalkForTest(path.direct, path.batch);
    const std::string why = state + path.name;
    for (const std::string& t : terms) {
      for (const char* filter : {"", "orbit"}) {
        for (int page : {1, 2}) {
          SetSearchTrigramForTest(false);
          SearchResults want = SearchEntries(t, page, 4, filter);
          SetSearchTrigramForTest(true);
          SearchResults got = SearchEntries(t, page, 4, filter);
          EXPECT_EQ(got.err.message(), want.err.message()) << why << " " << t;
          EXPECT_EQ(got.total, want.total) << why << " " << t << " " << filter << " " << page;
          EXPECT_EQ(Titles(got), Titles(want)) << why << " " << t << " " << filter << " " << page;
          EXPECT_FALSE(got.total_capped && got.total == 0) << why << " " << t << ": out of time";
        }
      }
    }
    SetMySQLSearchWalkForTest(4000, 2048);
    // A narrowed search that fails falls back to the scan, which would hide it.
    EXPECT_EQ(log.Count("[search]"), 0u) << state << ": " << (log.Lines().empty() ? "" : log.Lines()[0]);
  };
  auto sql = [&](const std::string& q) { ASSERT_FALSE(db->Exec(q)) << q; };
  const std::string e = p + "entries";
  struct Step {
    const char* name;
    std::function<void()> write;
    bool leaves_pending;  // SQLite: the write leaves entries waiting to be tokenised
  };
  const std::vector<Step> steps = {
      {"first index", [] {}, true},
      {"reindex",
       [&] {
         Doc("relay/2024-05-05-q.md", "---\ntitle: Plain now\n---\nNothing special left.\n");
         std::remove(DocPath("orbit/2024-04-01-c.md").c_str());
         Doc("relay/2024-05-06-z.md", "---\ntitle: New café\n---\nxyz rbit ÉCOLE abc\n");
         ProjectOverride hidden;
         hidden.visible = false;
         ASSERT_FALSE(SaveProjectConfigFile("orbit", hidden));
         ASSERT_TRUE(RebuildAll().ok());
       },
       true},
      {"writes from outside the indexer",
       [&] {
         sql("UPDATE " + e + " SET content_text = 'quokka gamma lait', tags = 'Zebra-Tag' WHERE title = 'Relay gamma support'");
         sql("UPDATE " + e + " SET summary = 'changed twice' WHERE title = 'Relay gamma support'");
         sql("UPDATE " + e + " SET like_count = like_count + 1, badge = 'new'");
         sql("DELETE FROM " + e + " WHERE title = 'Relay note 3'");
         sql("INSERT INTO " + e + " (project_id, rel_path, url_path, title, entry_date, content_text) SELECT id, " +
             "'2024-05-07-h.md', 'relay/2024-05-07-h.md', 'Quokka by hand', 1715040000, 'othing spe' FROM " + p +
             "projects WHERE slug = 'relay'");
       },
       true},
      // The search's copy of the words is current, then a step it does not
      // hear of (another process's) tokenises an entry with a new word.
      {"a step the copy of the words missed",
       [&] {
         sql("UPDATE " + e + " SET content_text = 'xylophonic tundra' WHERE title = 'Quokka by hand'");
         if (!mysql()) {
           ASSERT_FALSE(RefreshSearchWords());
           ASSERT_TRUE(SearchWordsHolding("lophon").has_value());
         }
         auto step = TokenisePendingEntries(*db, p, 1 << 20);
         ASSERT_TRUE(step.ok()) << step.err.message();
         ASSERT_EQ(step.value, 1);
       },
       false},
      {"table emptied", [&] { ASSERT_FALSE(ForgetEntriesTrigrams(*db, db->Kind(), p)); }, true},
      {"entries cleared",
       [&] {
         ASSERT_FALSE(ForgetEntriesTrigrams(*db, db->Kind(), p));
         sql("DELETE FROM " + e);
       },
       false},
      {"indexed again", [] { ASSERT_TRUE(RebuildAll().ok()); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    if (HasFatalFailure()) return;
    const std::string waiting = "SELECT (SELECT COUNT(*) FROM " + p + "entries_tri_pending) + (SELECT COUNT(*) FROM " +
                                e + " WHERE id > (SELECT w FROM " + p + "entries_tri_mark))";
    EXPECT_EQ(Count(waiting) > 0, step.leaves_pending);
    run(std::string(step.name) + ", pending");
    auto caught = CatchUpEntriesTrigram();
    ASSERT_TRUE(caught.ok()) << caught.err.message();
    EXPECT_EQ(Count(waiting), 0);
    if (mysql()) ExpectWordTablesHoldTheEntries();
    if (!mysql()) {
      // The tables hold exactly the entries' current text.
      for (const std::string& t : {p + "entries_tri", p + "entries_words"})
        EXPECT_FALSE(db->Exec("INSERT INTO " + t + " (" + t + ", rank) VALUES ('integrity-check', 1)")) << t;
      // The copy of the words is current: word parts are narrowed by it.
      auto words = SearchWordsHolding("uokk");
      ASSERT_TRUE(words.has_value());
      EXPECT_EQ(words->match.empty(), Count("SELECT COUNT(*) FROM " + e + " WHERE content_text LIKE '%quokka%'") == 0);
    }
    run(std::string(step.name) + ", tokenised");
    if (std::string(step.name) == "reindex") {
      EXPECT_EQ(SearchEntries("Ünïcode", 1, 20, "").total, 0);
      EXPECT_EQ(SearchEntries("othing spe", 1, 20, "").total, 1);
      EXPECT_EQ(SearchEntries("New caf", 1, 20, "").total, 1);
    } else if (std::string(step.name) == "writes from outside the indexer" && !mysql()) {
      // MySQL's full-text search finds these as words first.
      EXPECT_EQ(SearchEntries("ebra-ta", 1, 20, "").total, 1);
      EXPECT_EQ(SearchEntries("othing spe", 1, 20, "").total, 2);
      EXPECT_EQ(SearchEntries("Relay note 3", 1, 20, "").total, 0);
    }
  }
}

TEST_P(SearchTest, NarrowedLikeSearchEqualsTheScan) { ExpectNarrowedEqualsTheScan(false); }

TEST_P(SearchTest, NarrowedLikeSearchWalkedEqualsTheScan) {
  if (!mysql()) GTEST_SKIP() << "only MySQL walks its candidates";
  ExpectNarrowedEqualsTheScan(true);
}

// A quoted phrase finds its words next to each other, with only breaks
// between, in that order; an entry holding both words apart, or another
// pair of the same bucket in the MySQL tables, is no match.
TEST_P(SearchTest, PhrasesFindTheirWordsNextToEachOther) {
  std::string other;  // "alpha <other>" shares the bucket of "alpha beta"
  for (int i = 0; other.empty(); ++i) {
    const std::string w = "zq" + std::to_string(i);
    if (WordPairToken("alpha", w) == WordPairToken("alpha", "beta")) other = w;
  }
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"Adjacent", "Notes: Alpha BETA shipped."},
      {"Comma", "alpha, beta and more"},
      {"Ellipsis", "So alpha\u2026beta it is"},
      {"Other line", "first alpha\nbeta second"},
      {"Apart", "alpha " + other + " then beta"},
      {"Reversed", "beta alpha"},
      {"Three", "ALPHA beta gamma"},
      {"Pairs apart", "alpha beta; then beta, not gamma, beta gamma"},
  };
  for (size_t i = 0; i < docs.size(); ++i)
    Doc("relay/2024-06-0" + std::to_string(i + 1) + "-f.md",
        "---\ntitle: " + docs[i].first + "\n---\n" + docs[i].second + "\n");
  ASSERT_TRUE(RebuildAll().ok());
  struct Case {
    std::string term;
    std::vector<std::string> titles;  // newest first
  } cases[] = {
      {"\"alpha beta\"", {"Pairs apart", "Three", "Other line", "Ellipsis", "Comma", "Adjacent"}},
      {"\"beta alpha\"", {"Reversed"}},
      {"\"alpha beta gamma\"", {"Three"}},
      {"\"alpha " + other + " beta\"", {}},
      {"\"alpha " + other + "\"", {"Apart"}},
  };
  test::LogCapture log;
  // Waiting for the tables (tested on their text), then narrowed by them;
  // MySQL: tables an earlier server made again without the pairs (their
  // mark without the form, or of the form before) are not read.
  for (const std::string state : {"waiting", "tokenised", "pairs gone", "mark without its form"}) {
    if (state == "tokenised") {
      auto caught = CatchUpEntriesTrigram();
      ASSERT_TRUE(caught.ok()) << caught.err.message();
      if (mysql()) ExpectWordTablesHoldTheEntries();
    } else if (state == "pairs gone") {
      if (!mysql()) break;
      ASSERT_FALSE(db->Exec("DELETE FROM " + p + "entries_word_blocks WHERE word LIKE CONCAT(CHAR(9), '%')"));
      ASSERT_FALSE(db->Exec("UPDATE " + p + "entries_tri_mark SET f = 2"));
    } else if (state == "mark without its form") {
      ASSERT_FALSE(db->Exec("ALTER TABLE " + p + "entries_tri_mark DROP COLUMN f"));
    }
    for (const Case& c : cases) {
      SearchResults r = SearchEntries(c.term, 1, 20, "");
      EXPECT_EQ(Titles(r), c.titles) << state << " " << c.term;
      EXPECT_EQ(r.total, static_cast<int64_t>(c.titles.size())) << state << " " << c.term;
    }
  }
  EXPECT_EQ(log.Count("[search]"), 0u) << (log.Lines().empty() ? "" : log.Lines()[0]);
}

// MySQL's word tables through hundreds of entries in one block (kept as a
// bitmap once many hold a word, as a list while few do), then most of them
// deleted and some rewritten: they keep exactly the entries' words, and
// the narrowed search keeps finding what the scan finds.
TEST_P(SearchTest, WordTablesThroughManyChanges) {
  if (!mysql()) GTEST_SKIP() << "MySQL's word tables";
  const std::string e = p + "entries";
  auto project = Count("SELECT id FROM " + p + "projects WHERE slug = 'orbit'");
  for (int i = 0; i < 600; ++i) {
    const std::string text = "crowded words here" + std::string(i % 7 == 0 ? " septimal" : "") +
                             (i == 300 ? " loneliest" : "");
    ASSERT_FALSE(db->Exec("INSERT INTO " + e + " (project_id, rel_path, url_path, title, entry_date, content_text) "
                          "VALUES (?, ?, ?, ?, ?, ?)",
                          {project, "bulk-" + std::to_string(i) + ".md", "orbit/bulk-" + std::to_string(i) + ".md",
                           "Bulk " + std::to_string(i), 1700000000 + i, text}));
  }
  const std::vector<std::string> terms = {"crowded", "rowde", "septimal", "ptima", "loneliest", "onelie", "here"};
  auto same = [&](const std::string& why) {
    for (const std::string& t : terms) {
      for (int page : {1, 3}) {
        SetSearchTrigramForTest(false);
        SearchResults want = SearchEntries(t, page, 20, "");
        SetSearchTrigramForTest(true);
        for (size_t direct : {size_t{4000}, size_t{0}}) {
          SetMySQLSearchWalkForTest(direct, 64);
          SearchResults got = SearchEntries(t, page, 20, "");
          EXPECT_EQ(got.total, want.total) << why << " " << t << " " << direct;
          EXPECT_EQ(got.total_capped, want.total_capped) << why << " " << t;
          EXPECT_EQ(Titles(got), Titles(want)) << why << " " << t << " " << direct;
        }
        SetMySQLSearchWalkForTest(4000, 2048);
      }
    }
  };
  ASSERT_TRUE(CatchUpEntriesTrigram().ok());
  ExpectWordTablesHoldTheEntries();
  same("all there");
  ASSERT_FALSE(db->Exec("DELETE FROM " + e + " WHERE title LIKE 'Bulk %' AND entry_date % 3 <> 0"));
  ASSERT_FALSE(db->Exec("UPDATE " + e + " SET content_text = 'rewritten septimal' WHERE title LIKE 'Bulk %' AND "
                        "entry_date % 5 = 0"));
  same("changed, waiting");
  ASSERT_TRUE(CatchUpEntriesTrigram().ok());
  ExpectWordTablesHoldTheEntries();
  same("changed, caught up");
}

// Entries past the last reachable page are not counted: a term with more
// matches than the pages reach shows every reachable page as the whole
// ordered list would, and a total capped at the window, flagged; a term
// that fits the window keeps its exact total.
TEST_P(SearchTest, TotalCappedAtTheLastReachablePage) {
  // 60 entries of one project, one a day, "Walrus 1" the oldest; the
  // newest 50 also say "tusker".
  for (int i = 1; i <= 60; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "herd/2023-%02d-%02d-w.md", 1 + (i - 1) / 28, 1 + (i - 1) % 28);
    Doc(name, "---\ntitle: Walrus " + std::to_string(i) + "\n---\nwalrus colony" + (i > 10 ? " tusker" : "") + "\n");
  }
  ASSERT_TRUE(RebuildAll().ok());
  auto newest = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = to; i >= from; --i) out.push_back("Walrus " + std::to_string(i));
    return out;
  };
  const std::vector<std::string> all = newest(1, 60), tusked = newest(11, 60);
  std::vector<std::string> with_project = {"herd"};
  with_project.insert(with_project.end(), all.begin(), all.end());
  struct Case {
    std::string term, filter;
    int size;
    const std::vector<std::string>* list;  // every result, in order
    int64_t total;
    bool capped;
  } cases[] = {
      {"walrus", "", 1, &all, 50, true},             // full text
      {"walrus", "", 2, &all, 60, false},
      {"walrus", "herd", 1, &all, 50, true},
      {"alrus", "", 1, &all, 50, true},              // LIKE fallback
      {"alrus", "", 2, &all, 60, false},
      {"tusker", "", 1, &tusked, 50, false},         // fills the window exactly
      {"uske", "", 1, &tusked, 50, false},
      {"herd", "", 1, &with_project, 50, true},      // names the project: its row first
      {"herd", "", 2, &with_project, 61, false},
  };
  // MySQL: candidates (and full-text matches) read by id, and walked in
  // date order in small batches.
  std::vector<size_t> directs = {4000};
  if (mysql()) directs.push_back(0);
  for (const Case& c : cases) {
    for (bool trigram : {true, false}) {
      for (size_t direct : directs) {
        SetSearchTrigramForTest(trigram);
        SetMySQLSearchWalkForTest(direct, 16);
        for (int page = 1; page <= kSearchMaxPage + 1; ++page) {
          const std::string why = c.term + " size " + std::to_string(c.size) + " page " + std::to_string(page) +
                                  (trigram ? "" : " scan") + (direct ? "" : " walked");
          SearchResults r = SearchEntries(c.term, page, c.size, c.filter);
          ASSERT_FALSE(r.err) << why << ": " << r.err.message();
          EXPECT_EQ(r.total, c.total) << why;
          EXPECT_EQ(r.total_capped, c.capped) << why;
          const size_t from = static_cast<size_t>(c.size) * static_cast<size_t>(std::min(page, kSearchMaxPage) - 1);
          std::vector<std::string> want;
          for (size_t i = from; i < std::min(from + c.size, c.list->size()); ++i) want.push_back((*c.list)[i]);
          EXPECT_EQ(Titles(r), want) << why;
        }
      }
    }
  }
  SetSearchTrigramForTest(true);
  SetMySQLSearchWalkForTest(4000, 2048);
}

// A site large enough that reading every entry's text takes longer than
// a search may (on MySQL the search's time is set to a quarter of that
// read): each term of punctuation, a phrase of common words, a CJK pair or
// several words still finds every entry that holds it, the same on both
// engines; and a term that nothing narrows answers on MySQL with the
// newest entries it found in time, its total marked as capped.
TEST_P(SearchTest, LargeSiteTermsAnswerWithinTheBudget) {
  const int64_t project = Count("SELECT id FROM " + p + "projects WHERE slug = 'relay'");
  ASSERT_FALSE(db->Exec("DELETE FROM " + p + "entries"));
  if (!mysql()) {
    ASSERT_FALSE(db->Exec("DELETE FROM " + p + "entries_fts"));
  }
  constexpr int kEntries = 3000;
  const std::vector<std::string> vocab = {"lorem", "ipsum", "dolor", "sit",   "amet",  "elit",   "sed",   "tempor",
                                          "magna", "enim",  "minim", "quis",  "nisi",  "duis",   "aute",  "irure",
                                          "velit", "esse",  "culpa", "anim",  "fugiat", "nulla", "eu",    "pariatur",
                                          "sunt",  "non",   "officia", "mollit", "laborum", "cillum"};
  // What some entries say besides (by their place, 0 the oldest).
  const std::map<int, std::string> planted = {
      {100, "builds with c++ now"},  {1500, "c++ again"},         {2900, "more c++ here"},
      {200, "release v1.2.3 ships"}, {2000, "see v1.2.3 notes"},  {300, "coverage 100% done"},
      {2500, "50% faster"},          {400, "keys like q_zx"},     {2600, "snake_case names"},
      {500, "it's quoted"},          {2700, "the 'word' here"},   {600, "status <ok> shown"},
      {2800, "all <ok>"},            {700, "arrow ==> next"},     {800, "the adapter binary ships"},
      {2950, "an adapter binary too"}, {900, "修复 缓存 问题"},   {2990, "再 修复 缓存"},
      {1000, "zebra quokka met"},    {2400, "quokka and zebra"},  {2997, "~~~ ☃"},
      {2998, "~~~ ☃"},              {2999, "~~~ ☃"},             {950, "缓存 之后 修复"},
      {960, "修复缓存问题"}};
  std::mt19937 rng(53);
  std::vector<std::string> rows;
  Args args;
  auto flush = [&] {
    if (rows.empty()) return;
    std::string sql =
        "INSERT INTO " + p + "entries (project_id, rel_path, url_path, title, entry_date, content_text) VALUES ";
    for (size_t i = 0; i < rows.size(); ++i) sql += (i ? ", " : "") + std::string("(?, ?, ?, ?, ?, ?)");
    ASSERT_FALSE(db->Exec(sql, args));
    rows.clear();
    args.clear();
  };
  for (int i = 0; i < kEntries; ++i) {
    // About 18 KB of common words, "adapter" in every 7th and "binary" in
    // every 11th, never next to each other.
    std::string text = i % 7 == 0 ? "adapter " : "";
    for (int w = 0; w < 2500; ++w) text += vocab[rng() % vocab.size()] + " ";
    if (auto it = planted.find(i); it != planted.end()) text += it->second + " ";
    text += i % 11 == 0 ? "binary" : "end";
    const std::string name = "bulk-" + std::to_string(i);
    rows.push_back(name);
    args.insert(args.end(), {project, name + ".md", "relay/" + name + ".md", "Bulk " + std::to_string(i),
                             int64_t{1600000000} + int64_t{3600} * i, text});
    if (rows.size() == 20) flush();
    if (HasFatalFailure()) return;
  }
  flush();
  if (HasFatalFailure()) return;
  // SQLite: the full-text rows the indexer would have written.
  if (!mysql()) {
    ASSERT_FALSE(db->Exec("INSERT INTO " + p + "entries_fts (rowid, entry_id, title, summary, content_text, tags) "
                          "SELECT id, id, title, summary, content_text, tags FROM " + p + "entries"));
  }
  auto caught = CatchUpEntriesTrigram();
  ASSERT_TRUE(caught.ok()) << caught.err.message();

  auto titles = [](std::vector<int> at, int page, int size) {
    std::sort(at.rbegin(), at.rend());
    std::vector<std::string> out;
    const auto from = static_cast<size_t>((page - 1) * size), to = static_cast<size_t>(page * size);
    for (size_t i = from; i < std::min(at.size(), to); ++i) out.push_back("Bulk " + std::to_string(at[i]));
    return out;
  };
  std::vector<int> adapter = {800, 2950}, binary = {800, 2950};  // the phrase's too
  for (int i = 0; i < kEntries; ++i) {
    if (i % 7 == 0) adapter.push_back(i);
    if (i % 11 == 0) binary.push_back(i);
  }
  struct Case {
    std::string term;
    std::vector<int> at;  // the entries it finds
    int page = 1;
  };
  const std::vector<Case> cases = {
      {"c++", {100, 1500, 2900}},      {"v1.2.3", {200, 2000}},     {"%", {300, 2500}},
      {"_", {400, 2600}},              {"'", {500, 2700}},          {"<ok>", {600, 2800}},
      {"==>", {700}},                  {"\"adapter binary\"", {800, 2950}}, {"修复 缓存", {900, 950, 2990}},
      {"zebra quokka", {1000, 2400}},  {"adapter", adapter},        {"adapter", adapter, 3},
      {"binary", binary, 2},           {"~~~", {2997, 2998, 2999}}, {"quokka zebra", {1000, 2400}},
      // CJK words: each a whole word anywhere in the entry ("问题" is no word
      // of "修复缓存问题"); none held so: the substring search.
      {"缓存 问题 修复", {900}},       {"问题", {900}},            {"复缓", {960}}};

  std::chrono::milliseconds budget{0};
  if (mysql()) {
    // The read of every entry, unnarrowed and for a term no entry holds.
    SetSearchTrigramForTest(false);
    double scan = 1e9;
    for (int i = 0; i < 2; ++i) {
      auto start = std::chrono::steady_clock::now();
      SearchResults r = SearchEntries("qqq~zzz", 1, 10, "");
      ASSERT_FALSE(r.err) << r.err.message();
      ASSERT_EQ(r.total, 0);
      scan = std::min(scan, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    SetSearchTrigramForTest(true);
    budget = std::chrono::milliseconds(std::max<int64_t>(static_cast<int64_t>(scan * 1000 / 4), 50));
    std::printf("[budget] reading every entry took %.0f ms; a search has %lld ms\n", scan * 1000,
                static_cast<long long>(budget.count()));
    SetMySQLSearchBudgetForTest(budget, budget);
  }
  const int64_t reachable = int64_t{10} * kSearchMaxPage;
  for (const Case& c : cases) {
    SearchResults r;
    // A loaded machine may cut a search short: tried again, a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
      r = SearchEntries(c.term, c.page, 10, "");
      if (!r.cut) break;
      std::printf("[budget] %s: out of time, again\n", c.term.c_str());
    }
    ASSERT_FALSE(r.err) << c.term << ": " << r.err.message();
    EXPECT_FALSE(r.cut) << c.term;
    EXPECT_EQ(Titles(r), titles(c.at, c.page, 10)) << c.term << " page " << c.page;
    EXPECT_EQ(r.total, std::min<int64_t>(static_cast<int64_t>(c.at.size()), reachable)) << c.term;
    EXPECT_EQ(r.total_capped, static_cast<int64_t>(c.at.size()) > reachable) << c.term;
  }

  // Nothing narrows these: with the trigram tables left out, or a term of
  // other characters. MySQL walks the entries newest first until its time
  // is out, and shows what it found, a little after it (the page's rows
  // are read then; a loaded machine is allowed more).
  for (bool trigram : {false, true}) {
    SetSearchTrigramForTest(trigram);
    for (const char* term : {"~~~", "☃"}) {
      const auto start = std::chrono::steady_clock::now();
      SearchResults r = SearchEntries(term, 1, 10, "");
      const auto took = std::chrono::steady_clock::now() - start;
      if (r.cut) {
        std::printf("[budget] %s: cut after %.0f ms\n", term,
                    std::chrono::duration<double, std::milli>(took).count());
        EXPECT_LT(took, budget + std::chrono::milliseconds(100) + std::chrono::seconds(1)) << term;
      }
      ASSERT_FALSE(r.err) << term << ": " << r.err.message();
      EXPECT_EQ(Titles(r), titles({2997, 2998, 2999}, 1, 10)) << term << " " << trigram;
      EXPECT_EQ(r.total, 3) << term;
      if (mysql() && (!trigram || std::string(term) == "☃")) {
        EXPECT_TRUE(r.cut) << term << " " << trigram;
        EXPECT_TRUE(r.total_capped) << term;
      } else if (!mysql()) {
        EXPECT_FALSE(r.total_capped) << term;
      }
    }
  }
  SetSearchTrigramForTest(true);
}

// The runs a MySQL search narrows by lie inside one word of any text that
// matches: letters and digits of scripts no collation equals with ASCII
// punctuation, cut to 32 characters.
TEST(SearchWordRuns, RunsOfATerm) {
  const std::string l40(40, 'l');
  struct Case {
    std::string term;
    std::vector<std::string> runs;
  } cases[] = {
      {"cafe", {"cafe"}},
      {"Café au lait", {"Café", "au", "lait"}},
      {"snake_case", {"snake", "case"}},
      {"1.10.0", {"1", "10", "0"}},
      {"x\"y", {"x", "y"}},
      {"中文更新", {"中文更新"}},
      {"Ünïcode-ÉCOLE", {"Ünïcode", "ÉCOLE"}},
      {"a！b", {"a", "b"}},  // full-width punctuation may equal "!"
      {"%_!", {}},
      {l40 + "x", {std::string(32, 'l')}},
      {std::string("ab\xff"), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SearchWordRuns(c.term), c.runs) << c.term;
}

TEST(SearchWordRuns, WordsOfAText) {
  // The words, and behind a space the runs of symbols and of spaces other
  // than ASCII ("！" is both a symbol and inside a word).
  EXPECT_EQ(EntryWordsForSearch("Café, au lait; café\tCafé x_y 中文！更新"),
            (std::vector<std::string>{" ,", " ;", " ！", "Café", "au", "café", "lait", "x_y", "中文！更新"}));
  EXPECT_EQ(EntryWordsForSearch("c++ ==> <ok>\u00a0\u00a0(100%) 'a'"),
            (std::vector<std::string>{" %)", " '", " (", " ++", " <", " ==>", " >", " \u00a0\u00a0", "100", "a", "c",
                                      "ok", "\u00a0\u00a0"}));
  // A long run of symbols: pieces of 63 every 32, behind the mark.
  const std::string dashes(70, '-');
  EXPECT_EQ(EntryWordsForSearch("x" + dashes + "y"),
            (std::vector<std::string>{" " + std::string(38, '-'), " " + std::string(63, '-'), "x", "y"}));
  // A long word: pieces of 64 every 32, the last one reaching its end.
  std::string word;
  for (int i = 0; i < 100; ++i) word += static_cast<char>('a' + i % 26);
  std::vector<std::string> pieces = EntryWordsForSearch(word + " end");
  std::vector<std::string> want = {word.substr(0, 64), word.substr(32, 64), word.substr(64), "end"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pieces, want);
  for (size_t at = 0; at + 33 <= word.size(); ++at) {
    const std::string part = word.substr(at, 33);
    EXPECT_TRUE(std::any_of(pieces.begin(), pieces.end(),
                            [&](const std::string& p) { return p.find(part) != std::string::npos; }))
        << at;
  }
}

// The pairs of words next to each other, as a caseless REGEXP finds them:
// between any characters other than letters, digits and "_", the letters
// it equals with ASCII ones folded, words under three characters breaking
// the chain.
TEST(SearchWordRuns, WordPairsOfAText) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {"Deadline TASK", {{"deadline", "task"}}},
      {"deadline, task.\ndeadline\u2014task", {{"deadline", "task"}, {"task", "deadline"}}},
      {"deadline\u2026task \u00a0snake_case\tv1_2",
       {{"deadline", "task"}, {"task", "snake_case"}, {"snake_case", "v1_2"}}},
      // Long s and the Kelvin sign: "s" and "k" to a caseless match.
      {"\u017ftatus \u212Aernel", {{"status", "kernel"}}},
      // Other letters end a word; short words stand between.
      {"caf\u00e9 bar, a task of the week", {{"caf", "bar"}, {"the", "week"}}},
      {"deadline\u4e2d\u6587task", {{"deadline", "task"}}},
      {"one", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> want;
    for (const auto& [a, b] : c.pairs) want.insert(WordPairToken(a, b));
    EXPECT_EQ(EntryWordPairsForSearch(c.text), std::vector<std::string>(want.begin(), want.end())) << c.text;
  }
  // Order counts: the tokens differ (for these words).
  EXPECT_NE(WordPairToken("deadline", "task"), WordPairToken("task", "deadline"));
}

// The runs a MySQL search narrows a LIKE term by, and whether a text's
// token holding the run starts or ends with it.
TEST(SearchWordRuns, RunsOfATermAndTheirBounds) {
  auto show = [](std::string_view term) {
    std::string out;
    for (const SearchTermRun& r : SearchTermRuns(term)) {
      out += out.empty() ? "" : " ";
      out += (r.starts ? "[" + r.before : std::string()) + (r.symbols ? "S:" : "") + r.text +
             (r.ends ? r.after + "]" : std::string());
    }
    return out;
  };
  EXPECT_EQ(show("c++"), "c+] [S:++");
  EXPECT_EQ(show("v1.2.3"), "v1.] [S:.] [.2.] [S:.] [.3");
  EXPECT_EQ(show("%"), "S:%");
  EXPECT_EQ(show("_"), "_");
  EXPECT_EQ(show("snake_case"), "snake_case");
  EXPECT_EQ(show("'"), "S:'");
  EXPECT_EQ(show("<ok>"), "S:<] [<ok>] [S:>");
  EXPECT_EQ(show("==>"), "S:==>");
  EXPECT_EQ(show("adapter binary"), "adapter ] [ binary");
  EXPECT_EQ(show("修复 缓存"), "修复 ] [ 缓存");
  EXPECT_EQ(show("a！b"), "a！] [S:！] [！b");
  EXPECT_EQ(show(" x "), "[ x ]");
  EXPECT_EQ(show("é\u200bx"), "é x");  // other characters bound nothing
  EXPECT_EQ(show(std::string("ab\xff")), "");
  // A run longer than 32 characters: its first 32, unbound at its end.
  EXPECT_EQ(show(std::string(40, 'l') + "."), std::string(32, 'l') + " [S:.");

  const SearchTermRun c = SearchTermRuns("c++")[0], plus = SearchTermRuns("c++")[1];
  EXPECT_EQ(SearchTermPattern(c, false, true), "%c");
  EXPECT_EQ(SearchTermPattern(c, false, false), "%c%");
  EXPECT_EQ(SearchTermPattern(plus, true, false), " ++%");
  EXPECT_EQ(SearchTermPattern(SearchTermRuns("%_!")[0], false, false), " %!%%");
  EXPECT_EQ(SearchTermPattern(SearchTermRuns("%_!")[1], false, false), "%!_%");
  EXPECT_EQ(SearchLookAlikePattern("%"), " %!%%");
  EXPECT_EQ(SearchLookAlikePattern(" "), " % %");
}

TEST(SearchTrigrams, MatchText) {
  EXPECT_EQ(SearchTrigramMatch("ab"), "");
  EXPECT_EQ(SearchTrigramMatch("éé"), "");
  EXPECT_EQ(SearchTrigramMatch("abc"), "\"abc\"");
  EXPECT_EQ(SearchTrigramMatch("abcd"), "\"abc\" AND \"bcd\"");
  EXPECT_EQ(SearchTrigramMatch("aaaa"), "\"aaa\"");
  EXPECT_EQ(SearchTrigramMatch("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(SearchTrigramMatch("éco"), "\"éco\"");
  EXPECT_EQ(SearchTrigramMatch(std::string("ab\xff")), "");
  // A long term gives at most 12 trigrams, the first and the last among them.
  std::string t = SearchTrigramMatch("abcdefghijklmnopqrstuvwxyz0123456789");
  EXPECT_EQ(t.rfind("\"abc\"", 0), 0u);
  EXPECT_NE(t.find("\"789\""), std::string::npos);
  size_t ands = 0;
  for (size_t at = t.find(" AND "); at != std::string::npos; at = t.find(" AND ", at + 1)) ++ands;
  EXPECT_EQ(ands, 11u);
}

LM_INDEX_SUITE(SearchTest);

}  // namespace
}  // namespace lm
