/*
 * Starts an installed site for a parameterized test and gives tests the HTTP steps they share:
 * fetching a captcha key, signing in and calling with a session. StartSite must succeed before
 * port() is used, since the other helpers talk to the running server through that port. ApiSignIn
 * reads a new key from the login page, posts it with the fixed captcha code and stores the reply's
 * cookies in a jar, which Call then sends back.
 */
#include "admin/admin_env.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "http/url.h"

namespace lm::test {

void SiteTest::StartSite(SiteOptions opts) {
  // The old site goes before the new one is built, and `site` is set only after Start() succeeds.
  // A skip or failed assertion leaves it null and returns from this function alone, so a derived
  // SetUp must test `site` itself.
  site.reset();
  opts.mysql = GetParam() == Backend::kMySQL;
  opts.env.emplace("LUMERET_TEST_CAPTCHA_CODE", kCaptchaCode);
  auto s = std::make_unique<InstalledSite>(std::move(opts));
  if (s->skipped()) GTEST_SKIP() << "no test MariaDB server (run scripts/test.sh)";
  ASSERT_TRUE(s->ready());
  ASSERT_TRUE(s->Start()) << (s->proc() ? s->proc()->Stderr() : "");
  site = std::move(s);
}

std::string CaptchaKeyOf(const std::string& html) {
  static const std::regex re(R"re(name="captcha_key" value="([0-9a-f]+)")re");
  std::smatch m;
  return std::regex_search(html, m, re) ? m[1].str() : "";
}

std::string FreshCaptchaKey(int port) { return CaptchaKeyOf(Get(port, "/admin/login").body); }

HttpReply ApiSignIn(int port, CookieJar& jar, const std::string& user, const std::string& password) {
  Json body = {{"username", user}, {"password", password}, {"captcha", kCaptchaCode}, {"captcha_key", FreshCaptchaKey(port)}};
  HttpReply r = PostJSON(port, "/api/admin/login", json::Compact(body));
  jar.Absorb(r);
  return r;
}

CookieJar SignedIn(int port, const std::string& user, const std::string& password) {
  CookieJar jar;
  HttpReply r = ApiSignIn(port, jar, user, password);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(jar.Get("lm_token").has_value()) << r.body;
  return jar;
}

HttpReply Call(int port, const CookieJar& jar, const std::string& method, const std::string& path,
               const std::string& json_body, std::vector<std::pair<std::string, std::string>> headers) {
  HttpCall c;
  c.method = method;
  c.path = path;
  c.headers = std::move(headers);
  for (auto& h : jar.Headers()) c.headers.push_back(h);
  if (!json_body.empty()) {
    c.body = json_body;
    c.content_type = "application/json";
  }
  return Http(port, c);
}

Json BodyJSON(const HttpReply& r) {
  auto parsed = json::Parse(r.body);
  return parsed.ok() ? parsed.value : Json();
}

}  // namespace lm::test
