// Captcha codes: the process-wide store of pending codes, key and code
// generation, and single-use verification (the picture of a code is
// render/captcha_image.h's).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/error.h"

namespace lm {

// The 25 symbols codes are drawn from (no 0 1 2 5 8 B I L O S Z).
inline constexpr std::string_view kCaptchaAlphabet = "34679ACDEFGHJKMNPQRTUVWXY";
inline constexpr int kCaptchaLength = 4;
inline constexpr std::chrono::seconds kCaptchaTTL{300};

struct CaptchaData {
  std::string Code;  // upper case, as issued
  std::chrono::system_clock::time_point ExpiresAt;
};

// Pending codes by key, each held for the client address (its owner) it
// was issued to. Bounded twice: an owner holds at most `max_per_owner`
// codes (its oldest goes first), and when the whole store is full the
// oldest code of the owner that holds most goes, so that many addresses
// together cannot push out the one pending code of another (an
// administrator's sign-in code among them).
class CaptchaStore {
 public:
  using Clock = std::chrono::system_clock;
  using NowFn = std::function<Clock::time_point()>;

  // max_per_owner 0: a hundredth of the store, at least 8.
  explicit CaptchaStore(size_t max_entries = 100000, NowFn now = nullptr, size_t max_per_owner = 0);

  void Set(const std::string& key, const std::string& code, std::chrono::seconds ttl, std::string_view owner = "");
  // An entry past its expiry is removed and reported as not found; one
  // whose expiry is now or later stays.
  std::optional<std::string> Get(const std::string& key);
  void Delete(const std::string& key);
  // Looks the key up and removes it under one hold of the lock.
  std::optional<std::string> Take(const std::string& key);
  // Removes every entry whose expiry lies before now.
  void Sweep();
  size_t Size();

 private:
  struct Entry {
    CaptchaData data;
    std::string owner;
    std::list<std::string>::iterator at;  // position in its owner's keys
  };
  struct Owner {
    std::list<std::string> keys;  // oldest Set first
  };
  void EraseLocked(std::unordered_map<std::string, Entry>::iterator it);
  void EraseOldestOfLocked(const std::string& owner);

  std::mutex mu_;  // guards entries_, owners_ and by_count_
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, Owner> owners_;
  std::set<std::pair<size_t, std::string>> by_count_;  // (codes held, owner)
  size_t max_entries_;
  size_t max_per_owner_;
  NowFn now_;
};

// The process-wide store; the first call creates it and starts its sweeper
// (every 300 seconds).
CaptchaStore& GetCaptchaStore();

// 32 lower-case hex digits from 16 secure random bytes.
std::string NewCaptchaKey();
// `length` symbols (4 when below 1), each uniform from the alphabet.
std::string GenerateCaptchaCode(int length);

// (true, "") on a match; otherwise "captcha required" (blank key or answer,
// nothing consumed), "captcha expired" (no live code) or "captcha
// incorrect". A looked-up code is consumed whatever the outcome.
std::pair<bool, std::string> VerifyAndConsumeCaptcha(std::string_view key, std::string_view answer);
std::pair<bool, std::string> VerifyAndConsumeCaptcha(CaptchaStore& store, std::string_view key, std::string_view answer);

}  // namespace lm
