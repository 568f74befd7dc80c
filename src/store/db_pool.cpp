/*
 * Runs SQL over pooled driver connections and decides when a connection is reused, replaced or
 * closed. PooledDatabase leases a connection for a single statement, or passes the lease on inside
 * a Connection or Transaction, whose prepared statements share it; when the last holder goes,
 * Lease hands the connection to Pool::Release. The flags a driver sets on Conn steer what follows:
 * WithConn and Begin read retryable, WithReader reads needs_writer, and Release reads broken, lost
 * and unreachable. Pool keeps its state under mu_ and lets go of the lock while it opens a
 * connection or tests one with Alive.
 */
#include "store/db_pool.h"

#include <algorithm>
#include <chrono>
#include <numeric>

#include "core/no_wait.h"
#include "core/strings.h"
#include "core/timeutil.h"

namespace lm::dbimpl {

Row MakeRow(const std::vector<std::string>& columns, std::vector<Value>&& values) {
  Row row;
  // Stops at the shorter of the two lists, so a column without a value gets no key at all rather
  // than a null one.
  for (size_t i = 0; i < columns.size() && i < values.size(); ++i) row.insert_or_assign(columns[i], std::move(values[i]));
  return row;
}

std::vector<Row> MakeRows(Table&& raw) {
  // The columns in name order, worked out once: each row's members then go
  // in at its end without a search.
  const std::vector<size_t> kept = raw.NameOrder();
  std::vector<Row> out;
  out.reserve(raw.rows.size());
  for (auto& values : raw.rows) {
    Row row;
    // Walking the indexes in name order makes end() the right hint for each insert. The bounds
    // check covers short rows: with three columns and two values, index 2 is skipped and that row
    // lacks the third key.
    for (size_t i : kept)
      if (i < values.size()) row.emplace_hint(row.end(), raw.columns[i], std::move(values[i]));
    out.push_back(std::move(row));
  }
  return out;
}

std::string WithLimitOne(std::string_view query) {
  std::string q = Trim(query);
  // 7 is the length of "LIMIT 1". The test ignores case but the query keeps its own: "select a
  // from t limit 1 " comes back trimmed and otherwise unchanged.
  if (q.size() >= 7 && EndsWith(ToUpperASCII(q), "LIMIT 1")) return q;
  return q + " LIMIT 1";
}

namespace {

const char kClosed[] = "sql: database is closed";
const char kFailingFast[] = "sql: database unreachable (failing fast until it answers again)";

#ifdef LUMERET_TEST_HOOKS
thread_local uint64_t t_statements = 0;
// Counts attempts, not successes: a retry in WithConn, or a read that a reader refuses and
// WithReader passes on, is counted again.
void CountStatement() { ++t_statements; }
#else
void CountStatement() {}
#endif

// The Queryer operations over one driver connection.
Error ConnExec(Conn* c, std::string_view q, const Args& a) {
  CountStatement();
  return c->Exec(q, a, nullptr, nullptr);
}

Error ConnAll(Conn* c, std::string_view q, const Args& a, Rows* out) {
  CountStatement();
  Table raw;
  if (Error err = c->Query(q, a, 0, &raw)) return err;
  *out = MakeRows(std::move(raw));
  return Error();
}

Error ConnTable(Conn* c, std::string_view q, const Args& a, Table* out) {
  CountStatement();
  return c->Query(q, a, 0, out);
}

Error ConnRow(Conn* c, std::string_view q, const Args& a, std::optional<Row>* out) {
  CountStatement();
  Table raw;
  // An error leaves *out as it was; success with no row empties it, so callers can tell "no such
  // row" from a failure.
  if (Error err = c->Query(WithLimitOne(q), a, 1, &raw)) return err;
  if (raw.rows.empty()) {
    out->reset();
  } else {
    *out = MakeRow(raw.columns, std::move(raw.rows[0]));
  }
  return Error();
}

Error ConnOne(Conn* c, std::string_view q, const Args& a, std::optional<Value>* out) {
  CountStatement();
  Table raw;
  // The query text is not altered here, unlike in ConnRow; the driver is just asked for one row.
  if (Error err = c->Query(q, a, 1, &raw)) return err;
  // No row gives an empty optional, while a NULL in the first column gives an optional that holds
  // a null Value.
  if (raw.rows.empty() || raw.rows[0].empty()) {
    out->reset();
  } else {
    *out = std::move(raw.rows[0][0]);
  }
  return Error();
}

Error ConnInsert(Conn* c, std::string_view q, const Args& a, int64_t* id) {
  CountStatement();
  *id = 0;
  // Exec fills a local, so *id stays 0 on failure whatever the driver wrote before it gave up.
  int64_t last = 0;
  if (Error err = c->Exec(q, a, nullptr, &last)) return err;
  *id = last;
  return Error();
}

Error ConnAffected(Conn* c, std::string_view q, const Args& a, int64_t* n) {
  CountStatement();
  *n = 0;
  int64_t affected = 0;
  if (Error err = c->Exec(q, a, &affected, nullptr)) return err;
  *n = affected;
  return Error();
}

// Shares the lease with the Connection or Transaction that prepared it. The connection therefore
// stays out of the pool until the statement is gone too, even if its parent was destroyed earlier.
class PooledStatement : public Statement {
 public:
  PooledStatement(LeasePtr lease, std::unique_ptr<RawStmt> stmt) : lease_(std::move(lease)), stmt_(std::move(stmt)) {}
  ~PooledStatement() override { stmt_.reset(); }  // before the lease lets the connection go

