// The Database handle on both drivers: every operation, value types, errors,
// transactions, connections and the pool.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbtest.h"

namespace lm {
namespace {

using test::DBTest;

class DBLayer : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // ASSERT and GTEST_SKIP return only from the function they stand in, so a skip or failure in
    // the base SetUp comes back here and has to be checked before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // SQLite allows AUTOINCREMENT only on a column declared INTEGER PRIMARY KEY, so the two
    // databases need different id columns.
    std::string id = mysql() ? "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY" : "id INTEGER PRIMARY KEY AUTOINCREMENT";
    // MySQL cannot put a UNIQUE key on a TEXT column without a key length, hence the VARCHAR
    // there.
    std::string txt = mysql() ? "VARCHAR(64)" : "TEXT";
    ASSERT_FALSE(db->Exec("CREATE TABLE t (" + id + ", name " + txt + " NOT NULL, n INTEGER, r DOUBLE, b " +
                          (mysql() ? "BLOB" : "BLOB") + ", UNIQUE (name))"));
  }
};
LM_DB_SUITE(DBLayer);

TEST_P(DBLayer, InsertQueryUpdateDelete) {
  auto id1 = db->InsertPrepared("INSERT INTO t (name, n, r, b) VALUES (?, ?, ?, ?)", {"alpha", 7, 2.5, nullptr});
  auto id2 = db->InsertPrepared("INSERT INTO t (name, n, r, b) VALUES (?, ?, ?, ?)", {"beta", 8, 0.5, "bytes"});
  ASSERT_FALSE(id1.err) << id1.err.message();
  ASSERT_FALSE(id2.err) << id2.err.message();
  EXPECT_EQ(id1.value, 1);
  EXPECT_EQ(id2.value, 2);

  auto all = db->GetAllPrepared("SELECT id, name, n, r, b FROM t ORDER BY id");
  ASSERT_FALSE(all.err) << all.err.message();
  ASSERT_EQ(all.value.size(), 2u);
  const Row& a = all.value[0];
  EXPECT_TRUE(a.at("id").is_int());
  EXPECT_EQ(ToInt64(a, "id"), 1);
  EXPECT_EQ(ToString(a, "name"), "alpha");
  EXPECT_TRUE(a.at("n").is_int());
  EXPECT_TRUE(a.at("r").is_real());
  EXPECT_DOUBLE_EQ(a.at("r").real_value(), 2.5);
  EXPECT_TRUE(a.at("b").is_null());
  EXPECT_TRUE(all.value[1].at("b").is_text());  // bytes come back as text
  EXPECT_EQ(ToString(all.value[1], "b"), "bytes");

  auto none = db->GetAllPrepared("SELECT id FROM t WHERE name = ?", {"nobody"});
  ASSERT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());

  // Both rows match: alpha goes from 7 to 8 and beta from 8 to 9, so 2 rows are reported and the
  // last query of this test reads 9.
  auto upd = db->UpdatePrepared("UPDATE t SET n = n + 1 WHERE n >= ?", {7});
  ASSERT_FALSE(upd.err) << upd.err.message();
  EXPECT_EQ(upd.value, 2);
  auto del = db->DeletePrepared("DELETE FROM t WHERE name = ?", {"alpha"});
  ASSERT_FALSE(del.err);
  EXPECT_EQ(del.value, 1);
  auto left = db->GetOnePrepared("SELECT n FROM t WHERE name = ?", {"beta"});
  ASSERT_FALSE(left.err);
  // Success and a found row are separate things: with no matching row err is clear and the value
  // is empty, so it has to be tested before it is dereferenced.
  ASSERT_TRUE(left.value);
  EXPECT_EQ(ToInt64(*left.value), 9);
}

// Queries with and without arguments deliver the same value types (MySQL
// uses the text protocol for the latter).
TEST_P(DBLayer, BothProtocolsGiveTheSameTypes) {
  ASSERT_FALSE(db->InsertPrepared("INSERT INTO t (name, n, r) VALUES (?, ?, ?)", {"x", 42, 1.25}).err);
  auto no_args = db->GetRowPrepared("SELECT id, name, n, r, COUNT(*) AS c, SUM(n) AS s FROM t GROUP BY id, name, n, r");
  // The condition holds for the only row; it is there to give the query an argument and so send it
  // through MySQL's other protocol.
  auto args = db->GetRowPrepared("SELECT id, name, n, r, COUNT(*) AS c, SUM(n) AS s FROM t WHERE id > ? GROUP BY id, name, n, r",
                                 {0});
  ASSERT_FALSE(no_args.err) << no_args.err.message();
  ASSERT_FALSE(args.err) << args.err.message();
  ASSERT_TRUE(no_args.value && args.value);
  for (const Row* r : {&*no_args.value, &*args.value}) {
    EXPECT_TRUE(r->at("id").is_int());
    EXPECT_TRUE(r->at("n").is_int());
    EXPECT_EQ(ToInt64(*r, "n"), 42);
    EXPECT_TRUE(r->at("r").is_real());
    EXPECT_TRUE(r->at("c").is_int());
    // MySQL gives SUM over an integer column as DECIMAL, a type that otherwise arrives as text, so
    // it has to be turned into an integer on the way.
    EXPECT_TRUE(r->at("s").is_int()) << "SUM of integers is an integer on both databases";
    EXPECT_EQ(ToInt64(*r, "s"), 42);
    EXPECT_EQ(ToString(*r, "name"), "x");
  }
}

