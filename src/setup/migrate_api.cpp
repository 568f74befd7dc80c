// The migration gate and the two JSON endpoints the wizard page drives:
// "/api/admin/database/migrate" and "/api/admin/database/migrate/progress".
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/config.h"
#include "config/i18n.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "index/reindex_job.h"
#include "setup/handlers.h"
#include "setup/migrate_web.h"
#include "store/permissions.h"

namespace lm {

namespace {

// Checked against the live database by requireDatabaseMigrate and against the source by
// authorizeDatabaseMigrateFromSource, so both paths ask for the same right.
constexpr const char* kPerm = "database.migrate";

bool IsAPIPath(const http::Request& r) { return StartsWith(r.path, "/api/"); }

Json StepsTable() {
  Json list = Json::array();
  for (const MigrateStepDef& s : MigrateSteps()) {
    Json e = Json::object();
    e["ID"] = s.ID;
    // A step that moves no tables sends null here, not an empty array, so a reader must test for
    // null before looping.
    e["Tables"] = s.Tables.empty() ? Json(nullptr) : Json(s.Tables);
    list.push_back(std::move(e));
  }
  return list;
}

// Gives a running step and a saved session the same shape, so the page can read either answer
// alike; the caller adds "current" for a running one. The idle answer is built apart and has none
// of the session fields.
Json ProgressData(const DBMigrateSession& s, const std::string& status, const DualDBHealth& health) {
  Json d = Json::object();
  d["status"] = status;
  d["completed"] = s.Completed;
  d["last_step"] = s.LastStep;
  d["message"] = s.LastMessage;
  d["total_rows"] = s.TotalRows;
  d["requires_restart"] = false;
  d["config_updated"] = s.ConfigUpdated;
  d["health"] = health.ToJson();
  return d;
}

// A refused switch returns before the log line, so the admin log names completed switches. The
// answer is a new preflight, taken after the switch, so the page sees the engine now active.
void Switch(http::Response& w, const http::Request& r, const std::string& active) {
  if (Error err = switchActiveDatabaseBetweenSteps(active)) return writeErr(w, 400, err.message());
  writeAdminLog(r, "db-migrate:switch:" + active);
  writeOK(w, migrationPreflight(http::Context(r).lang), "switched");
}

void RunStep(http::Response& w, const http::Request& r, const std::string& step) {
  // Refuses an unknown name, whose index is negative, and also index 0, the first step of the
  // list: that one cannot be run through this path.
  if (migrateStepIndex(step) <= 0) return writeErr(w, 400, "invalid step");
  MigrateStepRun run = RunMigrateStep(step);
  if (run.err) {
    writeAdminLog(r, "db-migrate:error:" + step);
    // The error recorded in the session is preferred; the translated text of run.err serves when
    // there is no session or it recorded nothing.
    bool recorded = run.session && !run.session->LastError.empty();
    return writeErr(w, 400, recorded ? run.session->LastError : migrateErrorText(http::Context(r).lang, run.err));
  }
  writeAdminLog(r, "db-migrate:step:" + step);
  writeOK(w, buildMigrateStepPayload(r, step, run.session ? &*run.session : nullptr), "ok");
}

}  // namespace

MigrateForm::MigrateForm(const http::Request& r) : r_(r) {
  // The header is lowercased and searched, not compared whole, so "Application/JSON;
  // charset=utf-8" counts as JSON. For other types body_ stays unset, and that is what sends Get
  // to the form values.
  if (!Contains(ToLowerASCII(r.header.Get("Content-Type")), "application/json")) return;
  // What decodes counts; a broken body reads as no fields.
  auto doc = json::Parse(r.body);
  body_ = doc.ok() && doc.value.is_object() ? doc.value : Json::object();
}

// Once the request is declared JSON, a key missing from the body reads as "" and is not looked up
// among the form values.
std::string MigrateForm::Get(std::string_view key) const {
  if (!body_) return r_.FormValue(key);
  const Json* v = json::Find(*body_, key);
  return v ? json::AsString(*v) : "";
}

std::optional<AdminRow> authorizeDatabaseMigrateFromSource(const http::Request& r) {
  // While a step runs its own record holds the session, so the progress
  // polls of the step's administrator need not wait for it.
  std::optional<DBMigrateSession> session;
  if (auto live = RunningMigrateStep()) session = live->session;
  // Also reached when a step is running but its record carries no session.
  if (!session) {
    auto loaded = LoadDBMigrateSession();
    if (loaded.err || !loaded.value) return std::nullopt;
    session = std::move(loaded.value);
  }
  const DBMigrateSession& s = *session;
  // The source may vouch for an administrator only from the end of "prepare" until "finalize" is
  // completed. Outside that span the live database alone decides.
  if (!s.HasCompleted("prepare") || s.HasCompleted("finalize")) return std::nullopt;
  auto cookies = validateAuthCookies(r);
  if (!cookies) return std::nullopt;
  auto source = OpenMigrateSourceDB(&s);
  if (source.err) return std::nullopt;
  std::optional<AdminRow> admin = getAdminFromDB(source.value.get(), *cookies);
  // The permission is read from the source too, as the live tables may be empty at this point.
  if (admin && !CanOnDB(source.value, admin->id, kPerm)) admin.reset();
  (void)source.value->Close();
  return admin;
}

// On false the response is already written, so the caller must return without adding to it.
bool requireDatabaseMigrate(http::Response& w, const http::Request& r) {
  // An administrator the live database knows but who lacks the permission is refused here; the
  // source is not asked for a second opinion.
  if (auto admin = GetCurrentAdmin(r)) {
    if (Can(admin->id, kPerm)) return true;
    if (IsAPIPath(r)) {
      writeErr(w, 403, TLang(http::Context(r).lang, "admin.forbidden"));
    } else {
      writeForbiddenHTML(w, r);
    }
    return false;
  }
  // The live database may be the target being emptied and refilled: its
  // administrators are then confirmed by the source.
  if (authorizeDatabaseMigrateFromSource(r)) return true;
  if (IsAPIPath(r)) {
    writeErr(w, 401, "unauthorized");
  } else {
    http::Redirect(w, r, "/admin/login", 302);
  }
  return false;
}

std::string migrateShownStep(std::string_view id) {
  return migrateStepIndex(Trim(id)) < 0 ? "connect" : Trim(id);
}

Json migrateStepList(std::string_view lang, std::string_view active, const DBMigrateSession* s, bool all_done) {
  Json list = Json::array();
  const auto& steps = MigrateSteps();
  for (size_t i = 0; i < steps.size(); ++i) {
    const MigrateStepDef& def = steps[i];
    Json e = Json::object();
    e["id"] = def.ID;
    e["index"] = static_cast<int64_t>(i + 1);
    e["label"] = TLang(lang, "admin.db_migrate_step_" + def.ID);
    e["tables"] = Join(def.Tables, ", ");
    // Once all is done no step is shown as active, even if its id equals the one passed in.
    e["active"] = def.ID == active && !all_done;
    // "finalize" counts as done with all_done even when s is null or does not list it yet.
    e["done"] = (s && s->HasCompleted(def.ID)) || (all_done && def.ID == "finalize");
    list.push_back(std::move(e));
  }
  return list;
}

Json migrationPreflight(std::string_view lang) {
  ConfigPtr cfg = GetConfig();
  DualDBHealth health = ProbeDualDBHealth(cfg.get(), ProbeMySQL::kExistingOnly);
  // Read once, so "can_sync" and "reindex_running" cannot disagree within one answer.
  const bool reindex = IsReindexJobRunning();
  Json d = Json::object();
  d["mode"] = "step_wizard";
  d["health"] = health.ToJson();
  d["can_sync"] = health.can_sync && !reindex;
  d["can_switch_sqlite"] = health.sqlite3.ok && health.sqlite3.ready;
  d["can_switch_mysql"] = health.mysql.ok && health.mysql.ready;
  d["reindex_running"] = reindex;
  d["sync_block_reason"] = FormatSyncBlockReason(lang, health.sync_block_reason);
  d["steps"] = StepsTable();
  d["active"] = health.active;
  if (cfg) {
    DatabaseConfig db = cfg->database;
    NormalizeDatabaseConfig(db);
    const std::string path = Trim(db.sqlite3.database);
    d["prefix"] = db.prefix;
    d["sqlite_path"] = path;
    // Counting opens the file, so it waits for a good probe. If counting fails the key is left out
    // and the rest of the answer still goes out.
    if (health.sqlite3.ok) {
      if (auto stats = CategoryStats(path, db.prefix); stats.ok()) d["category_stats"] = stats.value;
    }
  }
  if (auto loaded = LoadDBMigrateSession(); loaded.ok() && loaded.value) {
    const DBMigrateSession& s = *loaded.value;
    d["session"] = {{"completed", s.Completed},
                    {"total_rows", s.TotalRows},
                    {"last_step", s.LastStep},
                    {"config_updated", s.ConfigUpdated}};
    // The switch to the session's target waits for "finalize".
    if (!s.HasCompleted("finalize")) {
      // Overrides the probe's result: with a session going from SQLite to MySQL,
      // "can_switch_mysql" turns false even if that server is reachable and ready.
      d[migrateTargetType(s) == "mysql" ? "can_switch_mysql" : "can_switch_sqlite"] = false;
    }
  }
  return d;
}

Json buildMigrateStepPayload(const http::Request& r, std::string_view step_run, const DBMigrateSession* s) {
  const auto& steps = MigrateSteps();
  const int ran = migrateStepIndex(step_run);
  // The last step has no successor, and neither has an unknown one (index -1); both leave next
  // empty, which makes done true below.
  const std::string next = ran >= 0 && ran + 1 < static_cast<int>(steps.size()) ? steps[ran + 1].ID : "";
  const bool done = next.empty() || (s && s->HasCompleted("finalize"));
  const std::string shown = done ? "finalize" : next;
  const int pos = migrateStepIndex(shown);
  const int total = static_cast<int>(steps.size());
  const std::string lang = http::Context(r).lang;
  Json d = Json::object();
  d["step"] = shown;
  d["next_step"] = next;
  d["done"] = done;
  d["message"] = s ? s->LastMessage : "";
  d["total_rows"] = s ? s->TotalRows : 0;
  d["completed"] = s ? Json(s->Completed) : Json::array();
  d["step_index"] = pos + 1;
  d["step_total"] = total;
  // Counts the steps before the shown one, rounded down: at index 3 of 8 it is 300 / 8 = 37. The
  // last index would give 87, hence the fixed 100 when done.
  d["step_percent"] = done ? 100 : pos * 100 / total;
  d["step_label"] = TLang(lang, "admin.db_migrate_step_" + shown);
  d["steps"] = migrateStepList(lang, shown, s, done);
  return d;
}

void HandleAdminDatabaseMigrateAPI(http::Response& w, const http::Request& r) {
  if (!requireDatabaseMigrate(w, r)) return;
  if (r.method == "GET") return writeOK(w, migrationPreflight(http::Context(r).lang), "ok");
  if (r.method != "POST") return writeErr(w, 405, "GET/POST only");
  MigrateForm form(r);
  const std::string action = Trim(form.Get("action"));
  // A missing action means "run", even if "active" is sent along. An unrecognised step name
  // reaches RunStep as "connect".
  if (action.empty() || action == "run") return RunStep(w, r, migrateShownStep(form.Get("step")));
  const std::string active = Trim(form.Get("active"));
  // A request with "active" and some other action is still taken as a switch.
  if (action == "switch" || !active.empty()) return Switch(w, r, active);
  writeErr(w, 400, "unknown action");
}

void HandleAdminDatabaseMigrateProgressAPI(http::Response& w, const http::Request& r) {
  if (!requireDatabaseMigrate(w, r)) return;
  if (r.method != "GET") return writeErr(w, 405, "GET only");
  // A running step holds the session lock for its whole run: what it is
  // doing is read from its own record instead of waiting for it.
  if (auto live = RunningMigrateStep(); live && live->session) {
    Json d = ProgressData(*live->session, "running", live->health);
    d["current"] = live->ToJson();
    return writeOK(w, d, "running");
  }
  auto loaded = LoadDBMigrateSession();
  if (loaded.err) return writeErr(w, 500, loaded.err.message());
  ConfigPtr cfg = GetConfig();
  DualDBHealth health = ProbeDualDBHealth(cfg.get(), ProbeMySQL::kExistingOnly);
  if (!loaded.value) {
    Json d = Json::object();
    d["status"] = "idle";
    d["health"] = health.ToJson();
    return writeOK(w, d, "idle");
  }
  const DBMigrateSession& s = *loaded.value;
  // "running" also covers the pauses between steps, since a saved session without a final
  // "finalize" gets it. The empty test must come first because back() on an empty list is
  // undefined.
  const std::string status = !s.Completed.empty() && s.Completed.back() == "finalize" ? "done" : "running";
  writeOK(w, ProgressData(s, status, health), status);
}

}  // namespace lm
