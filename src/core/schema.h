// Schema upkeep: the base schema from the supplied install SQL, and the
// idempotent creation of every later table and column. Every statement
// takes the dialect of the handle it upgrades, not the live dialect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"

namespace lm {

// Runs install/<SchemaSQLFile(dialect)> of the working directory with
// "{{prefix}}" replaced by db's prefix: split at every ";", whole-line "--"
// comments and blank lines dropped. Stops at the first failing statement.
// No handle: nothing and no error.
Error ApplyInstallSchema(const DatabasePtr& db, std::string_view dialect);

// Adds the later columns and tables, then the role tables and built-in
// roles. Failures are logged with "[schema]"; it always returns no error.
Error EnsureSchema(const DatabasePtr& db);

// Each creates its table(s) when missing and returns the CREATE TABLE error.
Error EnsurePageStatsTable(const DatabasePtr& db, std::string_view prefix);
Error EnsureTrafficStatsTables(const DatabasePtr& db, std::string_view prefix);
Error EnsureAnnouncementsTable(const DatabasePtr& db, std::string_view prefix);
Error EnsureIMNotifyEventsTable(const DatabasePtr& db, std::string_view prefix);
Error EnsureAdminOAuthIdentitiesTable(const DatabasePtr& db, std::string_view prefix);

// The eight column additions of projects and entries, in their order.
std::vector<std::string> projectSchemaAlters(DBKind kind, std::string_view prefix);

// MySQL's table options for every table that upkeep creates.
inline constexpr const char* kMySQLTableOptions = " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

}  // namespace lm
