// The program opening its database at start-up.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "store/dbtest.h"
#include "store/schema.h"

namespace lm {
namespace {

// An installed working directory whose SQLite file already holds the base
// schema and one administrator.
std::string InstalledSQLiteDir(const test::TempDir& dir, int port) {
  // The migrations folder is removed after this copy, so a test alone decides which migration
  // files exist. The baseline message checked in the first test counts them.
  test::CopySuppliedFiles(dir.path());
  (void)fs::RemoveAll(dir.Sub("migrations"));
  dir.Write("cache/install.lock", "installed\n");
  dir.Write("config.json", R"({"server": {"port": )" + std::to_string(port) +
                               R"(}, "database": {"type": "sqlite3", "prefix": "lm_", "sqlite3": {"database": "data/site.db"}}})");
  // The database path is relative, as it is in config.json, so the working directory has to be the
  // site's before the file is opened.
  test::ScopedChdir cd(dir.path());
  auto h = OpenSQLiteAt("lm_", "data/site.db");
  EXPECT_FALSE(h.err) << h.err.message();
  EXPECT_FALSE(ApplyInstallSchema(h.value, "sqlite3"));
  EXPECT_FALSE(h.value->Exec("INSERT INTO lm_admins (username, password_hash) VALUES ('root', 'x')"));
  // Closed here because the caller goes on to start a server process on the same file.
  h.value->Close();
  return dir.path();
}

TEST(StartupDB, InstalledSQLiteSiteOpensItsDatabase) {
  test::TempDir dir;
  int port = test::FreePort();
  InstalledSQLiteDir(dir, port);
  // The names mix two backends on purpose: only the two .sqlite.sql files count for this site, so
  // the expected baseline is number 2 with 2 files, not 3.
  dir.Write("migrations/0001_a.sqlite.sql", "SELECT 1");
  dir.Write("migrations/0002_b.sqlite.sql", "SELECT 1");
  dir.Write("migrations/0003_c.mysql.sql", "SELECT 1");
  test::ServerProcess proc(dir.path());
  ASSERT_TRUE(proc.Start());
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("SQLite connected: " + dir.Sub("data/site.db") + " (prefix=lm_)")) << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("[schema] baseline stamped to 2 (2 files)")) << proc.Stderr();
  // This check for an absent text comes after the wait for the baseline line, since a text missing
  // from a log still being written would prove nothing.
  EXPECT_EQ(proc.Stderr().find("[schema] ensure"), std::string::npos) << proc.Stderr();
  // With the database open the site no longer asks for a restart.
  auto api = test::Get(port, "/api/search?q=x");
  EXPECT_NE(api.status, 503) << api.body;
  // The first process has to be gone before the second start, which uses the same port and
  // database file.
  proc.Kill();

  // The second start finds everything in place: no "[schema]" line.
  test::ServerProcess again(dir.path());
  ASSERT_TRUE(again.Start());
  ASSERT_TRUE(again.WaitListening(port)) << again.Stderr();
  EXPECT_TRUE(again.WaitForLog("listening on http://")) << again.Stderr();
  EXPECT_EQ(again.Stderr().find("[schema]"), std::string::npos) << again.Stderr();
}

// The hyphen in "my-db" breaks the name rule quoted in the expected message. No MySQL server is
// needed, because the error must be about the name and not about a failed connection to port 1.
TEST(StartupDB, InvalidMySQLDatabaseNameEndsStartup) {
  test::TempDir dir;
  dir.Write("cache/install.lock", "installed\n");
  dir.Write("config.json",
            R"({"database": {"type": "mysql", "mysql": {"host": "127.0.0.1", "port": "1", "user": "root", "database": "my-db"}}})");
  test::ServerProcess proc(dir.path());
  ASSERT_TRUE(proc.Start());
  EXPECT_EQ(proc.WaitExit(), 1);
  EXPECT_NE(proc.Stderr().find("init db: invalid database name \"my-db\" (use letters, digits, underscore only)"),
            std::string::npos)
      << proc.Stderr();
}

TEST(StartupDB, InstalledMySQLSiteCreatesAndOpensItsDatabase) {
  auto my = test::TestMySQL();
  if (!my) GTEST_SKIP() << "no test MariaDB server";
  test::TempDir dir;
  test::CopySuppliedFiles(dir.path());
  int port = test::FreePort();
  // A name not used before means the server has to create the database, which the "created"
  // message below confirms.
  std::string name = test::UniqueMySQLName("lmt_");
  dir.Write("cache/install.lock", "installed\n");
  // The type is in mixed case and no prefix is given, yet the log must show a MySQL connection
  // with prefix lm_, so the test also covers both of these.
  dir.Write("config.json", R"({"server": {"port": )" + std::to_string(port) +
                               R"(}, "database": {"type": "MySQL", "mysql": {"host": ")" + my->host + R"(", "port": ")" +
                               my->port + R"(", "user": ")" + my->user + R"(", "password": ")" + my->password +
                               R"(", "database": ")" + name + R"("}}})");
  test::ServerProcess proc(dir.path());
  ASSERT_TRUE(proc.Start());
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("MySQL database created: " + name + " (charset=utf8mb4 collation=utf8mb4_unicode_ci)"))
      << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("MySQL connected: " + my->host + ":" + my->port + "/" + name + " (prefix=lm_)"))
      << proc.Stderr();
  proc.Kill();
  test::DropMySQLDatabase(*my, name);
}

}  // namespace
}  // namespace lm