TEST_P(DBLayer, RowAndOneLookups) {
  ASSERT_FALSE(db->Exec("INSERT INTO t (name, n) VALUES ('a', 1), ('b', 2)"));
  // GetRowPrepared appends " LIMIT 1" unless the query ends with it, in any case.
  for (const char* q : {"SELECT name FROM t ORDER BY id", "SELECT name FROM t ORDER BY id limit 1",
                        "  SELECT name FROM t ORDER BY id LIMIT 1  "}) {
    auto r = db->GetRowPrepared(q);
    ASSERT_FALSE(r.err) << q << ": " << r.err.message();
    ASSERT_TRUE(r.value) << q;
    EXPECT_EQ(ToString(*r.value, "name"), "a") << q;
  }
  // The text becomes LIMIT 10 LIMIT 1, which neither database can parse. Callers leave the limit
  // off or end with LIMIT 1.
  auto limited = db->GetRowPrepared("SELECT name FROM t LIMIT 10");
  EXPECT_TRUE(limited.err) << "a query ending in another LIMIT gets a second one";

  auto missing = db->GetRowPrepared("SELECT name FROM t WHERE n = ?", {99});
  ASSERT_FALSE(missing.err);
  EXPECT_FALSE(missing.value);
  auto count = db->GetOnePrepared("SELECT COUNT(*) FROM t");
  ASSERT_FALSE(count.err);
  ASSERT_TRUE(count.value);
  EXPECT_EQ(ToInt64(*count.value), 2);
  auto first_col = db->GetOnePrepared("SELECT name, n FROM t WHERE n = ?", {2});
  ASSERT_TRUE(first_col.value);
  EXPECT_EQ(ToString(*first_col.value), "b");
  auto nothing = db->GetOnePrepared("SELECT name FROM t WHERE n = ?", {99});
  ASSERT_FALSE(nothing.err);
  EXPECT_FALSE(nothing.value);

  // The later of two columns of one name wins.
  auto dup = db->GetRowPrepared("SELECT name AS v, n AS v FROM t WHERE n = ?", {1});
  // The row holds the text a in name and 1 in n. Reading 1 shows that n won, because the text a
  // would convert to 0.
  ASSERT_TRUE(dup.value);
  EXPECT_EQ(ToInt64(*dup.value, "v"), 1);
}

// A Table holds what GetAllPrepared gives, in the query's column order; a
// row made JSON from it reads as the same row made JSON from its Row.
TEST_P(DBLayer, TableGivesTheRowsOfGetAll) {
  ASSERT_FALSE(db->InsertPrepared("INSERT INTO t (name, n, r, b) VALUES (?, ?, ?, ?)", {"alpha", 7, 2.5, nullptr}).err);
  ASSERT_FALSE(db->InsertPrepared("INSERT INTO t (name, n, r, b) VALUES (?, ?, ?, ?)", {"beta", 8, 0.5, "bytes"}).err);
  // With and without arguments (MySQL's two protocols); "v" twice.
  for (auto [q, args] : {std::pair<std::string, Args>{"SELECT name, id, n AS v, r, b, id AS v FROM t ORDER BY id", {}},
                         {"SELECT name, id, n AS v, r, b, id AS v FROM t WHERE id > ? ORDER BY id", {0}}}) {
    auto rows = db->GetAllPrepared(q, args);
    auto table = db->GetTablePrepared(q, args);
    ASSERT_FALSE(rows.err) << rows.err.message();
    ASSERT_FALSE(table.err) << table.err.message();
    // Unlike a Row, which is keyed by name, a Table keeps both columns called v, at positions 2
    // and 5 counting from 0.
    EXPECT_EQ(table.value.columns, (std::vector<std::string>{"name", "id", "v", "r", "b", "v"}));
    EXPECT_EQ(table.value.Column("v"), 5u) << "the later of two columns of one name";
    EXPECT_EQ(table.value.Column("missing"), std::string_view::npos);
    ASSERT_EQ(table.value.rows.size(), rows.value.size());
    // The name order is worked out once for the table and used for each row, and with it the JSON
    // text matches the one made from a Row, key order included.
    const std::vector<size_t> order = table.value.NameOrder();
    for (size_t i = 0; i < rows.value.size(); ++i)
      EXPECT_EQ(RowToJson(table.value, order, std::move(table.value.rows[i]), 2).dump(), RowToJson(rows.value[i]).dump())
          << q;
  }
  auto none = db->GetTablePrepared("SELECT id FROM t WHERE name = ?", {"nobody"});
  ASSERT_FALSE(none.err);
  EXPECT_TRUE(none.value.rows.empty());
  EXPECT_TRUE(db->GetTablePrepared("SELECT nothing FROM t").err);
}

