/*
 * Feeds the search limiter made-up times and compares cleaned queries and clamped numbers with
 * fixed results. Passing the time into Allow and Sweep lets windows of seconds and minutes be
 * tested without sleeping. Calls on one limiter build on each other, since each accepted hit stays
 * in its bucket and shapes the next answer.
 */
#include <gtest/gtest.h>

#include "http/search_guard.h"

namespace lm {
namespace {

using Clock = SearchRateLimiter::Clock;

TEST(SearchRateLimiter, BurstWindow) {
  SearchRateLimiter l;
  auto t0 = Clock::now();
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(l.Allow("1.2.3.4", t0).first) << i;
  auto [ok, retry] = l.Allow("1.2.3.4", t0 + std::chrono::milliseconds(20));
  EXPECT_FALSE(ok);
  // The hits at 0 ms leave the window after 10 s; 9.98 s remain, rounded up to 10.
  EXPECT_EQ(retry.count(), 10);
  // A hit exactly at the window's edge still counts; refusals are not recorded.
  EXPECT_FALSE(l.Allow("1.2.3.4", t0 + std::chrono::seconds(10)).first);
  EXPECT_TRUE(l.Allow("1.2.3.4", t0 + std::chrono::milliseconds(10001)).first);
  EXPECT_TRUE(l.Allow("5.6.7.8", t0).first);
}

TEST(SearchRateLimiter, MinuteWindowAndSharedUnknownKey) {
  SearchRateLimiter l;
  auto t0 = Clock::now();
  // One search a second passes the burst limit; the 61st within the minute does not.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(l.Allow("", t0 + std::chrono::seconds(i)).first) << i;
  // The empty key used above and "unknown" share one bucket. The oldest hit expires at 60 s, so
  // the half second left is reported as 1.
  auto [ok, retry] = l.Allow("unknown", t0 + std::chrono::milliseconds(59500));
  EXPECT_FALSE(ok);
  EXPECT_EQ(retry.count(), 1);
}

TEST(SearchRateLimiter, BoundedAndSwept) {
  SearchRateLimiter l(3);
  auto t0 = Clock::now();
  l.Allow("a", t0);
  l.Allow("b", t0 + std::chrono::seconds(1));
  l.Allow("c", t0 + std::chrono::seconds(2));
  l.Allow("d", t0 + std::chrono::seconds(3));
  EXPECT_EQ(l.BucketCount(), 3u);
  // "d" had pushed out "a", the oldest. At 901.5 s "b" has been idle for 900.5 s and goes, while
  // "c" at 899.5 s stays.
  l.Sweep(t0 + std::chrono::minutes(15) + std::chrono::milliseconds(1500));
  EXPECT_EQ(l.BucketCount(), 2u);  // "b" was idle for more than 15 minutes
}

TEST(SanitizeSearchQuery, Table) {
  struct Case {
    std::string in;
    std::string want;
    bool ok;
  } cases[] = {
      {"   ", "", false},
      {"a\tb", "ab", true},
      {"a  \xE3\x80\x80 b", "a b", true},
      {std::string(100, 'x'), std::string(80, 'x'), true},
      {"*********a", "a", true},
      {"********a", "********a", true},
      {"\"\"\"\"\"\"\"x", "x", true},
      {"\x01\x02", "", false},
  };
  for (const auto& c : cases) {
    auto [out, ok] = SanitizeSearchQuery(c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
  EXPECT_EQ(ClampSearchPage(0), 1);
  EXPECT_EQ(ClampSearchPage(99), 50);
  EXPECT_EQ(ClampSearchLimit(0), 20);
  EXPECT_EQ(ClampSearchLimit(31), 30);
  EXPECT_EQ(ClampSearchLimit(7), 7);
}

}  // namespace
}  // namespace lm
