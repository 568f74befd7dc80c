/*
 * Checks how changelog entries are ordered and projects scored. A version is pulled out of free
 * text, compared number by number, and used to rank entries that share a date. The sort test
 * builds its rows in memory, and Ids reduces the sorted rows to ids, so one expected list shows
 * the whole order.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <random>

#include "index/changelog_order.h"
#include "index/rank_score.h"

namespace lm {
namespace {

Row Entry(int64_t id, int64_t date, std::string title, std::string tags = "") {
  return Row{{"id", id}, {"entry_date", date}, {"title", std::move(title)}, {"tags", std::move(tags)}};
}

std::vector<int64_t> Ids(const Rows& rows) {
  std::vector<int64_t> out;
  for (const Row& r : rows) out.push_back(ToInt64(r, "id"));
  return out;
}

// A dash ends a version, so "2024-05-01 notes" gives "2024". In "x1.2" there is no word boundary
// between x and 1, so the match starts after the dot and gives "2".
TEST(SemVer, ExtractAndCompare) {
  struct Case {
    const char* text;
    const char* version;
  } cases[] = {{"Release v1.10.0", "1.10.0"}, {"V2.0-beta notes", "2.0"}, {"2024-05-01 notes", "2024"},
               {"no version", ""},            {"x1.2", "2"},              {"1.2.3.4.5", "1.2.3.4"}};
  for (const auto& c : cases) EXPECT_EQ(ExtractSemVer(c.text), c.version) << c.text;
  // Tags count only when the title has no version.
  EXPECT_EQ(ExtractEntrySemVer("plain", "tag v3.1"), "3.1");
  EXPECT_EQ(ExtractEntrySemVer("v1", "v3.1"), "1");
  EXPECT_EQ(CompareSemVer("v1.0", "v1.0.0"), 0);
  EXPECT_EQ(CompareSemVer("1.10", "1.9"), 1);
  // Missing parts compare as zero, but text with no version at all ranks below "0".
  EXPECT_EQ(CompareSemVer("", "0"), -1);
  EXPECT_EQ(CompareSemVer("", " "), 0);
  EXPECT_EQ(CompareSemVer("1.2.3-rc1", "1.2.3"), 0);
  EXPECT_EQ(semVerParts("v1.x.3"), (std::vector<int64_t>{1, 0, 3}));
}

// The version scanner finds what the pattern it stands for finds, on
// texts of the characters that decide it.
TEST(SemVer, ExtractFindsWhatThePatternFinds) {
  static const RE2 kVersion("(?i)\\bv?(\\d+(?:\\.\\d+){0,3})\\b");
  const std::string alphabet[] = {"v", "V", "1", "2", "0", ".", ".", "a", "_", " ", "-", "+", "\xC3\xA9", "\xC2\xA0"};
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = static_cast<int>(rng() % 14); n > 0; --n) text += alphabet[rng() % std::size(alphabet)];
    std::string want;
    if (!RE2::PartialMatch(text, kVersion, &want)) want.clear();
    ASSERT_EQ(ExtractSemVer(text), want) << "\"" << text << "\"";
  }
}

TEST(SortChangelogEntriesDesc, Order) {
  Rows rows{
      Entry(1, 20240501, "v1.9.2"),
      Entry(2, 20240501, "v1.10.0"),
      Entry(3, 20240502, "older version v0.1"),
      Entry(4, 20240501, "no version"),
      Entry(5, 20240501, "also none"),
      Entry(6, 20240501, "tags only", "v1.9.5"),
      Entry(7, 20240501, "v1.10"),  // equal to 1.10.0: the higher id first
  };
  SortChangelogEntriesDesc(rows);
  // Entry 3 leads by date despite v0.1. Entry 6 takes 1.9.5 from its tags and lands between 1.10
  // and 1.9.2. Entries 5 and 4 have no version, so they come last, the higher id first.
  EXPECT_EQ(Ids(rows), (std::vector<int64_t>{3, 7, 2, 6, 1, 5, 4}));
}

TEST(RankScore, Weights) {
  EXPECT_DOUBLE_EQ(ComputeProjectRankScore(0, 0, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_NEAR(ComputeProjectRankScore(1000, 0, 0, 0, 0, 0, 0, 0), std::log(1001.0), 1e-12);
  EXPECT_DOUBLE_EQ(ComputeProjectRankScore(0, 2, 1, 1, 1, -3, 0, 1), 2 * 8 + 25 + 1);
  // Negative counts must still end at 0, so -5 cannot reach the logarithm as log(-4).
  EXPECT_DOUBLE_EQ(ComputeProjectRankScore(-5, -1, 0, 0, 2, 8, 25, 20), 0);
}

}  // namespace
}  // namespace lm
