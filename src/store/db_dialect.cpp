/*
 * Holds the name of the dialect in use and builds the SQL that MySQL and SQLite spell differently.
 * setCurrentDBType stores the name under an exclusive lock, and builders that take no kind or type
 * read it back through IsMySQL. The others depend on their arguments alone. Table, column and
 * expression texts enter the SQL exactly as given, while inserted values are left as ?
 * placeholders.
 */
#include <mutex>
#include <shared_mutex>

#include "core/strings.h"
#include "store/db.h"

namespace lm {

namespace {
std::shared_mutex g_dialect_mu;  // guards g_dialect
std::string g_dialect;           // trimmed, lower case; empty before the first open

// Returns a copy, so no caller holds the lock or a reference that a later switch could change.
std::string Dialect() {
  std::shared_lock lock(g_dialect_mu);
  return g_dialect;
}
}  // namespace

void setCurrentDBType(std::string_view type) {
  std::string t = ToLowerASCII(Trim(type));
  std::unique_lock lock(g_dialect_mu);
  g_dialect = std::move(t);
}

// Quotes the name only if it is a plain ASCII word; otherwise the result is empty, which callers
// must check before building SQL.
std::string CatalogNameLiteral(std::string_view name) {
  return IsASCIIWord(name) ? "'" + std::string(name) + "'" : "";
}

bool IsMySQL() { return Dialect() == "mysql"; }

// An empty dialect counts as SQLite; a name such as "other" makes both this and IsMySQL false.
bool IsSQLite() {
  std::string d = Dialect();
  return d.empty() || d == "sqlite3" || d == "sqlite";
}

std::string InsertIgnoreSQLFor(DBKind kind, std::string_view table, const std::vector<std::string>& columns) {
  std::string sql = kind == DBKind::kMySQL ? "INSERT IGNORE INTO " : "INSERT OR IGNORE INTO ";
  sql += table;
  sql += " (" + Join(columns, ", ") + ") VALUES (";
  // One placeholder per column: {a, b} gives "(a, b) VALUES (?, ?)".
  for (size_t i = 0; i < columns.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  return sql;
}

std::string InsertIgnoreSQL(std::string_view table, const std::vector<std::string>& columns) {
  return InsertIgnoreSQLFor(IsMySQL() ? DBKind::kMySQL : DBKind::kSQLite, table, columns);
}

std::string InsertOrCountSQLFor(DBKind kind, std::string_view table, const std::vector<std::string>& columns,
                                const std::vector<std::string>& key_columns, const std::vector<std::string>& counters,
                                const std::vector<std::string>& refresh) {
  bool my = kind == DBKind::kMySQL;
  std::string sql = "INSERT INTO " + std::string(table) + " (" + Join(columns, ", ") + ") VALUES (";
  for (size_t i = 0; i < columns.size(); ++i) sql += i ? ", ?" : "?";
  // MySQL reacts to a clash on any unique key and ignores key_columns; SQLite reacts only to a
  // clash on those columns.
  sql += my ? ") ON DUPLICATE KEY UPDATE " : ") ON CONFLICT (" + Join(key_columns, ", ") + ") DO UPDATE SET ";
  std::vector<std::string> sets;
  // On a clash, counters {n} and refresh {t} give "n = n + 1, t = VALUES(t)" on MySQL: n grows
  // from the stored row, t takes the new value.
  for (const std::string& c : counters) sets.push_back(c + " = " + c + " + 1");
  for (const std::string& c : refresh) sets.push_back(c + (my ? " = VALUES(" + c + ")" : " = excluded." + c));
  return sql + Join(sets, ", ");
}

bool IsDuplicateColumnError(const Error& err) {
  if (!err) return false;
  std::string s = ToLowerASCII(err.message());
  return Contains(s, "duplicate column") || Contains(s, "already exists");
}

std::string SchemaSQLFile(std::string_view type) {
  return ToLowerASCII(Trim(type)) == "mysql" ? "mysql.sql" : "sqlite3.sql";
}

std::string LikeIgnoringCaseSQL(std::string_view column) {
  std::string c(column);
  if (IsMySQL()) return c + " COLLATE utf8mb4_unicode_ci";
  return c;
}

std::string EntryURLPathJoinSQL(std::string_view prefix, std::string_view select, std::string_view joins,
                                std::string_view where) {
  // One condition with OR would match the same pairs, but no index serves
  // it: MySQL then pairs every view row with every entry. The entries come
  // first, each finding its rows by key: read the other way round, the view
  // rows would be walked whole.
  std::string p(prefix);
  auto form = [&](const std::string& path) {
    return "SELECT " + std::string(select) + " FROM " + p + "entries e" + JoinInOrderSQL() + p +
           "page_stats s ON s.url_path = " + path + std::string(joins) + " WHERE " + std::string(where);
  };
  auto forms = EntryURLPathFormsSQL("e.url_path");
  // UNION ALL repeats no pair, since a path never equals itself with "/" in front.
  return form(forms[0]) + " UNION ALL " + form(forms[1]);
}

std::array<std::string, 2> EntryURLPathFormsSQL(std::string_view expr) {
  std::string e(expr);
  // For "a/b" the forms are "/a/b" and "a/b". MySQL needs CONCAT because || is a logical OR there
  // by default.
  return {IsMySQL() ? "CONCAT('/', " + e + ")" : "'/' || " + e, e};
}

// The where text appears twice in the union, so {7, 9} becomes {7, 9, 7, 9}; select and joins must
// hold no placeholders.
Args EntryURLPathJoinArgs(const Args& where_args) {
  Args out = where_args;
  out.insert(out.end(), where_args.begin(), where_args.end());
  return out;
}

std::string JoinInOrderSQL() { return IsMySQL() ? " STRAIGHT_JOIN " : " CROSS JOIN "; }

std::string ProjectPagePathJoinSQL(std::string_view expr) {
  std::string e(expr);
  if (IsMySQL()) return "s.url_path = CONCAT('/', " + e + ")";
  return "s.url_path = '/' || " + e;
}

}  // namespace lm