  Result<Rows> Query(const Args& args) override {
    CountStatement();
    Table raw;
    if (Error err = stmt_->Query(args, 0, &raw)) return err;
    return MakeRows(std::move(raw));
  }
  Error Exec(const Args& args, int64_t* affected, int64_t* last_id) override {
    CountStatement();
    int64_t a = 0, id = 0;
    Error err = stmt_->Exec(args, &a, &id);
    // Either output may be null; on failure both read 0 instead of a partial count.
    if (affected) *affected = err ? 0 : a;
    if (last_id) *last_id = err ? 0 : id;
    return err;
  }

 private:
  LeasePtr lease_;
  std::unique_ptr<RawStmt> stmt_;
};

// Queryer over a held lease; the base of Connection and Transaction.
template <typename Base>
class LeaseQueryer : public Base {
 public:
  // Calls go straight to the held connection, with none of WithConn's retrying: a different
  // connection would not have this one's open transaction.
  explicit LeaseQueryer(LeasePtr lease) : lease_(std::move(lease)) {}

  Error Exec(std::string_view q, const Args& a) override { return ConnExec(c(), q, a); }
  Result<Rows> GetAllPrepared(std::string_view q, const Args& a) override {
    Rows rows;
    if (Error err = ConnAll(c(), q, a, &rows)) return err;
    return rows;
  }
  Result<Table> GetTablePrepared(std::string_view q, const Args& a) override {
    Table table;
    if (Error err = ConnTable(c(), q, a, &table)) return err;
    return table;
  }
  Result<std::optional<Row>> GetRowPrepared(std::string_view q, const Args& a) override {
    std::optional<Row> row;
    if (Error err = ConnRow(c(), q, a, &row)) return err;
    return row;
  }
  Result<std::optional<Value>> GetOnePrepared(std::string_view q, const Args& a) override {
    std::optional<Value> v;
    if (Error err = ConnOne(c(), q, a, &v)) return err;
    return v;
  }
  Result<int64_t> InsertPrepared(std::string_view q, const Args& a) override {
    int64_t id = 0;
    if (Error err = ConnInsert(c(), q, a, &id)) return err;
    return id;
  }
  Result<int64_t> UpdatePrepared(std::string_view q, const Args& a) override {
    int64_t n = 0;
    if (Error err = ConnAffected(c(), q, a, &n)) return err;
    return n;
  }
  Result<int64_t> DeletePrepared(std::string_view q, const Args& a) override { return UpdatePrepared(q, a); }
  Result<std::unique_ptr<Statement>> Prepare(std::string_view q) override {
    auto raw = c()->Prepare(q);
    if (raw.err) return raw.err;
    return std::unique_ptr<Statement>(new PooledStatement(lease_, std::move(raw.value)));
  }

