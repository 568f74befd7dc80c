// Sessions over the real server: the cookie trio, what the token check
// accepts and refuses, the 401/302/403 answers of the guards, and signing
// in and out.
#include <nlohmann/json.hpp>

#include "support/site.h"
#include "core/crypto.h"
#include "core/strings.h"
#include "core/timeutil.h"

namespace lm::test {
namespace {

// Tests sessions from both ends: with tokens put together here and with cookies handed out by a
// real sign-in. Sign computes the signature by itself, as HMAC-SHA256 in hex over
// "id|name|expiry", and a token is that signature, a dot and the expiry. CookieHeader sends such
// tokens in any combination, while CookieJar holds what the server set. Some tests change the
// account's row between two requests to see whether the same cookies still work. The last suite
// starts the site with a placeholder secret, where even the right password is refused.
std::string Sign(const std::string& secret, int64_t id, const std::string& name, int64_t exp) {
  return crypto::HMACSHA256Hex(secret, std::to_string(id) + "|" + name + "|" + std::to_string(exp));
}

// Puts the values in as they are, without encoding, so it suits plain names only. Id, name and
// token are separate so that they can contradict each other.
std::vector<std::pair<std::string, std::string>> CookieHeader(const std::string& uid, const std::string& uname,
                                                              const std::string& token) {
  return {{"Cookie", "lm_uid=" + uid + "; lm_uname=" + uname + "; lm_token=" + token}};
}

using Sessions = SiteTest;

TEST_P(Sessions, TokenChecks) {
  // Has to be the secret the site was started with, or the valid rows fail as well.
  const std::string secret = SiteOptions{}.token_secret;
  const int64_t id = site->admin_id();
  const std::string uid = std::to_string(id);
  const int64_t now = timeutil::NowUnix();
  const int64_t later = now + 3600;
  // Each refused row spoils one thing in an otherwise valid set of cookies. For "other name" the
  // cookie says root while the signature covers admin; for "upper-case hex" the digits stand for
  // the same bytes, but the text is compared exactly. Two parts are the form for a session
  // generation of 0; SessionCookie in signed_in_once_test.cpp adds a third part only above that.
  struct Case {
    const char* what;
    std::string uid, uname, token;
    int want;
  } cases[] = {
      {"valid", uid, "admin", Sign(secret, id, "admin", later) + "." + std::to_string(later), 200},
      {"expiry next second", uid, "admin", Sign(secret, id, "admin", now + 1) + "." + std::to_string(now + 1), 200},
      {"expired a second ago", uid, "admin", Sign(secret, id, "admin", now - 1) + "." + std::to_string(now - 1), 401},
      {"two dots", uid, "admin", Sign(secret, id, "admin", later) + "." + std::to_string(later) + ".x", 401},
      {"no dot", uid, "admin", Sign(secret, id, "admin", later), 401},
      {"other name", uid, "root", Sign(secret, id, "admin", later) + "." + std::to_string(later), 401},
      {"other id", "999", "admin", Sign(secret, id, "admin", later) + "." + std::to_string(later), 401},
      {"wrong secret", uid, "admin", Sign("other", id, "admin", later) + "." + std::to_string(later), 401},
      {"upper-case hex", uid, "admin", ToUpperASCII(Sign(secret, id, "admin", later)) + "." + std::to_string(later), 401},
      {"expiry not a number", uid, "admin", Sign(secret, id, "admin", later) + ".soon", 401},
  };
  for (const auto& c : cases) {
    HttpReply r = Get(port(), "/api/admin/me", CookieHeader(c.uid, c.uname, c.token));
    EXPECT_EQ(r.status, c.want) << c.what << ": " << r.body;
  }
  // Without all three cookies there is no session.
  HttpReply partial = Get(port(), "/api/admin/me", {{"Cookie", "lm_uid=" + uid + "; lm_uname=admin"}});
  EXPECT_EQ(partial.status, 401);
}

TEST_P(Sessions, RowChangesEndSessionsButPasswordChangesDoNot) {
  CookieJar jar = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  ASSERT_EQ(Call(port(), jar, "GET", "/api/admin/me").status, 200);
  // A new password keeps the session.
  HttpReply pw = Call(port(), jar, "POST", "/api/admin/password",
                      R"({"old_password":"Lumeret-Test-Pw-42","new_password":"Another-Pw-77"})");
  ASSERT_EQ(pw.status, 200) << pw.body;
  EXPECT_EQ(BodyJSON(pw)["message"], "password updated");
  // Its cookies are signed afresh, as a browser keeps them.
  jar.Absorb(pw);
  EXPECT_EQ(Call(port(), jar, "GET", "/api/admin/me").status, 200);

  // The cookies are well within their lifetime and correctly signed, so the refusal comes from the
  // row.
  ASSERT_FALSE(site->db()->Exec("UPDATE lm_admins SET status = 0 WHERE id = ?", {site->admin_id()}));
  EXPECT_EQ(Call(port(), jar, "GET", "/api/admin/me").status, 401);
  // Status goes back to 1 in the same statement, which leaves the new name as the only reason for
  // the 401.
  ASSERT_FALSE(site->db()->Exec("UPDATE lm_admins SET status = 1, username = 'renamed' WHERE id = ?", {site->admin_id()}));
  EXPECT_EQ(Call(port(), jar, "GET", "/api/admin/me").status, 401);
}

TEST_P(Sessions, CookieTrioAndItsAttributes) {
  // Read before signing in, as the lower bound for the expiry checked below.
  int64_t before = timeutil::NowUnix();
  CookieJar jar;
  HttpReply r = ApiSignIn(port(), jar, InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> lines = r.Headers("set-cookie");
  // The checks below take the lines by position: id, name, token.
  ASSERT_EQ(lines.size(), 3u);
  // The closing semicolon is part of the comparison, so an id of 1 doesn't match a cookie for 10.
  EXPECT_TRUE(StartsWith(lines[0], "lm_uid=" + std::to_string(site->admin_id()) + ";"));
  EXPECT_TRUE(StartsWith(lines[1], "lm_uname=admin;"));
  EXPECT_TRUE(StartsWith(lines[2], "lm_token="));
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("; Path=/"), std::string::npos) << line;
    EXPECT_NE(line.find("; Max-Age=86400"), std::string::npos) << line;
    EXPECT_NE(line.find("; HttpOnly"), std::string::npos) << line;
    EXPECT_NE(line.find("; SameSite=Lax"), std::string::npos) << line;
    // This sign-in came over plain HTTP, where a browser would not send a Secure cookie back.
    EXPECT_EQ(line.find("Secure"), std::string::npos) << line;
    EXPECT_EQ(line.find("Expires"), std::string::npos) << line;
    EXPECT_EQ(line.find("Domain"), std::string::npos) << line;
  }
  std::string token = *jar.Get("lm_token");
  std::vector<std::string> parts = Split(token, ".");
  // Two parts, since the account has not signed out before; a third would carry a session
  // generation above 0.
  ASSERT_EQ(parts.size(), 2u);
  // SHA-256 gives 32 bytes, which are 64 hex digits.
  EXPECT_EQ(parts[0].size(), 64u);
  int64_t exp = LeadingInt64(parts[1]);
  // The server read its clock somewhere between the two readings here, so the expiry is checked
  // against a range; an exact value would fail when the second changes.
  EXPECT_GE(exp, before + 86400);
  EXPECT_LE(exp, timeutil::NowUnix() + 86400);

