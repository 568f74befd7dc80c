// The SQLite handle over the C API: every connection opens the file by its
// absolute path, with foreign keys on, the WAL journal and a busy time-out.
//
// Readers: the configured pool (one connection by default) is the writer
// and serves everything a caller can see as one connection: Exec and the
// write calls, Begin(), Acquire() and its statements. When the file is in
// WAL mode the handle adds up to 32 query_only connections that take the
// handle's own GetAllPrepared/GetRowPrepared/GetOnePrepared calls whose
// statement is a SELECT (or WITH, VALUES) that sqlite3_stmt_readonly calls
// read-only; a reader refuses any other statement unrun and it goes to the
// writer. WAL lets those reads run beside the writer and each other. Every
// reader statement is reset when it ends, so each read starts a fresh
// snapshot: a write outside a transaction has committed when its call
// returns, and every later read sees it. A transaction's own reads stay on
// its connection.
#include <sqlite3.h>

#include <algorithm>
#include <list>
#include <unordered_map>

#include "config/brand.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "store/db_pool.h"

namespace lm {

namespace {

using dbimpl::Conn;
using dbimpl::RawStmt;

constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kStmtCacheSize = 64;
constexpr int kReaders = 32;

// The first keyword of the text, upper-cased (comments are not skipped:
// a statement that starts with one just goes to the writer).
std::string FirstKeyword(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r' || sql[i] == '(')) ++i;
  size_t j = i;
  while (j < sql.size() && ((sql[j] >= 'a' && sql[j] <= 'z') || (sql[j] >= 'A' && sql[j] <= 'Z'))) ++j;
  return ToUpperASCII(sql.substr(i, j - i));
}

// A plain query that changes neither the file nor the connection.
bool ReaderMayRun(sqlite3_stmt* st, std::string_view sql) {
  if (!sqlite3_stmt_readonly(st)) return false;
  std::string kw = FirstKeyword(sql);
  return kw == "SELECT" || kw == "WITH" || kw == "VALUES";
}

Error SQLiteError(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  bool dup = ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY;
  if (dup) return Error(msg, Error::kDuplicateKey);
  // The file could not grow: the disk (or the file system's quota) is full.
  if ((ext & 0xff) == SQLITE_FULL) return Error(msg, Error::kNoSpace);
  return Error(msg);
}

Error Bind(sqlite3* db, sqlite3_stmt* st, const Args& args) {
  int want = sqlite3_bind_parameter_count(st);
  if (want != static_cast<int>(args.size())) {
    return Error("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  for (int i = 0; i < want; ++i) {
    const Value& v = args[i];
    int rc;
    if (v.is_null()) {
      rc = sqlite3_bind_null(st, i + 1);
    } else if (v.is_int()) {
      rc = sqlite3_bind_int64(st, i + 1, v.int_value());
    } else if (v.is_real()) {
      rc = sqlite3_bind_double(st, i + 1, v.real_value());
    } else if (v.is_bool()) {
      rc = sqlite3_bind_int64(st, i + 1, v.bool_value() ? 1 : 0);
    } else {
      const std::string& t = v.text();
      rc = sqlite3_bind_text64(st, i + 1, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return SQLiteError(db, rc);
  }
  return Error();
}

Value ColumnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<long long>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st, i));
    case SQLITE_NULL:
      return Value();
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(st, i);
      int n = sqlite3_column_bytes(st, i);
      return Value(std::string(static_cast<const char*>(p ? p : ""), static_cast<size_t>(n)));
    }
    default: {
      const unsigned char* p = sqlite3_column_text(st, i);
      int n = sqlite3_column_bytes(st, i);
      return Value(std::string(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")),
                               static_cast<size_t>(n)));
    }
  }
}

// Steps a bound statement to its end (or max_rows rows), collecting rows
// when out is set. The statement is reset afterwards.
Error Run(sqlite3* db, sqlite3_stmt* st, size_t max_rows, Table* out, int64_t* affected, int64_t* last_id) {
  if (out) {
    out->columns.clear();
    out->rows.clear();
    int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st, i);
      out->columns.emplace_back(name ? name : "");
    }
  }
  Error err;
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      if (out && (max_rows == 0 || out->rows.size() < max_rows)) {
        std::vector<Value> row;
        int n = sqlite3_column_count(st);
        row.reserve(n);
        for (int i = 0; i < n; ++i) row.push_back(ColumnValue(st, i));
        out->rows.push_back(std::move(row));
        if (max_rows != 0 && out->rows.size() >= max_rows) break;
      }
      continue;
    }
    if (rc != SQLITE_DONE) err = SQLiteError(db, rc);
    break;
  }
  if (!err) {
    if (affected) *affected = sqlite3_changes64(db);
    if (last_id) *last_id = sqlite3_last_insert_rowid(db);
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return err;
}

