// Copying, emptying and counting the migrated tables through the Database
// interface, in either direction.
#include <fmt/format.h>


#include <algorithm>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "setup/migrate.h"
#include "setup/migrate_internal.h"
#include "store/dual_db.h"
#include "store/entries_trigram.h"
#include "store/migrations.h"
#include "store/schema.h"

namespace lm {

namespace {

// Rows read from the source and written in one target transaction; entries
// carry their whole text, so fewer of them.
constexpr int64_t kPageRows = 500;
constexpr int64_t kEntryPageRows = 100;
// Rows of one INSERT statement, a bound on its placeholders that both
// engines accept, and on its text (below MySQL's smallest packet limit).
constexpr size_t kRowsPerInsert = 100;
constexpr size_t kArgsPerInsert = 30000;
constexpr size_t kBytesPerInsert = 4 << 20;

size_t TextBytes(const Row& row) {
  size_t n = 0;
  for (const auto& [_, v] : row) n += v.is_text() ? v.text().size() : 8;
  return n;
}

// A table or column name quoted for the dialect.
std::string Quote(DBKind kind, std::string_view name) {
  const char q = kind == DBKind::kMySQL ? '`' : '"';
  std::string out(1, q);
  for (char c : name) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::string TableName(const Database& db, std::string_view table) {
  return Quote(db.Kind(), db.Prefix() + std::string(table));
}

bool MissingTable(const Error& err) {
  std::string m = ToLowerASCII(err.message());
  return Contains(m, "no such table") || Contains(m, "doesn't exist");
}

// The column a table is paged by; "" for the small tables read whole.
std::string KeyColumn(std::string_view table) {
  if (table == "page_stats") return "url_path";
  if (table == "schema_migrations") return "version";
  const auto& ids = autoIncrementTables();
  return std::find(ids.begin(), ids.end(), table) != ids.end() ? "id" : "";
}

Result<int64_t> Failed(int64_t copied, Error err) {
  Result<int64_t> r(std::move(err));
  r.value = copied;
  return r;
}

bool NumericType(std::string_view type) {
  std::string t = ToLowerASCII(type);
  for (const char* part : {"int", "real", "floa", "doub", "dec", "num", "bool", "bit"})
    if (Contains(t, part)) return true;
  return false;
}

// A column default as the schema reports it: a quoted literal, a number,
// or (MySQL) the bare text.
Value DefaultValue(const Value& reported, bool numeric) {
  if (reported.is_null()) return numeric ? Value(0) : Value("");
  std::string t = Trim(ToString(reported));
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') t = ReplaceAll(t.substr(1, t.size() - 2), "''", "'");
  if (!numeric) return t == "NULL" ? Value("") : Value(t);
  if (auto i = ParseInt64(t)) return Value(*i);
  if (auto d = ParseDouble(t)) return Value(*d);
  return Value(0);
}

// The columns of a table under db's prefix, in their order: "name",
// "type", "dflt", and "nullable", "len" and "full_type" (MySQL) or "nn"
// (SQLite). None for a missing table.
Result<Rows> TableColumns(Database& db, std::string_view table) {
  const std::string name = db.Prefix() + std::string(table);
  if (db.Kind() != DBKind::kMySQL) {
    return db.GetAllPrepared(
        "SELECT name, type, \"notnull\" AS nn, dflt_value AS dflt FROM pragma_table_info(?) ORDER BY cid", {name});
  }
  const std::string literal = CatalogNameLiteral(name);
  if (literal.empty()) return Error("invalid table name " + name);
  return db.GetAllPrepared(
      "SELECT COLUMN_NAME AS name, DATA_TYPE AS type, IS_NULLABLE AS nullable, COLUMN_DEFAULT AS dflt, "
      "CHARACTER_MAXIMUM_LENGTH AS len, COLUMN_TYPE AS full_type FROM "
      "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
      literal + " ORDER BY ORDINAL_POSITION");
}

// What a NULL becomes in each NOT NULL column of the target: its default,
// else the type's zero. MySQL keeps long texts as NULL where SQLite's
// columns are NOT NULL with a default, so NULLs do travel.
std::map<std::string, Value> NotNullFills(Database& target, std::string_view table) {
  const bool mysql = target.Kind() == DBKind::kMySQL;
  auto cols = TableColumns(target, table);
  std::map<std::string, Value> out;
  if (cols.err) return out;
  for (const Row& c : cols.value) {
    bool not_null = mysql ? ToString(c, "nullable") == "NO" : ToInt64(c, "nn") != 0;
    if (!not_null) continue;
    auto dflt = c.find("dflt");
    out[ToString(c, "name")] = DefaultValue(dflt == c.end() ? Value() : dflt->second, NumericType(ToString(c, "type")));
  }
  return out;
}

struct InsertPlan {
  std::string head;  // INSERT INTO t (a, b) VALUES
  std::string one;   // (?, ?)
  std::vector<std::string> columns;
  std::map<std::string, Value> fills;
  size_t per_statement = 1;

  std::string Statement(size_t rows) const {
    std::string sql = head;
    for (size_t i = 0; i < rows; ++i) sql += (i ? ", " : "") + one;
    return sql;
  }
  void Append(const Row& row, Args* args) const {
    for (const std::string& c : columns) {
      auto v = row.find(c);
      if (v == row.end() || v->second.is_null()) {
        auto f = fills.find(c);
        args->push_back(f == fills.end() ? Value() : f->second);
      } else {
        args->push_back(v->second);
      }
    }
  }
};

InsertPlan PlanInsert(Database& target, std::string_view table, const Row& sample) {
  InsertPlan plan;
  std::vector<std::string> quoted;
  for (const auto& [name, _] : sample) {
    plan.columns.push_back(name);
    quoted.push_back(Quote(target.Kind(), name));
  }
  plan.head = "INSERT INTO " + TableName(target, table) + " (" + Join(quoted, ", ") + ") VALUES ";
  plan.one = "(" + Join(std::vector<std::string>(plan.columns.size(), "?"), ", ") + ")";
  plan.fills = NotNullFills(target, table);
  plan.per_statement = std::max<size_t>(1, std::min(kRowsPerInsert, kArgsPerInsert / plan.columns.size()));
  return plan;
}

// rows[at, end) in one transaction: a page is written whole or not at all.
Error InsertPage(Database& target, const InsertPlan& plan, const Rows& rows, size_t at, size_t end) {
  const bool mysql = target.Kind() == DBKind::kMySQL;
  auto tx = target.Begin();
  if (tx.err) return tx.err;
  // Rows arrive in table order whatever they point at.
  if (mysql) (void)tx.value->Exec("SET FOREIGN_KEY_CHECKS=0");
  {
    std::unique_ptr<Statement> full;
    for (size_t i = at; i < end;) {
      size_t n = 0, bytes = 0;
      while (i + n < end && n < plan.per_statement && (n == 0 || bytes + TextBytes(rows[i + n]) <= kBytesPerInsert)) {
        bytes += TextBytes(rows[i + n]);
        ++n;
      }
      Args args;
      args.reserve(n * plan.columns.size());
      for (size_t k = i; k < i + n; ++k) plan.Append(rows[k], &args);
      Error err;
      if (n == plan.per_statement) {
        if (!full) {
          auto prepared = tx.value->Prepare(plan.Statement(n));
          if (prepared.err) return prepared.err;
          full = std::move(prepared.value);
        }
        err = full->Exec(args);
      } else {
        err = tx.value->Exec(plan.Statement(n), args);
      }
      if (err) return err;
      i += n;
    }
  }
  if (mysql) (void)tx.value->Exec("SET FOREIGN_KEY_CHECKS=1");
  return tx.value->Commit();
}

// Runs work on one connection with the foreign-key checks off.
Error WithChecksOff(Database& db, const std::function<Error(Connection&)>& work) {
  const bool mysql = db.Kind() == DBKind::kMySQL;
  auto conn = db.Acquire();
  if (conn.err) return conn.err;
  (void)conn.value->Exec(mysql ? "SET FOREIGN_KEY_CHECKS=0" : "PRAGMA foreign_keys=OFF");
  Error err = work(*conn.value);
  (void)conn.value->Exec(mysql ? "SET FOREIGN_KEY_CHECKS=1" : "PRAGMA foreign_keys=ON");
  return err;
}

Error ClearOn(Queryer& q, const Database& db, std::string_view table) {
  const bool mysql = db.Kind() == DBKind::kMySQL;
  // The search's rows go at once, so deleting the entries tokenises
  // nothing, and the rows copied (with their own ids) wait.
  if (table == "entries")
    if (Error err = ForgetEntriesTrigrams(q, db.Kind(), db.Prefix())) return err;
  Error err = q.Exec((mysql ? "TRUNCATE TABLE " : "DELETE FROM ") + TableName(db, table));
  return err && MissingTable(err) ? Error() : err;
}

// SQLite's type affinity of a declared column type: what it stores.
std::string SQLiteAffinity(std::string_view declared) {
  const std::string t = ToUpperASCII(declared);
  if (Contains(t, "INT")) return "integer";
  if (Contains(t, "CHAR") || Contains(t, "CLOB") || Contains(t, "TEXT")) return "text";
  if (t.empty() || Contains(t, "BLOB")) return "blob";
  if (Contains(t, "REAL") || Contains(t, "FLOA") || Contains(t, "DOUB")) return "real";
  return "numeric";
}

// What a column holds: on MySQL its data type, its length in characters
// (-1 for none) and whether it is unsigned; on SQLite its type affinity.
struct ColumnShape {
  std::string name, type, shown;  // shown: as an error names it
  int64_t length = -1;
  bool is_unsigned = false;
};

ColumnShape ShapeOf(DBKind kind, const Row& c) {
  ColumnShape out;
  out.name = ToLowerASCII(ToString(c, "name"));
  if (kind == DBKind::kMySQL) {
    out.type = ToLowerASCII(ToString(c, "type"));
    out.shown = ToUpperASCII(ToString(c, "full_type"));
    auto len = c.find("len");
    if (len != c.end() && !len->second.is_null()) out.length = ToInt64(len->second);
    out.is_unsigned = Contains(out.shown, "UNSIGNED");
  } else {
    out.type = SQLiteAffinity(ToString(c, "type"));
    out.shown = ToUpperASCII(Trim(ToString(c, "type")));
  }
  return out;
}

// Whether a target column holds what the schema's column holds: the same
// type, at least as long.
bool Holds(const ColumnShape& have, const ColumnShape& want) {
  return have.type == want.type && have.is_unsigned == want.is_unsigned && have.length >= want.length;
}

using SchemaColumns = std::map<std::string, std::vector<ColumnShape>>;

// The migrated tables' columns laid out in db (under its prefix) by the
// install schema and its upkeep.
Result<SchemaColumns> LayOutReference(const DatabasePtr& db) {
  Error err = ApplyInstallSchema(db, db->Kind() == DBKind::kMySQL ? "mysql" : "sqlite3");
  if (!err) {
    EnsureSchema(db);
    err = EnsureSchemaMigrationsLedger(db);
  }
  SchemaColumns out;
  for (const std::string& t : migrateTables()) {
    if (err) break;
    auto cols = TableColumns(*db, t);
    if (cols.err) err = cols.err;
    for (const Row& c : cols.value) out[t].push_back(ShapeOf(db->Kind(), c));
  }
  if (err) return Error::Wrap("schema reference", err);
  return out;
}

// Every table of db whose name begins with its prefix goes (the triggers
// on them with them).
void DropPrefixedTables(Database& db) {
  std::string like;
  for (char c : db.Prefix()) {
    if (c == '_' || c == '%' || c == '!') like += '!';
    like += c;
  }
  auto rows = db.GetAllPrepared("SELECT TABLE_NAME AS t FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                "AND TABLE_NAME LIKE ? ESCAPE '!'",
                                {like + "%"});
  if (rows.err) return Logf("[migrate] schema reference tables: {}", rows.err.message());
  for (const Row& r : rows.value) {
    if (Error err = db.Exec("DROP TABLE IF EXISTS " + Quote(DBKind::kMySQL, ToString(r, "t"))))
      Logf("[migrate] schema reference table {}: {}", ToString(r, "t"), err.message());
  }
}

// The reference for the target: laid out once per process in a scratch
// SQLite file, and for MySQL once per server in the target database
// itself under a prefix of its own (a type and its lengths are the
// server's), removed again at once. The scratch names are fixed, so what a
// killed process left is removed by the next one before it lays out its
// own; migrations of one process run one at a time.
Result<SchemaColumns> ReferenceColumns(Database& target, const DBMigrateSession& s, const Config& cfg) {
  static std::mutex mu;  // guards cached
  static std::map<std::string, SchemaColumns> cached;
  const bool mysql = target.Kind() == DBKind::kMySQL;
  const std::string key = mysql ? "mysql " + Trim(s.Params.Host) + ":" + Trim(s.Params.Port) : "sqlite";
  std::lock_guard lock(mu);
  if (auto it = cached.find(key); it != cached.end()) return it->second;
  const std::string scratch_prefix = "lmref_";
  Result<SchemaColumns> laid;
  if (mysql) {
    auto opened = openMigrateMySQL(s, cfg, scratch_prefix);
    if (opened.err) return Error::Wrap("schema reference", opened.err);
    DropPrefixedTables(*opened.value);
    laid = LayOutReference(opened.value);
    DropPrefixedTables(*opened.value);
    (void)opened.value->Close();
  } else {
    const std::string file = "./cache/db_migrate_schema.db";
    auto drop = [&] {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)fs::Remove(file + suffix);
    };
    drop();
    auto opened = OpenSQLiteAt(scratch_prefix, file);
    if (opened.err) return Error::Wrap("schema reference", opened.err);
    laid = LayOutReference(opened.value);
    (void)opened.value->Close();
    drop();
  }
  if (laid.ok()) cached[key] = laid.value;
  return laid;
}

Result<TableCounts> CountOpened(const Result<DatabasePtr>& opened) {
  if (opened.err) return opened.err;
  auto counts = tableStatsFromDB(*opened.value);
  (void)opened.value->Close();
  return counts;
}

}  // namespace

Result<int64_t> copyTableRows(Database& source, Database& target, std::string_view table,
                              const std::function<void(int64_t)>& progress) {
  const std::string from = TableName(source, table);
  const std::string key = KeyColumn(table);
  const int64_t page_rows = table == "entries" ? kEntryPageRows : kPageRows;
  const std::string qkey = Quote(source.Kind(), key);
  std::optional<InsertPlan> plan;
  std::optional<Value> last;
  int64_t copied = 0;
  for (;;) {
    Result<Rows> page;
    if (key.empty()) {
      page = source.GetAllPrepared("SELECT * FROM " + from);
    } else if (!last) {
      page = source.GetAllPrepared("SELECT * FROM " + from + " ORDER BY " + qkey + " LIMIT ?", {page_rows});
    } else {
      page = source.GetAllPrepared("SELECT * FROM " + from + " WHERE " + qkey + " > ? ORDER BY " + qkey + " LIMIT ?",
                                   {*last, page_rows});
    }
    if (page.err) {
      // A source older than the table has nothing to give.
      if (copied == 0 && !last && MissingTable(page.err)) return 0;
      return Failed(copied, page.err);
    }
    const Rows& rows = page.value;
    if (rows.empty()) break;
    if (!plan) plan = PlanInsert(target, table, rows.front());
    for (size_t at = 0; at < rows.size(); at += kPageRows) {
      const size_t end = std::min(rows.size(), at + static_cast<size_t>(kPageRows));
      if (Error err = InsertPage(target, *plan, rows, at, end)) return Failed(copied, err);
      copied += static_cast<int64_t>(end - at);
      if (progress) progress(static_cast<int64_t>(end - at));
    }
    if (key.empty() || static_cast<int64_t>(rows.size()) < page_rows) break;
    auto k = rows.back().find(key);
    if (k == rows.back().end()) return Failed(copied, Error("no column " + key));
    last = k->second;
  }
  return copied;
}

Error clearMigrateTable(Database& target, std::string_view table) {
  return WithChecksOff(target, [&](Connection& c) { return ClearOn(c, target, table); });
}

Error truncateMySQLTables(Database& db) {
  return WithChecksOff(db, [&](Connection& c) {
    const auto& tables = migrateTables();
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
      if (Error err = ClearOn(c, db, *it)) return Error(fmt::format("truncate {}: {}", *it, err.message()));
    }
    return Error();
  });
}

