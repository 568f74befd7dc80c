/*
 * Opens a fresh database for each test on the backend its parameter names, and takes it down
 * afterwards. SetUp has to run first: OpenAgain, TestConfig and MakeLive all read the SQLite path,
 * or the endpoint and database name, that it stores. They reach the same database, whatever table
 * prefix they are given. InstallSchema works on whichever handle db holds at that moment.
 */
#include "store/dbtest.h"

#include <unistd.h>


#include "store/schema.h"

namespace lm::test {

void DBTest::SetUp() {
  cd = std::make_unique<ScopedChdir>(dir.path());
  CopySuppliedFiles(dir.path());
  if (mysql()) {
    my = TestMySQL();
    if (!my) GTEST_SKIP() << "no test MariaDB server (run scripts/test.sh)";
    mysql_db = UniqueMySQLName("lmt_");
    auto h = OpenMySQLEndpoint("lm_", my->host, my->port, my->user, my->password, mysql_db, "", "", 0, 0);
    ASSERT_FALSE(h.err) << h.err.message();
    db = h.value;
  } else {
    sqlite_path = dir.Sub("data/test.db");
    auto h = OpenSQLiteAt("lm_", sqlite_path);
    ASSERT_FALSE(h.err) << h.err.message();
    db = h.value;
  }
}

void DBTest::TearDown() {
  (void)CloseDB();
  if (db) db->Close();
  db.reset();
  // The database goes only after the handles above are closed. A test skipped for want of a server
  // has no endpoint in my, so there is nothing to drop.
  if (mysql() && my && !mysql_db.empty()) DropMySQLDatabase(*my, mysql_db);
  cd.reset();
}

DatabasePtr DBTest::OpenAgain(const std::string& prefix) {
  Result<DatabasePtr> h;
  if (mysql()) {
    h = OpenMySQLEndpoint(prefix, my->host, my->port, my->user, my->password, mysql_db, "", "", 0, 0);
  } else {
    h = OpenSQLiteAt(prefix, sqlite_path);
  }
  EXPECT_FALSE(h.err) << h.err.message();
  return h.value;
}

}  // namespace lm::test

namespace lm::test {

Config DBTest::TestConfig(const std::string& prefix) const {
  Config cfg;
  cfg.database.prefix = prefix;
  if (mysql()) {
    cfg.database.type = "mysql";
    cfg.database.mysql.host = my->host;
    cfg.database.mysql.port = my->port;
    cfg.database.mysql.user = my->user;
    cfg.database.mysql.password = my->password;
    cfg.database.mysql.database = mysql_db;
  } else {
    cfg.database.type = "sqlite3";
    cfg.database.sqlite3.database = sqlite_path;
  }
  return cfg;
}

void DBTest::MakeLive(const std::string& prefix) {
  auto live = InitDB(TestConfig(prefix));
  ASSERT_FALSE(live.err) << live.err.message();
  // The earlier handle is closed only once InitDB has succeeded; on failure the assertion returns
  // first and db keeps its old handle.
  if (db) db->Close();
  db = live.value;
}

void DBTest::InstallSchema() {
  ASSERT_FALSE(ApplyInstallSchema(db, type()));
  EnsureSchema(db);
}

}  // namespace lm::test
