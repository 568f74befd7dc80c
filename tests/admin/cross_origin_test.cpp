// State-changing back-office requests from another origin, and bodies
// whose content type is neither JSON nor a form type, over the server:
// refused before any handler runs, sign-in and the single-sign-on link
// included.
#include <nlohmann/json.hpp>

#include "support/site.h"
#include "core/strings.h"

namespace lm::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixture with two own origins: the loopback address the server listens on and the configured site
// address. The jar holds the installed administrator's session, so a refusal in these tests is not
// caused by a missing sign-in.
class CrossOrigin : public SiteTest {
 protected:
  void SetUp() override {
    SiteOptions o;
    // The configured address ends in a slash while an Origin header has none. OwnOriginsPass
    // expects the two to match, with or without the explicit port 443.
    o.extra_config = R"({"admin": {"site_url": "https://notes.example.org/"}})";
    StartSite(o);
    // A skip or failure inside StartSite does not end this SetUp, and port() would dereference a
    // null site.
    if (!site) return;
    jar = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  }
  // The port is known only once the site runs, so the case tables that use this are built inside
  // the test bodies.
  std::string Own() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // A raw call with the session: any body and content type.
  HttpReply Send(const std::string& method, const std::string& path, const std::string& body,
                 const std::string& content_type, Headers headers) {
    // Unlike Call, this sets the body and content type exactly as given, even when they are empty
    // or disagree with each other. The 415 cases depend on that.
    HttpCall c;
    c.method = method;
    c.path = path;
    c.body = body;
    c.content_type = content_type;
    c.headers = std::move(headers);
    for (auto& h : jar.Headers()) c.headers.push_back(h);
    return Http(port(), c);
  }
  // A new site holds one account, the installed administrator, so 1 means that no request has
  // added another.
  int64_t Accounts() {
    auto n = site->db()->GetOnePrepared("SELECT COUNT(*) FROM lm_admins");
    return ToInt64(*n.value);
  }
  CookieJar jar;
};

