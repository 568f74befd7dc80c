// The eight migration steps and the runner of every step after connect.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "index/indexer.h"
#include "index/reindex_job.h"
#include "setup/migrate.h"
#include "setup/migrate_internal.h"
#include "site/page_cache.h"
#include "site/rank.h"
#include "store/announcements.h"
#include "store/migrations.h"
#include "store/permissions.h"
#include "store/schema.h"

namespace lm {

namespace {

std::mutex g_live_mu;  // guards g_live
MigrateLiveProgress g_live;

// The live record of the step this thread runs, cleared when it ends.
class LiveStep {
 public:
  LiveStep(const std::string& step, const DBMigrateSession& s, const DualDBHealth& health) {
    std::lock_guard lock(g_live_mu);
    g_live = MigrateLiveProgress{};
    g_live.running = true;
    g_live.step = step;
    g_live.session = s;
    g_live.health = health;
  }
  ~LiveStep() {
    std::lock_guard lock(g_live_mu);
    g_live = MigrateLiveProgress{};
  }
  static void Total(int64_t rows) {
    std::lock_guard lock(g_live_mu);
    g_live.rows_total = rows;
  }
  static void Table(const std::string& table) {
    std::lock_guard lock(g_live_mu);
    g_live.table = table;
  }
  static void Rows(int64_t delta) {
    std::lock_guard lock(g_live_mu);
    g_live.rows_done += delta;
  }
};

// No reindex job starts while a step copies; released on every way out.
class ReindexHoldGuard {
 public:
  bool Acquire() { return held_ = AcquireReindexHold(); }
  ~ReindexHoldGuard() {
    if (held_) ReleaseReindexHold();
  }

