/*
 * Reads the instant-messaging settings from a JSON file into one process-wide copy and answers
 * questions about them. EnsureIMNotifySettings decodes the file into a fresh struct, normalizes it
 * and only then replaces the shared copy, or writes a file of defaults when there is none.
 * CurrentIMNotifySettings does not load, so Ensure has to run first. A lock guards the shared
 * copy, and callers receive their own copy, on which the readiness and URL methods work without
 * locking.
 */
#include "config/im_notify.h"

#include <nlohmann/json.hpp>

#include <shared_mutex>

#include "config/config.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/url.h"

namespace lm {

namespace {

std::shared_mutex g_im_mu;  // guards g_im and g_im_loaded
IMNotifyConfig g_im = DefaultIMNotifyConfig();
bool g_im_loaded = false;

const std::vector<std::string> kDingTalkHosts = {"oapi.dingtalk.com"};
const std::vector<std::string> kFeishuHosts = {"open.feishu.cn", "open.larksuite.com"};

// Values out of range fall back to a default instead of the nearest bound: weekday 7 becomes 1 and
// hour 24 becomes 9. Zero is in range for both and is kept.
void normalizeIMWeeklyDigest(IMWeeklyDigestConfig& d) {
  if (d.weekday < 0 || d.weekday > 6) d.weekday = 1;
  if (d.hour < 0 || d.hour > 23) d.hour = 9;
  d.timezone = Trim(d.timezone);
  if (d.timezone.empty()) d.timezone = "Asia/Shanghai";
  if (d.min_entries <= 0) d.min_entries = 1;
}

// Shared by both webhook channels, which differ only in hosts and rate. A configured host list is
// taken as it is and not merged with the built-in one. The timeout and the rate have a lower bound
// but no upper one.
void normalizeWebhook(IMWebhookChannelConfig& c, const std::vector<std::string>& hosts, int64_t rate) {
  c.webhook = Trim(c.webhook);
  c.secret = Trim(c.secret);
  c.invite_url = Trim(c.invite_url);
  c.label = Trim(c.label);
  if (c.webhook_host_allowlist.empty()) c.webhook_host_allowlist = hosts;
  if (c.timeout_sec < 1) c.timeout_sec = 10;
  if (c.rate_limit_per_minute < 1) c.rate_limit_per_minute = rate;
}

void normalizeIMDingTalk(IMDingTalkConfig& c) { normalizeWebhook(c, kDingTalkHosts, 18); }
void normalizeIMFeishu(IMFeishuConfig& c) { normalizeWebhook(c, kFeishuHosts, 30); }

void normalizeIMTelegram(IMTelegramConfig& c) {
  c.bot_token = Trim(c.bot_token);
  c.chat_id = Trim(c.chat_id);
  c.invite_url = Trim(c.invite_url);
  c.label = Trim(c.label);
  // A proxy URL that is not accepted becomes empty without any error.
  c.proxy_url = normalizeTelegramProxyURL(c.proxy_url);
  if (c.timeout_sec < 1) c.timeout_sec = 10;
  if (c.rate_limit_per_minute < 1) c.rate_limit_per_minute = 30;
}

Json EncodeWebhook(const IMWebhookChannelConfig& c) {
  Json o = Json::object();
  o["enabled"] = c.enabled;
  o["webhook"] = c.webhook;
  o["secret"] = c.secret;
  o["invite_url"] = c.invite_url;
  o["label"] = c.label;
  // The list and the numbers are never empty or zero after normalizing, so these conditions matter
  // only for a config that was not normalized.
  if (!c.webhook_host_allowlist.empty()) o["webhook_host_allowlist"] = c.webhook_host_allowlist;
  if (c.timeout_sec != 0) o["timeout_sec"] = c.timeout_sec;
  if (c.rate_limit_per_minute != 0) o["rate_limit_per_minute"] = c.rate_limit_per_minute;
  if (c.allow_insecure_webhook) o["allow_insecure_webhook"] = true;
  return o;
}

void DecodeWebhook(const Json& o, IMWebhookChannelConfig& c, Error* err) {
  json::GetBool(o, "enabled", &c.enabled, err);
  json::GetString(o, "webhook", &c.webhook, err);
  json::GetString(o, "secret", &c.secret, err);
  json::GetString(o, "invite_url", &c.invite_url, err);
  json::GetString(o, "label", &c.label, err);
  json::GetStringList(o, "webhook_host_allowlist", &c.webhook_host_allowlist, err);
  json::GetInt(o, "timeout_sec", &c.timeout_sec, err);
  json::GetInt(o, "rate_limit_per_minute", &c.rate_limit_per_minute, err);
  json::GetBool(o, "allow_insecure_webhook", &c.allow_insecure_webhook, err);
}

Error NotAnObject(std::string_view key) {
  std::string msg = "json: cannot unmarshal into field ";
  msg.append(key);
  msg.append(" of type object");
  return Error(std::move(msg));
}

// Fills c in place, so after an error c may hold part of the settings and must be dropped. Ranges
// are not checked here; that is the work of normalizeIMNotifyConfig.
Error DecodeIMNotify(const Json& o, IMNotifyConfig& c) {
  if (!o.is_object()) return Error("json: cannot unmarshal non-object into the IM settings");
  Error err;
  json::GetString(o, "public_base_url", &c.public_base_url, &err);
  json::GetBool(o, "page_enabled", &c.page_enabled, &err);
  json::GetBool(o, "notify_on_reindex", &c.notify_on_reindex, &err);
  json::GetInt(o, "max_docs_in_msg", &c.max_docs_in_msg, &err);
  json::GetInt(o, "merge_window_sec", &c.merge_window_sec, &err);
  // A missing or null block leaves its part of c untouched. A block of another type is an error,
  // but the remaining blocks are still decoded and err is returned at the end.
  auto block = [&](const char* key, auto fn) {
    const Json* v = json::Find(o, key);
    if (!v || v->is_null()) return;
    if (!v->is_object()) {
      // An earlier error is kept, so the caller hears of the first problem.
      if (!err) err = NotAnObject(key);
      return;
    }
    fn(*v);
  };
  block("weekly_digest", [&](const Json& v) {
    json::GetBool(v, "enabled", &c.weekly_digest.enabled, &err);
    json::GetInt(v, "weekday", &c.weekly_digest.weekday, &err);
    json::GetInt(v, "hour", &c.weekly_digest.hour, &err);
    json::GetString(v, "timezone", &c.weekly_digest.timezone, &err);
    json::GetInt(v, "min_entries", &c.weekly_digest.min_entries, &err);
  });
  block("dingtalk", [&](const Json& v) { DecodeWebhook(v, c.dingtalk, &err); });
  block("feishu", [&](const Json& v) { DecodeWebhook(v, c.feishu, &err); });
  block("telegram", [&](const Json& v) {
    json::GetBool(v, "enabled", &c.telegram.enabled, &err);
    json::GetString(v, "bot_token", &c.telegram.bot_token, &err);
    json::GetString(v, "chat_id", &c.telegram.chat_id, &err);
    json::GetString(v, "invite_url", &c.telegram.invite_url, &err);
    json::GetString(v, "label", &c.telegram.label, &err);
    json::GetString(v, "proxy_url", &c.telegram.proxy_url, &err);
    json::GetInt(v, "timeout_sec", &c.telegram.timeout_sec, &err);
    json::GetInt(v, "rate_limit_per_minute", &c.telegram.rate_limit_per_minute, &err);
  });
  return err;
}

// The caller holds the write lock.
Error saveIMNotifyUnlocked(const IMNotifyConfig& c) {
  // kIMNotifyPath lies in this folder, which must exist before the write. Both paths are relative
  // to the working directory.
  if (Error err = fs::MkdirAll("./cache", 0755)) return err;
  return fs::WriteFileAtomic(kIMNotifyPath, EncodeIMNotifyConfig(c), 0600);
}

}  // namespace

// The limits repeat the numbers the normalize functions fill in, such as 8 documents, 10 seconds
// and the rates 18 and 30, so change both together. The merge window differs: 60 is set only here,
// while normalizing keeps a 0.
IMNotifyConfig DefaultIMNotifyConfig() {
  IMNotifyConfig c;
  c.notify_on_reindex = true;
  c.max_docs_in_msg = 8;
  c.merge_window_sec = 60;
  c.weekly_digest.weekday = 1;
  c.weekly_digest.hour = 9;
  c.weekly_digest.timezone = "Asia/Shanghai";
  c.weekly_digest.min_entries = 1;
  c.dingtalk.webhook_host_allowlist = kDingTalkHosts;
  c.dingtalk.timeout_sec = 10;
  c.dingtalk.rate_limit_per_minute = 18;
  c.feishu.webhook_host_allowlist = kFeishuHosts;
  c.feishu.timeout_sec = 10;
  c.feishu.rate_limit_per_minute = 30;
  c.telegram.timeout_sec = 10;
  c.telegram.rate_limit_per_minute = 30;
  return c;
}

std::string normalizeTelegramProxyURL(const std::string& raw) {
  std::string v = Trim(raw);
  if (v.empty()) return "";
  auto u = url::ParseURL(v);
  if (!u || u->Hostname().empty()) return "";
  // Lower-cased for the comparison only; the returned text keeps its own spelling.
  std::string scheme = ToLowerASCII(u->scheme);
  if (scheme != "http" && scheme != "https" && scheme != "socks5") return "";
  return v;
}

void normalizeIMNotifyConfig(IMNotifyConfig& c) {
  c.public_base_url = TrimRightChars(Trim(c.public_base_url), "/");
  // Too small gives the default and too large gives the limit: 0 becomes 8, 25 becomes 20.
  if (c.max_docs_in_msg < 1) c.max_docs_in_msg = 8;
  if (c.max_docs_in_msg > 20) c.max_docs_in_msg = 20;
  if (c.merge_window_sec < 0) c.merge_window_sec = 0;
  normalizeIMWeeklyDigest(c.weekly_digest);
  normalizeIMDingTalk(c.dingtalk);
  normalizeIMFeishu(c.feishu);
  normalizeIMTelegram(c.telegram);
}

// Writes c as given, without normalizing it. The text contains the webhook secrets and the bot
// token in plain form, which is why saveIMNotifyUnlocked stores it with mode 0600.
std::string EncodeIMNotifyConfig(const IMNotifyConfig& c) {
  Json o = Json::object();
  o["public_base_url"] = c.public_base_url;
  o["page_enabled"] = c.page_enabled;
  o["notify_on_reindex"] = c.notify_on_reindex;
  o["max_docs_in_msg"] = c.max_docs_in_msg;
  o["merge_window_sec"] = c.merge_window_sec;
  Json d = Json::object();
  d["enabled"] = c.weekly_digest.enabled;
  d["weekday"] = c.weekly_digest.weekday;
  d["hour"] = c.weekly_digest.hour;
  d["timezone"] = c.weekly_digest.timezone;
  d["min_entries"] = c.weekly_digest.min_entries;
  o["weekly_digest"] = std::move(d);
  o["dingtalk"] = EncodeWebhook(c.dingtalk);
  o["feishu"] = EncodeWebhook(c.feishu);
  Json t = Json::object();
  t["enabled"] = c.telegram.enabled;
  t["bot_token"] = c.telegram.bot_token;
  t["chat_id"] = c.telegram.chat_id;
  t["invite_url"] = c.telegram.invite_url;
  t["label"] = c.telegram.label;
  t["proxy_url"] = c.telegram.proxy_url;
  if (c.telegram.timeout_sec != 0) t["timeout_sec"] = c.telegram.timeout_sec;
  if (c.telegram.rate_limit_per_minute != 0) t["rate_limit_per_minute"] = c.telegram.rate_limit_per_minute;
  o["telegram"] = std::move(t);
  return json::Indent(o, 2) + "\n";
}

// The ready methods trim again, so a webhook or token of blanks does not count even in a config
// that was never normalized.
bool IMNotifyConfig::DingTalkReady() const { return dingtalk.enabled && !Trim(dingtalk.webhook).empty(); }
bool IMNotifyConfig::FeishuReady() const { return feishu.enabled && !Trim(feishu.webhook).empty(); }
bool IMNotifyConfig::TelegramReady() const {
  return telegram.enabled && !Trim(telegram.bot_token).empty() && !Trim(telegram.chat_id).empty();
}
bool IMNotifyConfig::AnyChannelReady() const { return DingTalkReady() || FeishuReady() || TelegramReady(); }

// Asks for an invite link and not for a webhook or token, so the page can show a channel that
// AnyChannelReady does not count. The links are not trimmed here, which relies on normalizing
// having done it.
bool IMNotifyConfig::SubscribePageVisible() const {
  if (!page_enabled) return false;
  return (dingtalk.enabled && !dingtalk.invite_url.empty()) || (feishu.enabled && !feishu.invite_url.empty()) ||
         (telegram.enabled && !telegram.invite_url.empty());
}

std::string IMNotifyConfig::ResolvePublicBaseURL() const {
  std::string base = TrimRightChars(Trim(public_base_url), "/");
  if (!base.empty()) return base;
  ConfigPtr cfg = GetConfig();
  if (!cfg) return "http://127.0.0.1:8080";
  std::string host = Trim(cfg->server.host);
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  int64_t port = cfg->server.port <= 0 ? 8080 : cfg->server.port;
  return "http://" + host + ":" + std::to_string(port);
}

Error EnsureIMNotifySettings() {
  // Held exclusively through reading and saving, so of several first callers one does the work and
  // the others find it done.
  std::unique_lock lock(g_im_mu);
  if (g_im_loaded) return Error();
  auto bytes = fs::ReadFile(kIMNotifyPath);
  if (!bytes.ok()) {
    // Only a missing file leads to the defaults. Any other read error is returned, so a file that
    // exists but cannot be read is not overwritten.
    if (!bytes.err.Is(Error::kNotFound)) return bytes.err;
    g_im = DefaultIMNotifyConfig();
    // Set before the save, whose error is dropped: where the folder cannot be written, the process
    // runs on defaults held in memory.
    g_im_loaded = true;
    (void)saveIMNotifyUnlocked(g_im);
    return Error();
  }
  auto parsed = json::Parse(bytes.value);
  if (!parsed.ok()) return Error::Wrap("parse im_notify", parsed.err);
  // Starts from the struct's zero values, and normalizing fills the gaps. Without a "telegram"
  // block, for example, the channel stays disabled and gets timeout 10 and rate 30. Until the move
  // below, an error leaves g_im unchanged and the next call tries again.
  IMNotifyConfig c;
  if (Error err = DecodeIMNotify(parsed.value, c)) return Error::Wrap("parse im_notify", err);
  normalizeIMNotifyConfig(c);
  g_im = std::move(c);
  g_im_loaded = true;
  return Error();
}

IMNotifyConfig CurrentIMNotifySettings() {
  std::shared_lock lock(g_im_mu);
  return g_im;
}

#ifdef LUMERET_TEST_HOOKS
void ResetIMNotifyForTest() {
  std::unique_lock lock(g_im_mu);
  g_im = DefaultIMNotifyConfig();
  // Makes the next EnsureIMNotifySettings read the file again.
  g_im_loaded = false;
}
#endif

}  // namespace lm
