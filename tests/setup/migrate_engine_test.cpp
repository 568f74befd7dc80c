// The migration engine inside the test process: the session file, the
// checks of what the connection form carries, the readable sync reasons,
// and a step refused while a reindex runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/fs.h"
#include "core/schema.h"
#include "core/timeutil.h"
#include "index/reindex_job.h"
#include "setup/migrate.h"
#include "setup_fixture.h"

namespace lm::test {
namespace {

using MigrateSession = SetupDirTest;

TEST_F(MigrateSession, FileReadAndWritten) {
  auto none = LoadDBMigrateSession();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value.has_value());
  ClearDBMigrateSession();  // nothing to delete: silent

  // An old file: no direction, a password, no step map.
  dir.Write("cache/db_migrate_session.json",
            R"({"direction": "", "params": {"host": "db", "password": "s3cret"}, "completed": ["connect"]})");
  auto old = LoadDBMigrateSession();
  ASSERT_TRUE(old.ok()) << old.err.message();
  ASSERT_TRUE(old.value.has_value());
  DBMigrateSession s = *old.value;
  EXPECT_EQ(s.Direction, "sqlite_to_mysql");
  EXPECT_EQ(s.Params.Host, "db");
  EXPECT_EQ(s.Params.Password, "");
  EXPECT_TRUE(s.StepResults.empty());
  EXPECT_TRUE(s.HasCompleted("connect"));

