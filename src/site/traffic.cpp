/*
 * Counts views, visitors and client addresses per local day and reads them back for a chart and a
 * project ranking. A hit first raises pv in the day's row, then tries to insert the visitor and
 * address hashes into the day tables; an insert that adds a row also raises uv or ip_count. This
 * is done for the site as project 0 and again for the hit's project. The daily series reads the
 * stored counters, while the ranking counts distinct hashes over its whole window. Old rows are
 * removed by a separate cleanup with a process-wide clock.
 */
#include "site/traffic.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/crypto.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/request_context.h"
#include "site/page_view_figures.h"
#include "site/page_views.h"
#include "site/visitor.h"

namespace lm {

namespace {

struct CleanupClock {
  std::mutex mu;  // guards last
  int64_t last = 0;
};

CleanupClock& cleanupClock() {
  static CleanupClock c;
  return c;
}

// Takes a YYYYMMDD number: 20250307 / 100 is 202503, whose last two digits give 03, and the day is
// 07, so the label is "03-07".
std::string MonthDayLabel(int d) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d-%02d", (d / 100) % 100, d % 100);
  return buf;
}

// The addition happens inside the statement, so simultaneous hits do not overwrite each other's
// count. The day's row must already exist, as an UPDATE without a match changes nothing. The
// column name becomes part of the SQL text and must be a fixed name from the code.
Error RaiseCounter(const StatsDB& db, const char* column, int64_t now, int stat_date, int64_t project_id) {
  return db.q->Exec("UPDATE " + db.T("traffic_daily") + " SET " + column + " = " + column +
                       " + 1, updated_at = ? WHERE stat_date = ? AND project_id = ?",
                   {now, stat_date, project_id});
}

// project_id -> the first numeric column of a grouped read; a failed read is empty.
std::map<int64_t, int64_t> GroupedSums(const StatsDB& db, const std::string& query, int since) {
  std::map<int64_t, int64_t> out;
  auto rows = db.q->GetAllPrepared(query, {since});
  if (!rows.ok()) return out;
  for (const Row& row : rows.value) out[ToInt64(row, "project_id")] = ToInt64(row, "n");
  return out;
}

}  // namespace

Error ensureTrafficStatsSchema() { return EnsurePageStatsSchema(); }

std::string randomVisitorID() { return crypto::RandomHex(16); }

std::string trafficHash(std::string_view text) { return crypto::SHA1Hex(text).substr(0, 32); }

// Call this once per request and before the response headers are sent: the new id goes into the
// response alone, so a second call for the same cookieless request would make a different id.
std::string ensureTrafficVisitorID(http::Response& w, const http::Request& r) {
  if (auto cookie = r.CookieValue(kVisitorCookie)) {
    if (auto id = validVisitorID(*cookie)) return *id;
  }
  std::string id = randomVisitorID();
  http::Cookie c;
  c.name = kVisitorCookie;
  c.value = id;
  c.path = "/";
  c.max_age = kVisitorCookieMaxAge;
  c.http_only = true;
  c.same_site = http::SameSite::kLax;
  w.SetCookie(c);
  return id;
}

void maybeCleanupTrafficHelpers(const StatsDB& db) {
  if (!db) return;
  int64_t now = timeutil::NowUnix();
  {
    CleanupClock& c = cleanupClock();
    // The hour is claimed before the deletes and the lock is released before they run, so other
    // requests return at once instead of waiting. A failed delete is therefore not tried again
    // until the next hour.
    std::lock_guard<std::mutex> lock(c.mu);
    if (now - c.last < 3600) return;
    c.last = now;
  }
  // On 20250310 the cutoff is 20250129; rows of that day stay and older ones go. YYYYMMDD numbers
  // sort by date, so a plain comparison is enough.
  int cutoff = timeutil::AddDaysToDateInt(timeutil::LocalDateInt(now), -kTrafficRetentionDays);
  for (const char* table : {"traffic_day_visitors", "traffic_day_ips", "traffic_daily"})
    (void)db.q->Exec("DELETE FROM " + db.T(table) + " WHERE stat_date < ?", {cutoff});
}

// A new row starts with uv and ip_count at 0, since the unique inserts that follow raise them.
Error countTrafficDailyView(const StatsDB& db, int stat_date, int64_t project_id, int64_t now) {
  if (!db) return Error("database not ready");
  return db.q->Exec(InsertOrCountSQLFor(db.kind, db.T("traffic_daily"),
                                       {"stat_date", "project_id", "pv", "uv", "ip_count", "updated_at"},
                                       {"stat_date", "project_id"}, {"pv"}, {"updated_at"}),
                   {stat_date, project_id, 1, 0, 0, now});
}

