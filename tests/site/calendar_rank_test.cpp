// Month calendar routines, rank scores, places and the portal order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/timeutil.h"
#include "site/calendar.h"
#include "site/rank.h"

namespace lm {
namespace {

// Checks the pieces behind the month calendar and the project ranking as plain functions, with no
// database. Calendar tests go from parsing a month through choosing one, shifting it and listing
// the marked months to laying out its cells. The ranking test follows the same rows through place
// assignment and then portal sorting, so the second step works on what the first one added.
TEST(Calendar, MonthsParsedBoundedShiftedAndListed) {
  struct YM {
    const char* text;
    bool ok;
    int year, month;
  } yms[] = {{"2024-5", true, 2024, 5}, {" 2024-05 ", true, 2024, 5}, {"2024-13", false, 0, 0},
             {"2024-05-01", false, 0, 0}, {"2024", false, 0, 0}, {"x-05", false, 0, 0}, {"0-05", false, 0, 0}};
  for (const auto& c : yms) {
    // Surrounding spaces and a one-digit month are accepted. A full date is refused and not
    // shortened to its month, and year 0 is refused too.
    auto p = parseYMParts(c.text);
    EXPECT_EQ(p.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::make_pair(p.year, p.month), std::make_pair(c.year, c.month)) << c.text;
    }
  }

  CalendarMarks marks{{"2024-05-01", 2}, {"2024-05-20", 1}, {"2024-03-02", 4}};
  // The month is chosen by falling through four sources: the requested month, the month of the
  // selected day, the latest marked day, and the current month. Each call below removes or spoils
  // one more source.
  EXPECT_EQ(parseYearMonth("2023-7", marks, "2022-01-05"), std::make_pair(2023, 7));
  EXPECT_EQ(parseYearMonth("", marks, "2022-01-05"), std::make_pair(2022, 1));
  EXPECT_EQ(parseYearMonth("bad", marks, "x-y"), std::make_pair(2024, 5));  // latest marked day
  std::tm now = timeutil::LocalTm(timeutil::NowUnix());
  EXPECT_EQ(parseYearMonth("", {}, ""), std::make_pair(now.tm_year + 1900, now.tm_mon + 1));

  // Bounds are dates written as numbers, year first, with both ends included.
  EXPECT_EQ(monthDateBounds(2024, 2), std::make_pair(int64_t{20240201}, int64_t{20240229}));
  EXPECT_EQ(daysInMonth(2023, 2), 28);
  EXPECT_EQ(daysInMonth(2000, 2), 29);
  // Centuries are leap years only when divisible by 400, so 1900 has 28 days and 2000 has 29.
  EXPECT_EQ(daysInMonth(1900, 2), 28);
  EXPECT_EQ(daysInMonth(2024, 12), 31);
  EXPECT_EQ(formatYM(2024, 3), "2024-03");
  EXPECT_EQ(formatYM(2024, 11), "2024-11");
  EXPECT_EQ(shiftMonth(2024, 1, -1), std::make_pair(2023, 12));
  EXPECT_EQ(shiftMonth(2024, 12, 1), std::make_pair(2025, 1));
  // Counting months from zero, March 2024 is 2024 * 12 + 2 = 24290; minus 27 gives 24263 = 2021 *
  // 12 + 11, which is December 2021.
  EXPECT_EQ(shiftMonth(2024, 3, -27), std::make_pair(2021, 12));

