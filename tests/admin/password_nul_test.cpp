// Passwords holding a NUL byte, over the server: bcrypt would compare only
// the part before it, so they are never stored (the refusal names the
// character) and never match.
#include <nlohmann/json.hpp>

#include "support/site.h"
#include "core/strings.h"

namespace lm::test {
namespace {

class NulPasswords : public SiteTest {};

TEST_P(NulPasswords, RefusedWhereverSetOrChecked) {
  const std::string nul = "The password must not contain the NUL character (U+0000).";
  const std::string admin_pw = InstalledSite::kAdminPassword;
  const std::string with_nul = admin_pw + std::string(1, '\0') + "tail";
  CookieJar jar = SignedIn(port(), InstalledSite::kAdminUser, admin_pw);
  int64_t bob = site->CreateAdmin("bob", "Bob-Pw-12345", {"content_editor"});

  struct Case {
    const char* name;
    std::string method, path;
    Json body;
  } cases[] = {
      {"create", "POST", "/api/admin/users",
       {{"username", "carol"}, {"password", "Carol-Pw-1" + std::string(1, '\0')}, {"role_codes", {"content_editor"}}}},
      {"reset", "POST", "/api/admin/users/" + std::to_string(bob) + "/password", {{"password", "Bob-New-Pw" + std::string(1, '\0') + "x"}}},
      {"change own", "POST", "/api/admin/password", {{"old_password", admin_pw}, {"new_password", with_nul}}},
  };
  for (const auto& c : cases) {
    HttpReply r = Call(port(), jar, c.method, c.path, json::Compact(c.body));
    EXPECT_EQ(r.status, 400) << c.name << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], nul) << c.name;
  }
  auto n = site->db()->GetOnePrepared("SELECT COUNT(*) FROM lm_admins WHERE username = 'carol'");
  EXPECT_EQ(ToInt64(*n.value), 0);

  // The stored password followed by a NUL and more is a wrong password,
  // for signing in and as the old password of a change.
  CookieJar other;
  EXPECT_EQ(ApiSignIn(port(), other, InstalledSite::kAdminUser, with_nul).status, 401);
  EXPECT_EQ(ApiSignIn(port(), other, "bob", "Bob-Pw-12345" + std::string(1, '\0')).status, 401);
  Json change = {{"old_password", with_nul}, {"new_password", "Fresh-Password-8"}};
  HttpReply r = Call(port(), jar, "POST", "/api/admin/password", json::Compact(change));
  EXPECT_EQ(BodyJSON(r)["message"], "old password incorrect");
  EXPECT_EQ(ApiSignIn(port(), other, "bob", "Bob-Pw-12345").status, 200);
  EXPECT_EQ(ApiSignIn(port(), other, InstalledSite::kAdminUser, admin_pw).status, 200);
}

LM_SITE_SUITE(NulPasswords);

}  // namespace
}  // namespace lm::test
