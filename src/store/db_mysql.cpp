// The MySQL handle over MariaDB Connector/C: a pool of TCP connections with
// 5-second read and write time-outs and a 2-second connect time-out that
// fails fast for a moment once the server cannot be reached (a stopped or
// hung server costs requests seconds, not minutes in the pool's queue; one
// statement past its time-out costs only its own request), the
// configured character set and collation, server-side
// prepared statements for queries with arguments and the text protocol for
// the others. Both protocols deliver the same value types: integer columns
// as integers, FLOAT/DOUBLE as reals, DECIMAL without fraction digits as
// integers, everything else (date and time columns included, as the server
// writes them) as text.
#include <errmsg.h>
#include <poll.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <charconv>
#include <climits>
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "core/strings.h"
#include "store/db_pool.h"

namespace lm {

namespace {

using dbimpl::Conn;
using dbimpl::RawStmt;

// Reads and writes of a running statement wait at most this long.
constexpr unsigned kTimeoutSeconds = 5;
// The server stops a statement of the pool's connections after this long,
// before the client gives up on it: a statement whose caller has gone
// never goes on running inside the server. A statement may set its own
// budget ("SET STATEMENT max_statement_time=... FOR ...").
constexpr const char* kStatementLimitSeconds = "4";
// Schema work (an index built on a large table) runs on connections of
// its own: no statement limit, and a reply waited for this long.
constexpr unsigned kSchemaWorkTimeoutSeconds = 600;
// Opening a connection (TCP and the server's greeting) waits less: a
// server that does not answer a new connection is down or hung, and the
// caller is a request that should fail soon.
constexpr unsigned kConnectTimeoutSeconds = 2;
// The health check after a lost connection answers within this, or the
// server counts as down.
constexpr unsigned kCheckTimeoutSeconds = 2;
// A free connection is waited for at most this long; after the server could
// not be reached the pool fails at once for kFailFastMs, then probes again
// (one request at a time), so a server that is back is found within it.
constexpr int64_t kPoolWaitMs = 5000;
constexpr int64_t kFailFastMs = 500;
constexpr size_t kStmtCacheSize = 64;
constexpr unsigned long kInitialStrBuf = 256;

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool LostConnection(unsigned no) {
  return no == CR_SERVER_GONE_ERROR || no == CR_SERVER_LOST || no == CR_SERVER_LOST_EXTENDED ||
         no == CR_COMMANDS_OUT_OF_SYNC;
}

// The server cannot be reached: refused, unknown host, or shutting down.
bool Unreachable(unsigned no) {
  return no == CR_CONNECTION_ERROR || no == CR_CONN_HOST_ERROR || no == CR_UNKNOWN_HOST || no == ER_SERVER_SHUTDOWN;
}

// The connection went under a statement: the server gone, or the statement
// silent past the read time-out (slow, or a server hung).
bool Lost(unsigned no) { return no == CR_SERVER_GONE_ERROR || no == CR_SERVER_LOST || no == CR_SERVER_LOST_EXTENDED; }

// Server errors read "Error 1062 (23000): Duplicate entry ..."; client
// errors carry their own text.
Error MakeError(unsigned no, const char* state, const char* msg) {
  std::string text;
  if (no >= 2000 && no < 3000) {
    text = msg && *msg ? msg : "mysql client error " + std::to_string(no);
  } else {
    text = "Error " + std::to_string(no) + " (" + (state ? state : "HY000") + "): " + (msg ? msg : "");
  }
  bool dup = no == 1062 || no == 1586 || no == 1022;
  if (dup) return Error(text, Error::kDuplicateKey);
  if (Unreachable(no) || Lost(no)) return Error(text, Error::kUnavailable);
  if (no == ER_STATEMENT_TIMEOUT) return Error(text, Error::kTimedOut);
  // The server's disk or a table's file is full.
  if (no == ER_DISK_FULL || no == ER_RECORD_FILE_FULL) return Error(text, Error::kNoSpace);
  return Error(text);
}

// A statement with a time budget of its own: running out of it is its
// caller's business (kTimedOut). Any other statement stopped by the
// connection's limit is one the database did not answer in time.
bool OwnBudget(std::string_view sql) {
  constexpr std::string_view kHead = "SET STATEMENT";
  return sql.size() >= kHead.size() && EqualFoldASCII(sql.substr(0, kHead.size()), kHead) &&
         Contains(ToLowerASCII(sql.substr(0, 256)), "max_statement_time");
}

Error ForStatement(Error err, bool own_budget) {
  if (!err.Is(Error::kTimedOut) || own_budget) return err;
  return Error(err.message(), Error::kUnavailable);
}

bool IsIntType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

// A column value from its text form and the column's type.
Value FromText(const MYSQL_FIELD& f, const char* p, size_t n) {
  std::string_view s(p, n);
  enum_field_types t = f.type;
  if (IsIntType(t) || ((t == MYSQL_TYPE_DECIMAL || t == MYSQL_TYPE_NEWDECIMAL) && f.decimals == 0)) {
    if (!s.empty() && s[0] != '-' && (f.flags & UNSIGNED_FLAG)) {
      uint64_t u = 0;
      auto [q, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
      if (ec == std::errc() && q == s.data() + s.size() && u <= static_cast<uint64_t>(INT64_MAX)) {
        return Value(static_cast<long long>(u));
      }
      return Value(std::string(s));
    }
    int64_t v = 0;
    auto [q, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && q == s.data() + s.size()) return Value(static_cast<long long>(v));
    return Value(std::string(s));
  }
  if (t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE) {
    if (auto d = ParseDouble(s)) return Value(*d);
  }
  return Value(std::string(s));
}

// Argument buffers that must outlive mysql_stmt_execute.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> reals;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;

  void Build(const Args& args) {
    size_t n = args.size();
    binds.assign(n, MYSQL_BIND{});
    ints.assign(n, 0);
    reals.assign(n, 0);
    lengths.assign(n, 0);
    nulls.assign(n, 1);
    for (size_t i = 0; i < n; ++i) {
      const Value& v = args[i];
      MYSQL_BIND& b = binds[i];
      if (v.is_null()) {
        b.buffer_type = MYSQL_TYPE_NULL;
        b.is_null = &nulls[i];
      } else if (v.is_int() || v.is_bool()) {
        ints[i] = v.is_int() ? v.int_value() : (v.bool_value() ? 1 : 0);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (v.is_real()) {
        reals[i] = v.real_value();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &reals[i];
      } else {
        const std::string& t = v.text();
        lengths[i] = t.size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(t.data());
        b.buffer_length = t.size();
        b.length = &lengths[i];
      }
    }
  }
};

class MySQLConn;

// Runs a prepared statement; shared by the cache and Prepare.
class StmtRunner {
 public:
  StmtRunner(MySQLConn* conn, MYSQL_STMT* st) : conn_(conn), st_(st) {}
  Error Run(const Args& args, size_t max_rows, Table* out, int64_t* affected, int64_t* last_id);
  MYSQL_STMT* stmt() const { return st_; }

 private:
  Error StmtError();
  MySQLConn* conn_;
  MYSQL_STMT* st_;
};

class MySQLStmt : public RawStmt {
 public:
  MySQLStmt(MySQLConn* conn, MYSQL_STMT* st, bool own_budget) : run_(conn, st), own_budget_(own_budget) {}
  ~MySQLStmt() override { mysql_stmt_close(run_.stmt()); }
  Error Query(const Args& args, size_t max_rows, Table* out) override {
    return ForStatement(run_.Run(args, max_rows, out, nullptr, nullptr), own_budget_);
  }
  Error Exec(const Args& args, int64_t* affected, int64_t* last_id) override {
    return ForStatement(run_.Run(args, 0, nullptr, affected, last_id), own_budget_);
  }

 private:
  StmtRunner run_;
  const bool own_budget_;
};

struct Endpoint {
  std::string host, user, password, database, charset, collation;
  unsigned port = 3306;
};

class MySQLConn : public Conn {
 public:
  explicit MySQLConn(MYSQL* m) : m_(m) {}
  ~MySQLConn() override {
    for (auto& e : lru_) mysql_stmt_close(e.second.stmt());
    mysql_close(m_);
  }

  Error Fail(bool at_prepare) {
    unsigned no = mysql_errno(m_);
    Note(no, at_prepare);
    return MakeError(no, mysql_sqlstate(m_), mysql_error(m_));
  }
  void Note(unsigned no, bool at_prepare) {
    if (LostConnection(no)) broken = true;
    if (Unreachable(no)) unreachable = true;
    if (Lost(no)) lost = true;
    if (no == CR_SERVER_GONE_ERROR || (at_prepare && no == CR_SERVER_LOST)) retryable = true;
  }

  Error Query(std::string_view sql, const Args& args, size_t max_rows, Table* out) override {
    if (args.empty()) return ForStatement(TextRun(sql, max_rows, out, nullptr, nullptr), OwnBudget(sql));
    StmtRunner* r = nullptr;
    if (Error err = Cached(sql, &r)) return err;
    return ForStatement(r->Run(args, max_rows, out, nullptr, nullptr), OwnBudget(sql));
  }

  Error Exec(std::string_view sql, const Args& args, int64_t* affected, int64_t* last_id) override {
    if (args.empty()) return ForStatement(TextRun(sql, 0, nullptr, affected, last_id), OwnBudget(sql));
    StmtRunner* r = nullptr;
    if (Error err = Cached(sql, &r)) return err;
    return ForStatement(r->Run(args, 0, nullptr, affected, last_id), OwnBudget(sql));
  }

  Result<std::unique_ptr<RawStmt>> Prepare(std::string_view sql) override {
    MYSQL_STMT* st = nullptr;
    if (Error err = NewStmt(sql, &st)) return err;
    return std::unique_ptr<RawStmt>(new MySQLStmt(this, st, OwnBudget(sql)));
  }

  Error Begin() override { return TextRun("START TRANSACTION", 0, nullptr, nullptr, nullptr); }
  Error Commit() override { return mysql_commit(m_) ? Fail(false) : Error(); }
  Error Rollback() override { return mysql_rollback(m_) ? Fail(false) : Error(); }
  // An idle connection has nothing to read: data or end-of-file there means
  // the server dropped it (killed, timed out, restarted).
  bool Alive() override {
    int fd = mysql_get_socket(m_);
    if (fd < 0) return false;
    struct pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    return n == 0;
  }
  bool InTransaction() override {
    unsigned int status = 0;
    if (mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status)) return false;
    return (status & SERVER_STATUS_IN_TRANS) != 0;
  }

  // The text protocol: one statement without arguments.
  Error TextRun(std::string_view sql, size_t max_rows, Table* out, int64_t* affected, int64_t* last_id) {
    if (mysql_real_query(m_, sql.data(), sql.size())) return Fail(false);
    MYSQL_RES* res = mysql_store_result(m_);
    if (!res) {
      if (mysql_field_count(m_) != 0) return Fail(false);
      if (out) *out = Table{};
      if (affected) *affected = static_cast<int64_t>(mysql_affected_rows(m_));
      if (last_id) *last_id = static_cast<int64_t>(mysql_insert_id(m_));
      return Error();
    }
    if (out) {
      out->columns.clear();
      out->rows.clear();
      unsigned n = mysql_num_fields(res);
      MYSQL_FIELD* fields = mysql_fetch_fields(res);
      for (unsigned i = 0; i < n; ++i) out->columns.emplace_back(fields[i].name ? fields[i].name : "");
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        if (max_rows != 0 && out->rows.size() >= max_rows) break;
        unsigned long* lens = mysql_fetch_lengths(res);
        std::vector<Value> vals;
        vals.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
          vals.push_back(row[i] ? FromText(fields[i], row[i], lens[i]) : Value());
        }
        out->rows.push_back(std::move(vals));
      }
    }
    mysql_free_result(res);
    if (affected) *affected = 0;
    if (last_id) *last_id = 0;
    return Error();
  }

