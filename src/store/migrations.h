// Numbered schema migrations: SQL files in the working directory's
// "migrations" folder named NNNN_name.(mysql|sqlite).sql, "__PREFIX__" for the
// table prefix, and the ledger table <prefix>schema_migrations. They run
// only when an administrator asks (ApplyPendingSchemaMigrations).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "store/db.h"

namespace lm {

struct SchemaMigrationMeta {
  int64_t version = 0;
  std::string name;
  std::string dialect;  // "mysql" or "sqlite"
  std::string filename;
  std::string path;     // "migrations/" + filename (not written to JSON)
  Json ToJson() const;  // {"version", "name", "dialect", "filename"}
};

struct SchemaMigrateStatus {
  int64_t current = 0;  // highest version in the ledger
  int64_t target = 0;   // highest version among the dialect's files
  std::vector<SchemaMigrationMeta> pending;
  std::vector<int64_t> applied;  // ascending, versions without a file too
  // {"schema_current", "schema_target", "pending", "applied"}; empty lists as null.
  Json ToJson() const;
};

// The dialect of the migration files: "sqlite" for a SQLite live handle,
// "mysql" for any other; without one, from the configured database type.
std::string SchemaMigrationDialect();
// The migration files of that dialect, by version; a missing folder gives none.
Result<std::vector<SchemaMigrationMeta>> ListSchemaMigrations();
// The ledger's full name: the live handle's prefix (trimmed), else the
// configured one, else "lm_", followed by "schema_migrations".
std::string schemaMigrationsTable();

// Creates db's ledger table when it is missing (no handle: nothing).
Error EnsureSchemaMigrationsLedger(const DatabasePtr& db);

Result<SchemaMigrateStatus> GetSchemaMigrateStatus();
// Records the files as applied now; rows already there are no error.
Error StampSchemaMigrations(const std::vector<SchemaMigrationMeta>& files);
Error StampAllSchemaMigrations();
// Start-up baseline: an empty ledger on an installed site records every
// file present as applied. No live handle: nothing.
Error EnsureSchemaMigrationsReady();
// Applies the pending files in version order, one run at a time. Each file
// runs on one connection, statement by statement; its ledger row is written
// after its last statement. On failure `value` still lists the versions
// applied before it.
Result<std::vector<int64_t>> ApplyPendingSchemaMigrations();

}  // namespace lm
