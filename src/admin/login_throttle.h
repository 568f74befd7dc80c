// Failed sign-ins counted per client address and per user name. Ten
// failures within fifteen minutes under either key hold further attempts
// back until the oldest of them leaves the window, whatever the password;
// a success clears the count of the user name. Both tables are bounded:
// keys idle for the whole window go first, then the longest idle one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/rate_limit.h"

namespace lm {

class LoginThrottle {
 public:
  using Clock = RateLimiter::Clock;
  static constexpr size_t kMaxFailures = 10;
  static constexpr std::chrono::seconds kWindow{15 * 60};

  explicit LoginThrottle(size_t max_keys = 50000)
      : by_client_({{kMaxFailures, kWindow}}, max_keys), by_name_({{kMaxFailures, kWindow}}, max_keys) {}

  // Whole seconds until another attempt may be made; 0 when it may now.
  int64_t RetryAfter(std::string_view client, std::string_view username, Clock::time_point now);
  void RecordFailure(std::string_view client, std::string_view username, Clock::time_point now);
  void ClearUser(std::string_view username);

 private:
  RateLimiter by_client_;
  RateLimiter by_name_;
};

// The process-wide table of the sign-in paths.
LoginThrottle& GetLoginThrottle();

}  // namespace lm