TEST_P(DBLayer, DuplicateKeyAndOtherErrors) {
  ASSERT_FALSE(db->InsertPrepared("INSERT INTO t (name) VALUES (?)", {"same"}).err);
  auto dup = db->InsertPrepared("INSERT INTO t (name) VALUES (?)", {"same"});
  ASSERT_TRUE(dup.err);
  EXPECT_TRUE(dup.err.Is(Error::kDuplicateKey)) << dup.err.message();
  // The same collision without arguments, which takes the other protocol on MySQL, must give the
  // same kind of error.
  auto dup_text = db->Exec("INSERT INTO t (name) VALUES ('same')");
  EXPECT_TRUE(dup_text.Is(Error::kDuplicateKey)) << dup_text.message();

  // Insert-or-ignore reports 1 for a new row, 0 for an ignored one.
  std::string ignore = InsertIgnoreSQLFor(db->Kind(), "t", {"name"});
  // UpdatePrepared runs these inserts because it returns the number of changed rows, where
  // InsertPrepared returns an id.
  auto fresh = db->UpdatePrepared(ignore, {"new"});
  auto again = db->UpdatePrepared(ignore, {"new"});
  ASSERT_FALSE(fresh.err) << fresh.err.message();
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(fresh.value, 1);
  EXPECT_EQ(again.value, 0);

  Error missing = db->Exec("SELECT * FROM no_table_here WHERE id = ?", {1});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.Is(Error::kDuplicateKey));
  EXPECT_TRUE(Contains(ToLowerASCII(missing.message()), mysql() ? "doesn't exist" : "no such table")) << missing.message();

  // Two placeholders and one argument: the mismatch is reported in the same words on both
  // databases, whereas the missing table above gives each database's own text.
  Error arity = db->Exec("INSERT INTO t (name, n) VALUES (?, ?)", {"only-one"});
  ASSERT_TRUE(arity);
  EXPECT_EQ(arity.message(), "sql: expected 2 arguments, got 1");
}

