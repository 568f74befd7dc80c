// The install wizard's database choice: saving it, the connection test, the
// early schema import, and the refusals once the site is installed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "core/fs.h"
#include "core/strings.h"
#include "setup/handlers.h"
#include "setup_fixture.h"
#include "support/backend.h"

namespace lm::test {
namespace {

// Exercises the wizard's database choice in one process: the choice function and the handlers run
// against a temporary working directory, and the tests check both the replies and what is left on
// disk. The usual path is to write or post a choice, parse the reply with Body, then reread
// config.json with Saved. Paths such as config.json and cache/install.lock are relative, so the
// fixture's directory has to be the current one. GetDB is process-wide state and shows whether a
// connection was really opened. Body records a failure for a reply that is not JSON but still
// returns, so the test goes on.
Json Body(const http::Response& w) {
  auto j = json::Parse(w.body);
  EXPECT_TRUE(j.ok()) << w.body;
  return j.value;
}


class InstallDBTest : public SetupDirTest {
 protected:
  // Rereads the file instead of trusting the Config in memory. A file that cannot be loaded is
  // recorded as a failure and replaced by an empty Config, so the caller's comparisons fail
  // instead of dereferencing nothing.
  Config Saved() {
    auto c = LoadConfig("config.json");
    EXPECT_TRUE(c.ok()) << c.err.message();
    return c.ok() ? *c.value : Config();
  }
};

// One Config passes through all rows in order, so a row's expectation includes what earlier rows
// left. Row three turns the user into "new", and row four, with an empty user, still expects
// "new".
TEST_F(InstallDBTest, ChoiceNormalisesKindAndKeepsUnsetValues) {
  Config cfg = DefaultConfig();
  cfg.database.mysql.password = "old-secret";
  cfg.database.mysql.user = "olduser";
  struct Case {
    const char* kind;
    const char* password;
    const char* user;
    bool ok;
    const char* want_type;
    const char* want_password;
    const char* want_user;
  } cases[] = {
      {" SQLite ", "", "", true, "sqlite3", "old-secret", "olduser"},
      {"mysql", "", "", true, "mysql", "old-secret", "olduser"},
      {"MYSQL", "   ", " new ", true, "mysql", "old-secret", "new"},
      {"mysql", " pw with blanks ", "", true, "mysql", " pw with blanks ", "new"},
      {"", "x", "y", false, "mysql", " pw with blanks ", "new"},
      {"postgres", "x", "y", false, "mysql", " pw with blanks ", "new"},
  };
  for (const Case& c : cases) {
    // The call takes the user before the password, the reverse of their order in a row. A password
    // of three blanks counts as unset and keeps "old-secret", while " pw with blanks " is stored
    // with its outer blanks; the user " new " is trimmed.
    Error err = applyInstallDatabaseChoiceJSON(&cfg, c.kind, "", "", c.user, c.password, "");
    EXPECT_EQ(!err, c.ok) << c.kind << ": " << err.message();
    // A refused kind must leave the Config untouched: after "postgres" with password "x" and user
    // "y", the type is still mysql and both values are those of row four.
    if (!c.ok) {
      EXPECT_TRUE(IsInvalidDatabaseChoice(err));
    }
    EXPECT_EQ(cfg.database.type, c.want_type) << c.kind;
    EXPECT_EQ(cfg.database.mysql.password, c.want_password) << c.kind;
    EXPECT_EQ(cfg.database.mysql.user, c.want_user) << c.kind;
    if (c.ok) {
      EXPECT_EQ(Saved().database.mysql.password, c.want_password) << "saved at once";
    }
  }
  // A null Config is answered with the same kind of error as an unknown database type, not with a
  // crash.
  EXPECT_TRUE(IsInvalidDatabaseChoice(applyInstallDatabaseChoiceJSON(nullptr, "sqlite", "", "", "", "", "")));
  // The file holds the database password, so only its owner may read or write it.
  EXPECT_EQ(fs::Stat("config.json").mode & 0777, 0600u);
}

TEST_F(InstallDBTest, FreshDirectoryOptionsThenChoiceCreatesConfig) {
  // Nothing is on disk yet, so the answer comes from the defaults. The exact text also shows that
  // no mysql block is sent for SQLite.
  auto opts = Call(HandleInstallDatabaseOptions, "GET", "/api/install/database-options");
  EXPECT_EQ(opts.body, "{\"success\":true,\"database_type\":\"sqlite3\"}\n");

  // Testing the saved configuration needs one.
  auto get = Body(Call(HandleInstallCheckConfig, "GET", "/api/install/check-config"));
  EXPECT_EQ(get["success"], false);
  EXPECT_EQ(get["message"], "Failed to read config file");
  EXPECT_EQ(get["config_missing"], true);

  // A choice posted into a fresh directory starts from the defaults.
  auto post = Body(Call(HandleInstallCheckConfig, "POST", "/api/install/check-config", R"({"database_type":"sqlite"})",
                        JSONType()));
  EXPECT_EQ(post["success"], true) << post.dump();
  EXPECT_EQ(post["message"], "Database configuration OK, connection successful");
  EXPECT_EQ(post["database_type"], "SQLite");
  EXPECT_EQ(post["database_name"], "./data/lumeret.db");
  EXPECT_TRUE(fs::IsFile("data/lumeret.db"));
  EXPECT_EQ(fs::Stat("config.json").mode & 0777, 0600u);
  // The connection that passed the test stays open as the process's database.
  ASSERT_TRUE(GetDB());
  EXPECT_EQ(Call(HandleInstallCheckConfig, "PUT", "/api/install/check-config").status(), 405);
}

TEST_F(InstallDBTest, BadChoicesAreReportedAndNothingIsTested) {
  // A valid configuration is already there, so a handler that ignored the bad choice and tested
  // the saved one would report success.
  dir.Write("config.json", R"({"database":{"type":"sqlite3"}})");
  struct Case {
    std::string body;
    Headers headers;
    const char* want_error;
  } cases[] = {
      {"mysql_host=db", FormType(), "invalid argument"},
      {R"({"database_type":"oracle"})", JSONType(), "invalid argument"},
      {"{not json", JSONType(), ""},
  };
  for (const Case& c : cases) {
    auto b = Body(Call(HandleInstallCheckConfig, "POST", "/api/install/check-config", c.body, c.headers));
    EXPECT_EQ(b["success"], false) << c.body;
    EXPECT_EQ(b["message"], "Failed to save database choice") << c.body;
    // An empty want_error means the row does not pin the error text, as for malformed JSON, where
    // only the general message is compared.
    if (*c.want_error) {
      EXPECT_EQ(b["error"], c.want_error) << c.body;
    }
    // No connection may be left behind, which also requires that the test starts without one from
    // an earlier test.
    EXPECT_FALSE(GetDB()) << c.body;
  }
}

TEST_F(InstallDBTest, ImportCreatesTheBaseSchemaOnSQLite) {
  dir.Write("config.json", R"({"database":{"type":"sqlite3","sqlite3":{"database":"./data/site.db"}}})");
  auto b = Body(Call(HandleInstallImportDatabase, "POST", "/api/install/import-database"));
  EXPECT_EQ(b["success"], true) << b.dump();
  EXPECT_EQ(b["message"], "Database schema imported successfully");
  EXPECT_EQ(b["sql_records"], Json::array({"✓ applied install/sqlite3.sql"}));
  // The query succeeds only if the import created the table; the count itself is not compared, so
  // an empty table passes.
  auto n = GetDB()->GetOnePrepared("SELECT COUNT(*) FROM lm_admins");
  ASSERT_TRUE(n.ok()) << n.err.message();

  (void)fs::Remove(dir.Sub("install/sqlite3.sql"));
  // The same request is sent again after the schema file was removed. The first record then starts
  // with the cross instead of the tick, and the reply says the installation is aborted.
  auto broken = Body(Call(HandleInstallImportDatabase, "POST", "/api/install/import-database"));
  EXPECT_EQ(broken["success"], false);
  EXPECT_EQ(broken["message"], "Database schema import failed, installation aborted");
  EXPECT_TRUE(StartsWith(broken["sql_records"][0].get<std::string>(), "✗ "));
  EXPECT_EQ(Call(HandleInstallImportDatabase, "GET", "/api/install/import-database").status(), 405);
}

TEST_F(InstallDBTest, InstalledSiteRefusesEveryChoiceEndpointAndHidesTheEndpoint) {
  dir.Write("config.json",
            R"({"database":{"type":"mysql","mysql":{"host":"db.internal","user":"u","password":"p","database":"d"}}})");
  auto before = Body(Call(HandleInstallDatabaseOptions, "GET", "/api/install/database-options"));
  EXPECT_EQ(before["database_type"], "mysql");
  EXPECT_EQ(before["mysql"]["host"], "db.internal");
  EXPECT_EQ(before["mysql"]["has_password"], true);
  // The page learns that a password is stored through has_password, never the password itself.
  EXPECT_EQ(before["mysql"].contains("password"), false);

  // From here on the marker alone changes the outcome: config.json and the requests are otherwise
  // valid.
  dir.Write("cache/install.lock", "x\n");
  auto opts = Call(HandleInstallDatabaseOptions, "GET", "/api/install/database-options");
  auto check = Call(HandleInstallCheckConfig, "POST", "/api/install/check-config", R"({"database_type":"sqlite"})", JSONType());
  auto import = Call(HandleInstallImportDatabase, "POST", "/api/install/import-database");
  // A refusal is a 200 whose JSON says success false, so callers have to read the body and not the
  // status.
  for (const auto* w : {&opts, &check, &import}) {
    EXPECT_EQ(w->status(), 200);
    EXPECT_EQ(w->body, "{\"message\":\"already installed\",\"success\":false}\n");
  }
  // The refused request asked for sqlite, so an unchanged mysql type shows that the refusal came
  // before the file was written.
  EXPECT_EQ(Saved().database.type, "mysql");
}

TEST_F(InstallDBTest, MySQLChoiceIsSavedTestedAndTheDatabaseCreated) {
  auto my = TestMySQL();
  if (!my) GTEST_SKIP() << "no test MariaDB server (run scripts/test.sh)";
  // A name of its own keeps parallel or repeated runs on one server from meeting each other's
  // tables.
  std::string name = UniqueMySQLName("lm_setup_");
  Json choice = {{"database_type", "mysql"}, {"host", my->host},         {"port", my->port},
                 {"user", my->user},         {"password", my->password}, {"database", name}};
  auto b = Body(Call(HandleInstallCheckConfig, "POST", "/api/install/check-config", json::Compact(choice), JSONType()));
  EXPECT_EQ(b["success"], true) << b.dump();
  EXPECT_EQ(b["database_type"], "MySQL");
  EXPECT_EQ(b["database_name"], name);
  // Stops here if no database was opened, because the next line dereferences the handle.
  ASSERT_TRUE(GetDB());
  EXPECT_EQ(GetDB()->Kind(), DBKind::kMySQL);
  Config saved = Saved();
  EXPECT_EQ(saved.database.type, "mysql");
  EXPECT_EQ(saved.database.mysql.database, name);

  // A wrong password is reported with the driver's text.
  choice["password"] = my->password + "-wrong";
  auto bad = Body(Call(HandleInstallCheckConfig, "POST", "/api/install/check-config", json::Compact(choice), JSONType()));
  EXPECT_EQ(bad["success"], false);
  EXPECT_EQ(bad["message"], "Database connection failed");
  EXPECT_FALSE(bad["error"].get<std::string>().empty());
  (void)CloseDB();
  // The process's own handle is closed first, so it does not outlive the database dropped here.
  DropMySQLDatabase(*my, name);
}

}  // namespace
}  // namespace lm::test
