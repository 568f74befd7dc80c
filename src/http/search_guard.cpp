/*
 * Limits how often a key may search and brings query text, page number and page size into bounds.
 * AllowSearch shares one limiter across the process, which a background thread sweeps every five
 * minutes. The cleaning functions keep no state and can be called in any order.
 */
#include "http/search_guard.h"

#include <thread>

#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

// The short window permits bursts of 12, but that pace would reach 72 a minute, so the second
// window holds steady use to 60.
SearchRateLimiter::SearchRateLimiter(size_t max_buckets)
    : limiter_({{12, std::chrono::seconds(10)}, {60, std::chrono::seconds(60)}}, max_buckets, std::chrono::minutes(15)) {}

std::pair<bool, std::chrono::seconds> SearchRateLimiter::Allow(std::string_view key, Clock::time_point now) {
  int64_t wait = limiter_.Take(key, now);
  return {wait == 0, std::chrono::seconds(wait)};
}

std::pair<bool, std::chrono::seconds> AllowSearch(std::string_view key) {
  // Static initialization runs once even with concurrent first calls, so one sweeper starts. The
  // limiter is never freed, because the detached thread uses it until the process ends.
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
    // Skipping leaves last_space alone, so blanks on both sides of a dropped control character
    // still fold into one.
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
  // The limit counts code points, so no multibyte character is split. The cut may fall just after
  // a space, hence the second trim.
  if (utf8::CountCodePoints(out) > 80) out = utf8::TrimSpace(utf8::TruncateCodePoints(out, 80));
  size_t stars = 0, quotes = 0;
  for (char c : out) {
    if (c == '*') ++stars;
    if (c == '"') ++quotes;
  }
  // Past either limit both characters go entirely: nine stars and two quotes lose all eleven. That
  // can leave nothing, which the check below reports as unusable.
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
// A size below 1 gives the default of 20, not the minimum; 100 gives 30.
int ClampSearchLimit(int size) { return size < 1 ? 20 : (size > 30 ? 30 : size); }

}  // namespace lm
