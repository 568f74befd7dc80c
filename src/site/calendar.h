// The project page's month calendar, month list and month filters: small
// date routines on the proleptic Gregorian calendar with plain integers.
// Entry dates are YYYYMMDD integers (0 = undated), months "YYYY-MM",
// days "YYYY-MM-DD".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"

namespace lm {

// Day text -> number of updates that day.
using CalendarMarks = std::map<std::string, int64_t>;

struct YearMonth {
  int year = 0;
  int month = 0;
  bool ok = false;
};

// "YYYY-M" or "YYYY-MM" (blanks trimmed): exactly two parts, year > 0,
// month 1..12; a part that does not parse counts as 0.
YearMonth parseYMParts(std::string_view text);
// The month the calendar opens on: the valid ym, else the year and month of
// the day text, else the latest marked day, else the current local month.
std::pair<int, int> parseYearMonth(std::string_view ym, const CalendarMarks& marks, std::string_view day);
// First and last entry date of the month.
std::pair<int64_t, int64_t> monthDateBounds(int year, int month);
std::string formatYM(int year, int month);
std::string pad2(int n);
std::pair<int, int> shiftMonth(int year, int month, int delta);
int daysInMonth(int year, int month);
// Leading blanks for a Monday-first week, then one cell per day: {"empty"}
// or {"empty", "day", "date", "has", "active"}; the label is the month text.
std::pair<Json, std::string> buildMonthCells(int year, int month, const CalendarMarks& marks,
                                             std::string_view selected_day);
// [{"ym", "count", "active"}] of every marked month, newest first.
Json buildMonthList(const CalendarMarks& marks, std::string_view active_month);

}  // namespace lm