  // Behind a proxy that says HTTPS (in any case) the cookies are Secure.
  HttpCall call;
  // The request is put together by hand because it needs an additional header. The header value
  // has spaces and capitals, so it has to be trimmed and compared without regard to case.
  call.method = "POST";
  call.path = "/api/admin/login";
  call.content_type = "application/json";
  call.headers = {{"X-Forwarded-Proto", " HTTPS "}};
  call.body = json::Compact(Json{{"username", "admin"}, {"password", InstalledSite::kAdminPassword},
                                 {"captcha", kCaptchaCode}, {"captcha_key", FreshCaptchaKey(port())}});
  HttpReply secure = Http(port(), call);
  ASSERT_EQ(secure.status, 200) << secure.body;
  for (const std::string& line : secure.Headers("set-cookie")) EXPECT_NE(line.find("; Secure"), std::string::npos) << line;
}

TEST_P(Sessions, GuardsAnswerByPathKind) {
  HttpReply api = Get(port(), "/api/admin/users");
  EXPECT_EQ(api.status, 401);
  // The whole body is compared, including the order of the keys and the newline at the end.
  EXPECT_EQ(api.body, "{\"success\":false,\"error_code\":401,\"message\":\"unauthorized\"}\n");
  HttpReply page = Get(port(), "/admin/projects");
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.Header("location"), "/admin/login");

