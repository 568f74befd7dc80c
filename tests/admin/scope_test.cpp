// What an account manager limited to some projects may do over the
// server: grant, remove and assign only its own projects, and manage only
// accounts whose projects are all among its own and whose permissions it
// holds. A refused change writes nothing.
#include <nlohmann/json.hpp>

#include "support/site.h"
#include "core/strings.h"

namespace lm::test {
namespace {

// Builds a small site around alice, an account manager whose only project is alpha, and checks
// which accounts and memberships she can change. Requests go out with her cookies through AsAlice.
// The outcome is then read from the tables by State and Projects, so a refusal that had still
// written something would be noticed. SetUp makes projects and roles first, then the accounts that
// use them, then the memberships, and signs alice in last.
class Scope : public SiteTest {
 protected:
  // The accounts differ in how their projects relate to alice's: carol is in alpha only, bob in
  // beta only and dave in both. Erin is alice's equal, with the same role and project.
  void SetUp() override {
    SiteTest::SetUp();
    if (!site) return;
    alpha = site->CreateProject("alpha");
    beta = site->CreateProject("beta");
    // Leaves out projects.scope_all, so holders of this role can hand out only the projects they
    // belong to.
    site->CreateRole("acct_mgr", {"dashboard.view", "users.read", "users.write"});
    site->CreateRole("viewer", {"dashboard.view"});
    alice = site->CreateAdmin("alice", "Alice-Pw-123", {"acct_mgr"});
    erin = site->CreateAdmin("erin", "Erin-Pw-1234", {"acct_mgr"});
    bob = site->CreateAdmin("bob", "Bob-Pw-12345", {"viewer"});
    carol = site->CreateAdmin("carol", "Carol-Pw-123", {"viewer"});
    dave = site->CreateAdmin("dave", "Dave-Pw-1234", {"viewer"});
    site->AddMember(alice, alpha);
    site->AddMember(erin, alpha);
    site->AddMember(bob, beta);
    site->AddMember(carol, alpha);
    site->AddMember(dave, alpha);
    site->AddMember(dave, beta);
    // Puts the super-administrator inside alice's project, so its projects alone would not keep
    // her away; the permissions she lacks have to.
    site->AddMember(site->admin_id(), alpha);
    jar = SignedIn(port(), "alice", "Alice-Pw-123");
  }
  HttpReply AsAlice(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(port(), jar, method, path, body);
  }
  // Sorted by slug, so the result can be compared as text: "alpha,beta" for dave, and an empty
  // string for an account without projects.
  std::string Projects(int64_t id) {
    auto rows = site->db()->GetAllPrepared(
        "SELECT p.slug AS slug FROM lm_project_members m JOIN lm_projects p ON p.id = m.project_id "
        "WHERE m.admin_id = ? ORDER BY p.slug",
        {id});
    std::vector<std::string> out;
    for (const Row& r : rows.value) out.push_back(ToString(r, "slug"));
    return Join(out, ",");
  }
  // Everything a refused request could have changed about an account.
  std::string State(int64_t id) {
    // The password hash is part of the snapshot, so a reset shows although the password itself
    // can't be read. Bob's snapshot ends in "|1|beta" for one role and one project.
    auto row = site->db()->GetRowPrepared(
        "SELECT username, display_name, status, password_hash FROM lm_admins WHERE id = ?", {id});
    // Live snapshots contain bars, so a deleted account can't compare equal to its earlier state.
    if (!row.value) return "gone";
    auto roles = site->db()->GetOnePrepared("SELECT COUNT(*) FROM lm_admin_roles WHERE admin_id = ?", {id});
    return ToString(*row.value, "username") + "|" + ToString(*row.value, "display_name") + "|" +
           std::to_string(ToInt64(*row.value, "status")) + "|" + ToString(*row.value, "password_hash") + "|" +
           std::to_string(ToInt64(*roles.value)) + "|" + Projects(id);
  }
  // User(7, "/password") gives "/api/admin/users/7/password"; without the second argument it is
  // the path of the account itself.
  static std::string User(int64_t id, const std::string& rest = "") {
    return "/api/admin/users/" + std::to_string(id) + rest;
  }

