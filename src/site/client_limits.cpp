/*
 * Counts visitor actions per client address and refuses those over the configured limit. There is
 * one rate limiter per action, held in an object that is created on first use and lives as long as
 * the process. Each call compares the live settings with the ones last applied and reloads all
 * limiters when they differ, so a changed setting takes effect with the next action.
 */
#include "site/client_limits.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "config/i18n.h"
#include "core/rate_limit.h"
#include "http/envelope.h"
#include "http/request_context.h"

namespace lm {

namespace {

constexpr size_t kMaxAddresses = 20000;  // per action
// Must match the number of ClientAction values, because each[] is indexed by the enum value. A new
// action also needs an initializer below, a case in MaxOf and a comparison in SameLimits.
constexpr int kActions = 5;

struct Limiters {
  std::mutex mu;  // guards applied
  ClientLimitsConfig applied{};
  RateLimiter each[kActions] = {RateLimiter({}, kMaxAddresses), RateLimiter({}, kMaxAddresses),
                                RateLimiter({}, kMaxAddresses), RateLimiter({}, kMaxAddresses),
                                RateLimiter({}, kMaxAddresses)};
};

int64_t MaxOf(const ClientLimitsConfig& l, ClientAction a) {
  switch (a) {
    case ClientAction::kReaction: return l.reactions;
    case ClientAction::kPageView: return l.page_views;
    case ClientAction::kComment: return l.comments;
    case ClientAction::kCaptcha: return l.captchas;
    case ClientAction::kThumbnail: return l.thumbnails;
  }
  return 0;
}

// A setting missing from this comparison could change without the limiters being told.
bool SameLimits(const ClientLimitsConfig& a, const ClientLimitsConfig& b) {
  return a.window_seconds == b.window_seconds && a.reactions == b.reactions && a.page_views == b.page_views &&
         a.comments == b.comments && a.captchas == b.captchas && a.thumbnails == b.thumbnails;
}

Limiters& Get() {
  // Created once with a sweeper of idle addresses; both live for the process.
  static Limiters* l = [] {
    auto* made = new Limiters();
    std::thread([made] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(300));
        for (auto& one : made->each) one.Sweep(RateLimiter::Clock::now());
      }
    }).detach();
    return made;
  }();
  return *l;
}

// The limiter of the action under the live settings.
RateLimiter& LimiterFor(ClientAction action) {
  Limiters& l = Get();
  ClientLimitsConfig now = GetClientLimits();
  // Held over both the comparison and the reload, so two requests cannot apply settings at the
  // same time. It is released before the caller counts the action, and the returned reference
  // stays valid because the object is never freed.
  std::lock_guard<std::mutex> lock(l.mu);
  if (!SameLimits(now, l.applied)) {
    for (int i = 0; i < kActions; ++i) {
      auto a = static_cast<ClientAction>(i);
      l.each[i].SetLimits({{static_cast<size_t>(MaxOf(now, a)), std::chrono::seconds(now.window_seconds)}});
    }
    l.applied = now;
  }
  return l.each[static_cast<int>(action)];
}

}  // namespace

int64_t TakeClientAllowance(const http::Request& r, ClientAction action) {
  return LimiterFor(action).Take(ClientLimitKey(http::Context(r).client_ip), RateLimiter::Clock::now());
}

bool TakeClientAllowance(http::Response& w, const http::Request& r, ClientAction action) {
  int64_t wait = TakeClientAllowance(r, action);
  if (wait == 0) return true;
  // The wait is in whole seconds, so a result of 12 is sent as "Retry-After: 12".
  w.header.Set("Retry-After", std::to_string(wait));
  writeErr(w, 429, TLang(http::Context(r).lang, "engage.rate_limited"));
  return false;
}

}  // namespace lm
