// Internals shared by the SQLite and MySQL handles: the driver connection
// interface, the connection pool and the Database built on both. Callers
// use core/db.h only.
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

#include "core/db.h"

namespace lm::dbimpl {

// A result in the driver's column order.
struct RawRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// Later columns of the same name win.
Row MakeRow(const std::vector<std::string>& columns, std::vector<Value>&& values);

// A statement prepared on one driver connection.
class RawStmt {
 public:
  virtual ~RawStmt() = default;
  virtual Error Query(const Args& args, size_t max_rows, RawRows* out) = 0;
  virtual Error Exec(const Args& args, int64_t* affected, int64_t* last_id) = 0;
};

// One driver connection, used by one task at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // max_rows 0 reads every row.
  virtual Error Query(std::string_view sql, const Args& args, size_t max_rows, RawRows* out) = 0;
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
};

struct PoolOptions {
  int max_open = 1;
  int max_idle = 1;
  int64_t max_lifetime_ms = 0;   // 0: forever
  int64_t max_idle_time_ms = 0;  // 0: forever
  int64_t wait_ms = 60000;       // longest wait for a free connection
};

class Pool;

// A connection taken from the pool; it goes back when the lease is destroyed.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, int64_t created_ms, bool reused);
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
};

using LeasePtr = std::shared_ptr<Lease>;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<Result<std::unique_ptr<Conn>>()>;
  Pool(PoolOptions opts, Factory factory);
  ~Pool();

  // Adds an open connection (the one the opener pinged with) as idle.
  void Adopt(std::unique_ptr<Conn> conn);
  // An idle connection, a new one while under max_open, or waits.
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
  void Release(std::unique_ptr<Conn> conn, int64_t created_ms);
  bool Expired(const Idle& c, int64_t now) const;

  const PoolOptions opts_;
  const Factory factory_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Idle> idle_;  // most recently returned at the back
  int open_ = 0;           // idle, busy and being opened
  bool closed_ = false;
};

// The Database of both drivers.
class PooledDatabase : public Database {
 public:
  PooledDatabase(std::shared_ptr<Pool> pool, std::string prefix, DBKind kind);
  ~PooledDatabase() override;

  Error Exec(std::string_view query, const Args& args) override;
  Result<Rows> GetAllPrepared(std::string_view query, const Args& args) override;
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

 private:
  // Runs op on a pooled connection, once more on a fresh one when a reused
  // connection failed before anything ran.
  Error WithConn(const std::function<Error(Conn*)>& op);

  std::shared_ptr<Pool> pool_;
  const std::string prefix_;
  const DBKind kind_;
};

// The query of GetRowPrepared: trimmed, " LIMIT 1" appended when needed.
std::string WithLimitOne(std::string_view query);

int64_t NowMillis();

}  // namespace lm::dbimpl
