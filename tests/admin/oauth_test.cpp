// OAuth2 sign-in, linking and unlinking against the fake provider.
#include <nlohmann/json.hpp>

#include "support/site.h"
#include "admin/fake_oauth.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/url.h"

namespace lm::test {
namespace {

// Each test calls Begin before it touches port() or site, since SetUp starts nothing. Round then
// plays the browser through a whole sign-in or link, and Log and Identity show what it left in the
// admin log and the database.
class OAuth : public SiteTest {
 protected:
  // The site starts in each test, with the provider's block; only the
  // backend check happens here, where a skip also skips the test body.
  void SetUp() override {
    // GTEST_SKIP leaves just the function it stands in. Inside Begin it would return to a test
    // body that then runs on without a site.
    if (GetParam() == Backend::kMySQL && !TestMySQL()) GTEST_SKIP() << "no test MariaDB server (run scripts/test.sh)";
  }
  // Starts the site with the provider's block plus these members.
  void Begin(const std::string& extra_members) {
    // The argument is a run of JSON members without the outer braces, and "" adds none. The
    // provider writes the block itself, as it knows its own address.
    SiteOptions o;
    o.extra_config = provider.ConfigJSON(extra_members);
    StartSite(o);
  }
  // Drops scheme and host so that a redirect can be followed on a port the test picks. The raw
  // parts keep their escapes. A target with path /admin/oauth/callback and query state=s&code=c
  // gives "/admin/oauth/callback?state=s&code=c"; an URL that doesn't parse gives "".
  static std::string PathOf(const std::string& url) {
    auto u = http::ParseURL(url);
    if (!u) return "";
    return u->raw_path + (u->raw_query.empty() ? "" : "?" + u->raw_query);
  }
  // Start, consent at the provider, callback; the callback's reply.
  HttpReply Round(CookieJar& jar, const std::string& start_query = "") {
    HttpReply start = Call(port(), jar, "GET", "/admin/oauth/start" + start_query);
    // Keeps the state and intent cookies; without the state cookie the callback below would be
    // refused with oauth_state.
    jar.Absorb(start);
    // When the site doesn't send the browser to the provider, the round ends here and the caller
    // gets the start's own reply to check.
    if (start.status != 302 || !StartsWith(start.Header("location"), provider.base())) return start;
    auto pu = http::ParseURL(provider.base());
    // The provider is asked on its own port and without the jar, as a browser wouldn't send it the
    // site's cookies.
    HttpReply consent = Get(std::stoi(pu->Port()), PathOf(start.Header("location")));
    // An EXPECT, because the ASSERT macros can't be used in a function that returns a value.
    EXPECT_EQ(consent.status, 302) << consent.body;
    // The callback address names the configured public host, so its path is sent to the test
    // site's port instead.
    HttpReply cb = Call(port(), jar, "GET", PathOf(consent.Header("location")));
    // Takes over the new session after a success and the emptied state cookie.
    jar.Absorb(cb);
    return cb;
  }
  std::string Log() const {
    return site->dir().Read("cache/admin_log/" + timeutil::FormatLocal(timeutil::NowUnix(), "%Y-%m-%d") + ".log");
  }
  // Two levels of failure: the Result tells whether the query ran, the optional inside it whether
  // a row was found. Callers test ok() before they look at value.
  Result<std::optional<Row>> Identity(const std::string& subject) {
    return site->db()->GetRowPrepared("SELECT admin_id, provider, email_snapshot FROM lm_admin_oauth_identities WHERE subject = ?",
                                      {subject});
  }
  FakeOAuthProvider provider;
};

TEST_P(OAuth, StartSendsTheBrowserToTheProvider) {
  Begin(R"("admin_allow_emails": ["boss@example.com"])");
  HttpReply r = Get(port(), "/admin/oauth/start");
  ASSERT_EQ(r.status, 302) << r.body;
  CookieJar jar;
  jar.Absorb(r);
  // A missing cookie becomes "", which then fails the length check instead of stopping the test.
  std::string state = jar.Get("lm_admin_oauth_state").value_or("");
  EXPECT_EQ(state.size(), 32u);
  // None of these characters may occur, as they would need escaping in the query that carries the
  // state.
  EXPECT_EQ(state.find_first_of("+/="), std::string::npos);
  // The provider's own parameters stay; ours are set; names in sorted order.
  auto u = http::ParseURL(r.Header("location"));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme + "://" + u->host + u->path, provider.base() + "/authorize");
  http::Values q = http::ParseQuery(u->raw_query);
  // Joining the names checks three things in one comparison: their order, that none is missing and
  // that none appears twice.
  std::vector<std::string> names;
  for (const auto& [k, v] : q.items()) names.push_back(k);
  EXPECT_EQ(Join(names, ","), "client_id,prompt,redirect_uri,response_type,scope,state");
  EXPECT_EQ(q.Get("client_id"), "lumeret-test");
  EXPECT_EQ(q.Get("prompt"), "consent");
  EXPECT_EQ(q.Get("redirect_uri"), "http://lumeret.test/admin/oauth/callback");
  EXPECT_EQ(q.Get("response_type"), "code");
  EXPECT_EQ(q.Get("scope"), "openid profile email");
  // The value in the address must be the one in the cookie, since the callback accepts a round by
  // comparing the two.
  EXPECT_EQ(q.Get("state"), state);
  // The intent line is fixed and compared whole. The state's value is random, so for it just the
  // attributes are checked; both cookies last 600 seconds, ten minutes.
  EXPECT_EQ(SetCookieLine(r, "lm_admin_oauth_intent"), "lm_admin_oauth_intent=login; Path=/; Max-Age=600; HttpOnly; SameSite=Lax");
  EXPECT_NE(SetCookieLine(r, "lm_admin_oauth_state").find("; Max-Age=600; HttpOnly; SameSite=Lax"), std::string::npos);

