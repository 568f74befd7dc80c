// Signing in through the page and the API with the captcha, the own
// password change, and local sign-in switched off while OAuth2 is ready.
#include <nlohmann/json.hpp>

#include "support/site.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/url.h"

namespace lm::test {
namespace {

// The code and its key are sent as two fields. Passing "" for both still sends them, present but
// empty, which is how the tests below make a request without a verification code.
std::string LoginJSON(const std::string& user, const std::string& pw, const std::string& captcha,
                      const std::string& key) {
  return json::Compact(Json{{"username", user}, {"password", pw}, {"captcha", captcha}, {"captcha_key", key}});
}

// Takes the pairs in the order given and leaves the escaping to Encode, so callers write values
// raw, such as " admin " with its spaces.
std::string Form(std::initializer_list<std::pair<const char*, std::string>> items) {
  http::Values v;
  for (const auto& [k, val] : items) v.Add(k, val);
  return v.Encode();
}

// The search resumes one byte after the start of a hit, so overlapping hits count: "aa" is found
// twice in "aaa". An empty part would match at each position and give the text's length plus one.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Sent with a post to /admin/login, this header selects the JSON reply; without it the same post
// gets the HTML page or a 302.
const std::vector<std::pair<std::string, std::string>> kScript = {{"X-Requested-With", "XMLHttpRequest"}};

// The file name comes from the local date at the moment of the call, and the file is read as it
// stands then. Call it after the requests whose entries are to be checked.
std::string TodayLog(const InstalledSite& site) {
  return site.dir().Read("cache/admin_log/" + timeutil::FormatLocal(timeutil::NowUnix(), "%Y-%m-%d") + ".log");
}

using SignIn = SiteTest;

// The order matters for the log checks at the end: they count what all the requests before them
// have written.
TEST_P(SignIn, ApiCaptchaAndCredentials) {
  // A wrong code uses the entry up: the right one afterwards is expired.
  std::string key = FreshCaptchaKey(port());
  HttpReply wrong = PostJSON(port(), "/api/admin/login", LoginJSON("admin", InstalledSite::kAdminPassword, "XXXX", key));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(BodyJSON(wrong)["message"], "The verification code is incorrect.");
  HttpReply again = PostJSON(port(), "/api/admin/login", LoginJSON("admin", InstalledSite::kAdminPassword, kCaptchaCode, key));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(BodyJSON(again)["message"], "The verification code has expired; please enter the new one.");
  // An empty code has a message of its own, apart from the wrong and the expired one.
  HttpReply none = PostJSON(port(), "/api/admin/login", LoginJSON("admin", InstalledSite::kAdminPassword, "", ""));
  EXPECT_EQ(BodyJSON(none)["message"], "Please enter the verification code.");

  // Wrong password and unknown user answer alike.
  for (const char* user : {"admin", "nobody"}) {
    // Each try fetches a new key, because a spent one would stop the request at the captcha with
    // 400 and the password would never be looked at.
    HttpReply bad = PostJSON(port(), "/api/admin/login",
                             LoginJSON(user, "wrong-password", kCaptchaCode, FreshCaptchaKey(port())));
    // 401 stands for bad credentials, while the captcha refusals above gave 400. Both user names
    // must get the same status and text, or the reply would tell which accounts exist.
    EXPECT_EQ(bad.status, 401) << user;
    EXPECT_EQ(BodyJSON(bad)["message"], "Invalid user name or password.") << user;
  }
  // The form encoding works too; the code is compared without regard to case.
  HttpReply ok = PostForm(port(), "/api/admin/login",
                          Form({{"username", " admin "}, {"password", InstalledSite::kAdminPassword},
                                {"captcha", ToLowerASCII(kCaptchaCode)}, {"captcha_key", FreshCaptchaKey(port())}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json body = BodyJSON(ok);
  EXPECT_EQ(body["message"], "ok");
  // The name was sent with a space on either side; the account is found and reported under the
  // trimmed name.
  EXPECT_EQ(body["data"]["username"], "admin");
  EXPECT_EQ(body["data"]["is_super_admin"], true);
  EXPECT_EQ(body["data"]["project_scope"], "all");
  EXPECT_EQ(body["data"]["roles"], Json::array({"super_admin"}));
  // An exact count: a change to the set of permissions that super_admin receives has to be matched
  // here.
  EXPECT_EQ(body["data"]["permissions"].size(), 34u);

  HttpReply get = Get(port(), "/api/admin/login");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(BodyJSON(get)["message"], "POST only");

  std::string log = TodayLog(*site);
  // Two entries, one for "admin" and one for "nobody". The three captcha refusals before them
  // leave no login_failed entry.
  EXPECT_EQ(Count(log, "\"act\":\"login_failed\""), 2u) << log;
  // The closing quote after login keeps this from matching login_failed. The text is compared as
  // written, so the order of the log's fields is part of the check.
  EXPECT_NE(log.find("\"username\":\"admin\",\"ip\":\"127.0.0.1\",\"act\":\"login\""), std::string::npos) << log;
}

// One address serves both kinds of client. The first half covers the refusals, the second the
// successful sign-ins and what a signed-in administrator then gets.
TEST_P(SignIn, PageAnswersScriptsAndForms) {
  HttpReply page = Get(port(), "/admin/login");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Sign in"), std::string::npos);
  EXPECT_NE(page.body.find("src=\"data:image/png;base64,"), std::string::npos) << "the captcha is on the page";
  EXPECT_EQ(Get(port(), "/admin/login/").status, 200);

  // Script request with a wrong password: 200, the message, and a new captcha.
  HttpReply script = PostForm(port(), "/admin/login",
                              Form({{"username", "admin"}, {"password", "nope"}, {"captcha", kCaptchaCode},
                                    {"captcha_key", FreshCaptchaKey(port())}}),
                              kScript);
  // Unlike the API, which answers 401 here, the page reports the failure through the success
  // member and keeps the status at 200.
  EXPECT_EQ(script.status, 200);
  Json sb = BodyJSON(script);
  EXPECT_EQ(sb["success"], false);
  EXPECT_EQ(sb["message"], "Invalid user name or password.");
  // The key sent with the request is used up, so the reply must bring a new one for the next try.
  EXPECT_EQ(sb["captcha_key"].get<std::string>().size(), 32u);
  EXPECT_FALSE(sb.contains("redirect"));

  // Form post with a wrong captcha: the page again, user name kept, password not.
  HttpReply form = PostForm(port(), "/admin/login",
                            Form({{"username", " admin "}, {"password", "typed-secret"}, {"captcha", "ZZZZ"},
                                  {"captcha_key", FreshCaptchaKey(port())}}));
  EXPECT_EQ(form.status, 200);
  // The value is matched with its quotes, so this also shows that the name came back without its
  // spaces.
  EXPECT_NE(form.body.find("name=\"username\" value=\"admin\""), std::string::npos);
  EXPECT_NE(form.body.find("name=\"password\" value=\"\""), std::string::npos);
  // Searches the whole page, as the typed password must not turn up outside its input field
  // either.
  EXPECT_EQ(form.body.find("typed-secret"), std::string::npos);
  EXPECT_NE(form.body.find("The verification code is incorrect."), std::string::npos);

  // Success: script gets the redirect, a form a 302; both set the session.
  CookieJar jar;
  HttpReply good = PostForm(port(), "/admin/login",
                            Form({{"username", "admin"}, {"password", InstalledSite::kAdminPassword},
                                  {"captcha", kCaptchaCode}, {"captcha_key", FreshCaptchaKey(port())}}),
                            kScript);
  EXPECT_EQ(good.body, "{\"success\":true,\"redirect\":\"/admin\"}\n");
  // The session used further down comes from this script reply; the cookies of the form reply are
  // counted but not kept.
  jar.Absorb(good);
  HttpReply good_form = PostForm(port(), "/admin/login",
                                 Form({{"username", "admin"}, {"password", InstalledSite::kAdminPassword},
                                       {"captcha", kCaptchaCode}, {"captcha_key", FreshCaptchaKey(port())}}));
  EXPECT_EQ(good_form.status, 302);
  EXPECT_EQ(good_form.Header("location"), "/admin");
  // An exact count of Set-Cookie headers: a cookie added to or dropped from a successful sign-in
  // shows up here.
  EXPECT_EQ(good_form.Headers("set-cookie").size(), 3u);

  // Signed in, the page sends the administrator on.
  HttpReply signed_in = Call(port(), jar, "GET", "/admin/login");
  EXPECT_EQ(signed_in.status, 302);
  EXPECT_EQ(signed_in.Header("location"), "/admin");
  HttpReply signed_script = Call(port(), jar, "GET", "/admin/login", "", kScript);
  EXPECT_EQ(signed_script.body, "{\"success\":true,\"redirect\":\"/admin\"}\n");
}

// Runs the refusals first and the accepted change last, all in one session. The literal old
// password in the table must equal InstalledSite::kAdminPassword, or the later rows would stop at
// the old password check.
TEST_P(SignIn, OwnPasswordChange) {
  // Without a session the answer is 401, before the empty body is judged.
  EXPECT_EQ(PostJSON(port(), "/api/admin/password", "{}").status, 401);
  CookieJar jar = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  EXPECT_EQ(Call(port(), jar, "GET", "/api/admin/password").status, 405);
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"old_password":"wrong","new_password":"Whatever-99"})", 400, "old password incorrect"},
      {"not json", 400, "old password incorrect"},
      {R"({"old_password":"Lumeret-Test-Pw-42","new_password":"12345"})", 400, "password too short"},
      {R"({"old_password":"Lumeret-Test-Pw-42","new_password":"123456"})", 400,
       "This password is too common; choose another one."},
      {R"({"old_password":"Lumeret-Test-Pw-42","new_password":")" + std::string(73, 'x') + "\"}", 400,
       "The password must be at most 72 bytes long."},
      {R"({"old_password":"Lumeret-Test-Pw-42","new_password":"Fresh-Password-8"})", 200, "password updated"},
  };
  // The row order is needed: the last row changes the password, after which the old one in the
  // other rows would be wrong. The new passwords sit at the limits: 5 characters are too short, 6
  // pass the length check and fail as too common, 73 bytes exceed the 72 allowed.
  for (const auto& c : cases) {
    HttpReply r = Call(port(), jar, "POST", "/api/admin/password", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.body;
  }
  // Signing in anew shows that the stored password was replaced, not just that the reply said so:
  // the old one gets 401, the new one 200.
  CookieJar fresh;
  EXPECT_EQ(ApiSignIn(port(), fresh, "admin", InstalledSite::kAdminPassword).status, 401);
  EXPECT_EQ(ApiSignIn(port(), fresh, "admin", "Fresh-Password-8").status, 200);
  EXPECT_NE(TodayLog(*site).find("\"act\":\"password-change\""), std::string::npos);
}

LM_SITE_SUITE(SignIn);

// Language switching on, the public site and the back office in two languages.
class BackOfficeLanguage : public SiteTest {
 protected:
  // Replaces the base SetUp, because the language block has to be in the configuration before the
  // site starts.
  void SetUp() override {
    SiteOptions o;
    o.extra_config = R"({"language": {"default": "en", "allow_switch": true}})";
    StartSite(o);
  }
};

// The two cookies name opposite languages and are then swapped, so a reply that followed lm_lang
// would fail both checks. The weak password is refused each time, which leaves the old one valid
// for the second request.
TEST_P(BackOfficeLanguage, RepliesFollowTheBackOfficesLanguage) {
  CookieJar jar = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  const std::string weak = R"({"old_password":"Lumeret-Test-Pw-42","new_password":"123456"})";
  jar.Set("lm_lang", "zh-cn");
  jar.Set("lm_admin_lang", "en");
  EXPECT_EQ(BodyJSON(Call(port(), jar, "POST", "/api/admin/password", weak))["message"],
            "This password is too common; choose another one.");
  jar.Set("lm_lang", "en");
  jar.Set("lm_admin_lang", "zh-cn");
  EXPECT_EQ(BodyJSON(Call(port(), jar, "POST", "/api/admin/password", weak))["message"], "该密码过于常见，请换一个。");
}

LM_SITE_SUITE(BackOfficeLanguage);

// OAuth2 ready with password sign-in switched off.
class LocalSignInOff : public SiteTest {
 protected:
  // The block is filled in completely, so OAuth2 counts as ready. The provider's addresses are
  // placeholders on the loopback: no test of this class starts a sign-in there.
  void SetUp() override {
    SiteOptions o;
    o.extra_config = R"({"oauth2": {"enabled": true, "client_id": "c", "client_secret": "s",
      "authorize_url": "http://127.0.0.1:1/auth", "token_url": "http://127.0.0.1:1/token",
      "userinfo_url": "http://127.0.0.1:1/me", "redirect_uri": "http://127.0.0.1/admin/oauth/callback",
      "disable_local_login": true}})";
    StartSite(o);
  }
};

