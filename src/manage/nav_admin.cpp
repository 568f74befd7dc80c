// The navigation editor page and its JSON API.
#include "manage/nav_admin.h"

#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/config.h"
#include "config/config_codec.h"
#include "config/i18n.h"
#include "core/strings.h"
#include "core/url.h"
#include "http/envelope.h"
#include "manage/handlers.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "store/permissions.h"

namespace lm {

namespace {

// Shows the navigation editor and reads and saves its links through a JSON API. A posted list is
// decoded by the settings codec, cleaned row by row and then saved. Rows that cannot be used do
// not fail the save: they are left out and reported back with their position and reason.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::vector<TopNavLink> cleanPostedNavLinks(const std::vector<TopNavLink>& posted,
                                            std::vector<NavLinkLeftOut>* left_out) {
  std::vector<TopNavLink> out;
  for (size_t i = 0; i < posted.size(); ++i) {
    TopNavLink l = posted[i];
    l.text = Trim(l.text);
    std::string url;
    // Control characters are dropped before the address is checked, so the check sees exactly what
    // will be stored: "/a", a tab and "b" become "/ab".
    for (unsigned char c : Trim(l.url))
      if (!isControl(c)) url.push_back(static_cast<char>(c));
    // Trimmed again because dropping a leading control character can expose a space behind it.
    l.url = Trim(url);
    l.icon = Trim(l.icon);
    // The first failing test names the reason, so a row with neither text nor address reports
    // "no_text".
    const char* reason = l.text.empty()            ? "no_text"
                         : l.url.empty()           ? "no_url"
                         : !url::IsAllowedNavURL(l.url) ? "not_allowed"
                                                   : nullptr;
    if (reason) {
      // The index counts posted rows, not kept ones: if the second of three rows has no text, two
      // are kept and index 1 is reported.
      if (left_out) left_out->push_back({i, reason});
      continue;
    }
    // Anything other than "_blank", an empty target included, is stored as "_self".
    l.target = l.target == "_blank" ? "_blank" : "_self";
    out.push_back(std::move(l));
  }
  return out;
}

// left_out is filled before the save is tried, so it holds entries even when an error is returned.
Error saveTopNavEditor(const std::vector<TopNavLink>& posted, std::vector<NavLinkLeftOut>* left_out) {
  return SaveTopNavLinks(cleanPostedNavLinks(posted, left_out));
}

void HandleAdminNavAPI(http::Response& w, const http::Request& r) {
  // Any method but GET needs "nav.write", so a PUT without that right is refused here and never
  // reaches the 405.
  if (!requirePerm(w, r, r.method == "GET" ? "nav.read" : "nav.write")) return;
  if (r.method == "GET") {
    Json links = Json::array();
    for (const TopNavLink& l : LoadTopNavConfig()) links.push_back(codec::EncodeTopNavLink(l));
    Json data = Json::object();
    data["top_nav"] = Json{{"links", links}};
    data["cache_path"] = kSiteSettingsPath;
    return writeOK(w, data, "ok");
  }
  if (r.method != "POST") return writeErr(w, 405, "GET/POST only");
  auto body = json::Parse(r.body);
  if (!body.ok() || !body.value.is_object()) return writeErr(w, 400, "invalid json");
  // The stored file's own reader decodes the list, wrong member types included.
  SiteSettings posted;
  // Only "top_nav" is handed to the decoder, so other settings in the body are ignored.
  Json only = Json::object();
  if (const Json* nav = json::Find(body.value, "top_nav")) only["top_nav"] = *nav;
  if (codec::DecodeSiteSettings(only, posted)) return writeErr(w, 400, "invalid json");
  std::vector<NavLinkLeftOut> left_out;
  if (Error err = saveTopNavEditor(posted.top_nav.links, &left_out)) return writeSaveFailure(w, r, "[nav] save", err);
  writeAdminLog(r, "nav-save");
  Json data = Json::object();
  data["cache_path"] = kSiteSettingsPath;
  // The page keeps these rows and marks them with their reason.
  Json out = Json::array();
  for (const NavLinkLeftOut& l : left_out) out.push_back(Json{{"index", l.index}, {"reason", l.reason}});
  data["left_out"] = std::move(out);
  writeOK(w, data, "saved");
}

void renderAdminNav(http::Response& w, const http::Request& r) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.nav_settings");
  td.AdminActive = "nav";
  attachAdminPageShell(r, td);
  td.Extra["cache_path"] = kSiteSettingsPath;
  td.Extra["can_write"] = Can(currentAdminID(r), "nav.write");
  // Without a loaded configuration the site name from the base template data stays.
  if (ConfigPtr cfg = GetConfig()) td.SiteName = cfg->app.name;
  RenderTemplateR(w, r, "admin_nav.html", std::move(td));
}

}  // namespace lm
