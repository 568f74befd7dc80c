/*
 * Counts updates, votes, comments and views for the site or one project and renders them as the
 * public statistics page. A request enters at renderPublicStats, which answers from kept pages
 * where it can and otherwise runs RenderStats: the summary first, then one map of updates by date
 * that feeds both charts, then the ranked lists. Project id 0 stands for the whole site
 * throughout. Functions named Read or Kept return a Result with its error, so that the page can
 * tell an unreachable database from an empty list, while the load functions for series and top
 * lists hand out the bare value. Sums shared between requests live in the project totals cache and
 * in a map of update counts guarded by a mutex.
 */
#include "site/public_stats.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "config/i18n.h"
#include "core/content_generation.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "index/entry_dates.h"
#include "render/templates.h"
#include "render/unavailable.h"
#include "site/handlers.h"
#include "site/page_cache.h"
#include "site/page_stand_in.h"
#include "site/page_view_figures.h"
#include "site/page_views.h"
#include "site/rank.h"
#include "site/seo.h"

namespace lm {

namespace {

constexpr int kTopListSize = 10;

// The active-update filter of the summary and the series, with its
// argument; visible_only leaves the entries of hidden projects out.
std::string UpdateFilter(const std::string& prefix, int64_t project_id, bool visible_only, Args& args) {
  std::string f = "status = 1 AND entry_type = 'update'";
  if (project_id > 0) {
    f += " AND project_id = ?";
    // Arguments bind by position, so this one has to be pushed when its placeholder is written.
    // Callers put the filter first in their WHERE clause and push their own arguments afterwards.
    args.push_back(project_id);
  }
  if (visible_only) f += " AND project_id IN (SELECT id FROM " + prefix + "projects WHERE visible = 1)";
  return f;
}

// entry_date -> active updates of that day, on or after `since`.
Result<std::map<int64_t, int64_t>> ReadUpdatesByDate(int64_t project_id, int since, bool visible_only) {
  std::map<int64_t, int64_t> out;
  DatabasePtr db = GetDB();
  if (!db) return Error("database not open", Error::kUnavailable);
  Args args;
  std::string filter = UpdateFilter(db->Prefix(), project_id, visible_only, args);
  // The date's placeholder follows the filter's, so it is pushed after UpdateFilter has added its
  // own.
  args.push_back(since);
  auto rows = db->GetAllPrepared("SELECT entry_date, COUNT(*) AS n FROM " + db->Prefix() + "entries WHERE " + filter +
                                     " AND entry_date >= ? GROUP BY entry_date",
                                 args);
  if (!rows.ok()) return rows.err;
  for (const Row& row : rows.value) out[ToInt64(row, "entry_date")] += ToInt64(row, "n");
  return out;
}

std::map<int64_t, int64_t> UpdatesByDate(int64_t project_id, int since, bool visible_only) {
  // The error is dropped here, so callers cannot tell a failed read from a period without updates.
  // RenderStats uses KeptUpdatesByDate instead, which passes the error on.
  return ReadUpdatesByDate(project_id, since, visible_only).value;
}

// The public pages' counts (hidden projects left out), kept for the
// content generation they were read at: a reindex pass and a project's
// settings move it.
Result<std::map<int64_t, int64_t>> KeptUpdatesByDate(int64_t project_id, int since) {
  struct Kept {
    std::weak_ptr<Database> db;
    uint64_t content = 0;
    int since = 0;
    std::map<int64_t, int64_t> counts;
  };
  static std::mutex mu;
  static std::map<int64_t, Kept> kept;  // by project id (0: the site)
  DatabasePtr db = GetDB();
  // Taken before the query: if the generation moves while the rows are read, the counts are filed
  // under the older number and the next lookup reads anew. Taken afterwards, old counts could pass
  // for current ones.
  const uint64_t content = ContentGeneration();
  {
    std::lock_guard lock(mu);
    auto it = kept.find(project_id);
    // All three must match. The weak pointer ties the counts to one database handle without
    // keeping it open, and a different `since` means that the window has moved on, so the map
    // would hold the wrong days.
    if (it != kept.end() && it->second.db.lock() == db && it->second.content == content && it->second.since == since)
      return it->second.counts;
  }
  // Read without the lock, so that a slow query does not hold up requests for other projects. Two
  // requests that miss together both read, and the later one replaces the entry.
  auto read = ReadUpdatesByDate(project_id, since, true);
  if (!read.ok()) return read.err;
  std::lock_guard lock(mu);
  // Bounds the memory by emptying the whole map; the projects dropped are simply read again when
  // next asked for.
  if (kept.size() >= 1024) kept.clear();
  kept[project_id] = {db, content, since, read.value};
  return read.value;
}

// The entries with the most rows of `from` (x) whose `column` is `value`
// within the last `days` days.
Result<Json> ReadTop(const std::string& from, const std::string& column, const std::string& value, int days,
                     int64_t project_id, int limit) {
  DatabasePtr db = GetDB();
  if (!db) return Json::array();
  if (limit < 1 || limit > 50) limit = 10;
  const std::string p = db->Prefix();
  // Both statements below take their arguments in the same order: value, start of the window, the
  // project id if there is one, then the limit. `from` and `column` go into the SQL text as they
  // are, so callers must pass fixed text, as the two below do.
  Args args{value, unixSinceDays(days)};
  const std::string columns =
      "SELECT e.id, e.title, e.url_path, e.entry_date, pr.slug AS project_slug, pr.alias AS project_alias, ";
  std::string q;
  if (project_id > 0) {
    // A project's list from the project's entries, each one's rows by its
    // key; the tests of x are kept off the index by time ("TRIM", "+ 0"),
    // which would read the whole site's window for each entry.
    q = columns + "COUNT(*) AS score FROM " + p + "entries e" + JoinInOrderSQL() + from +
        " ON x.entry_id = e.id JOIN " + p + "projects pr ON pr.id = e.project_id WHERE TRIM(" + column +
        ") = ? AND x.created_at + 0 >= ? AND e.status = 1 AND e.entry_type = 'update' AND pr.visible = 1 AND e.project_id = ? "
        "GROUP BY e.id, e.title, e.url_path, e.entry_date, pr.slug, pr.alias ORDER BY score DESC, e.id DESC LIMIT ?";
    args.push_back(project_id);
  } else {
    // The whole site's: the window's rows counted by entry (read by their
    // time), then each counted entry by its key.
    q = columns + "t.score AS score FROM (SELECT x.entry_id AS entry_id, COUNT(*) AS score FROM " + from + " WHERE " +
        column + " = ? AND x.created_at >= ? GROUP BY x.entry_id) t" + JoinInOrderSQL() + p +
        "entries e ON e.id = t.entry_id" + JoinInOrderSQL() + p +
        "projects pr ON pr.id = e.project_id WHERE e.status = 1 AND e.entry_type = 'update' AND pr.visible = 1 "
        "ORDER BY t.score DESC, e.id DESC LIMIT ?";
  }
  // The limit applies after the joins and filters, so entries that are inactive or belong to
  // hidden projects use up no places. Among equal scores the higher entry id comes first, which
  // keeps the order stable between reads.
  args.push_back(limit);
  auto rows = db->GetAllPrepared(q, args);
  if (!rows.ok()) {
    // The failure carries an empty array beside its error, because loadTopByReaction and
    // loadTopByComments return only the value and their callers expect a list.
    Result<Json> failed(rows.err);
    failed.value = Json::array();
    return failed;
  }
  return normalizePublicTopRows(rows.value);
}

Result<Json> ReadTopByReaction(std::string_view kind, int days, int64_t project_id, int limit) {
  std::string k = kind == "useful" ? "useful" : "like";
  DatabasePtr db = GetDB();
  if (!db) return Json::array();
  return ReadTop(db->Prefix() + "reactions x", "x.kind", k, days, project_id, limit);
}

Result<Json> ReadTopByComments(int days, int64_t project_id, int limit) {
  DatabasePtr db = GetDB();
  if (!db) return Json::array();
  return ReadTop(db->Prefix() + "comments x", "x.status", "approved", days, project_id, limit);
}

Json Strings(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}
Json Ints(const std::vector<int64_t>& v) {
  Json out = Json::array();
  for (int64_t n : v) out.push_back(n);
  return out;
}

}  // namespace

// A rolling window to the second, not whole calendar days: 7 days is now minus 604800. The product
// is widened to 64 bits first, since from 24856 days on it would no longer fit in 32.
int64_t unixSinceDays(int days) {
  if (days < 1) days = 7;
  return timeutil::NowUnix() - static_cast<int64_t>(days) * 86400;
}

// Today counts as one of the days: 7 days on 20250310 goes back 6 and gives 20250304.
int entryDateSinceDays(int days) {
  if (days <= 0) days = 7;
  return timeutil::AddDaysToDateInt(timeutil::TodayInt(), -(days - 1));
}

namespace {

// The whole site's figures: the visible projects' sums from the kept
// project totals, and the page rows' views less the hidden projects'.
Error SiteSummary(const DatabasePtr& db, Json& s) {
  auto visible = db->GetAllPrepared("SELECT id FROM " + db->Prefix() + "projects WHERE visible = 1");
  if (!visible.ok()) return visible.err;
  std::vector<int64_t> ids;
  for (const Row& row : visible.value) ids.push_back(ToInt64(row, "id"));
  auto totals = readProjectEngageTotals(ids);
  if (!totals.ok()) return totals.err;
  int64_t entries = 0, likes = 0, useful = 0, comments = 0;
  // Only the Update fields are summed, as the plain ones also count active entries of other types.
  // This matches the entry_type test that UpdateFilter applies for a single project.
  for (const auto& [id, t] : totals.value) {
    entries += t.UpdateCount;
    likes += t.UpdateLikeCount;
    useful += t.UpdateUsefulCount;
    comments += t.UpdateCommentCount;
  }
  auto rows = readPageRowViews();
  if (!rows.ok()) return rows.err;
  auto hidden = sumHiddenPageViews(db);
  if (!hidden.ok()) return hidden.err;
  s["project_count"] = static_cast<int64_t>(ids.size());
  s["entry_count"] = entries;
  s["like_count"] = likes;
  s["useful_count"] = useful;
  s["comment_count"] = comments;
  // The page rows are summed by kind without regard to visibility, so the hidden projects' share
  // has to come off here. The votes above need no such step, as only visible ids were asked for.
  s["entry_view_count"] = rows.value.entry - hidden.value.entry;
  s["project_view_count"] = rows.value.project - hidden.value.project;
  s["view_count"] = s["entry_view_count"].get<int64_t>() + s["project_view_count"].get<int64_t>();
  return Error();
}

}  // namespace

Result<Json> loadPublicStatsSummary(int64_t project_id) {
  Json s = Json::object();
  for (const char* k : {"project_count", "entry_count", "like_count", "useful_count", "comment_count", "view_count",
                        "entry_view_count", "project_view_count"})
    s[k] = 0;
  DatabasePtr db = GetDB();
  if (!db) return Error("database not open", Error::kUnavailable);
  (void)EnsurePageStatsSchema();
  // The site's figures come from kept totals, since summing every entry for each page would be
  // costly; a single project's are queried directly below.
  if (project_id == 0) {
    if (Error err = SiteSummary(db, s)) return err;
    return s;
  }
  const std::string p = db->Prefix();
  Args args;
  std::string filter = UpdateFilter(p, project_id, true, args);
  s["project_count"] = 1;
  // SUM over no rows is NULL, so COALESCE turns a project without updates into zeros.
  auto sums = db->GetRowPrepared("SELECT COUNT(*) AS n, COALESCE(SUM(like_count), 0) AS l, "
                                 "COALESCE(SUM(useful_count), 0) AS u, COALESCE(SUM(comment_count), 0) AS c FROM " +
                                     p + "entries WHERE " + filter,
                                 args);
  if (!sums.ok()) return sums.err;
  if (sums.value) {
    s["entry_count"] = ToInt64(*sums.value, "n");
    s["like_count"] = ToInt64(*sums.value, "l");
    s["useful_count"] = ToInt64(*sums.value, "u");
    s["comment_count"] = ToInt64(*sums.value, "c");
  }
  int64_t entry_views = 0, project_views = 0;
  if (project_id > 0) {
    auto entries = readEntryViewsForProject(db, project_id);
    if (!entries.ok()) return entries.err;
    entry_views = entries.value;
    auto slug = db->GetOnePrepared("SELECT slug FROM " + p + "projects WHERE id = ?", {project_id});
    if (!slug.ok()) return slug.err;
    // Views of a project's own page are filed under its path, not its id, so slug "demo" is looked
    // up as "/demo". A missing project or an empty path leaves the count at 0.
    const std::string path = slug.value ? normalizePageViewPath("/" + ToString(*slug.value)) : "";
    if (!path.empty()) {
      auto views = db->GetOnePrepared("SELECT view_count FROM " + p + "page_stats WHERE url_path = ?", {path});
      if (!views.ok()) return views.err;
      project_views = views.value ? ToInt64(*views.value) : 0;
    }
  }
  s["entry_view_count"] = entry_views;
  s["project_view_count"] = project_views;
  s["view_count"] = entry_views + project_views;
  return s;
}

UpdateSeries loadDailyUpdateSeries(int64_t project_id, int days) { return loadDailyUpdateSeries(project_id, days, false); }

namespace {

using DayCounts = std::map<int64_t, int64_t>;

// Builds one point for each day, with 0 where the map has none, so labels and counts always have
// equal length and the chart has no gaps. `days` must be at least 1: entryDateSinceDays replaces
// smaller values, but the loop here does not.
UpdateSeries DailyOf(const DayCounts& counts, int days) {
  int first = entryDateSinceDays(days);
  UpdateSeries out;
  for (int i = 0; i < days; ++i) {
    int d = timeutil::AddDaysToDateInt(first, i);
    out.labels.push_back(FormatEntryDate(d));
    auto it = counts.find(d);
    out.counts.push_back(it == counts.end() ? 0 : it->second);
  }
  return out;
}

// The month index (year × 12 + month − 1) of the first of `months` months
// ending with the current one.
int FirstMonthIndex(int months) {
  // In June 2025 this is 202506, so the current index is 2025 × 12 + 5 = 24305, and a window of 12
  // months starts at 24305 − 11 = 24294.
  int ym = timeutil::TodayInt() / 100;  // YYYYMM
  return (ym / 100) * 12 + (ym % 100 - 1) - (months - 1);
}

// Turns the index back into the first day of its month: 24294 is 2024 × 12 + 6, which gives 202407
// and then 20240701.
int FirstMonthDate(int months) {
  int index = FirstMonthIndex(months);
  return ((index / 12) * 100 + index % 12 + 1) * 100 + 1;
}

// Counts of days outside the window count nowhere (in DailyOf too).
UpdateSeries MonthlyOf(const DayCounts& counts, int months) {
  const int index = FirstMonthIndex(months);
  DayCounts per_month;
  for (const auto& [date, n] : counts) {
    int64_t m = date / 100;
    // Leaves out dates that name no real month, such as 0 or a month part of 00 or 13. 20250615 is
    // counted under 202506.
    if (date <= 0 || m % 100 < 1 || m % 100 > 12) continue;
    per_month[m] += n;
  }
  UpdateSeries out;
  for (int i = 0; i < months; ++i) {
    // Counting in plain month numbers carries over the year without a special case: 24299 is
    // 2024-12 and 24300 is 2025-01.
    int k = index + i;
    int y = k / 12, m = k % 12 + 1;
    char label[16];
    std::snprintf(label, sizeof label, "%04d-%02d", y, m);
    out.labels.push_back(label);
    auto it = per_month.find(static_cast<int64_t>(y) * 100 + m);
    out.counts.push_back(it == per_month.end() ? 0 : it->second);
  }
  return out;
}

}  // namespace

UpdateSeries loadDailyUpdateSeries(int64_t project_id, int days, bool visible_only) {
  // Corrected before both uses, so the window that is read and the days that are drawn agree.
  if (days < 1) days = 30;
  return DailyOf(UpdatesByDate(project_id, entryDateSinceDays(days), visible_only), days);
}

UpdateSeries loadMonthlyUpdateSeries(int64_t project_id, int months) {
  return loadMonthlyUpdateSeries(project_id, months, false);
}

UpdateSeries loadMonthlyUpdateSeries(int64_t project_id, int months, bool visible_only) {
  if (months < 1) months = 12;
  return MonthlyOf(UpdatesByDate(project_id, FirstMonthDate(months), visible_only), months);
}

Json loadTopByReaction(std::string_view kind, int days, int64_t project_id, int limit) {
  return ReadTopByReaction(kind, days, project_id, limit).value;
}

Json loadTopByComments(int days, int64_t project_id, int limit) {
  return ReadTopByComments(days, project_id, limit).value;
}

// Ranks follow the order of the rows, so they must arrive sorted by score. Equal scores still get
// different ranks, and an empty url_path becomes "/".
Json normalizePublicTopRows(const Rows& rows) {
  Json out = Json::array();
  int64_t rank = 0;
  for (const Row& row : rows) {
    Json rec = RowToJson(row);
    std::string href = Trim(ToString(row, "url_path"));
    if (!StartsWith(href, "/")) href = "/" + href;
    std::string title = Trim(ToString(row, "title"));
    std::string alias = Trim(ToString(row, "project_alias"));
    if (alias.empty()) alias = Trim(ToString(row, "project_slug"));
    rec["href"] = href;
    rec["title"] = title.empty() ? href : title;
    rec["project_alias"] = alias;
    rec["entry_date_display"] = FormatEntryDate(ToInt64(row, "entry_date"));
    rec["score"] = ToInt64(row, "score");
    rec["rank"] = ++rank;
    out.push_back(std::move(rec));
  }
  return out;
}

namespace {

// The statistics pages are kept like the portal; their figures are at
// most this old.
constexpr int64_t kKeptStatsSeconds = 5;

void RenderStats(http::Response& w, const http::Request& r, const Row* project) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  int64_t id = 0;
  std::string slug, alias;
  if (project) {
    id = ToInt64(*project, "id");
    slug = ToString(*project, "slug");
    alias = Trim(ToString(*project, "alias"));
    if (alias.empty()) alias = slug;
    td.Project = RowToJson(*project);
    td.CurrentProject = slug;
    td.Title = TLang(td.Lang, "stats.project_title") + " \u00b7 " + alias;
  } else {
    td.Title = TLang(td.Lang, "stats.title");
  }
  // Refers to data held by td, so everything must be written through it before td is moved into
  // RenderTemplateR.
  Json& x = *td.Extra;
  x["stats_nav_active"] = true;
  x["is_project_stats"] = project != nullptr;
  x["project_slug"] = slug;
  x["project_alias"] = alias;
  // The figures are what the page is for: zeros would pass for a site
  // without visitors.
  auto summary = loadPublicStatsSummary(id);
  // Any error ends the page here, whereas the reads further down do so only for kUnavailable.
  if (!summary.ok()) return WriteDatabaseUnavailable(w, r, "statistics", summary.err);
  x["summary"] = std::move(summary.value);
  // A database that does not answer in time is not asked again: the page
  // would take one wait per list. Lists that fail otherwise are empty.
  Error unavailable;
  auto take = [&unavailable](Result<Json> read) {
    if (!read.ok() && read.err.Is(Error::kUnavailable) && !unavailable) unavailable = read.err;
    return std::move(read.value);
  };
  // Both series from one read of the longer window.
  auto days = KeptUpdatesByDate(id, std::min(entryDateSinceDays(30), FirstMonthDate(12)));
  if (!days.ok() && days.err.Is(Error::kUnavailable))
    return WriteDatabaseUnavailable(w, r, "statistics", days.err);
  UpdateSeries daily = DailyOf(days.value, 30);
  UpdateSeries monthly = MonthlyOf(days.value, 12);
  x["chart_labels"] = Strings(daily.labels);
  x["chart_counts"] = Ints(daily.counts);
  x["chart_days"] = 30;
  x["chart_month_labels"] = Strings(monthly.labels);
  x["chart_month_counts"] = Ints(monthly.counts);
  x["chart_months"] = 12;
  // Held as functions so that each query runs only when the loop reaches it; the first one that
  // finds the database unavailable stops those after it.
  const std::pair<const char*, std::function<Result<Json>()>> lists[] = {
      {"top_likes_7d", [&] { return ReadTopByReaction("like", 7, id, kTopListSize); }},
      {"top_useful_7d", [&] { return ReadTopByReaction("useful", 7, id, kTopListSize); }},
      {"top_comments_7d", [&] { return ReadTopByComments(7, id, kTopListSize); }},
      {"top_likes_30d", [&] { return ReadTopByReaction("like", 30, id, kTopListSize); }},
      {"top_useful_30d", [&] { return ReadTopByReaction("useful", 30, id, kTopListSize); }},
      {"top_comments_30d", [&] { return ReadTopByComments(30, id, kTopListSize); }},
      {"top_views", [&] { return readTopViewedEntries(id, kTopListSize); }},
  };
  for (const auto& [key, read] : lists) {
    x[key] = take(read());
    if (unavailable) return WriteDatabaseUnavailable(w, r, "statistics", unavailable);
  }
  if (id == 0) x["top_project_views"] = take(readTopViewedProjects(kTopListSize));
  if (unavailable) return WriteDatabaseUnavailable(w, r, "statistics", unavailable);

