// The one database interface of the system, implemented alike for SQLite
// and MySQL. SQL is written by callers with "?" placeholders and table names
// built from Prefix(); rows come back as maps of loosely typed values.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace lm {

// A loosely typed column value or statement argument: none (NULL), a 64-bit
// integer, a real, text (byte sequences arrive as text) or a boolean.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(int64_t{v}) {}
  Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(bool v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  int64_t int_value() const { return std::get<int64_t>(v_); }
  double real_value() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  // The text, moved out; the value is left with empty text.
  std::string take_text() { return std::move(std::get<std::string>(v_)); }
  bool bool_value() const { return std::get<bool>(v_); }

 private:
  std::variant<std::monostate, int64_t, double, std::string, bool> v_;
};

// Column name -> value; when two result columns share a name the later wins.
using Row = std::map<std::string, Value>;
using Rows = std::vector<Row>;
using Args = std::vector<Value>;

// A result in the query's column order, for a reader that walks every row
// once: no map per row.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  // The position of the column of that name (the last of equal names), or
  // npos.
  size_t Column(std::string_view name) const;
  // The positions of the columns in name order, the last of equal names:
  // the order of a Row's members.
  std::vector<size_t> NameOrder() const;
  // A row's value at a position; none past its end (npos included).
  static const Value& At(const std::vector<Value>& row, size_t column);
};

// none -> 0; integers as they are; reals truncated toward zero; text read as
// a leading decimal integer (0 when none or on overflow); booleans 0.
int64_t ToInt64(const Value& v);
// none -> ""; text as it is; numbers in decimal; booleans "true"/"false".
std::string ToString(const Value& v);
int64_t ToInt64(const Row& row, const std::string& column);   // absent -> 0
std::string ToString(const Row& row, const std::string& column);  // absent -> ""
// Rows as JSON for templates and APIs (members in column-name order).
Json ValueToJson(const Value& v);
Json ValueToJson(Value&& v);  // text is moved
Json RowToJson(const Row& row, size_t room_for_more = 0);  // with room for more members
// One row of a table as RowToJson makes it of the same row as a Row, its
// values moved out; `order` is the table's NameOrder().
Json RowToJson(const Table& table, const std::vector<size_t>& order, std::vector<Value>&& row,
               size_t room_for_more = 0);
Json RowsToJson(const Rows& rows);

// A statement prepared once and run many times on one connection. It keeps
// that connection until it is destroyed.
class Statement {
 public:
  virtual ~Statement() = default;
  virtual Result<Rows> Query(const Args& args) = 0;
  // Runs the statement; `affected` and `last_id` describe its effect.
  virtual Error Exec(const Args& args, int64_t* affected = nullptr, int64_t* last_id = nullptr) = 0;
};

// The operations of a handle, also available on one connection inside a
// transaction. Queries use "?" placeholders; the number of arguments must
// match. A unique-key refusal comes back with kind Error::kDuplicateKey.
class Queryer {
 public:
  virtual ~Queryer() = default;
  // Runs a statement and discards its result. Without arguments a text of
  // several statements separated by ";" runs whole on SQLite.
  virtual Error Exec(std::string_view query, const Args& args = {}) = 0;
  // Every row in the order the database returns them; none gives an empty list.
  virtual Result<Rows> GetAllPrepared(std::string_view query, const Args& args = {}) = 0;
  // The same rows as a Table.
  virtual Result<Table> GetTablePrepared(std::string_view query, const Args& args = {}) = 0;
  // The first row; " LIMIT 1" is appended unless the query ends with it.
  virtual Result<std::optional<Row>> GetRowPrepared(std::string_view query, const Args& args = {}) = 0;
  // The first column of the first row; no row gives nullopt.
  virtual Result<std::optional<Value>> GetOnePrepared(std::string_view query, const Args& args = {}) = 0;
  // The last insert id.
  virtual Result<int64_t> InsertPrepared(std::string_view query, const Args& args = {}) = 0;
  // Rows affected (MySQL counts changed rows; an ignored insert-or-ignore is 0).
  virtual Result<int64_t> UpdatePrepared(std::string_view query, const Args& args = {}) = 0;
  virtual Result<int64_t> DeletePrepared(std::string_view query, const Args& args = {}) = 0;
};

