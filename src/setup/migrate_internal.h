// What the migration engine's files share and nothing else uses.
#pragma once

#include <string>
#include <string_view>

#include "core/config.h"
#include "core/db.h"
#include "core/error.h"
#include "setup/migrate.h"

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
// The MySQL endpoint of the session with the configuration's password.
Result<DatabasePtr> openMigrateMySQL(const DBMigrateSession& s, const Config& cfg, std::string_view prefix);

// A copy of cfg probing the given SQLite file and MySQL endpoint with that
// password, 10 and 5 connections, under the source prefix p.Prefix.
Config migrateProbeConfig(const Config& cfg, std::string_view sqlite_path, const SQLiteToMySQLParams& p,
                          std::string_view password);

// A failed statement: the whole text goes to the log once, the session and
// the administrator get the context and a pointer to the log, since
// database error texts are not shown outside the server.
Error migrateStatementError(std::string_view context, const Error& cause);

// Empties one table of the target; a missing table is no error.
Error clearMigrateTable(Database& target, std::string_view table);

}  // namespace lm
