#include "site/page_cache.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "config/config.h"
#include "config/i18n.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/no_wait.h"
#include "core/single_flight.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/gzip.h"
#include "http/request_context.h"
#include "render/unavailable.h"

namespace lm {

struct KeptPage {
  std::string key;
  int status = 200;
  std::vector<http::Header::Field> headers;
  // The body as segments with a slot between each two.
  std::vector<std::string> segments;
  std::vector<uint32_t> gap_slot;
  size_t slot_count = 0;  // the numbers a hit fills in
  // The segments deflated apart, for pages with few gaps: a hit joins
  // them around its numbers. A page with many is compressed whole once
  // per set of numbers instead (pieces would cost a block each and lose
  // what the segments share).
  bool pieced = false;
  http::GzipPieces gzip;
  size_t bytes = 0;
  size_t plain_bytes = 0;  // of the body as rendered

  // The last bodies filled in, reused while the numbers stay the same:
  // gzip always, plain when the page has many slots (few are sent as
  // pieces between the kept segments).
  struct Filled {
    std::vector<int64_t> slots;
    std::string body;
    int64_t made_ms = 0;  // timeutil::SteadyMilli() when filled
  };
  mutable std::mutex filled_mu;  // guards plain_filled and gzip_filled
  mutable std::shared_ptr<const Filled> plain_filled, gzip_filled;
  // A request is compressing the whole body for new numbers.
  mutable std::atomic<bool> zipping{false};
};

namespace {

std::atomic<uint64_t> g_engagement{1};
// Bumped for a change of unknown project; part of every project's figure.
std::atomic<uint64_t> g_engagement_all{1};
constexpr size_t kProjectBuckets = 1024;
std::atomic<uint64_t> g_project_engagement[kProjectBuckets];

constexpr size_t kSentinelDigits = 19;
constexpr size_t kSlotDigits = 6;  // kPageSlotCount is 10^kSlotDigits
constexpr int64_t kSlotSpan = 1000000;

// Sentinels share their first 13 digits; the last 6 are the slot.
int64_t SentinelBase() {
  static const int64_t base = [] {
    std::random_device rd;
    std::uniform_int_distribution<int64_t> dist(1000000000000LL, 8999999999999LL);
    return dist(rd) * kSlotSpan;
  }();
  return base;
}

const std::string& SentinelPrefix() {
  static const std::string prefix = std::to_string(SentinelBase()).substr(0, kSentinelDigits - kSlotDigits);
  return prefix;
}

class Store {
 public:
  std::shared_ptr<const KeptPage> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return *it->second;
  }
  void Put(std::shared_ptr<const KeptPage> page, size_t limit) {
    std::lock_guard lock(mu_);
    auto it = index_.find(page->key);
    if (it != index_.end()) Drop(it->second);
    // A lowered bound applies at once.
    while (!lru_.empty() && bytes_ > limit) Drop(std::prev(lru_.end()));
    // One page never takes more than an eighth of the bound.
    if (page->bytes > limit / 8) return;
    while (!lru_.empty() && bytes_ + page->bytes > limit) Drop(std::prev(lru_.end()));
    bytes_ += page->bytes;
    lru_.push_front(page);
    index_.emplace(page->key, lru_.begin());
  }
  void Erase(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) Drop(it->second);
  }
  size_t Bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return lru_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lru_.clear();
    index_.clear();
    bytes_ = 0;
  }

 private:
  using List = std::list<std::shared_ptr<const KeptPage>>;
  void Drop(List::iterator it) {
    bytes_ -= (*it)->bytes;
    index_.erase((*it)->key);
    lru_.erase(it);
  }
  std::mutex mu_;  // guards everything below
  List lru_;       // most recently used first
  std::unordered_map<std::string, List::iterator> index_;
  size_t bytes_ = 0;
};

Store& Pages() {
  static Store s;
  return s;
}

// The pages being made, and the requests that wait for them.
SingleFlight& InMaking() {
  static SingleFlight m(std::chrono::seconds(5));
  return m;
}

std::atomic<SignedSessionCheck> g_signed_session{nullptr};

// The query parameters each kind of kept page reads besides "lang". A page
// that reads another must name it here: it is made from a request that
// holds only these.
struct PageParams {
  std::string_view kind;
  std::vector<std::string_view> names;
};
const PageParams kPageParams[] = {
    {"project", {"date", "ym", "cal"}},
    {"announcements", {"id", "page"}},
};

