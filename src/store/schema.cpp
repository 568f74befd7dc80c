/*
 * Creates the tables of a new installation and brings existing ones up to date, in the dialects of
 * MySQL and SQLite. ApplyInstallSchema runs the install SQL and stops at the first error;
 * EnsureSchema runs the upkeep steps in a fixed order, logs what fails and goes on. The schema
 * statements sent here pass through ExecSchemaStatement, which may send one again on MySQL, so
 * they have to bear a repeat. What is already there is recognised by IF NOT EXISTS, by tolerated
 * duplicate errors or by reading information_schema.
 */
#include "store/schema.h"

#include <chrono>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "store/entries_trigram.h"
#include "store/roles.h"

namespace lm {

namespace {

// Needs a handle that is not null; the functions that use it test that first or are called after
// such a test.
bool IsMy(const DatabasePtr& db) { return db->Kind() == DBKind::kMySQL; }

// Runs the CREATE TABLE statements in order, stopping at the first error,
// then (SQLite) the index statements, whose errors are ignored.
Error CreateAll(const DatabasePtr& db, const std::vector<std::string>& tables, const std::vector<std::string>& indexes) {
  for (const auto& sql : tables) {
    if (Error err = ExecSchemaStatement(*db, sql)) return err;
  }
  // A table works without its index, just more slowly, so a failure here does not fail the step.
  for (const auto& sql : indexes) (void)ExecSchemaStatement(*db, sql);
  return Error();
}

// For SQLite, as MySQL does not know IF NOT EXISTS here. With the prefix "lm_", the suffix
// "page_stats_kind", the table "page_stats" and the column "page_kind" it gives CREATE INDEX IF
// NOT EXISTS idx_lm_page_stats_kind ON lm_page_stats(page_kind).
std::string Index(const std::string& p, const std::string& suffix, const std::string& table, const std::string& cols) {
  return "CREATE INDEX IF NOT EXISTS idx_" + p + suffix + " ON " + p + table + "(" + cols + ")";
}

// Indexes the install SQL gained after databases were first installed with
// it. MySQL has no CREATE INDEX IF NOT EXISTS: an existing one is refused
// as a duplicate key name.
void EnsureLateIndexes(const DatabasePtr& db, const std::string& p) {
  // One index to add. Suffix and table are given without the prefix, which goes into both names:
  // index names are unique across a whole SQLite database, so two prefixes in one file must not
  // share them.
  struct Late {
    const char* suffix;
    const char* table;
    const char* cols;
    bool mysql_only = false;
    bool needs_table = false;  // none without its table (which upkeep does not make)
  };
  static const Late kLate[] = {{"entries_type_date", "entries", "status, entry_type, entry_date, project_id"},
                               {"entries_project_type_date", "entries", "project_id, status, entry_type, entry_date"},
                               // MySQL's search finds entries by id through it, reading no row.
                               {"entries_id_date", "entries", "id, status, entry_type, entry_date, project_id", true},
                               // The sums of page views by kind and the most viewed rows read it alone.
                               {"page_stats_views", "page_stats", "page_kind, view_count, url_path"},
                               // The whole site's most liked and most useful of a recent window.
                               {"reactions_kind_time", "reactions", "kind, created_at, entry_id", false, true},
                               // ... and most commented.
                               {"comments_status_time", "comments", "status, created_at, entry_id", false, true},
                               // A visitor's marks on every entry, read at once for kept pages.
                               {"reactions_by_visitor", "reactions", "visitor_key, kind, entry_id", false, true}};
  // Each index is tried on its own, so one failure does not keep the others from being made.
  for (const Late& ix : kLate) {
    if (ix.mysql_only && !IsMy(db)) continue;
    std::string sql = IsMy(db) ? "CREATE INDEX idx_" + p + ix.suffix + " ON " + p + ix.table + " (" + ix.cols + ")"
                               : Index(p, ix.suffix, ix.table, ix.cols);
    Error err = ExecSchemaStatement(*db, sql);
    // Errors are told apart by their text, lowered first so that the server's capitals do not
    // matter.
    const std::string text = err ? ToLowerASCII(err.message()) : "";
    // The first wording is SQLite's, the second MySQL's. A missing table is passed over just for
    // the rows marked needs_table; for entries and page_stats it is logged, which is why
    // EnsureSchema makes page_stats before calling this.
    const bool no_table = Contains(text, "no such table") || Contains(text, "doesn't exist");
    if (err && !Contains(text, "duplicate key name") && !(ix.needs_table && no_table)) {
      Logf("[schema] index {}: {}", ix.suffix, err.message());
    }
  }
  if (!IsMy(db)) return;
  // MySQL's search walks entries by date through an index that holds what
  // it tests, reading no row; an earlier date index held the date alone.
  const std::string date_index = "idx_" + p + "entries_date";
  // Written without spaces because it is compared with the output of GROUP_CONCAT, which puts a
  // bare comma between names. It also serves as the column list of the ALTER below.
  const char* const kDateColumns = "status,entry_date,id,entry_type,project_id";
  // Lists the columns of the present index in key order. Being an aggregate without GROUP BY, it
  // returns one row in any case, holding NULL when there is no such index.
  const std::string columns_sql =
      "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) FROM information_schema.STATISTICS WHERE "
      "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
      CatalogNameLiteral(p + "entries") + " AND INDEX_NAME = " + CatalogNameLiteral(date_index);
  auto columns = db->GetOnePrepared(columns_sql);
  if (!columns.ok()) {
    Logf("[schema] index entries_date: {}", columns.err.message());
    return;
  }
  // The index already has the wanted columns in the wanted order, so later runs end here without
  // an ALTER.
  if (columns.value && ToString(*columns.value) == kDateColumns) return;
  // Tells an index with other columns, which has to be dropped first, from none at all, where DROP
  // INDEX would fail the statement.
  const bool present = columns.value && !columns.value->is_null();
  // Drop and add share one ALTER, so there is no moment between two statements in which the table
  // lacks a date index.
  Error err = ExecSchemaStatement(*db, "ALTER TABLE " + p + "entries " +
                                           (present ? "DROP INDEX " + date_index + ", " : "") + "ADD INDEX " +
                                           date_index + " (" + kDateColumns + ")");
  // Sent again after a lost connection, it finds the index made.
  if (err && ToString(db->GetOnePrepared(columns_sql).value.value_or(Value())) != kDateColumns)
    Logf("[schema] index entries_date: {}", err.message());
}

}  // namespace

// For limits counted in characters, as with MySQL's VARCHAR. A code point takes at least one byte,
// so text of no more than max_chars bytes fits without counting. With a limit of 4, three two-byte
// letters are 6 bytes and go on to the count of code points.
std::string FitColumn(std::string_view text, size_t max_chars) {
  if (text.size() <= max_chars) return std::string(text);  // bytes bound code points
  return utf8::TruncateCodePoints(text, max_chars);
}

// For limits counted in bytes. A UTF-8 sequence is never split, so the result may be a little
// shorter than max_bytes. Take the letter a followed by a two-byte letter, 3 bytes in all, and a
// limit of 2: the cut falls on the second letter's last byte, end moves back to 1 and just the a
// remains.
std::string FitColumnBytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Reading text[end] is within bounds, because the text is longer than max_bytes at this point.
  size_t end = max_bytes;
  // Back to the start of the code point the cut falls into.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Gives columns that serve as names or paths a binary collation on MySQL, so that values differing
// in case are different keys there, as they are under SQLite's default comparison. One query reads
// the present state, and a column is altered only if its collation differs.
void EnsureExactMatchColumns(const DatabasePtr& db, std::string_view prefix) {
  if (!db || !IsMy(db)) return;
  // default_empty is needed because MODIFY replaces the whole column definition: a default that is
  // not repeated would be lost.
  struct Col {
    const char* table;
    const char* column;
    bool default_empty;  // DEFAULT '' in the install SQL
  };
  static const Col kCols[] = {{"admins", "username", false},        {"projects", "slug", false},
                              {"entries", "rel_path", false},       {"entries", "url_path", true},
                              {"index_jobs", "project_slug", true}, {"page_stats", "url_path", false}};
  std::string p(prefix);
  // One text query for every column (see CatalogNameLiteral).
  std::string tables, columns;
  for (const Col& c : kCols) {
    std::string t = CatalogNameLiteral(p + c.table), col = CatalogNameLiteral(c.column);
    // An empty literal would break the IN lists, so the whole step is given up before the query.
    if (t.empty() || col.empty()) return;
    tables += (tables.empty() ? "" : ", ") + t;
    columns += (columns.empty() ? "" : ", ") + col;
  }
  // The two IN lists match tables and columns independently, so the result can hold pairs that
  // kCols does not name. The loop below picks out the wanted ones.
  auto found = db->GetAllPrepared(
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, CHARACTER_SET_NAME, COLLATION_NAME FROM "
      "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (" +
      tables + ") AND COLUMN_NAME IN (" + columns + ")");
  if (found.err) {
    Logf("[schema] collation of the name columns: {}", found.err.message());
    return;
  }
  for (const Col& c : kCols) {
    std::string table = p + c.table;
    const Row* row = nullptr;
    for (const Row& r : found.value)
      if (ToString(r, "TABLE_NAME") == table && ToString(r, "COLUMN_NAME") == c.column) row = &r;
    if (!row) continue;  // no such table or column (yet)
    std::string charset = ToString(*row, "CHARACTER_SET_NAME");
    std::string current = ToString(*row, "COLLATION_NAME");
    if (charset.empty()) continue;  // not a text column
    // The exact collation of the column's own character set (utf8mb4_bin
    // for every table this system creates).
    std::string exact = charset + "_bin";
    // Spares the ALTER on later runs, which for a large table can mean a rebuild.
    if (current == exact) continue;
    // The column keeps its type, null rule and default; only the collation
    // changes. A case-insensitive unique key never holds two values that
    // differ only in case, so the change cannot fail on the data.
    std::string def = ToString(*row, "COLUMN_TYPE") + " CHARACTER SET " + charset + " COLLATE " + exact +
                      (ToString(*row, "IS_NULLABLE") == "NO" ? " NOT NULL" : " NULL") +
                      (c.default_empty ? " DEFAULT ''" : "");
    if (Error err = ExecSchemaStatement(*db, "ALTER TABLE " + table + " MODIFY " + c.column + " " + def))
      Logf("[schema] collation of {}.{}: {}", table, c.column, err.message());
  }
}

// Runs the dialect's install file statement by statement. It stops at the first error, and what
// ran before stays, since MySQL commits each schema statement by itself. A null handle is no
// error.
Error ApplyInstallSchema(const DatabasePtr& db, std::string_view dialect) {
  if (!db) return Error();
  auto text = fs::ReadFile("install/" + SchemaSQLFile(dialect));
  if (text.err) return text.err;
  std::string sql = ReplaceAll(text.value, "{{prefix}}", db->Prefix());
  // The cut is made at every semicolon, before comments are removed. The install SQL must
  // therefore have none inside a string or a comment: the line "-- a; b" would leave " b" at the
  // head of the next statement.
  for (const std::string& piece : Split(sql, ";")) {
    std::vector<std::string> kept;
    for (const std::string& line : Split(piece, "\n")) {
      std::string_view t = TrimView(line);
      // Drops blank lines and lines that are wholly a comment. A comment behind SQL on the same
      // line stays in the statement, whose line breaks are kept so that it ends where it should.
      if (t.empty() || StartsWith(t, "--")) continue;
      kept.push_back(line);
    }
    std::string stmt = Trim(Join(kept, "\n"));
    // The piece after the last semicolon is normally blank.
    if (stmt.empty()) continue;
    if (Error err = ExecSchemaStatement(*db, stmt)) return err;
  }
  return Error();
}

// Yields one ADD COLUMN for each column in the list, without asking whether it exists; where it
// does, the statement fails as a duplicate and EnsureSchema passes over that. With the prefix
// "lm_" the first begins ALTER TABLE lm_projects ADD COLUMN badge_color.
std::vector<std::string> projectSchemaAlters(DBKind kind, std::string_view prefix) {
  std::string p(prefix);
  bool my = kind == DBKind::kMySQL;
  // The definition differs by dialect. SQLite accepts a NOT NULL column on a filled table only
  // with a default that is not null, while MySQL allows no plain default on TEXT. So announcement
  // and demo carry a default in the SQLite text alone, and demo may be null on MySQL.
  struct Col {
    const char* table;
    const char* column;
    const char* sqlite;
    const char* mysql;
  };
  static const Col cols[] = {
      {"projects", "badge_color", "TEXT NOT NULL DEFAULT ''", "VARCHAR(32) NOT NULL DEFAULT ''"},
      {"projects", "badge_position", "TEXT NOT NULL DEFAULT 'top-left'", "VARCHAR(32) NOT NULL DEFAULT 'top-left'"},
      {"projects", "announcement", "TEXT NOT NULL DEFAULT ''", "TEXT NOT NULL"},
      {"projects", "announcement_enabled", "INTEGER NOT NULL DEFAULT 0", "TINYINT NOT NULL DEFAULT 0"},
      {"projects", "website", "TEXT NOT NULL DEFAULT ''", "VARCHAR(512) NOT NULL DEFAULT ''"},
      {"projects", "demo", "TEXT NOT NULL DEFAULT ''", "TEXT NULL"},
      {"entries", "badge", "TEXT NOT NULL DEFAULT ''", "VARCHAR(64) NOT NULL DEFAULT ''"},
      {"entries", "badge_color", "TEXT NOT NULL DEFAULT ''", "VARCHAR(32) NOT NULL DEFAULT ''"},
      {"entries", "prev_entry_id", "INTEGER NOT NULL DEFAULT -1", "BIGINT NOT NULL DEFAULT -1"},
      {"entries", "next_entry_id", "INTEGER NOT NULL DEFAULT -1", "BIGINT NOT NULL DEFAULT -1"},
  };
  std::vector<std::string> out;
  for (const Col& c : cols) {
    out.push_back("ALTER TABLE " + p + c.table + " ADD COLUMN " + c.column + " " + (my ? c.mysql : c.sqlite));
  }
  return out;
}

// Keeps one row for each path, as url_path is the primary key. IF NOT EXISTS leaves an older table
// unchanged, here and in the functions below, so a new column in such a text needs an ALTER as
// well.
Error EnsurePageStatsTable(const DatabasePtr& db, std::string_view prefix) {
  if (!db) return Error();
  std::string p(prefix);
  if (IsMy(db)) {
    // The exact collation makes /Docs and /docs two rows. EnsureExactMatchColumns brings tables
    // made without it to the same state.
    return CreateAll(db,
                     {"CREATE TABLE IF NOT EXISTS " + p +
                      "page_stats (url_path VARCHAR(512) COLLATE " + kMySQLExactCollation + " NOT NULL PRIMARY KEY, "
                      "page_kind VARCHAR(32) NOT NULL DEFAULT '', "
                      "view_count INT NOT NULL DEFAULT 0, updated_at INT NOT NULL DEFAULT 0, KEY idx_" +
                      p + "page_stats_kind (page_kind))" + kMySQLTableOptions},
                     {});
  }
  return CreateAll(db,
                   {"CREATE TABLE IF NOT EXISTS " + p +
                    "page_stats (url_path TEXT NOT NULL PRIMARY KEY, page_kind TEXT NOT NULL DEFAULT '', "
                    "view_count INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0)"},
                   {Index(p, "page_stats_kind", "page_stats", "page_kind")});
}

// Makes three tables: the totals by day and project, and two that hold the visitor keys and
// address hashes seen on a day. Their unique keys refuse a second row for the same day, project
// and value, so the rows for a day and project number its distinct visitors or addresses.
Error EnsureTrafficStatsTables(const DatabasePtr& db, std::string_view prefix) {
  if (!db) return Error();
  std::string p(prefix);
  if (IsMy(db)) {
    // Builds the statement for the two tables of seen values, which differ just in table name and
    // value column. The column name also goes into the unique key.
    auto day = [&](const std::string& table, const std::string& col) {
      return "CREATE TABLE IF NOT EXISTS " + p + table +
             " (id INT AUTO_INCREMENT PRIMARY KEY, stat_date INT NOT NULL, project_id INT NOT NULL DEFAULT 0, " + col +
             " VARCHAR(64) NOT NULL, UNIQUE KEY uk_" + p + table + " (stat_date, project_id, " + col + "))" +
             kMySQLTableOptions;
    };
    return CreateAll(db,
                     {"CREATE TABLE IF NOT EXISTS " + p +
                          "traffic_daily (id INT AUTO_INCREMENT PRIMARY KEY, stat_date INT NOT NULL, "
                          "project_id INT NOT NULL DEFAULT 0, pv INT NOT NULL DEFAULT 0, uv INT NOT NULL DEFAULT 0, "
                          "ip_count INT NOT NULL DEFAULT 0, updated_at INT NOT NULL DEFAULT 0, UNIQUE KEY uk_" +
                          p + "traffic_daily (stat_date, project_id), KEY idx_" + p +
                          "traffic_daily_proj (project_id, stat_date))" + kMySQLTableOptions,
                      day("traffic_day_visitors", "visitor_key"), day("traffic_day_ips", "ip_hash")},
                     {});
  }
  auto day = [&](const std::string& table, const std::string& col) {
    return "CREATE TABLE IF NOT EXISTS " + p + table +
           " (id INTEGER PRIMARY KEY AUTOINCREMENT, stat_date INTEGER NOT NULL, project_id INTEGER NOT NULL DEFAULT 0, " +
           col + " TEXT NOT NULL, UNIQUE (stat_date, project_id, " + col + "))";
  };
  // The unique key starts with stat_date and so does not help a search by project. The separate
  // index leads with project_id for that, matching traffic_daily_proj in the MySQL text.
  return CreateAll(db,
                   {"CREATE TABLE IF NOT EXISTS " + p +
                        "traffic_daily (id INTEGER PRIMARY KEY AUTOINCREMENT, stat_date INTEGER NOT NULL, "
                        "project_id INTEGER NOT NULL DEFAULT 0, pv INTEGER NOT NULL DEFAULT 0, "
                        "uv INTEGER NOT NULL DEFAULT 0, ip_count INTEGER NOT NULL DEFAULT 0, "
                        "updated_at INTEGER NOT NULL DEFAULT 0, UNIQUE (stat_date, project_id))",
                    day("traffic_day_visitors", "visitor_key"), day("traffic_day_ips", "ip_hash")},
                   {Index(p, "traffic_daily_proj", "traffic_daily", "project_id, stat_date")});
}

// The two indexes serve different reads: one finds navigation items of a status by sort_order, the
// other those of a status by published_at. The body may be null on MySQL, where MEDIUMTEXT takes
// no plain default, but not on SQLite, so a reader has to accept both.
Error EnsureAnnouncementsTable(const DatabasePtr& db, std::string_view prefix) {
  if (!db) return Error();
  std::string p(prefix);
  if (IsMy(db)) {
    return CreateAll(db,
                     {"CREATE TABLE IF NOT EXISTS " + p +
                      "announcements (id BIGINT NOT NULL AUTO_INCREMENT, show_in_nav TINYINT NOT NULL DEFAULT 0, "
                      "nav_text_color VARCHAR(32) NOT NULL DEFAULT '', sort_order INT NOT NULL DEFAULT 0, "
                      "status INT NOT NULL DEFAULT 0, title VARCHAR(255) NOT NULL DEFAULT '', body MEDIUMTEXT NULL, "
                      "published_at INT NOT NULL DEFAULT 0, created_at INT NOT NULL DEFAULT 0, "
                      "updated_at INT NOT NULL DEFAULT 0, created_by BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (id), "
                      "KEY idx_" +
                      p + "announce_nav (show_in_nav, status, sort_order), KEY idx_" + p +
                      "announce_pub (status, published_at))" + kMySQLTableOptions},
                     {});
  }
  return CreateAll(db,
                   {"CREATE TABLE IF NOT EXISTS " + p +
                    "announcements (id INTEGER PRIMARY KEY AUTOINCREMENT, show_in_nav INTEGER NOT NULL DEFAULT 0, "
                    "nav_text_color TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL DEFAULT 0, "
                    "status INTEGER NOT NULL DEFAULT 0, title TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', "
                    "published_at INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL DEFAULT 0, "
                    "updated_at INTEGER NOT NULL DEFAULT 0, created_by INTEGER NOT NULL DEFAULT 0)"},
                   {Index(p, "announce_nav", "announcements", "show_in_nav, status, sort_order"),
                    Index(p, "announce_pub", "announcements", "status, published_at")});
}

// channel, kind and created_at have no default, so an insert must name them. The MySQL lengths,
// such as 512 characters for message, are limits a writer has to keep; SQLite's TEXT sets none.
Error EnsureIMNotifyEventsTable(const DatabasePtr& db, std::string_view prefix) {
  if (!db) return Error();
  std::string p(prefix);
  if (IsMy(db)) {
    return CreateAll(db,
                     {"CREATE TABLE IF NOT EXISTS " + p +
                      "im_notify_events (id BIGINT NOT NULL AUTO_INCREMENT, channel VARCHAR(32) NOT NULL, "
                      "kind VARCHAR(32) NOT NULL, success TINYINT NOT NULL DEFAULT 0, "
                      "message VARCHAR(512) NOT NULL DEFAULT '', payload_digest VARCHAR(64) NOT NULL DEFAULT '', "
                      "created_at INT NOT NULL, PRIMARY KEY (id), KEY idx_" +
                      p + "im_notify_events_created (created_at))" + kMySQLTableOptions},
                     {});
  }
  return CreateAll(db,
                   {"CREATE TABLE IF NOT EXISTS " + p +
                    "im_notify_events (id INTEGER PRIMARY KEY AUTOINCREMENT, channel TEXT NOT NULL, kind TEXT NOT NULL, "
                    "success INTEGER NOT NULL DEFAULT 0, message TEXT NOT NULL DEFAULT '', "
                    "payload_digest TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL)"},
                   {Index(p, "im_notify_events_created", "im_notify_events", "created_at DESC")});
}

// The unique pair of provider and subject ties an outside identity to at most one administrator.
// The index on admin_id is not unique, so one administrator may have several identities.
Error EnsureAdminOAuthIdentitiesTable(const DatabasePtr& db, std::string_view prefix) {
  if (!db) return Error();
  std::string p(prefix);
  if (IsMy(db)) {
    return CreateAll(db,
                     {"CREATE TABLE IF NOT EXISTS " + p +
                      "admin_oauth_identities (id BIGINT NOT NULL AUTO_INCREMENT, provider VARCHAR(32) NOT NULL, "
                      "subject VARCHAR(191) NOT NULL, admin_id BIGINT NOT NULL, "
                      "email_snapshot VARCHAR(191) NOT NULL DEFAULT '', created_at INT NOT NULL DEFAULT 0, "
                      "updated_at INT NOT NULL DEFAULT 0, PRIMARY KEY (id), UNIQUE KEY uk_" +
                      p + "admin_oauth_ps (provider, subject), KEY idx_" + p + "admin_oauth_admin (admin_id))" +
                      kMySQLTableOptions},
                     {});
  }
  return CreateAll(db,
                   {"CREATE TABLE IF NOT EXISTS " + p +
                    "admin_oauth_identities (id INTEGER PRIMARY KEY AUTOINCREMENT, provider TEXT NOT NULL, "
                    "subject TEXT NOT NULL, admin_id INTEGER NOT NULL, email_snapshot TEXT NOT NULL DEFAULT '', "
                    "created_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0, "
                    "UNIQUE (provider, subject))"},
                   {Index(p, "admin_oauth_admin", "admin_oauth_identities", "admin_id")});
}

// Sends one statement and, on MySQL, sends it again every half second while the error is
// kUnavailable, for up to a minute. Other errors, and those of SQLite, are returned after the
// first try.
Error ExecSchemaStatement(Database& db, std::string_view sql) {
  // Measured on the steady clock, so a change of the system time does not move it. The limit is
  // looked at just after a failure: a statement that runs for ten minutes is not cut off by it,
  // but one that fails after that time is not sent again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    // A lost connection does not tell whether the server finished the statement. If it did, a
    // repeated CREATE TABLE IF NOT EXISTS passes, and a repeated ADD COLUMN fails as a duplicate,
    // which EnsureSchema accepts.
    Error err = db.Exec(sql);
    // A server that refuses connections or a closed handle is not slow.
    if (!err || db.Kind() != DBKind::kMySQL || !err.Is(Error::kUnavailable) ||
        Contains(err.message(), "Can't connect") || Contains(err.message(), "database is closed") ||
        std::chrono::steady_clock::now() >= until)
      return err;
    // Cut to 60 bytes, which keeps long CREATE TABLE texts out of the log and still shows what
    // kind of statement it was.
    Logf("[schema] {} (sending it again): {}", err.message(), sql.substr(0, 60));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// Runs the upkeep. A failed step is logged and the next one is still tried, and the caller gets no
// error for it, so the log is where a failure shows.
Error EnsureSchema(const DatabasePtr& live) {
  if (!live) return Error();
  // Tables, columns and indexes of a large database take longer than any
  // page's statement may.
  const DatabasePtr db = SchemaWorkHandle(live);
  std::string p = db->Prefix();
  for (const std::string& sql : projectSchemaAlters(db->Kind(), p)) {
    Error err = ExecSchemaStatement(*db, sql);
    // A duplicate column is the normal answer once the column has been added.
    if (err && !IsDuplicateColumnError(err)) Logf("[schema] {}", err.message());
  }
  if (Error err = EnsureEntriesTrigramIndex(db, p)) Logf("[schema] entries_tri: {}", err.message());
  if (Error err = EnsurePageStatsTable(db, p)) Logf("[schema] page_stats: {}", err.message());
  if (Error err = EnsureTrafficStatsTables(db, p)) Logf("[schema] traffic_stats: {}", err.message());
  // Stands after EnsurePageStatsTable because one of its indexes is on page_stats, and a missing
  // table would be logged as an error.
  EnsureLateIndexes(db, p);
  if (Error err = EnsureAnnouncementsTable(db, p)) Logf("[schema] announcements: {}", err.message());
  if (Error err = EnsureIMNotifyEventsTable(db, p)) Logf("[schema] im_notify_events: {}", err.message());
  if (Error err = EnsureAdminOAuthIdentitiesTable(db, p)) Logf("[schema] admin_oauth_identities: {}", err.message());
  // Also after the tables are made, as it skips a table it does not find.
  EnsureExactMatchColumns(db, p);
  // Runs on the work handle too, so the roles are seeded and super-administrators counted through
  // it. It ends by clearing the access cache.
  EnsureRBACSchema(db);
  return Error();
}

}  // namespace lm
