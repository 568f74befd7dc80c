// Events counted per key (a client address, a user name) in sliding
// windows: "at most N in any W". A key past any of its limits is held back
// until enough of its events have left that window. The table is bounded:
// a new key in a full table first drops the keys idle for longer than the
// idle time, then the longest idle ones, so a flood of keys costs memory
// in proportion to the bound only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lm {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limit {
    size_t max = 0;  // events; 0 lets everything pass
    Clock::duration window{};
  };

  // idle: how long a key is kept without events (at least the longest window).
  RateLimiter(std::vector<Limit> limits, size_t max_keys, Clock::duration idle = Clock::duration::zero());

  // Replaces the limits; the recorded events stay.
  void SetLimits(std::vector<Limit> limits);
  // Whole seconds until the key may have another event; 0 when it may now.
  int64_t Wait(std::string_view key, Clock::time_point now);
  // The wait the key would have under other limits, judged on the events
  // this table keeps (as many as its own largest limit).
  int64_t WaitUnder(std::string_view key, const std::vector<Limit>& limits, Clock::time_point now);
  // Wait, and when that is 0 the event is recorded.
  int64_t Take(std::string_view key, Clock::time_point now);
  void Record(std::string_view key, Clock::time_point now);
  void Forget(std::string_view key);
  // Drops the keys idle for longer than the idle time.
  void Sweep(Clock::time_point now);
  size_t Size();

  // Keys are trimmed and cut to 256 bytes; an empty key is "unknown".
  static std::string Key(std::string_view raw);

 private:
  struct Events {
    std::vector<Clock::time_point> at;  // oldest first
    Clock::time_point last{};
  };
  using Table = std::unordered_map<std::string, Events>;
  void Configure(std::vector<Limit> limits);
  int64_t WaitLocked(Table::iterator it, Clock::time_point now) const { return WaitLocked(it, limits_, now); }
  static int64_t WaitLocked(Table::iterator it, const std::vector<Limit>& limits, Clock::time_point now);
  void RecordLocked(const std::string& key, Clock::time_point now);
  void MakeRoom(Clock::time_point now);

  std::mutex mu_;  // guards everything below
  std::vector<Limit> limits_;
  Clock::duration longest_{};
  size_t keep_ = 0;  // events kept per key: the largest max
  Table keys_;
  size_t max_keys_;
  Clock::duration idle_;
  Clock::duration idle_asked_;
};

// The key a per-address limit counts under: an IPv6 address by its /64
// network (one subscriber's range), anything else as given.
std::string ClientLimitKey(std::string_view client_ip);

}  // namespace lm
