/*
 * Drives RateLimiter with made-up times offset from one t0, so nothing sleeps and the waits are
 * exact. Also checks how client addresses are turned into limiter keys.
 */
#include <gtest/gtest.h>

#include "core/rate_limit.h"

namespace lm {
namespace {

using Clock = RateLimiter::Clock;
using std::chrono::seconds;

TEST(RateLimiter, HoldsBackUntilTheOldestEventLeaves) {
  RateLimiter l({{3, seconds(60)}}, 10);
  auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(l.Take("a", t0 + seconds(i * 10)), 0) << i;
  EXPECT_EQ(l.Take("a", t0 + seconds(25)), 35);  // the event at t0 leaves at t0+60
  // Only the events at t0+10 and t0+20 still count here.
  EXPECT_EQ(l.Take("a", t0 + seconds(61)), 0);
  // Refusals are not recorded, Record counts without asking.
  l.Record("b", t0);
  l.Record("b", t0);
  EXPECT_EQ(l.Wait("b", t0), 0);
  l.Record("b", t0);
  EXPECT_GT(l.Wait("b", t0), 0);
  l.Forget("b");
  EXPECT_EQ(l.Wait("b", t0), 0);
  // Limits change in place; 0 lets everything pass.
  l.SetLimits({{0, seconds(60)}});
  // Under the old limit the events at 10, 20 and 61 seconds would refuse this one.
  EXPECT_EQ(l.Take("a", t0 + seconds(62)), 0);
}

TEST(RateLimiter, AFloodOfKeysStaysWithinTheBound) {
  RateLimiter l({{2, seconds(600)}}, 1000);
  auto t0 = Clock::now();
  // The flood spans 20 seconds of a 600-second window, so no event expires and only the key bound
  // can shrink the table.
  for (int i = 0; i < 20000; ++i) l.Take("k" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_LE(l.Size(), 1000u);
  EXPECT_GT(l.Size(), 900u);
  // The newest keys are the ones kept.
  l.Take("k19999", t0 + seconds(30));
  // Its two events, at 19.999 and 30 seconds, reach the limit of 2; had the key been evicted, one
  // event would give no wait.
  EXPECT_GT(l.Wait("k19999", t0 + seconds(30)), 0);
  l.Sweep(t0 + seconds(1000));
  EXPECT_EQ(l.Size(), 0u);
  EXPECT_EQ(RateLimiter::Key(std::string(1000, 'x')).size(), 256u);
  EXPECT_EQ(RateLimiter::Key("  "), "unknown");
}

TEST(ClientLimitKey, IPv6ByItsNetwork) {
  EXPECT_EQ(ClientLimitKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientLimitKey("2001:db8:1:2::9"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientLimitKey("::ffff:192.0.2.1"), "::ffff:192.0.2.1");
  EXPECT_EQ(ClientLimitKey(" 192.0.2.1 "), "192.0.2.1");
  EXPECT_EQ(ClientLimitKey("not-an-address"), "not-an-address");
}

}  // namespace
}  // namespace lm
