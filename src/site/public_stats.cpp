#include "site/public_stats.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>

#include "config/i18n.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "index/entry_dates.h"
#include "render/templates.h"
#include "render/unavailable.h"
#include "site/handlers.h"
#include "site/page_view_figures.h"
#include "site/page_views.h"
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
    args.push_back(project_id);
  }
  if (visible_only) f += " AND project_id IN (SELECT id FROM " + prefix + "projects WHERE visible = 1)";
  return f;
}

Result<int64_t> One(const DatabasePtr& db, const std::string& q, const Args& args) {
  auto v = db->GetOnePrepared(q, args);
  if (!v.ok()) return v.err;
  return v.value ? ToInt64(*v.value) : 0;
}

// entry_date -> active updates of that day, on or after `since`.
std::map<int64_t, int64_t> UpdatesByDate(int64_t project_id, int since, bool visible_only) {
  std::map<int64_t, int64_t> out;
  DatabasePtr db = GetDB();
  if (!db) return out;
  Args args;
  std::string filter = UpdateFilter(db->Prefix(), project_id, visible_only, args);
  args.push_back(since);
  auto rows = db->GetAllPrepared("SELECT entry_date, COUNT(*) AS n FROM " + db->Prefix() + "entries WHERE " + filter +
                                     " AND entry_date >= ? GROUP BY entry_date",
                                 args);
  if (!rows.ok()) return out;
  for (const Row& row : rows.value) out[ToInt64(row, "entry_date")] += ToInt64(row, "n");
  return out;
}