  // The intent is read without regard to case. Linking needs a signed-in administrator, so without
  // a session the browser goes to the sign-in page, not to the provider.
  HttpReply link_anon = Get(port(), "/admin/oauth/start?intent=LINK");
  EXPECT_EQ(link_anon.Header("location"), "/admin/login?err=oauth_login_required");
  HttpReply post = PostForm(port(), "/admin/oauth/start", "");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method\n");
  // The sign-in page offers the provider and shows a code's message.
  HttpReply page = Get(port(), "/admin/login?err=oauth_denied");
  EXPECT_NE(page.body.find("href=\"/admin/oauth/start\""), std::string::npos);
  EXPECT_NE(page.body.find("Sign-in was cancelled at the identity provider."), std::string::npos);
}

TEST_P(OAuth, SignInThroughTheAllowList) {
  Begin(R"("admin_allow_emails": ["boss@example.com"])");
  // The claims are awkward on purpose: a number as the subject, and an address with spaces and
  // capitals that matches the allow-list once trimmed and lowered.
  provider.SetClaims(Json{{"sub", 1234567}, {"email", " Boss@Example.COM "}});
  CookieJar jar;
  HttpReply cb = Round(jar);
  ASSERT_EQ(cb.status, 302) << cb.body;
  EXPECT_EQ(cb.Header("location"), "/admin");
  EXPECT_EQ(SetCookieLine(cb, "lm_admin_oauth_state"), "lm_admin_oauth_state=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The allow-list names no account. The sign-in lands on admin because it is the single enabled
  // one here; AdmissionRules shows that two make the choice ambiguous.
  HttpReply me = Call(port(), jar, "GET", "/api/admin/me");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(BodyJSON(me)["data"]["username"], "admin");

  // The provider got the code and the client's credentials; the bearer token was used.
  auto reqs = provider.TokenRequests();
  // One sign-in makes one token request. The ASSERT also guards the index below.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["grant_type"], "authorization_code");
  ASSERT_EQ(provider.UserinfoAuthHeaders().size(), 1u);
  EXPECT_TRUE(StartsWith(provider.UserinfoAuthHeaders()[0], "Bearer token-code-"));

  // The admitted identity is recorded under its number's text form.
  auto row = Identity("1.234567e+06");
  // The number 1234567 is stored as "1.234567e+06". Identities are found by this text, so another
  // way of writing the number would make it a different subject and lose the existing links.
  ASSERT_TRUE(row.ok() && row.value);
  EXPECT_EQ(ToInt64(*row.value, "admin_id"), site->admin_id());
  EXPECT_EQ(ToString(*row.value, "provider"), "kravix");
  EXPECT_EQ(ToString(*row.value, "email_snapshot"), "boss@example.com");
  auto last = site->db()->GetOnePrepared("SELECT last_login_at FROM lm_admins WHERE id = ?", {site->admin_id()});
  EXPECT_GT(ToInt64(*last.value), 0);
  EXPECT_NE(Log().find("\"username\":\"admin\",\"ip\":\"127.0.0.1\",\"act\":\"oauth_login_ok\""), std::string::npos) << Log();

  // Linked now, the identity signs in without the allow-list's help.
  provider.SetClaims(Json{{"sub", 1234567}, {"email", "someone-else@example.com"}});
  CookieJar again;
  EXPECT_EQ(Round(again).Header("location"), "/admin");
}

// Three accounts exist besides each other: admin and bob are enabled, sleeper is not. Each row of
// the table gives claims and the address the browser must end at.
TEST_P(OAuth, AdmissionRules) {
  Begin(R"("admin_allow_emails": ["boss@example.com"], "admin_allow_subjects": ["sub-allowed"],
           "admin_allow_map": {"mapped@example.com": "bob", "off@example.com": "sleeper"})");
  site->CreateAdmin("bob", "Bob-Pw-12345", {"content_editor"});
  int64_t sleeper = site->CreateAdmin("sleeper", "Sleeper-Pw-1", {"content_editor"});
  // Exec's result converts to true on an error, so ASSERT_FALSE means the statement worked. Status
  // 0 disables the account.
  ASSERT_FALSE(site->db()->Exec("UPDATE lm_admins SET status = 0 WHERE id = ?", {sleeper}));
  struct Case {
    Json claims;
    std::string want;
  } cases[] = {
      {{{"sub", "s1"}, {"email", "stranger@example.com"}}, "/admin/login?err=oauth_not_allowed"},
      // An address the provider has not verified admits nobody.
      {{{"sub", "s2"}, {"email", "boss@example.com"}, {"email_verified", false}}, "/admin/login?err=oauth_not_allowed"},
      {{{"sub", "s3"}, {"email", "mapped@example.com"}, {"email_verified", false}}, "/admin/login?err=oauth_not_allowed"},
      // Admitted, but without a mapping two enabled accounts are possible.
      {{{"sub", "s4"}, {"email", "boss@example.com"}}, "/admin/login?err=oauth_ambiguous_admin"},
      {{{"sub", "sub-allowed"}}, "/admin/login?err=oauth_ambiguous_admin"},
      {{{"sub", "s5"}, {"email", "off@example.com"}}, "/admin/login?err=oauth_not_allowed"},
      {{{"sub", "s6"}, {"email", "Mapped@Example.com"}, {"email_verified", true}}, "/admin"},
  };
  // Every case has its own subject and a new jar, so neither a recorded identity nor a session
  // from an earlier case can decide it. An absent email_verified does not refuse (s4 gets as far
  // as the choice of account); false does (s2, s3). A mapping to a disabled account counts as not
  // allowed (s5).
  for (const auto& c : cases) {
    provider.SetClaims(c.claims);
    CookieJar jar;
    HttpReply cb = Round(jar);
    EXPECT_EQ(cb.Header("location"), c.want) << c.claims.dump();
  }
  // The mapping has to bind s6 to bob, though admin is enabled as well; the ids are compared to
  // prove it.
  auto bob = Identity("s6");
  ASSERT_TRUE(bob.ok() && bob.value);
  auto bob_id = site->db()->GetOnePrepared("SELECT id FROM lm_admins WHERE username = 'bob'");
  EXPECT_EQ(ToInt64(*bob.value, "admin_id"), ToInt64(*bob_id.value));
  EXPECT_NE(Log().find("\"act\":\"oauth_login_fail:oauth_ambiguous_admin\""), std::string::npos);
}

TEST_P(OAuth, CallbackRefusals) {
  Begin(R"("admin_allow_emails": ["boss@example.com"])");
  // The provider's error, with a link flow under way, goes to the settings page.
  CookieJar jar;
  // The cookies are set by hand in place of a start. The link intent is what sends errors to the
  // settings page; without it they go to the sign-in page, as in the cases further down.
  jar.Set("lm_admin_oauth_intent", "link");
  jar.Set("lm_admin_oauth_state", "abc");
  // The query has no state, yet the answer is oauth_denied: the provider's error is handled before
  // the state is compared. The reply isn't absorbed, so the jar still holds both cookies for the
  // next call, where another error code becomes oauth_failed.
  HttpReply denied = Call(port(), jar, "GET", "/admin/oauth/callback?error=access_denied");
  EXPECT_EQ(denied.Header("location"), "/admin/settings?oauth_err=oauth_denied#admin-oauth-bind");
  EXPECT_EQ(Call(port(), jar, "GET", "/admin/oauth/callback?error=server_error").Header("location"),
            "/admin/settings?oauth_err=oauth_failed#admin-oauth-bind");

  CookieJar login;
  login.Set("lm_admin_oauth_state", "good-state");
  struct Case {
    std::string query;
    std::string want;
  } cases[] = {
      {"?state=good-state", "/admin/login?err=oauth_state"},
      {"?state=other&code=c", "/admin/login?err=oauth_state"},
      {"?code=c", "/admin/login?err=oauth_state"},
  };
  // In turn: the right state without a code, a state that differs from the cookie, and a code
  // without a state. All three end in the same error.
  for (const auto& c : cases) EXPECT_EQ(Call(port(), login, "GET", "/admin/oauth/callback" + c.query).Header("location"), c.want) << c.query;
  EXPECT_EQ(Get(port(), "/admin/oauth/callback?state=s&code=c").Header("location"), "/admin/login?err=oauth_state");

  // A state works for one callback.
  CookieJar round;
  // The round is done step by step here, because the callback's path is needed a second time.
  HttpReply start = Call(port(), round, "GET", "/admin/oauth/start");
  round.Absorb(start);
  auto pu = http::ParseURL(provider.base());
  HttpReply consent = Get(std::stoi(pu->Port()), PathOf(start.Header("location")));
  std::string cb = PathOf(consent.Header("location"));
  HttpReply first = Call(port(), round, "GET", cb);
  EXPECT_EQ(first.Header("location"), "/admin");
  // Absorbing the reply replaces the state cookie with the emptied one, so the repeated call has
  // nothing to match its state against.
  round.Absorb(first);
  EXPECT_EQ(Call(port(), round, "GET", cb).Header("location"), "/admin/login?err=oauth_state");

  // The provider refusing the code: a failure, its reason only in the server log.
  provider.SetTokenStatus(400);
  CookieJar bad;
  EXPECT_EQ(Round(bad).Header("location"), "/admin/login?err=oauth_failed");
  // Waits for the line, as the server's log output may arrive after the reply. The browser saw
  // just oauth_failed.
  EXPECT_TRUE(site->proc()->WaitForLog("[admin-oauth] token: token status 400: {\"error\":\"invalid_grant\"}"))
      << site->proc()->Stderr();
}

TEST_P(OAuth, LinkAndUnlink) {
  // No allow-list at all, so an identity can get in by its link alone.
  Begin("");
  site->CreateAdmin("bob", "Bob-Pw-12345", {"content_editor"});
  CookieJar bob = SignedIn(port(), "bob", "Bob-Pw-12345");
  CookieJar admin = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  Json before = BodyJSON(Call(port(), bob, "GET", "/api/admin/oauth/status"))["data"];
  EXPECT_EQ(before, (Json{{"ready", true}, {"linked", false}, {"provider", "kravix"}, {"email_snapshot", ""}}));

  provider.SetClaims(Json{{"sub", "bob-sub"}, {"email", "Bob@Example.com"}});
  // The jar holds bob's session, and that session decides which account receives the link.
  HttpReply linked = Round(bob, "?intent=LINK");
  EXPECT_EQ(linked.Header("location"), "/admin/settings?oauth_link=1#admin-oauth-bind");
  Json after = BodyJSON(Call(port(), bob, "GET", "/api/admin/oauth/status"))["data"];
  EXPECT_EQ(after["linked"], true);
  EXPECT_EQ(after["email_snapshot"], "bob@example.com");
  // Linking the same subject again is a no-op; another subject is refused.
  EXPECT_EQ(Round(bob, "?intent=link").Header("location"), "/admin/settings?oauth_link=1#admin-oauth-bind");
  // One account keeps one subject: with bob-sub linked, bob-second is refused and the first link
  // stays, as the sign-in further down shows.
  provider.SetClaims(Json{{"sub", "bob-second"}});
  EXPECT_EQ(Round(bob, "?intent=link").Header("location"), "/admin/settings?oauth_err=oauth_already_linked#admin-oauth-bind");
  // Bob's subject cannot go to another account.
  provider.SetClaims(Json{{"sub", "bob-sub"}});
  EXPECT_EQ(Round(admin, "?intent=link").Header("location"), "/admin/settings?oauth_err=oauth_subject_taken#admin-oauth-bind");
  // And it signs bob in, although no allow-list names it.
  CookieJar fresh;
  // The reply is ignored here; the next line asks who is signed in, which is the stronger check.
  Round(fresh);
  EXPECT_EQ(BodyJSON(Call(port(), fresh, "GET", "/api/admin/me"))["data"]["username"], "bob");

  // With password sign-in allowed the last link can go.
  EXPECT_EQ(Call(port(), bob, "GET", "/api/admin/oauth/unlink").status, 405);
  EXPECT_EQ(PostJSON(port(), "/api/admin/oauth/unlink", "{}").status, 401);
  HttpReply unlink = Call(port(), bob, "POST", "/api/admin/oauth/unlink");
  ASSERT_EQ(unlink.status, 200) << unlink.body;
  EXPECT_EQ(unlink.body, "{\"success\":true,\"data\":{\"linked\":false},\"message\":\"The identity was unlinked.\"}\n");
  EXPECT_EQ(BodyJSON(Call(port(), bob, "GET", "/api/admin/oauth/status"))["data"]["linked"], false);
  EXPECT_NE(Log().find("\"act\":\"oauth_unlink\""), std::string::npos);
  EXPECT_NE(Log().find("\"act\":\"oauth_bind\""), std::string::npos);
}

TEST_P(OAuth, LastLinkStaysWhilePasswordsAreOff) {
  Begin(R"("disable_local_login": true, "admin_allow_emails": ["boss@example.com"])");
  CookieJar admin;
  // With passwords off this round is the way in: it opens the session and records admin's link, on
  // which all the steps below depend.
  ASSERT_EQ(Round(admin).Header("location"), "/admin");
  HttpReply blocked = Call(port(), admin, "POST", "/api/admin/oauth/unlink");
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(BodyJSON(blocked)["error_code"], 40008);
  EXPECT_EQ(BodyJSON(blocked)["message"],
            "This is the last linked account while password sign-in is off; it cannot be unlinked.");
  // An account without a link may "unlink" freely.
  int64_t bob = site->CreateAdmin("bob", "Bob-Pw-12345", {"content_editor"});
  ASSERT_FALSE(site->db()->Exec(
      "INSERT INTO lm_admin_oauth_identities (provider, subject, admin_id, created_at, updated_at) VALUES ('kravix', 'b', ?, 0, 0)",
      {bob}));
  provider.SetClaims(Json{{"sub", "b"}});
  CookieJar bobjar;
  ASSERT_EQ(Round(bobjar).Header("location"), "/admin");
  // Two bound accounts: either may unlink.
  EXPECT_EQ(Call(port(), bobjar, "POST", "/api/admin/oauth/unlink").status, 200);
  // The order counts: bob's unlink took the linked accounts from two to one, so admin is the last
  // again and gets 403.
  EXPECT_EQ(Call(port(), admin, "POST", "/api/admin/oauth/unlink").status, 403);
}

TEST_P(OAuth, UnlinkCountsAdministratorsNotRows) {
  Begin(R"("disable_local_login": true, "admin_allow_emails": ["boss@example.com"])");
  CookieJar admin;
  ASSERT_EQ(Round(admin).Header("location"), "/admin");
  // A second identity row of the same administrator and one of a disabled
  // account keep nobody else signed in.
  int64_t off = site->CreateAdmin("off", "Off-Pw-12345", {"content_editor"});
  ASSERT_FALSE(site->db()->Exec("UPDATE lm_admins SET status = 0 WHERE id = ?", {off}));
  for (auto [subject, id] : {std::pair{"second", site->admin_id()}, std::pair{"off", off}})
    ASSERT_FALSE(site->db()->Exec("INSERT INTO lm_admin_oauth_identities (provider, subject, admin_id, created_at, updated_at) "
                                  "VALUES ('kravix', ?, ?, 0, 0)",
                                  {std::string(subject), id}));
  HttpReply blocked = Call(port(), admin, "POST", "/api/admin/oauth/unlink");
  // Three rows exist, two of admin and one of a disabled account, but they leave one administrator
  // who can sign in. Counting rows would have let the unlink through.
  EXPECT_EQ(blocked.status, 403) << blocked.body;
  EXPECT_EQ(BodyJSON(blocked)["error_code"], 40008);
  // The refusal must not have removed a part of the links: both of admin's rows are still there.
  auto rows = site->db()->GetOnePrepared("SELECT COUNT(*) FROM lm_admin_oauth_identities WHERE admin_id = ?", {site->admin_id()});
  EXPECT_EQ(ToInt64(*rows.value), 2);
  // Another enabled administrator with a link: now the unlink may go.
  int64_t bob = site->CreateAdmin("bob", "Bob-Pw-12345", {"content_editor"});
  ASSERT_FALSE(site->db()->Exec(
      "INSERT INTO lm_admin_oauth_identities (provider, subject, admin_id, created_at, updated_at) VALUES ('kravix', 'b', ?, 0, 0)",
      {bob}));
  EXPECT_EQ(Call(port(), admin, "POST", "/api/admin/oauth/unlink").status, 200);
}

// The last item of X-Forwarded-For is the key. The 30 starts differ in the first item and share
// the last, so they fill one allowance; the 31st request is a callback and gets 429, which shows
// that both addresses draw on the same count. A different last item starts afresh.
TEST_P(OAuth, RateLimitPerClient) {
  Begin("");
  // Behind the (trusted, loopback) proxy that appends the real address, the
  // items a client writes itself do not make a fresh key.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(Get(port(), "/admin/oauth/start", {{"X-Forwarded-For", std::to_string(i) + ".0.0.1, 203.0.113.9"}}).status, 302) << i;
  HttpReply over = Get(port(), "/admin/oauth/callback", {{"X-Forwarded-For", "9.9.9.9, 203.0.113.9"}});
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, "too many requests\n");
  EXPECT_EQ(Get(port(), "/admin/oauth/start", {{"X-Forwarded-For", "203.0.113.10"}}).status, 302);
}

LM_SITE_SUITE(OAuth);

// Without a ready OAuth2 block the status shows nothing, even with a row.
using OAuthOff = SiteTest;

TEST_P(OAuthOff, StatusAndUnlink) {
  ASSERT_FALSE(site->db()->Exec(
      "INSERT INTO lm_admin_oauth_identities (provider, subject, admin_id, created_at, updated_at) VALUES ('kravix', 'x', ?, 0, 0)",
      {site->admin_id()}));
  CookieJar jar = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  HttpReply st = Call(port(), jar, "GET", "/api/admin/oauth/status");
  // The whole body is compared: ready is false, and the existing row must not show through in
  // linked or provider.
  EXPECT_EQ(st.body, "{\"success\":true,\"data\":{\"ready\":false,\"linked\":false,\"provider\":\"\",\"email_snapshot\":\"\"}}\n");
  EXPECT_EQ(BodyJSON(Call(port(), jar, "POST", "/api/admin/oauth/status"))["message"], "method not allowed");
  HttpReply un = Call(port(), jar, "POST", "/api/admin/oauth/unlink");
  // Here the unlink fails with 400 and code 40002, not with the 403 and 40008 that protect the
  // last link.
  EXPECT_EQ(un.status, 400);
  EXPECT_EQ(BodyJSON(un)["error_code"], 40002);
}

LM_SITE_SUITE(OAuthOff);

}  // namespace
}  // namespace lm::test