// Each block ends its transaction before the next one begins. On SQLite an open transaction holds
// the only writer, so a Begin that overlapped it could not go ahead.
TEST_P(DBLayer, TransactionsCommitRollbackAndStatements) {
  {
    auto tx = db->Begin();
    ASSERT_FALSE(tx.err) << tx.err.message();
    auto st = tx.value->Prepare("INSERT INTO t (name, n) VALUES (?, ?)");
    ASSERT_FALSE(st.err) << st.err.message();
    for (int i = 0; i < 5; ++i) {
      int64_t affected = 0, id = 0;
      // One prepared statement is run five times. On the empty table row i gets id i + 1, so i = 3
      // stores row3 under id 4.
      ASSERT_FALSE(st.value->Exec({"row" + std::to_string(i), i}, &affected, &id));
      EXPECT_EQ(affected, 1);
      EXPECT_EQ(id, i + 1);
    }
    auto inside = tx.value->GetOnePrepared("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(inside.value);
    EXPECT_EQ(ToInt64(*inside.value), 5);
    auto q = tx.value->Prepare("SELECT name FROM t WHERE n = ?");
    ASSERT_FALSE(q.err);
    auto rows = q.value->Query({3});
    ASSERT_FALSE(rows.err);
    ASSERT_EQ(rows.value.size(), 1u);
    EXPECT_EQ(ToString(rows.value[0], "name"), "row3");
    ASSERT_FALSE(tx.value->Commit());
    EXPECT_TRUE(tx.value->Commit()) << "a second commit is an error";
  }
  {
    auto tx = db->Begin();
    ASSERT_FALSE(tx.err);
    ASSERT_FALSE(tx.value->Exec("DELETE FROM t"));
    ASSERT_FALSE(tx.value->Rollback());
  }
  {
    auto tx = db->Begin();
    ASSERT_FALSE(tx.err);
    ASSERT_FALSE(tx.value->Exec("DELETE FROM t"));
    // destroyed without commit: rolled back
  }
  auto count = db->GetOnePrepared("SELECT COUNT(*) FROM t");
  ASSERT_FALSE(count.err) << count.err.message();
  // The 5 committed rows are still there, so both deletes were undone; if either had stayed, the
  // count would be 0.
  EXPECT_EQ(ToInt64(*count.value), 5);
}

// A held connection keeps its session settings between statements.
TEST_P(DBLayer, ConnectionKeepsSessionSettings) {
  auto conn = db->Acquire();
  ASSERT_FALSE(conn.err) << conn.err.message();
  if (mysql()) {
    // A MySQL user variable belongs to its session. On another connection @lm_probe would be NULL,
    // and so would the sum.
    ASSERT_FALSE(conn.value->Exec("SET @lm_probe = 41"));
    auto v = conn.value->GetOnePrepared("SELECT @lm_probe + ?", {1});
    ASSERT_FALSE(v.err) << v.err.message();
    EXPECT_EQ(ToInt64(*v.value), 42);
  } else {
    auto on = conn.value->GetOnePrepared("PRAGMA foreign_keys");
    ASSERT_TRUE(on.value);
    EXPECT_EQ(ToInt64(*on.value), 1) << "every connection has foreign keys on";
    ASSERT_FALSE(conn.value->Exec("PRAGMA foreign_keys=OFF"));
    auto off = conn.value->GetOnePrepared("PRAGMA foreign_keys");
    EXPECT_EQ(ToInt64(*off.value), 0);
    auto mode = conn.value->GetOnePrepared("PRAGMA journal_mode");
    EXPECT_EQ(ToString(*mode.value), "wal");
    // The setting belongs to the connection, not to this test, so it is switched on again before
    // the connection is given up; a later user could otherwise run without foreign keys.
    ASSERT_FALSE(conn.value->Exec("PRAGMA foreign_keys=ON"));
  }
}

// Many tasks at once share the pool (one connection on SQLite); none fails.
TEST_P(DBLayer, ConcurrentUse) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run. failures can be captured by
    // reference, since the threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto id = db->InsertPrepared("INSERT INTO t (name, n) VALUES (?, ?)", {"t" + std::to_string(t) + "-" + std::to_string(i), i});
        // The count varies with what the other threads have inserted so far, so only the success
        // of the call is checked.
        auto n = db->GetOnePrepared("SELECT COUNT(*) FROM t WHERE n = ?", {i});
        if (id.err || n.err) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 20 inserts each, under names such as t3-7 that do not collide, make 160 rows.
  EXPECT_EQ(ToInt64(*db->GetOnePrepared("SELECT COUNT(*) FROM t").value), 160);
}

// Reads on the handle run beside a transaction that holds the writer (the
// only configured connection on SQLite), see only committed rows, and see
// every write that has returned, from any thread.
TEST_P(DBLayer, ReadsBesideTransactionSeeCommittedWrites) {
  ASSERT_FALSE(db->Exec("INSERT INTO t (name, n) VALUES ('a', 1)"));
  {
    auto tx = db->Begin();
    ASSERT_FALSE(tx.err) << tx.err.message();
    ASSERT_FALSE(tx.value->Exec("INSERT INTO t (name, n) VALUES ('uncommitted', 2)"));
    // This same thread holds the transaction and commits it further down, so a read that waited
    // for the transaction's connection would never return.
    auto outside = db->GetOnePrepared("SELECT COUNT(*) FROM t");
    ASSERT_FALSE(outside.err) << outside.err.message();
    EXPECT_EQ(ToInt64(*outside.value), 1);
    auto row = db->GetRowPrepared("SELECT name FROM t WHERE n = ?", {2});
    ASSERT_FALSE(row.err);
    EXPECT_FALSE(row.value);
    ASSERT_FALSE(tx.value->Commit());
  }
  EXPECT_EQ(ToInt64(*db->GetOnePrepared("SELECT COUNT(*) FROM t").value), 2);

  std::atomic<int> stale{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string name = "w" + std::to_string(t) + "-" + std::to_string(i);
        // Each thread works on names of its own, so the read after its insert must find exactly
        // one row, and the read after its update must find -1 instead of 100 + t, whatever the
        // other threads do.
        if (db->InsertPrepared("INSERT INTO t (name, n) VALUES (?, ?)", {name, 100 + t}).err) ++stale;
        auto seen = db->GetOnePrepared("SELECT COUNT(*) FROM t WHERE name = ?", {name});
        if (seen.err || !seen.value || ToInt64(*seen.value) != 1) ++stale;
        if (db->UpdatePrepared("UPDATE t SET n = ? WHERE name = ?", {-1, name}).err) ++stale;
        auto n = db->GetAllPrepared("SELECT n FROM t WHERE name = ?", {name});
        if (n.err || n.value.size() != 1 || ToInt64(n.value[0], "n") != -1) ++stale;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stale.load(), 0) << "a read missed a write that had returned";
}

