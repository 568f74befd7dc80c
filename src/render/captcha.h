// Captcha codes: the process-wide store of pending codes, key and code
// generation, single-use verification, and the PNG image of a code.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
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

// Pending codes by key. Bounded: when full, the oldest issued code goes
// first, so anonymous clients cannot grow it without limit.
class CaptchaStore {
 public:
  using Clock = std::chrono::system_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit CaptchaStore(size_t max_entries = 100000, NowFn now = nullptr);

  void Set(const std::string& key, const std::string& code, std::chrono::seconds ttl);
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
    std::list<std::string>::iterator order;  // position in order_
  };
  void EraseLocked(std::unordered_map<std::string, Entry>::iterator it);

  std::mutex mu_;  // guards entries_ and order_
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // keys, oldest Set first
  size_t max_entries_;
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

// "data:image/png;base64,..." of a 168x52 picture of the code; an error
// only when PNG encoding fails.
Result<std::string> GenerateCaptchaImage(std::string_view code);

}  // namespace lm
