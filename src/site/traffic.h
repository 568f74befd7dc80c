// Daily traffic of the site (project id 0) and of each project: page views,
// distinct visitors and distinct client addresses per local day, kept 40
// days back. Only hashes of visitor ids and addresses are stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "http/message.h"
#include "site/stats_db.h"
#include "store/db.h"

namespace lm {

inline constexpr int kTrafficRetentionDays = 40;
inline constexpr const char* kVisitorCookie = "lm_vid";
inline constexpr int64_t kVisitorCookieMaxAge = 31536000;

// The request's valid "lm_vid" (validVisitorID), or a new id set as that
// cookie (Path=/, one year, HttpOnly, SameSite=Lax). A valid cookie is not
// renewed.
std::string ensureTrafficVisitorID(http::Response& w, const http::Request& r);
// 32 lower-case hex digits of 16 secure random bytes.
std::string randomVisitorID();
// 32 hex digits: the first 16 bytes of the SHA-1 of the text.
std::string trafficHash(std::string_view text);

// Creates the traffic (and page-statistics) tables on the live handle when
// they are missing; no database is no error.
Error ensureTrafficStatsSchema();

// Removes rows dated before today minus 40 days from the two day tables
// and the daily figures, at most once an hour per process (the clock starts
// at 0, so the first call after start cleans up). Errors are ignored.
void maybeCleanupTrafficHelpers(const StatsDB& db);

// One view in the day's row: (stat_date, project_id, 1, 0, 0, now) when
// there is none yet, else its pv raised by one.
Error countTrafficDailyView(const StatsDB& db, int stat_date, int64_t project_id, int64_t now);
// Insert-or-ignore into a day table; true when the row is new.
Result<bool> bumpTrafficUnique(const StatsDB& db, std::string_view table, std::string_view column, int stat_date,
                               int64_t project_id, std::string_view value);

// One counted view for the site and, when project_id > 0, the project. May
// set the "lm_vid" cookie. The first failed statement is returned: the
// caller's transaction is then to be rolled back (MySQL may already have
// undone it whole). Every statement runs on db (callers pass their
// transaction), so the tables must exist beforehand (ensureTrafficStatsSchema).
Error recordTrafficHit(http::Response& w, const http::Request& r, const StatsDB& db, int64_t project_id);

// {"labels" (MM-DD), "pv", "uv", "ip", "project_id", "days", "today" {pv, uv,
// ip}} over the last `days` days (30 when below 1, at most 90).
Json loadTrafficDailySeries(int64_t project_id, int days);
Json loadTrafficDailySeries(const DatabasePtr& db, int64_t project_id, int days);

// One record per visible project, ranked by page views in the window
// (the last `days` days, 30 when below 1): project_id, slug, alias, name,
// href, pv_30d, uv_30d, ip_30d, view_total, sort_order, rank.
Json loadProjectTrafficSummary(int days);
Json loadProjectTrafficSummary(const DatabasePtr& db, int days);

// Deletes a project's rows of the three tables (the site rows stay).
void purgeProjectTraffic(const DatabasePtr& db, int64_t project_id);
// The same on a transaction (or the handle); the first failure is returned.
Error purgeProjectTraffic(const StatsDB& db, int64_t project_id);

}  // namespace lm