 protected:
  Conn* c() const { return lease_->conn(); }
  LeasePtr lease_;
};

class PooledConnection : public LeaseQueryer<Connection> {
 public:
  using LeaseQueryer::LeaseQueryer;
};

// Ends at most once, through Commit, Rollback or the destructor. Ending it does not return the
// connection; that waits until the object and its statements are destroyed.
class PooledTransaction : public LeaseQueryer<Transaction> {
 public:
  using LeaseQueryer::LeaseQueryer;
  // The rollback can still use the connection here, because lease_ belongs to the base class and
  // is destroyed after this body.
  ~PooledTransaction() override {
    if (!done_) (void)Rollback();
  }
  Error Commit() override {
    if (done_) return Error("sql: transaction has already been committed or rolled back");
    // Set before the driver is called, so a failed COMMIT also counts as the end: the destructor
    // will not roll back a second time, and later calls get the error above.
    done_ = true;
    Error err = c()->Commit();
    if (err) {
      // A failed COMMIT may leave the transaction open; never reuse it.
      if (c()->InTransaction() && c()->Rollback()) c()->broken = true;
    }
    return err;
  }
  Error Rollback() override {
    if (done_) return Error("sql: transaction has already been committed or rolled back");
    done_ = true;
    Error err = c()->Rollback();
    // After a failed rollback the connection's state is unknown; broken makes Release close it
    // instead of keeping it idle.
    if (err) c()->broken = true;
    return err;
  }

 private:
  bool done_ = false;
};

}  // namespace

// ---- Lease and Pool

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, int64_t created_ms, bool reused, bool probe)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_ms_(created_ms), reused_(reused), probe_(probe) {}

// Dropping the last LeasePtr can take time: Release may roll back a transaction or run a health
// check on this thread.
Lease::~Lease() {
  if (conn_) pool_->Release(std::move(conn_), created_ms_, probe_);
}

Pool::Pool(PoolOptions opts, Factory factory, Check check)
    : opts_(opts), factory_(std::move(factory)), check_(std::move(check)) {}

// Every lease holds a shared_ptr to its pool, so none is out by now and just the idle connections
// are left to close.
Pool::~Pool() { Close(); }

// Age runs from creation across all leases, idle time from the last return. The limits are
// inclusive: with max_lifetime_ms 1000, a connection created at 5000 has expired at 6000.
bool Pool::Expired(const Idle& c, int64_t now) const {
  if (opts_.max_lifetime_ms > 0 && now - c.created_ms >= opts_.max_lifetime_ms) return true;
  if (opts_.max_idle_time_ms > 0 && now - c.returned_ms >= opts_.max_idle_time_ms) return true;
  return false;
}

void Pool::Adopt(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  if (closed_) return;  // conn closes on return
  int64_t now = timeutil::SteadyMilli();
  ++open_;
  idle_.push_back(Idle{std::move(conn), now, now});
  cv_.notify_one();
}

void Pool::MarkDownLocked(int64_t now) {
  // With fail-fast off, down_ never becomes true, so acquires go on trying the server.
  if (opts_.fail_fast_ms <= 0) return;
  down_ = true;
  down_until_ms_ = now + opts_.fail_fast_ms;
  // Ends the current probe so that another can start after the new period; left set, it would make
  // Acquire refuse every caller. With fail_fast_ms 3000 and now 10000, acquires fail until 13000
  // and then one probes.
  probing_ = false;
  cv_.notify_all();  // the waiters fail now instead of at their deadline
}