// The number of affected rows tells a first visit from a repeat, without a separate read that
// another request could slip in between.
Result<bool> bumpTrafficUnique(const StatsDB& db, std::string_view table, std::string_view column, int stat_date,
                               int64_t project_id, std::string_view value) {
  if (!db) return Error("database not ready");
  auto n = db.q->UpdatePrepared(
      InsertIgnoreSQLFor(db.kind, db.prefix + std::string(table), {"stat_date", "project_id", std::string(column)}),
      {stat_date, project_id, std::string(value)});
  if (!n.ok()) return n.err;
  return n.value > 0;
}

Error recordTrafficHit(http::Response& w, const http::Request& r, const StatsDB& db, int64_t project_id) {
  if (!db) return Error("database not ready");
  int64_t now = timeutil::NowUnix();
  int today = timeutil::LocalDateInt(now);

  // The "v:" and "ip:" prefixes keep a visitor id and an address with the same text from sharing a
  // hash.
  std::string visitor_hash = trafficHash("v:" + ensureTrafficVisitorID(w, r));
  std::string ip = Trim(http::Context(r).client_ip);
  // Clients without a known address share one hash, so together they count as one address a day.
  std::string ip_hash = trafficHash("ip:" + (ip.empty() ? std::string("unknown") : ip));

  // A hit on project 7 is recorded under 0 and 7; a hit with no project under 0 alone, never
  // twice.
  std::vector<int64_t> scopes = {0};
  if (project_id > 0) scopes.push_back(project_id);
  for (int64_t scope : scopes) {
    // A day table's new row raises its counter in the day's row.
    auto first_of_day = [&](const char* table, const char* column, const std::string& value, const char* counter) {
      auto added = bumpTrafficUnique(db, table, column, today, scope, value);
      if (!added.ok()) return added.err;
      return added.value ? RaiseCounter(db, counter, now, today, scope) : Error();
    };
    // The view comes first because it creates the row that the two counters below update. A new
    // visitor from an address already seen today adds 1 to pv and uv and leaves ip_count as it is.
    if (Error err = countTrafficDailyView(db, today, scope, now)) return err;
    if (Error err = first_of_day("traffic_day_visitors", "visitor_key", visitor_hash, "uv")) return err;
    if (Error err = first_of_day("traffic_day_ips", "ip_hash", ip_hash, "ip_count")) return err;
  }
  return Error();
}

Json loadTrafficDailySeries(int64_t project_id, int days) {
  (void)ensureTrafficStatsSchema();
  return loadTrafficDailySeries(GetDB(), project_id, days);
}

Json loadTrafficDailySeries(const DatabasePtr& handle, int64_t project_id, int days) {
  if (days <= 0) days = 30;
  if (days > 90) days = 90;
  int today = timeutil::TodayInt();
  // Today is one of the days: 7 days ending on 20250310 start at 20250304.
  int first = timeutil::AddDaysToDateInt(today, -(days - 1));

  struct Figures {
    int64_t pv = 0, uv = 0, ip = 0;
  };
  std::map<int, Figures> by_day;
  StatsDB db = StatsDB::Of(handle);
  if (db) {
    auto rows = db.q->GetAllPrepared("SELECT stat_date, pv, uv, ip_count FROM " + db.T("traffic_daily") +
                                         " WHERE project_id = ? AND stat_date >= ?",
                                     {project_id, first});
    if (rows.ok()) {
      for (const Row& row : rows.value)
        by_day[static_cast<int>(ToInt64(row, "stat_date"))] =
            Figures{ToInt64(row, "pv"), ToInt64(row, "uv"), ToInt64(row, "ip_count")};
    }
  }

  Json labels = Json::array(), pv = Json::array(), uv = Json::array(), ip = Json::array();
  // Walks the calendar rather than the rows, so a day without a row, or a failed read, gives zeros
  // and all four arrays keep the same length.
  for (int i = 0; i < days; ++i) {
    int d = timeutil::AddDaysToDateInt(first, i);
    Figures f = by_day.count(d) ? by_day[d] : Figures{};
    labels.push_back(MonthDayLabel(d));
    pv.push_back(f.pv);
    uv.push_back(f.uv);
    ip.push_back(f.ip);
  }
  Figures t = by_day.count(today) ? by_day[today] : Figures{};
  Json out = Json::object();
  out["labels"] = std::move(labels);
  out["pv"] = std::move(pv);
  out["uv"] = std::move(uv);
  out["ip"] = std::move(ip);
  out["project_id"] = project_id;
  out["days"] = days;
  out["today"] = Json{{"pv", t.pv}, {"uv", t.uv}, {"ip", t.ip}};
  return out;
}