// One pooled connection held by its user until destroyed, in autocommit
// mode. Session settings (PRAGMA foreign_keys, SET FOREIGN_KEY_CHECKS) stay
// on it; the connection goes back to the pool when the object and every
// Statement prepared on it are gone.
class Connection : public Queryer {
 public:
  virtual Result<std::unique_ptr<Statement>> Prepare(std::string_view query) = 0;
};

// A transaction on one pooled connection. Commit or Rollback ends it; the
// destructor rolls back what was not committed. Statements prepared on it
// keep the connection until they are destroyed.
class Transaction : public Connection {
 public:
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

enum class DBKind { kSQLite, kMySQL };

// The handle: a connection pool and the table prefix. Safe for concurrent
// use. A task that holds a Connection or Transaction must not wait on the
// same handle's other operations when the pool has one connection (SQLite's
// default): the wait ends after 60 s with an error (5 s on MySQL).
// A failure that means the database could not answer (a MySQL server that
// is stopped, hung or gone, no free connection in time, a closed handle)
// has kind Error::kUnavailable. A MySQL handle then fails at once for two
// seconds before it tries the server again, when a connection attempt
// failed or, after a statement lost its connection, a health check on a
// fresh one did: one slow statement fails only its own caller. A statement
// stopped by its own time budget (max_statement_time) has kind kTimedOut.
class Database : public Queryer {
 public:
  virtual Error Close() = 0;
  virtual std::string Prefix() const = 0;
  virtual DBKind Kind() const = 0;
  // Raw access for multi-statement work.
  virtual Result<std::unique_ptr<Transaction>> Begin() = 0;
  virtual Result<std::unique_ptr<Connection>> Acquire() = 0;
  // Schema work (a table, column or index made on a database that may be
  // large) takes as long as it takes: a MySQL handle gives another handle
  // on the same database for it, whose connections have no statement time
  // limit and wait long for a reply. None: this handle serves.
  virtual std::shared_ptr<Database> ForSchemaWork() { return nullptr; }
};

using DatabasePtr = std::shared_ptr<Database>;

// db->ForSchemaWork(), or db itself.
DatabasePtr SchemaWorkHandle(const DatabasePtr& db);

#ifdef LUMERET_TEST_HOOKS
// The statements this thread has run on any handle, connection or
// transaction (a test counts those of one request).
uint64_t StatementsRunOnThisThread();
#endif

struct Config;
struct DatabaseConfig;

// ---- The process-wide handle (guarded by the database lock).

// Opens the database of the record's database block (normalised on a
// copy) and makes it the live handle; on failure the live handle and the
// recorded dialect stay as they were. A replaced handle is not closed here.
Result<DatabasePtr> InitDB(const Config& cfg);
// The live handle (none before start-up opens one or after CloseDB).
DatabasePtr GetDB();
// Closes the live handle and clears it; no handle is no error.
Error CloseDB();

// ---- Openers. An empty prefix means "lm_".

// SQLite file at path (empty: the brand's default file); its folder is
// created. max_open below 1 means 1; max_idle is not used (every open
// connection stays).
Result<DatabasePtr> initSQLite3FromPath(std::string_view prefix, std::string_view path, int64_t max_open,
                                        int64_t max_idle);
Result<DatabasePtr> OpenSQLiteAt(std::string_view prefix, std::string_view path);
// The block's "mysql" endpoint under its prefix (normalised on a copy).
Result<DatabasePtr> OpenMySQL(const DatabaseConfig& block);
// A missing database is created. Pool: max_open 10 when below 1 (at most
// 50), max_idle 5 when below 1 (at most 10), 300 s lifetime, 60 s idle.
Result<DatabasePtr> OpenMySQLEndpoint(std::string_view prefix, std::string_view host, std::string_view port,
                                      std::string_view user, std::string_view password, std::string_view database,
                                      std::string_view charset, std::string_view collation, int64_t max_open,
                                      int64_t max_idle);
// Creates the database on the server when missing; true when it did.
Result<bool> EnsureMySQLDatabaseExists(std::string_view host, std::string_view port, std::string_view user,
                                       std::string_view password, std::string_view database,
                                       std::string_view charset, std::string_view collation, int64_t max_open,
                                       int64_t max_idle);
// The database name checked: 1 to 64 ASCII letters, digits and "_".
Result<std::string> sanitizeMySQLDatabaseName(std::string_view name);

// ---- SQL dialect of the live database (its own lock).

// A table or column name of this system as an SQL string literal, for the
// MySQL catalogue (information_schema), which is asked in text: MariaDB
// 10.11 has crashed running prepared statements on it. Empty when the name
// holds anything but ASCII letters, digits and "_".
std::string CatalogNameLiteral(std::string_view name);

// Records the dialect, trimmed and lower-cased (InitDB calls it).
void setCurrentDBType(std::string_view type);
bool IsMySQL();
// True for "sqlite3", "sqlite" and before any database was opened.
bool IsSQLite();
// "INSERT IGNORE INTO t (a, b) VALUES (?, ?)" on MySQL, "INSERT OR IGNORE
// INTO ..." otherwise; the ...For form follows a handle's kind instead.
std::string InsertIgnoreSQL(std::string_view table, const std::vector<std::string>& columns);
std::string InsertIgnoreSQLFor(DBKind kind, std::string_view table, const std::vector<std::string>& columns);
// One row inserted, or, when its key columns are taken, the present row
// updated in the same statement: each of `counters` gains 1 and each of
// `refresh` takes the new value. One statement locks the row for writing at
// once; an insert-or-ignore followed by an update first takes a shared lock,
// and two such writers of one row deadlock on MySQL.
std::string InsertOrCountSQLFor(DBKind kind, std::string_view table, const std::vector<std::string>& columns,
                                const std::vector<std::string>& key_columns, const std::vector<std::string>& counters,
                                const std::vector<std::string>& refresh);
// The error says a column, table or index already exists.
bool IsDuplicateColumnError(const Error& err);
// "mysql.sql" for mysql (any case, blanks ignored), else "sqlite3.sql".
std::string SchemaSQLFile(std::string_view type);
// A column of the exact (binary) MySQL collation as a LIKE operand that
// ignores case, as SQLite's LIKE does for ASCII: on MySQL the column takes
// the tables' case-insensitive collation for the match; SQLite's form is
// the column itself.
std::string LikeIgnoringCaseSQL(std::string_view column);
// The page_stats rows s of entries e whose url_path is the row's path with
// or without its leading "/": one join on page_stats' key per path form,
// "SELECT <select> FROM <prefix>entries e <JoinInOrderSQL> <prefix>page_stats
// s ON s.url_path = <form><joins> WHERE <where>", the two joined by UNION ALL
// (no pair matches both forms). Each form takes the arguments of `where`,
// so they are passed twice (EntryURLPathJoinArgs).
std::string EntryURLPathJoinSQL(std::string_view prefix, std::string_view select, std::string_view joins,
                                std::string_view where);
// The two paths of a page_stats row of the entry whose url_path is expr:
// "/" followed by it, and expr itself.
std::array<std::string, 2> EntryURLPathFormsSQL(std::string_view expr);
Args EntryURLPathJoinArgs(const Args& where_args);
// " STRAIGHT_JOIN " on MySQL, " CROSS JOIN " on SQLite: an inner join whose
// left side is read first, for a join whose order decides its cost.
std::string JoinInOrderSQL();
// s.url_path is "/" followed by expr (a slug, or a url_path without a leading "/").
std::string ProjectPagePathJoinSQL(std::string_view expr);

}  // namespace lm