// Each pass holds mu_ at its start and tries in order: refuse if closed or failing fast, take an
// idle connection, open a new one, wait. Whatever wakes a waiter, it starts again from the top,
// since the state may have changed in any of these ways.
Result<LeasePtr> Pool::Acquire() {
  RefuseWaitHere();
  std::vector<std::unique_ptr<Conn>> drop;  // closed outside the lock
  // Declared after `drop`, so it is destroyed first: connections still in `drop` at a return close
  // once mu_ is free.
  std::unique_lock lock(mu_);
  // Fixed once, so repeated wake-ups do not extend the wait. It does not limit the time spent in
  // factory_.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts_.wait_ms);
  bool probe = false;
  // Every way out without a lease ends this caller's probe (mu_ held).
  auto fail = [&](Error err) -> Result<LeasePtr> {
    if (probe) probing_ = false;
    return err;
  };
  for (;;) {
    if (closed_) return fail(Error(kClosed, Error::kUnavailable));
    int64_t now = timeutil::SteadyMilli();
    if (down_ && !probe) {
      if (now < down_until_ms_ || probing_) return Error(kFailingFast, Error::kUnavailable);
      // This caller is now the one probe. Until probing_ is cleared, others fail at once even
      // though the period is over.
      probing_ = probe = true;
    }
    while (!idle_.empty()) {
      // Takes the most recently returned connection, which lets those at the front grow old enough
      // to expire.
      Idle c = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(c, now)) {
        --open_;
        drop.push_back(std::move(c.conn));
        continue;
      }
      // Sweep the oldest idle ones too.
      while (!idle_.empty() && Expired(idle_.front(), now)) {
        --open_;
        drop.push_back(std::move(idle_.front().conn));
        idle_.pop_front();
      }
      // Alive may have to talk to the server, so it runs unlocked. The connection is still counted
      // in open_, which keeps others from opening one in its place.
      lock.unlock();
      drop.clear();
      if (!c.conn->Alive()) {
        c.conn.reset();
        lock.lock();
        --open_;
        continue;
      }
      // The original creation time goes along so that max_lifetime_ms covers the whole life of the
      // connection. A probe stays undecided here: an idle connection proves little, so Release
      // judges it by how its use went.
      return std::make_shared<Lease>(shared_from_this(), std::move(c.conn), c.created_ms, true, probe);
    }
    // Close may have run while Alive was being called without the lock.
    if (closed_) return fail(Error(kClosed, Error::kUnavailable));
    // While a lost connection's check runs, no connection is made: the
    // check decides whether the server is there.
    if (open_ < opts_.max_open && !checking_) {
      // Reserves the slot before unlocking. With max_open 2 and one connection busy, the first of
      // two callers raises open_ to 2 and the second waits instead of opening a third.
      ++open_;
      lock.unlock();
      drop.clear();
      auto made = factory_();
      lock.lock();
      if (made.err) {
        --open_;
        // The reserved slot is free again, so a waiter may try.
        cv_.notify_one();
        if (made.err.Is(Error::kUnavailable)) {
          MarkDownLocked(timeutil::SteadyMilli());
        } else if (probe) {
          down_ = false;  // the server answered, if only to refuse
        }
        return fail(made.err);
      }
      if (probe) {
        // A new connection is the health check passed.
        down_ = probing_ = false;
        probe = false;
      }
      lock.unlock();
      return std::make_shared<Lease>(shared_from_this(), std::move(made.value), timeutil::SteadyMilli(), false);
    }
    // A time-out counts only if there is still nothing to take. If a connection or a slot came
    // free just as the deadline passed, the loop goes round once more.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        (open_ >= opts_.max_open || checking_) && !closed_) {
      return fail(Error("sql: timed out waiting for a free database connection", Error::kUnavailable));
    }
  }
}

