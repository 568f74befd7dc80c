// Reindex control: start, progress, jobs, the daily schedule, and the
// project folders the back office may reindex.
#include "manage/reindex_api.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/config.h"
#include "config/i18n.h"
#include "config/site_settings.h"
#include "core/fs.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "index/entry_dates.h"
#include "index/indexer.h"
#include "index/job_messages.h"
#include "index/reindex_job.h"
#include "manage/handlers.h"
#include "store/permissions.h"

namespace lm {

namespace {

// A substring test, so "application/json; charset=utf-8" counts too.
bool WantsJSON(const http::Request& r) { return Contains(r.header.Get("Content-Type"), "application/json"); }

// Any other text, such as "on" or "TRUE", reads as false.
bool FormTrue(const std::string& v) { return v == "1" || v == "true"; }

// The progress shown in place of a job the administrator may not see.
ReindexProgress IdleProgress() {
  ReindexProgress p;
  p.Status = "idle";
  p.Message = "idle";
  return p;
}

// An id below 1 is turned down before any permission lookup.
bool SeesAllProjects(int64_t id) { return id > 0 && (IsSuperAdmin(id) || Can(id, "projects.scope_all")); }

Json ScheduleJson(const ReindexScheduleConfig& s) {
  Json o = Json::object();
  o["enabled"] = s.enabled;
  o["time"] = s.time;
  return o;
}

}  // namespace

ReindexTimeDisplay lastReindexTime() {
  ReindexTimeDisplay out{0, formatUnixDisplay(0)};
  DatabasePtr db = GetDB();
  if (!db) return out;
  std::string p = db->Prefix();
  // MAX over no matching rows still gives one row, holding NULL, so the value has to be judged and
  // not just the presence of a row.
  auto done = db->GetOnePrepared("SELECT MAX(finished_at) FROM " + p + "index_jobs WHERE status = ? AND finished_at > 0",
                                 {"done"});
  int64_t t = done.err || !done.value ? 0 : ToInt64(*done.value);
  // Reached when no finished job is recorded or its query failed. With no "done" job and projects
  // last indexed at 1700000000 and 1700000500, the result is 1700000500. If this query fails as
  // well, the time stays 0 and the text is the one for "none".
  if (t <= 0) {
    auto indexed = db->GetOnePrepared("SELECT MAX(last_indexed_at) FROM " + p + "projects");
    if (!indexed.err && indexed.value) t = ToInt64(*indexed.value);
  }
  out.unix_seconds = t;
  out.text = formatUnixDisplay(t);
  return out;
}

void HandleAdminDirectoriesAPI(http::Response& w, const http::Request& r) {
  if (!requirePermAny(w, r, {"reindex.project", "reindex.all", "projects.view"})) return;
  int64_t id = currentAdminID(r);
  Rows indexed;
  if (DatabasePtr db = GetDB()) {
    auto rows = db->GetAllPrepared("SELECT id, slug, alias, entry_count, last_indexed_at, index_status FROM " +
                                   db->Prefix() + "projects ORDER BY sort_order ASC, slug ASC");
    // A failed query leaves the list empty and the answer still goes out, with the folders read
    // from disk.
    if (!rows.err) indexed = std::move(rows.value);
  }
  indexed = filterProjectsByAdminAccess(id, std::move(indexed));
  // Null and an empty array differ: null means there was no configuration or, for an administrator
  // who sees all projects, no folder list to be had; an empty array means no folder to offer.
  Json filesystem = nullptr;
  if (ConfigPtr cfg = GetConfig()) {
    bool all = SeesAllProjects(id);
    auto folders = ListTopProjects(cfg->document.root);
    if (all) {
      if (folders.ok() && fs::IsDir(cfg->document.root)) {
        filesystem = Json::array();
        for (const std::string& f : folders.value) filesystem.push_back(f);
      }
    } else {
      // A restricted administrator gets an array even when the folders cannot be listed, and in it
      // only folders whose names are among their accessible slugs.
      filesystem = Json::array();
      AccessibleProjects mine = AccessibleProjectSlugs(id);
      if (folders.ok())
        for (const std::string& f : folders.value)
          if (std::find(mine.slugs.begin(), mine.slugs.end(), f) != mine.slugs.end()) filesystem.push_back(f);
    }
  }
  Json data = Json::object();
  data["indexed"] = RowsToJson(indexed);
  data["filesystem"] = filesystem;
  writeOK(w, data, "ok");
}

void HandleAdminReindexAPI(http::Response& w, const http::Request& r) {
  // This admits any administrator; the permission for the actual target can be checked only once
  // the target is known, further down.
  if (!requireAdmin(w, r)) return;
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  std::string project, directory;
  bool all = false;
  if (WantsJSON(r)) {
    // What decodes counts; a broken body is not refused.
    if (auto body = json::Parse(r.body); body.ok() && body.value.is_object()) {
      json::GetString(body.value, "project", &project);
      json::GetString(body.value, "directory", &directory);
      json::GetBool(body.value, "all", &all);
    }
  } else {
    project = r.FormValue("project");
    directory = r.FormValue("directory");
    all = FormTrue(r.FormValue("all"));
  }
  // The directory wins over the project when both are sent: directory " docs " with project "blog"
  // gives "docs".
  std::string target = Trim(directory);
  if (target.empty()) target = Trim(project);
  // The flag overrides a named target, and "*" is folded into "all", so the permission check and
  // the job see one spelling for the whole site.
  if (all || target == "all" || target == "*") target = "all";
  if (target.empty()) return writeErr(w, 400, "project required");
  int64_t id = currentAdminID(r);
  // The whole site needs its own permission; a single project is judged by its id and slug
  // together.
  if (target == "all") {
    if (!Can(id, "reindex.all")) return writeErr(w, 403, "forbidden");
  } else if (!CanProject(id, "reindex.project", ResolveProjectIDBySlug(target), target)) {
    return writeErr(w, 403, "forbidden");
  }
  // An early answer for the common case. A job can still start between this test and the call
  // below, which is why the error of the start is examined too.
  if (IsReindexJobRunning()) return writeErr(w, 409, "reindex already running");
  auto started = StartReindexJob(target);
  if (!started.ok()) {
    // The conflict is recognised by its wording alone: if the job's message changes, this answer
    // turns from 409 into 500.
    if (Contains(started.err.message(), "already running")) return writeErr(w, 409, started.err.message());
    return writeErr(w, 500, started.err.message());
  }
  writeAdminLog(r, "reindex:" + target);
  writeOK(w, ReindexProgressToJson(started.value), "started");
}

void HandleAdminReindexProgressAPI(http::Response& w, const http::Request& r) {
  if (!requirePermAny(w, r, {"reindex.project", "reindex.all"})) return;
  ReindexProgress p = GetReindexProgress();
  int64_t id = currentAdminID(r);
  // Either sight of all projects or the right to reindex everything lifts the restriction.
  bool restricted = (id < 1 || !SeesAllProjects(id)) && !Can(id, "reindex.all");
  if (restricted) {
    std::string project = Trim(p.Project);
    // Restricted administrators see progress only of a single named project they may reindex. A
    // whole-site job or one without a project name reads as "idle" to them, as a normal answer and
    // not a 403. The progress names the project by its slug, so the id argument is 0.
    if (ToLowerASCII(Trim(p.Scope)) == "all" || project.empty() || project == "*" ||
        !CanProject(id, "reindex.project", 0, project))
      return writeOK(w, ReindexProgressToJson(IdleProgress()), "idle");
  }
  writeOK(w, ReindexProgressToJson(p), p.Status);
}

void HandleAdminReindexJobsAPI(http::Response& w, const http::Request& r) {
  if (!requirePermAny(w, r, {"reindex.project", "reindex.all"})) return;
  Rows rows;
  if (DatabasePtr db = GetDB()) {
    auto got = db->GetAllPrepared("SELECT * FROM " + db->Prefix() + "index_jobs ORDER BY id DESC LIMIT 50");
    if (!got.err) rows = std::move(got.value);
  }
  // The limit of 50 applies before this filter, so a restricted administrator can get fewer than
  // 50 jobs.
  rows = filterIndexJobsByAdminAccess(currentAdminID(r), std::move(rows));
  EnrichIndexJobsForDisplay(http::Context(r).lang, rows);
  writeOK(w, RowsToJson(rows), "ok");
}

void HandleAdminReindexScheduleAPI(http::Response& w, const http::Request& r) {
  // Other methods need only an administrator here, since they change nothing and end in an error
  // answer below.
  if (r.method == "GET" || r.method == "POST") {
    if (!requirePerm(w, r, "reindex.schedule")) return;
  } else if (!requireAdmin(w, r)) {
    return;
  }
  ConfigPtr cfg = GetConfig();
  if (!cfg) return writeErr(w, 503, "not configured");
  if (r.method == "GET") {
    ReindexScheduleConfig s = cfg->reindex_schedule;
    // Works on a copy, so reading the schedule leaves the shared configuration as it is.
    NormalizeReindexSchedule(s);
    ReindexTimeDisplay last = lastReindexTime();
    Json data = ScheduleJson(s);
    data["last_indexed_at"] = last.unix_seconds;
    data["last_indexed"] = last.text;
    return writeOK(w, data, "ok");
  }
  if (r.method != "POST") return writeErr(w, 405, "GET or POST only");
  bool enabled = false;
  std::string time;
  if (WantsJSON(r)) {
    auto body = json::Parse(r.body);
    if (!body.ok() || !body.value.is_object()) return writeErr(w, 400, "invalid json");
    // Both keys report into one error, and a wrong type refuses the save, whereas the start
    // request above ignores what does not decode.
    Error type_err;
    json::GetBool(body.value, "enabled", &enabled, &type_err);
    json::GetString(body.value, "time", &time, &type_err);
    if (type_err) return writeErr(w, 400, "invalid json");
  } else {
    enabled = FormTrue(r.FormValue("enabled"));
    time = r.FormValue("time");
  }
  time = Trim(time);
  // A save without a time stores 03:00; it does not keep the time set earlier.
  if (time.empty()) time = "03:00";
  if (!ValidReindexScheduleTime(time)) return writeErr(w, 400, "invalid time, expect HH:MM");
  ReindexScheduleConfig sched{enabled, time};
  NormalizeReindexSchedule(sched);
  // Only the schedule is replaced inside the update, so the other settings in the record pass
  // through unchanged.
  Error err = UpdateSiteSettings([&](Config& c) {
    c.reindex_schedule = sched;
    return Error();
  });
  if (err) return writeSaveFailure(w, r, "[reindex-schedule] save", err, 500, "save failed: " + err.message());
  writeOK(w, ScheduleJson(sched), "saved");
}

}  // namespace lm