  Error NewStmt(std::string_view sql, MYSQL_STMT** out) {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) return Fail(true);
    if (mysql_stmt_prepare(st, sql.data(), sql.size())) {
      unsigned no = mysql_stmt_errno(st);
      Note(no, true);
      Error err = MakeError(no, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
      mysql_stmt_close(st);
      return err;
    }
    *out = st;
    return Error();
  }

  MYSQL* handle() const { return m_; }

 private:
  Error Cached(std::string_view sql, StmtRunner** out) {
    std::string key(sql);
    auto hit = index_.find(key);
    if (hit != index_.end()) {
      lru_.splice(lru_.begin(), lru_, hit->second);
      *out = &hit->second->second;
      return Error();
    }
    MYSQL_STMT* st = nullptr;
    if (Error err = NewStmt(sql, &st)) return err;
    lru_.emplace_front(key, StmtRunner(this, st));
    index_[key] = lru_.begin();
    if (lru_.size() > kStmtCacheSize) {
      auto& old = lru_.back();
      mysql_stmt_close(old.second.stmt());
      index_.erase(old.first);
      lru_.pop_back();
    }
    *out = &lru_.front().second;
    return Error();
  }

  MYSQL* m_;
  using Entry = std::pair<std::string, StmtRunner>;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

Error StmtRunner::StmtError() {
  unsigned no = mysql_stmt_errno(st_);
  conn_->Note(no, false);
  return MakeError(no, mysql_stmt_sqlstate(st_), mysql_stmt_error(st_));
}

Error StmtRunner::Run(const Args& args, size_t max_rows, Table* out, int64_t* affected, int64_t* last_id) {
  unsigned long want = mysql_stmt_param_count(st_);
  if (want != args.size()) {
    return Error("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  ParamBinds params;
  params.Build(args);
  if (!args.empty() && mysql_stmt_bind_param(st_, params.binds.data())) return StmtError();
  if (mysql_stmt_execute(st_)) return StmtError();

  MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
  if (!meta) {
    if (mysql_stmt_errno(st_)) return StmtError();
    if (out) *out = Table{};
    if (affected) *affected = static_cast<int64_t>(mysql_stmt_affected_rows(st_));
    if (last_id) *last_id = static_cast<int64_t>(mysql_stmt_insert_id(st_));
    return Error();
  }
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  if (mysql_stmt_store_result(st_)) {
    Error err = StmtError();
    mysql_free_result(meta);
    return err;
  }

  enum class K { kInt, kReal, kStr };
  std::vector<K> kinds(n);
  std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
  std::vector<long long> ints(n, 0);
  std::vector<double> reals(n, 0);
  std::vector<std::string> strs(n);
  std::vector<unsigned long> lens(n, 0);
  std::vector<my_bool> nulls(n, 0), errs(n, 0);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    b.is_null = &nulls[i];
    b.length = &lens[i];
    b.error = &errs[i];
    if (IsIntType(fields[i].type)) {
      kinds[i] = K::kInt;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
      b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
    } else if (fields[i].type == MYSQL_TYPE_DOUBLE) {
      kinds[i] = K::kReal;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &reals[i];
    } else {
      kinds[i] = K::kStr;
      strs[i].resize(kInitialStrBuf);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = strs[i].data();
      b.buffer_length = kInitialStrBuf;
    }
  }
  Error err;
  if (n > 0 && mysql_stmt_bind_result(st_, binds.data())) err = StmtError();
  if (out && !err) {
    out->columns.clear();
    out->rows.clear();
    for (unsigned i = 0; i < n; ++i) out->columns.emplace_back(fields[i].name ? fields[i].name : "");
  }
  while (!err) {
    int rc = mysql_stmt_fetch(st_);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      err = StmtError();
      break;
    }
    if (!out || (max_rows != 0 && out->rows.size() >= max_rows)) continue;
    std::vector<Value> vals;
    vals.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (nulls[i]) {
        vals.emplace_back();
        continue;
      }
      switch (kinds[i]) {
        case K::kInt:
          if (binds[i].is_unsigned && static_cast<unsigned long long>(ints[i]) > static_cast<unsigned long long>(INT64_MAX)) {
            vals.emplace_back(std::to_string(static_cast<unsigned long long>(ints[i])));
          } else {
            vals.emplace_back(ints[i]);
          }
          break;
        case K::kReal:
          vals.emplace_back(reals[i]);
          break;
        case K::kStr:
          if (lens[i] > binds[i].buffer_length) {
            std::string big(lens[i], '\0');
            MYSQL_BIND one{};
            unsigned long got = 0;
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = big.data();
            one.buffer_length = lens[i];
            one.length = &got;
            if (mysql_stmt_fetch_column(st_, &one, i, 0)) {
              err = StmtError();
              break;
            }
            big.resize(std::min<unsigned long>(got, lens[i]));
            vals.push_back(FromText(fields[i], big.data(), big.size()));
          } else {
            vals.push_back(FromText(fields[i], strs[i].data(), lens[i]));
          }
          break;
      }
      if (err) break;
    }
    if (!err) out->rows.push_back(std::move(vals));
  }
  mysql_stmt_free_result(st_);
  mysql_free_result(meta);
  if (err) return err;
  if (affected) *affected = 0;
  if (last_id) *last_id = 0;
  return Error();
}

