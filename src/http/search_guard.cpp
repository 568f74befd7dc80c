#include "http/search_guard.h"

#include <thread>

#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

namespace {
constexpr auto kBurstWindow = std::chrono::seconds(10);
constexpr auto kMinuteWindow = std::chrono::seconds(60);
constexpr size_t kBurstMax = 12;
constexpr size_t kMinuteMax = 60;
constexpr auto kIdle = std::chrono::minutes(15);

void Prune(std::deque<SearchRateLimiter::Clock::time_point>& hits, SearchRateLimiter::Clock::time_point cutoff) {
  while (!hits.empty() && hits.front() < cutoff) hits.pop_front();
}

std::chrono::seconds RetryAfter(std::chrono::nanoseconds remaining) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining + std::chrono::nanoseconds(999999999));
  return secs < std::chrono::seconds(1) ? std::chrono::seconds(1) : secs;
}
}  // namespace

std::pair<bool, std::chrono::seconds> SearchRateLimiter::Allow(std::string_view raw_key, Clock::time_point now) {
  std::string key = Trim(raw_key);
  if (key.empty()) key = "unknown";
  std::lock_guard<std::mutex> lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_buckets_) EvictOldest();
    it = buckets_.emplace(key, Bucket{}).first;
    it->second.last = now;
  }
  Bucket& b = it->second;
  Prune(b.burst, now - kBurstWindow);
  Prune(b.minute, now - kMinuteWindow);
  if (b.burst.size() >= kBurstMax) return {false, RetryAfter(kBurstWindow - (now - b.burst.front()))};
  if (b.minute.size() >= kMinuteMax) return {false, RetryAfter(kMinuteWindow - (now - b.minute.front()))};
  b.burst.push_back(now);
  b.minute.push_back(now);
  b.last = now;
  return {true, std::chrono::seconds(0)};
}

void SearchRateLimiter::EvictOldest() {
  auto oldest = buckets_.end();
  for (auto it = buckets_.begin(); it != buckets_.end(); ++it)
    if (oldest == buckets_.end() || it->second.last < oldest->second.last) oldest = it;
  if (oldest != buckets_.end()) buckets_.erase(oldest);
}

void SearchRateLimiter::Sweep(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (now - it->second.last > kIdle)
      it = buckets_.erase(it);
    else
      ++it;
  }
}

size_t SearchRateLimiter::BucketCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

std::pair<bool, std::chrono::seconds> AllowSearch(std::string_view key) {
  static SearchRateLimiter* limiter = [] {
    auto* l = new SearchRateLimiter();
    std::thread([l] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(300));
        l->Sweep(SearchRateLimiter::Clock::now());
      }
    }).detach();
    return l;
  }();
  return limiter->Allow(key, SearchRateLimiter::Clock::now());
}

std::pair<std::string, bool> SanitizeSearchQuery(std::string_view q) {
  std::string t = utf8::TrimSpace(q);
  if (t.empty()) return {"", false};
  std::string out;
  bool last_space = false;
  for (size_t i = 0; i < t.size();) {
    size_t n;
    char32_t cp = utf8::Decode(t, i, &n);
    i += n;
    if (utf8::IsControl(cp)) continue;
    if (utf8::IsSpace(cp)) {
      if (!out.empty() && !last_space) {
        out.push_back(' ');
        last_space = true;
      }
      continue;
    }
    utf8::Append(out, cp);
    last_space = false;
  }
  out = utf8::TrimSpace(out);
  if (utf8::CountCodePoints(out) > 80) out = utf8::TrimSpace(utf8::TruncateCodePoints(out, 80));
  size_t stars = 0, quotes = 0;
  for (char c : out) {
    if (c == '*') ++stars;
    if (c == '"') ++quotes;
  }
  if (stars > 8 || quotes > 6) {
    std::string stripped;
    for (char c : out)
      if (c != '*' && c != '"') stripped.push_back(c);
    out = utf8::TrimSpace(stripped);
  }
  if (out.empty()) return {"", false};
  return {out, true};
}

int ClampSearchPage(int page) { return page < 1 ? 1 : (page > 50 ? 50 : page); }
int ClampSearchLimit(int size) { return size < 1 ? 20 : (size > 30 ? 30 : size); }

}  // namespace lm