Json LoadTop(const std::string& from, const std::string& where, const Args& where_args, int days, int64_t project_id,
             int limit) {
  DatabasePtr db = GetDB();
  if (!db) return Json::array();
  if (limit < 1 || limit > 50) limit = 10;
  const std::string p = db->Prefix();
  Args args = where_args;
  args.push_back(unixSinceDays(days));
  std::string q = "SELECT e.id, e.title, e.url_path, e.entry_date, pr.slug AS project_slug, pr.alias AS project_alias, "
                  "COUNT(*) AS score FROM " + from + " JOIN " + p + "entries e ON e.id = x.entry_id JOIN " + p +
                  "projects pr ON pr.id = e.project_id WHERE " + where +
                  " AND x.created_at >= ? AND e.status = 1 AND e.entry_type = 'update' AND pr.visible = 1";
  if (project_id > 0) {
    q += " AND e.project_id = ?";
    args.push_back(project_id);
  }
  q += " GROUP BY e.id, e.title, e.url_path, e.entry_date, pr.slug, pr.alias ORDER BY score DESC, e.id DESC LIMIT ?";
  args.push_back(limit);
  auto rows = db->GetAllPrepared(q, args);
  if (!rows.ok()) return Json::array();
  return normalizePublicTopRows(rows.value);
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

int64_t unixSinceDays(int days) {
  if (days < 1) days = 7;
  return timeutil::NowUnix() - static_cast<int64_t>(days) * 86400;
}

int entryDateSinceDays(int days) {
  if (days <= 0) days = 7;
  return timeutil::AddDaysToDateInt(timeutil::TodayInt(), -(days - 1));
}

Result<Json> loadPublicStatsSummary(int64_t project_id) {
  Json s = Json::object();
  for (const char* k : {"project_count", "entry_count", "like_count", "useful_count", "comment_count", "view_count",
                        "entry_view_count", "project_view_count"})
    s[k] = 0;
  DatabasePtr db = GetDB();
  if (!db) return Error("database not open", Error::kUnavailable);
  (void)EnsurePageStatsSchema();
  const std::string p = db->Prefix();
  Args args;
  std::string filter = UpdateFilter(p, project_id, true, args);
  if (project_id != 0) {
    s["project_count"] = 1;
  } else {
    auto projects = One(db, "SELECT COUNT(*) FROM " + p + "projects WHERE visible = 1", {});
    if (!projects.ok()) return projects.err;
    s["project_count"] = projects.value;
  }
  auto entries = One(db, "SELECT COUNT(*) FROM " + p + "entries WHERE " + filter, args);
  if (!entries.ok()) return entries.err;
  s["entry_count"] = entries.value;
  auto sums = db->GetRowPrepared("SELECT COALESCE(SUM(like_count), 0) AS l, COALESCE(SUM(useful_count), 0) AS u, "
                                 "COALESCE(SUM(comment_count), 0) AS c FROM " + p + "entries WHERE " + filter,
                                 args);
  if (!sums.ok()) return sums.err;
  if (sums.value) {
    s["like_count"] = ToInt64(*sums.value, "l");
    s["useful_count"] = ToInt64(*sums.value, "u");
    s["comment_count"] = ToInt64(*sums.value, "c");
  }
  int64_t entry_views = 0, project_views = 0;
  if (project_id > 0) {
    entry_views = sumEntryViewsForProject(db, project_id);
    auto slug = db->GetOnePrepared("SELECT slug FROM " + p + "projects WHERE id = ?", {project_id});
    if (slug.ok() && slug.value) project_views = LoadPageViewCount("/" + ToString(*slug.value));
  } else {
    entry_views = sumPublicPageViewsByKind(db, "entry");
    project_views = sumPublicPageViewsByKind(db, "project");
  }
  s["entry_view_count"] = entry_views;
  s["project_view_count"] = project_views;
  s["view_count"] = entry_views + project_views;
  return s;
}

UpdateSeries loadDailyUpdateSeries(int64_t project_id, int days) { return loadDailyUpdateSeries(project_id, days, false); }

UpdateSeries loadDailyUpdateSeries(int64_t project_id, int days, bool visible_only) {
  if (days < 1) days = 30;
  int first = entryDateSinceDays(days);
  auto counts = UpdatesByDate(project_id, first, visible_only);
  UpdateSeries out;
  for (int i = 0; i < days; ++i) {
    int d = timeutil::AddDaysToDateInt(first, i);
    out.labels.push_back(FormatEntryDate(d));
    auto it = counts.find(d);
    out.counts.push_back(it == counts.end() ? 0 : it->second);
  }
  return out;
}

UpdateSeries loadMonthlyUpdateSeries(int64_t project_id, int months) {
  return loadMonthlyUpdateSeries(project_id, months, false);
}

UpdateSeries loadMonthlyUpdateSeries(int64_t project_id, int months, bool visible_only) {
  if (months < 1) months = 12;
  int today = timeutil::TodayInt();
  int ym = today / 100;  // YYYYMM
  int index = (ym / 100) * 12 + (ym % 100 - 1) - (months - 1);
  int first_ym = (index / 12) * 100 + index % 12 + 1;
  std::map<int64_t, int64_t> per_month;
  for (const auto& [date, n] : UpdatesByDate(project_id, first_ym * 100 + 1, visible_only)) {
    int64_t m = date / 100;
    if (date <= 0 || m % 100 < 1 || m % 100 > 12) continue;
    per_month[m] += n;
  }
  UpdateSeries out;
  for (int i = 0; i < months; ++i) {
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

Json loadTopByReaction(std::string_view kind, int days, int64_t project_id, int limit) {
  std::string k = kind == "useful" ? "useful" : "like";
  DatabasePtr db = GetDB();
  if (!db) return Json::array();
  return LoadTop(db->Prefix() + "reactions x", "x.kind = ?", {k}, days, project_id, limit);
}

Json loadTopByComments(int days, int64_t project_id, int limit) {
  DatabasePtr db = GetDB();
  if (!db) return Json::array();
  return LoadTop(db->Prefix() + "comments x", "x.status = 'approved'", {}, days, project_id, limit);
}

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

void renderPublicStats(http::Response& w, const http::Request& r, const Row* project) {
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
  Json& x = *td.Extra;
  x["stats_nav_active"] = true;
  x["is_project_stats"] = project != nullptr;
  x["project_slug"] = slug;
  x["project_alias"] = alias;
  // The figures are what the page is for: zeros would pass for a site
  // without visitors.
  auto summary = loadPublicStatsSummary(id);
  if (!summary.ok()) return WriteDatabaseUnavailable(w, r, "statistics", summary.err);
  x["summary"] = std::move(summary.value);
  UpdateSeries daily = loadDailyUpdateSeries(id, 30, true);
  UpdateSeries monthly = loadMonthlyUpdateSeries(id, 12, true);
  x["chart_labels"] = Strings(daily.labels);
  x["chart_counts"] = Ints(daily.counts);
  x["chart_days"] = 30;
  x["chart_month_labels"] = Strings(monthly.labels);
  x["chart_month_counts"] = Ints(monthly.counts);
  x["chart_months"] = 12;
  x["top_likes_7d"] = loadTopByReaction("like", 7, id, kTopListSize);
  x["top_useful_7d"] = loadTopByReaction("useful", 7, id, kTopListSize);
  x["top_comments_7d"] = loadTopByComments(7, id, kTopListSize);
  x["top_likes_30d"] = loadTopByReaction("like", 30, id, kTopListSize);
  x["top_useful_30d"] = loadTopByReaction("useful", 30, id, kTopListSize);
  x["top_comments_30d"] = loadTopByComments(30, id, kTopListSize);
  x["top_views"] = loadTopViewedEntries(id, kTopListSize);
  if (id == 0) x["top_project_views"] = loadTopViewedProjects(kTopListSize);

  std::string page = "/stats";
  std::string lead = TLang(td.Lang, "stats.page_lead");
  if (project && !slug.empty()) {
    page = "/" + slug + "/stats";
    lead = TLang(td.Lang, "stats.project_lead");
  }
  applySimplePageSEO(td, r, page, "website", lead, false);
  RenderTemplateR(w, r, "stats.html", std::move(td));
}

}  // namespace lm
