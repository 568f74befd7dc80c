// The signed-in administrator is looked up once per request: the guards,
// the page shell and the action log of one request share that lookup,
// and the next request asks the database again. Requests go through the
// router in this process, so the test build's count of admins-row reads
// belongs to exactly one request.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "admin/access.h"
#include "config/config.h"
#include "config/i18n.h"
#include "core/timeutil.h"
#include "http/message.h"
#include "render/templates.h"
#include "routes.h"
#include "support/site.h"

namespace lm {
namespace {

class SignedInOnce : public testing::TestWithParam<test::Backend> {
 protected:
  void SetUp() override {
    test::ResetProcessState();
    test::SiteOptions o;
    o.mysql = GetParam() == test::Backend::kMySQL;
    site = std::make_unique<test::InstalledSite>(o);
    if (site->skipped()) GTEST_SKIP() << "no test MariaDB server (run scripts/test.sh)";
    ASSERT_TRUE(site->ready());
    cd = std::make_unique<test::ScopedChdir>(site->path());
    auto loaded = LoadConfig("config.json");
    ASSERT_TRUE(loaded.ok()) << loaded.err.message();
    auto opened = InitDB(*loaded.value);
    ASSERT_TRUE(opened.ok()) << opened.err.message();
    InitI18n("./language", "en");
    ASSERT_FALSE(InitTemplates(""));
  }
  void TearDown() override {
    test::ResetProcessState();
    cd.reset();
    site.reset();
  }

  // The session cookies a browser holds after signing in now.
  std::string SessionCookie() const {
    const int64_t id = site->admin_id();
    const int64_t expiry = timeutil::NowUnix() + 3600;
    const int64_t gen = adminSessionGen(id).value_or(0);
    std::string token = signToken(id, test::InstalledSite::kAdminUser, expiry, gen) + "." + std::to_string(expiry);
    if (gen > 0) token += "." + std::to_string(gen);
    return std::string(kAdminUIDCookie) + "=" + std::to_string(id) + "; " + kAdminUnameCookie + "=" +
           test::InstalledSite::kAdminUser + "; " + kAdminTokenCookie + "=" + token;
  }

  struct Served {
    int status = 0;
    uint64_t admin_reads = 0;
  };
  static Served Serve(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& cookie) {
    http::Request r = http::Request::Make(method, target, body);
    r.header.Set("Cookie", cookie);
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    http::Response w;
    const uint64_t before = AdminRowReadsOnThisThread();
    Router(w, r);
    return {w.status(), AdminRowReadsOnThisThread() - before};
  }

  std::string TodayLog() const {
    return site->dir().Read("cache/admin_log/" + timeutil::FormatLocal(timeutil::NowUnix(), "%Y-%m-%d") + ".log");
  }

  // The log line of the action ("" when none).
  static std::string LogLine(const std::string& log, const std::string& act) {
    size_t at = log.find("\"act\":\"" + act + "\"");
    if (at == std::string::npos) return "";
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start, log.find('\n', at) - start);
  }

  std::unique_ptr<test::InstalledSite> site;
  std::unique_ptr<test::ScopedChdir> cd;
};

TEST_P(SignedInOnce, EachRequestReadsTheAdminRowOnce) {
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    std::string body;
  } cases[] = {
      // requirePerm, then the action log.
      {"settings save", "POST", "/api/admin/settings", R"({"app":{"name":"Acme Two"}})"},
      // requireAdmin, requirePerm, the page shell, can_write, the OAuth2 state.
      {"settings page", "GET", "/admin/settings", ""},
      // The change ends the session it was made with, and the log still
      // names who made it.
      {"own password change", "POST", "/api/admin/password",
       R"({"old_password":"Lumeret-Test-Pw-42","new_password":"Another-Pw-77"})"},
  };
  for (const Case& c : cases) {
    Served s = Serve(c.method, c.target, c.body, SessionCookie());
    EXPECT_EQ(s.status, 200) << c.what;
    EXPECT_EQ(s.admin_reads, 1u) << c.what;
  }
  // Every record names the administrator, the password change too.
  const std::string log = TodayLog();
  for (const char* act : {"settings-save", "password-change"}) {
    std::string line = LogLine(log, act);
    EXPECT_NE(line.find(R"("username":"admin")"), std::string::npos) << act << ": " << line;
  }
}

TEST_P(SignedInOnce, TheNextRequestAsksAgain) {
  struct Case {
    const char* what;
    const char* change;
  } cases[] = {
      {"disabled", "UPDATE lm_admins SET status = 0 WHERE id = ?"},
      {"signed out elsewhere", "UPDATE lm_admins SET session_gen = COALESCE(session_gen, 0) + 1 WHERE id = ?"},
      {"renamed", "UPDATE lm_admins SET username = 'renamed' WHERE id = ?"},
  };
  for (const Case& c : cases) {
    const std::string fresh = SessionCookie();
    ASSERT_EQ(Serve("GET", "/api/admin/settings", "", fresh).status, 200) << c.what;
    ASSERT_FALSE(site->db()->Exec(c.change, {site->admin_id()})) << c.what;
    Served refused = Serve("GET", "/api/admin/settings", "", fresh);
    EXPECT_EQ(refused.status, 401) << c.what;
    EXPECT_EQ(refused.admin_reads, 1u) << c.what;
    ASSERT_FALSE(site->db()->Exec("UPDATE lm_admins SET status = 1, username = 'admin' WHERE id = ?", {site->admin_id()}));
  }
}

LM_BOTH_BACKENDS(SignedInOnce);

}  // namespace
}  // namespace lm
