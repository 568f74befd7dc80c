// Numbered migrations over the live database: listing, status, the start-up
// baseline and applying.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/strings.h"
#include "store/dbtest.h"
#include "store/migrations.h"

namespace lm {
namespace {

using test::DBTest;

// Runs the migrations against the live database with a folder that each test fills itself. Files
// are written below the temporary directory, which is also the working directory, so the relative
// "migrations" path finds them.
class Migrations : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A skip or fatal failure inside DBTest::SetUp returns only from that call, so it has to be
    // tested here before MakeLive uses the endpoint.
    if (IsSkipped() || HasFatalFailure()) return;
    (void)fs::RemoveAll("migrations");  // the supplied folder holds no migration
    MakeLive();
  }
  // Migration file names say "sqlite", while type() returns "sqlite3" for the configuration and
  // the install SQL; the two are not interchangeable.
  std::string d() const { return mysql() ? "mysql" : "sqlite"; }
  std::string other() const { return mysql() ? "sqlite" : "mysql"; }
  void File(const std::string& name, const std::string& sql) { dir.Write("migrations/" + name, sql); }
  std::vector<int64_t> Ledger() {
    auto rows = db->GetAllPrepared("SELECT version FROM lm_schema_migrations ORDER BY version");
    std::vector<int64_t> out;
    for (const Row& r : rows.value) out.push_back(ToInt64(r, "version"));
    return out;
  }
};
LM_DB_SUITE(Migrations);

// A missing folder counts as nothing to do, not as an error. The empty lists come out as null in
// the JSON, not as [].
TEST_P(Migrations, NoFolder) {
  auto st = GetSchemaMigrateStatus();
  ASSERT_FALSE(st.err) << st.err.message();
  EXPECT_EQ(st.value.target, 0);
  EXPECT_TRUE(st.value.pending.empty());
  EXPECT_EQ(json::Compact(st.value.ToJson()), R"({"schema_current":0,"schema_target":0,"pending":null,"applied":null})");
  auto applied = ApplyPendingSchemaMigrations();
  ASSERT_FALSE(applied.err);
  EXPECT_TRUE(applied.value.empty());
}

// Of the ten entries three survive. 0003_b repeats version 3 and loses to 0003_a, 0000 is no valid
// version, 12 lacks the four digits and 0004_Add has a capital letter. The other dialect's file,
// the .bak file and the folder with a matching name are passed over too.
TEST_P(Migrations, ListingRules) {
  for (const char* name : {"0003_a.", "0003_b.", "0000_init.", "12_x.", "0004_Add.", "0005_ok_2.", "0001_first."}) {
    File(std::string(name) + d() + ".sql", "SELECT 1");
  }
  File("0002_theirs." + other() + ".sql", "SELECT 1");
  File("0006_x." + d() + ".sql.bak", "SELECT 1");
  ASSERT_TRUE(fs::MkdirAll(dir.Sub("migrations/0007_folder." + d() + ".sql")).ok());
  auto list = ListSchemaMigrations();
  ASSERT_FALSE(list.err) << list.err.message();
  std::vector<std::string> names;
  for (const auto& m : list.value) names.push_back(m.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"0001_first." + d() + ".sql", "0003_a." + d() + ".sql",
                                             "0005_ok_2." + d() + ".sql"}));
  // 0005_ok_2 splits at its first underscore: the version is 5 and the name is ok_2, with its own
  // underscore kept.
  EXPECT_EQ(list.value[2].version, 5);
  EXPECT_EQ(list.value[2].name, "ok_2");
  EXPECT_EQ(list.value[2].dialect, d());
  EXPECT_EQ(list.value[2].path, "migrations/0005_ok_2." + d() + ".sql");
}

