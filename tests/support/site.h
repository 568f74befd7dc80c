// An installed working directory for tests that drive the real server:
// config.json (free port, token secret, SQLite file or a MariaDB database
// of its own), the install marker, the supplied folders, the base schema
// with the built-in roles, and one super-administrator. The program runs
// in it as a child process; the test keeps a database handle of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "store/db.h"
#include "support/backend.h"
#include "support/testenv.h"

namespace lm::test {

struct SiteOptions {
  bool mysql = false;
  std::string token_secret = "test-token-secret-0123456789abcdef";
  int64_t token_expire = 0;  // 0: the default lifetime
  // A JSON object whose members replace those of config.json ("oauth2"...).
  std::string extra_config = "{}";
  // Environment of the program (for example LUMERET_TEST_CAPTCHA_CODE).
  std::map<std::string, std::string> env;
  // > 0: the program's descriptor limit, soft and hard.
  int open_files = 0;
};

class InstalledSite {
 public:
  static constexpr const char* kAdminUser = "admin";
  static constexpr const char* kAdminPassword = "Lumeret-Test-Pw-42";

  explicit InstalledSite(SiteOptions opts = {});
  ~InstalledSite();
  InstalledSite(const InstalledSite&) = delete;
  InstalledSite& operator=(const InstalledSite&) = delete;

  // False (with a gtest failure) when the directory could not be prepared,
  // for example without a test MariaDB server (then Skipped() is true).
  bool ready() const { return ready_; }
  bool skipped() const { return skipped_; }

  // Starts the program and waits for its port.
  bool Start();
  void Stop();
  ServerProcess* proc() { return proc_.get(); }

  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  const std::string& path() const { return dir_.path(); }
  // The test's own handle on the site's database (prefix "lm_").
  const DatabasePtr& db() const { return db_; }
  int64_t admin_id() const { return admin_id_; }

  // An enabled account with these role codes; returns its id.
  int64_t CreateAdmin(const std::string& username, const std::string& password,
                      const std::vector<std::string>& role_codes);
  // A projects row; returns its id.
  int64_t CreateProject(const std::string& slug, const std::string& alias = "");
  void AddMember(int64_t admin_id, int64_t project_id);
  // A role of its own with these permissions; returns its id.
  int64_t CreateRole(const std::string& code, const std::vector<std::string>& perms);

 private:
  SiteOptions opts_;
  TempDir dir_;
  int port_ = 0;
  bool ready_ = false;
  bool skipped_ = false;
  std::optional<MySQLEndpoint> my_;
  std::string mysql_db_;
  DatabasePtr db_;
  int64_t admin_id_ = 0;
  std::unique_ptr<ServerProcess> proc_;
};

// The cookies a browser would keep across replies.
class CookieJar {
 public:
  // Takes every Set-Cookie of the reply (an empty value or Max-Age=0 deletes).
  void Absorb(const HttpReply& reply);
  std::string Header() const;  // "a=1; b=2"
  std::vector<std::pair<std::string, std::string>> Headers() const;  // {"Cookie", ...} or none
  std::optional<std::string> Get(const std::string& name) const;
  void Set(const std::string& name, const std::string& value) { values_[name] = value; }
  void Erase(const std::string& name) { values_.erase(name); }
  void Clear() { values_.clear(); }

 private:
  std::map<std::string, std::string> values_;
};

// The Set-Cookie header of the reply for that cookie name ("" when none).
std::string SetCookieLine(const HttpReply& reply, const std::string& name);

// Forgets what a test that serves in its own process has loaded: the
// configuration, the language packs, the site pages and compliance files,
// and the live database handle.
void ResetProcessState();

// ---- Tests that drive a started site ----
// Every captcha the test build issues while this is set.
inline constexpr const char* kCaptchaCode = "ACDE";

// An installed SQLite site, not started yet, that takes kCaptchaCode at
// sign-in: for tests that stop and start the program themselves.
std::unique_ptr<InstalledSite> SignInSite();

// A site on the backend of the test parameter, started. `site` is null
// when the backend is missing (the test is skipped).
class SiteTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { StartSite({}); }
  void StartSite(SiteOptions opts);

  std::unique_ptr<InstalledSite> site;
  int port() const { return site->port(); }
};

#define LM_SITE_SUITE(name) LM_BOTH_BACKENDS(name)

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

// One part of a multipart/form-data body: a file part when filename is set
// (content type application/octet-stream unless given), else a field.
struct FormPart {
  std::string name;
  std::string value;
  std::string filename = {};      // none: a plain field
  std::string content_type = {};  // none: the part has no Content-Type
};
// A multipart/form-data POST with the jar's cookies, parts in order.
HttpReply PostMultipart(int port, const CookieJar& jar, const std::string& path, const std::vector<FormPart>& parts);

}  // namespace lm::test
