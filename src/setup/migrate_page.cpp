// The migration wizard page "/admin/database-migrate": what it shows, and
// the form it posts (connect, run, reset, switch).
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/brand.h"
#include "config/config.h"
#include "config/i18n.h"
#include "core/strings.h"
#include "http/request_context.h"
#include "http/url.h"
#include "index/reindex_job.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "setup/handlers.h"
#include "setup/migrate_web.h"

namespace lm {

namespace {

// Serves the wizard page for a GET and carries out its form for a POST. Rendering runs through
// RenderPage, which has fillMigrationWizardExtra gather the health of both databases, the saved
// session and the source's row counts into the template data. A POST is dispatched on its
// "action"; success ends in a redirect back to the page, while a failed connect, run or switch
// renders the page again with the error. The session stored by a connect is the state that ties
// the requests together, so connect comes before the steps that RunMigrateStep executes.
constexpr const char* kPage = "/admin/database-migrate";

// The match is exact and case-sensitive: "on" passes, while "True", " 1" or a missing value counts
// as not ticked.
bool FormTrue(const std::string& v) { return v == "1" || v == "true" || v == "on"; }

// The side becomes part of each key, so "mysql" yields "health_mysql_ok", "health_mysql_ready" and
// so on; the template must use the same names.
void SetHealth(TemplateData& td, const char* side, const EndpointHealth& h) {
  std::string p = std::string("health_") + side;
  td.Extra[p + "_ok"] = h.ok;
  td.Extra[p + "_ready"] = h.ready;
  td.Extra[p + "_ready_msg"] = h.ready_message;
  td.Extra[p + "_msg"] = h.message;
  td.Extra[p + "_detail"] = h.detail;
}

// The endpoint values the page starts from: the configuration's, with the
// session's laid over them.
struct PageParams {
  std::string sqlite_path, host = "127.0.0.1", port = "3306", user, database, prefix = "lm_";
  std::string charset = "utf8mb4", collation = "utf8mb4_unicode_ci";
};

// Lays three layers over each other: the defaults of PageParams, then the configuration, then the
// session. Either pointer may be null, and its layer is then skipped.
PageParams ParamsFrom(const ConfigPtr& cfg, const DBMigrateSession* s) {
  PageParams p;
  p.sqlite_path = DefaultSQLitePath();
  if (cfg) {
    DatabaseConfig d = cfg->database;
    NormalizeDatabaseConfig(d);
    if (!Trim(d.sqlite3.database).empty()) p.sqlite_path = Trim(d.sqlite3.database);
    p.host = d.mysql.host;
    p.port = d.mysql.port;
    p.user = d.mysql.user;
    p.database = d.mysql.database;
    p.prefix = d.prefix;
    p.charset = d.mysql.charset;
    p.collation = d.mysql.collation;
  }
  if (s) {
    // Unlike the fields below, the session's path is taken even when it is empty.
    p.sqlite_path = s->SqlitePath;
    // Host, port, user and database move as one group, so the page never shows the session's host
    // with the configured user. The prefix, charset and collation are each overridden on their
    // own.
    if (!s->Params.Host.empty()) {
      p.host = s->Params.Host;
      p.port = s->Params.Port;
      p.user = s->Params.User;
      p.database = s->Params.Database;
    }
    if (!s->Params.Prefix.empty()) p.prefix = s->Params.Prefix;
    if (!s->Params.Charset.empty()) p.charset = s->Params.Charset;
    if (!s->Params.Collation.empty()) p.collation = s->Params.Collation;
  }
  return p;
}

// The source's rows per step, counted only where they already exist: the
// page creates no database and no file.
Json SourceCounts(const ConfigPtr& cfg, const std::string& direction, const PageParams& p) {
  MySQLDBConfig m;
  if (cfg) {
    DatabaseConfig d = cfg->database;
    NormalizeDatabaseConfig(d);
    m = d.mysql;
  }
  // With an empty host the configured endpoint stays whole, its password included.
  if (!p.host.empty()) {
    m.host = p.host;
    m.port = p.port;
    m.user = p.user;
    m.database = p.database;
    // The password of that account, never the configured one for another.
    SQLiteToMySQLParams account;
    account.Host = p.host;
    account.Port = p.port;
    account.User = p.user;
    // An account without a known password is tried with an empty one; the page still renders if
    // that fails.
    m.password = cfg ? migrateMySQLPassword(account, *cfg).value_or("") : "";
  }
  m.charset = p.charset;
  m.collation = p.collation;
  // A failed count leaves the object empty, and the caller then shows 0 for each step.
  auto stats = CategoryStatsForDirection(direction, p.sqlite_path, p.prefix, m);
  Json out = Json::object();
  if (stats.ok())
    for (const auto& [k, v] : stats.value) out[k] = v;
  return out;
}

// The order matters here: "url_direction" has to be set before fillMigrationWizardExtra reads it
// back, and the typed form values are written after it so that they replace the ones it took from
// the configuration or session.
void RenderPage(http::Response& w, const http::Request& r, const std::string& url_direction, const std::string& step,
                bool auto_run, const std::string& error, int status = 200) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.db_migrate");
  td.AdminActive = "database-migrate";
  attachAdminPageShell(r, td);
  td.Extra["url_direction"] = url_direction;
  td.Extra["switched"] = r.QueryValue("switched") == "1";
  fillMigrationWizardExtra(td, step, auto_run, error);
  if (r.method == "POST") {
    // A refused connect shows the form as it was typed (the password aside).
    MigrateForm f(r);
    if (Trim(f.Get("action")) == "connect") {
      // Fields left blank overwrite too, so the form comes back as it was sent rather than
      // refilled with stored values.
      for (const char* k : {"host", "port", "user", "database", "prefix", "charset", "collation"})
        td.Extra[std::string("params_") + k] = Trim(f.Get(k));
      td.Extra["sqlite_path"] = Trim(f.Get("sqlite_path"));
    }
  }
  RenderTemplateRWithStatus(w, r, "admin_migration.html", status, std::move(td));
}

// Status 303 makes the browser fetch the page with GET, so a reload does not post the form again.
// The query is appended as it is and must bring its own "?".
void Redirect(http::Response& w, const http::Request& r, const std::string& query) {
  http::Redirect(w, r, std::string(kPage) + query, 303);
}

// Both confirmations are checked before anything is saved. Blank fields are then filled from the
// configuration as far as the direction allows, the session is saved, and the browser is sent to
// the second step with "run=1", which lets that step start by itself.
void PostConnect(http::Response& w, const http::Request& r, const MigrateForm& f) {
  const std::string direction = NormalizeMigrateDirection(f.Get("direction"));
  const std::string lang = http::Context(r).lang;
  if (!FormTrue(f.Get("confirm"))) {
    return renderMigrationError(w, r, "connect", TLang(lang, "admin.db_migrate_confirm_required"));
  }
  if (!FormTrue(f.Get("overwrite_ack"))) {
    return renderMigrationError(w, r, "connect", TLang(lang, "admin.db_migrate_overwrite_ack_required"));
  }
  SQLiteToMySQLParams p;
  p.Host = Trim(f.Get("host"));
  p.Port = Trim(f.Get("port"));
  p.User = Trim(f.Get("user"));
  // The password is the one field not trimmed, since spaces at its ends may belong to it.
  p.Password = f.Get("password");
  p.Database = Trim(f.Get("database"));
  p.Prefix = Trim(f.Get("prefix"));
  p.Charset = Trim(f.Get("charset"));
  p.Collation = Trim(f.Get("collation"));
  std::string path = Trim(f.Get("sqlite_path"));
  if (ConfigPtr cfg = GetConfig()) {
    DatabaseConfig d = cfg->database;
    NormalizeDatabaseConfig(d);
    if (path.empty()) path = Trim(d.sqlite3.database).empty() ? DefaultSQLitePath() : Trim(d.sqlite3.database);
    if (p.Prefix.empty()) p.Prefix = d.prefix;
    // Only when MySQL is the source do blank connection fields fall back to the configured ones.
    // As a target, its blanks reach SaveMigrateConnect unchanged, so the configured database is
    // not silently picked to be written to.
    if (direction == kMySQLToSQLite) {
      const MySQLDBConfig& m = d.mysql;
      // Host, port and user must be settled before the password lookup below, which is made for
      // the resulting account.
      if (p.Host.empty()) p.Host = m.host;
      if (p.Port.empty()) p.Port = m.port;
      if (p.User.empty()) p.User = m.user;
      if (p.Database.empty()) p.Database = m.database;
      // The stored password answers for the stored account only, never for
      // a host, port or user the form chose.
      if (p.Password.empty()) p.Password = configuredMySQLPassword(*cfg, p.Host, p.Port, p.User).value_or("");
    }
  }
  auto saved = SaveMigrateConnect(path, direction, p);
  if (saved.err) {
    const std::string& why = saved.err.message();
    // The status is chosen by comparing the message text with the two constants, so an error that
    // wraps either text would fall through to 200.
    const int status = why == kMigrationRunning ? 409 : why == kMigrateTargetIsLive ? 400 : 200;
    return renderMigrationError(w, r, "connect", migrateErrorText(lang, saved.err), status);
  }
  writeAdminLog(r, "db-migrate:connect:" + direction);
  Redirect(w, r, "?step=" + http::QueryEscape(MigrateSteps()[1].ID) + "&run=1");
}

// Runs one step within the request and then redirects to the next without "run=1", so the next
// step waits to be started. "connect" has nothing to run here, as its work is done by PostConnect.
void PostRun(http::Response& w, const http::Request& r, const std::string& step) {
  if (step == "connect") return Redirect(w, r, "?step=connect");
  MigrateStepRun run = RunMigrateStep(step);
  if (run.err) {
    writeAdminLog(r, "db-migrate:error:" + step);
    // The error recorded in the session is preferred; the translated one serves when there is no
    // session or nothing was recorded.
    bool recorded = run.session && !run.session->LastError.empty();
    return renderMigrationError(w, r, step,
                                recorded ? run.session->LastError : migrateErrorText(http::Context(r).lang, run.err));
  }
  writeAdminLog(r, "db-migrate:step:" + step);
  const int at = migrateStepIndex(step);
  // With eight steps, index 7 gives 8 >= 8 and goes to the finished page, while index 6 goes on to
  // step 7.
  if (at + 1 >= static_cast<int>(MigrateSteps().size())) return Redirect(w, r, "?step=finalize&done=1");
  Redirect(w, r, "?step=" + http::QueryEscape(MigrateSteps()[at + 1].ID));
}

void PostSwitch(http::Response& w, const http::Request& r, const std::string& active) {
  if (Error err = switchActiveDatabaseBetweenSteps(active)) return renderMigrationError(w, r, "connect", err.message());
  writeAdminLog(r, "db-migrate:switch:" + active);
  Redirect(w, r, "?step=connect&switched=1");
}

// The switch to the session's target: none on the engine's card until
// "finalize" (the target lacks rows until then); afterwards a target of the
// live engine (another file or database) is offered beside the result,
// since that card shows the live one.
void SetSwitchToTarget(TemplateData& td, const ConfigPtr& cfg, const DBMigrateSession& s, const std::string& active) {
  const std::string target = migrateTargetType(s);
  const bool finalized = s.HasCompleted("finalize");
  // This overwrites the value fillMigrationWizardExtra took from the health probe, so the call has
  // to come after it.
  if (!finalized) td.Extra[target == "mysql" ? "can_switch_mysql" : "can_switch_sqlite"] = false;
  td.Extra["can_switch_target"] = false;
  // When the target is the other engine, that engine's own card already offers the switch.
  if (!finalized || !cfg || target != active) return;
  // The session's endpoint is written into a copy, so the probe below tests that target while the
  // live configuration stays as it is.
  Config c = *cfg;
  NormalizeDatabaseConfig(c.database);
  if (migrateTargetIsLive(target, s.Params, s.SqlitePath, c)) return;
  if (target == "mysql") {
    const SQLiteToMySQLParams& p = s.Params;
    auto password = migrateMySQLPassword(p, c);
    if (!password) return;
    MySQLDBConfig& m = c.database.mysql;
    m.host = p.Host;
    m.port = p.Port;
    m.user = p.User;
    m.password = *password;
    m.database = p.Database;
    m.charset = p.Charset;
    m.collation = p.Collation;
  } else {
    c.database.sqlite3.database = s.SqlitePath;
  }
  DualDBHealth health = ProbeDualDBHealth(&c, ProbeMySQL::kExistingOnly);
  const EndpointHealth& side = target == "mysql" ? health.mysql : health.sqlite3;
  td.Extra["can_switch_target"] = side.ok && side.ready;
  td.Extra["switch_target"] = target;
  td.Extra["switch_target_name"] = side.label + " " + side.detail;
}

}  // namespace

