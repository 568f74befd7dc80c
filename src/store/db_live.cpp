/*
 * Owns the process-wide database handle: InitDB opens and publishes it, GetDB hands it out, and
 * CloseDB closes and drops it. Publishing and dropping both bump the content generation. OpenMySQL
 * uses the same opening path but leaves the live handle and dialect untouched.
 */
#include <mutex>
#include <shared_mutex>

#include "config/config.h"
#include "core/content_generation.h"
#include "store/db.h"

namespace lm {

namespace {
std::shared_mutex g_db_mu;  // the database lock: guards g_db, the live handle
DatabasePtr g_db;

Result<DatabasePtr> OpenBlock(const DatabaseConfig& d) {
  if (d.ActiveDatabaseType() == "mysql") {
    const MySQLDBConfig& m = d.mysql;
    return OpenMySQLEndpoint(d.prefix, m.host, m.port, m.user, m.password, m.database, m.charset, m.collation,
                             m.max_open_conns, m.max_idle_conns);
  }
  return initSQLite3FromPath(d.prefix, d.sqlite3.database, d.sqlite3.max_open_conns, d.sqlite3.max_idle_conns);
}
}  // namespace

Result<DatabasePtr> InitDB(const Config& cfg) {
  // Held through the whole open, so GetDB waits for the outcome; a failed open leaves the previous
  // handle in place.
  std::unique_lock lock(g_db_mu);
  DatabaseConfig d = cfg.database;
  NormalizeDatabaseConfig(d);
  auto opened = OpenBlock(d);
  if (opened.err) return opened.err;
  // The dialect follows the live handle: it changes only after a successful open.
  setCurrentDBType(d.ActiveDatabaseType());
  g_db = opened.value;
  BumpContentGeneration();  // another database, other pages
  return opened.value;
}

DatabasePtr GetDB() {
  std::shared_lock lock(g_db_mu);
  return g_db;
}

// Falls back to the given handle when it offers no separate one for schema work.
DatabasePtr SchemaWorkHandle(const DatabasePtr& db) {
  if (!db) return db;
  DatabasePtr work = db->ForSchemaWork();
  return work ? work : db;
}

Error CloseDB() {
  std::unique_lock lock(g_db_mu);
  if (!g_db) return Error();
  Error err = g_db->Close();
  // Dropped even if Close failed, so a second call finds nothing and succeeds.
  g_db.reset();
  BumpContentGeneration();
  return err;
}

Result<DatabasePtr> OpenMySQL(const DatabaseConfig& block) {
  DatabaseConfig d = block;
  NormalizeDatabaseConfig(d);
  d.type = "mysql";
  return OpenBlock(d);
}

}  // namespace lm