// Statements through the handle's query calls that write, or that change
// the connection, still run (on the writer) and take effect.
TEST(SQLiteReaders, WritingStatementsThroughQueryCallsRunOnTheWriter) {
  test::TempDir dir;
  auto h = OpenSQLiteAt("lm_", dir.Sub("r.db"));
  ASSERT_FALSE(h.err) << h.err.message();
  DatabasePtr db = h.value;
  ASSERT_FALSE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, n INTEGER)"));
  // The cases run in order: the third updates the row that the first inserted. The first word
  // alone does not tell what a statement does, as a WITH can end in an INSERT and an UPDATE can
  // follow leading spaces.
  struct Case {
    std::string sql;
    std::string check;  // a query whose first value must be 1 afterwards
  } cases[] = {
      {"INSERT INTO t (name, n) VALUES ('ret', 1) RETURNING id", "SELECT COUNT(*) FROM t WHERE name = 'ret'"},
      {"WITH v(x) AS (SELECT 7) INSERT INTO t (name, n) SELECT 'cte', x FROM v",
       "SELECT COUNT(*) FROM t WHERE name = 'cte' AND n = 7"},
      {"  UPDATE t SET n = 2 WHERE name = 'ret' RETURNING n", "SELECT n - 1 FROM t WHERE name = 'ret'"},
      {"PRAGMA foreign_keys", "PRAGMA foreign_keys"},
  };
  for (const auto& c : cases) {
    auto rows = db->GetAllPrepared(c.sql);
    ASSERT_FALSE(rows.err) << c.sql << ": " << rows.err.message();
    // Where the check is a plain SELECT, it also shows that a write made through a query call is
    // visible to the next read.
    auto v = db->GetOnePrepared(c.check);
    ASSERT_FALSE(v.err) << c.check << ": " << v.err.message();
    ASSERT_TRUE(v.value) << c.check;
    EXPECT_EQ(ToInt64(*v.value), 1) << c.sql;
  }
  // The cte row was stored with 7, which RETURNING hands back as the row is deleted. The ret row
  // is left, hence the count of 1 below.
  auto one = db->GetOnePrepared("DELETE FROM t WHERE name = 'cte' RETURNING n");
  ASSERT_FALSE(one.err) << one.err.message();
  EXPECT_EQ(ToInt64(*one.value), 7);
  EXPECT_EQ(ToInt64(*db->GetOnePrepared("SELECT COUNT(*) FROM t").value), 1);
  auto bad = db->GetAllPrepared("SELECT * FROM missing_table");
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(Contains(bad.err.message(), "no such table")) << bad.err.message();
  ASSERT_FALSE(db->Close());
}

TEST_P(DBLayer, ClosedHandleFails) {
  // Closing is tried on a second handle, not on the fixture's own db. A closed handle can still be
  // called: statements and Begin return an error.
  DatabasePtr other = OpenAgain("xx_");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Prefix(), "xx_");
  EXPECT_EQ(other->Kind(), mysql() ? DBKind::kMySQL : DBKind::kSQLite);
  ASSERT_FALSE(other->Close());
  Error err = other->Exec("SELECT 1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "sql: database is closed");
  EXPECT_TRUE(other->Begin().err);
}

TEST(SQLiteOpen, CreatesFolderAndLogsAbsolutePath) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  test::LogCapture log;
  // The path is trimmed, its missing data folder is created, and the empty prefix becomes lm_.
  auto h = initSQLite3FromPath("", " data/site.db ", 0, 0);
  ASSERT_FALSE(h.err) << h.err.message();
  EXPECT_TRUE(fs::IsFile(dir.Sub("data/site.db")));
  std::string abs = path::Abs("data/site.db");
  EXPECT_TRUE(log.Contains("SQLite connected: " + abs + " (prefix=lm_)"));
  EXPECT_EQ(h.value->Prefix(), "lm_");
  h.value->Close();
}

