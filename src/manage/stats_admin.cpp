// The admin statistics page and its JSON API.
#include "manage/stats_admin.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/config.h"
#include "config/i18n.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "index/entry_dates.h"
#include "index/indexer.h"
#include "manage/handlers.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "site/page_view_figures.h"
#include "site/page_views.h"
#include "site/public_stats.h"
#include "site/rank.h"
#include "site/traffic.h"
#include "store/db.h"
#include "store/permissions.h"

namespace lm {

namespace {

// Gathers one administrator's statistics into a single JSON payload, which the API returns as it
// is and the page spreads over its template data. The administrator's scope is worked out first
// and handed to every loader: it covers either the whole site or a sorted list of project ids.
// Loaders then take site-wide figures, or restrict, sum or merge those of the listed projects. The
// summary has to be loaded before the chart, which draws its engagement figures from it.
constexpr int kTopLimit = 20;
constexpr int kTrafficDays = 30;

// A failed query and a missing row both count as 0, so one broken figure does not stop the rest of
// the summary.
int64_t One(const DatabasePtr& db, const std::string& q, const Args& args = {}) {
  auto v = db->GetOnePrepared(q, args);
  return v.ok() && v.value ? ToInt64(*v.value) : 0;
}

// " AND <column> IN (?, ...)" with its arguments appended; a scope without
// projects matches nothing.
std::string scopeFilter(const StatsScope& scope, const char* column, Args& args) {
  // The text returned starts with " AND", so the query before it must already have a WHERE; that
  // is why callers write "WHERE 1 = 1" when they have no condition of their own.
  if (scope.all) return "";
  // The ids are bound as arguments, but the column name is pasted into the SQL and must be a
  // constant from the code. The arguments go at the end of the list, so placeholders later in the
  // query need theirs added afterwards.
  auto [marks, ids] = int64Placeholders(scope.project_ids);
  if (marks.empty()) return " AND 1 = 0";
  args.insert(args.end(), ids.begin(), ids.end());
  return std::string(" AND ") + column + " IN (" + marks + ")";
}

Json ints(const std::vector<int64_t>& v) {
  Json a = Json::array();
  for (int64_t n : v) a.push_back(n);
  return a;
}

Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The series of the scope: the site's, or the sum of its projects'.
UpdateSeries scopedSeries(const StatsScope& scope, UpdateSeries (*load)(int64_t, int), int span) {
  if (scope.all) return load(0, span);
  UpdateSeries sum = load(0, span);  // the labels
  // The site's own counts must be cleared, or they would be added to the projects' sum and shown
  // to someone who may not see them.
  std::fill(sum.counts.begin(), sum.counts.end(), 0);
  for (int64_t id : scope.project_ids) {
    UpdateSeries one = load(id, span);
    // Adds slot by slot: [1, 0, 2] and [0, 3, 1] give [1, 3, 3]. The double bound guards against a
    // series of another length.
    for (size_t i = 0; i < sum.counts.size() && i < one.counts.size(); ++i) sum.counts[i] += one.counts[i];
  }
  return sum;
}

// The traffic series a scoped administrator may see: the chosen project
// when it is one of its own, else its first project (a project out of reach
// shows nothing of its own), else zeros.
Json scopedTraffic(int64_t project_id, const StatsScope& scope) {
  if (scope.all) return loadTrafficDailySeries(project_id, kTrafficDays);
  // No chosen project is id 0, which Holds refuses for a limited scope, so such an administrator
  // gets the first project; as the ids are sorted, that is the lowest one.
  if (scope.Holds(project_id)) return loadTrafficDailySeries(project_id, kTrafficDays);
  if (!scope.project_ids.empty()) return loadTrafficDailySeries(scope.project_ids.front(), kTrafficDays);
  // The site's series is loaded for its shape only. Each figure in it is overwritten below,
  // including today's, because what remained would show site-wide traffic.
  Json t = loadTrafficDailySeries(0, kTrafficDays);
  for (const char* k : {"pv", "uv", "ip"})
    for (auto& n : t[k]) n = 0;
  t["today"] = Json{{"pv", 0}, {"uv", 0}, {"ip", 0}};
  t["project_id"] = 0;
  return t;
}

// Expects rows already in their final order. It cuts the list to the limit and numbers it from 1,
// replacing ranks that were given within a larger or a per-project list.
Json rerank(Json rows, size_t limit) {
  if (rows.size() > limit) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(limit), rows.end());
  int64_t rank = 0;
  for (auto& row : rows) row["rank"] = ++rank;
  return rows;
}

Json scopedProjectTraffic(const StatsScope& scope) {
  Json all = loadProjectTrafficSummary(kTrafficDays);
  if (scope.all) return all;
  Json mine = Json::array();
  for (auto& row : all)
    if (scope.Holds(json::AsInt(row["project_id"]))) mine.push_back(std::move(row));
  // Taken before the call because mine is moved into it, and the order in which arguments are
  // evaluated is not fixed.
  size_t n = mine.size();
  return rerank(std::move(mine), n);
}

Json scopedTopViews(const StatsScope& scope) {
  if (scope.all) return loadTopViewedEntries(0, kTopLimit);
  Json merged = Json::array();
  // Fetching each project's own top 20 is enough: an entry among the best 20 of all projects is
  // also among the best 20 of its own. Three projects give at most 60 rows to sort.
  for (int64_t id : scope.project_ids)
    for (auto& row : loadTopViewedEntries(id, kTopLimit)) merged.push_back(std::move(row));
  // Most views first, and on a tie the higher id first.
  std::stable_sort(merged.begin(), merged.end(), [](const Json& a, const Json& b) {
    int64_t va = json::AsInt(a["view_count"]), vb = json::AsInt(b["view_count"]);
    return va != vb ? va > vb : json::AsInt(a["id"]) > json::AsInt(b["id"]);
  });
  return rerank(std::move(merged), kTopLimit);
}

Json scopedTopProjects(const StatsScope& scope) {
  // A null pointer means no restriction. An empty list is still passed as a list, so a scope
  // without projects is not mistaken for the whole site.
  return loadTopViewedProjects(kTopLimit, scope.all ? nullptr : &scope.project_ids);
}

}  // namespace

