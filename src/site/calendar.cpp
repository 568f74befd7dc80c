/*
 * Does the date arithmetic and builds the JSON for a month calendar and a list of months. Month
 * text is parsed into a year and month, which are turned into date bounds, neighbouring months or
 * a grid of day cells. Weekdays and month lengths both come from one conversion of a date to a day
 * number, so there is no table of month lengths or separate leap year rule. Nothing here keeps
 * state; the marks are passed in by the caller, and their sorted keys supply the latest day and
 * the month order.
 */
#include "site/calendar.h"

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/timeutil.h"

namespace lm {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its end. For 1970-01-01 the year becomes 1969, which gives era 4, year of era
  // 369, day of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted by 399 first to round down and
  // keep the year of era within 0..399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Monday 0 .. Sunday 6.
int WeekdayFromMonday(int y, int m, int d) {
  int64_t days = DaysFromCivil(y, m, d);  // 1970-01-01 was a Thursday (3)
  int64_t w = (days + 3) % 7;
  // The remainder keeps the sign of a day before 1970: 1969-12-28 is day -4, which gives -1 and,
  // after adding 7, 6 for Sunday.
  return static_cast<int>(w < 0 ? w + 7 : w);
}

// The bound keeps the cast to int in range. 0 stands for failure, which works because the callers
// require a positive year and a month from 1.
int PartInt(std::string_view s) {
  auto v = ParseInt64(s);
  if (!v || *v > 1000000 || *v < -1000000) return 0;
  return static_cast<int>(*v);
}

}  // namespace

YearMonth parseYMParts(std::string_view text) {
  auto parts = Split(Trim(text), "-");
  if (parts.size() != 2) return {};
  int y = PartInt(parts[0]), m = PartInt(parts[1]);
  if (y <= 0 || m < 1 || m > 12) return {};
  return {y, m, true};
}

std::pair<int, int> parseYearMonth(std::string_view ym, const CalendarMarks& marks, std::string_view day) {
  if (auto p = parseYMParts(ym); p.ok) return {p.year, p.month};
  if (!day.empty()) {
    // Only the first two parts are used, so the day "2024-05-17" opens May 2024 and the day number
    // is not checked.
    auto parts = Split(day, "-");
    if (parts.size() >= 2) {
      int y = PartInt(parts[0]), m = PartInt(parts[1]);
      if (y > 0 && m >= 1 && m <= 12) return {y, m};
    }
  }
  if (!marks.empty()) {
    // The map is sorted by text, so its last key is the latest day as long as the keys are
    // zero-padded.
    auto parts = Split(marks.rbegin()->first, "-");
    if (parts.size() >= 2) {
      int y = PartInt(parts[0]), m = PartInt(parts[1]);
      // Marks come from stored dates; guard the arithmetic all the same.
      if (y > 0 && m >= 1 && m <= 12) return {y, m};
    }
  }
  std::tm now = timeutil::LocalTm(timeutil::NowUnix());
  return {now.tm_year + 1900, now.tm_mon + 1};
}

std::pair<int64_t, int64_t> monthDateBounds(int year, int month) {
  // February 2024 has base 20240200 and gives 20240201 and 20240229, both inclusive.
  int64_t base = int64_t{year} * 10000 + int64_t{month} * 100;
  return {base + 1, base + daysInMonth(year, month)};
}

std::string pad2(int n) { return n > 9 ? std::to_string(n) : "0" + std::to_string(n); }

std::string formatYM(int year, int month) { return std::to_string(year) + "-" + pad2(month); }

std::pair<int, int> shiftMonth(int year, int month, int delta) {
  // Months are counted from zero across years. January 2024 with delta -1 is 24288 + 0 - 1 =
  // 24287, which splits into year 2023 and remainder 11, so December 2023. A negative total is
  // rounded down to keep the remainder within 0..11.
  int64_t total = int64_t{year} * 12 + (month - 1) + delta;
  int64_t y = total >= 0 ? total / 12 : (total - 11) / 12;
  return {static_cast<int>(y), static_cast<int>(total - y * 12) + 1};
}

int daysInMonth(int year, int month) {
  auto [ny, nm] = shiftMonth(year, month, 1);
  // The distance between the first of this month and the first of the next, so leap years come out
  // right without a special case.
  return static_cast<int>(DaysFromCivil(ny, nm, 1) - DaysFromCivil(year, month, 1));
}

std::pair<Json, std::string> buildMonthCells(int year, int month, const CalendarMarks& marks,
                                             std::string_view selected_day) {
  Json cells = Json::array();
  // May 2024 starts on a Wednesday, so two blank cells come before day 1.
  int lead = WeekdayFromMonday(year, month, 1);
  for (int i = 0; i < lead; ++i) cells.push_back(Json{{"empty", true}});
  std::string ym = formatYM(year, month);
  for (int d = 1, n = daysInMonth(year, month); d <= n; ++d) {
    std::string date = ym + "-" + pad2(d);
    // Marks and the selected day are compared as text, so "2024-5-1" would not match the padded
    // "2024-05-01". Both tests must run before date is moved into the cell.
    bool has = marks.count(date) > 0;
    bool active = date == selected_day;
    // Built member by member: an initializer list makes each pair an array first.
    Json cell = Json::object();
    json::ReserveMembers(cell, 5);
    json::AppendNew(cell, "empty", false);
    json::AppendNew(cell, "day", d);
    json::AppendNew(cell, "date", std::move(date));
    json::AppendNew(cell, "has", has);
    json::AppendNew(cell, "active", active);
    cells.push_back(std::move(cell));
  }
  return {std::move(cells), ym};
}

Json buildMonthList(const CalendarMarks& marks, std::string_view active_month) {
  std::map<std::string, int64_t> months;
  for (const auto& [day, count] : marks)
    if (day.size() > 6) months[day.substr(0, 7)] += count;
  Json out = Json::array();
  for (auto it = months.rbegin(); it != months.rend(); ++it)
    out.push_back(
        Json{{"ym", it->first}, {"count", it->second}, {"active", !active_month.empty() && active_month == it->first}});
  return out;
}

}  // namespace lm
