// The two database endpoints of one installation (the SQLite file and a
// MySQL server): their health, whether they hold usable administrator
// accounts, and the switch of the active one. Everything works on copies
// of the configuration; only the switch replaces the live database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "store/db.h"

namespace lm {

struct Config;

struct EndpointHealth {
  bool ok = false;             // the endpoint could be opened
  bool ready = false;          // it holds an active administrator
  std::string ready_message;   // left out of JSON when empty
  int64_t admin_count = 0;     // left out of JSON when 0
  std::string label;           // "SQLite3" or "MySQL"
  std::string detail;          // the file path, or user@host:port/database
  std::string message;
  Json ToJson() const;  // {"ok", "ready", "ready_message", "admin_count", "label", "detail", "message"}
};

struct DualDBHealth {
  static EndpointHealth Labelled(const char* label) {
    EndpointHealth h;
    h.label = label;
    return h;
  }
  std::string active = "sqlite3";
  EndpointHealth sqlite3 = Labelled("SQLite3");
  EndpointHealth mysql = Labelled("MySQL");
  bool can_sync = false;
  std::string sync_block_reason;  // left out of JSON when empty
  bool mysql_configured = false;
  Json ToJson() const;  // {"active", "sqlite3", "mysql", "can_sync", "sync_block_reason", "mysql_configured"}
};

struct DBLoginReadiness {
  bool ready = false;
  int64_t admin_count = 0;
  std::string message;
};

// Counts the active administrators of db ("%d admin(s)" when ready).
DBLoginReadiness CheckDBLoginReady(const DatabasePtr& db);

// What a probe does with a MySQL database that does not exist yet.
enum class ProbeMySQL {
  kCreateMissing,  // creates it (the steps that are about to fill it)
  kExistingOnly,   // reports it as not ok (pages and status replies)
};

// Opens both endpoints of cfg's database block (normalised on a copy) with
// temporary handles. nullptr: "config not loaded" everywhere.
DualDBHealth ProbeDualDBHealth(const Config* cfg, ProbeMySQL mysql = ProbeMySQL::kCreateMissing);

// Whether the server holds that database; asks information_schema, so
// nothing is created.
Result<bool> MySQLDatabaseExists(std::string_view host, std::string_view port, std::string_view user,
                                 std::string_view password, std::string_view database, std::string_view charset,
                                 std::string_view collation);

// Makes "mysql" or "sqlite3"/"sqlite" (any case, blanks ignored) the active
// database: probes it, saves the configuration, closes the live database and
// opens the other, then runs schema upkeep. When the open fails the previous
// type is saved and opened again. One switch at a time.
Error SwitchActiveDatabase(std::string_view target);
// The same with the endpoint of the database given: next.type names it and
// next's block of that type is saved with it (the other block stays as
// config.json has it). This is how a database of the engine already live
// (another SQLite file, another MySQL database) becomes the live one.
// Nothing changes when next names the live database.
Error SwitchActiveDatabaseTo(const DatabaseConfig& next);

// Saves a MySQL endpoint into a copy of the live configuration: host, port,
// user, database, charset and collation when not blank, the password always,
// pool sizes when above 0, the active type when not blank. The live
// database is not reopened.
Error ApplyMySQLEndpointToConfig(std::string_view active_type, std::string_view host, std::string_view port,
                                 std::string_view user, std::string_view password, std::string_view database,
                                 std::string_view charset, std::string_view collation, int64_t max_open,
                                 int64_t max_idle);

}  // namespace lm