bool StatsScope::Holds(int64_t project_id) const {
  if (all) return true;
  // The binary search needs project_ids in ascending order, so code that fills a scope has to sort
  // it. Id 0, no project, is never held by a limited scope.
  return project_id > 0 && std::binary_search(project_ids.begin(), project_ids.end(), project_id);
}

StatsScope adminStatsScope(int64_t admin_id) {
  StatsScope s;
  // Relies on a default-built scope standing for the whole site; the limited case below has to
  // switch that off.
  if (HasScopeAll(admin_id)) return s;
  // Other projects' figures are theirs: hidden ones stay private here too.
  s.all = false;
  s.project_ids = AccessibleProjectIDs(admin_id).ids;
  // Needed by the binary search in Holds, and it also fixes which project counts as the first.
  std::sort(s.project_ids.begin(), s.project_ids.end());
  return s;
}

int64_t parseAdminStatsProjectID(const http::Request& r) {
  // The query string wins over a form field. Blank, unreadable, zero and negative values all end
  // as 0, which stands for no chosen project.
  std::string v = Trim(r.QueryValue("project_id"));
  if (v.empty()) v = Trim(r.FormValue("project_id"));
  auto n = ParseInt64(v);
  return n && *n > 0 ? *n : 0;
}

Json loadAdminStatsSummary(const StatsScope& scope) {
  Json s = Json::object();
  // Every figure is set to 0 first, so the template and the chart find all members even when there
  // is no database or a query fails.
  for (const char* k : {"project_count", "entry_count", "comment_count", "pending_count", "reaction_count", "like_count",
                        "useful_count", "view_count", "entry_view_count", "project_view_count", "today_pv", "today_uv",
                        "today_ip"})
    s[k] = 0;
  s["last_index"] = formatUnixDisplay(0);
  DatabasePtr db = GetDB();
  if (!db) return s;
  (void)EnsurePageStatsSchema();
  const std::string p = db->Prefix();
  // The first text names the table together with its WHERE clause, to which the scope's filter is
  // then added.
  auto count = [&](const char* key, const std::string& from_where, const char* column) {
    Args args;
    std::string filter = scopeFilter(scope, column, args);
    s[key] = One(db, "SELECT COUNT(*) FROM " + from_where + filter, args);
  };
  count("project_count", p + "projects WHERE 1 = 1", "id");
  count("entry_count", p + "entries WHERE 1 = 1", "project_id");
  // Comments and reactions reach their project only through their entry. The leading "c" is the
  // alias of the table name put in front, giving "comments c JOIN entries e" with the table prefix
  // added.
  std::string joined = " c JOIN " + p + "entries e ON e.id = c.entry_id WHERE ";
  // The whole-site counts need no join and so include rows whose entry no longer exists; the inner
  // join of the limited counts leaves those out.
  if (scope.all) {
    s["comment_count"] = One(db, "SELECT COUNT(*) FROM " + p + "comments");
    s["pending_count"] = One(db, "SELECT COUNT(*) FROM " + p + "comments WHERE status = 'pending'");
    s["reaction_count"] = One(db, "SELECT COUNT(*) FROM " + p + "reactions");
  } else {
    count("comment_count", p + "comments" + joined + "1 = 1", "e.project_id");
    count("pending_count", p + "comments" + joined + "c.status = 'pending'", "e.project_id");
    count("reaction_count", p + "reactions" + joined + "1 = 1", "e.project_id");
  }
  Args args;
  std::string filter = scopeFilter(scope, "project_id", args);
  // SUM over no rows is NULL in SQL, which COALESCE turns into 0 for a scope without entries.
  auto sums = db->GetRowPrepared("SELECT COALESCE(SUM(like_count), 0) AS l, COALESCE(SUM(useful_count), 0) AS u FROM " +
                                     p + "entries WHERE 1 = 1" + filter,
                                 args);
  if (sums.ok() && sums.value) {
    s["like_count"] = ToInt64(*sums.value, "l");
    s["useful_count"] = ToInt64(*sums.value, "u");
  }

  int64_t entry_views = 0, project_views = 0, last = 0;
  Json today = Json{{"pv", 0}, {"uv", 0}, {"ip", 0}};
  if (scope.all) {
    entry_views = sumPageViewsByKind(db, "entry");
    project_views = sumPageViewsByKind(db, "project");
    today = loadTrafficDailySeries(0, kTrafficDays)["today"];
    last = One(db, "SELECT MAX(last_indexed_at) FROM " + p + "projects");
  } else {
    Args ids;
    std::string in = scopeFilter(scope, "id", ids);
    auto mine = db->GetAllPrepared("SELECT id, slug, last_indexed_at FROM " + p + "projects WHERE 1 = 1" + in, ids);
    // A failed query is treated as an empty list, which leaves the sums at zero.
    for (const Row& row : mine.ok() ? mine.value : Rows{}) {
      int64_t id = ToInt64(row, "id");
      entry_views += sumEntryViewsForProject(db, id);
      // Views of a project's page are looked up by its address, so the slug "docs" is counted as
      // "/docs", while entry views are summed by project id.
      project_views += LoadPageViewCount("/" + ToString(row, "slug"));
      last = std::max(last, ToInt64(row, "last_indexed_at"));
      // The projects' visitors may overlap: their sum is an upper bound.
      Json t = loadTrafficDailySeries(id, 1)["today"];
      for (const char* k : {"pv", "uv", "ip"}) today[k] = json::AsInt(today[k]) + json::AsInt(t[k]);
    }
  }
  s["entry_view_count"] = entry_views;
  s["project_view_count"] = project_views;
  s["view_count"] = entry_views + project_views;
  s["today_pv"] = json::AsInt(today["pv"]);
  s["today_uv"] = json::AsInt(today["uv"]);
  s["today_ip"] = json::AsInt(today["ip"]);
  // A scope with nothing indexed still has 0 here and shows the same text as the starting value.
  s["last_index"] = formatUnixDisplay(last);
  // With no project in the database, the folders under the document root are counted instead. This
  // is for the whole-site scope only, as the number would tell a limited administrator about
  // projects that are not theirs. If the listing fails, the 0 stays.
  if (scope.all && json::AsInt(s["project_count"]) == 0)
    if (ConfigPtr cfg = GetConfig())
      if (auto folders = ListTopProjects(cfg->document.root); folders.ok())
        s["project_count"] = static_cast<int64_t>(folders.value.size());
  return s;
}