TEST_P(Migrations, BaselineNeedsInstallMarkerAndEmptyLedger) {
  for (int v = 1; v <= 5; ++v) File("000" + std::to_string(v) + "_m" + std::to_string(v) + "." + d() + ".sql", "SELECT 1");
  {
    test::LogCapture log;
    EXPECT_FALSE(EnsureSchemaMigrationsReady());
    EXPECT_TRUE(Ledger().empty()) << "not installed: nothing recorded";
    EXPECT_EQ(log.Count("[schema]"), 0u);
  }
  // The marker's presence is enough; its content is empty. It tells an installed site, whose
  // tables already match the files, from one still to be installed.
  dir.Write("cache/install.lock", "");
  {
    test::LogCapture log;
    EXPECT_FALSE(EnsureSchemaMigrationsReady());
    EXPECT_TRUE(log.Contains("[schema] baseline stamped to 5 (5 files)"));
  }
  EXPECT_EQ(Ledger(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // The baseline is for an empty ledger only. Stamping version 6 here would mark it as applied
  // without its SQL ever having run, so it must stay pending.
  File("0006_later." + d() + ".sql", "SELECT 1");
  {
    test::LogCapture log;
    EXPECT_FALSE(EnsureSchemaMigrationsReady());
    EXPECT_EQ(log.Count("[schema]"), 0u) << "a non-empty ledger is left alone";
  }
  auto st = GetSchemaMigrateStatus();
  ASSERT_FALSE(st.err);
  ASSERT_EQ(st.value.pending.size(), 1u);
  EXPECT_EQ(st.value.pending[0].version, 6);
  EXPECT_EQ(st.value.current, 5);
  EXPECT_EQ(st.value.target, 6);

  // A ledger version without a file still counts as current.
  ASSERT_FALSE(db->Exec("INSERT INTO lm_schema_migrations (version, name, applied_at) VALUES (9, 'gone', 1)"));
  st = GetSchemaMigrateStatus();
  // The current version is the highest in the ledger, so the row for 9 raises it past 6, the
  // newest file.
  EXPECT_EQ(st.value.current, 9);
  EXPECT_EQ(st.value.applied, (std::vector<int64_t>{1, 2, 3, 4, 5, 9}));
  // Stamping what is already there is no error.
  EXPECT_FALSE(StampAllSchemaMigrations());
  // Stamping adds only the missing 6; rows 1 to 5 stay as they are, and 9 is kept though it has no
  // file.
  EXPECT_EQ(Ledger(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 9}));
}

// The ledger gets a row only after a whole file has succeeded. File 1 is recorded, while file 6
// stops at its second statement, leaving lm_two created, lm_three not, and no row for 6.
TEST_P(Migrations, FailingFileLeavesNoLedgerRow) {
  std::string idcol = mysql() ? "id INT" : "id INTEGER";
  File("0001_ok." + d() + ".sql", "-- adds a table\nCREATE TABLE __PREFIX__one (" + idcol + ");\n");
  File("0006_half." + d() + ".sql",
       "CREATE TABLE __PREFIX__two (" + idcol + ");\nINSERT INTO __PREFIX__missing VALUES (1);\nCREATE TABLE __PREFIX__three (" +
           idcol + ")");
  test::LogCapture log;
  auto r = ApplyPendingSchemaMigrations();
  ASSERT_TRUE(r.err);
  // The result carries both an error and the versions applied before it, so a caller can report
  // partial progress.
  EXPECT_EQ(r.value, std::vector<int64_t>{1});
  EXPECT_TRUE(StartsWith(r.err.message(), "迁移 0006 (half) 失败: ")) << r.err.message();
  EXPECT_TRUE(log.Contains("[schema] applied 0001_ok"));
  EXPECT_EQ(Ledger(), std::vector<int64_t>{1});
  EXPECT_FALSE(db->GetAllPrepared("SELECT * FROM lm_two").err) << "the statement before the failure stays applied";
  EXPECT_TRUE(db->GetAllPrepared("SELECT * FROM lm_three").err);

  // Mended, the whole file runs again from its first statement.
  File("0006_half." + d() + ".sql", "CREATE TABLE IF NOT EXISTS __PREFIX__two (" + idcol + ");\nCREATE TABLE __PREFIX__three (" +
                                        idcol + ")");
  // lm_two is left from the failed run, so the mended file needs IF NOT EXISTS to get past its
  // first statement. Version 1 is in the ledger and is not run again.
  r = ApplyPendingSchemaMigrations();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, std::vector<int64_t>{6});
  EXPECT_EQ(Ledger(), (std::vector<int64_t>{1, 6}));
}

// "__PREFIX__" and the ledger name come from the same, trimmed prefix.
TEST_P(Migrations, PrefixOfTheOpenDatabase) {
  // Reopens the same database under another prefix, so the tables made from here on start with pf_
  // instead of the lm_ that SetUp used.
  MakeLive("pf_");
  std::string idcol = mysql() ? "id INT" : "id INTEGER";
  File("0001_t." + d() + ".sql", "CREATE TABLE __PREFIX__thing (" + idcol + ")");
  EXPECT_EQ(schemaMigrationsTable(), "pf_schema_migrations");
  auto r = ApplyPendingSchemaMigrations();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_FALSE(db->GetAllPrepared("SELECT * FROM pf_thing").err);
  auto ledger = db->GetAllPrepared("SELECT version FROM pf_schema_migrations");
  ASSERT_FALSE(ledger.err);
  EXPECT_EQ(ledger.value.size(), 1u);
}

// Uses no fixture, because it needs a process without a live database; DBTest::TearDown closes the
// one its tests opened.
TEST(MigrationsNoDB, ErrorsWithoutLiveDatabase) {
  ASSERT_FALSE(GetDB());
  EXPECT_EQ(GetSchemaMigrateStatus().err.message(), "数据库未连接");
  EXPECT_EQ(ApplyPendingSchemaMigrations().err.message(), "数据库未连接");
  EXPECT_EQ(StampAllSchemaMigrations().message(), "数据库未连接");
  // The start-up call returns no error without a database, unlike the three calls above.
  EXPECT_FALSE(EnsureSchemaMigrationsReady());
}

}  // namespace
}  // namespace lm