const std::vector<std::string_view>* ParamsOf(std::string_view kind) {
  for (const auto& p : kPageParams)
    if (p.kind == kind) return &p.names;
  return nullptr;
}

std::string Fill(const KeptPage& page, const std::vector<std::string>& values) {
  std::string out = page.segments[0];
  for (size_t i = 0; i < page.gap_slot.size(); ++i) {
    out += values[page.gap_slot[i]];
    out += page.segments[i + 1];
  }
  return out;
}

std::vector<std::string> SlotTexts(const std::vector<int64_t>& slots) {
  std::vector<std::string> out(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) out[i] = std::to_string(slots[i]);
  return out;
}

// A kept page's gzip body with this request's numbers in the slots.
std::string GzipBody(const KeptPage& page, const std::vector<int64_t>& slots) {
  std::vector<std::string> texts = SlotTexts(slots);
  std::vector<std::string_view> gaps;
  gaps.reserve(page.gap_slot.size());
  for (uint32_t s : page.gap_slot) gaps.emplace_back(texts[s]);
  return http::JoinGzip(page.gzip, gaps);
}

// Splits a probe body at the sentinels; false when a sentinel names a slot
// that was not given.
bool Split(const std::string& body, size_t slot_count, KeptPage* page) {
  const std::string& prefix = SentinelPrefix();
  auto digit = [&](size_t i) { return i < body.size() && body[i] >= '0' && body[i] <= '9'; };
  size_t from = 0, search = 0;
  for (;;) {
    size_t at = body.find(prefix, search);
    if (at == std::string::npos || at + kSentinelDigits > body.size()) break;
    size_t slot = 0;
    bool whole = !digit(at + kSentinelDigits) && (at == 0 || !digit(at - 1));
    for (size_t i = at + prefix.size(); whole && i < at + kSentinelDigits; ++i) {
      whole = digit(i);
      slot = slot * 10 + static_cast<size_t>(body[i] - '0');
    }
    if (!whole) {
      search = at + 1;
      continue;
    }
    if (slot >= slot_count) return false;
    page->segments.push_back(body.substr(from, at - from));
    page->gap_slot.push_back(static_cast<uint32_t>(slot));
    from = search = at + kSentinelDigits;
  }
  page->segments.push_back(body.substr(from));
  return true;
}

}  // namespace

uint64_t EngagementGeneration() { return g_engagement.load(std::memory_order_acquire); }

uint64_t ProjectEngagementGeneration(int64_t project_id) {
  // Both parts only grow, so their sum never comes back to a value it had.
  uint64_t all = g_engagement_all.load(std::memory_order_acquire);
  if (project_id <= 0) return all;
  return all + g_project_engagement[static_cast<uint64_t>(project_id) % kProjectBuckets].load(std::memory_order_acquire);
}

// The site-wide one moves first: a reader that finds it unchanged after
// reading a project's knows that one was not moving either.
void BumpEngagementGeneration(int64_t project_id) {
  g_engagement.fetch_add(1, std::memory_order_acq_rel);
  if (project_id > 0)
    g_project_engagement[static_cast<uint64_t>(project_id) % kProjectBuckets].fetch_add(1, std::memory_order_acq_rel);
  else
    g_engagement_all.fetch_add(1, std::memory_order_acq_rel);
}

size_t PageCacheLimit() {
  ConfigPtr cfg = GetConfig();
  if (!cfg || cfg->server.page_cache_bytes <= 0) return 0;
  return static_cast<size_t>(cfg->server.page_cache_bytes);
}
size_t PageCacheBytes() { return Pages().Bytes(); }
size_t PageCacheCount() { return Pages().Count(); }
void ClearPageCache() { Pages().Clear(); }
void DropKeptPage(const std::string& key) { Pages().Erase(key); }

void SetSignedSessionCheck(SignedSessionCheck check) { g_signed_session.store(check); }

bool HasAdminSession(const http::Request& r) {
  if (!r.CookieValue("lm_token") && !r.CookieValue("lm_uid") && !r.CookieValue("lm_uname")) return false;
  SignedSessionCheck check = g_signed_session.load();
  return !check || check(r);
}

