// One caller at a time does the work named by a key; the others that want
// it meanwhile wait (a while at most) and then look for its result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

namespace lm {

class SingleFlight {
 public:
  explicit SingleFlight(std::chrono::milliseconds max_wait) : max_wait_(max_wait) {}
  // True: the caller does the work and must call Done. False: it waited
  // while another did (or for as long as it may).
  bool ClaimOrWait(const std::string& key) {
    std::unique_lock lock(mu_);
    if (keys_.insert(key).second) return true;
    cv_.wait_for(lock, max_wait_, [&] { return !keys_.count(key); });
    return false;
  }
  void Done(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      keys_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::milliseconds max_wait_;
  std::mutex mu_;  // guards keys_
  std::condition_variable cv_;
  std::unordered_set<std::string> keys_;
};

}  // namespace lm
