// What the migration engine's files share and nothing else uses.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "setup/migrate.h"
#include "store/db.h"

namespace lm {

// Both endpoints of a step, opened for its whole run: the source under
// the session's prefix, the target under the configured one.
struct MigrateEndpoints {
  DatabasePtr sqlite, mysql;
  DatabasePtr source, target;  // the same handles by role
  // SQLite first (its folder and a missing file are created), then MySQL
  // (a missing database is created); the failure as the opener reports it.
  Error Open(const DBMigrateSession& s, const Config& cfg);
  void Close();
  ~MigrateEndpoints() { Close(); }
};

// The session's prefix trimmed, "lm_" when empty.
std::string migrateSourcePrefix(const DBMigrateSession& s);
// The configured prefix, normalised.
std::string migrateTargetPrefix(const Config& cfg);
// migrateMySQLPassword, or the error that names the endpoint without one.
Result<std::string> migrateMySQLPasswordOrError(const SQLiteToMySQLParams& p, const Config& cfg);
// The MySQL endpoint of the session with its password (above).
Result<DatabasePtr> openMigrateMySQL(const DBMigrateSession& s, const Config& cfg, std::string_view prefix);

// A copy of cfg probing the given SQLite file and MySQL endpoint with that
// password, 10 and 5 connections, under the source prefix p.Prefix.
Config migrateProbeConfig(const Config& cfg, std::string_view sqlite_path, const SQLiteToMySQLParams& p,
                          std::string_view password);

// A failed statement: logged once, and recorded for the administrator as
// the context, ": " and the database's own text. Only holders of
// "database.migrate" see it, and they need it to mend the target (a table
// of another shape, a lost connection, access denied).
Error migrateStatementError(std::string_view context, const Error& cause);

// The first table or column of the schema that the target lacks, or the
// first column of another type or shorter than the schema's, named in the
// error ("schema mismatch: ..."); the target is compared with the install
// schema and its upkeep laid out by its own engine (for MySQL on its
// server, in its database under a scratch prefix, removed at once).
Error checkMigrateTargetShape(Database& target, const DBMigrateSession& s, const Config& cfg);

// Empties one table of the target; a missing table is no error.
Error clearMigrateTable(Database& target, std::string_view table);

}  // namespace lm
