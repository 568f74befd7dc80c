// The connection pool after the server could not be reached: it fails at
// once instead of queueing, lets one caller probe the server when the
// period is over, and is back to normal once the server answers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/db_pool.h"

namespace lm::dbimpl {
namespace {

class FakeConn : public Conn {
 public:
  Error Query(std::string_view, const Args&, size_t, Table*) override { return Error(); }
  Error Exec(std::string_view, const Args&, int64_t*, int64_t*) override { return Error(); }
  Result<std::unique_ptr<RawStmt>> Prepare(std::string_view) override { return Error("no statements"); }
  Error Begin() override { return Error(); }
  Error Commit() override { return Error(); }
  Error Rollback() override { return Error(); }
  bool InTransaction() override { return false; }
};

// A server the test switches on and off; it counts the connection attempts.
struct FakeServer {
  std::atomic<bool> up{true};
  std::atomic<int> attempts{0};
  Pool::Factory Factory() {
    return [this]() -> Result<std::unique_ptr<Conn>> {
      ++attempts;
      if (!up) return Error("connection refused", Error::kUnavailable);
      return std::unique_ptr<Conn>(new FakeConn);
    };
  }
};

std::shared_ptr<Pool> MakePool(FakeServer& s, int64_t fail_fast_ms, int max_open = 4) {
  PoolOptions o;
  o.max_open = max_open;
  o.max_idle = max_open;
  o.fail_fast_ms = fail_fast_ms;
  return std::make_shared<Pool>(o, s.Factory());
}

TEST(PoolFailFast, RefusedConnectFailsTheNextAcquiresAtOnce) {
  FakeServer server;
  server.up = false;
  auto pool = MakePool(server, 3600 * 1000);
  auto first = pool->Acquire();
  ASSERT_TRUE(first.err.Is(Error::kUnavailable)) << first.err.message();
  for (int i = 0; i < 5; ++i) {
    auto again = pool->Acquire();
    EXPECT_TRUE(again.err.Is(Error::kUnavailable)) << again.err.message();
  }
  EXPECT_EQ(server.attempts, 1) << "the server is not tried again within the period";
}

TEST(PoolFailFast, OneProbeAfterThePeriodAndBackToNormal) {
  FakeServer server;
  server.up = false;
  auto pool = MakePool(server, 1);
  ASSERT_TRUE(pool->Acquire().err);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well past the period
  server.up = true;
  auto probe = pool->Acquire();
  ASSERT_FALSE(probe.err) << probe.err.message();
  auto next = pool->Acquire();
  EXPECT_FALSE(next.err) << "a connection made is the health check passed";
  EXPECT_EQ(server.attempts, 3);
}

TEST(PoolFailFast, OthersFailWhileTheProbeRuns) {
  FakeServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  PoolOptions o;
  o.max_open = 4;
  o.max_idle = 4;
  o.fail_fast_ms = 1;
  std::atomic<bool> down{true};
  auto pool = std::make_shared<Pool>(o, [&]() -> Result<std::unique_ptr<Conn>> {
    if (down) return Error("connection refused", Error::kUnavailable);
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });  // a server slow to greet
    return std::unique_ptr<Conn>(new FakeConn);
  });
  ASSERT_TRUE(pool->Acquire().err);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  down = false;
  Result<LeasePtr> probed;
  std::thread prober([&] { probed = pool->Acquire(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  auto meanwhile = pool->Acquire();
  EXPECT_TRUE(meanwhile.err.Is(Error::kUnavailable)) << "only the probe tries the server";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  prober.join();
  ASSERT_FALSE(probed.err) << probed.err.message();
  EXPECT_FALSE(pool->Acquire().err);
}

TEST(PoolFailFast, UnreachableConnectionWakesTheWaiters) {
  FakeServer server;
  auto pool = MakePool(server, 3600 * 1000, 1);
  auto held = pool->Acquire();
  ASSERT_FALSE(held.err);
  Result<LeasePtr> waited;
  std::thread waiter([&] { waited = pool->Acquire(); });  // queues for the one connection (60 s at most)
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The held connection's statement found the server gone.
  held.value->conn()->unreachable = true;
  held.value->conn()->broken = true;
  held.value.reset();
  waiter.join();
  EXPECT_TRUE(waited.err.Is(Error::kUnavailable)) << "the waiter fails at once instead of at its deadline";
  EXPECT_TRUE(pool->Acquire().err.Is(Error::kUnavailable));
}

// A statement whose connection was lost (a slow statement past the read
// time-out, or a server gone) fails only its own request: a health check on
// a fresh connection decides whether the pool fails fast.
TEST(PoolFailFast, LostConnectionFailsFastOnlyWhenTheHealthCheckFails) {
  struct Case {
    const char* name;
    bool check_answers;
  } cases[] = {{"slow statement, server fine", true}, {"server hung", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    std::atomic<int> checks{0};
    PoolOptions o;
    o.max_open = 1;
    o.max_idle = 1;
    o.fail_fast_ms = 3600 * 1000;
    auto pool = std::make_shared<Pool>(o, server.Factory(), [&]() -> Error {
      ++checks;
      // A check takes a while: the waiter wakes meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return c.check_answers ? Error() : Error("no answer", Error::kUnavailable);
    });
    auto held = pool->Acquire();
    ASSERT_FALSE(held.err);
    Result<LeasePtr> waited;
    std::thread waiter([&] { waited = pool->Acquire(); });  // queues for the one connection
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held.value->conn()->lost = true;
    held.value->conn()->broken = true;
    held.value.reset();
    waiter.join();
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(server.attempts, c.check_answers ? 2 : 1) << "no connection is made while the check runs";
    if (c.check_answers) {
      ASSERT_FALSE(waited.err) << "the next request gets a working connection: " << waited.err.message();
      waited.value.reset();
      EXPECT_FALSE(pool->Acquire().err);
    } else {
      EXPECT_TRUE(waited.err.Is(Error::kUnavailable)) << "a server that fails the check fails fast";
      EXPECT_TRUE(pool->Acquire().err.Is(Error::kUnavailable));
    }
  }
}

// Without a check of its own, a fresh connection made is the check.
TEST(PoolFailFast, LostConnectionWithoutACheckTriesAFreshConnection) {
  FakeServer server;
  auto pool = MakePool(server, 3600 * 1000, 2);
  auto held = pool->Acquire();
  ASSERT_FALSE(held.err);
  server.up = false;
  held.value->conn()->lost = true;
  held.value->conn()->broken = true;
  held.value.reset();
  EXPECT_EQ(server.attempts, 2) << "one fresh connection tried";
  server.up = true;
  EXPECT_TRUE(pool->Acquire().err.Is(Error::kUnavailable)) << "the failed check starts the fail-fast period";
}

}  // namespace
}  // namespace lm::dbimpl
