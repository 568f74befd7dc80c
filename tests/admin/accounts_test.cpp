// The users API over the server: listing and search, creation with its
// checks, updates and the last-super-administrator rules, deletion,
// password reset, member projects, and what an administrator who is not a
// super-administrator may grant.
#include <nlohmann/json.hpp>

#include "support/site.h"
#include "core/strings.h"

namespace lm::test {
namespace {

// Drives the users API over HTTP and checks status codes, messages and the rows left in the
// database. SetUp signs in the installed administrator and keeps the session in jar, which Do
// sends with each request. Tests that need another person's view open a second jar and use Call
// directly. Helpers on site create accounts, roles and projects without going through the API
// under test.
class Accounts : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this body
    // still runs and must not use a site that was never made.
    if (!site) return;
    jar = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  }
  int64_t RoleID(const std::string& code) {
    auto v = site->db()->GetOnePrepared("SELECT id FROM lm_roles WHERE code = ?", {code});
    // Yields 0 when no role has the code, instead of reading an absent value.
    return v.value ? ToInt64(*v.value) : 0;
  }
  HttpReply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(port(), jar, method, path, body);
  }
  CookieJar jar;
};

// The rejected bodies come first and must leave nothing behind; then one untidy but valid body
// shows how input is normalised. "123456" has exactly six characters, so it passes the length
// check and reaches the one for common passwords. "Content_Editor" shows that role codes are
// matched with case.
TEST_P(Accounts, CreateChecksInOrder) {
  int64_t editor = RoleID("content_editor");
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"{bad", 400, "invalid json"},
      {R"({"username":" ","password":"Strong-Pw-1","role_codes":["content_editor"]})", 400, "username and password required"},
      {R"({"username":"u1","password":"12345","role_codes":["content_editor"]})", 400, "password must be at least 6 characters"},
      {R"({"username":"u1","password":"Strong-Pw-1","role_codes":["nope"]})", 400, "invalid role"},
      {R"({"username":"u1","password":"Strong-Pw-1","role_codes":["Content_Editor"]})", 400, "invalid role"},
      {R"({"username":"u1","password":"Strong-Pw-1","role_ids":[9999]})", 400, "invalid role"},
      {R"({"username":"u1","password":"Strong-Pw-1"})", 400, "at least one role required"},
      {R"({"username":"u1","password":"123456","role_codes":["content_editor"]})", 400,
       "This password is too common; choose another one."},
      {R"({"username":"admin","password":"Strong-Pw-1","role_codes":["content_editor"]})", 409, "username already exists"},
  };
  for (const auto& c : cases) {
    // The body is printed with each failure, as the cases share these lines and would otherwise be
    // hard to tell apart.
    HttpReply r = Do("POST", "/api/admin/users", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.body;
  }
  // The one row is the installed administrator. The duplicate name, refused with 409, must not add
  // a row either.
  auto n = site->db()->GetOnePrepared("SELECT COUNT(*) FROM lm_admins");
  EXPECT_EQ(ToInt64(*n.value), 1) << "nothing was created";

  site->CreateProject("alpha");
  // Names carry outer blanks, role id 0 stands for no role, and the editor role is given three
  // times: twice by id and once by code with blanks. One role must remain. "alpha" appears twice
  // and "ghost" does not exist, so one project remains.
  std::string body = R"({"username":" Carol ","password":"Strong-Pw-1","display_name":"  Carol C ","status":0,)"
                     R"("role_ids":[0,)" + std::to_string(editor) + "," + std::to_string(editor) +
                     R"(],"role_codes":[" content_editor "],"project_slugs":["alpha","alpha","ghost"]})";
  HttpReply created = Do("POST", "/api/admin/users", body);
  ASSERT_EQ(created.status, 200) << created.body;
  Json u = BodyJSON(created)["data"];
  EXPECT_EQ(u["username"], "Carol");
  EXPECT_EQ(u["display_name"], "Carol C");
  EXPECT_EQ(u["status"], 0);
  // Zero because the account has not signed in yet.
  EXPECT_EQ(u["last_login_at"], 0);
  EXPECT_EQ(u["role_codes"], Json::array({"content_editor"}));
  EXPECT_EQ(u["roles"].size(), 1u);
  EXPECT_EQ(u["project_slugs"], Json::array({"alpha"}));
  EXPECT_EQ(u["is_super_admin"], false);
}