  // Marks are summed per month, 2 + 1 = 3 for May, and the newest month comes first. Only months
  // with marks are listed.
  auto list = buildMonthList(marks, "2024-03");
  EXPECT_EQ(nlohmann::json(list), nlohmann::json::parse(
                                      R"([{"ym":"2024-05","count":3,"active":false},{"ym":"2024-03","count":4,"active":true}])"));
  EXPECT_TRUE(buildMonthList({}, "2024-03").empty());
}

TEST(Calendar, CellsStartOnMonday) {
  struct Case {
    int year, month;
    size_t blanks, days;
  } cases[] = {
      {2024, 1, 0, 31},   // 1 January 2024 was a Monday
      {2023, 10, 6, 31},  // 1 October 2023 was a Sunday
      {2024, 2, 3, 29},   // a Thursday, leap year
      {2023, 2, 2, 28},
  };
  for (const auto& c : cases) {
    // The mark is on the 2nd and the selected day is the 3rd, so those cells sit one and two
    // places after the first day.
    auto [cells, label] = buildMonthCells(c.year, c.month, {{formatYM(c.year, c.month) + "-02", 1}},
                                          formatYM(c.year, c.month) + "-03");
    // Blanks are added before the first day only: October 2023 gives 6 + 31 = 37 cells, with no
    // padding to a full last week.
    ASSERT_EQ(cells.size(), c.blanks + c.days) << label;
    EXPECT_EQ(label, formatYM(c.year, c.month));
    for (size_t i = 0; i < c.blanks; ++i) EXPECT_EQ(cells[i]["empty"], true);
    EXPECT_EQ(cells[c.blanks]["day"], 1);
    EXPECT_EQ(cells[c.blanks + 1]["has"], true);
    EXPECT_EQ(cells[c.blanks + 1]["active"], false);
    EXPECT_EQ(cells[c.blanks + 2]["active"], true);
    EXPECT_EQ(cells.back()["day"], static_cast<int>(c.days));
  }
}

TEST(Rank, PlaceholdersScoresPlacesAndPortalOrder) {
  // Zero, negative and repeated ids are dropped, which leaves 5 and 7 with one mark each.
  auto [marks, args] = int64Placeholders({5, 0, 5, -2, 7});
  EXPECT_EQ(marks, "?,?");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(ToInt64(args[0]), 5);
  EXPECT_EQ(ToInt64(args[1]), 7);
  EXPECT_EQ(int64Placeholders({0, -1}).first, "");

  Json row = Json::object();
  // The counts are given as like, want, comment, view, while the weights run view, like, want,
  // comment. Views go in as the logarithm of one more than the count, so no views add 0.
  attachProjectRankFields(row, {2, 1, 3, 100}, 0, 0, 0, 0);  // unset weights: 1, 8, 25, 20
  EXPECT_EQ(row["rank_score"], 106);                        // ln(101) + 16 + 25 + 60 = 105.6
  EXPECT_NEAR(row["rank_score_raw"].get<double>(), 105.615, 0.001);
  EXPECT_EQ(row["rank_hint"], "like 2 / want 1 / comment 3 / view 100");
  Json zero = Json::object();
  attachProjectRankFields(zero, {}, 1, 8, 25, 20);
  EXPECT_EQ(zero["rank_score"], 0);

  // Two scores that round alike are placed by sort_order, then slug; rows
  // from folders (no id) get place 0; the portal order puts the latest
  // update first and the score second.
  Json rows = Json::parse(R"([
    {"id": 1, "slug": "b", "sort_order": 5, "rank_score": 10, "last_entry_at": 20240101},
    {"id": 2, "slug": "a", "sort_order": 5, "rank_score": 10, "last_entry_at": 20240301},
    {"id": 3, "slug": "c", "sort_order": 1, "rank_score": 10, "last_entry_at": 20240101},
    {"slug": "folder", "rank_score": 0, "last_entry_at": 0},
    {"id": 4, "slug": "d", "sort_order": 9, "rank_score": 40, "last_entry_at": 20240101}])");
  assignProjectRankPlaces(rows);
  std::map<std::string, int> places;
  for (const auto& r : rows) places[r["slug"]] = r["rank_place"];
  // d leads on score; c, a and b tie at 10, where c has the lower sort_order and a precedes b by
  // slug.
  EXPECT_EQ(places, (std::map<std::string, int>{{"d", 1}, {"c", 2}, {"a", 3}, {"b", 4}, {"folder", 0}}));
  sortPortalProjectsByLatestEntry(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r["slug"]);
  // a has the newest update. The other three numbered rows share a date, so d leads on its score,
  // and c stays ahead of b as in their places.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "d", "c", "b", "folder"}));
}

}  // namespace
}  // namespace lm
