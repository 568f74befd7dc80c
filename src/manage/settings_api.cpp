// The site settings page and its JSON API.
#include "manage/settings_api.h"

#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "admin/accounts.h"
#include "config/config.h"
#include "config/config_codec.h"
#include "config/i18n.h"
#include "config/site_settings.h"
#include "core/log.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "http/request_lang.h"
#include "manage/handlers.h"
#include "manage/logo_upload.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "store/permissions.h"

namespace lm {

namespace {

// The getters' results are not looked at: a key that does not decode never refuses the request.
AppConfig parseIdentity(const Json& o) {
  AppConfig in;
  json::GetString(o, "name", &in.name);
  json::GetString(o, "description", &in.description);
  json::GetString(o, "keywords", &in.keywords);
  json::GetString(o, "logo_type", &in.logo_type);
  json::GetString(o, "logo", &in.logo);
  json::GetString(o, "logo_icon", &in.logo_icon);
  json::GetString(o, "logo_icon_color", &in.logo_icon_color);
  json::GetString(o, "logo_icon_shape", &in.logo_icon_shape);
  json::GetInt(o, "logo_icon_size", &in.logo_icon_size);
  json::GetInt(o, "logo_font_size", &in.logo_font_size);
  json::GetString(o, "logo_text_color", &in.logo_text_color);
  return in;
}

// The identity of the request laid over the record's app block. The image
// address has been checked before.
void applyIdentity(const AppConfig& in, AppConfig& app) {
  std::string name = Trim(in.name);
  // A blank name keeps the stored one, unlike the fields below, which are overwritten even when
  // they come in empty.
  if (!name.empty()) app.name = name;
  app.description = Trim(in.description);
  app.keywords = in.keywords;
  app.logo_type = in.logo_type;
  app.logo = in.logo;
  app.logo_icon = in.logo_icon;
  app.logo_icon_color = in.logo_icon_color;
  app.logo_icon_shape = in.logo_icon_shape;
  app.logo_icon_size = in.logo_icon_size;
  app.logo_font_size = in.logo_font_size;
  app.logo_text_color = in.logo_text_color;
  // Has to run after the copies and before the test below, which compares the logo type in its
  // normalised spelling.
  NormalizeAppLogoFields(app);
  // A text logo without a text shows the site name: type "text", logo "" and name "Docs" store the
  // logo "Docs".
  if (app.logo_type == "text" && app.logo.empty()) app.logo = app.name;
}

std::string configuredDefaultLanguage(const ConfigPtr& cfg) {
  std::string lang = cfg ? Trim(cfg->language.default_) : "";
  return lang.empty() ? GetI18n().DefaultLang() : lang;
}

Json languagePacksJson(const std::string& folder, const std::string& current) {
  Json packs = Json::array();
  for (const LanguagePackInfo& p : ListLanguagePackInfos(folder, current)) packs.push_back(p.ToJson());
  return packs;
}

}  // namespace

// Gives nothing only when the body is no JSON object. A part the body leaves out stays unset in
// the result, and the save then leaves that part of the record alone.
std::optional<SiteSettingsInput> parseSiteSettingsBody(std::string_view body) {
  SiteSettingsInput in;
  auto parsed = json::Parse(body);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  const Json& o = parsed.value;
  // An "app" object stands for the whole identity: keys it omits go on with the defaults of
  // AppConfig and replace the stored values, the name excepted. A body without "app" changes no
  // identity field.
  if (const Json* app = json::Find(o, "app"); app && app->is_object()) in.app = parseIdentity(*app);
  std::string lang;
  json::GetString(o, "language_default", &lang);
  in.language_default = Trim(lang);
  bool allow = false;
  // The result of the getter tells an explicit false from an absent key; only the first may turn
  // switching off.
  if (json::GetBool(o, "language_allow_switch", &allow)) in.language_allow_switch = allow;
  return in;
}

bool isSafeLogoImageURL(std::string_view url) {
  constexpr std::string_view kPrefix = "/cache/logo/";
  // The bare prefix names no file and is refused, so "/cache/logo/a.png" passes while
  // "/cache/logo/" does not.
  if (!StartsWith(url, kPrefix) || url.size() == kPrefix.size()) return false;
  if (Contains(url, "..")) return false;
  // The unsigned type matters: where char is signed, bytes of UTF-8 names would be negative and
  // fall under the control character test. Quotes, backticks and backslashes are refused along
  // with control characters.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '`' || c == '\\') return false;
  return true;
}

// Checking a pack, listing packs and saving all take the folder from here, so they look in the
// same place.
std::string settingsLanguageFolder() {
  ConfigPtr cfg = GetConfig();
  std::string folder = cfg ? Trim(cfg->language.path) : "";
  return folder.empty() ? "./language" : folder;
}

SiteSettingsSaved saveSiteSettingsInput(const SiteSettingsInput& in) {
  // The name stands in every page title and header: a bound keeps them usable.
  if (in.app && tooLong(Trim(in.app->name), kSiteNameMaxChars))
    return {400, tooLongMessage("site name", kSiteNameMaxChars), "", {}};
  // Judged by the normalised type, as the save itself does. For a text logo the same field holds
  // words, so the address rule does not apply to it.
  if (in.app && NormalizeLogoType(in.app->logo_type) == "image" && !isSafeLogoImageURL(Trim(in.app->logo)))
    return {400, "invalid logo image url", "", {}};
  const std::string folder = settingsLanguageFolder();
  // Stays empty when no language was sent, and that emptiness later skips both the stored change
  // and the switch of the running language. The pack is looked up under the name as sent; the
  // normalised form is what gets stored.
  std::string lang;
  if (!in.language_default.empty()) {
    if (!LanguagePackExists(folder, in.language_default))
      return {400, "language pack not found: " + in.language_default, "", {}};
    lang = normalizeLang(in.language_default);
  }

  // All checks are done by now, so one update writes identity and language together and a refused
  // request has changed nothing. The folder is stored with the language, so the record names the
  // place where the pack was found.
  Error err = UpdateSiteSettings([&](Config& c) {
    if (in.app) applyIdentity(*in.app, c.app);
    if (!lang.empty()) {
      c.language.default_ = lang;
      c.language.path = folder;
    }
    if (in.language_allow_switch) c.language.allow_switch = *in.language_allow_switch;
    return Error();
  });
  // The cause marks a system failure; the refusals above leave it empty, and the handler tells the
  // two apart by it.
  if (err) return {500, err.message(), "", err};

  // The file holds the change: the running language settings follow it.
  SiteSettingsSaved out;
  if (!lang.empty()) {
    auto applied = ApplySiteLanguage(folder, lang);
    // The save already stands, so a failure to apply the language is only logged, and the saved
    // code is reported as the language in use.
    if (!applied.ok()) Logf("[settings] language {}: {}", lang, applied.err.message());
    out.applied_language = applied.ok() ? applied.value : lang;
  }
  if (in.language_allow_switch) SetLanguageSwitchAllowed(*in.language_allow_switch);
  return out;
}

Json siteLanguageSettingsJson() {
  ConfigPtr cfg = GetConfig();
  std::string lang = configuredDefaultLanguage(cfg);
  Json data = Json::object();
  data["language_default"] = lang;
  // Without a configuration switching reads as not allowed.
  data["language_allow_switch"] = cfg && cfg->language.allow_switch;
  data["language_packs"] = languagePacksJson(settingsLanguageFolder(), lang);
  return data;
}

void HandleAdminSettingsAPI(http::Response& w, const http::Request& r) {
  // Every method but GET needs the write permission, including those that end in 405.
  if (!requirePerm(w, r, r.method == "GET" ? "settings.read" : "settings.write")) return;
  ConfigPtr cfg = GetConfig();
  if (!cfg) return writeErr(w, 503, "not configured");
  if (r.method == "GET") {
    Json data = Json::object();
    data["app"] = codec::EncodeApp(cfg->app);
    // Puts the language keys at the top level beside "app", under the same names the POST body
    // uses.
    data.update(siteLanguageSettingsJson());
    return writeOK(w, data, "ok");
  }
  if (r.method != "POST") return writeErr(w, 405, "GET or POST only");
  // A body that asks nothing recognisable is refused, not answered "saved".
  std::optional<SiteSettingsInput> in = r.body_too_large ? std::nullopt : parseSiteSettingsBody(r.body);
  // A body over the size limit ends here as well, without being parsed.
  if (!in) return writeErr(w, 400, "invalid json");
  SiteSettingsSaved saved = saveSiteSettingsInput(*in);
  // Comes before the status test because a system failure carries a status too and would otherwise
  // be answered as a plain refusal.
  if (saved.cause) return writeSaveFailure(w, r, "[settings] save", saved.cause);
  if (saved.status != 200) return writeErr(w, saved.status, saved.message);
  // Set only when the request named a language. Both the back-office and the site cookie follow,
  // so the administrator's next page is not held to the earlier choice.
  if (!saved.applied_language.empty()) {
    SetNamedLanguageCookie(w, kAdminLangCookie, saved.applied_language);
    SetLanguageCookie(w, saved.applied_language);
  }
  writeAdminLog(r, "settings-save");
  writeOK(w, siteLanguageSettingsJson(), "saved");
}

void renderAdminSettings(http::Response& w, const http::Request& r) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.settings");
  td.AdminActive = "settings";
  attachAdminPageShell(r, td);
  ConfigPtr cfg = GetConfig();
  // Without a record the normalisers give the defaults.
  AppConfig app = cfg ? cfg->app : AppConfig{};
  Json& x = *td.Extra;
  x["cache_path"] = kSiteSettingsPath;
  // Without a configuration the site name and texts set by the base template data stay.
  if (cfg) {
    td.SiteName = app.name;
    td.SiteDescription = app.description;
    td.Keywords = NormalizeKeywords(app.keywords);
  }
  // Shown as they would be saved.
  NormalizeAppLogoFields(app);
  const std::string& type = app.logo_type;
  const std::string& logo = app.logo;
  x["logo_type"] = type;
  x["logo"] = logo;
  x["logo_icon"] = app.logo_icon;
  x["logo_icon_color"] = app.logo_icon_color;
  x["logo_icon_shape"] = app.logo_icon_shape;
  x["logo_icon_size"] = app.logo_icon_size;
  x["logo_font_size"] = app.logo_font_size;
  x["logo_text_color"] = app.logo_text_color;
  x["logo_image"] = type == "image" ? logo : "";
  x["logo_stored_image"] = storedSiteLogoURL();
  // The logo field holds an address or a text depending on the type. Type "image" with
  // "/cache/logo/a.png" gives the site name as logo text; type "text" with "Docs" gives "Docs" and
  // an empty logo_image.
  x["logo_text"] = type == "image" || logo.empty() ? td.SiteName : logo;
  x.update(siteLanguageSettingsJson());
  x["favicon_revision"] = app.favicon_revision;
  // Lets the template tell readers from writers; the API checks the permission again on a save.
  x["can_write"] = Can(currentAdminID(r), "settings.write");
  attachAdminOAuthSettingsExtra(r, td);
  // Comes last: td is moved away here, and x refers into it.
  RenderTemplateR(w, r, "admin_settings.html", std::move(td));
}

}  // namespace lm
