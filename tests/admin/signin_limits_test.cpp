// Failed sign-ins limited per client address and per name from an address
// (a name's count over every address only slows), and sessions that end
// when a password changes or an account is disabled, over the server.
#include <nlohmann/json.hpp>

#include "support/site.h"
#include "core/strings.h"
#include "core/timeutil.h"

namespace lm::test {
namespace {

std::string TodayLog(const InstalledSite& site) {
  return site.dir().Read("cache/admin_log/" + timeutil::FormatLocal(timeutil::NowUnix(), "%Y-%m-%d") + ".log");
}

class SignInLimits : public SiteTest {
 protected:
  void SetUp() override {
    SiteOptions o;
    // Every attempt fetches its captcha from the test's own address.
    o.extra_config = R"({"client_limits": {"captchas": 5000}})";
    StartSite(o);
  }
  // A JSON sign-in from the given client address (the test client is a
  // trusted proxy, so X-Forwarded-For names the client).
  HttpReply From(const std::string& ip, const std::string& user, const std::string& password) {
    Json body = {{"username", user}, {"password", password}, {"captcha", kCaptchaCode}, {"captcha_key", FreshCaptchaKey(port())}};
    return PostJSON(port(), "/api/admin/login", json::Compact(body), {{"X-Forwarded-For", ip}});
  }
  static void ExpectWait(const HttpReply& r, int64_t most) {
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_TRUE(r.Headers("set-cookie").empty());
    int64_t retry = LeadingInt64(r.Header("retry-after"));
    EXPECT_GE(retry, 1) << r.Header("retry-after");
    EXPECT_LE(retry, most) << r.Header("retry-after");
    EXPECT_EQ(BodyJSON(r)["message"], "Too many failed sign-ins. Please try again later.");
  }
};

TEST_P(SignInLimits, TenFailuresHoldTheAddressBack) {
  site->CreateAdmin("bob", "Bob-Pw-12345", {"content_editor"});
  for (int i = 0; i < 10; ++i) ASSERT_EQ(From("203.0.113.5", "admin", "wrong-" + std::to_string(i)).status, 401) << i;
  // The right password no longer helps from this address, for any name.
  ExpectWait(From("203.0.113.5", "admin", InstalledSite::kAdminPassword), 900);
  ExpectWait(From("203.0.113.5", "bob", "Bob-Pw-12345"), 900);
  // Other addresses are not held back, for that name or another.
  EXPECT_EQ(From("203.0.113.6", "admin", InstalledSite::kAdminPassword).status, 200);
  EXPECT_EQ(From("203.0.113.7", "bob", "Bob-Pw-12345").status, 200);
  // The sign-in page's script requests get the same answer.
  std::string form = "username=admin&password=" + std::string(InstalledSite::kAdminPassword) + "&captcha=" + kCaptchaCode +
                     "&captcha_key=" + FreshCaptchaKey(port());
  HttpReply page = PostForm(port(), "/admin/login", form, {{"X-Requested-With", "XMLHttpRequest"}, {"X-Forwarded-For", "203.0.113.5"}});
  EXPECT_EQ(page.status, 429) << page.body;
  EXPECT_EQ(BodyJSON(page)["success"], false);
  EXPECT_NE(page.Header("retry-after"), "");

  // Each failure is recorded under the name that was tried.
  size_t failed = 0;
  for (const std::string& line : Split(TodayLog(*site), "\n"))
    if (Contains(line, "\"act\":\"login_failed\"") && Contains(line, "\"username\":\"admin\"")) ++failed;
  EXPECT_EQ(failed, 10u);
}

TEST_P(SignInLimits, GuessesFromManyAddressesNeverLockTheOwnerOut) {
  // Ten wrong passwords from each of ten addresses.
  for (int a = 1; a <= 10; ++a)
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(From("198.51.100." + std::to_string(a), "admin", "wrong-" + std::to_string(i)).status, 401) << a << " " << i;
  // The right password from an eleventh address signs in.
  EXPECT_EQ(From("198.51.100.11", "admin", InstalledSite::kAdminPassword).status, 200);
  // An eleventh wrong password from one of the ten waits.
  ExpectWait(From("198.51.100.3", "admin", "wrong-10"), 900);
  // With that many failures on the name, an address that failed on it
  // itself is slowed after one failure; one without failures of its own
  // is not.
  EXPECT_EQ(From("198.51.100.20", "admin", "wrong").status, 401);
  ExpectWait(From("198.51.100.20", "admin", InstalledSite::kAdminPassword), 60);
  EXPECT_EQ(From("198.51.100.21", "admin", InstalledSite::kAdminPassword).status, 200);
  // Other names are not slowed.
  site->CreateAdmin("bob", "Bob-Pw-12345", {"content_editor"});
  EXPECT_EQ(From("198.51.100.20", "bob", "wrong").status, 401);
  EXPECT_EQ(From("198.51.100.20", "bob", "Bob-Pw-12345").status, 200);
}

LM_SITE_SUITE(SignInLimits);

// A small captcha store, so that a few dozen codes fill it.
class CaptchaShares : public SiteTest {
 protected:
  void SetUp() override {
    SiteOptions o;
    o.env["LUMERET_TEST_CAPTCHA_STORE_MAX"] = "40";
    StartSite(o);
  }
};

TEST_P(CaptchaShares, ManyAddressesCannotPushOutTheSignInCode) {
  std::string key = CaptchaKeyOf(Get(port(), "/admin/login", {{"X-Forwarded-For", "198.51.100.7"}}).body);
  ASSERT_FALSE(key.empty());
  // Meanwhile twelve addresses fetch five codes each: more than the store holds.
  for (int a = 1; a <= 12; ++a)
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(Get(port(), "/api/captcha", {{"X-Forwarded-For", "203.0.113." + std::to_string(a)}}).status, 200) << a;
  Json body = {{"username", InstalledSite::kAdminUser}, {"password", InstalledSite::kAdminPassword}, {"captcha", kCaptchaCode},
               {"captcha_key", key}};
  HttpReply r = PostJSON(port(), "/api/admin/login", json::Compact(body), {{"X-Forwarded-For", "198.51.100.7"}});
  EXPECT_EQ(r.status, 200) << r.body;
}

INSTANTIATE_TEST_SUITE_P(SQLite, CaptchaShares, testing::Values(Backend::kSQLite), BackendName);

class SessionEnds : public SiteTest {};

TEST_P(SessionEnds, PasswordChangeKeepsOnlyTheChangersSession) {
  CookieJar mine = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  CookieJar other = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  HttpReply pw = Call(port(), mine, "POST", "/api/admin/password",
                      R"({"old_password":"Lumeret-Test-Pw-42","new_password":"Another-Pw-77"})");
  ASSERT_EQ(pw.status, 200) << pw.body;
  EXPECT_EQ(pw.Headers("set-cookie").size(), 3u);
  mine.Absorb(pw);
  EXPECT_EQ(Call(port(), mine, "GET", "/api/admin/me").status, 200);
  EXPECT_EQ(Call(port(), other, "GET", "/api/admin/me").status, 401);
  // A fresh sign-in with the new password works as before.
  SignedIn(port(), InstalledSite::kAdminUser, "Another-Pw-77");
  EXPECT_EQ(Call(port(), mine, "GET", "/api/admin/me").status, 200);
}

TEST_P(SessionEnds, ResetAndDisableEndTheAccountsSessions) {
  CookieJar root = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  int64_t bob = site->CreateAdmin("bob", "Bob-Pw-12345", {"content_editor"});
  int64_t carol = site->CreateAdmin("carol", "Carol-Pw-123", {"content_editor"});
  CookieJar b = SignedIn(port(), "bob", "Bob-Pw-12345");
  CookieJar c = SignedIn(port(), "carol", "Carol-Pw-123");
  // A single-sign-on ticket taken before the reset signs nobody in after it.
  HttpReply ticket = Call(port(), b, "POST", "/api/admin/web-sso", R"({"next":"/admin"})");
  ASSERT_EQ(ticket.status, 200) << ticket.body;

  ASSERT_EQ(Call(port(), root, "POST", "/api/admin/users/" + std::to_string(bob) + "/password",
                 R"({"password":"Bob-New-Pw-9"})").status, 200);
  EXPECT_EQ(Call(port(), b, "GET", "/api/admin/me").status, 401);
  HttpReply sso = Get(port(), BodyJSON(ticket)["data"]["path"]);
  EXPECT_EQ(sso.status, 302);
  EXPECT_EQ(sso.Header("location"), "/admin/login");
  SignedIn(port(), "bob", "Bob-New-Pw-9");

  // Disabled and enabled again: the old session stays ended.
  std::string item = "/api/admin/users/" + std::to_string(carol);
  ASSERT_EQ(Call(port(), root, "PATCH", item, R"({"status":0})").status, 200);
  EXPECT_EQ(Call(port(), c, "GET", "/api/admin/me").status, 401);
  ASSERT_EQ(Call(port(), root, "PATCH", item, R"({"status":1})").status, 200);
  EXPECT_EQ(Call(port(), c, "GET", "/api/admin/me").status, 401);
  // Other edits leave sessions alone.
  CookieJar c2 = SignedIn(port(), "carol", "Carol-Pw-123");
  ASSERT_EQ(Call(port(), root, "PATCH", item, R"({"display_name":"Carol C","status":1})").status, 200);
  EXPECT_EQ(Call(port(), c2, "GET", "/api/admin/me").status, 200);
  EXPECT_EQ(Call(port(), root, "GET", "/api/admin/me").status, 200);
}

LM_SITE_SUITE(SessionEnds);

}  // namespace
}  // namespace lm::test
