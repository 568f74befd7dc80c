// The install page, its read-only APIs and the restart-required page.
#include "config/brand.h"
#include "config/i18n.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/html.h"
#include "core/log.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "setup/handlers.h"
#include "setup/install.h"

namespace lm {

namespace {

// Serves the install wizard's page with its language data filled in, the small JSON APIs the
// wizard reads, and a notice page for the time between installation and restart. HandleInstallPage
// decides between them: once installed, it shows the notice while a restart is pending and
// otherwise redirects to the home page. Before that, it settles the language, reads the page from
// disk and fills its markers. The version and status APIs share one payload, to which status adds
// the installed flag and the start id.
constexpr const char* kInstallPagePath = "./install/index.html";

// A marker that is not found leaves the text unchanged, so a page lacking one is still served.
void ReplaceFirst(std::string& s, std::string_view marker, std::string_view with) {
  size_t at = s.find(marker);
  if (at != std::string::npos) s.replace(at, marker.size(), with);
}

// On failure it returns an empty object, which keeps the page's script valid where nothing at all
// would break it. The flag lets the caller ask for the extra English bundle without a log line
// when that cannot be loaded.
std::string BundleJSON(const std::string& lang, bool log_failure) {
  auto bundle = LoadInstallBundle(lang);
  if (!bundle.ok()) {
    if (log_failure) Logf("[install] failed to preload install i18n ({}): {}", lang, bundle.err.message());
    return "{}";
  }
  Json obj = Json::object();
  for (const auto& [key, value] : *bundle.value) obj[key] = value;
  return json::Compact(obj);
}

// These are plain texts, not HTML: ServeInstallRestartRequired escapes them and turns their
// newlines into line breaks.
struct RestartTexts {
  const char* title;
  const char* message;
  const char* button;
};

const RestartTexts kRestartEN = {
    "Restart Required",
    "Installation completed successfully, but the application must be restarted before it can work normally "
    "(language packs, database, and templates load only after restart).\n\nPlease stop the current process and "
    "start it again (for example, run start.bat again).",
    "Got it",
};

const RestartTexts kRestartZH = {
    "需要重启服务",
    "安装已成功，但必须重启项目服务后才能正常使用（语言包、数据库连接与模板均在重启后加载）。\n\n"
    "请停止当前进程后重新启动（例如再次运行 start.bat）。",
    "我知道了",
};

}  // namespace

std::string FillInstallPageMarkers(std::string page, const std::string& lang) {
  // Compact JSON escapes "<", ">" and "&", so the values are safe inside the
  // page's script element.
  std::string i18n = BundleJSON(lang, true);
  std::string en = BundleJSON("en", false);
  std::string langs = json::Compact(installLanguageList());
  std::string lang_json = json::Compact(Json(lang));
  // Each marker includes the empty literal after it, so the page is valid script before filling
  // and the value replaces that literal too. For the language, the quoted JSON string takes the
  // place of the empty quotes.
  ReplaceFirst(page, "/*__KT_INSTALL_I18N__*/{}", i18n);
  ReplaceFirst(page, "/*__KT_INSTALL_I18N_EN__*/{}", en);
  ReplaceFirst(page, "/*__KT_INSTALL_LANGS__*/[]", langs);
  ReplaceFirst(page, "/*__KT_INSTALL_LANG__*/\"\"", lang_json);
  return page;
}

void HandleInstallPage(http::Response& w, const http::Request& r) {
  // This test comes first so that an installed site never shows the wizard again.
  if (IsInstalled()) {
    if (NeedsPostInstallRestart()) return ServeInstallRestartRequired(w, r);
    return http::Redirect(w, r, "/", 302);
  }
  std::string lang = ResolveInstallLang(r);
  auto q = r.Query().GetAll("lang");
  if (std::string v = q.empty() ? "" : Trim(q.front()); !v.empty()) {
    SetInstallLangCookie(w, v);
    // A usable code in the query wins over the resolved language even without a pack of its own.
    // The cookie call above ignores such a code, so the choice lasts for this request alone.
    if (std::string folder = InstallLangFolder(v); !folder.empty()) lang = folder;
  }
  auto page = fs::ReadFile(kInstallPagePath);
  if (!page.ok()) {
    Logf("[install] failed to read install page: {}", page.err.message());
    return http::WriteText(w, 404, "Install page not found");
  }
  std::string body = FillInstallPageMarkers(std::move(page.value), lang);
  w.header.Set("Content-Type", "text/html; charset=utf-8");
  // The same address answers differently once installation is done, so a stored copy of the wizard
  // must not be reused.
  w.header.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.body = std::move(body);
}

Json installVersionPayload() {
  // A local copy of the map, so looking up an absent key with brackets yields an empty string and
  // changes nothing shared.
  std::map<std::string, std::string> brand = GetBrandInfoMap();
  Json v = Json::object();
  v["product_name"] = GetProductDisplayName();
  v["product_code"] = GetProductCode();
  v["version"] = GetVersion();
  v["release_time"] = GetReleaseDate();
  v["brand_name"] = brand["brand_name"];
  v["brand_team"] = brand["brand_team"];
  v["brand_url"] = brand["brand_url"];
  v["brand_host"] = brand["brand_host"];
  v["default_locale"] = brand["default_locale"];
  v["generator"] = brand["generator"];
  v["copyright_meta"] = GetCopyrightMeta();
  return v;
}

void HandleInstallVersionAPI(http::Response& w, const http::Request& r) {
  if (r.method != "GET") return writeErr(w, 405, "GET only");
  writeOK(w, installVersionPayload(), "ok");
}

// One value per run of the program image: the self-restart keeps the process
// id, so the wizard tells the relaunched program by this.
const std::string& installStartID() {
  // Made at the first call and then constant until the program image is replaced, when static data
  // starts afresh and a new value is drawn.
  static const std::string id = crypto::RandomHex(8);
  return id;
}

// Answers both before and after installation, because the wizard needs it across the restart: a
// start_id different from the earlier one means the new run is answering.
void HandleInstallStatusAPI(http::Response& w, const http::Request& r) {
  if (r.method != "GET") return writeErr(w, 405, "GET only");
  Json data = installVersionPayload();
  data["installed"] = IsInstalled();
  data["start_id"] = installStartID();
  writeOK(w, data, "ok");
}

void HandleInstallTermsAPI(http::Response& w, const http::Request& r) {
  if (r.method != "GET") return writeErr(w, 405, "GET only");
  std::string lang = Trim(r.QueryValue("lang"));
  // Without a language in the query the default locale decides; the wizard's cookie is not
  // consulted here.
  if (lang.empty()) lang = GetDefaultLocale();
  auto text = fs::ReadFile(InstallAgreementPath(lang));
  if (!text.ok()) return writeErr(w, 500, "unable to read product agreement");
  // Sends the file's text as stored, without the HTML conversion that LoadProductAgreementHTML
  // applies.
  writeOK(w, Json{{"content", text.value}}, "ok");
}

// Accepts any request method and puts its fields at the top level of the reply.
void HandleCheckInstall(http::Response& w, const http::Request& r) {
  Json v = Json::object();
  v["success"] = true;
  v["installed"] = IsInstalled();
  writeJSON(w, 200, v);
}

// Unlike ResolveInstallLang, this does not ask for an installed bundle, since the notice's texts
// are built into the program. A cookie with a refused code is passed over and the next source is
// tried.
std::string resolveRestartPromptLang(const http::Request& r) {
  if (auto c = r.CookieValue(kInstallLangCookie)) {
    if (std::string l = InstallLangFolder(*c); !l.empty()) return l;
  }
  if (auto c = r.CookieValue("lang")) {
    if (std::string l = InstallLangFolder(*c); !l.empty()) return l;
  }
  if (std::string l = InstallLangFolder(GetDefaultLocale()); !l.empty()) return l;
  return "en";
}

void ServeInstallRestartRequired(http::Response& w, const http::Request& r) {
  std::string lang = resolveRestartPromptLang(r);
  // Two texts exist: "en" gets the English one and every other language the Chinese one.
  const RestartTexts& t = InstallLangFolder(lang) == "en" ? kRestartEN : kRestartZH;
  // Escaping has to come before the line breaks are put in, or the break tags themselves would be
  // escaped and shown as text. A blank line in the message becomes two breaks.
  std::string message = ReplaceAll(HTMLEscape(t.message), "\n", "<br>");
  std::string title = HTMLEscape(t.title);
  // The page carries its own styles and needs no template or language file, because those load
  // only after the restart.
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"" + HTMLEscape(HTMLLangAttr(lang)) + "\">\n<head>\n";
  page += "<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + title + "</title>\n";
  page +=
      "<style>\n"
      "*{box-sizing:border-box}\n"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:1.5rem;"
      "background:#f4f6fb;color:#1f2937;font:16px/1.6 -apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,"
      "\"Helvetica Neue\",Arial,\"PingFang SC\",\"Microsoft YaHei\",sans-serif}\n"
      ".card{width:100%;max-width:32rem;background:#fff;border:1px solid #e3e7f0;border-radius:12px;"
      "box-shadow:0 10px 30px rgba(15,23,42,.08);padding:2rem}\n"
      "h1{margin:0 0 1rem;font-size:1.4rem;color:#0f172a}\n"
      "p{margin:0 0 1.5rem;color:#374151}\n"
      "button{border:0;border-radius:8px;background:#002FA7;color:#fff;font:inherit;font-weight:600;"
      "padding:.6rem 1.4rem;cursor:pointer}\n"
      "button:hover{background:#00248a}\n"
      "</style>\n</head>\n<body>\n<main class=\"card\">\n";
  page += "<h1>" + title + "</h1>\n";
  page += "<p>" + message + "</p>\n";
  // Reloading asks for the same address again; at the install page, a program that no longer needs
  // the restart answers with the redirect to the home page.
  page += "<button type=\"button\" onclick=\"location.reload()\">" + HTMLEscape(t.button) + "</button>\n";
  page += "</main>\n</body>\n</html>\n";
  w.header.Set("Content-Type", "text/html; charset=utf-8");
  markRetryLater(w);
  w.header.Set("Cache-Control", "no-store");
  // Status 503 marks the state as temporary, so clients and monitors do not take the notice for
  // the site's real content.
  w.WriteHeader(503);
  w.body = std::move(page);
}

}  // namespace lm
