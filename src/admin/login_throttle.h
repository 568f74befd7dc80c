// Failed sign-ins, counted per client address, per (user name, client
// address) and per user name, so that guessing is slowed without locking
// the owner of a name out:
// - ten failures within fifteen minutes from one address, or for one name
//   from one address, hold that address (or that pair) back until the
//   oldest of them leaves the window, whatever the password;
// - the count of a name over all addresses never locks the name: past a
//   high ceiling it only slows the addresses that have failed on that name
//   themselves (a wait that grows with their own recent failures), so the
//   right password from an address without its own recent failures for
//   the name still signs in;
// - a success clears the pair's count.
// Every table is bounded: keys idle for the whole window go first, then
// the longest idle ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/rate_limit.h"

namespace lm {

class LoginThrottle {
 public:
  using Clock = RateLimiter::Clock;
  static constexpr size_t kMaxFailures = 10;
  static constexpr std::chrono::seconds kWindow{15 * 60};
  // Failures of one name over every address within the window past which
  // that name's failing addresses are slowed.
  static constexpr size_t kNameCeiling = 100;

  explicit LoginThrottle(size_t max_keys = 50000);

  // Whole seconds until another attempt may be made; 0 when it may now.
  int64_t RetryAfter(std::string_view client, std::string_view username, Clock::time_point now);
  void RecordFailure(std::string_view client, std::string_view username, Clock::time_point now);
  // A success of the name from the address.
  void RecordSuccess(std::string_view client, std::string_view username);

 private:
  RateLimiter by_client_;
  RateLimiter by_pair_;
  RateLimiter by_name_;
  // The growing wait of a pair while its name is past the ceiling: one
  // minute after one failure, up to five after two, fifteen after three.
  std::vector<RateLimiter::Limit> slowed_;
};

// The process-wide table of the sign-in paths.
LoginThrottle& GetLoginThrottle();

}  // namespace lm
