// The themes editor page and its JSON API: the installed theme packages
// and the active theme, colour and cover style.
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/i18n.h"
#include "config/site_settings.h"
#include "core/log.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "manage/handlers.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "render/themes.h"
#include "store/permissions.h"

namespace lm {

namespace {

// The catalogue in the language; null when the themes folder cannot be read.
Json themeCatalogJson(std::string_view lang) {
  // An unreadable folder gives JSON null while a readable but empty one gives [], so a client can
  // tell a failure from having no themes.
  ThemeCatalog cat = ListFrontendThemes();
  if (!cat.readable) return nullptr;
  Json list = Json::array();
  for (const ThemeInfo& t : LocalizeThemeCatalog(lang, cat.themes)) list.push_back(t.ToJson());
  return list;
}

Json appearanceJson(const std::string& theme, const std::string& color, const std::string& cover) {
  Json data = Json::object();
  data["frontend_theme"] = theme;
  data["theme_color"] = color;
  data["cover_style"] = cover;
  return data;
}

// The stored theme id goes through ResolveFrontendThemeID first, so the reply carries the resolved
// id, which may differ from the stored one.
Json currentAppearanceJson() {
  return appearanceJson(ResolveFrontendThemeID(ActiveFrontendThemeID()), ActiveThemeColorID(), ActiveCoverStyleID());
}

// {theme} is filled in before {reason}, so a reason that happens to contain "{theme}" is left as
// it is.
std::string themeText(std::string_view lang, std::string_view theme, std::string_view reason) {
  return ReplaceAll(ReplaceAll(TLang(lang, "admin.theme_load_failed"), "{theme}", theme), "{reason}", reason);
}

}  // namespace

void HandleAdminThemesAPI(http::Response& w, const http::Request& r) {
  // Any method but GET needs "themes.write", and this runs before the method check: a PUT without
  // that permission is turned away here and does not reach the 405.
  if (!requirePerm(w, r, r.method == "GET" ? "themes.read" : "themes.write")) return;
  if (r.method == "GET") {
    Json data = currentAppearanceJson();
    data["themes"] = themeCatalogJson(http::Context(r).lang);
    data["cache_path"] = kSiteSettingsPath;
    data["theme_error"] = UnloadedThemeNotice(http::Context(r).lang);
    return writeOK(w, data, "ok");
  }
  if (r.method != "POST") return writeErr(w, 405, "GET/POST only");
  auto body = json::Parse(r.body);
  if (!body.ok() || !body.value.is_object()) return writeErr(w, 400, "invalid json");
  std::string theme, color, cover;
  // The results are ignored and the strings start empty, so an absent field is not an error at
  // this point.
  json::GetString(body.value, "frontend_theme", &theme);
  json::GetString(body.value, "theme_color", &color);
  json::GetString(body.value, "cover_style", &cover);
  theme = Trim(theme);
  // A blank theme means keep the active one, which lets a client change just the colour or cover.
  if (theme.empty()) theme = ActiveFrontendThemeID();
  AppliedAppearance applied = ApplyFrontendAppearance(theme, Trim(color), Trim(cover));
  // Tested before the general error, so that a theme that fails to load gets a 422 naming the
  // theme and the reason instead of the save failure reply.
  if (!applied.theme_not_loaded.empty()) {
    Logf("[themes] apply: {}", applied.err.message());
    return writeErr(w, 422, themeText(http::Context(r).lang, applied.theme_not_loaded, applied.err.message()));
  }
  if (applied.err) return writeSaveFailure(w, r, "[themes] apply", applied.err);
  writeAdminLog(r, "themes-save");
  // Answers with the values that were applied, not those submitted: a blank theme comes back as a
  // real id.
  Json data = appearanceJson(applied.theme, applied.color, applied.cover_style);
  data["themes"] = themeCatalogJson(http::Context(r).lang);
  writeOK(w, data, TLang(http::Context(r).lang, "admin.saved"));
}

void renderAdminThemes(http::Response& w, const http::Request& r) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.themes");
  td.AdminActive = "themes";
  attachAdminPageShell(r, td);
  // x refers into td, so every write through it must come before td is moved into the render call.
  Json& x = *td.Extra;
  x.update(currentAppearanceJson());
  x["themes"] = themeCatalogJson(td.Lang);
  x["cache_path"] = kSiteSettingsPath;
  // Only informs the template; saving is guarded by the API's own permission check.
  x["can_write"] = Can(currentAdminID(r), "themes.write");
  x["flash_error"] = UnloadedThemeNotice(td.Lang);
  RenderTemplateR(w, r, "admin_themes.html", std::move(td));
}

}  // namespace lm