// Expects td.Lang to be set, and "url_direction" as well when there is no session to give the
// direction.
void fillMigrationWizardExtra(TemplateData& td, std::string_view step_in, bool auto_run, std::string_view error) {
  const std::string step = migrateShownStep(step_in);
  const int index = migrateStepIndex(step);
  const auto& steps = MigrateSteps();
  const int total = static_cast<int>(steps.size());
  td.Extra["step"] = step;
  td.Extra["auto"] = auto_run;
  td.Extra["error"] = std::string(error);
  td.Extra["done"] = false;

  ConfigPtr cfg = GetConfig();
  DualDBHealth health = ProbeDualDBHealth(cfg.get(), ProbeMySQL::kExistingOnly);
  const bool reindex = IsReindexJobRunning();
  td.Extra["health"] = health.ToJson();
  td.Extra["health_active"] = health.active;
  SetHealth(td, "sqlite", health.sqlite3);
  SetHealth(td, "mysql", health.mysql);
  td.Extra["can_switch_sqlite"] = health.sqlite3.ok && health.sqlite3.ready;
  td.Extra["can_switch_mysql"] = health.mysql.ok && health.mysql.ready;
  td.Extra["reindex_running"] = reindex;
  td.Extra["can_sync"] = health.can_sync;
  td.Extra["sync_block_reason"] = FormatSyncBlockReason(td.Lang, health.sync_block_reason);
  td.Extra["mysql_configured"] = health.mysql_configured;
  std::string db_type = "sqlite3";
  if (cfg) {
    DatabaseConfig d = cfg->database;
    NormalizeDatabaseConfig(d);
    db_type = d.ActiveDatabaseType();
  }
  td.Extra["db_type"] = db_type;

  // A running step holds the session lock for its whole run: its own record
  // of the session stands in, so the page (a refused connect included)
  // answers without waiting for it.
  std::optional<MigrateLiveProgress> live = RunningMigrateStep();
  auto loaded = live && live->session ? Result<std::optional<DBMigrateSession>>(live->session)
                                      : LoadDBMigrateSession();
  // A session that fails to load is treated as none. The pointer reaches into "loaded", which must
  // therefore outlive every use of s.
  const DBMigrateSession* s = loaded.ok() && loaded.value ? &*loaded.value : nullptr;
  const PageParams p = ParamsFrom(cfg, s);
  td.Extra["sqlite_path"] = p.sqlite_path;
  td.Extra["params_host"] = p.host;
  td.Extra["params_port"] = p.port;
  td.Extra["params_user"] = p.user;
  td.Extra["params_database"] = p.database;
  td.Extra["params_prefix"] = p.prefix;
  td.Extra["params_charset"] = p.charset;
  td.Extra["params_collation"] = p.collation;
  td.Extra["charsets"] = migrateCharsets();
  td.Extra["collations"] = migrateCollations();
  td.Extra["has_session"] = s != nullptr;
  if (s) {
    td.Extra["session_total_rows"] = s->TotalRows;
    td.Extra["session_last_message"] = s->LastMessage;
    td.Extra["session_last_error"] = s->LastError;
    td.Extra["session_config_updated"] = s->ConfigUpdated;
    if (step == "finalize" && s->HasCompleted("finalize")) td.Extra["done"] = true;
    SetSwitchToTarget(td, cfg, *s, health.active);
  }

  // A session's direction wins over the one in the URL, which counts only before a connect.
  const std::string direction = NormalizeMigrateDirection(
      s ? s->Direction : json::AsString(td.Extra->value("url_direction", Json(""))));
  const bool from_mysql = direction == kMySQLToSQLite;
  td.Extra["migrate_direction"] = direction;
  td.Extra["dir_sqlite_to_mysql"] = !from_mysql;
  td.Extra["dir_mysql_to_sqlite"] = from_mysql;
  const EndpointHealth& source = from_mysql ? health.mysql : health.sqlite3;
  td.Extra["can_start"] = source.ok && source.ready && !reindex;

  Json counts = SourceCounts(cfg, direction, p);
  Json list = migrateStepList(td.Lang, step, s, false);
  // A step without a count gets 0. The loop must finish before counts is moved away below.
  for (Json& e : list) e["row_count"] = counts.value(e["id"].get<std::string>(), int64_t{0});
  td.Extra["category_stats"] = std::move(counts);
  td.Extra["steps"] = std::move(list);

  const bool step_done = s && s->HasCompleted(step);
  td.Extra["step_index"] = index + 1;
  td.Extra["step_total"] = total;
  // Integer division rounds down: at index 2 of 8 the bar shows 25 before the step is completed
  // and 37 after.
  td.Extra["step_percent"] = (step_done ? index + 1 : index) * 100 / total;
  td.Extra["step_label"] = TLang(td.Lang, "admin.db_migrate_step_" + step);
  td.Extra["next_step"] = index + 1 < total ? steps[index + 1].ID : "";
  td.Extra["prev_step"] = index > 0 ? steps[index - 1].ID : "";
  // From MySQL it is enough that the source answers; towards MySQL the health probe's can_sync
  // decides.
  const bool clear = from_mysql ? health.mysql.ok : health.can_sync;
  const bool need_run = step != "connect" && s && !step_done && clear;
  // An error on display holds back the automatic start, so a failing step does not repeat itself
  // on each render.
  const bool run_now = auto_run && need_run && error.empty();
  td.Extra["need_run"] = need_run;
  td.Extra["auto_run"] = run_now;
  td.Extra["ajax_run"] = run_now;
}