Error truncateSQLiteTables(Database& db) {
  return WithChecksOff(db, [&](Connection& c) {
    const auto& tables = migrateTables();
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
      if (Error err = ClearOn(c, db, *it)) return Error(fmt::format("clear {}: {}", *it, err.message()));
    }
    if (Error err = ClearOn(c, db, "entries_fts")) return Error("clear entries_fts: " + err.message());
    // Only this prefix's counters: other tables of the file keep theirs.
    for (const std::string& t : tables) {
      (void)c.Exec("DELETE FROM sqlite_sequence WHERE name = ?", {db.Prefix() + t});
    }
    return Error();
  });
}

Error checkMigrateTargetShape(Database& target, const DBMigrateSession& s, const Config& cfg) {
  auto reference = ReferenceColumns(target, s, cfg);
  if (reference.err) return reference.err;
  for (const std::string& t : migrateTables()) {
    auto want = reference.value.find(t);
    if (want == reference.value.end()) continue;
    auto cols = TableColumns(target, t);
    if (cols.err) return migrateStatementError("columns of " + t, cols.err);
    const std::string name = target.Prefix() + t;
    if (cols.value.empty()) return Error("schema mismatch: table " + name + " is missing");
    std::map<std::string, ColumnShape> have;
    for (const Row& c : cols.value) {
      ColumnShape shape = ShapeOf(target.Kind(), c);
      have[shape.name] = shape;
    }
    for (const ColumnShape& c : want->second) {
      if (!have.count(c.name)) return Error("schema mismatch: table " + name + " has no column " + c.name);
    }
    for (const ColumnShape& c : want->second) {
      const ColumnShape& got = have[c.name];
      if (!Holds(got, c))
        return Error("schema mismatch: column " + name + "." + c.name + " is " + got.shown + ", expected " + c.shown);
    }
  }
  return Error();
}

