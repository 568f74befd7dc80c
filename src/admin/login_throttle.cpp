#include "admin/login_throttle.h"

#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

namespace {

// User names are compared without regard to case (MariaDB does), and a
// key never holds more than a user name may: a long text cannot make an
// entry large.
std::string NameKey(std::string_view username) {
  return ToLowerASCII(utf8::TruncateCodePoints(Trim(username), 64));
}

std::string ClientKey(std::string_view client) {
  std::string key = Trim(client);
  return key.empty() ? "unknown" : key.substr(0, 64);
}

void Prune(std::deque<LoginThrottle::Clock::time_point>& f, LoginThrottle::Clock::time_point now) {
  while (!f.empty() && now - f.front() >= LoginThrottle::kWindow) f.pop_front();
}

}  // namespace

int64_t LoginThrottle::Wait(Table& t, const std::string& key, Clock::time_point now) {
  auto it = t.find(key);
  if (it == t.end()) return 0;
  Prune(it->second, now);
  if (it->second.empty()) {
    t.erase(it);
    return 0;
  }
  if (it->second.size() < kMaxFailures) return 0;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(kWindow - (now - it->second.front()) +
                                                               std::chrono::milliseconds(999));
  return left.count() < 1 ? 1 : left.count();
}

void LoginThrottle::Add(Table& t, const std::string& key, Clock::time_point now) {
  auto it = t.find(key);
  if (it == t.end()) {
    if (t.size() >= max_keys_) {
      for (auto i = t.begin(); i != t.end();) {
        if (i->second.empty() || now - i->second.back() >= kWindow)
          i = t.erase(i);
        else
          ++i;
      }
    }
    if (t.size() >= max_keys_) {
      auto oldest = t.begin();
      for (auto i = t.begin(); i != t.end(); ++i)
        if (i->second.back() < oldest->second.back()) oldest = i;
      t.erase(oldest);
    }
    it = t.emplace(key, Failures{}).first;
  }
  Prune(it->second, now);
  it->second.push_back(now);
  // Only the newest kMaxFailures matter for the limit.
  while (it->second.size() > kMaxFailures) it->second.pop_front();
}

int64_t LoginThrottle::RetryAfter(std::string_view client, std::string_view username, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t a = Wait(by_client_, ClientKey(client), now);
  int64_t b = Wait(by_name_, NameKey(username), now);
  return a > b ? a : b;
}

void LoginThrottle::RecordFailure(std::string_view client, std::string_view username, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  Add(by_client_, ClientKey(client), now);
  Add(by_name_, NameKey(username), now);
}

void LoginThrottle::ClearUser(std::string_view username) {
  std::lock_guard<std::mutex> lock(mu_);
  by_name_.erase(NameKey(username));
}

LoginThrottle& GetLoginThrottle() {
  static LoginThrottle* t = new LoginThrottle();
  return *t;
}

}  // namespace lm
