// Rendered public pages that are the same for every visitor of one
// language, kept by path, the query parameters the page reads, language,
// base address and the content generation (and, for pages that show
// engagement totals, the engagement generation). Numbers that change per
// view or reaction are slots filled in per request; what differs per
// visitor goes into the key. Bounded by bytes, least recently used out;
// bodies kept gzip-compressed as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace lm {

// Engagement generations: they move whenever a view, like, useful vote or
// comment count changes, for the whole site and for the project it
// belongs to (project 0: unknown, every project's moves).
uint64_t EngagementGeneration();
uint64_t ProjectEngagementGeneration(int64_t project_id);
void BumpEngagementGeneration(int64_t project_id);

// What a page's engagement figures depend on: nothing, every project's
// (the portal) or one project's (a project id above 0).
inline constexpr int64_t kNoEngagement = -1;
inline constexpr int64_t kSiteEngagement = 0;

// The byte bound: server.page_cache_bytes (0 turns the cache off).
size_t PageCacheLimit();
size_t PageCacheBytes();  // what the kept pages take now
size_t PageCacheCount();
void ClearPageCache();
// Forgets the page kept under this key (PageCacheLookup::key), if any.
void DropKeptPage(const std::string& key);

inline constexpr size_t kPageSlotCount = 1000000;
// The number a page renders in place of slot i (i < kPageSlotCount): a
// random 19-digit number of this process, found again in the output.
int64_t PageSlotSentinel(size_t i);

struct KeptPage;

// Session cookies that pass the signature check (all of them without one).
bool HasAdminSession(const http::Request& r);

// GET or HEAD, the cache on, and no administrator session (whose pages
// carry the toolbar).
bool PageCacheUsable(const http::Request& r);

// Whether the session cookies of a request carry a valid signature (the
// signature alone, no database query): only then is the page rendered
// afresh, so cookies made up by anyone cannot force a render per request.
// The admin code installs it at start-up; until then any session cookie
// counts as a session.
using SignedSessionCheck = bool (*)(const http::Request& r);
void SetSignedSessionCheck(SignedSessionCheck check);

// The query a page of `kind` is keyed by and made from: the parameters
// that kind reads (PageParams in page_cache.cpp), each with its first value
// when that is not empty, and "lang" when it names the request's language;
// encoded with the names in ascending order. Everything else in a query
// leaves the page as it is, so junk parameters share one kept page.
std::string PageQuery(std::string_view kind, const http::Request& r);

// One request's use of the cache.
class PageCacheLookup {
 public:
  // `kind` names the page family, `engagement` the engagement figures it
  // shows, `extra` anything else the page depends on.
  PageCacheLookup(http::Response& w, const http::Request& r, std::string_view kind, int64_t engagement,
                  std::string_view extra = {});
  ~PageCacheLookup();
  PageCacheLookup(const PageCacheLookup&) = delete;
  PageCacheLookup& operator=(const PageCacheLookup&) = delete;
  // GET or HEAD, the cache on, and no administrator session (the toolbar).
  bool usable() const { return usable_; }
  // The request to make the page from: the one given, its query cut down
  // to PageQuery when the cache is usable, so that a kept page never shows
  // what its key leaves out (the language links copy the query).
  const http::Request& request() const;
  // A page of this key is kept now.
  bool Kept() const;
  // Answers from a kept page with the slot values; false when none. The
  // first request to find none makes the page: others that want the same
  // page meanwhile wait for it (a while at most) instead of making it too.
  bool Serve(const std::vector<int64_t>& slots = {});
  // Keeps the reply rendered into the writer (status 200 only) and
  // re-encodes it as a hit would. `probe`: the same page rendered with the
  // slot sentinels in place of `slots`; the page is kept only when
  // filling the probe gives the reply byte for byte.
  void Keep(const std::vector<int64_t>& slots = {}, const http::Response* probe = nullptr);
  // The key this request's page is kept under, and the same without the
  // generations and `extra`: one name for the page whatever it shows.
  const std::string& key() const { return key_; }
  const std::string& variant() const { return variant_; }
  // The content generation in the key.
  uint64_t content() const { return content_; }
  // Answers from the page kept under `key` (this request's or another
  // version of the same page) with the slot values, never making or
  // waiting for one; false when none is kept or its slots differ.
  bool ServeFrom(const std::string& key, const std::vector<int64_t>& slots);

 private:
  void Write(const std::shared_ptr<const KeptPage>& page, const std::vector<int64_t>& slots);
  void KeepPage(const std::vector<int64_t>& slots, const http::Response* probe);
  void Release();
  http::Response& w_;
  const http::Request& r_;
  bool usable_ = false;
  uint64_t db_failures_ = 0;
  std::string kind_;
  std::string query_;  // PageQuery of the request
  mutable std::optional<http::Request> cut_;  // made by request() when needed
  std::string key_;
  std::string variant_;
  uint64_t content_ = 0;
  size_t header_mark_ = 0;
  std::vector<std::pair<std::string, std::string>> before_;
  bool making_ = false;  // this request makes the page others wait for
};

// Serves a page without slots from the cache, or renders and keeps it.
void ServeCachedPage(http::Response& w, const http::Request& r, std::string_view kind, int64_t engagement,
                     const std::function<void(http::Response&, const http::Request&)>& render);

}  // namespace lm