Error resetMySQLAutoIncrement(Database& db, std::string_view table) {
  const std::string t = TableName(db, table);
  auto max = db.GetOnePrepared("SELECT COALESCE(MAX(id),0) FROM " + t);
  if (max.err) return max.err;
  int64_t next = max.value ? ToInt64(*max.value) + 1 : 1;
  if (next < 1) next = 1;
  return db.Exec(fmt::format("ALTER TABLE {} AUTO_INCREMENT = {}", t, next));
}

Result<TableCounts> tableStatsFromDB(Database& db) {
  TableCounts out;
  for (const std::string& t : migrateTables()) {
    auto n = db.GetOnePrepared("SELECT COUNT(1) FROM " + TableName(db, t));
    if (n.err && !MissingTable(n.err)) return n.err;
    out[t] = !n.err && n.value ? ToInt64(*n.value) : 0;
  }
  return out;
}

Result<TableCounts> SQLiteSourceStats(std::string_view path, std::string_view prefix) {
  std::string p = Trim(path);
  if (!fs::IsFile(p)) return Error("sqlite file missing: " + p);
  return CountOpened(OpenSQLiteAt(prefix, p));
}

Result<TableCounts> MySQLSourceStats(std::string_view prefix, std::string_view host, std::string_view port,
                                     std::string_view user, std::string_view password, std::string_view database,
                                     std::string_view charset, std::string_view collation, int64_t max_open,
                                     int64_t max_idle) {
  auto exists = MySQLDatabaseExists(host, port, user, password, database, charset, collation);
  if (exists.err) return exists.err;
  if (!exists.value) return Error("mysql database " + Trim(database) + " does not exist");
  return CountOpened(
      OpenMySQLEndpoint(prefix, host, port, user, password, database, charset, collation, max_open, max_idle));
}

