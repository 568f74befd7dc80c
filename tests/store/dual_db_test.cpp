// The dual-endpoint probe, readiness and the switch of the active database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/fs.h"
#include "core/strings.h"
#include "store/dbtest.h"
#include "store/dual_db.h"
#include "store/schema.h"

namespace lm {
namespace {

// A null configuration gives a filled-in record instead of an error: the same reason appears on
// both sides and as the sync block reason, and the active type falls back to sqlite3.
TEST(DualDB, ProbeWithoutConfiguration) {
  DualDBHealth h = ProbeDualDBHealth(nullptr);
  EXPECT_EQ(h.sync_block_reason, "config not loaded");
  EXPECT_EQ(h.sqlite3.message, "config not loaded");
  EXPECT_EQ(h.mysql.message, "config not loaded");
  EXPECT_EQ(json::Compact(h.ToJson()),
            R"({"active":"sqlite3","sqlite3":{"ok":false,"ready":false,"label":"SQLite3","detail":"","message":"config not loaded"},)"
            R"("mysql":{"ok":false,"ready":false,"label":"MySQL","detail":"","message":"config not loaded"},)"
            R"("can_sync":false,"sync_block_reason":"config not loaded","mysql_configured":false})");
}

// Points one configuration at a missing file, then a directory, then an empty file, and probes
// after each change. MySQL stays unconfigured throughout, so its side can never pass.
TEST(DualDB, SQLiteSideStates) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  Config cfg;
  cfg.database.type = "sqlite3";

  cfg.database.sqlite3.database = "data/missing.db";
  DualDBHealth h = ProbeDualDBHealth(&cfg);
  EXPECT_FALSE(h.sqlite3.ok);
  EXPECT_EQ(h.sqlite3.message, "sqlite file missing: stat data/missing.db: no such file or directory");
  EXPECT_EQ(h.sqlite3.ready_message, "sqlite file missing");
  EXPECT_EQ(h.mysql.message, "mysql not configured (user/database empty)");
  EXPECT_FALSE(fs::Exists("data/missing.db")) << "the probe creates no SQLite file";

  // A directory passes a mere existence test, so it needs a refusal of its own. MySQL is
  // unconfigured here too, yet the SQLite reason is the one reported, which shows that the SQLite
  // side is looked at first.
  ASSERT_TRUE(fs::MkdirAll("data/folder.db").ok());
  cfg.database.sqlite3.database = "data/folder.db";
  h = ProbeDualDBHealth(&cfg);
  EXPECT_FALSE(h.can_sync);
  EXPECT_EQ(h.sync_block_reason, "sqlite_check_failed:sqlite path is a directory");

  // An empty file opens but holds no administrators.
  dir.Write("data/empty.db", "");
  cfg.database.sqlite3.database = "data/empty.db";
  h = ProbeDualDBHealth(&cfg);
  // ok and ready are separate answers: ok says that the file could be opened, ready that it holds
  // an administrator to log in with. The empty file is the first without the second.
  EXPECT_TRUE(h.sqlite3.ok);
  EXPECT_FALSE(h.sqlite3.ready);
  EXPECT_EQ(h.sqlite3.message, "ok; not switch-ready: admins table missing — migrate data before switching");
  // With SQLite ok, the block reason moves on to the MySQL side, although SQLite is not ready. A
  // side that is merely not ready does not produce a check_failed reason.
  EXPECT_EQ(h.sync_block_reason, "mysql_check_failed:mysql not configured (user/database empty)");
  EXPECT_EQ(h.sqlite3.detail, "data/empty.db");

