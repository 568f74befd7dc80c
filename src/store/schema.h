// Schema upkeep: the base schema from the supplied install SQL, and the
// idempotent creation of every later table and column. Every statement
// takes the dialect of the handle it upgrades, not the live dialect.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace lm {

// Runs install/<SchemaSQLFile(dialect)> of the working directory with
// "{{prefix}}" replaced by db's prefix: split at every ";", whole-line "--"
// comments and blank lines dropped. Stops at the first failing statement.
// No handle: nothing and no error.
Error ApplyInstallSchema(const DatabasePtr& db, std::string_view dialect);

// Adds the later columns and tables, then the role tables and built-in
// roles. Failures are logged with "[schema]"; it always returns no error.
Error EnsureSchema(const DatabasePtr& db);

// One statement of schema upkeep. On MySQL, DDL can take longer than the
// connection's read time-out under load (a table's files are written and
// synced); the server goes on with it when the client gives up, so a
// statement whose connection was lost is sent again on another one, for
// up to a minute, and finds the work done or waits for it. Every statement
// given here must be harmless twice: IF NOT EXISTS, or an error the caller
// accepts (a duplicate column).
Error ExecSchemaStatement(Database& db, std::string_view sql);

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

// The columns that name things exactly (user names, slugs, file and URL
// paths) take MySQL's binary collation, so "Zeta" and "zeta" or "Note.md"
// and "note.md" are two rows there as they are on SQLite. The install SQL
// declares it; this gives it to tables made before (a column that has it,
// and every SQLite handle, is left alone). Failures are logged "[schema]".
inline constexpr const char* kMySQLExactCollation = "utf8mb4_bin";
void EnsureExactMatchColumns(const DatabasePtr& db, std::string_view prefix);

// Sizes of the MySQL columns that take texts from outside (folder and file
// names, front matter, settings files): in strict mode MySQL refuses a
// longer value where SQLite keeps it, so writers cut texts to these sizes
// on both databases (FitColumn) and both keep the same rows. VARCHAR sizes
// count code points, TEXT sizes bytes.
namespace column_size {
inline constexpr size_t kSlug = 191;          // projects.slug, index_jobs.project_slug
inline constexpr size_t kProjectAlias = 255;  // projects.alias
inline constexpr size_t kIcon = 512;          // projects.icon
inline constexpr size_t kCover = 1024;        // projects.cover
inline constexpr size_t kWebsite = 512;       // projects.website
inline constexpr size_t kBadge = 64;          // projects.badge, entries.badge
inline constexpr size_t kBadgeColor = 32;     // projects.badge_color, entries.badge_color
inline constexpr size_t kRelPath = 512;       // entries.rel_path
inline constexpr size_t kURLPath = 768;       // entries.url_path
inline constexpr size_t kTitle = 512;         // entries.title
inline constexpr size_t kTextBytes = 65535;   // TEXT: summaries, tags, categories, demo, announcement
inline constexpr size_t kMediumTextBytes = 16777215;  // MEDIUMTEXT: entries.content_text
}  // namespace column_size

// The text cut on a code-point boundary to at most `max_chars` code points.
std::string FitColumn(std::string_view text, size_t max_chars);
// The text cut on a code-point boundary to at most `max_bytes` bytes.
std::string FitColumnBytes(std::string_view text, size_t max_bytes);

}  // namespace lm
