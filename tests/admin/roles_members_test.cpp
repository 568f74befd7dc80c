// The roles API and the project members API over the server.
#include <nlohmann/json.hpp>

#include "support/site.h"
#include "core/strings.h"

namespace lm::test {
namespace {

// Sends requests to the role endpoints and the project member endpoints of a running site and
// compares status, message and data with fixed values. SetUp signs in the installed administrator
// and keeps its cookies in jar. Do sends with that jar, while Call with another jar acts for a
// different account or for nobody. Roles handed out or taken away, and rows left behind, go
// straight through site->db(). Both suites use this fixture, because MembersAPI is only another
// name for it.
class RolesAPI : public SiteTest {
 protected:
  // Signing in needs a running site, so it comes after the base SetUp and is left out when that
  // leaves site null.
  void SetUp() override {
    SiteTest::SetUp();
    if (!site) return;
    jar = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  }
  HttpReply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(port(), jar, method, path, body);
  }
  // Yields 0 when no role has this code, so a missing role shows up as a wrong path ending in /0
  // and not as a null dereference.
  int64_t RoleID(const std::string& code) {
    auto v = site->db()->GetOnePrepared("SELECT id FROM lm_roles WHERE code = ?", {code});
    return v.value ? ToInt64(*v.value) : 0;
  }
  CookieJar jar;
};

TEST_P(RolesAPI, CreateNormalises) {
  // The five bodies stop at different checks. "!!!" is answered like an empty code, " SUPER_ADMIN
  // " is recognised as reserved despite its spaces and capitals, and site_admin gets as far as the
  // duplicate check, hence 409 and not 400.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"[]", 400, "invalid json"},
      {R"({"code":"!!!","name":"x"})", 400, "code and name required"},
      {R"({"code":"ok","name":"  "})", 400, "code and name required"},
      {R"({"code":" SUPER_ADMIN ","name":"x"})", 400, "reserved role code"},
      {R"({"code":"site_admin","name":"dup"})", 409, "role code already exists"},
  };
  for (const auto& c : cases) {
    HttpReply r = Do("POST", "/api/admin/roles", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.body;
  }
  // One body exercises all the cleaning. The code loses its spaces and the "!" and is lower-cased;
  // name and description are trimmed. Of the five permissions the empty one, the repeat and the
  // unknown no.such drop out, and the remaining two come back sorted, so admin_log.view leads
  // although it was sent last.
  HttpReply made = Do("POST", "/api/admin/roles",
                      R"({"code":"  Site-Editor! ","name":" Editors ","description":" d ",)"
                      R"("permissions":["stats.view","","stats.view","no.such","admin_log.view"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  Json role = BodyJSON(made)["data"];
  EXPECT_EQ(role["code"], "site-editor");
  EXPECT_EQ(role["name"], "Editors");
  EXPECT_EQ(role["description"], "d");
  // Has to be a number: the JSON library treats false and 0 as different values.
  EXPECT_EQ(role["is_system"], 0);
  EXPECT_EQ(role["permissions"], Json::array({"admin_log.view", "stats.view"}));
  EXPECT_EQ(role["user_count"], 0);

  Json list = BodyJSON(Do("GET", "/api/admin/roles"))["data"];
  // Four roles come with the site and the one made above is the fifth. A refused body that had
  // been stored all the same would make it six.
  ASSERT_EQ(list["roles"].size(), 5u);
  std::vector<std::string> order;
  for (const Json& r : list["roles"]) order.push_back(r["code"]);
  // The built-in roles keep a fixed order and the new one follows. Joining the codes makes a
  // failure print the whole order.
  EXPECT_EQ(Join(order, ","), "super_admin,site_admin,content_editor,project_member,site-editor");
  // The installed administrator is the only account at this point.
  EXPECT_EQ(list["roles"][0]["user_count"], 1);
  ASSERT_EQ(list["catalog"].size(), 34u);
  // The whole object is compared, so an added or missing key in a catalogue entry fails as well.
  EXPECT_EQ(list["catalog"][0], (Json{{"code", "dashboard.view"}, {"domain", "site"}, {"group", "dashboard"},
                                      {"label", "admin.perm.dashboard_view"}}));
}

// One custom role goes through its whole life here: changed, emptied, assigned, refused deletion,
// freed and deleted. The steps build on each other and can't be reordered.
TEST_P(RolesAPI, UpdateAndDelete) {
  int64_t custom = BodyJSON(Do("POST", "/api/admin/roles", R"({"code":"c1","name":"C1","description":"keep","permissions":["stats.view"]})"))["data"]["id"];
  std::string item = "/api/admin/roles/" + std::to_string(custom);
  // The name is required on updates too, and one made of spaces counts as missing.
  EXPECT_EQ(BodyJSON(Do("PUT", item, R"({"name":" "})"))["message"], "name required");
  EXPECT_EQ(Do("PUT", item, "x").status, 400);
  // Without the key the permissions and the description stay; an empty list empties.
  Json kept = BodyJSON(Do("PUT", item, R"({"name":"C one","code":"ignored"})"))["data"];
  // The code in the body is ignored without an error; a role keeps the code it was created with.
  EXPECT_EQ(kept["code"], "c1");
  EXPECT_EQ(kept["name"], "C one");
  EXPECT_EQ(kept["description"], "keep");
  EXPECT_EQ(kept["permissions"], Json::array({"stats.view"}));
  // This leaves the role without permissions, which the 403 for bob further down depends on.
  EXPECT_EQ(BodyJSON(Do("PATCH", item, R"({"name":"C one","permissions":[]})"))["data"]["permissions"], Json::array());

  // A system role may change its permissions, except super_admin.
  std::string super = "/api/admin/roles/" + std::to_string(RoleID("super_admin"));
  Json s = BodyJSON(Do("PUT", super, R"({"name":"Root","permissions":["stats.view"]})"))["data"];
  EXPECT_EQ(s["name"], "Root");
  // The rename above was accepted while the permissions sent with it were dropped, so the list
  // stays empty.
  EXPECT_EQ(s["permissions"], Json::array());
  std::string member = "/api/admin/roles/" + std::to_string(RoleID("project_member"));
  EXPECT_EQ(BodyJSON(Do("PUT", member, R"({"name":"PM","permissions":["entries.view"]})"))["data"]["permissions"],
            Json::array({"entries.view"}));

  // Holders see a changed role at their next request.
  int64_t bob = site->CreateAdmin("bob", "Bob-Pw-12345", {});
  // Bob was created without roles, so this row makes the custom role his only source of
  // permissions. Exec returns an error that is false on success.
  ASSERT_FALSE(site->db()->Exec("INSERT INTO lm_admin_roles (admin_id, role_id, created_at) VALUES (?, ?, 0)", {bob, custom}));
  CookieJar bobjar = SignedIn(port(), "bob", "Bob-Pw-12345");
  EXPECT_EQ(Call(port(), bobjar, "GET", "/api/admin/users").status, 403);
  ASSERT_EQ(Do("PUT", item, R"({"name":"C one","permissions":["users.read"]})").status, 200);
  // The cookies are the ones that got 403 before, so only the role's new permission can have
  // changed the answer.
  EXPECT_EQ(Call(port(), bobjar, "GET", "/api/admin/users").status, 200);

  // The order of the rows is free, since none of them deletes anything. The second is refused
  // because bob still holds the role.
  struct Case {
    std::string path;
    int status;
    std::string message;
  } dels[] = {
      {member, 409, "cannot delete system role"},
      {item, 409, "role still assigned to users"},
      {"/api/admin/roles/999", 404, "role not found"},
      {"/api/admin/roles/abc", 400, "invalid id"},
  };
  for (const auto& c : dels) {
    HttpReply r = Do("DELETE", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.path;
  }
  // Removes the only holder, which turns the 409 for this role into the 200 below.
  ASSERT_FALSE(site->db()->Exec("DELETE FROM lm_admin_roles WHERE admin_id = ?", {bob}));
  EXPECT_EQ(Do("DELETE", item).status, 200);
  EXPECT_EQ(Do("GET", item).status, 404);
  // The role held users.read when it was deleted, so a permission row left behind would be counted
  // here.
  auto perms = site->db()->GetOnePrepared("SELECT COUNT(*) FROM lm_role_permissions WHERE role_id = ?", {custom});
  EXPECT_EQ(ToInt64(*perms.value), 0);
  // The role no longer exists, yet the answer is about the method: that is checked before the role
  // is looked up.
  EXPECT_EQ(BodyJSON(Do("POST", item))["message"], "GET, PUT, PATCH or DELETE only");
  EXPECT_EQ(BodyJSON(Do("DELETE", "/api/admin/roles"))["message"], "GET or POST only");
}

TEST_P(RolesAPI, NoGrantsBeyondOwnPermissions) {
  site->CreateAdmin("siteadm", "Site-Adm-Pw-1", {"site_admin"});
  int64_t migrator = site->CreateRole("migrator", {"database.migrate"});
  CookieJar sa = SignedIn(port(), "siteadm", "Site-Adm-Pw-1");
  // site_admin lacks database.migrate.
  EXPECT_EQ(Call(port(), sa, "POST", "/api/admin/roles", R"({"code":"m2","name":"m","permissions":["database.migrate"]})").status, 403);
  // The same request with a permission the caller holds passes, so the refusal above comes from
  // the permission alone.
  EXPECT_EQ(Call(port(), sa, "POST", "/api/admin/roles", R"({"code":"m3","name":"m","permissions":["stats.view"]})").status, 200);
  std::string mig = "/api/admin/roles/" + std::to_string(migrator);
  // The body sends no permissions at all; what the role already holds is enough to refuse even a
  // rename.
  EXPECT_EQ(Call(port(), sa, "PUT", mig, R"({"name":"renamed"})").status, 403) << "it holds a permission the editor lacks";
  EXPECT_EQ(Call(port(), sa, "DELETE", mig).status, 403);
  std::string sup = "/api/admin/roles/" + std::to_string(RoleID("super_admin"));
  EXPECT_EQ(Call(port(), sa, "PUT", sup, R"({"name":"mine"})").status, 403);
  // Raising its own role to something it lacks is refused too.
  std::string own = "/api/admin/roles/" + std::to_string(RoleID("site_admin"));
  EXPECT_EQ(Call(port(), sa, "PUT", own, R"({"name":"SA","permissions":["database.migrate"]})").status, 403);
  EXPECT_EQ(Do("PUT", mig, R"({"name":"renamed"})").status, 200) << "a super-administrator may";
}

LM_SITE_SUITE(RolesAPI);

using MembersAPI = RolesAPI;

// Neither account belongs to alpha at the start, so bob's deletion in the table finds no member.
// The later steps add both and then remove bob.
TEST_P(MembersAPI, ShapesAndChecks) {
  int64_t p = site->CreateProject("alpha");
  int64_t bob = site->CreateAdmin("bob", "Bob-Pw-12345", {"project_member"});
  int64_t carol = site->CreateAdmin("carol", "Carol-Pw-123", {"project_member"});

  // The unknown project ghost answers 401 without a session and 404 with one, so the session is
  // checked before the project is looked up.
  struct Case {
    const char* method;
    std::string path;
    // False sends the request with an empty jar.
    bool session;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/api/admin/projects/alpha/membersx", true, 404, "not found"},
      {"GET", "/api/admin/projects/alpha/other/members", true, 404, "not found"},
      {"GET", "/api/admin/projects/a..b/members", true, 400, "invalid project"},
      {"GET", "/api/admin/projects/ghost/members", false, 401, "unauthorized"},
      {"GET", "/api/admin/projects/alpha/members", false, 401, "unauthorized"},
      {"GET", "/api/admin/projects/ghost/members", true, 404, "project not found"},
      {"GET", "/api/admin/projects/alpha/members/5", true, 405, "method not allowed"},
      {"PUT", "/api/admin/projects/alpha/members", true, 405, "method not allowed"},
      {"DELETE", "/api/admin/projects/alpha/members/x", true, 400, "invalid admin id"},
      {"DELETE", "/api/admin/projects/alpha/members/" + std::to_string(bob), true, 404, "member not found"},
  };
  for (const auto& c : cases) {
    HttpReply r = c.session ? Do(c.method, c.path) : Call(port(), CookieJar(), c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.method << " " << c.path;
  }

  const std::string members = "/api/admin/projects/alpha/members";
  EXPECT_EQ(BodyJSON(Do("POST", members, "{}"))["message"], "username or admin_id required");
  EXPECT_EQ(BodyJSON(Do("POST", members, R"({"username":"nobody"})"))["message"], "user not found");
  EXPECT_EQ(BodyJSON(Do("POST", members, R"({"admin_id":999})"))["message"], "user not found");
  // The id wins over the user name.
  HttpReply added = Do("POST", members, R"({"admin_id":)" + std::to_string(bob) + R"(,"username":"carol"})");
  ASSERT_EQ(added.status, 200) << added.body;
  Json data = BodyJSON(added)["data"];
  EXPECT_EQ(data["project_slug"], "alpha");
  EXPECT_EQ(data["project_id"], p);
  // Only bob was added, although the body also named carol.
  ASSERT_EQ(data["members"].size(), 1u);
  EXPECT_EQ(data["members"][0]["username"], "bob");
  // The name is trimmed before the lookup: " bob " finds bob and gives 409, not "user not found".
  EXPECT_EQ(Do("POST", members, R"({"username":" bob "})").status, 409);
  ASSERT_EQ(Do("POST", members, R"({"username":"carol"})").status, 200);
  Json listed = BodyJSON(Do("GET", members))["data"]["members"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["username"], "carol");
  (void)carol;

  // Membership reaches the account's next request.
  CookieJar bobjar = SignedIn(port(), "bob", "Bob-Pw-12345");
  EXPECT_EQ(BodyJSON(Call(port(), bobjar, "GET", "/api/admin/me"))["data"]["project_slugs"], Json::array({"alpha"}));
  HttpReply removed = Do("DELETE", members + "/" + std::to_string(bob));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(BodyJSON(removed)["data"], (Json{{"project_slug", "alpha"}, {"admin_id", bob}}));
  // Bob's cookies date from before the removal, so the project list isn't fixed at sign-in.
  EXPECT_EQ(BodyJSON(Call(port(), bobjar, "GET", "/api/admin/me"))["data"]["project_slugs"], Json::array());
  // Bob still has the project_member role, but no longer any project to use it on.
  EXPECT_EQ(Call(port(), bobjar, "POST", "/api/admin/reindex", R"({"project":"alpha"})").status, 403);

  // The account-management permissions decide, not project ones.
  EXPECT_EQ(Call(port(), bobjar, "GET", members).status, 403);
}

LM_SITE_SUITE(MembersAPI);

}  // namespace
}  // namespace lm::test
