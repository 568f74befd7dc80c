// The back office's first page: projects with their index state, the
// latest jobs, pending comments and the active-project charts.
#include <nlohmann/json.hpp>
#include <set>

#include "admin/access.h"
#include "config/config.h"
#include "config/i18n.h"
#include "config/site_settings.h"
#include "core/strings.h"
#include "index/entry_dates.h"
#include "index/indexer.h"
#include "index/job_messages.h"
#include "manage/admin_stats_series.h"
#include "manage/handlers.h"
#include "manage/reindex_api.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "render/themes.h"
#include "store/permissions.h"

namespace lm {

// Builds the page in one pass: each list is queried, narrowed to what this administrator may see,
// given its display fields and then put into the template data. Without a database, or when a
// query fails, the list stays empty and the page still renders.
void renderAdminDashboard(http::Response& w, const http::Request& r) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.dashboard");
  td.AdminActive = "dashboard";
  attachAdminPageShell(r, td);
  const std::string& lang = td.Lang;
  // The site shows another theme than the one chosen: said on arrival.
  td.Error = UnloadedThemeNotice(lang);
  int64_t id = currentAdminID(r);
  ConfigPtr cfg = GetConfig();
  DatabasePtr db = GetDB();

  Rows projects;
  if (db) {
    auto rows = db->GetAllPrepared("SELECT id, slug, alias, entry_count, last_indexed_at, index_status, badge FROM " +
                                   db->Prefix() + "projects ORDER BY sort_order ASC, slug ASC");
    if (!rows.err) projects = std::move(rows.value);
  }
  bool sees_all = cfg && id > 0 && (IsSuperAdmin(id) || Can(id, "projects.scope_all"));
  if (sees_all) {
    // Top folders on disk without a row are added as "pending", so a new folder shows before its
    // first indexing. The set of known slugs keeps a project from appearing twice.
    std::set<std::string> known;
    for (const Row& row : projects) known.insert(ToString(row, "slug"));
    auto folders = ListTopProjects(cfg->document.root);
    if (folders.ok())
      for (const std::string& f : folders.value)
        if (!known.count(f)) projects.push_back(Row{{"slug", f}, {"alias", f}, {"entry_count", 0}, {"index_status", "pending"}});
  }
  projects = filterProjectsByAdminAccess(id, std::move(projects));
  for (Row& row : projects) {
    // The stored value is copied before the row is overwritten: the label is made from it, while
    // index_status becomes the trimmed, lower-case form, so " Done " turns into "done".
    std::string stored = ToString(row, "index_status");
    row["last_indexed_at_display"] = formatUnixDisplay(ToInt64(row, "last_indexed_at"));
    row["index_status"] = ToLowerASCII(Trim(stored));
    row["status_label"] = FormatProjectIndexStatusLabel(lang, stored);
  }
  td.Projects = RowsToJson(projects);

  Rows jobs;
  if (db) {
    // Reads 50 jobs though at most 20 are shown, because the access filter runs in between. If 30
    // of the 50 are visible, the newest 20 stay; if 12 are, all 12 do.
    auto rows = db->GetAllPrepared("SELECT id, project_slug, scope, status, added, updated, deleted, errors, started_at, "
                                   "finished_at, message FROM " +
                                   db->Prefix() + "index_jobs ORDER BY id DESC LIMIT 50");
    if (!rows.err) jobs = std::move(rows.value);
  }
  jobs = filterIndexJobsByAdminAccess(id, std::move(jobs));
  if (jobs.size() > 20) jobs.resize(20);
  EnrichIndexJobsForDisplay(lang, jobs);
  td.Extra["jobs"] = RowsToJson(jobs);
  td.Extra["pending_comments"] = countPendingCommentsForAdmin(id);
  bool charts = id > 0 && (IsSuperAdmin(id) || Can(id, "projects.scope_all"));
  // Without scope over every project both keys are still set, to empty objects.
  td.Extra["active_projects_chart_6m"] = charts ? loadMonthlyActiveProjectsSeries(6) : Json::object();
  td.Extra["active_projects_chart_1y"] = charts ? loadMonthlyActiveProjectsSeries(12) : Json::object();

  // The reindex panel: schedule and last run for the controls on the page.
  if (cfg) {
    // Normalizes a local copy, so the configuration handed out by GetConfig stays as it was.
    ReindexScheduleConfig sched = cfg->reindex_schedule;
    NormalizeReindexSchedule(sched);
    Json s = Json::object();
    s["enabled"] = sched.enabled;
    s["time"] = sched.time;
    td.Extra["reindex_schedule"] = s;
  }
  td.Extra["last_reindex"] = lastReindexTime().text;
  RenderTemplateR(w, r, "admin_dashboard.html", std::move(td));
}

}  // namespace lm
