// Settings of instant-messaging notifications, "./cache/im_notify.json"
// (mode 0600: it holds webhook secrets and a bot token). Loaded once per
// process; nothing sends messages from them yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace lm {

constexpr const char* kIMNotifyPath = "./cache/im_notify.json";

struct IMWeeklyDigestConfig {
  bool enabled = false;
  int64_t weekday = 0;  // 0..6
  int64_t hour = 0;     // 0..23
  std::string timezone;
  int64_t min_entries = 0;
};

// The DingTalk and Feishu group robots share one shape.
struct IMWebhookChannelConfig {
  bool enabled = false;
  std::string webhook;
  std::string secret;
  std::string invite_url;
  std::string label;
  std::vector<std::string> webhook_host_allowlist;  // left out when empty
  int64_t timeout_sec = 0;                          // left out when 0
  int64_t rate_limit_per_minute = 0;                // left out when 0
  bool allow_insecure_webhook = false;              // left out when false
};
using IMDingTalkConfig = IMWebhookChannelConfig;
using IMFeishuConfig = IMWebhookChannelConfig;

struct IMTelegramConfig {
  bool enabled = false;
  std::string bot_token;
  std::string chat_id;
  std::string invite_url;
  std::string label;
  std::string proxy_url;
  int64_t timeout_sec = 0;            // left out when 0
  int64_t rate_limit_per_minute = 0;  // left out when 0
};

struct IMNotifyConfig {
  std::string public_base_url;
  bool page_enabled = false;
  bool notify_on_reindex = false;
  int64_t max_docs_in_msg = 0;
  int64_t merge_window_sec = 0;
  IMWeeklyDigestConfig weekly_digest;
  IMDingTalkConfig dingtalk;
  IMFeishuConfig feishu;
  IMTelegramConfig telegram;

  bool DingTalkReady() const;
  bool FeishuReady() const;
  bool TelegramReady() const;
  bool AnyChannelReady() const;
  bool SubscribePageVisible() const;
  std::string ResolvePublicBaseURL() const;
};

IMNotifyConfig DefaultIMNotifyConfig();
void normalizeIMNotifyConfig(IMNotifyConfig& c);
// "" unless an http, https or socks5 URL with a host.
std::string normalizeTelegramProxyURL(const std::string& raw);
// The file as written: two-space indent and a final newline.
std::string EncodeIMNotifyConfig(const IMNotifyConfig& c);

// Loads the file once per process (created with the defaults when missing);
// "parse im_notify: ..." for invalid JSON, which leaves it unloaded.
Error EnsureIMNotifySettings();
// The loaded settings (the defaults before a load).
IMNotifyConfig CurrentIMNotifySettings();

#ifdef LUMERET_TEST_HOOKS
void ResetIMNotifyForTest();
#endif

}  // namespace lm