TEST(SQLiteOpen, Failures) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  dir.Write("file", "x");
  dir.Write("notadb.db", std::string(4096, 'z'));
  ASSERT_TRUE(fs::MkdirAll(dir.Sub("folder.db")).ok());
  // Each path fails at a different stage. No folder can be made below file, which is a regular
  // file; folder.db is a directory and does not open; notadb.db opens, because SQLite reads the
  // header only on first use, and then fails the ping.
  struct Case {
    const char* path;
    const char* prefix;
  } cases[] = {
      {"file/sub/x.db", "create db dir: "},
      {"folder.db", "open sqlite: "},
      {"notadb.db", "ping sqlite: "},
  };
  for (const auto& c : cases) {
    auto h = OpenSQLiteAt("lm_", c.path);
    ASSERT_TRUE(h.err) << c.path;
    EXPECT_TRUE(StartsWith(h.err.message(), c.prefix)) << c.path << ": " << h.err.message();
  }
}

TEST(SQLiteOpen, PathWithURICharacters) {
  test::TempDir dir;
  // In a SQLite URI a question mark starts the parameters, a hash the fragment and a percent sign
  // an escape. None of them may cut or change the file name here, which the IsFile check below
  // confirms.
  auto h = OpenSQLiteAt("lm_", dir.Sub("a?b#c%d.db"));
  ASSERT_FALSE(h.err) << h.err.message();
  EXPECT_FALSE(h.value->Exec("CREATE TABLE x (a INTEGER)"));
  EXPECT_TRUE(fs::IsFile(dir.Sub("a?b#c%d.db")));
  h.value->Close();
}

TEST(MySQLOpen, NameAndUserChecksComeFirst) {
  // A name or user of spaces counts as missing, and the 70-digit name is beyond MySQL's limit of
  // 64 characters.
  struct Case {
    const char* database;
    const char* user;
    const char* want;
  } cases[] = {
      {"my-db", "root", "invalid database name \"my-db\" (use letters, digits, underscore only)"},
      {"  ", "root", "mysql database name is required"},
      {"okname", "  ", "mysql user is required"},
      {"0123456789012345678901234567890123456789012345678901234567890123456789", "root", "database name too long"},
  };
  for (const auto& c : cases) {
    // The port is closed: a connection attempt would give another error.
    auto h = OpenMySQLEndpoint("lm_", "127.0.0.1", "1", c.user, "", c.database, "", "", 0, 0);
    ASSERT_TRUE(h.err) << c.database;
    EXPECT_EQ(h.err.message(), c.want);
    auto e = EnsureMySQLDatabaseExists("127.0.0.1", "1", c.user, "", c.database, "", "", 0, 0);
    ASSERT_TRUE(e.err) << c.database;
  }
  auto bad_charset = OpenMySQLEndpoint("lm_", "127.0.0.1", "1", "root", "", "okname", "utf8'; DROP", "", 0, 0);
  EXPECT_EQ(bad_charset.err.message(), "open mysql: invalid charset");
}

