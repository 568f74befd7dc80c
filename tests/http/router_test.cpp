// Which handler each path reaches, and the gates in front of them.
#include <gtest/gtest.h>

#include <algorithm>

#include "http/guards.h"
#include "manage/projects.h"
#include "support/testenv.h"
#include "routes.h"

namespace lm {
namespace {

std::string Installed(const std::string& p) { return ResolveInstalledRoute(NormalizeURLPath(p)).name; }

TEST(RouterTable, InstalledSiteOrdering) {
  struct Case {
    const char* path;
    const char* handler;
  } cases[] = {
      {"/api/search", "HandleSearchAPI"},
      {"/API/search", "HandleProjectPath"},
      {"/api/admin/users", "HandleAdminUsersAPI"},
      {"/api/admin/users/", "HandleAdminUsersAPI"},
      {"/api/admin/users/7", "HandleAdminUserItemAPI"},
      {"/api/admin/roles/3", "HandleAdminRoleItemAPI"},
      {"/api/admin/projects/3/members", "HandleAdminProjectMembersAPI"},
      {"/api/admin/projects/3/members/9", "HandleAdminProjectMembersAPI"},
      {"/api/admin/projects/3", "HandleProjectPath"},
      {"/api/admin/projects/create", "HandleAdminProjectsCreateAPI"},
      {"/api/admin/share-config", "HandleAdminShareAPI"},
      {"/api/admin/favicon/clear", "AdminFaviconClearHandler"},
      {"/api/entries/12/react", "HandleEntryReactAPI"},
      {"/api/entries/12/comments", "HandleEntryCommentsAPI"},
      {"/api/entries/12", "HandleProjectPath"},
      {"/api/unknown", "HandleProjectPath"},
      {"/admin", "HandleAdmin"},
      {"/admin/users", "HandleAdmin"},
      {"/administrator", "HandleProjectPath"},
      {"/stats", "renderPublicStats"},
      {"/robots.txt", "HandleRobotsTxt"},
      {"/about", "HandlePublicStaticPage"},
      {"/", "HandlePortal"},
      {"//", "HandlePortal"},
      {"/./", "HandlePortal"},
      {"/alpha/2024-01-01-a.md", "HandleProjectPath"},
  };
  for (const auto& c : cases) EXPECT_EQ(Installed(c.path), c.handler) << c.path;
}

TEST(RouterTable, ReachableInEveryState) {
  EXPECT_STREQ(ResolveAlwaysRoute("/favicon.ico").name, "HandleFavicon");
  EXPECT_STREQ(ResolveAlwaysRoute("/install").name, "HandleInstallPage");
  EXPECT_STREQ(ResolveAlwaysRoute("/install/assets/x.js").name, "HandleInstallPage");
  EXPECT_STREQ(ResolveAlwaysRoute("/api/install/status").name, "HandleInstallStatusAPI");
  EXPECT_STREQ(ResolveAlwaysRoute("/api/install/check").name, "HandleCheckInstall");
  EXPECT_EQ(ResolveAlwaysRoute("/installer").fn, nullptr);
  EXPECT_EQ(ResolveAlwaysRoute("/api/search").fn, nullptr);
}

// A project named like a first path segment the routes answer could never
// be reached: the names come from the tables and the mux themselves.
TEST(RouterTable, RouteNamesAreRefusedAsProjectSlugs) {
  http::Mux mux;
  RegisterRoutes(mux);
  struct Case {
    const char* slug;
    bool reserved;
  } cases[] = {
      {"admin", true},        // a back-office tree
      {"install", true},      // a tree answered in every state
      {"favicon.ico", true},  // an always-route
      {"API", true},          // the API rows, in any case
      {"robots.txt", true},   // a public page
      {"about", true},
      {"static", true},       // mux patterns
      {"language", true},
      {"data", true},
      {"administrator", false},
      {"installer", false},
      {"alpha", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSiteRouteName(c.slug), c.reserved) << c.slug;

  // A route added later is reserved without another list to keep.
  mux.Handle("/feeds/", [](http::Response&, const http::Request&) {});
  std::vector<std::string> names = SiteRouteNames(mux);
  EXPECT_NE(std::find(names.begin(), names.end(), "feeds"), names.end());
}

// What is never served is decided by the routes of the mux alone: every
// path the sensitive-path rule blocks is refused there, before the router
// (which would send this uninstalled process's requests to "/install").
TEST(RouterTable, TheMuxRefusesEveryBlockedPathBeforeTheRouter) {
  http::Mux mux;
  RegisterRoutes(mux);
  for (const char* p : {"/data", "/data/", "/data/lumeret.db", "//data//x", "/cache", "/cache/", "/cache/site_settings.json",
                        "/cache/logos/x.png", "/cache/install.lock", "/language", "/language/",
                        "/language/en/common.json", "/language/en/sub/flag.svg", "/static/../data/x",
                        "/cache/logo/../../data/x.db"}) {
    ASSERT_TRUE(IsBlockedSensitivePath(p)) << p;
    http::Response w;
    mux.Serve(w, http::Request::Make("GET", p));
    EXPECT_EQ(w.status(), 403) << p;
    EXPECT_EQ(w.body, "Forbidden\n") << p;
  }
}

// The gates and the static routes through the real server on loopback.
class NotInstalledServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("static/css/a.css", "body{color:red}");
    dir_.Write("static/secret.txt", "no");
    dir_.Write("cache/logo/site_logo.png", "\x89PNG\r\n\x1a\nrest");
    dir_.Write("cache/site_settings.json", "{}");
    dir_.Write("data/lumeret.db", "x");
    dir_.Write("template/themes/default/theme.json", "{}");
    cd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    server_ = std::make_unique<test::InProcessServer>();
  }
  void TearDown() override {
    server_.reset();
    cd_.reset();
  }
  int port() const { return server_->port(); }

  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cd_;
  std::unique_ptr<test::InProcessServer> server_;
};

TEST_F(NotInstalledServer, GatesAndGuards) {
  auto home = test::Get(port(), "/");
  EXPECT_EQ(home.status, 302);
  EXPECT_EQ(home.Header("Location"), "/install");

  auto api = test::Get(port(), "/api/search?q=x");
  EXPECT_EQ(api.status, 503);
  EXPECT_EQ(api.body, "{\"success\":false,\"error_code\":503,\"message\":\"system not installed\"}\n");
  EXPECT_EQ(api.Header("Content-Type"), "application/json; charset=utf-8");

  for (const char* p : {"/cache/x", "/data/x", "/cache", "/data", "/language", "/language/en/common.json",
                        "/cache/site_settings.json", "/data/lumeret.db", "/static/secret.txt"}) {
    auto r = test::Get(port(), p);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.body, "Forbidden\n") << p;
  }
  EXPECT_EQ(test::Get(port(), "/static/css/a.css").body, "body{color:red}");
  EXPECT_EQ(test::Get(port(), "/static/css/a.css").Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(test::Get(port(), "/cache/logo/site_logo.png").status, 200);
  // A path that is not in clean form is served as its clean path, guards
  // and all.
  auto unclean = test::Get(port(), "/cache/../static/css/a.css?v=1");
  EXPECT_EQ(unclean.status, 200);
  EXPECT_EQ(unclean.body, "body{color:red}");
  EXPECT_EQ(test::Get(port(), "/cache/../static/secret.txt").status, 403);
  EXPECT_EQ(test::Get(port(), "/static/../cache/site_settings.json").status, 403);
  EXPECT_EQ(test::Get(port(), "//static//css/./a.css").body, "body{color:red}");
  EXPECT_EQ(test::Get(port(), "/template/themes/default/theme.json").body, "{}");
}

TEST_F(NotInstalledServer, SecurityHeadersOnEveryReply) {
  for (const char* p : {"/", "/api/search", "/cache/x", "/static/css/a.css", "/nope/../static/missing.css"}) {
    auto r = test::Get(port(), p);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << p;
    EXPECT_EQ(r.Header("Referrer-Policy"), "strict-origin-when-cross-origin") << p;
    EXPECT_EQ(r.Header("X-Frame-Options"), "SAMEORIGIN") << p;
    EXPECT_EQ(r.Header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()") << p;
    EXPECT_NE(r.Header("Content-Security-Policy").find("frame-ancestors 'self'"), std::string::npos) << p;
    EXPECT_EQ(r.Header("Strict-Transport-Security"), "") << p;
  }
  // The test client is on loopback, a trusted proxy by default.
  auto https = test::Get(port(), "/", {{"X-Forwarded-Proto", "HTTPS"}});
  EXPECT_EQ(https.Header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
  auto list = test::Get(port(), "/", {{"X-Forwarded-Proto", "https, http"}});
  EXPECT_EQ(list.Header("Strict-Transport-Security"), "");
}

TEST_F(NotInstalledServer, InstalledWithoutDatabaseAsksForRestart) {
  dir_.Write("cache/install.lock", "installed");
  auto api = test::Get(port(), "/api/search");
  EXPECT_EQ(api.status, 503);
  EXPECT_EQ(api.body,
            "{\"success\":false,\"error_code\":503,\"message\":\"installation completed; please restart the service\"}\n");
}

}  // namespace
}  // namespace lm
