// Counting page views: "/api/page/view" (HandlePageViewAPI) and its two
// repeat guards, a marker cookie per path kept 300 s by the browser and an
// in-memory window of 300 s per path, client address and user agent. The
// figures are read through site/page_views.h and site/page_view_figures.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/message.h"
#include "site/stats_db.h"
#include "store/db.h"

namespace lm {

inline constexpr int64_t kPageViewWindowSeconds = 300;

// One view of the path in page_stats: (path, kind, 1, now) when it has no
// row yet, else its count raised by one and its kind and time renewed.
Error countPageView(const StatsDB& db, std::string_view path, std::string_view kind, int64_t now);

struct PageViewTarget {
  std::string kind;  // "project" or "entry"
  int64_t project_id = 0;
  bool found = false;
  Error err;  // the lookup failed: found says nothing
};
// A single segment names a visible project; a longer path an active entry
// (its url_path with or without the leading "/").
PageViewTarget resolvePageViewTarget(const DatabasePtr& db, std::string_view normalized_path);

// The views counted in the last 300 seconds (one process-wide object).
class PageViewWindow {
 public:
  // True, and now recorded, when the key was not counted within the window.
  // Every 256th claim first sweeps entries older than the window.
  bool claim(const std::string& key, int64_t now);
  // Forgets the key only while it still holds `at`, so a later claim by
  // another request is never undone.
  void release(const std::string& key, int64_t at);
  size_t size();

 private:
  std::mutex mu_;  // guards seen_ and claims_
  std::unordered_map<std::string, int64_t> seen_;
  int64_t claims_ = 0;
};
PageViewWindow& pageViewWindowDeduper();

// 32 hex digits of the SHA-1 of path, client address and trimmed User-Agent.
std::string pageViewDedupKey(std::string_view path, const http::Request& r);
// "lm_view_" + 16 hex digits of the SHA-1 of the path.
std::string pageViewCookieName(std::string_view path);

}  // namespace lm