// Three accounts plus the installed administrator make the four expected below.
TEST_P(Accounts, ListAndSearch) {
  for (const char* name : {"axb", "a_b", "zed"}) site->CreateAdmin(name, "Some-Pw-123", {"project_member"});
  ASSERT_FALSE(site->db()->Exec("UPDATE lm_admins SET display_name = 'Zed Ab' WHERE username = 'zed'"));
  int64_t p = site->CreateProject("alpha");
  // This membership is what project_member_count reports as 1 for the administrator.
  site->AddMember(site->admin_id(), p);

  Json all = BodyJSON(Do("GET", "/api/admin/users"))["data"]["users"];
  // Fatal on purpose: the lines below index into the list.
  ASSERT_EQ(all.size(), 4u);
  // In byte order "a_b" comes before "admin", as "_" is 0x5F and "d" is 0x64, so the full list is
  // not expected in that order.
  EXPECT_EQ(all[0]["username"], "admin");
  EXPECT_EQ(all[0]["project_member_count"], 1);
  EXPECT_EQ(all[0]["is_super_admin"], true);
  // Rows of the list carry only the number of projects; the slugs themselves are left out.
  EXPECT_FALSE(all[0].contains("project_slugs"));

  // "_" is the database's wildcard: a_b also finds axb; ordered by name.
  Json found = BodyJSON(Do("GET", "/api/admin/users?q=a_b"))["data"]["users"];
  std::vector<std::string> names;
  for (const Json& x : found) names.push_back(x["username"]);
  // Joining the names checks membership and order in one comparison.
  EXPECT_EQ(Join(names, ","), "a_b,axb");
  // No username contains a blank, so this hit can only come from the display name "Zed Ab".
  Json by_display = BodyJSON(Do("GET", "/api/admin/users?q=Zed%20A"))["data"]["users"];
  ASSERT_EQ(by_display.size(), 1u);
  EXPECT_EQ(by_display[0]["username"], "zed");
  EXPECT_EQ(BodyJSON(Do("GET", "/api/admin/users?q=a&limit=1"))["data"]["users"].size(), 1u);
  // All four match "a": three by username, and zed through the "A" in its display name, so case is
  // ignored. With four accounts this shows that a limit of 500 is accepted, not whether it is
  // capped.
  EXPECT_EQ(BodyJSON(Do("GET", "/api/admin/users?q=a&limit=500"))["data"]["users"].size(), 4u);

  EXPECT_EQ(Do("PUT", "/api/admin/users").status, 405);
  EXPECT_EQ(BodyJSON(Do("PUT", "/api/admin/users"))["message"], "GET or POST only");
}

