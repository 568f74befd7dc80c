/*
 * Maps each request path to its handler through constant tables, tested in a fixed order.
 * RegisterRoutes sets the body caps and fills the mux, whose "/" pattern leads to Router; Router
 * checks the install state and the back-office gate before it picks a row. Paths under "/admin"
 * are dispatched a second time by HandleAdmin, which adds the session and permission checks.
 * BuildFrontHandler wraps the whole mux, and SetFrontInlineRules decides which requests may be
 * answered without a handler thread. The route names published at the end of registration come
 * from the same tables, so a new row shows up there by itself.
 */
#include "routes.h"

#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "admin/access.h"
#include "admin/accounts.h"
#include "admin/admin_log.h"
#include "admin/dispatcher.h"
#include "admin/handlers.h"
#include "admin/login.h"
#include "admin/oauth.h"
#include "admin/request_gate.h"
#include "admin/web_sso.h"
#include "config/custom_pages.h"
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
#include "manage/projects.h"
#include "setup/handlers.h"
#include "site/handlers.h"
#include "site/page_cache.h"
#include "store/db.h"

namespace lm {

namespace {

using HandlerFn = void (*)(http::Response&, const http::Request&);

// One row serves both for single paths and for trees: the table it stands in decides whether it is
// compared with == or through InTree.
struct Exact {
  const char* path;
  const char* name;
  HandlerFn fn;
};

// Fills two fields of a row from one argument: H(HandleFavicon) becomes "HandleFavicon",
// HandleFavicon. A row whose reported name differs from its function, such as "/stats", writes
// both out instead.
#define H(fn) #fn, fn

// Reachable in every install state.
const Exact kAlways[] = {
    {"/favicon.ico", H(HandleFavicon)},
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

// Adapter to the two-argument HandlerFn: a table row cannot supply the third argument of
// renderPublicStats.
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

// A path and everything under it ("/install", "/install/...").
const Exact kAlwaysTrees[] = {
    {"/install", H(HandleInstallPage)},
};
// Consulted only by ResolveInstalledRoute, so before installation "/admin" gets the redirect to
// the wizard instead of HandleAdmin.
const Exact kInstalledTrees[] = {
    {"/admin", H(HandleAdmin)},
};

// The character after the prefix must be a slash: "/install" and "/install/step" match,
// "/installer" does not. The index is within the string, because an equal path has already
// returned true and a longer one has at least one more character.
bool InTree(const Exact& tree, const std::string& p) {
  return p == tree.path || (StartsWith(p, tree.path) && p[std::strlen(tree.path)] == '/');
}

// Administrator and public JSON APIs, in the order they are tested. A
// prefix entry matches paths that begin with it (and, when `needs` is set,
// contain or end with it as `kind` says). A row with a cap holds its
// bodies to it (http::SetBodyLimit); the others take the default.
enum class Match { kExact, kPrefix, kPrefixContains, kPrefixEndsWith };
// `needs` must be set for the two kinds that test it and stays null for the others. A `cap` of 0
// means no cap of its own, and `over` then has no effect.
struct ApiRoute {
  Match kind;
  const char* path;
  const char* name;
  HandlerFn fn;
  const char* needs = nullptr;
  size_t cap = 0;
  http::OverCap over = http::OverCap::kHandlerAnswers;
};

// Past such a cap the server answers 413 itself.
constexpr http::OverCap kRefuse = http::OverCap::kRefuse;

// The first matching row wins, so a broad prefix placed above a narrower row would hide it. Exact
// rows and their item prefixes differ by the final slash: "/api/admin/users" reaches the list
// handler, "/api/admin/users/7" the item handler. The table is constexpr so that the check below
// can read it at compile time.
constexpr ApiRoute kApis[] = {
    {Match::kExact, "/api/admin/login", H(HandleAdminLoginAPI), nullptr, 8 << 10, kRefuse},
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
    {Match::kExact, "/api/admin/logo-upload", H(HandleAdminLogoUploadAPI), nullptr, kLogoUploadBodyLimit},
    {Match::kExact, "/api/admin/favicon", H(AdminFaviconUploadHandler), nullptr, kFaviconUploadBodyLimit},
    {Match::kExact, "/api/admin/favicon/clear", H(AdminFaviconClearHandler)},
    {Match::kExact, "/api/admin/project-cover-upload", H(HandleAdminProjectCoverUploadAPI), nullptr, kCoverBodyLimit},
    {Match::kExact, "/api/admin/password", H(HandleAdminPasswordAPI)},
    {Match::kExact, "/api/admin/comments", H(HandleAdminCommentsAPI)},
    {Match::kExact, "/api/admin/comments/settings", H(HandleAdminCommentsSettingsAPI)},
    {Match::kExact, "/api/admin/projects", H(HandleAdminProjectsAPI)},
    {Match::kExact, "/api/admin/projects/create", H(HandleAdminProjectsCreateAPI)},
    {Match::kPrefixContains, "/api/admin/projects/", H(HandleAdminProjectMembersAPI), "/members"},
    {Match::kExact, "/api/admin/docbase/roots", H(HandleAdminDocbaseRootsAPI)},
    {Match::kExact, "/api/admin/docbase/tree", H(HandleAdminDocbaseTreeAPI)},
    // One path takes JSON saves and uploads; the JSON form checks its own,
    // smaller cap.
    {Match::kExact, "/api/admin/docbase/file", H(HandleAdminDocbaseFileAPI), nullptr, kDocbaseMultipartBodyLimit},
    {Match::kExact, "/api/admin/docbase/stat", H(HandleAdminDocbaseStatAPI)},
    {Match::kExact, "/api/admin/docbase/mkdir", H(HandleAdminDocbaseMkdirAPI)},
    {Match::kExact, "/api/admin/docbase/batch", H(HandleAdminDocbaseBatchAPI)},
    {Match::kExact, "/api/admin/entries", H(HandleAdminEntriesAPI)},
    // Public JSON APIs. Those that take a body take a few fields: it is
    // capped near what they need.
    {Match::kExact, "/api/search", H(HandleSearchAPI)},
    {Match::kExact, "/api/captcha", H(HandleCaptchaAPI), nullptr, 4 << 10, kRefuse},
    {Match::kExact, "/api/thumb", H(HandleThumbAPI)},
    {Match::kExact, "/api/page/view", H(HandlePageViewAPI), nullptr, 8 << 10, kRefuse},
    {Match::kPrefixEndsWith, "/api/entries/", H(HandleEntryReactAPI), "/react", 4 << 10, kRefuse},
    // 2000 bytes of text, form-escaped.
    {Match::kPrefixEndsWith, "/api/entries/", H(HandleEntryCommentsAPI), "/comments", 16 << 10, kRefuse},
};

// The server caps a body by its exact path or by its prefix and suffix:
// a "contains" row cannot carry a cap.
constexpr bool CapsExpressible() {
  // Runs in the compiler: giving a cap to the "/members" row would stop the build at the
  // static_assert, rather than leave a cap that RegisterRoutes would register as a suffix.
  for (const ApiRoute& route : kApis)
    if (route.cap != 0 && route.kind == Match::kPrefixContains) return false;
  return true;
}
static_assert(CapsExpressible());

// Tests one row against a whole path. "/api/admin/projects/7/members/3" matches the "contains"
// row, since "/members" may stand anywhere in it, while "/api/entries/7/comments/2" fails the
// "ends with" row because of its tail.
bool Matches(const ApiRoute& route, const std::string& p) {
  switch (route.kind) {
    case Match::kExact: return p == route.path;
    case Match::kPrefix: return StartsWith(p, route.path);
    case Match::kPrefixContains: return StartsWith(p, route.path) && Contains(p, route.needs);
    // Prefix and suffix may share a slash: "/api/entries/react" matches too, with no entry between
    // them, so the handler can be called with such a path.
    case Match::kPrefixEndsWith: return StartsWith(p, route.path) && EndsWith(p, route.needs);
  }
  return false;
}

// Chooses the form of a refusal in Router: JSON for these paths, a redirect or a page for others.
// The final slash counts, so "/api" alone is treated as a page.
bool IsAPIPath(const std::string& p) { return StartsWith(p, "/api/"); }

// ---- The back-office dispatcher: everything under "/admin" ----

using PageFn = void (*)(http::Response&, const http::Request&);

// The permission the dispatcher checks before the page; none means the
// page checks its own.
struct Page {
  // HandleAdmin calls this only after the session check and the permission check below have
  // passed.
  PageFn fn;
  // One entry must be held; of several, any one is enough, as with "comments.view" and
  // "comments.settings". An empty list leaves the decision to the page function, so a new row with
  // {} needs a check inside its handler.
  std::vector<std::string> perms;
};

// Puts the permission check in front of the page, because its row in SessionPages has an empty
// list. When the check fails nothing is rendered.
void adminDatabaseMigrate(http::Response& w, const http::Request& r) {
  if (requireDatabaseMigrate(w, r)) renderAdminMigration(w, r);
}

// Keys are the paths below "/admin", as adminSubPath returns them. These pages run before
// requireAdmin, so each has to work for a visitor who is not signed in. The map is allocated once
// and never freed, which keeps it usable by threads still running while static objects are
// destroyed at exit.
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

// Pages looked up after requireAdmin has passed. Keys are matched whole, so a deeper path such as
// "/users/7" finds no row and gets a 404. Two keys may lead to one page, as "/logs" and
// "/admin-log" do; their permission lists must then be kept equal, or one address would ask for
// less than the other. Like the map above, it lives until the process ends.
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
  // Only the three paths that change state are tested. A new install call that writes something
  // has to be added here as well as to kAlways; otherwise it is accepted from any origin.
  if (p != "/api/install" && p != "/api/install/check-config" && p != "/api/install/import-database") return true;
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return true;
  if (!isCrossOriginRequest(r)) return true;
  // False tells Router that the reply is already written and it must stop.
  writeErr(w, 403, kCrossOriginRefused);
  return false;
}

}  // namespace

// Second stage of dispatch for "/admin" and everything below it. The order is sign-in pages,
// session, page lookup, permission, page; each failed step ends the request.
void HandleAdmin(http::Response& w, const http::Request& r) {
  std::string sub = adminSubPath(r.path);
  // Must come before requireAdmin: if the login page itself needed a session, nobody could sign
  // in.
  if (auto it = NoSessionPages().find(sub); it != NoSessionPages().end()) return it->second(w, r);
  if (!requireAdmin(w, r)) return;
  auto it = SessionPages().find(sub);
  // The lookup follows the session check, so a visitor without a session gets the same treatment
  // for existing and unknown pages.
  if (it == SessionPages().end()) return http::WriteText(w, 404, "404 page not found");
  const Page& page = it->second;
  // With an empty list neither permission call is made, and the request goes straight to the page.
  if (page.perms.size() == 1 && !requirePerm(w, r, page.perms[0])) return;
  if (page.perms.size() > 1 && !requirePermAny(w, r, page.perms)) return;
  page.fn(w, r);
}

// Finds the handler of a path once the site is installed, and always returns one: what no table
// claims goes to HandleProjectPath, unknown "/api/" paths included. The path must not be empty,
// since substr(1) throws on an empty string.
Route ResolveInstalledRoute(const std::string& p) {
  for (const ApiRoute& route : kApis)
    if (Matches(route, p)) return {route.name, route.fn};
  for (const Exact& tree : kInstalledTrees)
    if (InTree(tree, p)) return {tree.name, tree.fn};
  for (const Exact& e : kPublicPages)
    if (p == e.path) return {e.name, e.fn};
  // Custom pages are a single segment: "/faq" gives the stem "faq", while "/docs/faq" keeps a
  // slash and moves on to the project handler. Built-in pages were compared first, so a custom
  // page cannot replace "/about".
  std::string stem = p.substr(1);
  if (!stem.empty() && stem.find('/') == std::string::npos && IsCustomPublicPageStem(stem))
    return {"HandlePublicStaticPage", HandlePublicStaticPage};
  return {"HandleProjectPath", HandleProjectPath};
}

// Finds the routes that work in every install state. The empty Route means no match, which Router
// recognises by its null fn.
Route ResolveAlwaysRoute(const std::string& p) {
  for (const Exact& e : kAlways)
    if (p == e.path) return {e.name, e.fn};
  for (const Exact& tree : kAlwaysTrees)
    if (InTree(tree, p)) return {tree.name, tree.fn};
  return {};
}

// Takes every request that no narrower mux pattern claimed. The checks run from general to
// specific, and each one that refuses writes the reply itself and returns.
void Router(http::Response& w, const http::Request& r) {
  // The mux's deny routes have refused the data, cache and language trees
  // already: no path in them reaches here.
  const std::string p(r.RoutePath());
  // Has to precede the next line, because the install handlers it guards are reached through
  // ResolveAlwaysRoute.
  if (!InstallRequestAllowed(w, r, p)) return;
  if (Route always = ResolveAlwaysRoute(p); always.fn) return always.fn(w, r);

  // Pages are sent to "/install" without a redirect loop, as that path has already been answered
  // above. API clients get a 503 they can parse instead of a redirect to HTML.
  if (!IsInstalled()) {
    if (IsAPIPath(p))
      writeErr(w, 503, "system not installed");
    else
      http::Redirect(w, r, "/install", 302);
    return;
  }
  // The install routes above still answer in this state, so the wizard can finish; everything else
  // waits for the restart.
  if (NeedsPostInstallRestart()) {
    if (IsAPIPath(p))
      writeErr(w, 503, "installation completed; please restart the service");
    else
      ServeInstallRestartRequired(w, r);
    return;
  }
  // Every back-office request, whichever handler it reaches.
  if (!adminRequestAllowed(w, r, p)) return;
  // Needs no null test: the resolver falls back to the project handler.
  ResolveInstalledRoute(p).fn(w, r);
}

// Fills the given mux and the server's body caps. To be called before requests are served, so that
// the caps and the deny patterns are in force from the first one.
void RegisterRoutes(http::Mux& mux) {
  for (const ApiRoute& route : kApis) {
    // Skipping these rows leaves the default limit in place; passing 0 on would register a cap of
    // zero.
    if (route.cap == 0) continue;
    // An exact row is capped by its path, the others by prefix and suffix. Two rows can therefore
    // share "/api/entries/" and differ in size: 4096 bytes when the path ends in "/react", 16384
    // when it ends in "/comments".
    if (route.kind == Match::kExact)
      http::SetBodyLimit(route.path, route.cap, route.over);
    else
      http::SetBodyLimit(route.path, route.kind == Match::kPrefix ? "" : route.needs, route.cap, route.over);
  }
  // The sign-in form of the back office, capped like its API.
  http::SetBodyLimit("/admin/login", 8 << 10, kRefuse);
  // The bare folder names are registered separately from the patterns with a final slash, which
  // stand for what lies inside.
  mux.Handle("/data", DenySensitiveHandler);
  mux.Handle("/cache", DenySensitiveHandler);
  mux.Handle("/language", DenySensitiveHandler);
  mux.Handle("/data/", DenySensitiveHandler);
  mux.Handle("/cache/logo/", GuardedFileServer("./cache/logo", "/cache/logo/"));
  mux.Handle("/cache/covers/", GuardedFileServer("./cache/covers", "/cache/covers/"));
  // Folder and prefix must agree with the path and url of ThumbFile, or the links handed out for
  // cached copies would not lead to them.
  mux.Handle("/cache/thumbs/", GuardedFileServer("./cache/thumbs", "/cache/thumbs/"));
  // Refuses the rest of the cache; a new cache folder stays closed until it gets its own pattern
  // like the three above.
  mux.Handle("/cache/", DenySensitiveHandler);
  mux.Handle("/language/", ServeLanguagePackAsset);
  mux.Handle("/static/", GuardedFileServer("./static", "/static/"));
  mux.Handle("/template/", http::FileServer("./template", "/template/"));
  mux.Handle("/", Router);
  // Must stay last: SiteRouteNames reads the patterns registered so far, and one added later would
  // be missing from the list.
  SetSiteRouteNames(SiteRouteNames(mux));
}

// Collects the first path segment of every route, in lower case, sorted and without duplicates.
// "/api/admin/login" and "/api/search" both give "api", "/robots.txt" gives "robots.txt", and "/"
// gives nothing.
std::vector<std::string> SiteRouteNames(const http::Mux& mux) {
  std::set<std::string> names;
  auto add = [&](std::string_view path) {
    std::string_view seg = path.substr(1);  // every path is rooted
    // Without a second slash find returns npos, and substr then keeps the whole segment.
    seg = seg.substr(0, seg.find('/'));
    if (!seg.empty()) names.insert(ToLowerASCII(seg));
  };
  for (const Exact& e : kAlways) add(e.path);
  for (const Exact& e : kAlwaysTrees) add(e.path);
  for (const ApiRoute& route : kApis) add(route.path);
  for (const Exact& e : kInstalledTrees) add(e.path);
  for (const Exact& e : kPublicPages) add(e.path);
  // Adds the names known only to the mux, such as "static" and "template".
  for (const std::string& pattern : mux.Patterns()) add(pattern);
  return {names.begin(), names.end()};
}

// Sets which requests may be handled on the I/O thread. Anything let through here must not block,
// because other connections wait on the same thread.
void SetFrontInlineRules(http::ServerOptions& opts) {
  // Static assets are files read from the file cache: no hand-off to a
  // handler thread.
  opts.run_inline = [](const http::Request& r) { return StartsWith(r.path, "/static/"); };
  // A kept page is answered from memory on the I/O thread; a page that
  // needs the database or a render goes on to a handler thread.
  opts.try_inline = [](const http::Request& r) {
    // Bodies, API calls, the back office, the wizard and searches are ruled out by cheap
    // comparisons before the page cache is asked. Each tree is tested as a bare name and with a
    // slash, so a project at "/administrator" can still be answered from the cache.
    const std::string& p = r.path;
    return r.body.empty() && !StartsWith(p, "/api/") && p != "/admin" && !StartsWith(p, "/admin/") &&
           p != "/install" && !StartsWith(p, "/install/") && p != "/search" && PageCacheUsable(r);
  };
}

// The handler keeps a reference to the mux, not a copy, so the mux must outlive it.
http::Handler BuildFrontHandler(const http::Mux& mux) {
  return SecurityHeaders([&mux](http::Response& w, const http::Request& r) {
#ifdef LUMERET_TEST_HOOKS
    // The counter belongs to the thread and keeps growing, so only the difference describes this
    // request: 40 before and 43 after give "3". Work done on other threads is not included.
    const uint64_t statements = StatementsRunOnThisThread();
#endif
    mux.Serve(w, r);
#ifdef LUMERET_TEST_HOOKS
    w.header.Set("X-Test-Statements", std::to_string(StatementsRunOnThisThread() - statements));
#endif
    // Runs after the mux has produced the reply, since there is no body to compress before that.
    http::CompressReply(w, r);
  });
}

}  // namespace lm
