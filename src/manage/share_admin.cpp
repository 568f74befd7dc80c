// The share bar editor page and its JSON API.
#include "manage/share_admin.h"

#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/config.h"
#include "config/i18n.h"
#include "config/site_settings.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "manage/handlers.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "store/permissions.h"

namespace lm {

namespace {

// Lets an administrator read and change the share bar, through a JSON API and a rendered page that
// work on the same live settings. A POST body becomes a complete choice, goes through the
// settings-update function, and is answered from the getters read after the save. The page reads
// those same getters and adds a label, group and icon for each catalogue entry.
// SharePlatformCatalog decides which platforms can be saved or shown on the page; the icon table
// is only a display lookup, with a general icon for keys it lacks.
const std::map<std::string_view, std::string_view> kPlatformIcons = {
    {"link", "bx-link"},          {"qrcode", "bx-qr"},           {"email", "bx-envelope"},
    {"native", "bx-share"},       {"whatsapp", "bxl-whatsapp"},  {"telegram", "bxl-telegram"},
    {"facebook", "bxl-facebook"}, {"x", "bxl-twitter"},          {"linkedin", "bxl-linkedin"},
    {"pinterest", "bxl-pinterest"}, {"reddit", "bxl-reddit"},    {"threads", "bx-hash"},
    {"bluesky", "bx-cloud"},      {"hackernews", "bx-news"},     {"wechat", "bxl-wechat"},
    {"qq", "bxl-qq"},             {"qzone", "bx-star"},          {"weibo", "bxl-sina-weibo"},
    {"tieba", "bx-message-rounded"}, {"douban", "bx-book"},
};

}  // namespace

std::string sharePlatformIcon(std::string_view key) {
  auto it = kPlatformIcons.find(key);
  return std::string(it == kPlatformIcons.end() ? "bx-share-alt" : it->second);
}

// Texts are matched against four words and not read as numbers, so the number 2 is true while the
// text "2" is false.
bool parseShareBarFlag(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string s = ToLowerASCII(Trim(v->get<std::string>()));
    return s == "1" || s == "true" || s == "on" || s == "yes";
  }
  return false;
}

std::optional<ShareChoice> shareChoiceFromBody(const Json& body) {
  const Json* posted = json::Find(body, "platforms");
  // An explicit null is treated like an absent member: the bar flag is still taken and every
  // platform ends up off.
  if (posted && posted->is_null()) posted = nullptr;
  // A platform set to anything but true or false is the client's mistake,
  // never quietly taken as off.
  if (posted && !posted->is_object()) return std::nullopt;
  if (posted) {
    // Looks at all posted keys, so a bad value under a key outside the catalogue also refuses the
    // request, although that key would have been dropped.
    for (const auto& [key, value] : posted->items())
      if (!value.is_boolean() && !value.is_null()) return std::nullopt;
  }
  ShareChoice c;
  c.bar_enabled = parseShareBarFlag(json::Find(body, "share_bar_enabled"));
  // Walking the catalogue and not the body makes this a replacement, not a merge:
  // {"platforms":{"x":true}} turns x on and every other catalogue key off.
  for (const SharePlatform& p : SharePlatformCatalog) {
    bool on = false;
    if (posted) {
      auto it = posted->find(p.key);
      on = it != posted->end() && it->is_boolean() && it->get<bool>();
    }
    c.platforms[p.key] = on;
  }
  return c;
}

Error saveShareChoice(const ShareChoice& choice) {
  // Both members are overwritten whole, so the choice must already be complete; the empty Error
  // reports no objection to the change.
  return UpdateSiteSettings([&](Config& c) {
    c.share.bar_enabled = choice.bar_enabled;
    c.share.platforms = choice.platforms;
    return Error();
  });
}

Json shareReplyData() {
  Json platforms = Json::object();
  for (const auto& [key, on] : GetSharePlatforms()) platforms[key] = on;
  Json data = Json::object();
  data["share_bar_enabled"] = IsShareBarEnabled();
  data["platforms"] = platforms;
  data["enabled_count"] = ShareEnabledCount();
  data["cache_path"] = kSiteSettingsPath;
  return data;
}

void HandleAdminShareAPI(http::Response& w, const http::Request& r) {
  // Any method but GET needs the write permission, so a PUT without it is refused here before it
  // can reach the 405 below.
  if (!requirePerm(w, r, r.method == "GET" ? "share.read" : "share.write")) return;
  if (!GetConfig()) return writeErr(w, 503, "not configured");
  if (r.method == "GET") return writeOK(w, shareReplyData(), "ok");
  if (r.method != "POST") return writeErr(w, 405, "GET/POST only");
  auto body = json::Parse(r.body);
  std::optional<ShareChoice> choice;
  // Unreadable text, a body that is not an object and a bad platform value all leave the choice
  // empty and share one 400 answer.
  if (body.ok() && body.value.is_object()) choice = shareChoiceFromBody(body.value);
  if (!choice) return writeErr(w, 400, "invalid json");
  if (Error err = saveShareChoice(*choice)) return writeSaveFailure(w, r, "[share] save", err);
  writeAdminLog(r, "share-config-save");
  // Built after the save, so the map and the count are what the getters now report; the bar flag
  // is then set to the value just posted.
  Json data = shareReplyData();
  data["share_bar_enabled"] = choice->bar_enabled;
  writeOK(w, data, TLang(http::Context(r).lang, "admin.share_config_saved"));
}

void renderAdminShare(http::Response& w, const http::Request& r) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.share_config");
  td.AdminActive = "share";
  attachAdminPageShell(r, td);
  // A local copy, so looking up a catalogue key it lacks adds a false entry here and leaves the
  // settings alone.
  std::map<std::string, bool> on = GetSharePlatforms();
  Json items = Json::array();
  for (const SharePlatform& p : SharePlatformCatalog) {
    Json item = Json::object();
    item["Key"] = p.key;
    item["Group"] = p.group;
    item["Label"] = TLang(td.Lang, std::string("admin.share_platform_") + p.key);
    item["Enabled"] = on[p.key];
    item["Icon"] = sharePlatformIcon(p.key);
    items.push_back(std::move(item));
  }
  Json& x = *td.Extra;
  x["share_platform_items"] = items;
  x["share_bar_enabled"] = IsShareBarEnabled();
  x["share_enabled_count"] = ShareEnabledCount();
  x["cache_path"] = kSiteSettingsPath;
  x["can_write"] = Can(currentAdminID(r), "share.write");
  if (ConfigPtr cfg = GetConfig()) td.SiteName = cfg->app.name;
  RenderTemplateR(w, r, "admin_share.html", std::move(td));
}

}  // namespace lm