Json loadAdminStatsChart(const Json& summary, const StatsScope& scope) {
  UpdateSeries daily = scopedSeries(scope, loadDailyUpdateSeries, 30);
  UpdateSeries monthly = scopedSeries(scope, loadMonthlyUpdateSeries, 12);
  Json c = Json::object();
  c["trend_labels"] = strings(daily.labels);
  c["trend_counts"] = ints(daily.counts);
  c["month_labels"] = strings(monthly.labels);
  c["month_counts"] = ints(monthly.counts);
  c["engage_labels"] = Json::array({"views", "likes", "useful", "comments"});
  Json values = Json::array();
  // The order must match engage_labels, since labels and values are paired by position: "views"
  // with view_count, "likes" with like_count, and so on.
  for (const char* k : {"view_count", "like_count", "useful_count", "comment_count"})
    values.push_back(json::AsInt(summary.value(k, Json(0))));
  c["engage_values"] = values;
  return c;
}

Json loadTopEntries(std::string_view kind, int limit, const StatsScope& scope) {
  Json out = Json::array();
  DatabasePtr db = GetDB();
  if (!db) return out;
  // The column goes into the SQL as text, so it is picked from three fixed names and never taken
  // from the argument; an unknown kind ranks by likes.
  const char* column = kind == "useful" ? "useful_count" : kind == "comments" ? "comment_count" : "like_count";
  // A limit out of range is replaced, not clamped: 51 gives 20, not 50.
  if (limit < 1 || limit > 50) limit = kTopLimit;
  const std::string p = db->Prefix();
  std::string q = "SELECT e.id, e.title, e.url_path, e.like_count, e.useful_count, e.comment_count FROM " + p + "entries e";
  Args args;
  // The whole-site view counts every row; a scoped one only what the
  // public may see of its own projects.
  if (!scope.all)
    q += " JOIN " + p + "projects pr ON pr.id = e.project_id WHERE e.status = 1 AND pr.visible = 1" +
         scopeFilter(scope, "e.project_id", args) + " AND ";
  else
    q += " WHERE ";
  // Either branch above ends ready for one more condition. Entries with a count of 0 are left out,
  // so the list may be shorter than the limit, and ties go to the higher id.
  q += std::string("e.") + column + " > 0 ORDER BY e." + column + " DESC, e.id DESC LIMIT ?";
  // Added last because its placeholder comes after those of the project ids.
  args.emplace_back(limit);
  auto rows = db->GetAllPrepared(q, args);
  if (!rows.ok()) return out;
  int64_t rank = 0;
  for (const Row& row : rows.value) {
    Json rec = RowToJson(row);
    std::string href = Trim(ToString(row, "url_path"));
    // An address stored as "docs/a" becomes "/docs/a". An entry with a blank title then shows this
    // address as its title.
    if (!StartsWith(href, "/")) href = "/" + href;
    std::string title = Trim(ToString(row, "title"));
    rec["href"] = href;
    rec["title"] = title.empty() ? href : title;
    rec["rank"] = ++rank;
    out.push_back(std::move(rec));
  }
  return out;
}

