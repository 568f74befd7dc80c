// The migration engine inside the test process: the session file, the
// checks of what the connection form carries, the readable sync reasons,
// and a step refused while a reindex runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/fs.h"
#include "core/timeutil.h"
#include "index/reindex_job.h"
#include "setup/migrate.h"
#include "store/schema.h"
#include "setup_fixture.h"
#include "support/backend.h"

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

namespace lm::test {
namespace {

// The table copy by itself: pages by key, one transaction each, ids kept;
// a failing page leaves the pages before it and nothing of its own.
TEST_F(MigrateSession, CopyPagesCommitWholeOrNothing) {
  auto open = [](const std::string& path) {
    auto h = OpenSQLiteAt("lm_", path);
    EXPECT_TRUE(h.ok()) << h.err.message();
    EXPECT_FALSE(ApplyInstallSchema(h.value, "sqlite3"));
    return h.value;
  };
  DatabasePtr src = open("data/src.db"), dst = open("data/dst.db");
  {
    auto tx = src->Begin();
    ASSERT_TRUE(tx.ok());
    for (int i = 1; i <= 1234; ++i) {
      // Ids with gaps: every third one is left out.
      int64_t id = i + i / 3;
      ASSERT_FALSE(tx.value->Exec("INSERT INTO lm_reactions (id, entry_id, kind, visitor_key, created_at) VALUES (?, 1, 'like', ?, 0)",
                                  {id, "v" + std::to_string(id)}));
    }
    ASSERT_FALSE(tx.value->Commit());
  }
  auto copied = copyTableRows(*src, *dst, "reactions");
  ASSERT_TRUE(copied.ok()) << copied.err.message();
  EXPECT_EQ(copied.value, 1234);
  auto ids = dst->GetRowPrepared("SELECT MIN(id) AS lo, MAX(id) AS hi, COUNT(*) AS n FROM lm_reactions");
  ASSERT_TRUE(ids.ok() && ids.value);
  EXPECT_EQ(ToInt64(*ids.value, "lo"), 1);
  EXPECT_EQ(ToInt64(*ids.value, "hi"), 1234 + 1234 / 3);
  EXPECT_EQ(ToInt64(*ids.value, "n"), 1234);

  // A row the target already holds makes the third page fail.
  ASSERT_FALSE(truncateSQLiteTables(*dst));
  auto third = src->GetOnePrepared("SELECT id FROM lm_reactions ORDER BY id LIMIT 1 OFFSET 1100");
  ASSERT_TRUE(third.ok() && third.value);
  ASSERT_FALSE(dst->Exec("INSERT INTO lm_reactions (id, entry_id, kind, visitor_key) VALUES (?, 9, 'like', 'x')",
                         {ToInt64(*third.value)}));
  int64_t heard = 0;
  auto failed = copyTableRows(*src, *dst, "reactions", [&](int64_t n) { heard += n; });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.value, 1000);
  EXPECT_EQ(heard, 1000);
  auto n = dst->GetOnePrepared("SELECT COUNT(*) FROM lm_reactions");
  ASSERT_TRUE(n.ok() && n.value);
  EXPECT_EQ(ToInt64(*n.value), 1001) << "two whole pages and the row that was there";

  // A table the source does not have copies nothing.
  ASSERT_FALSE(src->Exec("DROP TABLE lm_index_jobs"));
  auto missing = copyTableRows(*src, *dst, "index_jobs");
  EXPECT_TRUE(missing.ok());
  EXPECT_EQ(missing.value, 0);
  src->Close();
  dst->Close();
}

// MySQL keeps long texts as NULL where SQLite's columns are NOT NULL with a
// default: the copy gives those columns their default.
TEST_F(MigrateSession, NullsFromMySQLTakeSQLiteDefaults) {
  auto my = TestMySQL();
  if (!my) GTEST_SKIP() << "no test MariaDB server (run scripts/test.sh)";
  const std::string name = UniqueMySQLName("lmcopy_");
  auto src = OpenMySQLEndpoint("lm_", my->host, my->port, my->user, my->password, name, "", "", 2, 2);
  ASSERT_TRUE(src.ok()) << src.err.message();
  ASSERT_FALSE(ApplyInstallSchema(src.value, "mysql"));
  ASSERT_FALSE(src.value->Exec("INSERT INTO lm_projects (id, slug) VALUES (7, 'bare')"));
  auto dst = OpenSQLiteAt("lm_", "data/dst.db");
  ASSERT_TRUE(dst.ok());
  ASSERT_FALSE(ApplyInstallSchema(dst.value, "sqlite3"));
  auto copied = copyTableRows(*src.value, *dst.value, "projects");
  EXPECT_TRUE(copied.ok()) << copied.err.message();
  auto row = dst.value->GetRowPrepared("SELECT id, summary, demo, badge_position FROM lm_projects");
  ASSERT_TRUE(row.ok() && row.value);
  EXPECT_EQ(ToInt64(*row.value, "id"), 7);
  EXPECT_EQ(ToString(*row.value, "summary"), "");
  EXPECT_EQ(ToString(*row.value, "badge_position"), "top-left");
  (void)src.value->Exec("DROP DATABASE IF EXISTS `" + name + "`");
  src.value->Close();
  dst.value->Close();
}

}  // namespace
}  // namespace lm::test