  // Signed in without the permission: JSON 403 under /api/, the HTML page elsewhere.
  site->CreateAdmin("viewer", "Viewer-Pw-123", {"project_member"});
  CookieJar jar = SignedIn(port(), "viewer", "Viewer-Pw-123");
  HttpReply api403 = Call(port(), jar, "GET", "/api/admin/users");
  EXPECT_EQ(api403.status, 403);
  EXPECT_EQ(BodyJSON(api403)["message"], "forbidden");
  // The language is asked for in lower case, and the page has to declare it as zh-CN.
  HttpReply html = Call(port(), jar, "GET", "/admin/users?lang=zh-cn");
  EXPECT_EQ(html.status, 403);
  EXPECT_EQ(html.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(html.body.find("<html lang=\"zh-CN\">"), std::string::npos) << html.body;
  EXPECT_NE(html.body.find("<h1>403</h1>"), std::string::npos);
  EXPECT_NE(html.body.find("你没有权限打开此页面。"), std::string::npos);
  EXPECT_NE(html.body.find("<a href=\"/admin\">返回仪表盘</a>"), std::string::npos);
}

TEST_P(Sessions, AnyUserNameSurvivesTheCookie) {
  // A raw semicolon would end the cookie value early, and quotes, commas, spaces and non-ASCII
  // letters don't belong in one either, so the name has to be encoded on the way out and decoded
  // on the way back.
  const std::string name = "Ann \"A\"; Lee,名";
  site->CreateAdmin(name, "Strange-Pw-123", {"super_admin"});
  CookieJar jar = SignedIn(port(), name, "Strange-Pw-123");
  HttpReply me = Call(port(), jar, "GET", "/api/admin/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(BodyJSON(me)["data"]["username"], name);
}

TEST_P(Sessions, UserNamesCompareExactly) {
  // Both databases compare user names exactly (MariaDB through the binary
  // collation of admins.username): another case is another name.
  CookieJar jar;
  HttpReply r = ApiSignIn(port(), jar, "ADMIN", InstalledSite::kAdminPassword);
  // The password is the right one, so only the case of the name can cause the refusal.
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_FALSE(jar.Get("lm_token").has_value());
}

TEST_P(Sessions, SignOutEndsTheSessionOnTheServer) {
  // Both paths end the session and differ only in the reply. The second round starts with a new
  // sign-in, which has to work after the first round's sign-out.
  for (const char* path : {"/api/admin/logout", "/admin/logout"}) {
    CookieJar jar = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
    // What someone who copied the cookies would still hold.
    CookieJar copied = jar;
    // A link or an image on another page signs nobody out.
    HttpReply get = Call(port(), jar, "GET", path);
    EXPECT_EQ(get.status, 405) << path;
    // A refused request must not clear the cookies either, or a mere link would still sign the
    // browser out.
    EXPECT_TRUE(get.Headers("set-cookie").empty()) << path;
    EXPECT_EQ(Call(port(), jar, "GET", "/api/admin/me").status, 200) << path;
    // Nor does a form posted from another site.
    HttpReply foreign = Call(port(), jar, "POST", path, "", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403) << path;
    EXPECT_EQ(Call(port(), jar, "GET", "/api/admin/me").status, 200) << path;

    HttpReply out = Call(port(), jar, "POST", path);
    if (StartsWith(path, "/api/")) {
      EXPECT_EQ(out.status, 200);
      EXPECT_EQ(out.body, "{\"success\":true,\"message\":\"ok\"}\n");
    } else {
      EXPECT_EQ(out.status, 302);
      EXPECT_EQ(out.Header("location"), "/admin/login");
    }
    // A browser drops a cookie only when the path matches the one it was set with, so Path=/ has
    // to be repeated here.
    for (const char* c : {"lm_uid", "lm_uname", "lm_token"})
      EXPECT_EQ(SetCookieLine(out, c), std::string(c) + "=; Path=/; Max-Age=0") << path;
    jar.Absorb(out);
    EXPECT_FALSE(jar.Get("lm_token").has_value());
    // The token itself is refused from now on, long before its expiry.
    EXPECT_EQ(Call(port(), copied, "GET", "/api/admin/me").status, 401) << path;
    // The copied jar never absorbed the sign-out reply and still sends all three cookies; the page
    // guard answers it with the redirect to the sign-in page.
    EXPECT_EQ(Call(port(), copied, "GET", "/admin").status, 302) << path;
  }
  // Signing out ends the account's other sessions too; a new sign-in works.
  CookieJar phone = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  // A second sign-in leaves the first session alone; it is the sign-out from desk that ends phone,
  // because it counts for the whole account.
  CookieJar desk = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  ASSERT_EQ(Call(port(), desk, "POST", "/api/admin/logout").status, 200);
  EXPECT_EQ(Call(port(), phone, "GET", "/api/admin/me").status, 401);
  CookieJar again = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  EXPECT_EQ(Call(port(), again, "GET", "/api/admin/me").status, 200);
  // Also without a session.
  EXPECT_EQ(Call(port(), CookieJar(), "POST", "/api/admin/logout").status, 200);
  // Signing out without a session gets the usual reply and not a 401, so repeating it does no
  // harm.
  EXPECT_EQ(Call(port(), CookieJar(), "POST", "/admin/logout").status, 302);
}

LM_SITE_SUITE(Sessions);

// With the built-in placeholder as the token secret nobody signs in.
class PlaceholderSecret : public SiteTest {
 protected:
  // Takes the place of the base SetUp and doesn't call it, since the secret has to be in the
  // options before the site starts.
  void SetUp() override {
    SiteOptions o;
    o.token_secret = "unset_token_value";
    StartSite(o);
  }
};

TEST_P(PlaceholderSecret, CorrectCredentialsAreRefused) {
  CookieJar jar;
  HttpReply r = ApiSignIn(port(), jar, InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  EXPECT_EQ(r.status, 401) << r.body;
  // The client is told only about name and password, although both are right.
  EXPECT_EQ(BodyJSON(r)["message"], "Invalid user name or password.");
  EXPECT_TRUE(r.Headers("set-cookie").empty());
  // The log has one file per local day, such as 2024-05-01.log, so the name is built from local
  // time.
  std::string day = timeutil::FormatLocal(timeutil::NowUnix(), "%Y-%m-%d");
  // The refusal is logged as a failed sign-in.
  EXPECT_NE(site->dir().Read("cache/admin_log/" + day + ".log").find("\"act\":\"login_failed\""), std::string::npos);
}

LM_SITE_SUITE(PlaceholderSecret);

}  // namespace
}  // namespace lm::test
