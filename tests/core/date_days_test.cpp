// Calendar arithmetic on YYYYMMDD dates.
#include <gtest/gtest.h>

#include "core/timeutil.h"

namespace lm {
namespace {

TEST(AddDaysToDateInt, CrossesMonthsYearsAndLeapDays) {
  // Going back 40 days from 20250101 takes 31 to reach 1 December and 9 more to 22 November. Dates
  // that do not exist, 20240230 and 0, come back unchanged.
  struct Case {
    int date, days, want;
  } cases[] = {
      {20240131, 1, 20240201},  {20240301, -1, 20240229}, {20230301, -1, 20230228}, {20241231, 1, 20250101},
      {20250101, -40, 20241122}, {20240115, 0, 20240115},  {20000228, 1, 20000229}, {19000228, 1, 19000301},
      {20240510, -365, 20230511}, {20240230, 1, 20240230},  {0, 5, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(timeutil::AddDaysToDateInt(c.date, c.days), c.want) << c.date << " + " << c.days;
}

}  // namespace
}  // namespace lm
