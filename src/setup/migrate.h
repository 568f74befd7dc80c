// The database migration engine: copies a whole site between its SQLite file
// and a MySQL server in eight steps, one step per request, and remembers
// between requests where the wizard stands (the migration session). It never
// replaces the running database handle: the wizard's switch does that
// through SwitchActiveDatabase (store/dual_db.h).
//
// Table prefixes: the source is read under the session's prefix (the one
// the administrator named at connect, by default the configured one); the
// target is written under the configured prefix, which is the one the
// target is opened with after the switch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "store/db.h"
#include "store/dual_db.h"

namespace lm {

struct Config;
struct MySQLDBConfig;

// ---- Directions ----

constexpr const char* kSQLiteToMySQL = "sqlite_to_mysql";
constexpr const char* kMySQLToSQLite = "mysql_to_sqlite";

// Trimmed and lower-cased: "mysql_to_sqlite" stays, anything else is
// "sqlite_to_mysql".
std::string NormalizeMigrateDirection(std::string_view text);

// ---- The session ("./cache/db_migrate_session.json") ----

// The MySQL endpoint and options of a migration, used in both directions.
// Password is only ever set as input of the connect step: a session never
// keeps it (the configuration's mysql block does).
struct SQLiteToMySQLParams {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string Database;
  std::string Prefix;  // the source's table prefix
  std::string Charset;
  std::string Collation;
  bool Overwrite = true;
};

struct DBMigrateSession {
  std::string Direction = kSQLiteToMySQL;
  SQLiteToMySQLParams Params;
  std::string SqlitePath;
  std::vector<std::string> Completed;  // first-completion order, each id once
  std::string LastStep;
  std::string LastMessage;
  std::string LastError;
  int64_t LastRows = 0;
  int64_t TotalRows = 0;  // every completed run counts, a re-run twice
  std::map<std::string, int64_t> StepResults;
  bool ConfigUpdated = false;
  int64_t UpdatedAt = 0;