bool PageCacheUsable(const http::Request& r) {
  return (r.method == "GET" || r.method == "HEAD") && PageCacheLimit() > 0 && !HasAdminSession(r);
}

int64_t PageSlotSentinel(size_t i) { return SentinelBase() + static_cast<int64_t>(i % kPageSlotCount); }

std::string PageQuery(std::string_view kind, const http::Request& r) {
  if (r.raw_query.empty()) return "";
  const http::Values& q = r.Query();
  http::Values kept;
  if (const auto* names = ParamsOf(kind))
    for (std::string_view name : *names)
      if (std::string v = q.Get(name); !v.empty()) kept.Add(std::string(name), std::move(v));
  // A "lang" that named no pack changed nothing; one that did is the
  // request's language, spelled as the language cookie spells it.
  if (std::string lang = Trim(q.Get("lang")); !lang.empty()) {
    lang = normalizeLang(lang);
    if (lang == http::Context(r).lang) kept.Add("lang", std::move(lang));
  }
  return kept.Encode();
}

const http::Request& PageCacheLookup::request() const {
  if (!usable_ || query_ == r_.raw_query) return r_;
  if (!cut_) {
    cut_.emplace(r_);
    cut_->SetTarget(r_.raw_path + (query_.empty() ? "" : "?" + query_));
  }
  return *cut_;
}

PageCacheLookup::PageCacheLookup(http::Response& w, const http::Request& r, std::string_view kind, int64_t engagement,
                                 std::string_view extra)
    : w_(w), r_(r) {
  if (r.method != "GET" && r.method != "HEAD") return;
  size_t limit = PageCacheLimit();
  if (limit == 0) {
    if (Pages().Count() > 0) Pages().Clear();
    return;
  }
  if (HasAdminSession(r)) return;
  const http::RequestContext& ctx = http::Context(r);
  usable_ = true;
  kind_ = kind;
  db_failures_ = DatabaseFailureCount();
  // The generations are read before anything of the page is: a change
  // that lands during the render moves them, so such a page is never
  // found again.
  query_ = PageQuery(kind, r);
  key_.reserve(128 + r.path.size() + query_.size() + extra.size());
  key_.append(kind).push_back('\n');
  content_ = ContentGeneration();
  key_ += std::to_string(content_);
  key_.push_back('.');
  if (engagement == kSiteEngagement)
    key_ += std::to_string(EngagementGeneration());
  else if (engagement > 0)
    key_ += std::to_string(ProjectEngagementGeneration(engagement));
  else
    key_ += "-";
  key_.push_back('.');
  key_ += std::to_string(timeutil::TodayInt());
  key_.push_back('\n');
  key_ += ctx.lang;
  key_.push_back('\n');
  key_ += ctx.base_url;
  key_.push_back('\n');
  key_ += r.path;
  key_.push_back('?');
  key_ += query_;
  key_.push_back('\n');
  variant_.reserve(key_.size());
  variant_.append(kind).push_back('\n');
  variant_.append(key_, key_.find('\n', kind.size() + 1) + 1);
  key_.append(extra);
  before_ = w.header.fields();
}

