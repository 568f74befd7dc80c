#include "core/rate_limit.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/strings.h"

namespace lm {

namespace {
constexpr size_t kMaxKeyBytes = 256;

int64_t WholeSeconds(RateLimiter::Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::seconds(1) - std::chrono::nanoseconds(1));
  return s.count() < 1 ? 1 : s.count();
}
}  // namespace

RateLimiter::RateLimiter(std::vector<Limit> limits, size_t max_keys, Clock::duration idle)
    : max_keys_(max_keys == 0 ? 1 : max_keys), idle_asked_(idle) {
  Configure(std::move(limits));
}

void RateLimiter::Configure(std::vector<Limit> limits) {
  limits_ = std::move(limits);
  longest_ = Clock::duration::zero();
  keep_ = 0;
  for (const Limit& l : limits_) {
    longest_ = std::max(longest_, l.window);
    keep_ = std::max(keep_, l.max);
  }
  idle_ = std::max(idle_asked_, longest_);
}

void RateLimiter::SetLimits(std::vector<Limit> limits) {
  std::lock_guard<std::mutex> lock(mu_);
  Configure(std::move(limits));
}

std::string RateLimiter::Key(std::string_view raw) {
  std::string key = Trim(raw);
  if (key.empty()) return "unknown";
  if (key.size() > kMaxKeyBytes) key.resize(kMaxKeyBytes);
  return key;
}

int64_t RateLimiter::WaitLocked(Table::iterator it, const std::vector<Limit>& limits, Clock::time_point now) {
  const auto& at = it->second.at;
  int64_t wait = 0;
  for (const Limit& l : limits) {
    if (l.max == 0) continue;
    // Events exactly one window old still count.
    auto first = std::lower_bound(at.begin(), at.end(), now - l.window);
    size_t inside = static_cast<size_t>(at.end() - first);
    if (inside < l.max) continue;
    // The window holds max events again once this one has left it.
    Clock::time_point leaving = *(at.end() - static_cast<std::ptrdiff_t>(l.max));
    wait = std::max(wait, WholeSeconds(l.window - (now - leaving)));
  }
  return wait;
}

int64_t RateLimiter::Wait(std::string_view raw, Clock::time_point now) {
  std::string key = Key(raw);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : WaitLocked(it, now);
}

int64_t RateLimiter::WaitUnder(std::string_view raw, const std::vector<Limit>& limits, Clock::time_point now) {
  std::string key = Key(raw);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : WaitLocked(it, limits, now);
}

int64_t RateLimiter::Take(std::string_view raw, Clock::time_point now) {
  std::string key = Key(raw);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(key);
  if (it != keys_.end()) {
    if (int64_t wait = WaitLocked(it, now)) return wait;
  }
  RecordLocked(key, now);
  return 0;
}

void RateLimiter::Record(std::string_view raw, Clock::time_point now) {
  std::string key = Key(raw);
  std::lock_guard<std::mutex> lock(mu_);
  RecordLocked(key, now);
}

void RateLimiter::RecordLocked(const std::string& key, Clock::time_point now) {
  if (keep_ == 0) return;
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= max_keys_) MakeRoom(now);
    it = keys_.emplace(key, Events{}).first;
  }
  auto& at = it->second.at;
  // Old events no window looks at, and more than the largest limit needs.
  at.erase(at.begin(), std::lower_bound(at.begin(), at.end(), now - longest_));
  if (at.size() >= keep_) at.erase(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(at.size() - keep_ + 1));
  // A clock read before a concurrent caller's may arrive after it.
  at.insert(std::upper_bound(at.begin(), at.end(), now), now);
  it->second.last = std::max(it->second.last, now);
}

void RateLimiter::MakeRoom(Clock::time_point now) {
  for (auto i = keys_.begin(); i != keys_.end();) {
    if (now - i->second.last > idle_)
      i = keys_.erase(i);
    else
      ++i;
  }
  if (keys_.size() < max_keys_) return;
  // Still full: the longest idle sixteenth goes at once, so the scan is
  // not repeated for every new key.
  std::vector<Clock::time_point> last;
  last.reserve(keys_.size());
  for (const auto& [k, e] : keys_) last.push_back(e.last);
  size_t drop = std::max<size_t>(1, keys_.size() / 16);
  std::nth_element(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(drop - 1), last.end());
  Clock::time_point cut = last[drop - 1];
  for (auto i = keys_.begin(); i != keys_.end() && drop > 0;) {
    if (i->second.last <= cut) {
      i = keys_.erase(i);
      --drop;
    } else {
      ++i;
    }
  }
}

void RateLimiter::Forget(std::string_view raw) {
  std::string key = Key(raw);
  std::lock_guard<std::mutex> lock(mu_);
  keys_.erase(key);
}

void RateLimiter::Sweep(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto i = keys_.begin(); i != keys_.end();) {
    if (now - i->second.last > idle_)
      i = keys_.erase(i);
    else
      ++i;
  }
}

size_t RateLimiter::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_.size();
}

std::string ClientLimitKey(std::string_view client_ip) {
  std::string ip = Trim(client_ip);
  in6_addr a6{};
  if (ip.find(':') != std::string::npos && ::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    // An IPv4-mapped address stays one address.
    bool mapped = IN6_IS_ADDR_V4MAPPED(&a6);
    if (!mapped) std::fill(a6.s6_addr + 8, a6.s6_addr + 16, 0);
    char buf[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return mapped ? std::string(buf) : std::string(buf) + "/64";
  }
  return ip;
}

}  // namespace lm