bool OnlySpace(const char* p) {
  for (; p && *p; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

class SQLiteStmt : public RawStmt {
 public:
  SQLiteStmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  ~SQLiteStmt() override { sqlite3_finalize(st_); }
  Error Query(const Args& args, size_t max_rows, Table* out) override {
    if (Error err = Bind(db_, st_, args)) return err;
    return Run(db_, st_, max_rows, out, nullptr, nullptr);
  }
  Error Exec(const Args& args, int64_t* affected, int64_t* last_id) override {
    if (Error err = Bind(db_, st_, args)) return err;
    return Run(db_, st_, 0, nullptr, affected, last_id);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
};

class SQLiteConn : public Conn {
 public:
  SQLiteConn(sqlite3* db, bool reader) : db_(db), reader_(reader) {}
  ~SQLiteConn() override {
    for (auto& [sql, it] : cache_) sqlite3_finalize(it->second);
    sqlite3_close_v2(db_);
  }

  Error Query(std::string_view sql, const Args& args, size_t max_rows, Table* out) override {
    sqlite3_stmt* st = nullptr;
    if (Error err = Cached(sql, &st)) return err;
    if (reader_ && !ReaderMayRun(st, sql)) {
      needs_writer = true;
      return Error("sql: statement needs the writer connection");
    }
    if (Error err = Bind(db_, st, args)) {
      sqlite3_clear_bindings(st);
      return err;
    }
    return Run(db_, st, max_rows, out, nullptr, nullptr);
  }

  Error Exec(std::string_view sql, const Args& args, int64_t* affected, int64_t* last_id) override {
    if (reader_) {
      needs_writer = true;
      return Error("sql: statement needs the writer connection");
    }
    if (args.empty()) return ExecScript(sql, affected, last_id);
    sqlite3_stmt* st = nullptr;
    if (Error err = Cached(sql, &st)) return err;
    if (Error err = Bind(db_, st, args)) {
      sqlite3_clear_bindings(st);
      return err;
    }
    return Run(db_, st, 0, nullptr, affected, last_id);
  }

  Result<std::unique_ptr<RawStmt>> Prepare(std::string_view sql) override {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
    if (rc != SQLITE_OK) return SQLiteError(db_, rc);
    if (!st) return Error("sql: empty statement");
    return std::unique_ptr<RawStmt>(new SQLiteStmt(db_, st));
  }

  Error Begin() override { return ExecScript("BEGIN IMMEDIATE", nullptr, nullptr); }
  Error Commit() override { return ExecScript("COMMIT", nullptr, nullptr); }
  Error Rollback() override { return ExecScript("ROLLBACK", nullptr, nullptr); }
  bool InTransaction() override { return sqlite3_get_autocommit(db_) == 0; }

  // Every statement of the text, in order, without arguments.
  Error ExecScript(std::string_view sql, int64_t* affected, int64_t* last_id) {
    std::string text(sql);
    const char* p = text.c_str();
    const char* end = p + text.size();
    bool any = false;
    while (p < end && !OnlySpace(p)) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
      if (rc != SQLITE_OK) return SQLiteError(db_, rc);
      if (!st) break;  // only comments left
      Error err = Run(db_, st, 0, nullptr, affected, last_id);
      sqlite3_finalize(st);
      if (err) return err;
      any = true;
      p = tail;
    }
    if (!any) {
      if (affected) *affected = 0;
      if (last_id) *last_id = sqlite3_last_insert_rowid(db_);
    }
    return Error();
  }

 private:
  // A cached single statement; texts with more than one are refused.
  Error Cached(std::string_view sql, sqlite3_stmt** out) {
    std::string key(sql);
    auto hit = cache_.find(key);
    if (hit != cache_.end()) {
      lru_.splice(lru_.begin(), lru_, hit->second);
      *out = hit->second->second;
      return Error();
    }
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, key.c_str(), static_cast<int>(key.size()), &st, &tail);
    if (rc != SQLITE_OK) return SQLiteError(db_, rc);
    if (!st) return Error("sql: empty statement");
    if (!OnlySpace(tail)) {
      sqlite3_finalize(st);
      return Error("sql: several statements need Exec without arguments");
    }
    lru_.emplace_front(key, st);
    cache_[key] = lru_.begin();
    if (lru_.size() > kStmtCacheSize) {
      auto& old = lru_.back();
      sqlite3_finalize(old.second);
      cache_.erase(old.first);
      lru_.pop_back();
    }
    *out = st;
    return Error();
  }

  sqlite3* db_;
  const bool reader_;  // query_only; takes single read statements only
  using Entry = std::pair<std::string, sqlite3_stmt*>;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> cache_;
};

// "file:" URI of an absolute path, with the URI's own characters escaped.
std::string FileURI(const std::string& abs) {
  std::string uri = "file:";
  for (char c : abs) {
    if (c == '%') {
      uri += "%25";
    } else if (c == '?') {
      uri += "%3f";
    } else if (c == '#') {
      uri += "%23";
    } else {
      uri += c;
    }
  }
  return uri;
}

enum class OpenStage { kOpen, kPing };

// A writer connection (foreign keys on, WAL asked for; *wal tells whether
// the file is in WAL mode) or a reader (query_only).
Result<std::unique_ptr<Conn>> OpenConn(const std::string& uri, OpenStage* stage, bool reader = false,
                                       bool* wal = nullptr) {
  // Memory statistics take one process-wide lock on every allocation, which
  // readers running side by side would fight over; nothing reads them. This
  // must come before SQLite initialises, so it is a no-op afterwards.
  static const bool kNoMemStatus = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)kNoMemStatus;
  *stage = OpenStage::kOpen;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err = SQLiteError(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto conn = std::make_unique<SQLiteConn>(db, reader);
  *stage = OpenStage::kPing;
  if (reader) {
    if (Error err = conn->ExecScript("PRAGMA query_only=ON", nullptr, nullptr)) return err;
    return std::unique_ptr<Conn>(std::move(conn));
  }
  // journal_mode reads the file header: a file that is no database fails here.
  if (Error err = conn->ExecScript("PRAGMA foreign_keys=ON", nullptr, nullptr)) return err;
  Table mode;
  if (Error err = conn->Query("PRAGMA journal_mode=WAL", {}, 1, &mode)) return err;
  if (wal)
    *wal = !mode.rows.empty() && !mode.rows[0].empty() && ToLowerASCII(ToString(mode.rows[0][0])) == "wal";
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace

Result<DatabasePtr> initSQLite3FromPath(std::string_view prefix, std::string_view path_in, int64_t max_open,
                                        int64_t max_idle) {
  std::string p = Trim(path_in);
  if (p.empty()) p = DefaultSQLitePath();
  std::string dir = path::Dir(p);
  if (!dir.empty() && dir != ".") {
    if (Error err = fs::MkdirAll(dir, 0755)) return Error::Wrap("create db dir", err);
  }
  std::string abs = path::Abs(p);
  std::string uri = FileURI(abs);

  OpenStage stage;
  bool wal = false;
  auto first = OpenConn(uri, &stage, false, &wal);
  if (first.err) return Error::Wrap(stage == OpenStage::kOpen ? "open sqlite" : "ping sqlite", first.err);

  dbimpl::PoolOptions opts;
  opts.max_open = max_open > 0 ? static_cast<int>(std::min<int64_t>(max_open, 1000)) : 1;
  opts.max_idle = opts.max_open;
  auto pool = std::make_shared<dbimpl::Pool>(opts, [uri]() -> Result<std::unique_ptr<Conn>> {
    OpenStage st;
    return OpenConn(uri, &st);
  });
  pool->Adopt(std::move(first.value));

  // Readers open on first use, up to kReaders. A page holds a reader only
  // for one statement, but a busy server has far more request threads than
  // cores: a thread preempted with a reader in hand keeps it, and with one
  // reader per core the others queued behind such threads.
  std::shared_ptr<dbimpl::Pool> readers;
  if (wal) {
    dbimpl::PoolOptions ropts;
    ropts.max_open = ropts.max_idle = kReaders;
    readers = std::make_shared<dbimpl::Pool>(ropts, [uri]() -> Result<std::unique_ptr<Conn>> {
      OpenStage st;
      return OpenConn(uri, &st, true);
    });
  }

  std::string pre = prefix.empty() ? "lm_" : std::string(prefix);
  Logf("SQLite connected: {} (prefix={})", abs, pre);
  return DatabasePtr(std::make_shared<dbimpl::PooledDatabase>(pool, pre, DBKind::kSQLite, readers));
}

Result<DatabasePtr> OpenSQLiteAt(std::string_view prefix, std::string_view path) {
  return initSQLite3FromPath(prefix, path, 1, 1);
}

}  // namespace lm