  // The given record itself is not normalised.
  EXPECT_EQ(cfg.database.prefix, "");
}

// Takes one table through the cases of the count: two rows without a status column give 2, both
// rows at status 0 give 0, and one of them set to NULL gives 1.
TEST(DualDB, Readiness) {
  test::TempDir dir;
  auto h = OpenSQLiteAt("lm_", dir.Sub("r.db"));
  ASSERT_FALSE(h.err);
  DatabasePtr db = h.value;
  EXPECT_EQ(CheckDBLoginReady(nullptr).message, "database is nil");
  ASSERT_FALSE(db->Exec("CREATE TABLE lm_admins (id INTEGER PRIMARY KEY, username TEXT)"));
  ASSERT_FALSE(db->Exec("INSERT INTO lm_admins (username) VALUES ('a'), ('b')"));
  auto r = CheckDBLoginReady(db);
  EXPECT_TRUE(r.ready) << "without a status column every administrator counts";
  EXPECT_EQ(r.message, "2 admin(s)");
  ASSERT_FALSE(db->Exec("ALTER TABLE lm_admins ADD COLUMN status INTEGER"));
  // ADD COLUMN leaves NULL in the existing rows, and NULL counts as active, so the rows must be
  // set to 0 explicitly before the check can find no administrator.
  ASSERT_FALSE(db->Exec("UPDATE lm_admins SET status = 0"));
  r = CheckDBLoginReady(db);
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.message, "no admin accounts — migrate data before switching");
  ASSERT_FALSE(db->Exec("UPDATE lm_admins SET status = NULL WHERE username = 'a'"));
  r = CheckDBLoginReady(db);
  EXPECT_EQ(r.admin_count, 1) << "NULL counts as active";
  db->Close();
}

// The switch between a live SQLite database and the test MariaDB server,
// with the configuration saved in config.json.
class Switch : public testing::Test {
 protected:
  // The order matters: the configuration store is reset and loaded before SaveConfig puts the
  // prepared settings in it, and InitDB then opens what GetConfig returns. SQLite is therefore
  // live at the start of each test, while the MySQL database exists only as an endpoint with no
  // tables.
  void SetUp() override {
    my = test::TestMySQL();
    if (!my) GTEST_SKIP() << "no test MariaDB server";
    cd = std::make_unique<test::ScopedChdir>(dir.path());
    test::CopySuppliedFiles(dir.path());
    mysql_db = test::UniqueMySQLName("lmt_");
    ResetConfigStoreForTest();
    Config cfg = DefaultConfig();
    cfg.database.type = "sqlite3";
    cfg.database.sqlite3.database = "./data/site.db";
    cfg.database.mysql.host = my->host;
    cfg.database.mysql.port = my->port;
    cfg.database.mysql.user = my->user;
    cfg.database.mysql.password = my->password;
    cfg.database.mysql.database = mysql_db;
    cfg.token.secret = "a-test-secret-of-enough-length-0123456789";
    dir.Write("config.json", "{}");
    auto loaded = LoadConfig("config.json");
    ASSERT_FALSE(loaded.err) << loaded.err.message();
    ASSERT_FALSE(SaveConfig(cfg));
    auto live = InitDB(*GetConfig());
    ASSERT_FALSE(live.err) << live.err.message();
    ASSERT_FALSE(ApplyInstallSchema(live.value, "sqlite3"));
    EnsureSchema(live.value);
    // Gives the SQLite side one active administrator. ToMySQLAndBack needs it, since a switch to a
    // side without one is refused.
    ASSERT_FALSE(live.value->Exec("INSERT INTO lm_admins (username, password_hash) VALUES ('root', 'x')"));
  }
  void TearDown() override {
    (void)CloseDB();
    // googletest runs TearDown after a skipped SetUp too, and my is then empty, hence the test
    // before it is dereferenced.
    if (my) test::DropMySQLDatabase(*my, mysql_db);
    ResetConfigStoreForTest();
  }
  // Opens a handle of its own on the MySQL side, apart from the live database, so that a test can
  // prepare that side before a switch. The caller closes it.
  DatabasePtr MySQLHandle() {
    auto h = OpenMySQLEndpoint("lm_", my->host, my->port, my->user, my->password, mysql_db, "", "", 0, 0);
    EXPECT_FALSE(h.err) << h.err.message();
    return h.value;
  }

  // Members are destroyed in reverse order, so cd goes before the temporary directory it was made
  // for.
  test::TempDir dir;
  std::unique_ptr<test::ScopedChdir> cd;
  std::optional<test::MySQLEndpoint> my;
  std::string mysql_db;
};