Error validateMySQLCharsetCollation(std::string_view charset, std::string_view collation) {
  if (!IsASCIIWord(charset)) return Error("invalid charset");
  if (!IsASCIIWord(collation)) return Error("invalid collation");
  return Error();
}

// A connection whose statements the server stops after `statement_limit`
// seconds ("0": never).
Result<std::unique_ptr<Conn>> Connect(const Endpoint& e, unsigned timeout_seconds = kTimeoutSeconds,
                                      const char* statement_limit = kStatementLimitSeconds) {
  LibraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Error("mysql: out of memory");
  unsigned ct = kConnectTimeoutSeconds, t = timeout_seconds;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &t);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
  unsigned proto = MYSQL_PROTOCOL_TCP;  // "localhost" must not mean the socket
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  my_bool off = 0;
  mysql_options(m, MYSQL_OPT_RECONNECT, &off);
  unsigned no_infile = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_infile);
  if (!e.charset.empty()) mysql_options(m, MYSQL_SET_CHARSET_NAME, e.charset.c_str());
  if (!mysql_real_connect(m, e.host.c_str(), e.user.c_str(), e.password.c_str(),
                          e.database.empty() ? nullptr : e.database.c_str(), e.port, nullptr, 0)) {
    Error err = MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return err;
  }
  auto conn = std::make_unique<MySQLConn>(m);
  if (!e.charset.empty() && !e.collation.empty()) {
    std::string set = "SET NAMES '" + e.charset + "' COLLATE '" + e.collation + "'";
    if (Error err = conn->TextRun(set, 0, nullptr, nullptr, nullptr)) return err;
  }
  std::string limit = std::string("SET SESSION max_statement_time = ") + statement_limit;
  if (Error err = conn->TextRun(limit, 0, nullptr, nullptr, nullptr)) return err;
  return std::unique_ptr<Conn>(std::move(conn));
}

