// The back-office dispatcher: everything under "/admin".
#include <map>

#include "admin/access.h"
#include "admin/accounts.h"
#include "admin/admin_log.h"
#include "admin/dispatcher.h"
#include "admin/handlers.h"
#include "admin/login.h"
#include "admin/oauth.h"
#include "admin/web_sso.h"
#include "core/strings.h"
#include "manage/handlers.h"
#include "setup/handlers.h"

namespace lm {

namespace {

using PageFn = void (*)(http::Response&, const http::Request&);

// The permission the dispatcher checks before the page; none means the
// page checks its own.
struct Page {
  PageFn fn;
  std::vector<std::string> perms;
};

void adminLogout(http::Response& w, const http::Request& r) {
  clearAuthCookies(w);
  http::Redirect(w, r, "/admin/login", 302);
}

void adminDatabaseMigrate(http::Response& w, const http::Request& r) {
  if (requireDatabaseMigrate(w, r)) renderAdminMigration(w, r);
}

const std::map<std::string, PageFn, std::less<>>& NoSessionPages() {
  static const auto* m = new std::map<std::string, PageFn, std::less<>>{
      {"/login", handleAdminLoginPage},
      {"/logout", adminLogout},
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

}  // namespace

std::string adminSubPath(std::string_view url_path) {
  std::string sub(StartsWith(url_path, "/admin") ? url_path.substr(6) : url_path);
  if (!sub.empty() && sub.back() == '/') sub.pop_back();
  return sub.empty() ? std::string(1, '/') : sub;
}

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

}  // namespace lm