// Each refused switch gets further than the one before: an unknown type, then a MySQL side without
// tables, then one with tables but only a disabled administrator. The live handle and the
// configured type are compared at the end, after all of them.
TEST_F(Switch, RefusalsLeaveEverythingAsItWas) {
  // The argument is trimmed and its case ignored, and "sqlite" stands for "sqlite3". Asking for
  // the active type returns no error.
  EXPECT_FALSE(SwitchActiveDatabase("  SQLite ")) << "already active";
  EXPECT_EQ(SwitchActiveDatabase("postgres").message(), "unsupported active type: postgres");

  // The MySQL side has no admins table yet.
  Error err = SwitchActiveDatabase("mysql");
  EXPECT_EQ(err.message(), "mysql data incomplete — cannot switch: admins table missing — migrate data before switching");
  DatabasePtr m = MySQLHandle();
  ASSERT_FALSE(ApplyInstallSchema(m, "mysql"));
  // Status 0 is what makes this row useless for the switch. The table now exists, so the message
  // changes from a missing table to no accounts.
  ASSERT_FALSE(m->Exec("INSERT INTO lm_admins (username, password_hash, status) VALUES ('off', 'x', 0)"));
  err = SwitchActiveDatabase("MySQL");
  EXPECT_EQ(err.message(), "mysql data incomplete — cannot switch: no admin accounts — migrate data before switching");
  m->Close();
  ASSERT_TRUE(GetDB());
  EXPECT_EQ(GetDB()->Kind(), DBKind::kSQLite);
  EXPECT_EQ(GetConfig()->database.type, "sqlite3");
}

// Both sides need an active administrator for the round trip: this test adds the MySQL one, SetUp
// added the SQLite one.
TEST_F(Switch, ToMySQLAndBack) {
  DatabasePtr m = MySQLHandle();
  ASSERT_FALSE(ApplyInstallSchema(m, "mysql"));
  ASSERT_FALSE(m->Exec("INSERT INTO lm_admins (username, password_hash) VALUES ('root', 'x')"));
  m->Close();

  DualDBHealth h = ProbeDualDBHealth(GetConfig().get());
  EXPECT_TRUE(h.can_sync);
  EXPECT_TRUE(h.sqlite3.ready);
  EXPECT_TRUE(h.mysql.ready);
  EXPECT_EQ(h.mysql.admin_count, 1);
  EXPECT_EQ(h.mysql.detail, my->user + "@" + my->host + ":" + my->port + "/" + mysql_db);

  ASSERT_FALSE(SwitchActiveDatabase("mysql"));
  ASSERT_TRUE(GetDB());
  EXPECT_EQ(GetDB()->Kind(), DBKind::kMySQL);
  EXPECT_TRUE(IsMySQL());
  EXPECT_EQ(GetConfig()->database.type, "mysql");
  // The switch has to reach the file as well as the configuration in memory, or the next start
  // would open the old database.
  EXPECT_TRUE(Contains(dir.Read("config.json"), "\"type\": \"mysql\""));
  // Upkeep ran on the new database.
  EXPECT_FALSE(GetDB()->GetAllPrepared("SELECT * FROM lm_roles").err);

  ASSERT_FALSE(SwitchActiveDatabase("sqlite3"));
  EXPECT_EQ(GetDB()->Kind(), DBKind::kSQLite);
  EXPECT_TRUE(IsSQLite());
  EXPECT_EQ(GetConfig()->database.type, "sqlite3");
}

// Changes the stored endpoint only. " db.example " is stored trimmed, the blank port and user keep
// their values, and 20 replaces the connection limit. The active type stays sqlite3, so the
// unreachable host does no harm here.
TEST_F(Switch, ApplyMySQLEndpoint) {
  ASSERT_FALSE(ApplyMySQLEndpointToConfig("", " db.example ", "", "", "", "newdb", "", "", 20, 0));
  const auto& m = GetConfig()->database.mysql;
  EXPECT_EQ(m.host, "db.example");
  EXPECT_EQ(m.port, my->port) << "blank keeps";
  EXPECT_EQ(m.user, my->user);
  EXPECT_EQ(m.password, "") << "the password is always set";
  EXPECT_EQ(m.database, "newdb");
  EXPECT_EQ(m.max_open_conns, 20);
  EXPECT_EQ(GetConfig()->database.type, "sqlite3");
  EXPECT_EQ(GetDB()->Kind(), DBKind::kSQLite) << "the live database is not reopened";
}

}  // namespace
}  // namespace lm