// Only the outcome matters: a connection made here is closed on return and never enters open_ or
// idle_.
Error Pool::HealthCheck() {
  if (check_) return check_();
  auto made = factory_();
  return made.err;
}

// First settles what this use says about the server, then whether the connection is kept. Rollback
// comes before the lock because it is a round trip to the driver.
void Pool::Release(std::unique_ptr<Conn> conn, int64_t created_ms, bool probe) {
  // A connection left inside a transaction is rolled back first.
  if (!conn->broken && conn->InTransaction()) {
    if (conn->Rollback()) conn->broken = true;
  }
  std::unique_lock lock(mu_);
  int64_t now = timeutil::SteadyMilli();
  // For an ordinary lease a lost connection is only a suspicion, to be checked below. For a probe
  // it is the answer, and the fail-fast period is renewed.
  if (conn->unreachable || (probe && conn->lost)) {
    MarkDownLocked(now);
  } else if (probe) {
    down_ = probing_ = false;  // the server answered the probe
  } else if (conn->lost && !down_ && !checking_) {
    // One slow statement fails its own request only: the connection goes,
    // and the pool fails fast only when a fresh one gets no answer either.
    // The check runs on the caller whose statement was lost, one at a time.
    checking_ = true;
    // Gives up the lost connection's slot before the check. checking_ keeps Acquire from filling
    // it meanwhile, so the check's own connection has room.
    --open_;
    lock.unlock();
    conn.reset();
    Error err = HealthCheck();
    lock.lock();
    checking_ = false;
    if (err.Is(Error::kUnavailable)) MarkDownLocked(timeutil::SteadyMilli());
    cv_.notify_all();  // the waiters held back by the check go on
    return;
  }
  Idle c{std::move(conn), created_ms, now};
  // A connection beyond max_idle is closed even when healthy: with max_idle 1 and one already
  // idle, a second one returned goes.
  bool keep = !closed_ && !c.conn->broken && !Expired(c, now) && static_cast<int>(idle_.size()) < opts_.max_idle;
  if (keep) {
    idle_.push_back(std::move(c));
    cv_.notify_one();
    return;
  }
  --open_;
  // One slot came free, so one waiter is enough; changes that concern all waiters use notify_all.
  cv_.notify_one();
  lock.unlock();
  c.conn.reset();
}

void Pool::Close() {
  // Outlives the locked block below, so the idle connections close after mu_ is released.
  std::deque<Idle> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Busy connections stay counted: with open_ 3 and two idle, 1 remains, and Release takes it
    // off when that lease ends.
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    cv_.notify_all();
  }
}

bool Pool::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- PooledDatabase

PooledDatabase::PooledDatabase(std::shared_ptr<Pool> pool, std::string prefix, DBKind kind,
                               std::shared_ptr<Pool> readers)
    : pool_(std::move(pool)), readers_(std::move(readers)), prefix_(std::move(prefix)), kind_(kind) {}

PooledDatabase::~PooledDatabase() { (void)Close(); }

// `op` can run twice, so it must overwrite its outputs rather than add to them. The second
// attempt's error is returned whatever its kind.
Error PooledDatabase::WithConn(const std::function<Error(Conn*)>& op) {
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_->Acquire();
    if (lease.err) return lease.err;
    Conn* c = lease.value->conn();
    // The flags live on the connection and outlast a lease; without the reset, an earlier failure
    // could be taken for this one's.
    c->retryable = false;
    c->unreachable = false;
    c->lost = false;
    Error err = op(c);
    if (err && c->retryable && lease.value->reused() && attempt == 0) {
      // A connection the server dropped while it sat idle says nothing
      // about the server: the fresh one decides.
      c->broken = true;
      c->unreachable = false;
      c->lost = false;
      // Leaving this pass destroys the lease, so the broken connection gives up its slot before
      // the next Acquire. Were it still held with max_open 1, the retry would wait for itself.
      continue;
    }
    return err;
  }
}

