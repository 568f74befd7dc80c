// The back-office dispatcher: pages without a session, the session guard,
// the permission table and unknown sub-paths. Pages of later parts answer
// 501 once the dispatcher lets the request through.
#include "support/site.h"

namespace lm::test {
namespace {

using Dispatcher = SiteTest;

TEST_P(Dispatcher, WithoutSession) {
  struct Case {
    const char* path;
    int status;
    const char* location;
  } cases[] = {
      {"/admin/login", 200, ""},
      {"/admin/logout", 405, ""},  // sign-out takes a POST
      {"/admin/web-sso", 302, "/admin/login"},
      {"/admin/oauth/start", 302, "/admin/login?err=oauth_failed"},
      {"/admin/oauth/callback", 302, "/admin/login?err=oauth_failed"},
      {"/admin", 302, "/admin/login"},
      {"/admin/", 302, "/admin/login"},
      {"/admin/users", 302, "/admin/login"},
      {"/admin/Login", 302, "/admin/login"},
      {"/admin/nothing-here", 302, "/admin/login"},
  };
  for (const auto& c : cases) {
    HttpReply r = Get(port(), c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.Header("location"), c.location) << c.path;
  }
}

TEST_P(Dispatcher, PermissionTable) {
  site->CreateAdmin("member", "Member-Pw-123", {"project_member"});
  int64_t settings_only = site->CreateAdmin("moderator", "Moderator-Pw-123", {});
  int64_t role = site->CreateRole("comment_settings", {"comments.settings"});
  ASSERT_FALSE(site->db()->Exec("INSERT INTO lm_admin_roles (admin_id, role_id, created_at) VALUES (?, ?, 0)",
                                {settings_only, role}));
  CookieJar super = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  CookieJar member = SignedIn(port(), "member", "Member-Pw-123");
  CookieJar moderator = SignedIn(port(), "moderator", "Moderator-Pw-123");

  // 200: served here; 501: the dispatcher let it through to a page of a
  // later part; 403: refused here (or by the page's own check); 404: unknown.
  struct Case {
    const char* path;
    int super, member, moderator;
  } cases[] = {
      {"/admin", 200, 200, 403},
      {"/admin/", 200, 200, 403},
      {"/admin/nav", 200, 403, 403},
      {"/admin/projects", 200, 200, 403},
      {"/admin/entries", 200, 200, 403},
      {"/admin/settings", 200, 403, 403},
      {"/admin/comments", 200, 200, 200},
      {"/admin/share", 200, 403, 403},
      {"/admin/themes", 200, 403, 403},
      {"/admin/site-pages", 200, 403, 403},
      {"/admin/stats", 200, 403, 403},
      {"/admin/announcements", 200, 403, 403},
      {"/admin/users", 200, 403, 403},
      {"/admin/users/", 200, 403, 403},
      {"/admin/roles", 200, 403, 403},
      {"/admin/logs", 200, 403, 403},
      {"/admin/admin-log", 200, 403, 403},
      // 502: let through; the update service of this build is not reachable.
      {"/admin/notices-proxy", 502, 502, 403},
      {"/admin/version-check", 502, 502, 403},
      {"/admin/version-dismiss", 405, 405, 403},
      {"/admin/ota", 200, 403, 403},
      {"/admin/software-upgrade", 200, 403, 403},
      {"/admin/ota-list", 200, 403, 403},
      {"/admin/ipgeo-status", 200, 403, 403},
      {"/admin/schema-status", 200, 403, 403},
      {"/admin/database-migrate", 200, 403, 403},
      {"/admin/product-agreement", 200, 403, 403},
      {"/admin/Login", 404, 404, 404},
      {"/admin/nothing-here", 404, 404, 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(port(), super, "GET", c.path).status, c.super) << "super " << c.path;
    EXPECT_EQ(Call(port(), member, "GET", c.path).status, c.member) << "member " << c.path;
    EXPECT_EQ(Call(port(), moderator, "GET", c.path).status, c.moderator) << "moderator " << c.path;
  }
  HttpReply missing = Call(port(), super, "GET", "/admin/nothing-here");
  EXPECT_EQ(missing.body, "404 page not found\n");
  // The dispatcher does not look at the method.
  EXPECT_EQ(Call(port(), super, "POST", "/admin").status, 200);
  EXPECT_EQ(Call(port(), member, "DELETE", "/admin/nav").status, 403);
}

LM_SITE_SUITE(Dispatcher);

}  // namespace
}  // namespace lm::test