  bool HasCompleted(std::string_view step) const;
  // Exactly "mysql_to_sqlite"; any other stored text copies SQLite to MySQL.
  bool FromMySQL() const { return Direction == kMySQLToSQLite; }
  Json ToJson() const;  // the file's members in their order, "password" always ""
};

constexpr const char* kMigrateSessionFile = "./cache/db_migrate_session.json";

// The session lock: held by the step runner for a whole step, so every
// reader waits for a running step. Not re-entrant.
std::mutex& dbMigrateSessionMutex();
// Held by a step for its whole run and by connect (which only tries it),
// taken before the session lock: connect never replaces the session a step
// works on.
std::mutex& migrateStepMutex();

// No file: nullopt and no error. A read or decode error leaves the file alone.
Result<std::optional<DBMigrateSession>> LoadDBMigrateSession();
Result<std::optional<DBMigrateSession>> loadDBMigrateSessionUnlocked();
// Sets UpdatedAt; writes the file atomically with mode 0600.
Error SaveDBMigrateSession(DBMigrateSession* session);
Error saveDBMigrateSessionUnlocked(DBMigrateSession* session);
// Deletes the file and forgets the password typed at connect; reports nothing.
void ClearDBMigrateSession();
// The password typed at connect, for that endpoint only.
void holdMigrateMySQLPassword(const SQLiteToMySQLParams& p);
std::optional<std::string> heldMigrateMySQLPassword(std::string_view host, std::string_view port,
                                                    std::string_view user);

// ---- Steps ----

struct MigrateStepDef {
  std::string ID;
  std::vector<std::string> Tables;  // copy order, without prefix
};

// connect, prepare, accounts, projects, entries, engagement, ops, finalize.
const std::vector<MigrateStepDef>& MigrateSteps();
// Position in MigrateSteps, or -1.
int migrateStepIndex(std::string_view id);
// Every table of the schema that a migration empties and copies, in copy
// order (entries_fts is rebuilt, not copied).
const std::vector<std::string>& migrateTables();
// The tables with an integer id (their MySQL counters are set at finalize).
const std::vector<std::string>& autoIncrementTables();

// What connect answers while a step runs (the reindex refusal's words).
constexpr const char* kMigrationRunning = "database migration already running";
// What connect and every step answer for a target that is the database
// the site runs on: preparing it would empty the live site.
constexpr const char* kMigrateTargetIsLive = "the migration target is the database the site runs on";

// Whether a target of that engine ("mysql" or "sqlite3"), with that MySQL
// endpoint or SQLite file, is the database cfg makes live: for MySQL the
// same server (every name and address of this machine alike, and the
// hosts' addresses once resolved), port (3306 when blank) and database
// (in any case); for SQLite the same file once the path is resolved.
bool migrateTargetIsLive(std::string_view target_type, const SQLiteToMySQLParams& p, std::string_view sqlite_path,
                         const Config& cfg);
// The text an administrator reads for an engine error: the refusals the
// language packs word, in the language; any other text as it is.
std::string migrateErrorText(std::string_view lang, const Error& err);

// The connect step: checks both endpoints and starts a new session. The
// endpoints live in the session until the switch; config.json takes the
// block of an engine that is not live (so the cards and a later switch
// know it), never the live engine's, so a restart mid-way still opens the
// database the site runs on. `params` carries the typed MySQL password,
// which this process keeps in memory for that endpoint. While a step runs
// it fails with kMigrationRunning and changes nothing.
Result<DBMigrateSession> SaveMigrateConnect(std::string_view sqlite_path, std::string_view direction,
                                            SQLiteToMySQLParams params);

// The configuration's MySQL password, only for the configured host, port
// and user (a form that names another server never gets it).
std::optional<std::string> configuredMySQLPassword(const Config& cfg, std::string_view host, std::string_view port,
                                                   std::string_view user);
// The password of a session's MySQL endpoint: the one typed at connect,
// kept in this process only (sessions never store one), else the
// configuration's by the rule above; nullopt when neither applies, as after
// a restart for an endpoint that is not the configured one.
std::optional<std::string> migrateMySQLPassword(const SQLiteToMySQLParams& p, const Config& cfg);

// "mysql" for a session that copies into MySQL, else "sqlite3".
std::string migrateTargetType(const DBMigrateSession& s);

// Runs one step other than connect under the session lock. A failure from
// opening the endpoints on is recorded in the session's LastError, and the
// session comes back with the error.
struct MigrateStepRun {
  std::optional<DBMigrateSession> session;
  Error err;
};
MigrateStepRun RunMigrateStep(std::string_view step);

// SwitchActiveDatabase once no step runs: the site never moves to a
// database that a step is still writing. The engine of a session's target
// means that target, with the session's endpoint, and only once its
// "finalize" has completed.
Error switchActiveDatabaseBetweenSteps(std::string_view target);

// The source endpoint of a session; the caller closes it.
Result<DatabasePtr> OpenMigrateSourceDB(const DBMigrateSession* session);

// ---- Form values (checked before they reach any statement) ----

// "" or ^[A-Za-z0-9_]{0,32}$.
bool validMigratePrefix(std::string_view prefix);
// The character sets and collations a migration may use. Only utf8mb4: the
// tables are utf8mb4, and a narrower connection character set would
// mangle text on the way in.
const std::vector<std::string>& migrateCharsets();
const std::vector<std::string>& migrateCollations();
// The SQLite path the administrator typed: the configured file as it
// stands, or a relative path under "./data" ending in ".db".
Error checkMigrateSQLitePath(std::string_view path, std::string_view configured);

// ---- Statistics and the copy ----

using TableCounts = std::map<std::string, int64_t>;

// The rows of every migrated table under db's prefix; a missing table counts 0.
Result<TableCounts> tableStatsFromDB(Database& db);
// Counts an existing file only (a missing one is an error, not created).
Result<TableCounts> SQLiteSourceStats(std::string_view path, std::string_view prefix);
// Counts an existing database only (a missing one is an error, not created).
Result<TableCounts> MySQLSourceStats(std::string_view prefix, std::string_view host, std::string_view port,
                                     std::string_view user, std::string_view password, std::string_view database,
                                     std::string_view charset, std::string_view collation, int64_t max_open,
                                     int64_t max_idle);
// Per step id (steps with tables only): the sum of its tables' counts.
std::map<std::string, int64_t> stepCountsFrom(const TableCounts& tables);
Result<std::map<std::string, int64_t>> CategoryStats(std::string_view sqlite_path, std::string_view prefix);
Result<std::map<std::string, int64_t>> CategoryStatsForDirection(std::string_view direction,
                                                                 std::string_view sqlite_path,
                                                                 std::string_view prefix, const MySQLDBConfig& mysql);

// Empty every migrated table of the target (last first; missing tables are
// skipped), on SQLite also the full-text table and the tables' counters.
Error truncateMySQLTables(Database& db);
Error truncateSQLiteTables(Database& db);

// Copies one table from source (under its prefix) to target (under its
// prefix): pages of rows by key (id, url_path or version; the small tables
// without one whole), each page in one target transaction, ids kept. A
// table missing on the source copies nothing. On failure `value` holds the
// rows of the pages committed before it.
// `progress` hears the rows of each committed page.
Result<int64_t> copyTableRows(Database& source, Database& target, std::string_view table,
                              const std::function<void(int64_t)>& progress = nullptr);
// AUTO_INCREMENT past the highest id (1 for an empty table).
Error resetMySQLAutoIncrement(Database& db, std::string_view table);

// "sqlite_check_failed:" and "mysql_check_failed:" reasons in the
// language's words; any other reason trimmed.
std::string FormatSyncBlockReason(std::string_view lang, std::string_view reason);

// ---- What a running step is doing (read without the session lock) ----

struct MigrateLiveProgress {
  bool running = false;
  std::string step;
  std::string table;
  int64_t rows_done = 0;   // in this step
  int64_t rows_total = 0;  // the source's rows of this step's tables
  std::optional<DBMigrateSession> session;  // as it stood when the step began
  DualDBHealth health;                      // the step's own probe
  Json ToJson() const;  // {"step", "table", "rows_done", "rows_total"}
};
// nullopt while no step runs.
std::optional<MigrateLiveProgress> RunningMigrateStep();

}  // namespace lm