Json loadProjectTrafficSummary(int days) {
  (void)ensureTrafficStatsSchema();
  return loadProjectTrafficSummary(GetDB(), days);
}

Json loadProjectTrafficSummary(const DatabasePtr& handle, int days) {
  Json out = Json::array();
  StatsDB db = StatsDB::Of(handle);
  if (!db) return out;
  if (days < 1) days = 30;
  int first = timeutil::AddDaysToDateInt(timeutil::TodayInt(), -(days - 1));

  auto pv = GroupedSums(db,
                        "SELECT project_id, COALESCE(SUM(pv), 0) AS n FROM " + db.T("traffic_daily") +
                            " WHERE project_id > 0 AND stat_date >= ? GROUP BY project_id",
                        first);
  // Distinct over the whole window: a visitor seen on three days counts once here, where adding up
  // the daily uv figures would give 3.
  auto uv = GroupedSums(db,
                        "SELECT project_id, COUNT(DISTINCT visitor_key) AS n FROM " + db.T("traffic_day_visitors") +
                            " WHERE project_id > 0 AND stat_date >= ? GROUP BY project_id",
                        first);
  auto ip = GroupedSums(db,
                        "SELECT project_id, COUNT(DISTINCT ip_hash) AS n FROM " + db.T("traffic_day_ips") +
                            " WHERE project_id > 0 AND stat_date >= ? GROUP BY project_id",
                        first);
  // This list decides which projects appear: a visible one without traffic gets zeros, and sums of
  // hidden ones are not used.
  auto projects = db.q->GetAllPrepared("SELECT id, slug, alias, sort_order FROM " + db.T("projects") +
                                       " WHERE visible = 1 ORDER BY sort_order ASC, id ASC");
  if (!projects.ok()) return out;

  struct Item {
    Json rec;
    int64_t pv;
    std::string slug;
  };
  std::vector<Item> items;
  for (const Row& row : projects.value) {
    int64_t id = ToInt64(row, "id");
    std::string slug = ToString(row, "slug");
    std::string alias = Trim(ToString(row, "alias"));
    if (alias.empty()) alias = slug;
    auto get = [](const std::map<int64_t, int64_t>& m, int64_t k) {
      auto it = m.find(k);
      return it == m.end() ? int64_t{0} : it->second;
    };
    int64_t views = 0;
    // With an empty slug the path would be "/", which is not the project's page, so the total
    // stays 0.
    if (!slug.empty()) views = getPageViewCount(handle, "/" + slug) + sumEntryViewsForProject(handle, id);
    Json rec = Json::object();
    rec["project_id"] = id;
    rec["slug"] = slug;
    rec["alias"] = alias;
    rec["name"] = alias;
    rec["href"] = "/" + slug + "/";
    rec["pv_30d"] = get(pv, id);
    rec["uv_30d"] = get(uv, id);
    rec["ip_30d"] = get(ip, id);
    rec["view_total"] = views;
    rec["sort_order"] = ToInt64(row, "sort_order");
    items.push_back({std::move(rec), get(pv, id), slug});
  }
  // Ties in page views are ordered by slug and still get separate ranks: views of 12, 5 and 5 rank
  // 1, 2 and 3.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.pv != b.pv) return a.pv > b.pv;
    return a.slug < b.slug;
  });
  int64_t rank = 0;
  for (Item& it : items) {
    it.rec["rank"] = ++rank;
    out.push_back(std::move(it.rec));
  }
  return out;
}

void purgeProjectTraffic(const DatabasePtr& handle, int64_t project_id) {
  (void)purgeProjectTraffic(StatsDB::Of(handle), project_id);
}

// An id of 0 or below deletes nothing and counts as success, which protects the site's own rows
// under 0. After a failure the earlier deletes stand unless the caller rolls back its transaction.
Error purgeProjectTraffic(const StatsDB& db, int64_t project_id) {
  if (!db || project_id <= 0) return Error();
  for (const char* table : {"traffic_daily", "traffic_day_visitors", "traffic_day_ips"})
    if (Error err = db.q->Exec("DELETE FROM " + db.T(table) + " WHERE project_id = ?", {project_id})) return err;
  return Error();
}

}  // namespace lm