// The form's direction is used unless it normalises to SQLite to MySQL and the URL names one,
// which then decides. Automatic running is always off here.
void renderMigrationError(http::Response& w, const http::Request& r, std::string_view step, std::string_view text,
                          int status) {
  std::string direction = NormalizeMigrateDirection(r.FormValue("direction"));
  if (direction == kSQLiteToMySQL && !Trim(r.QueryValue("direction")).empty()) {
    direction = NormalizeMigrateDirection(r.QueryValue("direction"));
  }
  RenderPage(w, r, direction, std::string(step), false, std::string(text), status);
}

// The permission check comes before any form value is acted on. An unknown action changes nothing
// and leads back to "connect".
void handleAdminMigrationPOST(http::Response& w, const http::Request& r) {
  if (!requireDatabaseMigrate(w, r)) return;
  MigrateForm form(r);
  const std::string action = Trim(form.Get("action"));
  const std::string step = migrateShownStep(form.Get("step"));
  if (action == "connect") return PostConnect(w, r, form);
  if (action == "run") return PostRun(w, r, step);
  if (action == "switch") return PostSwitch(w, r, Trim(form.Get("active")));
  if (action == "reset") {
    ClearDBMigrateSession();
    writeAdminLog(r, "db-migrate:reset");
    return Redirect(w, r, "?step=connect");
  }
  Redirect(w, r, "?step=connect");
}

void renderAdminMigration(http::Response& w, const http::Request& r) {
  if (r.method == "POST") return handleAdminMigrationPOST(w, r);
  // Either parameter asks for an automatic run; fillMigrationWizardExtra still decides whether the
  // step needs one.
  const bool auto_run = r.QueryValue("auto") == "1" || r.QueryValue("run") == "1";
  RenderPage(w, r, NormalizeMigrateDirection(r.QueryValue("direction")), Trim(r.QueryValue("step")), auto_run, "");
}

}  // namespace lm