bool isUnknownMySQLDatabaseError(const Error& err) {
  std::string s = ToLowerASCII(err.message());
  return Contains(s, "unknown database") || Contains(s, "1049") || (Contains(s, "schema") && Contains(s, "does not exist"));
}

Result<unsigned> ParsePort(std::string_view port) {
  auto v = ParseInt64(port);
  if (!v || *v < 1 || *v > 65535) return Error("invalid port \"" + std::string(port) + "\"");
  return static_cast<unsigned>(*v);
}

// Creates the database when it is missing; true when it did.
Result<bool> ensureMySQLDatabase(const Endpoint& server, const std::string& name) {
  Endpoint e = server;
  e.database.clear();
  e.collation.clear();
  auto c = Connect(e);
  if (c.err) return Error::Wrap("ping mysql server", c.err);
  Table rows;
  if (Error err = c.value->Query("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {name}, 1,
                                 &rows)) {
    return err;
  }
  if (!rows.rows.empty() && !rows.rows[0].empty() && ToInt64(rows.rows[0][0]) > 0) return false;
  if (Error err = validateMySQLCharsetCollation(server.charset, server.collation)) return err;
  std::string sql = "CREATE DATABASE `" + name + "` CHARACTER SET " + server.charset + " COLLATE " + server.collation;
  if (Error err = c.value->Exec(sql, {}, nullptr, nullptr)) return err;
  return true;
}