 private:
  bool held_ = false;
};

constexpr const char* kReindexRunning = "reindex job is running; wait until it finishes";

// Prepare, finalize and the switch drop the pages kept and every model
// they are made from: nothing built before survives a change of what the
// site may read.
void DropKeptSite() {
  InvalidateAdminACL(0);
  ClearPageCache();
  invalidateProjectEngageTotals();
  InvalidateAnnouncementsNav();  // read again from the live database
  BumpContentGeneration();
}

#ifdef LUMERET_TEST_HOOKS
// Keeps a running step at its start while the file named by
// LUMERET_TEST_MIGRATE_HOLD_FILE exists (30 s at most): a test acts while
// a step runs.
void HoldStepForTest(const std::string& step) {
  const char* file = std::getenv("LUMERET_TEST_MIGRATE_HOLD_FILE");
  if (!file || !*file || !fs::Exists(file)) return;
  Logf("[migrate] step {} held by the test", step);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::Exists(file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
#else
void HoldStepForTest(const std::string&) {}
#endif

struct StepResult {
  int64_t rows = 0;
  std::string message;
  Error err;  // the text recorded in the session
};

// The source's rows of the step's tables, for the progress bar.
void CountStepRows(Database& source, const MigrateStepDef& def) {
  auto counts = tableStatsFromDB(source);
  if (counts.err) return;
  int64_t total = 0;
  for (const std::string& t : def.Tables) total += counts.value[t];
  LiveStep::Total(total);
}

StepResult Prepare(const DBMigrateSession& s, const Config& cfg, const DatabasePtr& target) {
  StepResult out;
  const bool mysql = !s.FromMySQL();
  if (mysql) {
    const SQLiteToMySQLParams& p = s.Params;
    auto password = migrateMySQLPasswordOrError(p, cfg);
    auto ensured = password.err ? Result<bool>(password.err)
                                : EnsureMySQLDatabaseExists(p.Host, p.Port, p.User, password.value, p.Database,
                                                            p.Charset, p.Collation, 10, 5);
    if (ensured.err) {
      out.err = Error::Wrap("ensure database", ensured.err);
      return out;
    }
  }
  if (Error err = ApplyInstallSchema(target, mysql ? "mysql" : "sqlite3")) {
    out.err = migrateStatementError("schema", err);
    return out;
  }
  EnsureSchema(target);
  if (Error err = EnsureSchemaMigrationsLedger(target)) {
    out.err = migrateStatementError("schema", err);
    return out;
  }
  // A table left from something else keeps its shape through CREATE TABLE
  // IF NOT EXISTS; found here, not at the copy that would trip over it.
  if (Error err = checkMigrateTargetShape(*target, s, cfg)) {
    out.err = err;
    return out;
  }
  if (Error err = mysql ? truncateMySQLTables(*target) : truncateSQLiteTables(*target)) {
    out.err = err;
    return out;
  }
  out.message = mysql ? "MySQL schema ready; tables truncated (full overwrite)"
                      : "SQLite schema ready; tables cleared (full overwrite)";
  return out;
}

StepResult Finalize(const DBMigrateSession& s, const Config& cfg, Database& target) {
  StepResult out;
  const bool mysql = !s.FromMySQL();
  if (mysql) {
    for (const std::string& t : autoIncrementTables()) {
      // A counter left behind only wastes ids: MySQL also moves it past
      // every id inserted.
      if (Error err = resetMySQLAutoIncrement(target, t)) Logf("[migrate] auto-increment {}: {}", t, err.message());
    }
  }
  // The block of the live engine waits for the switch (see connect).
  if (cfg.database.ActiveDatabaseType() != "mysql") {
    const SQLiteToMySQLParams& p = s.Params;
    auto password = migrateMySQLPasswordOrError(p, cfg);
    Error err = password.err ? password.err
                             : ApplyMySQLEndpointToConfig("", p.Host, p.Port, p.User, password.value, p.Database,
                                                          p.Charset, p.Collation, 10, 5);
    if (err) {
      out.err = Error::Wrap("save config", err);
      return out;
    }
  }
  out.message = mysql ? fmt::format(
                            "mysql endpoint saved alongside sqlite3; total rows {}; switch only when MySQL is login-ready",
                            s.TotalRows)
                      : fmt::format(
                            "sqlite3 target updated; total rows {}; switch only when SQLite is login-ready",
                            s.TotalRows);
  return out;
}

StepResult CopyStep(const MigrateStepDef& def, Database& source, Database& target) {
  StepResult out;
  const bool mysql = target.Kind() == DBKind::kMySQL;
  for (auto it = def.Tables.rbegin(); it != def.Tables.rend(); ++it) {
    if (Error err = clearMigrateTable(target, *it)) {
      out.err = migrateStatementError("clear " + *it, err);
      return out;
    }
  }
  for (const std::string& table : def.Tables) {
    LiveStep::Table(table);
    auto copied = copyTableRows(source, target, table, &LiveStep::Rows);
    if (copied.err) {
      out.err = migrateStatementError(table, copied.err);
      return out;
    }
    out.rows += copied.value;
  }
  if (!mysql && def.ID == "entries") {
    // The SQLite search reads its own full-text table, which MySQL has no
    // counterpart of: it is written from the entries just copied.
    LiveStep::Table("entries_fts");
    auto tx = target.Begin();
    Result<int64_t> fts = tx.err ? Result<int64_t>(tx.err) : RebuildEntriesFTS(*tx.value, target.Prefix());
    if (!fts.err) fts.err = tx.value->Commit();
    if (fts.err) {
      out.err = migrateStatementError("entries_fts", fts.err);
      return out;
    }
  }
  out.message = fmt::format("copied {} rows ({})", out.rows, Join(def.Tables, ", "));
  return out;
}

}  // namespace

const std::vector<MigrateStepDef>& MigrateSteps() {
  static const std::vector<MigrateStepDef> steps = {
      {"connect", {}},
      {"prepare", {}},
      {"accounts", {"admins", "roles", "role_permissions", "admin_roles", "admin_oauth_identities"}},
      {"projects", {"projects", "project_members", "announcements"}},
      {"entries", {"entries"}},
      {"engagement", {"reactions", "comments"}},
      {"ops",
       {"index_jobs", "page_stats", "traffic_daily", "traffic_day_visitors", "traffic_day_ips", "im_notify_events",
        "schema_migrations"}},
      {"finalize", {}},
  };
  return steps;
}

int migrateStepIndex(std::string_view id) {
  const auto& steps = MigrateSteps();
  for (size_t i = 0; i < steps.size(); ++i)
    if (steps[i].ID == id) return static_cast<int>(i);
  return -1;
}

const std::vector<std::string>& migrateTables() {
  static const std::vector<std::string> tables = [] {
    std::vector<std::string> all;
    for (const MigrateStepDef& s : MigrateSteps()) all.insert(all.end(), s.Tables.begin(), s.Tables.end());
    return all;
  }();
  return tables;
}

const std::vector<std::string>& autoIncrementTables() {
  static const std::vector<std::string> tables = {
      "admins",       "roles",     "admin_oauth_identities", "projects",      "project_members",
      "announcements", "entries",  "reactions",              "comments",      "index_jobs",
      "traffic_daily", "traffic_day_visitors", "traffic_day_ips", "im_notify_events",
  };
  return tables;
}

std::optional<MigrateLiveProgress> RunningMigrateStep() {
  std::lock_guard lock(g_live_mu);
  if (!g_live.running) return std::nullopt;
  return g_live;
}

Json MigrateLiveProgress::ToJson() const {
  Json j = Json::object();
  j["step"] = step;
  j["table"] = table;
  j["rows_done"] = rows_done;
  j["rows_total"] = rows_total;
  return j;
}

Error switchActiveDatabaseBetweenSteps(std::string_view target_in) {
  std::lock_guard step(migrateStepMutex());
  std::lock_guard lock(dbMigrateSessionMutex());
  std::string target = ToLowerASCII(Trim(target_in));
  if (target == "sqlite") target = "sqlite3";
  auto loaded = loadDBMigrateSessionUnlocked();
  if (!loaded.ok() || !loaded.value || migrateTargetType(*loaded.value) != target) {
    Error err = SwitchActiveDatabase(target_in);
    if (!err) DropKeptSite();
    return err;
  }

  // The engine of the session's target means that target: until finalize
  // it lacks the statistics, traffic and ledger rows, or more.
  const DBMigrateSession& s = *loaded.value;
  if (!s.HasCompleted("finalize")) {
    return Error("migration not finalized: run \"finalize\" before switching to its target");
  }
  ConfigPtr live = GetConfig();
  if (!live) return Error("config not loaded");
  DatabaseConfig next = live->database;
  NormalizeDatabaseConfig(next);
  next.type = target;
  if (target == "mysql") {
    const SQLiteToMySQLParams& p = s.Params;
    auto password = migrateMySQLPasswordOrError(p, *live);
    if (password.err) return password.err;
    next.mysql.host = p.Host;
    next.mysql.port = p.Port;
    next.mysql.user = p.User;
    next.mysql.password = password.value;
    next.mysql.database = p.Database;
    next.mysql.charset = p.Charset;
    next.mysql.collation = p.Collation;
    next.mysql.max_open_conns = 10;
    next.mysql.max_idle_conns = 5;
  } else {
    next.sqlite3.database = s.SqlitePath;
  }
  Error err = SwitchActiveDatabaseTo(next);
  if (!err) DropKeptSite();
  return err;
}

MigrateStepRun RunMigrateStep(std::string_view step_in) {
  MigrateStepRun run;
  const int index = migrateStepIndex(step_in);
  if (index <= 0) {
    run.err = Error("use SaveMigrateConnect for connect step");
    return run;
  }
  const MigrateStepDef& def = MigrateSteps()[index];

  std::lock_guard step(migrateStepMutex());
  std::lock_guard lock(dbMigrateSessionMutex());
  auto loaded = loadDBMigrateSessionUnlocked();
  if (loaded.err) {
    run.err = loaded.err;
    return run;
  }
  if (!loaded.value) {
    run.err = Error("no migration session; start from connect step");
    return run;
  }
  DBMigrateSession s = std::move(*loaded.value);
  ReindexHoldGuard hold;
  if (!hold.Acquire()) {
    run.err = Error(kReindexRunning);
    return run;
  }
  ConfigPtr live_cfg = GetConfig();
  if (!live_cfg) {
    run.err = Error("config not loaded");
    return run;
  }
  // Normalised once: legacy flat members (the password among them) are
  // read from the endpoint blocks from here on.
  auto cfg = std::make_shared<Config>(*live_cfg);
  NormalizeDatabaseConfig(cfg->database);
  // A session may name the live database since its connect: the site
  // switched to its target, or the session comes from elsewhere.
  if (migrateTargetIsLive(migrateTargetType(s), s.Params, s.SqlitePath, *cfg)) {
    run.err = Error(kMigrateTargetIsLive);
    return run;
  }
  auto password = migrateMySQLPasswordOrError(s.Params, *cfg);
  if (password.err) {
    run.err = password.err;
    return run;
  }
  const Config probe = migrateProbeConfig(*cfg, s.SqlitePath, s.Params, password.value);
  DualDBHealth health = ProbeDualDBHealth(&probe);
  if (s.FromMySQL()) {
    if (!health.mysql.ok) {
      run.err = Error("mysql source: " + health.mysql.message);
      return run;
    }
  } else if (!health.can_sync) {
    run.err = Error(health.sync_block_reason);
    return run;
  }
  const std::string& previous = MigrateSteps()[index - 1].ID;
  if (!s.HasCompleted(previous)) {
    run.err = Error(fmt::format("previous step \"{}\" not completed", previous));
    return run;
  }

  LiveStep live(def.ID, s, health);
  HoldStepForTest(def.ID);
  StepResult result;
  MigrateEndpoints ends;
  if (Error err = ends.Open(s, *cfg)) {
    result.err = err;
  } else {
    // The target changes from here: what this step and the ones after it
    // left there no longer stands (prepare empties every table, a copy
    // step refills tables the later ones point at), so the switch waits
    // until they have run again, this one first.
    std::erase_if(s.Completed, [&](const std::string& id) { return migrateStepIndex(id) >= index; });
    if (def.ID == "prepare") {
      result = Prepare(s, *cfg, ends.target);
    } else if (def.ID == "finalize") {
      result = Finalize(s, *cfg, *ends.target);
    } else {
      CountStepRows(*ends.source, def);
      result = CopyStep(def, *ends.source, *ends.target);
    }
  }
  ends.Close();
  if (def.ID == "prepare" || def.ID == "finalize") DropKeptSite();

  if (result.err) {
    s.LastError = result.err.message();
    (void)saveDBMigrateSessionUnlocked(&s);
    run.err = result.err;
    run.session = std::move(s);
    return run;
  }
  if (!s.HasCompleted(def.ID)) s.Completed.push_back(def.ID);
  if (def.ID == "finalize") s.ConfigUpdated = true;
  s.LastStep = def.ID;
  s.LastMessage = result.message;
  s.LastError.clear();
  s.LastRows = result.rows;
  s.TotalRows += result.rows;
  s.StepResults[def.ID] = result.rows;
  run.err = saveDBMigrateSessionUnlocked(&s);
  run.session = std::move(s);
  return run;
}

}  // namespace lm
