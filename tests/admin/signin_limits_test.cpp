// Failed sign-ins limited per client address and per user name, and
// sessions that end when a password changes or an account is disabled,
// over the server.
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
  // A JSON sign-in from the given client address (the test client is a
  // trusted proxy, so X-Forwarded-For names the client).
  HttpReply From(const std::string& ip, const std::string& user, const std::string& password) {
    Json body = {{"username", user}, {"password", password}, {"captcha", kCaptchaCode}, {"captcha_key", FreshCaptchaKey(port())}};
    return PostJSON(port(), "/api/admin/login", json::Compact(body), {{"X-Forwarded-For", ip}});
  }
};

TEST_P(SignInLimits, TenFailuresThenWait) {
  site->CreateAdmin("bob", "Bob-Pw-12345", {"content_editor"});
  for (int i = 0; i < 10; ++i) ASSERT_EQ(From("203.0.113.5", "admin", "wrong-" + std::to_string(i)).status, 401) << i;
  // The right password no longer helps, from this address or another one.
  for (const char* ip : {"203.0.113.5", "203.0.113.6"}) {
    HttpReply r = From(ip, "admin", InstalledSite::kAdminPassword);
    EXPECT_EQ(r.status, 429) << ip << " " << r.body;
    EXPECT_TRUE(r.Headers("set-cookie").empty()) << ip;
    int64_t retry = LeadingInt64(r.Header("retry-after"));
    EXPECT_GE(retry, 1) << r.Header("retry-after");
    EXPECT_LE(retry, 900);
    EXPECT_EQ(BodyJSON(r)["message"], "Too many failed sign-ins. Please try again later.");
  }
  // The address is limited for every name; other addresses and names are not.
  EXPECT_EQ(From("203.0.113.5", "bob", "Bob-Pw-12345").status, 429);
  EXPECT_EQ(From("203.0.113.7", "bob", "Bob-Pw-12345").status, 200);
  // The sign-in page's script requests get the same answer.
  std::string form = "username=admin&password=" + std::string(InstalledSite::kAdminPassword) + "&captcha=" + kCaptchaCode +
                     "&captcha_key=" + FreshCaptchaKey(port());
  HttpReply page = PostForm(port(), "/admin/login", form, {{"X-Requested-With", "XMLHttpRequest"}, {"X-Forwarded-For", "198.51.100.1"}});
  EXPECT_EQ(page.status, 429) << page.body;
  EXPECT_EQ(BodyJSON(page)["success"], false);
  EXPECT_NE(page.Header("retry-after"), "");

  // Each failure is recorded under the name that was tried.
  size_t failed = 0;
  for (const std::string& line : Split(TodayLog(*site), "\n"))
    if (Contains(line, "\"act\":\"login_failed\"") && Contains(line, "\"username\":\"admin\"")) ++failed;
  EXPECT_EQ(failed, 10u);
}

TEST_P(SignInLimits, ASuccessClearsTheAccountsCount) {
  site->CreateAdmin("carol", "Carol-Pw-123", {"content_editor"});
  // From many addresses, so that no address reaches its own limit.
  int n = 0;
  auto fail = [&] { return From("192.0.2." + std::to_string(++n), "carol", "wrong").status; };
  for (int i = 0; i < 9; ++i) ASSERT_EQ(fail(), 401);
  ASSERT_EQ(From("192.0.2.200", "carol", "Carol-Pw-123").status, 200);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(fail(), 401);
  EXPECT_EQ(From("192.0.2.201", "carol", "Carol-Pw-123").status, 200);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(fail(), 401);
  EXPECT_EQ(From("192.0.2.202", "carol", "Carol-Pw-123").status, 429);
}

INSTANTIATE_TEST_SUITE_P(SQLite, SignInLimits, testing::Values(Backend::kSQLite), BackendName);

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