  s.Params.Password = "typed";  // never written
  ASSERT_FALSE(SaveDBMigrateSession(&s));
  EXPECT_GE(s.UpdatedAt, timeutil::NowUnix() - 5);
  std::string text = dir.Read("cache/db_migrate_session.json");
  EXPECT_NE(text.find("\"password\": \"\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"step_results\": {}"), std::string::npos) << text;
  EXPECT_EQ(text.find("typed"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  struct stat st;
  ASSERT_EQ(::stat(dir.Sub("cache/db_migrate_session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A stored direction is kept as written; only the exact text copies MySQL.
  dir.Write("cache/db_migrate_session.json", R"({"direction": "MYSQL_TO_SQLITE"})");
  auto upper = LoadDBMigrateSession();
  ASSERT_TRUE(upper.ok() && upper.value);
  EXPECT_EQ(upper.value->Direction, "MYSQL_TO_SQLITE");
  EXPECT_FALSE(upper.value->FromMySQL());

  // Undecodable content is an error and stays on disk.
  dir.Write("cache/db_migrate_session.json", "{not json");
  EXPECT_FALSE(LoadDBMigrateSession().ok());
  EXPECT_EQ(dir.Read("cache/db_migrate_session.json"), "{not json");
  ClearDBMigrateSession();
  EXPECT_FALSE(fs::Exists(dir.Sub("cache/db_migrate_session.json")));
}

TEST(MigrateDirection, Normalised) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"mysql_to_sqlite", "mysql_to_sqlite"}, {"  MySQL_To_SQLite \t", "mysql_to_sqlite"},
      {"", "sqlite_to_mysql"},                {"mysql-to-sqlite", "sqlite_to_mysql"},
      {"sqlite", "sqlite_to_mysql"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeMigrateDirection(c.in), c.want) << c.in;
}

TEST(MigrateForm, PathsPrefixesAndCharsets) {
  struct PathCase {
    const char* path;
    bool ok;
  } paths[] = {
      {"", true},                       // the configured file
      {"/srv/site/main.db", true},      // the configured file, as it stands
      {"./data/copy.db", true},
      {"data/sub/copy.db", true},
      {"data/../config.db", false},
      {"../data/copy.db", false},
      {"/tmp/copy.db", false},
      {"data/copy.sqlite", false},
      {"data/.db", false},
      {"cache/copy.db", false},
  };
  for (const PathCase& c : paths) {
    EXPECT_EQ(!checkMigrateSQLitePath(c.path, "/srv/site/main.db"), c.ok) << c.path;
  }
  for (const char* ok : {"", "lm_", "Site2_", "abcdefghijklmnopqrstuvwxyz012345"}) EXPECT_TRUE(validMigratePrefix(ok)) << ok;
  for (const char* bad : {"lm-", "lm_;DROP", "a b", "abcdefghijklmnopqrstuvwxyz0123456", "`x`"})
    EXPECT_FALSE(validMigratePrefix(bad)) << bad;
  for (const std::string& c : migrateCollations()) EXPECT_EQ(c.rfind("utf8mb4_", 0), 0u) << c;
}

// Connect refuses what would reach a statement before it opens anything.
TEST_F(MigrateSession, ConnectChecksItsFieldsFirst) {
  dir.Write("config.json", R"({"database": {"type": "sqlite3", "sqlite3": {"database": "data/site.db"}}})");
  ASSERT_TRUE(LoadConfig("config.json").ok());
  struct Case {
    const char* what;
    SQLiteToMySQLParams p;
    const char* path;
    const char* want;
  } cases[] = {
      {"prefix", {"", "", "u", "", "db", "x;y", "", ""}, "", "invalid table prefix"},
      {"charset", {"", "", "u", "", "db", "", "latin1", ""}, "", "unsupported charset \"latin1\""},
      {"collation", {"", "", "u", "", "db", "", "", "utf8mb4_bin'"}, "", "unsupported collation"},
      {"foreign collation", {"", "", "u", "", "db", "", "", "latin1_swedish_ci"}, "", "unsupported collation"},
      {"path", {"", "", "u", "", "db", "", "", ""}, "/etc/passwd.db", "sqlite path must be a .db file under ./data"},
      {"database", {"", "", "u", "", " ", "", "", ""}, "", "mysql database name required"},
      {"user", {"", "", " ", "", "db", "", "", ""}, "", "mysql user required"},
  };
  for (const Case& c : cases) {
    auto r = SaveMigrateConnect(c.path, "sqlite_to_mysql", c.p);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.err.message().rfind(c.want, 0), 0u) << c.what << ": " << r.err.message();
  }
  EXPECT_FALSE(fs::Exists(dir.Sub("cache/db_migrate_session.json")));
  EXPECT_FALSE(fs::Exists(dir.Sub("data/site.db"))) << "nothing was opened";
}

TEST_F(MigrateSession, SyncReasonsInTheLanguage) {
  InitI18n("./language", "en");
  EXPECT_EQ(FormatSyncBlockReason("en", " mysql_check_failed:ping mysql: refused "),
            "The MySQL database cannot be used: ping mysql: refused");
  EXPECT_EQ(FormatSyncBlockReason("zh-cn", "sqlite_check_failed:sqlite file missing"),
            "SQLite 数据库不可用：sqlite file missing");
  EXPECT_EQ(FormatSyncBlockReason("en", "  config not loaded "), "config not loaded");
}

// A step and a reindex never run at the same time, whichever comes first.
TEST_F(MigrateSession, StepAndReindexExcludeEachOther) {
  dir.Write("config.json", R"({"database": {"type": "sqlite3", "sqlite3": {"database": "data/site.db"}}})");
  dir.Write("docbase_en/atlas/2024-05-01-a.md", "# A\n");
  auto cfg = LoadConfig("config.json");
  ASSERT_TRUE(cfg.ok());
  auto db = InitDB(*cfg.value);
  ASSERT_TRUE(db.ok()) << db.err.message();
  ASSERT_FALSE(ApplyInstallSchema(db.value, "sqlite3"));
  DBMigrateSession s;
  s.SqlitePath = "data/site.db";
  s.Completed = {"connect"};
  ASSERT_FALSE(SaveDBMigrateSession(&s));

  // SQLite has one connection: holding it keeps the job running.
  {
    auto held = db.value->Acquire();
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(StartReindexJob("all").ok());
    MigrateStepRun run = RunMigrateStep("prepare");
    EXPECT_EQ(run.err.message(), "reindex job is running; wait until it finishes");
    EXPECT_FALSE(run.session.has_value());
  }
  ASSERT_TRUE(WaitReindexJobIdleForTest(60000));

  ASSERT_TRUE(AcquireReindexHold());
  auto refused = StartReindexJob("all");
  EXPECT_EQ(refused.err.message(), "database migration already running");
  ReleaseReindexHold();
  ASSERT_TRUE(StartReindexJob("all").ok());
  ASSERT_TRUE(WaitReindexJobIdleForTest(60000));
}

}  // namespace
}  // namespace lm::test