namespace {

// Pages with more gaps than this keep their last plain body filled in and
// are compressed whole.
constexpr size_t kPiecedGaps = 16;

// Level of the whole-body compression of pages with many gaps, made per
// set of numbers: the light one dynamic replies use.
constexpr int kWholeGzipLevel = 1;

// While one request compresses a page's new numbers, the body compressed
// last goes out in its place when it is younger than this.
constexpr int64_t kStandInZippedMs = 1000;

// Bodies past this many bytes are compressed on a handler thread: on an
// I/O thread the connections behind it would wait for it.
constexpr size_t kInlineZipBytes = 256 << 10;

std::shared_ptr<const KeptPage::Filled> LastFilled(const KeptPage& page, const std::vector<int64_t>& slots,
                                                   bool gzip) {
  std::lock_guard lock(page.filled_mu);
  const auto& last = gzip ? page.gzip_filled : page.plain_filled;
  return last && last->slots == slots ? last : nullptr;
}

// The compressed body that stands in while another request compresses the
// page's new numbers: the last one, when it is young; else null.
std::shared_ptr<const KeptPage::Filled> StandInZipped(const KeptPage& page) {
  std::lock_guard lock(page.filled_mu);
  const auto& last = page.gzip_filled;
  return last && timeutil::SteadyMilli() - last->made_ms < kStandInZippedMs ? last : nullptr;
}

// The page's body with these numbers, gzip or plain: the one filled last
// when its numbers are the same, else filled now and kept as the last.
// For gzip, while another request compresses a page with many gaps, the
// last compressed body stands in (its numbers a moment behind); with none
// young enough, null: this one goes out plain rather than wait or compress
// it as well. A big body is never compressed where nothing may wait.
std::shared_ptr<const KeptPage::Filled> Filled(const KeptPage& page, const std::vector<int64_t>& slots, bool gzip) {
  if (auto last = LastFilled(page, slots, gzip)) return last;
  auto made = std::make_shared<KeptPage::Filled>();
  made->slots = slots;
  if (!gzip) {
    made->body = Fill(page, SlotTexts(slots));
  } else if (page.pieced) {
    made->body = GzipBody(page, slots);
  } else {
    if (page.zipping.load(std::memory_order_acquire)) return StandInZipped(page);
    if (page.plain_bytes > kInlineZipBytes) RefuseWaitHere();
    if (page.zipping.exchange(true, std::memory_order_acq_rel)) return StandInZipped(page);
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(false, std::memory_order_release); }
    } done{page.zipping};
#ifdef LUMERET_TEST_HOOKS
    // Tests hold the compression while this file exists (and see it begun
    // by the file ".held" beside it).
    if (const char* hold = std::getenv("LUMERET_TEST_PAGE_ZIP_HOLD_FILE"); hold && *hold && fs::Exists(hold)) {
      (void)fs::WriteFileAtomic(std::string(hold) + ".held", "");
      while (fs::Exists(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
#endif
    made->body = http::Gzip(Filled(page, slots, false)->body, kWholeGzipLevel);
  }
  made->made_ms = timeutil::SteadyMilli();
  std::lock_guard lock(page.filled_mu);
  (gzip ? page.gzip_filled : page.plain_filled) = made;
  return made;
}

// A hit's plain body: the kept segments and this request's numbers,
// sent without joining them.
struct FilledPage {
  std::shared_ptr<const KeptPage> page;
  std::vector<std::string> texts;
};

}  // namespace

void PageCacheLookup::Write(const std::shared_ptr<const KeptPage>& kept, const std::vector<int64_t>& slots) {
  const KeptPage& page = *kept;
  for (const auto& [k, v] : page.headers) {
    if (k == "Set-Cookie")
      w_.header.Add(k, v);
    else
      w_.header.Set(k, v);
  }
  w_.header.Add("Vary", "Accept-Encoding");
  w_.WriteHeader(page.status);
  w_.body.clear();
  std::shared_ptr<const KeptPage::Filled> filled;
  if (http::AcceptsGzip(r_)) filled = Filled(page, slots, true);
  const bool gzip = filled != nullptr;
  if (!filled && !page.pieced) filled = Filled(page, slots, false);
  if (filled) {
    w_.pieces.emplace_back(filled->body);
    w_.pieces_owner = std::move(filled);
  } else {
    auto filled = std::make_shared<FilledPage>();
    filled->page = kept;
    if (!page.gap_slot.empty()) filled->texts = SlotTexts(slots);
    w_.pieces.reserve(page.segments.size() * 2);
    w_.pieces.emplace_back(page.segments[0]);
    for (size_t i = 0; i < page.gap_slot.size(); ++i) {
      w_.pieces.emplace_back(filled->texts[page.gap_slot[i]]);
      w_.pieces.emplace_back(page.segments[i + 1]);
    }
    w_.pieces_owner = std::move(filled);
  }
  if (gzip) w_.header.Set("Content-Encoding", "gzip");
}

PageCacheLookup::~PageCacheLookup() { Release(); }

void PageCacheLookup::Release() {
  if (!making_) return;
  making_ = false;
  InMaking().Done(key_);
}

bool PageCacheLookup::Kept() const { return usable_ && Pages().Find(key_) != nullptr; }

bool PageCacheLookup::Serve(const std::vector<int64_t>& slots) {
  if (!usable_) return false;
  auto page = Pages().Find(key_);
  // Making the page, or waiting for another request to, is for a handler
  // thread.
  if (!page) RefuseWaitHere();
  if (!page && !making_) {
    if (InMaking().ClaimOrWait(key_))
      making_ = true;
    else
      page = Pages().Find(key_);
  }
  if (!page || page->slot_count != slots.size()) return false;
  Release();
  Write(page, slots);
  return true;
}

bool PageCacheLookup::ServeFrom(const std::string& key, const std::vector<int64_t>& slots) {
  if (!usable_) return false;
  auto page = Pages().Find(key);
  if (!page || page->slot_count != slots.size()) return false;
  Write(page, slots);
  return true;
}

void PageCacheLookup::Keep(const std::vector<int64_t>& slots, const http::Response* probe) {
  KeepPage(slots, probe);
  Release();
}

void PageCacheLookup::KeepPage(const std::vector<int64_t>& slots, const http::Response* probe) {
  if (!usable_ || w_.status() != 200 || w_.file || w_.header.Has("Content-Encoding")) return;
  // A query failed meanwhile (here or elsewhere): the page may show a
  // fallback, so it is built again next time.
  if (DatabaseFailureCount() != db_failures_) return;
  if (!http::IsCompressibleType(w_.header.Get("Content-Type"))) return;
  auto page = std::make_shared<KeptPage>();
  page->key = key_;
  page->status = w_.status();
  page->slot_count = slots.size();
  for (const auto& f : w_.header.fields()) {
    bool old = false;
    for (const auto& b : before_) old = old || (b == f);
    if (old) continue;
    // Only the language cookie of a "lang" query is the same for every
    // visitor of this key; any other cookie makes the reply personal.
    if (f.first == "Set-Cookie" && !StartsWith(f.second, "lm_lang=") && !StartsWith(f.second, "lm_admin_lang="))
      return;
    if (f.first == "Vary") continue;
    page->headers.push_back(f);
  }
  if (probe) {
    if (probe->status() != w_.status() || !Split(probe->body, slots.size(), page.get())) return;
    if (Fill(*page, SlotTexts(slots)) != w_.body) {
      // Once per kind of page (the kinds are the handlers' own names).
      static std::mutex mu;
      static std::unordered_set<std::string> logged;
      std::lock_guard lock(mu);
      if (logged.insert(kind_).second)
        Logf("[page-cache] {} pages use their counters beyond printing them; such pages are rendered every time",
             kind_);
      return;
    }
  } else {
    page->segments.push_back(w_.body);
  }
  // Kept compressed too where the gaps are few, so a hit that takes gzip
  // compresses nothing.
  page->plain_bytes = w_.body.size();
  page->pieced = page->gap_slot.size() <= kPiecedGaps;
  if (page->pieced) page->gzip = http::DeflatePieces(page->segments);
  page->bytes = sizeof(KeptPage) + page->key.size() * 2 + page->gzip.Bytes() + 64;
  for (const auto& s : page->segments) page->bytes += s.size();
  for (const auto& [k, v] : page->headers) page->bytes += k.size() + v.size() + 64;
  page->bytes += page->gap_slot.size() * sizeof(uint32_t);
  // Room for the last bodies filled in (a whole compressed body taken at
  // half the plain one: these pages are markup, which shrinks far more).
  page->bytes += page->pieced ? page->gzip.Bytes() : w_.body.size() / 2;
  page->bytes += page->gap_slot.size() * 8;
  if (!page->pieced) page->bytes += w_.body.size();
  // A page with many gaps is compressed before it is kept: its readers
  // then find it compressed from the first (while one compresses new
  // numbers, the others take the body compressed last, and a new page
  // would have none).
  std::shared_ptr<const KeptPage::Filled> zipped;
  if (!page->pieced) zipped = Filled(*page, slots, true);
  Pages().Put(page, PageCacheLimit());
  // The reply goes out as a hit would send it.
  w_.header.Add("Vary", "Accept-Encoding");
  if (http::AcceptsGzip(r_)) {
    if (auto filled = zipped ? zipped : Filled(*page, slots, true)) {
      w_.body = filled->body;
      w_.header.Set("Content-Encoding", "gzip");
    }
  }
}

void ServeCachedPage(http::Response& w, const http::Request& r, std::string_view kind, int64_t engagement,
                     const std::function<void(http::Response&, const http::Request&)>& render) {
  PageCacheLookup pc(w, r, kind, engagement);
  if (pc.Serve()) return;
  render(w, pc.request());
  pc.Keep();
}

}  // namespace lm