// The chosen project affects only the traffic series; the other parts cover the whole scope
// whichever project is picked.
Json loadAdminStatsPayload(int64_t project_id, const StatsScope& scope) {
  Json summary = loadAdminStatsSummary(scope);
  // Reads the summary by reference, so it must run before the summary is moved into the result.
  Json chart = loadAdminStatsChart(summary, scope);
  Json out = Json::object();
  out["summary"] = std::move(summary);
  out["chart"] = std::move(chart);
  out["traffic"] = scopedTraffic(project_id, scope);
  out["project_traffic"] = scopedProjectTraffic(scope);
  out["top_likes"] = loadTopEntries("likes", kTopLimit, scope);
  out["top_useful"] = loadTopEntries("useful", kTopLimit, scope);
  out["top_comments"] = loadTopEntries("comments", kTopLimit, scope);
  out["top_views"] = scopedTopViews(scope);
  out["top_project_views"] = scopedTopProjects(scope);
  return out;
}

void HandleAdminStatsAPI(http::Response& w, const http::Request& r) {
  if (!requirePerm(w, r, "stats.view")) return;
  writeOK(w, loadAdminStatsPayload(parseAdminStatsProjectID(r), adminStatsScope(currentAdminID(r))), "ok");
}

void renderAdminStats(http::Response& w, const http::Request& r) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.stats");
  td.AdminActive = "stats";
  attachAdminPageShell(r, td);
  int64_t project_id = parseAdminStatsProjectID(r);
  Json payload = loadAdminStatsPayload(project_id, adminStatsScope(currentAdminID(r)));
  Json& x = *td.Extra;
  // The template knows the summary as "stats", while the API calls it "summary"; the other parts
  // keep their names. The values are moved out, so the payload is spent afterwards.
  x["stats"] = std::move(payload["summary"]);
  // These names must match those set in loadAdminStatsPayload; one that is missing there would
  // reach the template as null.
  for (const char* k : {"chart", "traffic", "project_traffic", "top_likes", "top_useful", "top_comments", "top_views",
                        "top_project_views"})
    x[k] = std::move(payload[k]);
  // The id as it was asked for, even where scopedTraffic chose another project for the series.
  x["stats_project_id"] = project_id;
  RenderTemplateR(w, r, "admin_stats.html", std::move(td));
}

}  // namespace lm