// Falls back to the writer pool when no reader can be leased or the reader refuses the statement.
// Other reader errors go to the caller as they are, without a retry.
Error PooledDatabase::WithReader(const std::function<Error(Conn*)>& op) {
  if (readers_) {
    auto lease = readers_->Acquire();
    if (!lease.err) {
      Conn* c = lease.value->conn();
      c->needs_writer = false;
      Error err = op(c);
      if (!c->needs_writer) return err;
    }
  }
  return WithConn(op);
}

Error PooledDatabase::Exec(std::string_view q, const Args& a) {
  return WithConn([&](Conn* c) { return ConnExec(c, q, a); });
}

Result<Rows> PooledDatabase::GetAllPrepared(std::string_view q, const Args& a) {
  Rows rows;
  if (Error err = WithReader([&](Conn* c) { return ConnAll(c, q, a, &rows); })) return err;
  return rows;
}

Result<Table> PooledDatabase::GetTablePrepared(std::string_view q, const Args& a) {
  Table table;
  if (Error err = WithReader([&](Conn* c) { return ConnTable(c, q, a, &table); })) return err;
  return table;
}

Result<std::optional<Row>> PooledDatabase::GetRowPrepared(std::string_view q, const Args& a) {
  std::optional<Row> row;
  if (Error err = WithReader([&](Conn* c) { return ConnRow(c, q, a, &row); })) return err;
  return row;
}

Result<std::optional<Value>> PooledDatabase::GetOnePrepared(std::string_view q, const Args& a) {
  std::optional<Value> v;
  if (Error err = WithReader([&](Conn* c) { return ConnOne(c, q, a, &v); })) return err;
  return v;
}

// Writes go to WithConn directly and do not try a reader first.
Result<int64_t> PooledDatabase::InsertPrepared(std::string_view q, const Args& a) {
  int64_t id = 0;
  if (Error err = WithConn([&](Conn* c) { return ConnInsert(c, q, a, &id); })) return err;
  return id;
}

Result<int64_t> PooledDatabase::UpdatePrepared(std::string_view q, const Args& a) {
  int64_t n = 0;
  if (Error err = WithConn([&](Conn* c) { return ConnAffected(c, q, a, &n); })) return err;
  return n;
}

Result<int64_t> PooledDatabase::DeletePrepared(std::string_view q, const Args& a) { return UpdatePrepared(q, a); }

// Leases still out keep their pool alive, so an open Connection or Transaction can finish its
// work; its connection closes when it is returned.
Error PooledDatabase::Close() {
  pool_->Close();
  if (readers_) readers_->Close();
  return Error();
}

// Repeats WithConn's single retry instead of calling it, because the lease has to outlive the
// call: on success it moves into the transaction.
Result<std::unique_ptr<Transaction>> PooledDatabase::Begin() {
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_->Acquire();
    if (lease.err) return lease.err;
    Conn* c = lease.value->conn();
    c->retryable = false;
    c->unreachable = false;
    c->lost = false;
    Error err = c->Begin();
    if (err) {
      if (c->retryable && lease.value->reused() && attempt == 0) {
        c->broken = true;
        c->unreachable = false;
        c->lost = false;
        continue;
      }
      return err;
    }
    return std::unique_ptr<Transaction>(new PooledTransaction(std::move(lease.value)));
  }
}

// Runs no statement, so there is nothing to retry beyond the pool's own Alive test.
Result<std::unique_ptr<Connection>> PooledDatabase::Acquire() {
  auto lease = pool_->Acquire();
  if (lease.err) return lease.err;
  return std::unique_ptr<Connection>(new PooledConnection(std::move(lease.value)));
}

}  // namespace lm::dbimpl

#ifdef LUMERET_TEST_HOOKS
namespace lm {
uint64_t StatementsRunOnThisThread() { return dbimpl::t_statements; }
}  // namespace lm
#endif