// The same account-creating body goes out in each case of the table, and only the headers and
// content type vary. Counting accounts after each reply also catches a request that is answered
// with an error after the row was written.
TEST_P(CrossOrigin, ForeignRequestsChangeNothing) {
  const std::string create = R"({"username":"evil","password":"Evil-Pw-123","role_codes":["site_admin"]})";
  struct Case {
    const char* what;
    std::string content_type;
    Headers headers;
    int status;
  } cases[] = {
      {"a text/plain form from another site", "text/plain", {{"Origin", "http://evil.example"}}, 403},
      {"JSON from another site", "application/json", {{"Origin", "http://evil.example"}}, 403},
      {"another port of the same host", "application/json", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"another scheme of the same host", "application/json", {{"Origin", "https://127.0.0.1:" + std::to_string(port())}}, 403},
      {"an opaque origin", "application/json", {{"Origin", "null"}}, 403},
      {"no Origin but a cross-site fetch", "application/json", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a form type from another site", "application/x-www-form-urlencoded", {{"Origin", "http://evil.example"}}, 403},
      // Decided from the headers: a body that is neither JSON nor a form
      // type is refused whatever it holds.
      {"JSON as text/plain from the own origin", "text/plain", {{"Origin", Own()}}, 415},
      {"JSON without a content type", "", {}, 415},
      {"JSON as another type", "application/octet-stream", {{"Origin", Own()}}, 415},
  };
  for (const auto& c : cases) {
    HttpReply r = Send("POST", "/api/admin/users", create, c.content_type, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(BodyJSON(r)["success"], false) << c.what;
    EXPECT_EQ(Accounts(), 1) << c.what;
  }
  // The target is the signed-in administrator's own row, which exists, so the 403 does not come
  // from an unknown id. The query further down reads that row again: it must still be there after
  // DELETE, with its display name still empty.
  int64_t id = site->admin_id();
  for (const char* method : {"PUT", "PATCH", "DELETE"}) {
    HttpReply r = Send(method, "/api/admin/users/" + std::to_string(id), R"({"display_name":"pwned"})", "application/json",
                       {{"Origin", "https://evil.example"}});
    EXPECT_EQ(r.status, 403) << method;
  }
  // The type decides, not what the body holds.
  EXPECT_EQ(Send("POST", "/api/admin/reindex/schedule", "enabled=1&time=04:30", "text/plain", {{"Origin", Own()}}).status,
            415);
  // Pages under /admin refuse as well, in plain text.
  HttpReply page = Send("POST", "/admin/settings", "x=1", "application/x-www-form-urlencoded", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(page.status, 403);
  // The refusal for a page is a fixed line of text, where the API cases above answer JSON with
  // success set to false.
  EXPECT_EQ(page.body, "cross-origin request refused\n");
  auto row = site->db()->GetOnePrepared("SELECT display_name FROM lm_admins WHERE id = ?", {id});
  EXPECT_EQ(ToString(*row.value), "");
  // Reading is not a state change.
  EXPECT_EQ(Send("GET", "/api/admin/users", "", "", {{"Origin", "http://evil.example"}}).status, 200);
}

TEST_P(CrossOrigin, OwnOriginsPass) {
  struct Case {
    const char* what;
    std::string username;
    Headers headers;
  } cases[] = {
      {"the request's own origin", "u1", {{"Origin", Own()}}},
      {"the own origin in capitals", "u2", {{"Origin", "HTTP://127.0.0.1:" + std::to_string(port())}}},
      {"the configured site address", "u3", {{"Origin", "https://notes.example.org"}}},
      {"the configured site address with its default port", "u4", {{"Origin", "https://notes.example.org:443"}}},
      {"a same-origin fetch without Origin", "u5", {{"Sec-Fetch-Site", "same-origin"}}},
      {"a client that sends neither", "u6", {}},
      {"a trusted proxy's forwarded origin", "u7",
       {{"Origin", "https://proxy.example"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "proxy.example"}}},
  };
  for (const auto& c : cases) {
    // User names differ from case to case because the accounts pile up in one database, where a
    // repeated name could fail for a reason unrelated to the origin. The charset parameter on the
    // content type must not stop the body from counting as JSON.
    std::string body = R"({"username":")" + c.username + R"(","password":"Strong-Pw-12","role_codes":["content_editor"]})";
    HttpReply r = Send("POST", "/api/admin/users", body, "application/json; charset=utf-8", c.headers);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
  }
  // Bodies that are not JSON keep their own content types: the form variant
  // of an API and an empty body.
  HttpReply form = Send("POST", "/api/admin/reindex/schedule", "enabled=1&time=04:30", "application/x-www-form-urlencoded",
                        {{"Origin", Own()}});
  EXPECT_EQ(form.status, 200) << form.body;
  // Signing out comes last, after the requests that need the jar's session.
  HttpReply empty = Send("POST", "/api/admin/logout", "", "", {{"Origin", Own()}});
  EXPECT_EQ(empty.status, 200) << empty.body;
}

// Sign-in has no session to protect yet, but a foreign page could still plant one in the browser,
// so the absence of cookies is checked as well as the status.
TEST_P(CrossOrigin, SignInFromAnotherSiteIsRefused) {
  CookieJar none;
  // The password is right and the captcha key is fresh, so the 403 comes from the foreign origin
  // and not from bad credentials. The form attempt below fetches a key of its own and is marked
  // foreign by Sec-Fetch-Site instead of Origin, which covers both signals.
  Json body = {{"username", "admin"}, {"password", InstalledSite::kAdminPassword}, {"captcha", kCaptchaCode},
               {"captcha_key", FreshCaptchaKey(port())}};
  HttpReply api = PostJSON(port(), "/api/admin/login", json::Compact(body), {{"Origin", "http://evil.example"}});
  EXPECT_EQ(api.status, 403) << api.body;
  EXPECT_TRUE(api.Headers("set-cookie").empty());
  HttpReply page = PostForm(port(), "/admin/login",
                            "username=admin&password=" + std::string(InstalledSite::kAdminPassword) + "&captcha=" +
                                kCaptchaCode + "&captcha_key=" + FreshCaptchaKey(port()),
                            {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(page.status, 403) << page.body;
  EXPECT_TRUE(page.Headers("set-cookie").empty());

  // A single-sign-on link opened from another site signs nobody in; the
  // same link opened directly still works.
  HttpReply t = Call(port(), jar, "POST", "/api/admin/web-sso", R"({"next":"/admin/users"})");
  // Fatal on failure, because the next line takes the link out of the reply's data.
  ASSERT_EQ(t.status, 200) << t.body;
  std::string link = BodyJSON(t)["data"]["path"];
  // The foreign attempt has to come before the direct one: a ticket signs in once, so the later
  // 302 also proves that the refusal did not use it up. This is a GET that is refused, unlike the
  // plain read in ForeignRequestsChangeNothing, because opening the link creates a session.
  // Browsers send "none" when the user opens an address directly.
  HttpReply foreign = Get(port(), link, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_TRUE(foreign.Headers("set-cookie").empty());
  HttpReply direct = Get(port(), link, {{"Sec-Fetch-Site", "none"}});
  EXPECT_EQ(direct.status, 302);
  EXPECT_EQ(direct.Header("location"), "/admin/users");
}

// Registered for SQLite alone, so these tests run without a MariaDB server.
INSTANTIATE_TEST_SUITE_P(SQLite, CrossOrigin, testing::Values(Backend::kSQLite), BackendName);

// Forwarded headers from a client that is not a trusted proxy name no origin.
class UntrustedForwarding : public SiteTest {
 protected:
  // The configuration must change after the installer has written config.json and before the
  // server starts, so this repeats the steps of StartSite instead of calling it. The captcha
  // variable has to be set here too, or SignedIn would send a code the server does not expect.
  // GetParam() is not consulted.
  void SetUp() override {
    SiteOptions o;
    o.env.emplace("LUMERET_TEST_CAPTCHA_CODE", kCaptchaCode);
    auto s = std::make_unique<InstalledSite>(o);
    ASSERT_TRUE(s->ready());
    auto cfg = json::Parse(s->dir().Read("config.json"));
    ASSERT_TRUE(cfg.ok());
    // The list is replaced by one address that is not the loopback address the test client uses,
    // so its forwarded headers come from an untrusted peer.
    cfg.value["server"]["trusted_proxies"] = Json::array({"10.9.9.9"});
    s->dir().Write("config.json", json::Indent(cfg.value, 2));
    ASSERT_TRUE(s->Start()) << (s->proc() ? s->proc()->Stderr() : "");
    site = std::move(s);
  }
};

// Sends the same three headers that succeed as user u7 in OwnOriginsPass. The proxy list is what
// differs, so the 403 shows that forwarded headers count only when they come from a listed peer.
TEST_P(UntrustedForwarding, ForwardedOriginIsForeign) {
  CookieJar jar = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  Headers forwarded = {{"Origin", "https://proxy.example"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "proxy.example"}};
  HttpReply r = Call(port(), jar, "POST", "/api/admin/users",
                     R"({"username":"u1","password":"Strong-Pw-12","role_codes":["content_editor"]})", forwarded);
  EXPECT_EQ(r.status, 403) << r.body;
}

INSTANTIATE_TEST_SUITE_P(SQLite, UntrustedForwarding, testing::Values(Backend::kSQLite), BackendName);

}  // namespace
}  // namespace lm::test
