// Guards in front of entry search: the per-client rate limit and the query
// sanitiser, with the page and page-size clamps.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace lm {

// At most 12 searches per client in any 10 s and 60 in any 60 s. Buckets
// idle for 15 minutes are swept every 5 minutes; the number of buckets is
// also bounded (the longest idle goes first), so a flood of addresses
// cannot grow it without limit.
class SearchRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SearchRateLimiter(size_t max_buckets = 100000) : max_buckets_(max_buckets) {}

  // Allowed, or refused with a retry time of at least one second.
  std::pair<bool, std::chrono::seconds> Allow(std::string_view key, Clock::time_point now);
  void Sweep(Clock::time_point now);
  size_t BucketCount();

 private:
  struct Bucket {
    std::deque<Clock::time_point> burst;
    std::deque<Clock::time_point> minute;
    Clock::time_point last;
  };
  void EvictOldest();

  std::mutex mu_;  // guards buckets_
  std::unordered_map<std::string, Bucket> buckets_;
  size_t max_buckets_;
};

// The process-wide limiter (its sweeper starts with the first call).
std::pair<bool, std::chrono::seconds> AllowSearch(std::string_view key);

// Cleaned query and whether anything is left.
std::pair<std::string, bool> SanitizeSearchQuery(std::string_view q);
int ClampSearchPage(int page);
int ClampSearchLimit(int size);

}  // namespace lm