  int64_t alpha = 0, beta = 0;
  int64_t alice = 0, erin = 0, bob = 0, carol = 0, dave = 0;
  CookieJar jar;
};

TEST_P(Scope, RefusedChangesWriteNothing) {
  const int64_t root = site->admin_id();
  // A membership can be changed from the account's side and from the project's side, and the rows
  // try both. Dave is refused although he shares alpha, because he is in beta as well. The two
  // "edit then" rows join a display name alice could change with a part she may not, so a partial
  // save would leave "Erin E" in the snapshot.
  struct Case {
    const char* what;
    std::string method, path, body;
    int64_t account;  // whose state must stay as it was
  } cases[] = {
      {"add itself to beta", "PUT", User(alice, "/projects"), R"({"project_slugs":["alpha","beta"]})", alice},
      {"join beta from the project side", "POST", "/api/admin/projects/beta/members",
       R"({"admin_id":)" + std::to_string(alice) + "}", alice},
      {"join beta by name", "POST", "/api/admin/projects/beta/members", R"({"username":"alice"})", alice},
      {"reset a beta-only member", "POST", User(bob, "/password"), R"({"password":"Taken-Over-1"})", bob},
      {"disable a beta-only member", "PATCH", User(bob), R"({"status":0})", bob},
      {"delete a beta-only member", "DELETE", User(bob), "", bob},
      {"remove a beta-only member from beta", "DELETE", "/api/admin/projects/beta/members/" + std::to_string(bob), "", bob},
      {"edit a member of alpha and beta", "PATCH", User(dave), R"({"display_name":"Dave D"})", dave},
      {"move an alpha member to beta", "PUT", User(carol, "/projects"), R"({"project_slugs":["beta"]})", carol},
      {"add an alpha member to beta", "POST", "/api/admin/projects/beta/members",
       R"({"admin_id":)" + std::to_string(carol) + "}", carol},
      {"edit then raise past its grants", "PATCH", User(erin), R"({"display_name":"Erin E","role_codes":["super_admin"]})", erin},
      {"edit then assign beta", "PATCH", User(erin), R"({"display_name":"Erin E","project_slugs":["alpha","beta"]})", erin},
      {"the super-administrator's memberships", "PUT", User(root, "/projects"), R"({"project_slugs":[]})", root},
      {"the super-administrator out of alpha", "DELETE", "/api/admin/projects/alpha/members/" + std::to_string(root), "", root},
  };
  for (const auto& c : cases) {
    // Taken anew for each row, so a change let through by one row doesn't make the following ones
    // fail too.
    std::string before = State(c.account);
    HttpReply r = AsAlice(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 403) << c.what << ": " << r.body;
    EXPECT_EQ(State(c.account), before) << c.what;
  }
  HttpReply create = AsAlice("POST", "/api/admin/users",
                             R"({"username":"mallory","password":"Mallory-Pw-1","role_codes":["viewer"],"project_slugs":["beta"]})");
  EXPECT_EQ(create.status, 403) << create.body;
  // A refused creation has no account to take a snapshot of, so the user name is counted instead.
  auto n = site->db()->GetOnePrepared("SELECT COUNT(*) FROM lm_admins WHERE username = 'mallory'");
  EXPECT_EQ(ToInt64(*n.value), 0);
  // The old password of the beta-only member still signs in.
  CookieJar bobjar;
  EXPECT_EQ(ApiSignIn(port(), bobjar, "bob", "Bob-Pw-12345").status, 200);
}

// The steps on carol follow one another: each one leaves the memberships that the next starts
// from.
TEST_P(Scope, OwnProjectsStayManageable) {
  // An account of alpha only: edited, moved within alpha, removed and added back.
  HttpReply edit = AsAlice("PATCH", User(carol), R"({"display_name":"Carol C"})");
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(BodyJSON(edit)["data"]["display_name"], "Carol C");
  EXPECT_EQ(AsAlice("DELETE", "/api/admin/projects/alpha/members/" + std::to_string(carol)).status, 200);
  // Carol now has no project at all. Alice can still add her back, since nothing of hers lies
  // outside alpha.
  EXPECT_EQ(Projects(carol), "");
  HttpReply add = AsAlice("POST", "/api/admin/projects/alpha/members", R"({"username":"carol"})");
  EXPECT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(Projects(carol), "alpha");
  // Empties and refills the list from the account's side, the counterpart of the DELETE and POST
  // above.
  EXPECT_EQ(AsAlice("PUT", User(carol, "/projects"), R"({"project_slugs":[]})").status, 200);
  EXPECT_EQ(AsAlice("PUT", User(carol, "/projects"), R"({"project_slugs":["alpha"]})").status, 200);
  EXPECT_EQ(Projects(carol), "alpha");
  // The same kind of request is refused for bob in the other test; here all of carol's projects
  // are alice's too.
  EXPECT_EQ(AsAlice("POST", User(carol, "/password"), R"({"password":"Carol-New-Pw-9"})").status, 200);
  // It may leave its own project, and create accounts in it.
  HttpReply made = AsAlice("POST", "/api/admin/users",
                           R"({"username":"frank","password":"Frank-Pw-123","role_codes":["viewer"],"project_slugs":["alpha"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(BodyJSON(made)["data"]["project_slugs"], Json::array({"alpha"}));

  // With "projects.scope_all" every project may be handed out.
  site->CreateRole("all_mgr", {"dashboard.view", "users.read", "users.write", "projects.scope_all"});
  // Gina is a member of no project, so whatever she hands out rests on projects.scope_all.
  int64_t gina = site->CreateAdmin("gina", "Gina-Pw-1234", {"all_mgr"});
  CookieJar g = SignedIn(port(), "gina", "Gina-Pw-1234");
  EXPECT_EQ(Call(port(), g, "PUT", User(gina, "/projects"), R"({"project_slugs":["beta"]})").status, 200);
  // By now gina belongs to beta only, and can still add someone to alpha.
  EXPECT_EQ(Call(port(), g, "POST", "/api/admin/projects/alpha/members", R"({"username":"bob"})").status, 200);
  // Beta comes from SetUp and alpha from the request above; adding a member doesn't replace
  // earlier memberships.
  EXPECT_EQ(Projects(bob), "alpha,beta");
}

TEST_P(Scope, EveryCheckComesBeforeAnyWrite) {
  // The super-administrator's own refused updates leave its row alone too.
  CookieJar root = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  const int64_t id = site->admin_id();
  // Every body opens with a valid display name and goes on with something refused. Written too
  // early, "Boss" would show in the snapshot. Giving up its own status or super_admin role is a
  // conflict, 409; an unknown role or an empty role list is a bad request, 400.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"display_name":"Boss","status":0})", 409},
      {R"({"display_name":"Boss","role_codes":["site_admin"]})", 409},
      {R"({"display_name":"Boss","role_codes":["nope"]})", 400},
      {R"({"display_name":"Boss","role_codes":[]})", 400},
  };
  for (const auto& c : cases) {
    std::string before = State(id);
    HttpReply r = Call(port(), root, "PATCH", User(id), c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    // The status alone wouldn't show whether the name had been saved before the refusal.
    EXPECT_EQ(State(id), before) << c.body;
  }
}

LM_SITE_SUITE(Scope);

}  // namespace
}  // namespace lm::test