// Checks and defaults shared by the opener and EnsureMySQLDatabaseExists.
Result<Endpoint> MakeEndpoint(std::string_view host, std::string_view port, std::string_view user,
                              std::string_view password, std::string_view database, std::string_view charset,
                              std::string_view collation) {
  Endpoint e;
  e.host = Trim(host);
  std::string port_text = Trim(port);
  e.charset = Trim(charset);
  e.collation = Trim(collation);
  std::string name = Trim(database);
  if (name.empty()) return Error("mysql database name is required");
  if (Trim(user).empty()) return Error("mysql user is required");
  auto clean = sanitizeMySQLDatabaseName(name);
  if (clean.err) return clean.err;
  e.database = clean.value;
  e.user = std::string(user);
  e.password = std::string(password);
  if (port_text.empty()) port_text = "3306";
  if (e.host.empty()) e.host = "127.0.0.1";
  if (e.charset.empty()) e.charset = "utf8mb4";
  if (e.collation.empty()) e.collation = "utf8mb4_unicode_ci";
  auto p = ParsePort(port_text);
  if (p.err) return Error::Wrap("open mysql", p.err);
  e.port = p.value;
  if (Error err = validateMySQLCharsetCollation(e.charset, e.collation)) return Error::Wrap("open mysql", err);
  return e;
}

}  // namespace

