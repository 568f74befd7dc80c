// Lengths of account and role texts, and database failures that never show
// their text to the client, over the server on both databases.
#include <nlohmann/json.hpp>

#include "admin/accounts.h"
#include "support/site.h"
#include "core/strings.h"

namespace lm::test {
namespace {

// n characters, each of them three bytes in UTF-8: the limits count
// characters, as MariaDB's columns do.
std::string Chars(size_t n) {
  // Chars(64) is 192 bytes long, so a limit that counted bytes would refuse a name that is just
  // within 64 characters.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "名";
  return s;
}

// Each test gets a newly installed site, so accounts, roles and even a dropped table do not carry
// over to the next one.
class InputLimits : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    // The base SetUp leaves `site` null when the backend is missing, and signing in needs its
    // port.
    if (!site) return;
    jar = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  }
  HttpReply Do(const std::string& method, const std::string& path, const Json& body) {
    // An empty object becomes the text "{}", which is not empty, so Call still sends it as JSON,
    // for GET as well.
    return Call(port(), jar, method, path, json::Compact(body));
  }
  CookieJar jar;
};

// Pairs each limit with the value one above it: 65 characters are refused and 64 accepted for the
// user name, 129 and 128 for the display name. The exact message is compared, so a case cannot
// pass by being refused for another reason.
TEST_P(InputLimits, AccountTexts) {
  // The inner braces make a JSON array with one element, ["content_editor"].
  Json base = {{"password", "Strong-Pw-12"}, {"role_codes", {"content_editor"}}};
  // In the control-character case the literal is split in two because "\x01b" would be read as one
  // hexadecimal escape, not as the byte 1 followed by a letter.
  struct Case {
    const char* what;
    std::string username, display_name;
    int status;
    std::string message;
  } cases[] = {
      {"a user name of 65 characters", Chars(65), "", 400, "user name too long (at most 64 characters)"},
      {"a user name of 200,000 characters", std::string(200000, 'a'), "", 400, "user name too long (at most 64 characters)"},
      {"a display name of 129 characters", "u1", Chars(129), 400, "display name too long (at most 128 characters)"},
      // The install wizard's rule for names, here too.
      {"a user name with a blank", "a b", "", 400, kUsernameCharsRefused},
      {"a user name with a quote", "x\"y", "", 400, kUsernameCharsRefused},
      {"a user name with markup", "new<b>", "", 400, kUsernameCharsRefused},
      {"a user name with an ideographic space", "名\u3000名", "", 400, kUsernameCharsRefused},
      {"a user name with a control character", "a\x01" "b", "", 400, kUsernameCharsRefused},
      {"both at their limits", Chars(64), Chars(128), 200, "ok"},
  };
  for (const auto& c : cases) {
    Json body = base;
    body["username"] = c.username;
    body["display_name"] = c.display_name;
    HttpReply r = Do("POST", "/api/admin/users", body);
    // The reply is cut to 200 bytes to keep the failure output readable.
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.what;
  }
  auto n = site->db()->GetOnePrepared("SELECT COUNT(*) FROM lm_admins");
  // Two accounts: the installed administrator and the one created by the last case. Any refused
  // case that still wrote a row would raise the count.
  EXPECT_EQ(ToInt64(*n.value), 2);
  CookieJar long_name;
  // Signing in with all 64 characters shows that the name was stored whole. A shortened name would
  // no longer match.
  HttpReply signin = ApiSignIn(port(), long_name, Chars(64), "Strong-Pw-12");
  EXPECT_EQ(signin.status, 200) << signin.body;

  std::string item = "/api/admin/users/" + std::to_string(site->admin_id());
  // Changing an account is held to the same limit as creating one, and the query below confirms
  // that the old, empty display name was kept.
  HttpReply patch = Do("PATCH", item, Json{{"display_name", Chars(129)}});
  EXPECT_EQ(patch.status, 400) << patch.body;
  EXPECT_EQ(BodyJSON(patch)["message"], "display name too long (at most 128 characters)");
  auto shown = site->db()->GetOnePrepared("SELECT display_name FROM lm_admins WHERE id = ?", {site->admin_id()});
  EXPECT_EQ(ToString(*shown.value), "");
}

// Checks the role limits on creation and again on update. Codes use one-byte letters, while names
// and descriptions use three-byte characters.
TEST_P(InputLimits, RoleTexts) {
  struct Case {
    const char* what;
    Json body;
    int status;
    std::string message;
  } cases[] = {
      {"a code of 65 characters", {{"code", std::string(65, 'c')}, {"name", "x"}}, 400, "role code too long (at most 64 characters)"},
      {"a name of 129 characters", {{"code", "r1"}, {"name", Chars(129)}}, 400, "role name too long (at most 128 characters)"},
      {"a description of 513 characters", {{"code", "r1"}, {"name", "x"}, {"description", Chars(513)}}, 400,
       "description too long (at most 512 characters)"},
      {"all at their limits", {{"code", std::string(64, 'c')}, {"name", Chars(128)}, {"description", Chars(512)}}, 200, "ok"},
  };
  for (const auto& c : cases) {
    HttpReply r = Do("POST", "/api/admin/roles", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.what;
  }
  HttpReply made = Do("POST", "/api/admin/roles", Json{{"code", "r2"}, {"name", "R2"}});
  // Fatal on failure, since the id for the update path is read from this reply.
  ASSERT_EQ(made.status, 200) << made.body;
  std::string item = "/api/admin/roles/" + std::to_string(BodyJSON(made)["data"]["id"].get<int64_t>());
  EXPECT_EQ(BodyJSON(Do("PUT", item, Json{{"name", Chars(129)}}))["message"], "role name too long (at most 128 characters)");
  EXPECT_EQ(BodyJSON(Do("PUT", item, Json{{"name", "R2"}, {"description", Chars(513)}}))["message"],
            "description too long (at most 512 characters)");
  // Neither refused update may leave its mark, so the role still has the name it was created with.
  EXPECT_EQ(BodyJSON(Do("GET", item, Json::object()))["data"]["name"], "R2");
}

// Provokes a real database error by removing a table the member calls depend on, then expects the
// same neutral message for listing, adding and removing.
TEST_P(InputLimits, DatabaseTextsStayInside) {
  // The project is created first, so the calls name one that exists and the failure comes from the
  // missing table.
  site->CreateProject("alpha");
  // Exec returns an error value that is false on success.
  ASSERT_FALSE(site->db()->Exec("DROP TABLE lm_project_members"));
  HttpReply list = Call(port(), jar, "GET", "/api/admin/projects/alpha/members");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(BodyJSON(list)["message"], "database error");
  HttpReply add = Do("POST", "/api/admin/projects/alpha/members", Json{{"username", "admin"}});
  EXPECT_EQ(add.status, 500);
  EXPECT_EQ(BodyJSON(add)["message"], "database error");
  HttpReply remove = Call(port(), jar, "DELETE", "/api/admin/projects/alpha/members/" + std::to_string(site->admin_id()));
  EXPECT_EQ(remove.status, 500);
  EXPECT_EQ(BodyJSON(remove)["message"], "database error");
  // The detail withheld from the client must still reach the server's log, where the table name
  // identifies the failure.
  EXPECT_TRUE(site->proc()->WaitForLog("project_members"));
}

LM_SITE_SUITE(InputLimits);

}  // namespace
}  // namespace lm::test