std::map<std::string, int64_t> stepCountsFrom(const TableCounts& tables) {
  std::map<std::string, int64_t> out;
  for (const MigrateStepDef& s : MigrateSteps()) {
    if (s.Tables.empty()) continue;
    int64_t sum = 0;
    for (const std::string& t : s.Tables) {
      auto it = tables.find(t);
      if (it != tables.end()) sum += it->second;
    }
    out[s.ID] = sum;
  }
  return out;
}

Result<std::map<std::string, int64_t>> CategoryStats(std::string_view sqlite_path, std::string_view prefix) {
  auto counts = SQLiteSourceStats(sqlite_path, prefix);
  if (counts.err) return counts.err;
  return stepCountsFrom(counts.value);
}

Result<std::map<std::string, int64_t>> CategoryStatsForDirection(std::string_view direction,
                                                                 std::string_view sqlite_path,
                                                                 std::string_view prefix, const MySQLDBConfig& m) {
  if (NormalizeMigrateDirection(direction) != kMySQLToSQLite) return CategoryStats(sqlite_path, prefix);
  auto counts = MySQLSourceStats(prefix, m.host, m.port, m.user, m.password, m.database, m.charset, m.collation,
                                 m.max_open_conns, m.max_idle_conns);
  if (counts.err) return counts.err;
  return stepCountsFrom(counts.value);
}

}  // namespace lm
