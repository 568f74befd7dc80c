// Helpers of the admin-access tests: a running site, sign-in through the
// real pages and APIs, and JSON bodies.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/json.h"
#include "support/site.h"
#include "support/testenv.h"

namespace lm::test {

// Every captcha the test build issues while this is set.
inline constexpr const char* kCaptchaCode = "ACDE";

enum class Backend { kSQLite, kMySQL };
inline std::string BackendName(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kMySQL ? "MySQL" : "SQLite";
}

// A site on the backend of the test parameter, started. `site` is null
// when the backend is missing (the test is skipped).
class SiteTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { StartSite({}); }
  void StartSite(SiteOptions opts);

  std::unique_ptr<InstalledSite> site;
  int port() const { return site->port(); }
};

#define LM_SITE_SUITE(name) \
  INSTANTIATE_TEST_SUITE_P(Both, name, testing::Values(::lm::test::Backend::kSQLite, ::lm::test::Backend::kMySQL), \
                           ::lm::test::BackendName)

// The captcha key the sign-in page carries ("" when none).
std::string CaptchaKeyOf(const std::string& html);
// A fresh captcha key from the sign-in page.
std::string FreshCaptchaKey(int port);
// Signs in through the JSON API with the fixed captcha; the session
// cookies land in the jar. The reply is returned.
HttpReply ApiSignIn(int port, CookieJar& jar, const std::string& user, const std::string& password);
// A jar holding a session, or a test failure.
CookieJar SignedIn(int port, const std::string& user, const std::string& password);

// Calls with the jar's cookies (and a JSON body for the ones that take one).
HttpReply Call(int port, const CookieJar& jar, const std::string& method, const std::string& path,
               const std::string& json_body = "", std::vector<std::pair<std::string, std::string>> headers = {});

Json BodyJSON(const HttpReply& r);

}  // namespace lm::test
