// Time helpers: Unix seconds, local dates as YYYYMMDD integers, RFC 3339 and
// HTTP dates.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace lm::timeutil {

int64_t NowUnix();
int64_t NowUnixNano();
int64_t NowUnixMilli();
// Milliseconds of the monotonic clock, for ages and deadlines.
int64_t SteadyMilli();

// Local calendar date of a Unix time as YYYYMMDD (20240131).
int LocalDateInt(int64_t unix_seconds);
int TodayInt();
std::tm LocalTm(int64_t unix_seconds);
// strftime in local time.
std::string FormatLocal(int64_t unix_seconds, const char* strftime_format);
// Unix time of local midnight of a YYYYMMDD date (nullopt when invalid).
std::optional<int64_t> LocalMidnight(int yyyymmdd);
bool ValidDateInt(int yyyymmdd);
// The calendar date `days` days after (before, when negative) a valid
// YYYYMMDD date; an invalid date is returned unchanged.
int AddDaysToDateInt(int yyyymmdd, int days);

// "2006-01-02T15:04:05+08:00" in local time ("Z" when the offset is 0).
std::string FormatRFC3339Local(int64_t unix_seconds);
std::string FormatRFC3339UTC(int64_t unix_seconds);
std::optional<int64_t> ParseRFC3339(std::string_view s);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(int64_t unix_seconds);
std::optional<int64_t> ParseHTTPDate(std::string_view s);

}  // namespace lm::timeutil
