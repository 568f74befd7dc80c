/*
 * Keeps short-lived captcha codes in memory and checks each answer against them once. Three
 * structures change together under one mutex: the entries by key, each owner's keys in order of
 * issue, and a set of owners sorted by how many codes they hold. Set makes room before it adds,
 * first within the owner and then in the whole store, and verification goes through Take, so a
 * code is gone after one try. Expired codes are dropped when looked up and by a background thread
 * that sweeps the process-wide store.
 */
#include "site/captcha_store.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/crypto.h"
#include "core/strings.h"

namespace lm {

// With max_per_owner 0, a store of 100000 allows 1000 codes per owner and a store of 500 allows 8.
// An empty clock function is replaced by the system clock; tests can pass their own.
CaptchaStore::CaptchaStore(size_t max_entries, NowFn now, size_t max_per_owner)
    : max_entries_(max_entries == 0 ? 1 : max_entries),
      max_per_owner_(max_per_owner > 0 ? max_per_owner : std::max<size_t>(8, max_entries / 100)),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

// Needs mu_ held and a valid iterator. Keeps the rule that every owner in owners_ has at least one
// key and exactly one by_count_ pair with its current count. The pair is removed under the old
// count before the key goes, and the entry itself is erased last because its owner and list
// position are read until then.
void CaptchaStore::EraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  auto o = owners_.find(it->second.owner);
  size_t held = o->second.keys.size();
  by_count_.erase({held, o->first});
  o->second.keys.erase(it->second.at);
  if (held > 1)
    by_count_.insert({held - 1, o->first});
  else
    owners_.erase(o);
  entries_.erase(it);
}

void CaptchaStore::EraseOldestOfLocked(const std::string& owner) {
  auto o = owners_.find(owner);
  if (o == owners_.end() || o->second.keys.empty()) return;
  EraseLocked(entries_.find(o->second.keys.front()));
}

void CaptchaStore::Set(const std::string& key, const std::string& code, std::chrono::seconds ttl,
                       std::string_view owner_in) {
  CaptchaData d{code, now_() + ttl};
  std::string owner(owner_in);
  std::lock_guard lock(mu_);
  // Setting a key again drops the old entry first; otherwise the emplace below would keep the old
  // code and the owner's list would hold the key twice.
  if (auto it = entries_.find(key); it != entries_.end()) EraseLocked(it);
  if (auto o = owners_.find(owner); o != owners_.end()) {
    while (o->second.keys.size() >= max_per_owner_) {
      EraseOldestOfLocked(owner);
      // Looked up again because erasing an owner's last code removes the owner too, which would
      // leave the iterator dangling. With a limit of 1 this happens on each replacement.
      o = owners_.find(owner);
      if (o == owners_.end()) break;
    }
  }
  while (entries_.size() >= max_entries_ && !by_count_.empty()) {
    // The set's last pair is the owner with the highest count; among equal counts it is the one
    // whose name sorts last. If one owner holds 3 codes and another holds 1, the first loses its
    // oldest. The name is copied because the erase removes that pair.
    std::string biggest = by_count_.rbegin()->second;
    EraseOldestOfLocked(biggest);
  }
  // Taken only after the evictions, since they may have removed this very owner.
  Owner& o = owners_[owner];
  size_t held = o.keys.size();
  if (held > 0) by_count_.erase({held, owner});
  o.keys.push_back(key);
  by_count_.insert({held + 1, owner});
  // List iterators stay valid while other keys come and go, so the stored position allows removal
  // without a search.
  entries_.emplace(key, Entry{std::move(d), owner, std::prev(o.keys.end())});
}

std::optional<std::string> CaptchaStore::Get(const std::string& key) {
  auto now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.data.ExpiresAt < now) {
    EraseLocked(it);
    return std::nullopt;
  }
  return it->second.data.Code;
}

std::optional<std::string> CaptchaStore::Take(const std::string& key) {
  auto now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  bool live = !(it->second.data.ExpiresAt < now);
  // Copied before the erase destroys the entry.
  std::string code = it->second.data.Code;
  EraseLocked(it);
  if (!live) return std::nullopt;
  return code;
}

void CaptchaStore::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) EraseLocked(it);
}

void CaptchaStore::Sweep() {
  auto now = now_();
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The successor is taken first because erasing invalidates the iterator of the erased entry
    // only.
    auto next = std::next(it);
    if (it->second.data.ExpiresAt < now) EraseLocked(it);
    it = next;
  }
}

size_t CaptchaStore::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

CaptchaStore& GetCaptchaStore() {
  // Created once, together with its sweeper; both live for the process.
  static CaptchaStore* store = [] {
    size_t max_entries = 100000;
#ifdef LUMERET_TEST_HOOKS
    // Tests that drive a child process fill a small store.
    if (const char* v = std::getenv("LUMERET_TEST_CAPTCHA_STORE_MAX"); v && std::atoll(v) > 0)
      max_entries = static_cast<size_t>(std::atoll(v));
#endif
    auto* s = new CaptchaStore(max_entries);
    // The thread holds a bare pointer, which is sound because the store is never deleted. An
    // expired code may stay in memory until the next sweep, but Get and Take check the expiry
    // themselves.
    std::thread([s] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(300));
        s->Sweep();
      }
    }).detach();
    return s;
  }();
  return *store;
}

std::string NewCaptchaKey() { return crypto::RandomHex(16); }

namespace {
// Uniform in [0, n) without modulo bias.
uint64_t RandBelow(uint64_t n) {
  // The limit is a multiple of n, and draws at or above it are thrown away. For n = 25 the
  // remainder of UINT64_MAX is 15, so the top 16 values are redrawn and each result is equally
  // likely. n must not be 0.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = crypto::RandomUint64();
    if (v < limit) return v % n;
  }
}
}  // namespace

std::string GenerateCaptchaCode(int length) {
  if (length < 1) length = kCaptchaLength;
#ifdef LUMERET_TEST_HOOKS
  // Tests that drive a child process answer with a code they know.
  if (const char* fixed = std::getenv("LUMERET_TEST_CAPTCHA_CODE"); fixed && *fixed) return ToUpperASCII(fixed);
#endif
  std::string out;
  out.reserve(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) out.push_back(kCaptchaAlphabet[RandBelow(kCaptchaAlphabet.size())]);
  return out;
}

std::pair<bool, std::string> VerifyAndConsumeCaptcha(CaptchaStore& store, std::string_view key_in,
                                                     std::string_view answer_in) {
  std::string key = Trim(key_in);
  // Codes are drawn in upper case, so " 34ac " is accepted for "34AC".
  std::string answer = ToUpperASCII(Trim(answer_in));
  if (key.empty() || answer.empty()) return {false, "captcha required"};
  // Taken before the comparison, so a wrong answer also uses up the code and two requests with one
  // key cannot both succeed.
  auto code = store.Take(key);
  if (!code) return {false, "captcha expired"};
  if (*code != answer) return {false, "captcha incorrect"};
  return {true, ""};
}

std::pair<bool, std::string> VerifyAndConsumeCaptcha(std::string_view key, std::string_view answer) {
  return VerifyAndConsumeCaptcha(GetCaptchaStore(), key, answer);
}

}  // namespace lm
