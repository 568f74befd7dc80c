#include "site/page_stand_in.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/coalesced_task.h"
#include "core/fs.h"
#include "core/kept_by_key.h"
#include "core/log.h"

namespace lm {

namespace {

// Names kept and asks pending, each at most this many (a client can make
// up base addresses).
constexpr size_t kMaxNames = 256;

struct Last {
  std::string key;
  uint64_t content = 0;
};

class StandIns {
 public:
  std::optional<std::string> Find(const PageCacheLookup& cached) {
    auto last = last_.Find(cached.variant());
    if (!last || last->content != cached.content() || last->key == cached.key()) return std::nullopt;
    return last->key;
  }
  // The page it replaces as the last of its name is dropped: only the last
  // stands in, the other would be found again only by its own key (the
  // figures back at an order they had), and each order of a big portal
  // would crowd the pages that are read out of the byte bound.
  void Kept(const PageCacheLookup& cached) {
    auto before = last_.Find(cached.variant());
    last_.Put(cached.variant(), std::make_shared<const Last>(Last{cached.key(), cached.content()}));
    if (before && before->key != cached.key()) DropKeptPage(before->key);
  }
  // One pending ask per name; the page is made from the figures current
  // when the thread comes to it.
  void Ask(const PageCacheLookup& cached, PageMaker make) {
    std::lock_guard lock(mu_);
    if (pending_.count(cached.variant()) || pending_.size() >= kMaxNames) return;
    http::Request copy = cached.request();
    // Kept pages are compressed as they are served; nothing goes out here.
    copy.header.Del("Accept-Encoding");
    pending_.emplace(cached.variant(), Ask_{std::move(copy), std::move(make)});
    maker_.Ask();
  }

 private:
  struct Ask_ {
    http::Request request;
    PageMaker make;
  };
  // Makes the pages asked for until none is pending; an ask that comes
  // meanwhile runs it again.
  void MakePending() {
    for (;;) {
      std::unique_lock lock(mu_);
      if (pending_.empty()) return;
      auto node = pending_.extract(pending_.begin());
      lock.unlock();
#ifdef LUMERET_TEST_HOOKS
      // Tests hold the maker while this file exists, so the stand-in stays.
      if (const char* hold = std::getenv("LUMERET_TEST_PAGE_MAKE_HOLD_FILE"); hold && *hold)
        while (fs::Exists(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
#endif
      try {
        node.mapped().make(node.mapped().request);
      } catch (const std::exception& e) {
        Logf("[page-cache] making a page off the visitors' path failed: {}", e.what());
      }
    }
  }

  KeptByKey<Last> last_{kMaxNames};      // by name
  std::mutex mu_;                        // guards pending_
  std::map<std::string, Ask_> pending_;  // by name
  CoalescedTask maker_{[this] { MakePending(); }};
};

// Never destroyed: its thread may outlive the statics at exit.
StandIns& Registry() {
  static StandIns* s = new StandIns;
  return *s;
}

}  // namespace

bool ServeStandIn(PageCacheLookup& cached, const std::vector<int64_t>& slots, PageMaker make) {
  if (!cached.usable()) return false;
  auto key = Registry().Find(cached);
  if (!key || !cached.ServeFrom(*key, slots)) return false;
  Registry().Ask(cached, std::move(make));
  return true;
}

void KeptStandIn(const PageCacheLookup& cached) {
  if (cached.Kept()) Registry().Kept(cached);
}

}  // namespace lm