  std::string page = "/stats";
  std::string lead = TLang(td.Lang, "stats.page_lead");
  if (project && !slug.empty()) {
    page = "/" + slug + "/stats";
    lead = TLang(td.Lang, "stats.project_lead");
  }
  applySimplePageSEO(td, r, page, "website", lead, false);
  RenderTemplateR(w, r, "stats.html", std::move(td));
}

}  // namespace

// Kept for a few seconds at a time: the page of the last few seconds
// stands in while the next is made off the visitors' path.
void renderPublicStats(http::Response& w, const http::Request& r, const Row* project) {
  // Integer division gives the same number for five seconds: 1700000000 to 1700000004 all give
  // 340000000, and the next second gives 340000001. As part of the page's key, it makes a kept
  // page lapse without anyone removing it.
  auto window = [] { return std::to_string(timeutil::NowUnix() / kKeptStatsSeconds); };
  PageCacheLookup cached(w, r, "stats", kNoEngagement, window());
  if (cached.ServeFrom(cached.key(), {})) return;
  // `make` may run after this call has returned, when `project` may no longer point to anything,
  // so it carries its own copy of the row.
  std::optional<Row> row;
  if (project) row = *project;
  auto make = [row, window](const http::Request& req) {
    http::Response out;
    // The window is worked out again here, so the page is filed under the time at which it is
    // made, not the time of the request that asked for it.
    PageCacheLookup next(out, req, "stats", kNoEngagement, window());
    // Nothing to do if the page cannot be kept or another request has kept it meanwhile.
    if (!next.usable() || next.Kept()) return;
    RenderStats(out, next.request(), row ? &*row : nullptr);
    next.Keep();
    KeptStandIn(next);
  };
  if (ServeStandIn(cached, {}, make)) return;
  if (cached.Serve()) return;
  RenderStats(w, cached.request(), project);
  cached.Keep();
  KeptStandIn(cached);
}

}  // namespace lm