TEST(MySQLOpen, CreatesMissingDatabaseAndRefusesBadPassword) {
  auto my = test::TestMySQL();
  if (!my) GTEST_SKIP() << "no test MariaDB server";
  std::string name = test::UniqueMySQLName("lmt_");
  test::LogCapture log;
  // The name is new, so the open has to create the database. The empty prefix shows up as lm_ in
  // the log.
  auto h = OpenMySQLEndpoint("", my->host, my->port, my->user, my->password, name, "utf8mb4", "utf8mb4_general_ci", 0, 0);
  ASSERT_FALSE(h.err) << h.err.message();
  EXPECT_TRUE(log.Contains("MySQL database created: " + name + " (charset=utf8mb4 collation=utf8mb4_general_ci)"));
  EXPECT_TRUE(log.Contains("MySQL connected: " + my->host + ":" + my->port + "/" + name + " (prefix=lm_)"));
  auto coll = h.value->GetRowPrepared(
      "SELECT DEFAULT_COLLATION_NAME AS c FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {name});
  ASSERT_TRUE(coll.value);
  EXPECT_EQ(ToString(*coll.value, "c"), "utf8mb4_general_ci");
  // The database's default collation and that of the connection are separate settings in MySQL, so
  // each is read back.
  auto conn_coll = h.value->GetOnePrepared("SELECT @@collation_connection");
  EXPECT_EQ(ToString(*conn_coll.value), "utf8mb4_general_ci");
  // Unicode beyond the BMP survives the round trip.
  ASSERT_FALSE(h.value->Exec("CREATE TABLE u (s VARCHAR(32))"));
  // The rocket takes four bytes in UTF-8, which MySQL can store with utf8mb4 but not with its
  // three-byte utf8. It is written as an argument and read without one, so both protocols carry
  // it.
  ASSERT_FALSE(h.value->Exec("INSERT INTO u VALUES (?)", {"日志 🚀"}));
  EXPECT_EQ(ToString(*h.value->GetOnePrepared("SELECT s FROM u").value), "日志 🚀");

  auto created = EnsureMySQLDatabaseExists(my->host, my->port, my->user, my->password, name, "", "", 0, 0);
  ASSERT_FALSE(created.err);
  EXPECT_FALSE(created.value) << "it exists now";
  h.value->Close();
  test::DropMySQLDatabase(*my, name);

  // Error 1045 is the server's access denied: the login itself is refused, so it does not matter
  // that the database was dropped just above.
  auto denied = OpenMySQLEndpoint("lm_", my->host, my->port, my->user, my->password + "-wrong", name, "", "", 0, 0);
  ASSERT_TRUE(denied.err);
  EXPECT_TRUE(StartsWith(denied.err.message(), "ping mysql: Error 1045")) << denied.err.message();
}

TEST(MySQLOpen, DateAndTimeColumnsAsText) {
  auto my = test::TestMySQL();
  if (!my) GTEST_SKIP() << "no test MariaDB server";
  std::string name = test::UniqueMySQLName("lmt_");
  auto h = OpenMySQLEndpoint("lm_", my->host, my->port, my->user, my->password, name, "", "", 0, 0);
  ASSERT_FALSE(h.err) << h.err.message();
  ASSERT_FALSE(h.value->Exec("CREATE TABLE d (dt DATETIME, da DATE, ti TIME, de DECIMAL(10,2), bi BIGINT UNSIGNED)"));
  ASSERT_FALSE(h.value->Exec("INSERT INTO d VALUES ('2024-01-02 03:04:05', '2024-01-02', '10:11:12', 3.50, 18446744073709551615)"));
  auto text = h.value->GetRowPrepared("SELECT * FROM d");
  // The condition is true for the row and only adds an argument, so this result arrives by MySQL's
  // binary protocol and the one above by the text protocol.
  auto bin = h.value->GetRowPrepared("SELECT * FROM d WHERE 1 = ?", {1});
  ASSERT_TRUE(text.value && bin.value) << bin.err.message();
  for (const Row* r : {&*text.value, &*bin.value}) {
    EXPECT_EQ(ToString(*r, "dt"), "2024-01-02 03:04:05");
    EXPECT_EQ(ToString(*r, "da"), "2024-01-02");
    EXPECT_EQ(ToString(*r, "ti"), "10:11:12");
    // As text the DECIMAL keeps its two decimals; a double would lose the trailing zero.
    EXPECT_EQ(ToString(*r, "de"), "3.50");
    // This is 2^64 - 1, the largest BIGINT UNSIGNED and too big for int64_t, so text keeps its
    // digits.
    EXPECT_EQ(ToString(*r, "bi"), "18446744073709551615");
  }
  h.value->Close();
  test::DropMySQLDatabase(*my, name);
}

// Reals are cut toward zero, so -3.9 gives -3. Text is read as a leading number after any spaces,
// so 42abc gives 42; with no number, or one too large for int64_t, the result is 0. ToString keeps
// the text as it is, leading space included.
TEST(DBValue, Conversions) {
  struct Case {
    Value v;
    int64_t i;
    std::string s;
  } cases[] = {
      {Value(), 0, ""},
      {Value(7), 7, "7"},
      {Value(3.9), 3, "3.9"},
      {Value(-3.9), -3, "-3.9"},
      {Value(" 12"), 12, " 12"},
      {Value("42abc"), 42, "42abc"},
      {Value("-5"), -5, "-5"},
      {Value("abc"), 0, "abc"},
      {Value("99999999999999999999"), 0, "99999999999999999999"},
      {Value(true), 0, "true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToInt64(c.v), c.i) << c.s;
    EXPECT_EQ(ToString(c.v), c.s);
  }
}

// The dialect is state shared by the whole process. The first checks need it to be SQLite still,
// and the later call with sqlite puts it back for the tests that follow.
TEST(Dialect, HelpersBeforeAndAfterRecording) {
  EXPECT_TRUE(IsSQLite());
  EXPECT_FALSE(IsMySQL());
  EXPECT_EQ(InsertIgnoreSQL("t", {"a", "b"}), "INSERT OR IGNORE INTO t (a, b) VALUES (?, ?)");
  EXPECT_EQ(InsertIgnoreSQL("t", {"a"}), "INSERT OR IGNORE INTO t (a) VALUES (?)");
  // SQLite joins strings with ||, which MySQL by default reads as a logical OR, so there the same
  // condition needs CONCAT.
  EXPECT_EQ(ProjectPagePathJoinSQL("p.slug"), "s.url_path = '/' || p.slug");
  EXPECT_EQ(EntryURLPathFormsSQL("e.url_path")[0], "'/' || e.url_path");
  setCurrentDBType("  MySQL ");
  EXPECT_TRUE(IsMySQL());
  EXPECT_FALSE(IsSQLite());
  EXPECT_EQ(InsertIgnoreSQL("t", {"a", "b"}), "INSERT IGNORE INTO t (a, b) VALUES (?, ?)");
  EXPECT_EQ(ProjectPagePathJoinSQL("p.slug"), "s.url_path = CONCAT('/', p.slug)");
  EXPECT_EQ(EntryURLPathFormsSQL("e.url_path")[0], "CONCAT('/', e.url_path)");
  setCurrentDBType("sqlite");
  EXPECT_TRUE(IsSQLite());

  // SchemaSQLFile goes by its argument and not by the recorded dialect, which is sqlite at this
  // point. An empty or unknown type gives the SQLite file.
  EXPECT_EQ(SchemaSQLFile(" MYSQL "), "mysql.sql");
  EXPECT_EQ(SchemaSQLFile(""), "sqlite3.sql");
  EXPECT_EQ(SchemaSQLFile("postgres"), "sqlite3.sql");
  EXPECT_FALSE(IsDuplicateColumnError(Error()));
  EXPECT_TRUE(IsDuplicateColumnError(Error("Error 1060 (42S21): Duplicate column name 'badge'")));
  EXPECT_TRUE(IsDuplicateColumnError(Error("duplicate column name: badge")));
  // An index that already exists counts as well; a missing table does not.
  EXPECT_TRUE(IsDuplicateColumnError(Error("index idx_x already exists")));
  EXPECT_FALSE(IsDuplicateColumnError(Error("no such table: lm_projects")));
}

}  // namespace
}  // namespace lm