Result<std::string> sanitizeMySQLDatabaseName(std::string_view name) {
  std::string n = Trim(name);
  if (n.empty()) return Error("empty database name");
  if (n.size() > 64) return Error("database name too long");
  if (!IsASCIIWord(n)) {
    return Error(fmt::format("invalid database name \"{}\" (use letters, digits, underscore only)", n));
  }
  return n;
}

Result<DatabasePtr> OpenMySQLEndpoint(std::string_view prefix, std::string_view host, std::string_view port,
                                      std::string_view user, std::string_view password, std::string_view database,
                                      std::string_view charset, std::string_view collation, int64_t max_open,
                                      int64_t max_idle) {
  auto ep = MakeEndpoint(host, port, user, password, database, charset, collation);
  if (ep.err) return ep.err;
  const Endpoint e = ep.value;

  auto first = Connect(e);
  bool created = false;
  if (first.err) {
    if (!isUnknownMySQLDatabaseError(first.err)) return Error::Wrap("ping mysql", first.err);
    auto made = ensureMySQLDatabase(e, e.database);
    if (made.err) {
      return Error(fmt::format("create mysql database \"{}\": {} (original: {})", e.database, made.err.message(),
                               first.err.message()));
    }
    created = made.value;
    first = Connect(e);
    if (first.err) return Error::Wrap("ping mysql after create", first.err);
    if (created) Logf("MySQL database created: {} (charset={} collation={})", e.database, e.charset, e.collation);
  }

  dbimpl::PoolOptions opts;
  opts.max_open = static_cast<int>(max_open <= 0 ? 10 : std::min<int64_t>(max_open, 50));
  opts.max_idle = static_cast<int>(max_idle <= 0 ? 5 : std::min<int64_t>(max_idle, 10));
  opts.max_lifetime_ms = 300 * 1000;
  opts.max_idle_time_ms = 60 * 1000;
  opts.wait_ms = kPoolWaitMs;
  opts.fail_fast_ms = kFailFastMs;
  // After a lost connection: a fresh one that answers a trivial statement
  // soon, or the server counts as down.
  auto check = [e]() -> Error {
    auto c = Connect(e, kCheckTimeoutSeconds);
    if (c.err) return c.err;
    return c.value->Exec("DO 1", {}, nullptr, nullptr);
  };
  auto pool = std::make_shared<dbimpl::Pool>(opts, [e]() { return Connect(e); }, check);
  pool->Adopt(std::move(first.value));

  std::string pre = prefix.empty() ? "lm_" : std::string(prefix);
  std::string port_text = std::to_string(e.port);
  Logf("MySQL connected: {}:{}/{} (prefix={})", e.host, port_text, e.database, pre);
  auto db = std::make_shared<dbimpl::PooledDatabase>(pool, pre, DBKind::kMySQL);
  db->SetSchemaWork([e, pre]() -> DatabasePtr {
    dbimpl::PoolOptions work;
    work.max_open = work.max_idle = 2;  // a step may hold one while it asks the handle
    work.max_lifetime_ms = 300 * 1000;
    work.wait_ms = kPoolWaitMs;
    auto pool = std::make_shared<dbimpl::Pool>(work, [e]() { return Connect(e, kSchemaWorkTimeoutSeconds, "0"); });
    return std::make_shared<dbimpl::PooledDatabase>(pool, pre, DBKind::kMySQL);
  });
  return DatabasePtr(std::move(db));
}

Result<bool> EnsureMySQLDatabaseExists(std::string_view host, std::string_view port, std::string_view user,
                                       std::string_view password, std::string_view database,
                                       std::string_view charset, std::string_view collation, int64_t max_open,
                                       int64_t max_idle) {
  auto ep = MakeEndpoint(host, port, user, password, database, charset, collation);
  if (ep.err) return ep.err;
  return ensureMySQLDatabase(ep.value, ep.value.database);
}

}  // namespace lm
