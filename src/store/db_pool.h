// Internals shared by the SQLite and MySQL handles: the driver connection
// interface, the connection pool and the Database built on both. Callers
// use store/db.h only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace lm::dbimpl {

// Later columns of the same name win.
Row MakeRow(const std::vector<std::string>& columns, std::vector<Value>&& values);
// Each row of `raw` as a Row.
std::vector<Row> MakeRows(Table&& raw);

// A statement prepared on one driver connection.
class RawStmt {
 public:
  virtual ~RawStmt() = default;
  virtual Error Query(const Args& args, size_t max_rows, Table* out) = 0;
  virtual Error Exec(const Args& args, int64_t* affected, int64_t* last_id) = 0;
};

// One driver connection, used by one task at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // max_rows 0 reads every row.
  virtual Error Query(std::string_view sql, const Args& args, size_t max_rows, Table* out) = 0;
  virtual Error Exec(std::string_view sql, const Args& args, int64_t* affected, int64_t* last_id) = 0;
  virtual Result<std::unique_ptr<RawStmt>> Prepare(std::string_view sql) = 0;
  virtual Error Begin() = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
  virtual bool InTransaction() = 0;
  // Checked before an idle connection is handed out again.
  virtual bool Alive() { return true; }
  // The connection cannot be used again (lost, or left in a bad state).
  bool broken = false;
  // The last failure happened before the server could have run anything,
  // so the operation may be tried again on a fresh connection.
  bool retryable = false;
  // A read-only connection refused the last statement, unrun, because it
  // may write: it belongs on a writer connection.
  bool needs_writer = false;
  // The last failure says the server cannot be reached (refused, shutting
  // down). The pool then fails fast for a while.
  bool unreachable = false;
  // The connection died under the last statement (lost, or silent past the
  // read time-out): a slow statement or a server gone. A health check on a
  // fresh connection tells which; only a failed check fails the pool fast.
  bool lost = false;
};

struct PoolOptions {
  int max_open = 1;
  int max_idle = 1;
  int64_t max_lifetime_ms = 0;   // 0: forever
  int64_t max_idle_time_ms = 0;  // 0: forever
  int64_t wait_ms = 60000;       // longest wait for a free connection
  // After the server could not be reached, how long every acquire fails at
  // once instead of trying (0: never). Then one acquire probes the server
  // while the others keep failing, and its outcome ends or renews the
  // period, so a hung or stopped server costs one caller a time-out, not
  // every caller in the queue.
  int64_t fail_fast_ms = 0;
};

class Pool;

// A connection taken from the pool; it goes back when the lease is destroyed.
class Lease {
 public:
  // `probe`: the one lease allowed through while the pool fails fast.
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, int64_t created_ms, bool reused, bool probe = false);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Conn* conn() const { return conn_.get(); }
  bool reused() const { return reused_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  int64_t created_ms_;
  bool reused_;
  bool probe_;
};

using LeasePtr = std::shared_ptr<Lease>;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<Result<std::unique_ptr<Conn>>()>;
  // The health check after a lost connection: kUnavailable when the server
  // does not answer. Without one, a fresh connection made is the check.
  using Check = std::function<Error()>;
  Pool(PoolOptions opts, Factory factory, Check check = nullptr);
  ~Pool();

  // Adds an open connection (the one the opener pinged with) as idle.
  void Adopt(std::unique_ptr<Conn> conn);
  // An idle connection, a new one while under max_open, or waits (at most
  // wait_ms). Fails at once with kUnavailable while the pool fails fast.
  Result<LeasePtr> Acquire();
  // Later acquires fail; idle connections close now, busy ones on return.
  void Close();
  bool closed();

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<Conn> conn;
    int64_t created_ms;
    int64_t returned_ms;
  };
  void Release(std::unique_ptr<Conn> conn, int64_t created_ms, bool probe);
  bool Expired(const Idle& c, int64_t now) const;
  // Starts (or renews) the fail-fast period; mu_ held.
  void MarkDownLocked(int64_t now);
  // Whether the server answers a fresh connection (mu_ not held).
  Error HealthCheck();

  const PoolOptions opts_;
  const Factory factory_;
  const Check check_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Idle> idle_;  // most recently returned at the back
  int open_ = 0;           // idle, busy and being opened
  bool closed_ = false;
  // The server could not be reached: acquires fail until down_until_ms_,
  // then one probes (probing_) while the rest still fail.
  bool down_ = false;
  int64_t down_until_ms_ = 0;
  bool probing_ = false;
  bool checking_ = false;  // a health check after a lost connection runs
};

// The Database of both drivers. `pool` serves everything; `readers`, when
// given, are extra connections that take the handle's own single-statement
// reads (never a Connection's or a Transaction's).
class PooledDatabase : public Database {
 public:
  PooledDatabase(std::shared_ptr<Pool> pool, std::string prefix, DBKind kind,
                 std::shared_ptr<Pool> readers = nullptr);
  ~PooledDatabase() override;

  Error Exec(std::string_view query, const Args& args) override;
  Result<Rows> GetAllPrepared(std::string_view query, const Args& args) override;
  Result<Table> GetTablePrepared(std::string_view query, const Args& args) override;
  Result<std::optional<Row>> GetRowPrepared(std::string_view query, const Args& args) override;
  Result<std::optional<Value>> GetOnePrepared(std::string_view query, const Args& args) override;
  Result<int64_t> InsertPrepared(std::string_view query, const Args& args) override;
  Result<int64_t> UpdatePrepared(std::string_view query, const Args& args) override;
  Result<int64_t> DeletePrepared(std::string_view query, const Args& args) override;

  Error Close() override;
  std::string Prefix() const override { return prefix_; }
  DBKind Kind() const override { return kind_; }
  Result<std::unique_ptr<Transaction>> Begin() override;
  Result<std::unique_ptr<Connection>> Acquire() override;
  DatabasePtr ForSchemaWork() override { return schema_work_ ? schema_work_() : nullptr; }
  // Opens the handle ForSchemaWork gives (none: this one serves).
  void SetSchemaWork(std::function<DatabasePtr()> open) { schema_work_ = std::move(open); }

 private:
  // Runs op on a pooled connection, once more on a fresh one when a reused
  // connection failed before anything ran.
  Error WithConn(const std::function<Error(Conn*)>& op);
  // A read on a reader connection; on the pool when there are none or the
  // reader refuses the statement.
  Error WithReader(const std::function<Error(Conn*)>& op);

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Pool> readers_;  // may be null
  const std::string prefix_;
  const DBKind kind_;
  std::function<DatabasePtr()> schema_work_;
};

// The query of GetRowPrepared: trimmed, " LIMIT 1" appended when needed.
std::string WithLimitOne(std::string_view query);

}  // namespace lm::dbimpl
