/*
 * Holds issued captcha codes in memory until they are answered, expire or are pushed out, and
 * checks answers against them. The map finds a code by key and the list keeps the same keys in
 * order of issue; both change together under the mutex. Verification removes the code in the same
 * locked step that finds it, so of two simultaneous answers only one can match. Generating a key
 * or a code stores nothing: the caller has to pass both to Set.
 */
#include <cstdlib>
#include <thread>

#include "core/crypto.h"
#include "core/strings.h"
#include "render/captcha.h"

namespace lm {

// An empty clock function would throw when called, so the system clock stands in for it.
CaptchaStore::CaptchaStore(size_t max_entries, NowFn now)
    : max_entries_(max_entries == 0 ? 1 : max_entries), now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

// The caller must hold mu_ and pass a valid iterator. The list node goes first, because its
// position is stored in the map entry being erased.
void CaptchaStore::EraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  order_.erase(it->second.order);
  entries_.erase(it);
}

void CaptchaStore::Set(const std::string& key, const std::string& code, std::chrono::seconds ttl) {
  CaptchaData d{code, now_() + ttl};
  std::lock_guard lock(mu_);
  // Removing the old entry first moves a reissued key to the newest end and spares the others: in
  // a full store of two holding a and b, setting a again evicts nothing.
  if (auto it = entries_.find(key); it != entries_.end()) EraseLocked(it);
  while (entries_.size() >= max_entries_ && !order_.empty()) EraseLocked(entries_.find(order_.front()));
  // Must precede the emplace, which records the last list position as this key's own.
  order_.push_back(key);
  entries_.emplace(key, Entry{std::move(d), std::prev(order_.end())});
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
  // Expiry and code are read out before the erase, which invalidates the iterator.
  bool live = !(it->second.data.ExpiresAt < now);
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
    if (it->second.data.ExpiresAt < now) {
      // Erases by hand instead of through EraseLocked, because the loop needs the next iterator
      // that erase returns.
      order_.erase(it->second.order);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t CaptchaStore::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

CaptchaStore& GetCaptchaStore() {
  // Created once, together with its sweeper; both live for the process.
  static CaptchaStore* store = [] {
    // Never deleted, because the detached thread goes on using it until the process ends.
    auto* s = new CaptchaStore();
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
  // For the 25 symbols, UINT64_MAX leaves 15, so the top 16 values are redrawn and the rest divide
  // evenly.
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
  // Only the answer is upper-cased, so a code stored in lower case could not match.
  std::string answer = ToUpperASCII(Trim(answer_in));
  if (key.empty() || answer.empty()) return {false, "captcha required"};
  auto code = store.Take(key);
  if (!code) return {false, "captcha expired"};
  if (*code != answer) return {false, "captcha incorrect"};
  return {true, ""};
}

std::pair<bool, std::string> VerifyAndConsumeCaptcha(std::string_view key, std::string_view answer) {
  return VerifyAndConsumeCaptcha(GetCaptchaStore(), key, answer);
}

}  // namespace lm