namespace lm {
namespace {

// A failed open leaves the live handle and the dialect as they were.
TEST(LiveHandle, FailedInitKeepsHandleAndDialect) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  Config cfg;
  cfg.database.sqlite3.database = "data/live.db";
  auto first = InitDB(cfg);
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(GetDB(), first.value);
  EXPECT_EQ(first.value->Prefix(), "lm_");
  EXPECT_TRUE(IsSQLite());

  Config bad;
  bad.database.type = "mysql";
  bad.database.mysql.user = "root";
  // The hyphen fails the name check, so this open is refused without a server.
  bad.database.mysql.database = "my-db";
  auto second = InitDB(bad);
  ASSERT_TRUE(second.err);
  EXPECT_EQ(GetDB(), first.value);
  EXPECT_TRUE(IsSQLite()) << "the dialect changes only with a successful open";
  EXPECT_FALSE(first.value->Exec("SELECT 1"));

  EXPECT_FALSE(CloseDB());
  // CloseDB clears the shared handle, but first still points to the closed object, so a later call
  // on it returns an error.
  EXPECT_EQ(GetDB(), nullptr);
  EXPECT_FALSE(CloseDB()) << "no handle is no error";
  EXPECT_TRUE(first.value->Exec("SELECT 1")) << "a handle taken before CloseDB is closed under its user";
}

}  // namespace
}  // namespace lm

namespace lm {
namespace {

// A pooled MySQL connection that the server dropped while idle is replaced
// without the caller seeing an error.
TEST(MySQLPool, DroppedIdleConnectionIsReplaced) {
  auto my = test::TestMySQL();
  if (!my) GTEST_SKIP() << "no test MariaDB server";
  std::string name = test::UniqueMySQLName("lmt_");
  auto h = OpenMySQLEndpoint("lm_", my->host, my->port, my->user, my->password, name, "", "", 0, 0);
  ASSERT_FALSE(h.err) << h.err.message();
  DatabasePtr db = h.value;
  auto id = db->GetOnePrepared("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id.value);
  // The idle connection is ended from a second pool, on the server's side, so db gets no notice of
  // it before its next query.
  auto killer = OpenMySQLEndpoint("lm_", my->host, my->port, my->user, my->password, name, "", "", 1, 1);
  ASSERT_FALSE(killer.err);
  ASSERT_FALSE(killer.value->Exec("KILL " + std::to_string(ToInt64(*id.value))));
  killer.value->Close();
  // Each protocol gets a query; the 0 * ? takes an argument without changing the id that is
  // returned.
  for (const Args& args : {Args{}, Args{1}}) {
    auto again = db->GetOnePrepared(args.empty() ? "SELECT CONNECTION_ID()" : "SELECT CONNECTION_ID() + 0 * ?", args);
    ASSERT_FALSE(again.err) << again.err.message();
    EXPECT_NE(ToInt64(*again.value), ToInt64(*id.value));
  }
  db->Close();
  test::DropMySQLDatabase(*my, name);
}

}  // namespace
}  // namespace lm
