// Cover display addresses and the share-bar flags of the page model.
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "config/site_settings.h"
#include "core/strings.h"
#include "site/portal.h"

namespace lm {

std::string projectCoverDisplayURL(std::string_view stored) {
  std::string s = ReplaceAll(Trim(stored), "\\", "/");
  if (s.empty()) return "";
  if (HasPrefixFoldASCII(s, "https://") || HasPrefixFoldASCII(s, "http://") || StartsWith(s, "/")) return s;
  if (StartsWith(s, "./")) s.erase(0, 2);
  return "/" + s;
}

namespace {

// How the share bar draws each platform: its icon, the kind of control
// ("link", "qrcode", "native", "email" or "href") and, for "href", the
// address format with the order of its arguments ("u" the page address,
// "t" the title, both already query-escaped by the template).
struct ShareButton {
  const char* key;
  const char* icon;
  const char* kind;
  const char* href;
  const char* args;
};

constexpr ShareButton kShareButtons[] = {
    {"link", "bx-link", "link", "", ""},
    {"qrcode", "bx-qr", "qrcode", "", ""},
    {"email", "bx-envelope", "email", "", ""},
    {"native", "bx-share-alt", "native", "", ""},
    {"whatsapp", "bxl-whatsapp", "href", "https://wa.me/?text=%s%%20%s", "tu"},
    {"telegram", "bxl-telegram", "href", "https://t.me/share/url?url=%s&text=%s", "ut"},
    {"facebook", "bxl-facebook", "href", "https://www.facebook.com/sharer/sharer.php?u=%s", "u"},
    {"x", "bxl-twitter", "href", "https://twitter.com/intent/tweet?url=%s&text=%s", "ut"},
    {"linkedin", "bxl-linkedin", "href", "https://www.linkedin.com/sharing/share-offsite/?url=%s", "u"},
    {"pinterest", "bxl-pinterest", "href", "https://pinterest.com/pin/create/button/?url=%s&description=%s", "ut"},
    {"reddit", "bxl-reddit", "href", "https://www.reddit.com/submit?url=%s&title=%s", "ut"},
    {"threads", "bx-at", "href", "https://www.threads.net/intent/post?text=%s%%20%s", "tu"},
    {"bluesky", "bx-cloud", "href", "https://bsky.app/intent/compose?text=%s%%20%s", "tu"},
    {"hackernews", "bx-news", "href", "https://news.ycombinator.com/submitlink?u=%s&t=%s", "ut"},
    {"wechat", "bx-message-rounded-dots", "qrcode", "", ""},
    {"qq", "bx-message-alt-detail", "href", "https://connect.qq.com/widget/shareqq/index.html?url=%s&title=%s", "ut"},
    {"qzone", "bx-star", "href", "https://sns.qzone.qq.com/cgi-bin/qzshare/cgi_qzshare_onekey?url=%s&title=%s", "ut"},
    {"weibo", "bx-broadcast", "href", "https://service.weibo.com/share/share.php?url=%s&title=%s", "ut"},
    {"tieba", "bx-chat", "href", "https://tieba.baidu.com/f/commit/share/openShareApi?url=%s&title=%s", "ut"},
    {"douban", "bx-book-bookmark", "href", "https://www.douban.com/share/service?href=%s&name=%s", "ut"},
};

// Every platform's entry, built once.
const std::map<std::string, Json, std::less<>>& ShareButtonData() {
  static const auto* data = [] {
    auto* m = new std::map<std::string, Json, std::less<>>();
    for (const auto& b : kShareButtons)
      (*m)[b.key] = Json{{"key", b.key}, {"icon", b.icon}, {"kind", b.kind}, {"label_key", std::string("share.platform.") + b.key},
                         {"href", b.href}, {"args", b.args}};
    return m;
  }();
  return *data;
}

struct ShareFlags {
  bool bar_enabled = true;
  Json platforms, order, buttons;
};

ShareFlags BuildShareFlags() {
  ShareFlags f;
  f.bar_enabled = IsShareBarEnabled();
  std::map<std::string, bool> on = GetSharePlatforms();
  f.platforms = Json::object();
  for (const auto& [k, enabled] : on) f.platforms[k] = enabled;
  f.order = Json::array();
  // The enabled platforms in catalogue order, each as the bar draws it.
  f.buttons = Json::array();
  const auto& data = ShareButtonData();
  for (const auto& p : SharePlatformCatalog) {
    f.order.push_back(p.key);
    auto enabled = on.find(p.key);
    auto button = data.find(p.key);
    if (enabled != on.end() && enabled->second && button != data.end()) f.buttons.push_back(button->second);
  }
  return f;
}

// The flags of the configuration they were built from. Every settings
// change installs a new configuration object, so a different pointer means
// rebuild; holding it keeps its address from being reused.
struct ShareFlagsCache {
  std::mutex mu;  // guards cfg and flags
  ConfigPtr cfg;
  std::shared_ptr<const ShareFlags> flags;
};
ShareFlagsCache g_share_flags;

std::shared_ptr<const ShareFlags> CurrentShareFlags() {
  ConfigPtr cfg = GetConfig();
  {
    std::lock_guard lock(g_share_flags.mu);
    if (g_share_flags.flags && g_share_flags.cfg == cfg) return g_share_flags.flags;
  }
  auto flags = std::make_shared<const ShareFlags>(BuildShareFlags());
  std::lock_guard lock(g_share_flags.mu);
  g_share_flags.cfg = std::move(cfg);
  g_share_flags.flags = flags;
  return flags;
}

}  // namespace

void attachSharePageFlags(TemplateData& td) {
  if (!td.Extra->is_object()) td.Extra = Json::object();
  auto f = CurrentShareFlags();
  td.Extra["share_bar_enabled"] = f->bar_enabled;
  td.Extra["share_platforms"] = f->platforms;
  td.Extra["share_platform_order"] = f->order;
  td.Extra["share_buttons"] = f->buttons;
}

}  // namespace lm
