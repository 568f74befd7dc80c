// Guards in front of entry search: the per-client rate limit and the query
// sanitiser, with the page and page-size clamps.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/rate_limit.h"

namespace lm {

// At most 12 searches per client in any 10 s and 60 in any 60 s. Clients
// idle for 15 minutes are swept every 5 minutes; the number of clients is
// also bounded (the longest idle go first), so a flood of addresses cannot
// grow it without limit.
class SearchRateLimiter {
 public:
  using Clock = RateLimiter::Clock;
  explicit SearchRateLimiter(size_t max_buckets = 100000);

  // Allowed, or refused with a retry time of at least one second.
  std::pair<bool, std::chrono::seconds> Allow(std::string_view key, Clock::time_point now);
  void Sweep(Clock::time_point now) { limiter_.Sweep(now); }
  size_t BucketCount() { return limiter_.Size(); }

 private:
  RateLimiter limiter_;
};

// The process-wide limiter (its sweeper starts with the first call).
std::pair<bool, std::chrono::seconds> AllowSearch(std::string_view key);

// Cleaned query and whether anything is left.
std::pair<std::string, bool> SanitizeSearchQuery(std::string_view q);
int ClampSearchPage(int page);
int ClampSearchLimit(int size);

}  // namespace lm
