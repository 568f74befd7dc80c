/*
 * Builds a complete environment for each index test and takes it down again: a temporary working
 * directory, a configuration, language files and a database with its schema. The mysql() switch
 * chooses between a MariaDB server and a SQLite file. SetUp must change directory before anything
 * uses a relative path, and must load the configuration before InitDB receives it. Query and Count
 * then work on the open handle db.
 */
#include "index/index_env.h"

#include <unistd.h>

#include <fstream>

#include "config/config.h"
#include "config/i18n.h"
#include "index/reindex_job.h"
#include "store/schema.h"

namespace lm::test {

void IndexEnv::SetUp() {
  cd = std::make_unique<ScopedChdir>(dir.path());
  CopySuppliedFiles(dir.path());
  for (const char* code : {"en", "zh-cn"}) {
    std::string common = std::string("language/") + code + "/common.json";
    // An empty file is written only where the copied files did not supply one.
    if (!std::ifstream(dir.Sub(common))) dir.Write(common, "{}");
  }
  ResetConfigStoreForTest();
  ResetI18nForTest();

  std::string database;
  if (mysql()) {
    my = TestMySQL();
    // The skip leaves SetUp at once, but TearDown still runs, with db unset and mysql_db empty.
    if (!my) GTEST_SKIP() << "no test MariaDB server (run scripts/test.sh)";
    mysql_db = UniqueMySQLName("lmi_");
    database = "{\"type\": \"mysql\", \"prefix\": \"lm_\", \"mysql\": {\"host\": \"" + my->host + "\", \"port\": \"" +
               my->port + "\", \"user\": \"" + my->user + "\", \"password\": \"" + my->password +
               "\", \"database\": \"" + mysql_db + "\"}}";
  } else {
    database = "{\"type\": \"sqlite3\", \"prefix\": \"lm_\", \"sqlite3\": {\"database\": \"data/test.db\"}}";
  }
  dir.Write("config.json", "{\"database\": " + database + ", \"document\": " + DocumentBlock() +
                               ", \"language\": {\"default\": \"en\", \"path\": \"./language\"}"
                               ", \"token\": {\"secret\": \"test-secret-0123456789\"}}");
  auto cfg = LoadConfig("config.json");
  ASSERT_TRUE(cfg.ok()) << cfg.err.message();
  InitI18n("./language", "en");
  auto h = InitDB(*cfg.value);
  ASSERT_TRUE(h.ok()) << h.err.message();
  db = h.value;
  // Both calls return an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(ApplyInstallSchema(db, mysql() ? "mysql" : "sqlite3"));
  ASSERT_FALSE(EnsureSchema(db));
}

void IndexEnv::TearDown() {
  // A reindex job may still be using the database, so it must finish before the handle is
  // released. The MySQL database is dropped only after the connection is closed.
  WaitReindexJobIdleForTest(60000);
  db.reset();
  (void)CloseDB();
  if (my && !mysql_db.empty()) DropMySQLDatabase(*my, mysql_db);
  ResetConfigStoreForTest();
  ResetI18nForTest();
  cd.reset();
}

Rows IndexEnv::Query(const std::string& sql, const Args& args) const {
  auto rows = db->GetAllPrepared(sql, args);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.err.message();
  return rows.value;
}

// Returns -1 on a failed query or a missing value, so neither passes for a count of 0.
int64_t IndexEnv::Count(const std::string& sql, const Args& args) const {
  auto v = db->GetOnePrepared(sql, args);
  EXPECT_TRUE(v.ok()) << sql << ": " << v.err.message();
  return v.ok() && v.value ? ToInt64(*v.value) : -1;
}

}  // namespace lm::test