TEST_P(LocalSignInOff, RefusedBeforeTheCaptcha) {
  // The code and key are empty on purpose. If the captcha were checked first, the answer would be
  // the request to enter the code, not this 403.
  HttpReply api = PostJSON(port(), "/api/admin/login", LoginJSON("admin", InstalledSite::kAdminPassword, "", ""));
  EXPECT_EQ(api.status, 403);
  EXPECT_EQ(BodyJSON(api)["message"], "Single sign-on failed. Please try again or sign in with your password.");
  // The same refusal in the page's two forms: JSON for the script, the message inside the HTML for
  // the plain post below.
  HttpReply script = PostForm(port(), "/admin/login", Form({{"username", "admin"}}), kScript);
  EXPECT_EQ(BodyJSON(script)["success"], false);
  HttpReply page = PostForm(port(), "/admin/login", Form({{"username", "admin"}}));
  EXPECT_NE(page.body.find("Single sign-on failed."), std::string::npos);
  // The page offers only single sign-on.
  HttpReply get = Get(port(), "/admin/login?err=oauth_login_required");
  // With local sign-in off the form's marker must be missing altogether, while the link that
  // starts single sign-on stays. The err code in the query is turned into its message.
  EXPECT_EQ(get.body.find("data-login-form"), std::string::npos);
  EXPECT_NE(get.body.find("href=\"/admin/oauth/start\""), std::string::npos);
  EXPECT_NE(get.body.find("Single sign-on failed."), std::string::npos);
}

LM_SITE_SUITE(LocalSignInOff);

}  // namespace
}  // namespace lm::test
