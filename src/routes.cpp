#include "routes.h"

#include <map>

#include "admin/access.h"
#include "admin/accounts.h"
#include "admin/admin_log.h"
#include "admin/dispatcher.h"
#include "admin/handlers.h"
#include "admin/login.h"
#include "admin/oauth.h"
#include "admin/request_gate.h"
#include "admin/web_sso.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "http/fileserver.h"
#include "http/guards.h"
#include "http/gzip.h"
#include "http/security_headers.h"
#include "http/server.h"
#include "manage/docbase.h"
#include "manage/handlers.h"
#include "manage/project_covers.h"
#include "render/custom_pages.h"
#include "setup/handlers.h"
#include "site/handlers.h"
#include "site/page_cache.h"
#include "store/db.h"

namespace lm {

namespace {

using HandlerFn = void (*)(http::Response&, const http::Request&);

struct Exact {
  const char* path;
  const char* name;
  HandlerFn fn;
};

#define H(fn) #fn, fn

// Reachable in every install state.
const Exact kAlways[] = {
    {"/api/install", H(HandleInstallAPI)},
    {"/api/install/version", H(HandleInstallVersionAPI)},
    {"/api/install/terms", H(HandleInstallTermsAPI)},
    {"/api/install/status", H(HandleInstallStatusAPI)},
    {"/api/install/database-options", H(HandleInstallDatabaseOptions)},
    {"/api/install/check-config", H(HandleInstallCheckConfig)},
    {"/api/install/import-database", H(HandleInstallImportDatabase)},
    {"/api/install/i18n", H(HandleInstallI18n)},
    {"/api/install/languages", H(HandleInstallLanguages)},
    {"/api/install/check", H(HandleCheckInstall)},
};

void renderSiteStats(http::Response& w, const http::Request& r) { renderPublicStats(w, r, nullptr); }

const Exact kPublicPages[] = {
    {"/robots.txt", H(HandleRobotsTxt)},
    {"/sitemap.xml", H(HandleSitemapXML)},
    {"/llms.txt", H(HandleLlmsTxt)},
    {"/search", H(HandleSearchPage)},
    {"/stats", "renderPublicStats", renderSiteStats},
    {"/announcements", H(HandlePublicAnnouncements)},
    {"/help", H(HandlePublicStaticPage)},
    {"/terms", H(HandlePublicStaticPage)},
    {"/privacy", H(HandlePublicStaticPage)},
    {"/contact", H(HandlePublicStaticPage)},
    {"/about", H(HandlePublicStaticPage)},
    {"/", H(HandlePortal)},
};

// Administrator and public JSON APIs, in the order they are tested. A
// prefix entry matches paths that begin with it (and, when `needs` is set,
// contain or end with it as `kind` says).
enum class Match { kExact, kPrefix, kPrefixContains, kPrefixEndsWith };
struct ApiRoute {
  Match kind;
  const char* path;
  const char* name;
  HandlerFn fn;
  const char* needs = nullptr;
};

const ApiRoute kApis[] = {
    {Match::kExact, "/api/admin/login", H(HandleAdminLoginAPI)},
    {Match::kExact, "/api/admin/oauth/status", H(HandleAdminOAuthStatusAPI)},
    {Match::kExact, "/api/admin/oauth/unlink", H(HandleAdminOAuthUnlinkAPI)},
    {Match::kExact, "/api/admin/logout", H(HandleAdminLogoutAPI)},
    {Match::kExact, "/api/admin/me", H(HandleAdminMeAPI)},
    {Match::kExact, "/api/admin/web-sso", H(HandleAdminWebSSOTicketAPI)},
    {Match::kExact, "/api/admin/product", H(HandleAdminProductAPI)},
    {Match::kExact, "/api/admin/users", H(HandleAdminUsersAPI)},
    {Match::kPrefix, "/api/admin/users/", H(HandleAdminUserItemAPI)},
    {Match::kExact, "/api/admin/roles", H(HandleAdminRolesAPI)},
    {Match::kPrefix, "/api/admin/roles/", H(HandleAdminRoleItemAPI)},
    {Match::kExact, "/api/admin/directories", H(HandleAdminDirectoriesAPI)},
    {Match::kExact, "/api/admin/database/migrate", H(HandleAdminDatabaseMigrateAPI)},
    {Match::kExact, "/api/admin/database/migrate/progress", H(HandleAdminDatabaseMigrateProgressAPI)},
    {Match::kExact, "/api/admin/reindex", H(HandleAdminReindexAPI)},
    {Match::kExact, "/api/admin/reindex/progress", H(HandleAdminReindexProgressAPI)},
    {Match::kExact, "/api/admin/reindex/jobs", H(HandleAdminReindexJobsAPI)},
    {Match::kExact, "/api/admin/reindex/schedule", H(HandleAdminReindexScheduleAPI)},
    {Match::kExact, "/api/admin/settings", H(HandleAdminSettingsAPI)},
    {Match::kExact, "/api/admin/site-pages", H(HandleAdminSitePagesAPI)},
    {Match::kExact, "/api/admin/themes", H(HandleAdminThemesAPI)},
    {Match::kExact, "/api/admin/nav", H(HandleAdminNavAPI)},
    {Match::kExact, "/api/admin/share", H(HandleAdminShareAPI)},
    {Match::kExact, "/api/admin/share-config", H(HandleAdminShareAPI)},
    {Match::kExact, "/api/admin/stats", H(HandleAdminStatsAPI)},
    {Match::kExact, "/api/admin/logo-upload", H(HandleAdminLogoUploadAPI)},
    {Match::kExact, "/api/admin/favicon", H(AdminFaviconUploadHandler)},
    {Match::kExact, "/api/admin/favicon/clear", H(AdminFaviconClearHandler)},
    {Match::kExact, "/api/admin/project-cover-upload", H(HandleAdminProjectCoverUploadAPI)},
    {Match::kExact, "/api/admin/password", H(HandleAdminPasswordAPI)},
    {Match::kExact, "/api/admin/comments", H(HandleAdminCommentsAPI)},
    {Match::kExact, "/api/admin/comments/settings", H(HandleAdminCommentsSettingsAPI)},
    {Match::kExact, "/api/admin/projects", H(HandleAdminProjectsAPI)},
    {Match::kExact, "/api/admin/projects/create", H(HandleAdminProjectsCreateAPI)},
    {Match::kPrefixContains, "/api/admin/projects/", H(HandleAdminProjectMembersAPI), "/members"},
    {Match::kExact, "/api/admin/docbase/roots", H(HandleAdminDocbaseRootsAPI)},
    {Match::kExact, "/api/admin/docbase/tree", H(HandleAdminDocbaseTreeAPI)},
    {Match::kExact, "/api/admin/docbase/file", H(HandleAdminDocbaseFileAPI)},
    {Match::kExact, "/api/admin/docbase/stat", H(HandleAdminDocbaseStatAPI)},
    {Match::kExact, "/api/admin/docbase/mkdir", H(HandleAdminDocbaseMkdirAPI)},
    {Match::kExact, "/api/admin/docbase/batch", H(HandleAdminDocbaseBatchAPI)},
    {Match::kExact, "/api/admin/entries", H(HandleAdminEntriesAPI)},
    // Public JSON APIs.
    {Match::kExact, "/api/search", H(HandleSearchAPI)},
    {Match::kExact, "/api/captcha", H(HandleCaptchaAPI)},
    {Match::kExact, "/api/thumb", H(HandleThumbAPI)},
    {Match::kExact, "/api/page/view", H(HandlePageViewAPI)},
    {Match::kPrefixEndsWith, "/api/entries/", H(HandleEntryReactAPI), "/react"},
    {Match::kPrefixEndsWith, "/api/entries/", H(HandleEntryCommentsAPI), "/comments"},
};

bool Matches(const ApiRoute& route, const std::string& p) {
  switch (route.kind) {
    case Match::kExact: return p == route.path;
    case Match::kPrefix: return StartsWith(p, route.path);
    case Match::kPrefixContains: return StartsWith(p, route.path) && Contains(p, route.needs);
    case Match::kPrefixEndsWith: return StartsWith(p, route.path) && EndsWith(p, route.needs);
  }
  return false;
}

bool IsAPIPath(const std::string& p) { return StartsWith(p, "/api/"); }

// ---- The back-office dispatcher: everything under "/admin" ----

using PageFn = void (*)(http::Response&, const http::Request&);

// The permission the dispatcher checks before the page; none means the
// page checks its own.
struct Page {
  PageFn fn;
  std::vector<std::string> perms;
};

void adminDatabaseMigrate(http::Response& w, const http::Request& r) {
  if (requireDatabaseMigrate(w, r)) renderAdminMigration(w, r);
}

const std::map<std::string, PageFn, std::less<>>& NoSessionPages() {
  static const auto* m = new std::map<std::string, PageFn, std::less<>>{
      {"/login", handleAdminLoginPage},
      {"/logout", handleAdminLogoutPage},
      {"/web-sso", handleAdminWebSSOPage},
      {"/oauth/start", HandleAdminOAuthStart},
      {"/oauth/callback", HandleAdminOAuthCallback},
  };
  return *m;
}

const std::map<std::string, Page, std::less<>>& SessionPages() {
  static const auto* m = new std::map<std::string, Page, std::less<>>{
      {"/", {renderAdminDashboard, {"dashboard.view"}}},
      {"/nav", {renderAdminNav, {"nav.read"}}},
      {"/projects", {renderAdminProjects, {"projects.view"}}},
      {"/entries", {renderAdminEntries, {"entries.view"}}},
      {"/settings", {renderAdminSettings, {"settings.read"}}},
      {"/comments", {renderAdminComments, {"comments.view", "comments.settings"}}},
      {"/share", {renderAdminShare, {"share.read"}}},
      {"/themes", {renderAdminThemes, {"themes.read"}}},
      {"/site-pages", {renderAdminSitePages, {"settings.read"}}},
      {"/stats", {renderAdminStats, {"stats.view"}}},
      {"/announcements", {handleAdminAnnouncements, {}}},
      {"/users", {renderAdminUsers, {}}},
      {"/roles", {renderAdminRoles, {}}},
      {"/logs", {renderAdminLog, {"admin_log.view"}}},
      {"/admin-log", {renderAdminLog, {"admin_log.view"}}},
      {"/notices-proxy", {adminNoticesProxy, {"dashboard.view"}}},
      {"/version-check", {adminVersionCheck, {"dashboard.view"}}},
      {"/version-dismiss", {adminVersionDismiss, {"dashboard.view"}}},
      {"/ota", {renderAdminSoftwareUpgrade, {}}},
      {"/software-upgrade", {renderAdminSoftwareUpgrade, {}}},
      {"/ota-list", {adminOtaList, {}}},
      {"/ota-verify", {adminOtaVerify, {}}},
      {"/ota-delete", {adminOtaDelete, {}}},
      {"/ota-download", {adminOtaDownload, {}}},
      {"/ota-download-cancel", {adminOtaDownloadCancel, {}}},
      {"/ota-download-status", {adminOtaDownloadStatus, {}}},
      {"/ota-download-dismiss", {adminOtaDownloadDismiss, {}}},
      {"/ipgeo-upgrade", {renderAdminIpgeoUpgrade, {}}},
      {"/ipgeo-status", {adminIpgeoStatus, {}}},
      {"/ipgeo-check", {adminIpgeoCheck, {}}},
      {"/ipgeo-download", {adminIpgeoDownload, {}}},
      {"/ipgeo-download-status", {adminIpgeoDownloadStatus, {}}},
      {"/ipgeo-download-dismiss", {adminIpgeoDownloadDismiss, {}}},
      {"/schema-status", {adminSchemaStatus, {}}},
      {"/schema-migrate", {adminSchemaMigrate, {}}},
      {"/database-migrate", {adminDatabaseMigrate, {}}},
      {"/product-agreement", {renderAdminProductAgreement, {}}},
  };
  return *m;
}

// The install wizard's state changes are open to anyone before install, so
// another site's page must not make them: it would install the site with
// its own account or point the configuration at a database of its choice.
bool InstallRequestAllowed(http::Response& w, const http::Request& r, const std::string& p) {
  if (p != "/api/install" && p != "/api/install/check-config" && p != "/api/install/import-database") return true;
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return true;
  if (!isCrossOriginRequest(r)) return true;
  writeErr(w, 403, kCrossOriginRefused);
  return false;
}

}  // namespace

void HandleAdmin(http::Response& w, const http::Request& r) {
  std::string sub = adminSubPath(r.path);
  if (auto it = NoSessionPages().find(sub); it != NoSessionPages().end()) return it->second(w, r);
  if (!requireAdmin(w, r)) return;
  auto it = SessionPages().find(sub);
  if (it == SessionPages().end()) return http::WriteText(w, 404, "404 page not found");
  const Page& page = it->second;
  if (page.perms.size() == 1 && !requirePerm(w, r, page.perms[0])) return;
  if (page.perms.size() > 1 && !requirePermAny(w, r, page.perms)) return;
  page.fn(w, r);
}

Route ResolveInstalledRoute(const std::string& p) {
  for (const ApiRoute& route : kApis)
    if (Matches(route, p)) return {route.name, route.fn};
  if (p == "/admin" || StartsWith(p, "/admin/")) return {"HandleAdmin", HandleAdmin};
  for (const Exact& e : kPublicPages)
    if (p == e.path) return {e.name, e.fn};
  std::string stem = p.substr(1);
  if (!stem.empty() && stem.find('/') == std::string::npos && IsCustomPublicPageStem(stem))
    return {"HandlePublicStaticPage", HandlePublicStaticPage};
  return {"HandleProjectPath", HandleProjectPath};
}

Route ResolveAlwaysRoute(const std::string& p) {
  if (p == "/favicon.ico") return {"HandleFavicon", HandleFavicon};
  if (p == "/install" || StartsWith(p, "/install/")) return {"HandleInstallPage", HandleInstallPage};
  for (const Exact& e : kAlways)
    if (p == e.path) return {e.name, e.fn};
  return {};
}

void Router(http::Response& w, const http::Request& r) {
  const std::string p = NormalizeURLPath(r.path);
  if (IsBlockedSensitivePath(p)) {
    http::WriteText(w, 403, "Forbidden");
    return;
  }
  if (!InstallRequestAllowed(w, r, p)) return;
  if (Route always = ResolveAlwaysRoute(p); always.fn) return always.fn(w, r);

  if (!IsInstalled()) {
    if (IsAPIPath(p))
      writeErr(w, 503, "system not installed");
    else
      http::Redirect(w, r, "/install", 302);
    return;
  }
  if (NeedsPostInstallRestart()) {
    if (IsAPIPath(p))
      writeErr(w, 503, "installation completed; please restart the service");
    else
      ServeInstallRestartRequired(w, r);
    return;
  }
  // Every back-office request, whichever handler it reaches.
  if (!adminRequestAllowed(w, r, p)) return;
  ResolveInstalledRoute(p).fn(w, r);
}

void RegisterRoutes(http::Mux& mux) {
  http::SetBodyLimit("/api/admin/logo-upload", kLogoUploadBodyLimit);
  http::SetBodyLimit("/api/admin/favicon", kFaviconUploadBodyLimit);
  // One path takes JSON saves and uploads; the JSON form checks its own,
  // smaller cap.
  http::SetBodyLimit("/api/admin/docbase/file", kDocbaseMultipartBodyLimit);
  http::SetBodyLimit("/api/admin/project-cover-upload", kCoverBodyLimit);
  // The APIs anyone may call take a few fields: their bodies are capped
  // near what they need, and the server answers 413 past that.
  using http::OverCap;
  http::SetBodyLimit("/api/page/view", 8 << 10, OverCap::kRefuse);
  http::SetBodyLimit("/api/captcha", 4 << 10, OverCap::kRefuse);
  http::SetBodyLimit("/api/entries/", "/react", 4 << 10, OverCap::kRefuse);
  http::SetBodyLimit("/api/entries/", "/comments", 16 << 10, OverCap::kRefuse);  // 2000 bytes of text, form-escaped
  http::SetBodyLimit("/api/admin/login", 8 << 10, OverCap::kRefuse);
  http::SetBodyLimit("/admin/login", 8 << 10, OverCap::kRefuse);
  mux.Handle("/data", DenySensitiveHandler);
  mux.Handle("/cache", DenySensitiveHandler);
  mux.Handle("/language", DenySensitiveHandler);
  mux.Handle("/data/", DenySensitiveHandler);
  mux.Handle("/cache/logo/", GuardedFileServer("./cache/logo", "/cache/logo/"));
  mux.Handle("/cache/covers/", GuardedFileServer("./cache/covers", "/cache/covers/"));
  mux.Handle("/cache/thumbs/", GuardedFileServer("./cache/thumbs", "/cache/thumbs/"));
  mux.Handle("/cache/", DenySensitiveHandler);
  mux.Handle("/language/", ServeLanguagePackAsset);
  mux.Handle("/static/", GuardedFileServer("./static", "/static/"));
  mux.Handle("/template/", http::FileServer("./template", "/template/"));
  mux.Handle("/", [](http::Response& w, const http::Request& r) {
    if (IsBlockedSensitivePath(r.path)) {
      http::WriteText(w, 403, "Forbidden");
      return;
    }
    Router(w, r);
  });
}

void SetFrontInlineRules(http::ServerOptions& opts) {
  // Static assets are files read from the file cache: no hand-off to a
  // handler thread.
  opts.run_inline = [](const http::Request& r) { return StartsWith(r.path, "/static/"); };
  // A kept page is answered from memory on the I/O thread; a page that
  // needs the database or a render goes on to a handler thread.
  opts.try_inline = [](const http::Request& r) {
    const std::string& p = r.path;
    return r.body.empty() && !StartsWith(p, "/api/") && p != "/admin" && !StartsWith(p, "/admin/") &&
           p != "/install" && !StartsWith(p, "/install/") && p != "/search" && PageCacheUsable(r);
  };
}

http::Handler BuildFrontHandler(const http::Mux& mux) {
  return SecurityHeaders([&mux](http::Response& w, const http::Request& r) {
#ifdef LUMERET_TEST_HOOKS
    const uint64_t statements = StatementsRunOnThisThread();
#endif
    mux.Serve(w, r);
#ifdef LUMERET_TEST_HOOKS
    w.header.Set("X-Test-Statements", std::to_string(StatementsRunOnThisThread() - statements));
#endif
    http::CompressReply(w, r);
  });
}

}  // namespace lm