// The signed-in account is the only super-administrator and acts on itself. The order matters: the
// refusals need it to be the last one, and after it steps down the same jar holds a lesser account
// for the rest of the test.
TEST_P(Accounts, UpdateKeepsOneSuperAdmin) {
  int64_t id = site->admin_id();
  std::string item = "/api/admin/users/" + std::to_string(id);
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"role_codes":["content_editor"]})", 409, "cannot remove the last super admin"},
      {R"({"status":0})", 409, "cannot disable the last super admin"},
      {R"({"role_codes":[]})", 400, "at least one role required"},
      {R"({"status":"off"})", 400, "invalid json"},
  };
  // An empty role list would also remove the last super-administrator, yet it answers 400 rather
  // than 409: the form of the request is judged before the rule.
  for (const auto& c : cases) {
    HttpReply r = Do("PATCH", item, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.body;
  }
  EXPECT_EQ(Do("DELETE", item).status, 409);
  // Both rules apply here, deleting oneself and deleting the last super-administrator; the message
  // shows which one answers.
  EXPECT_EQ(BodyJSON(Do("DELETE", item))["message"], "cannot delete yourself");

  // With a second super-administrator the first may step down.
  int64_t other = site->CreateAdmin("root2", "Root2-Pw-123", {"super_admin"});
  // The new role is site_admin so that this session can still manage accounts in the requests that
  // follow.
  HttpReply down = Do("PUT", item, R"({"display_name":" Boss ","role_codes":["site_admin"]})");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(BodyJSON(down)["data"]["display_name"], "Boss");
  EXPECT_EQ(BodyJSON(down)["data"]["is_super_admin"], false);
  // A status-only change keeps the display name; any number but 0 enables.
  HttpReply status_only = Do("PATCH", item, R"({"status":5})");
  ASSERT_EQ(status_only.status, 200) << status_only.body;
  // 5 is stored as 1, so clients see only 0 or 1.
  EXPECT_EQ(BodyJSON(status_only)["data"]["status"], 1);
  EXPECT_EQ(BodyJSON(status_only)["data"]["display_name"], "Boss");
  // No longer a super-administrator, it cannot touch the remaining one.
  EXPECT_EQ(Do("PATCH", "/api/admin/users/" + std::to_string(other), R"({"status":0})").status, 403);

  // The last path accepts only POST, yet a GET answers 400: the id is checked before the method.
  // Zero is a number but not a valid id.
  for (const char* bad : {"/api/admin/users/0", "/api/admin/users/abc", "/api/admin/users/x/password"}) {
    HttpReply r = Do("GET", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(BodyJSON(r)["message"], "invalid id") << bad;
  }
  EXPECT_EQ(BodyJSON(Do("POST", item))["message"], "GET, PUT, PATCH or DELETE only");
  EXPECT_EQ(Do("GET", "/api/admin/users/999").status, 404);
  // An empty change to a missing account is still 404, not a successful no-op.
  EXPECT_EQ(Do("PATCH", "/api/admin/users/999", "{}").status, 404);
}

// Bob gets a role and a project membership so that the deletion has rows to remove in all three
// tables checked below.
TEST_P(Accounts, DeleteAndPasswordReset) {
  int64_t bob = site->CreateAdmin("bob", "Bob-Pw-12345", {"content_editor"});
  int64_t p = site->CreateProject("alpha");
  site->AddMember(bob, p);
  std::string item = "/api/admin/users/" + std::to_string(bob);

  struct Case {
    std::string body;
    int status;
    std::string message;
  } resets[] = {
      {"", 400, "invalid json"},
      {R"({"password":"short"})", 400, "password must be at least 6 characters"},
      {R"({"password":"password"})", 400, "This password is too common; choose another one."},
      {R"({"password":"Bob-New-Pw-9"})", 200, "ok"},
  };
  // The refused passwords come first and the accepted one last, so the later sign-in proves which
  // one was stored. "password" is long enough and fails only as too common.
  for (const auto& c : resets) {
    HttpReply r = Do("POST", item + "/password", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.body;
  }
  // The password is acceptable, so the 404 can only come from the missing account.
  EXPECT_EQ(Do("POST", "/api/admin/users/999/password", R"({"password":"Long-Enough-1"})").status, 404);
  EXPECT_EQ(BodyJSON(Do("GET", item + "/password"))["message"], "POST only");
  // This session is opened before the deletion and tried again after it.
  CookieJar bobjar;
  EXPECT_EQ(ApiSignIn(port(), bobjar, "bob", "Bob-New-Pw-9").status, 200);

  HttpReply del = Do("DELETE", item);
  ASSERT_EQ(del.status, 200) << del.body;
  // Compared as raw text, so field order and the final newline are part of what is checked.
  EXPECT_EQ(del.body, "{\"success\":true,\"message\":\"ok\"}\n");
  // Each entry is a table with its condition, completed by the fixed SELECT; only Bob's id is
  // bound.
  for (const char* table : {"lm_admins WHERE id = ?", "lm_admin_roles WHERE admin_id = ?", "lm_project_members WHERE admin_id = ?"}) {
    auto n = site->db()->GetOnePrepared(std::string("SELECT COUNT(*) FROM ") + table, {bob});
    EXPECT_EQ(ToInt64(*n.value), 0) << table;
  }
  // Deleting the account also ends its open session: the cookie that worked before now gets 401.
  EXPECT_EQ(Call(port(), bobjar, "GET", "/api/admin/me").status, 401);
  // A second deletion finds nothing and says so, rather than repeating the success.
  EXPECT_EQ(Do("DELETE", item).status, 404);
}

// Follows one member's project list through setting, reading back and clearing, from the
// administrator's side and from the member's own session.
TEST_P(Accounts, MemberProjects) {
  int64_t bob = site->CreateAdmin("bob", "Bob-Pw-12345", {"project_member"});
  site->CreateProject("alpha");
  site->CreateProject("beta");
  std::string path = "/api/admin/users/" + std::to_string(bob) + "/projects";

  // No session: 401 before anything is looked up, also for a missing account.
  EXPECT_EQ(Get(port(), path).status, 401);
  EXPECT_EQ(Get(port(), "/api/admin/users/999/projects").status, 401);

  // " alpha" is trimmed, the second "beta" is merged, and "ghost" and the empty slug are dropped
  // without an error. The answer starts with alpha although beta was sent first, so it does not
  // follow the request's order.
  HttpReply put = Do("PUT", path, R"({"project_slugs":["beta"," alpha","beta","ghost",""]})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(BodyJSON(put)["data"]["project_slugs"], Json::array({"alpha", "beta"}));
  // Read again in a separate request, to check what was stored and not just what the PUT echoed.
  EXPECT_EQ(BodyJSON(Do("GET", path))["data"]["project_slugs"], Json::array({"alpha", "beta"}));
  CookieJar bobjar = SignedIn(port(), "bob", "Bob-Pw-12345");
  EXPECT_EQ(BodyJSON(Call(port(), bobjar, "GET", "/api/admin/me"))["data"]["project_slugs"], Json::array({"alpha", "beta"}));

  // Null is taken as an empty list and clears every membership.
  EXPECT_EQ(BodyJSON(Do("PUT", path, R"({"project_slugs":null})"))["data"]["project_slugs"], Json::array());
  // Bob has not signed in again, so his session must see the change at once and not the list from
  // when he signed in.
  EXPECT_EQ(BodyJSON(Call(port(), bobjar, "GET", "/api/admin/me"))["data"]["project_slugs"], Json::array());
  EXPECT_EQ(Do("PUT", path, "nope").status, 400);
  HttpReply wrong = Do("DELETE", path);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(BodyJSON(wrong)["message"], "GET or PUT only");
  // The same method gives 405 for Bob but 404 here: the account is looked up before the method is
  // checked.
  HttpReply missing = Do("DELETE", "/api/admin/users/999/projects");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(BodyJSON(missing)["message"], "user not found");
}

// Uses two sessions: sa for the limited administrator, whose attempts must fail, and jar for the
// super-administrator, who then succeeds with the same grant.
TEST_P(Accounts, NoGrantsBeyondOwnPermissions) {
  // A site administrator manages accounts but is no super-administrator
  // and lacks database.migrate.
  site->CreateAdmin("siteadm", "Site-Adm-Pw-1", {"site_admin"});
  // The role holds nothing but the permission siteadm lacks, so the refusal below depends on what
  // the role contains and not on super-administrator status.
  int64_t migrator = site->CreateRole("migrator", {"database.migrate"});
  CookieJar sa = SignedIn(port(), "siteadm", "Site-Adm-Pw-1");
  auto as_sa = [&](const std::string& m, const std::string& p, const std::string& b = "") { return Call(port(), sa, m, p, b); };

  HttpReply sup = as_sa("POST", "/api/admin/users", R"({"username":"evil","password":"Evil-Pw-123","role_codes":["super_admin"]})");
  EXPECT_EQ(sup.status, 403) << sup.body;
  HttpReply mig = as_sa("POST", "/api/admin/users",
                        R"({"username":"evil","password":"Evil-Pw-123","role_ids":[)" + std::to_string(migrator) + "]}");
  EXPECT_EQ(mig.status, 403) << mig.body;
  // The counterpart to the two refusals: same caller and same endpoint, with a role it may grant.
  // It shows that the 403s come from the roles asked for.
  HttpReply ok = as_sa("POST", "/api/admin/users", R"({"username":"ed","password":"Editor-Pw-123","role_codes":["content_editor"]})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  int64_t ed = BodyJSON(ok)["data"]["id"];
  // Nor by raising an existing account.
  EXPECT_EQ(as_sa("PATCH", "/api/admin/users/" + std::to_string(ed), R"({"role_codes":["super_admin"]})").status, 403);
  // The super-administrator's account is out of reach.
  std::string root = "/api/admin/users/" + std::to_string(site->admin_id());
  // The bodies here are valid in themselves, so a 403 cannot be mistaken for a failed input check.
  EXPECT_EQ(as_sa("POST", root + "/password", R"({"password":"Taken-Over-1"})").status, 403);
  EXPECT_EQ(as_sa("PATCH", root, R"({"status":0})").status, 403);
  EXPECT_EQ(as_sa("DELETE", root).status, 403);
  // Signing in afresh with the first password proves that none of the three refused requests
  // changed the password, disabled the account or removed it.
  CookieJar still;
  EXPECT_EQ(ApiSignIn(port(), still, "admin", InstalledSite::kAdminPassword).status, 200);
  // A super-administrator grants anything.
  EXPECT_EQ(Do("PATCH", "/api/admin/users/" + std::to_string(ed), R"({"role_codes":["super_admin"]})").status, 200);
  EXPECT_EQ(BodyJSON(Do("GET", "/api/admin/me"))["data"]["is_super_admin"], true);
}

LM_SITE_SUITE(Accounts);

}  // namespace
}  // namespace lm::test
