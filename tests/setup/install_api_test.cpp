// The install API inside the test process (the self-restart replaced):
// validation, site address, the files and rows it writes, retries, and one
// install at a time.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "admin/accounts.h"
#include "core/fs.h"
#include "core/password.h"
#include "core/strings.h"
#include "re2/re2.h"
#include "setup/handlers.h"
#include "setup_fixture.h"
#include "support/backend.h"

namespace lm::test {
namespace {

// A body that is no JSON marks the test as failed but does not stop it, so the checks that follow
// still run.
Json Body(const http::Response& w) {
  auto j = json::Parse(w.body);
  EXPECT_TRUE(j.ok()) << w.body;
  return j.value;
}

// Builds the exact bytes of an error answer, with the HTTP status repeated as error_code and a
// newline at the end. The message goes through the JSON writer so that quotes in it are escaped.
// For 405 and "POST only" this is {"success":false,"error_code":405,"message":"POST only"} plus
// the newline.
std::string ErrorBody(int status, const std::string& message) {
  return "{\"success\":false,\"error_code\":" + std::to_string(status) + ",\"message\":" + json::Compact(Json(message)) +
         "}\n";
}

// Calls the handler directly, without a server. The extra headers are appended after the JSON
// content type and do not replace it.
http::Response PostInstall(const Json& body, const Headers& extra = {}) {
  Headers h = JSONType();
  h.insert(h.end(), extra.begin(), extra.end());
  return Call(HandleInstallAPI, "POST", "/api/install", json::Compact(body), h);
}

// Role codes bound to an administrator.
std::vector<std::string> RolesOf(const DatabasePtr& db, const std::string& username) {
  // Sorted by code, so that the result can be compared with a literal list.
  auto rows = db->GetAllPrepared(
      "SELECT r.code FROM lm_roles r JOIN lm_admin_roles ar ON ar.role_id = r.id JOIN lm_admins a ON a.id = ar.admin_id "
      "WHERE a.username = ? ORDER BY r.code",
      {username});
  std::vector<std::string> out;
  EXPECT_TRUE(rows.ok()) << rows.err.message();
  for (const Row& row : rows.value) out.push_back(ToString(row, "code"));
  return out;
}

using InstallAPITest = SetupDirTest;

TEST_F(InstallAPITest, RefusesBadRequestsBeforeWritingAnything) {
  struct Case {
    const char* method;
    std::string body;
    Headers headers;
    int status;
    const char* message;
  } cases[] = {
      {"GET", "", {}, 405, "POST only"},
      {"POST", R"({"username":"   ","password":"secret99"})", JSONType(), 400, "username and password required"},
      {"POST", R"({"username":"admin","password":""})", JSONType(), 400, "username and password required"},
      {"POST", "username=admin&password=secret99&admin_email=nobody", FormType(), 400, "invalid email"},
      {"POST", R"({"username":"new<b>","password":"secret99"})", JSONType(), 400, kUsernameCharsRefused},
      {"POST", "username=a+b&password=secret99", FormType(), 400, kUsernameCharsRefused},
      {"POST", R"({"admin_username":"admin","admin_password":"12345"})", JSONType(), 400,
       "password must be at least 6 characters"},
      // A body that is no JSON is read as form fields: none here.
      {"POST", "{broken", JSONType(), 400, "username and password required"},
  };
  // The cases share one folder, which works because a refusal writes nothing. A name of spaces
  // counts as empty, admin_username and admin_password are accepted as other keys, and "a+b" in a
  // form decodes to "a b", whose space the name rule refuses.
  for (const Case& c : cases) {
    auto w = Call(HandleInstallAPI, c.method, "/api/install", c.body, c.headers);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(w.body, ErrorBody(c.status, c.message)) << c.body;
  }
  // Neither the config nor the marker may exist after a refusal, or the site could look half
  // installed.
  EXPECT_FALSE(fs::Exists("config.json"));
  EXPECT_FALSE(fs::Exists("cache/install.lock"));
}

TEST(InstallSiteURL, NormalisesHTTPAddressesOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" https://Example.com ", "https://Example.com/"},
      {"HTTP://example.com:8080/a/b///", "http://example.com:8080/a/b/"},
      {"https://user:pw@example.com/x?q=1#f", "https://example.com/x/"},
      {"https://example.com/a%20b/", "https://example.com/a%20b/"},
      {"ftp://example.com/", ""},
      {"javascript:alert(1)", ""},
      {"example.com", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeInstallSiteURL(c.in), c.want) << c.in;
}

TEST(InstallSiteURL, FallsBackToTheRequestsOwnHostNeverOriginOrReferer) {
  struct Case {
    const char* given;
    Headers headers;
    const char* remote;
    const char* want;
  } cases[] = {
      {"https://site.example/", {{"Origin", "http://other"}}, "127.0.0.1:1", "https://site.example/"},
      // Origin and Referer name the page that sent the request, which may
      // be another site's.
      {"gopher://x", {{"Origin", "http://o.example:81"}, {"Host", "h.example:8080"}}, "127.0.0.1:1",
       "http://h.example:8080/"},
      {"", {{"Referer", "https://r.example/install?lang=en"}, {"Host", "h.example"}}, "127.0.0.1:1", "http://h.example/"},
      {"", {{"Origin", "http://evil.example"}, {"Referer", "http://evil.example/"}}, "127.0.0.1:1", ""},
      {"", {{"Host", "h.example"}, {"X-Forwarded-Host", "a.example, b.example"}, {"X-Forwarded-Proto", "HTTPS"}},
       "127.0.0.1:1", "https://a.example/"},
      // Forwarding headers of a client that is no trusted proxy are not believed.
      {"", {{"Host", "h.example"}, {"X-Forwarded-Host", "evil.example"}, {"X-Forwarded-Proto", "https"}},
       "203.0.113.9:1", "http://h.example/"},
      {"", {}, "127.0.0.1:1", ""},
  };
  for (const Case& c : cases) {
    http::Request r = http::Request::Make("POST", "/api/install");
    r.remote_addr = c.remote;
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    EXPECT_EQ(ResolveInstallSiteURL(r, c.given), c.want) << c.given;
  }
}

TEST_F(InstallAPITest, InstallsOnSQLiteAndRefusesASecondTime) {
  // A config.json may exist before the install; its server port and app name have to survive.
  dir.Write("config.json", R"({"server":{"port":18123},"app":{"name":"My Changelog"}})");
  // Username and email are trimmed, but the password keeps its outer spaces, since they are part
  // of what the user will type. VerifyPassword checks this further down.
  auto w = PostInstall({{"username", " admin "}, {"password", " pass word "}, {"email", " a@b.example "},
                        {"site_name", "Lumeret"}, {"site_url", "https://cl.example/base//"},
                        {"database_type", "mysql"}});  // ignored in JSON
  ASSERT_EQ(w.status(), 200) << w.body;
  Json b = Body(w);
  EXPECT_EQ(b["message"], "安装成功。请记下管理员帐号与密码；服务就绪后点击「进入首页」（不会自动跳转）。");
  // The whole object is compared, so a field added to the answer fails here too.
  EXPECT_EQ(b["data"], Json({{"username", "admin"},
                             {"email", "a@b.example"},
                             {"database_type", "SQLite"},
                             {"database_name", "./data/lumeret.db"},
                             {"site_url", "https://cl.example/base/"},
                             {"redirect", "/admin"},
                             {"auto_restart", true}}));
  EXPECT_EQ(restarts, 1);

  // config.json: private, a new token secret, the server block kept.
  EXPECT_EQ(fs::Stat("config.json").mode & 0777, 0600u);
  auto saved = json::Parse(dir.Read("config.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(RE2::FullMatch(saved.value["token"]["secret"].get<std::string>(), "lm_[0-9a-f]{48}"));
  EXPECT_EQ(saved.value["server"]["port"], 18123);
  EXPECT_EQ(saved.value["admin"]["username"], "admin");
  EXPECT_EQ(saved.value["admin"]["site_url"], "https://cl.example/base/");
  // The JSON body asked for mysql; the choice of database counts in a form post, as the MySQL test
  // below shows.
  EXPECT_EQ(saved.value["database"]["type"], "sqlite3");
  // A stock product name keeps the configured custom name.
  auto site = json::Parse(dir.Read("cache/site_settings.json"));
  ASSERT_TRUE(site.ok());
  EXPECT_EQ(site.value["app"]["name"], "My Changelog");
  EXPECT_EQ(site.value["language"]["default"], "en");
  EXPECT_TRUE(fs::IsDir("docbase_en"));

  EXPECT_EQ(dir.Read("cache/install.lock"), "Lumeret (lumeret) installed!\n");
  // Unlike config.json the marker holds no secret and may be read by others.
  EXPECT_EQ(fs::Stat("cache/install.lock").mode & 0777, 0644u);

  DatabasePtr db = GetDB();
  ASSERT_TRUE(db);
  auto row = db->GetRowPrepared("SELECT password_hash, display_name, status, last_login_at, created_at FROM lm_admins WHERE username = 'admin'");
  ASSERT_TRUE(row.ok() && row.value);
  EXPECT_TRUE(VerifyPassword(ToString(*row.value, "password_hash"), " pass word "));
  EXPECT_EQ(ToString(*row.value, "display_name"), "");
  EXPECT_EQ(ToInt64(*row.value, "status"), 1);
  // Creating the account does not count as a login.
  EXPECT_EQ(ToInt64(*row.value, "last_login_at"), 0);
  EXPECT_GT(ToInt64(*row.value, "created_at"), 0);
  EXPECT_EQ(RolesOf(db, "admin"), std::vector<std::string>({"super_admin"}));
  // The query needs the ledger table, so its success shows that the schema step ran.
  auto ledger = db->GetOnePrepared("SELECT COUNT(*) FROM lm_schema_migrations");
  EXPECT_TRUE(ledger.ok()) << ledger.err.message();
  // The running process already has the new config, without waiting for the restart.
  ASSERT_TRUE(GetConfig());
  EXPECT_EQ(GetConfig()->admin.username, "admin");

  // The file is compared byte for byte, because a refused second install must not replace the
  // token secret.
  std::string before = dir.Read("config.json");
  auto again = PostInstall({{"username", "other"}, {"password", "secret99"}});
  EXPECT_EQ(again.status(), 400);
  EXPECT_EQ(again.body, ErrorBody(400, "already installed"));
  EXPECT_EQ(dir.Read("config.json"), before);
  // 405 and not "already installed": the method is checked first.
  EXPECT_EQ(Call(HandleInstallAPI, "GET", "/api/install").status(), 405);
}

TEST_F(InstallAPITest, APasswordWithANulByteIsRefused) {
  // bcrypt would stop at the NUL; here it comes from a form ("%00").
  http::Values form;
  form.Add("username", "root");
  // The explicit length carries the string past the NUL: eleven characters, the NUL and the x make
  // 13. Built from the literal alone, it would end at the NUL and the test would send an ordinary
  // password.
  form.Add("password", std::string("Secr3t-pass\0x", 13));
  auto w = Call(HandleInstallAPI, "POST", "/api/install", form.Encode(), FormType());
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(Body(w)["message"], "The password must not contain the NUL character (U+0000).");
  EXPECT_FALSE(fs::Exists("cache/install.lock"));
  EXPECT_EQ(restarts, 0);
}

TEST_F(InstallAPITest, APolicyRefusalLeavesNoMarkerAndTheRetryUpdatesTheAdministrator) {
  // Six bytes, but a common password: refused after config and schema.
  auto weak = PostInstall({{"username", "root"}, {"password", "123456"}}, {});
  EXPECT_EQ(weak.status(), 400);
  EXPECT_EQ(Body(weak)["message"], "This password is too common; choose another one.");
  EXPECT_TRUE(fs::Exists("config.json"));
  EXPECT_FALSE(fs::Exists("cache/install.lock"));
  EXPECT_EQ(restarts, 0);

  // An earlier attempt that failed after it wrote the administrator row.
  ASSERT_TRUE(GetDB());
  // The row has an unusable hash and status 0, so the checks below can tell an update from a row
  // left as it was.
  ASSERT_TRUE(GetDB()->InsertPrepared("INSERT INTO lm_admins (username, password_hash, status) VALUES ('root', 'stale', 0)").ok());

  // Kept to show that a retry writes a new token secret and does not take over the one from the
  // failed attempt.
  std::string first_secret = json::Parse(dir.Read("config.json")).value["token"]["secret"];
  auto ok = PostInstall({{"username", "root"}, {"password", "Another-Pass-1"}});
  ASSERT_EQ(ok.status(), 200) << ok.body;
  DatabasePtr db = GetDB();
  auto rows = db->GetAllPrepared("SELECT password_hash, status FROM lm_admins WHERE username = 'root'");
  ASSERT_TRUE(rows.ok());
  // One row: the retry has to update the existing administrator, not add a second one or stop on
  // the duplicate name.
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_TRUE(VerifyPassword(ToString(rows.value[0], "password_hash"), "Another-Pass-1"));
  EXPECT_EQ(ToInt64(rows.value[0], "status"), 1);
  // The leftover row had no role, so the retry also has to bind it.
  EXPECT_EQ(RolesOf(db, "root"), std::vector<std::string>({"super_admin"}));
  EXPECT_NE(json::Parse(dir.Read("config.json")).value["token"]["secret"], first_secret);
}

TEST_F(InstallAPITest, TheRestartThatCannotBeScheduledSaysInstallOk) {
  // Replaces the fixture's hook with one that reports failure. The install itself is complete by
  // then, so the answer stays 200 and auto_restart tells the page that nothing will restart by
  // itself.
  SetInstallRestartHookForTest([] { return false; });
  auto w = PostInstall({{"username", "admin"}, {"password", "Secr3t-pass"}, {"site_name", "  Team notes  "}});
  ASSERT_EQ(w.status(), 200) << w.body;
  Json b = Body(w);
  EXPECT_EQ(b["message"], "install ok");
  EXPECT_EQ(b["data"]["auto_restart"], false);
  ASSERT_TRUE(GetConfig());
  // The name is trimmed and used, in contrast to the stock product name, which gives way to a
  // configured one.
  EXPECT_EQ(GetConfig()->app.name, "Team notes");
}

TEST_F(InstallAPITest, OneInstallAtATime) {
  // The first install waits on the install lock (as behind a running
  // database test); a second one that arrives meanwhile is refused.
  std::unique_lock hold(InstallMutex());
  // Written by the thread and read here after join(), so it needs no lock of its own.
  http::Response first;
  std::thread t([&first] {
    first = PostInstall({{"username", "admin"}, {"password", "Secr3t-pass"}});
  });
  // Gives the thread time to enter the handler and reach the lock, so that it is the first install
  // and the call below the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // This thread holds the install lock itself, so the refusal has to come without waiting for that
  // lock; a handler that queued here would hang the test.
  auto second = PostInstall({{"username", "intruder"}, {"password", "Secr3t-pass"}});
  // Unlock before join: the thread cannot finish while the lock is held.
  hold.unlock();
  t.join();
  EXPECT_EQ(second.status(), 400);
  EXPECT_EQ(second.body, ErrorBody(400, "already installed"));
  EXPECT_EQ(first.status(), 200) << first.body;
  // The name shows that the waiting install went through and the refused one left nothing in the
  // config.
  EXPECT_EQ(GetConfig()->admin.username, "admin");
}

TEST_F(InstallAPITest, FormInstallOnMySQLWithItsDatabaseChoice) {
  auto my = TestMySQL();
  if (!my) GTEST_SKIP() << "no test MariaDB server (run scripts/test.sh)";
  // A name of its own for this run, since the install creates tables in it and the whole database
  // is dropped at the end.
  std::string name = UniqueMySQLName("lm_setup_");
  http::Values form;
  form.Add("username", "dba");
  form.Add("password", "Secr3t-pass");
  // Spaces and capitals are deliberate: the type is trimmed and compared without regard to case.
  form.Add("database_type", " MySQL ");
  form.Add("mysql_host", my->host);
  form.Add("mysql_port", my->port);
  form.Add("mysql_user", my->user);
  form.Add("mysql_password", my->password);
  form.Add("mysql_database", name);
  auto w = Call(HandleInstallAPI, "POST", "/api/install", form.Encode(), FormType());
  ASSERT_EQ(w.status(), 200) << w.body;
  Json b = Body(w);
  EXPECT_EQ(b["data"]["database_type"], "MySQL");
  EXPECT_EQ(b["data"]["database_name"], name);
  DatabasePtr db = GetDB();
  ASSERT_TRUE(db);
  // Asks the open connection itself, so an install that reported MySQL but still ran on SQLite
  // would fail here.
  EXPECT_EQ(db->Kind(), DBKind::kMySQL);
  EXPECT_EQ(RolesOf(db, "dba"), std::vector<std::string>({"super_admin"}));
  EXPECT_EQ(json::Parse(dir.Read("config.json")).value["database"]["mysql"]["database"], name);
  (void)db->Exec("DROP DATABASE IF EXISTS `" + name + "`");
  (void)CloseDB();
}

}  // namespace
}  // namespace lm::test
