// The supplied install SQL, schema upkeep and the built-in roles on both
// databases.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbtest.h"
#include "store/entries_trigram.h"
#include "store/roles.h"
#include "store/schema.h"

namespace lm {
namespace {

using test::DBTest;

// Fixture for the tests that run on both databases. Its helpers read and write through the
// inherited db handle, and mysql() picks the catalogue to ask. They name tables with the literal
// "lm_" prefix, so they see only what was installed under it.
class Schema : public DBTest {
 protected:
  // Reads one integer, so it serves for ids as well as row counts. A query error is recorded as a
  // non-fatal failure; an error or an empty result gives -1, which no real count can equal, so a
  // comparison after it fails too.
  int64_t Count(const std::string& sql, const Args& args = {}) {
    auto v = db->GetOnePrepared(sql, args);
    EXPECT_FALSE(v.err) << sql << ": " << v.err.message();
    return v.value ? ToInt64(*v.value) : -1;
  }
  bool TableExists(const std::string& name) {
    if (mysql()) {
      return Count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                   {name}) == 1;
    }
    // There is no filter on the type column, so on SQLite this also finds triggers by name. The
    // trigram test depends on that when it passes names such as lm_entries_tri_pd.
    return Count("SELECT COUNT(*) FROM sqlite_master WHERE name = ?", {name}) == 1;
  }
  bool IndexExists(const std::string& table, const std::string& index) {
    if (mysql()) {
      // STATISTICS holds one row per indexed column, so an index over five columns counts 5. That
      // is why this branch asks for more than 0, while sqlite_master has one row per index and is
      // compared with 1.
      return Count("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                   "TABLE_NAME = ? AND INDEX_NAME = ?",
                   {table, index}) > 0;
    }
    return Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ? AND tbl_name = ?",
                 {index, table}) == 1;
  }
  // Row counts of the tables upkeep writes.
  std::vector<int64_t> Snapshot() {
    // The order is fixed, so two snapshots can be compared as whole vectors. Only the row counts
    // are taken: a value changed in place would not show.
    return {Count("SELECT COUNT(*) FROM lm_roles"), Count("SELECT COUNT(*) FROM lm_role_permissions"),
            Count("SELECT COUNT(*) FROM lm_admin_roles"), Count("SELECT COUNT(*) FROM lm_project_members")};
  }
  // Returns the new id, which Bind and RolesOf take. In these tests status 1 is an active
  // administrator and 0 a disabled one, and the upkeep treats them differently when it hands out
  // the super role.
  int64_t AddAdmin(const std::string& name, int status) {
    auto id = db->InsertPrepared(
        "INSERT INTO lm_admins (username, password_hash, status, created_at, updated_at) VALUES (?, 'x', ?, 1, 1)",
        {name, status});
    EXPECT_FALSE(id.err) << id.err.message();
    return id.value;
  }
  // An unknown code gives -1 through Count, so the roles must have been created by EnsureSchema
  // before this is used.
  int64_t RoleID(const std::string& code) { return Count("SELECT id FROM lm_roles WHERE code = ?", {code}); }
  void Bind(int64_t admin, const std::string& code) {
    // The ASSERT leaves only this helper when the insert fails; the calling test goes on, with the
    // failure recorded.
    ASSERT_FALSE(db->Exec("INSERT INTO lm_admin_roles (admin_id, role_id, created_at) VALUES (?, ?, 1)",
                          {admin, RoleID(code)}));
  }
  std::vector<std::string> RolesOf(int64_t admin) {
    // Sorted by code, so the result can be compared with a literal list whatever order the
    // bindings were made in. A binding whose role row is gone drops out in the join.
    auto rows = db->GetAllPrepared(
        "SELECT r.code AS code FROM lm_admin_roles ar JOIN lm_roles r ON r.id = ar.role_id WHERE ar.admin_id = ? ORDER BY r.code",
        {admin});
    std::vector<std::string> out;
    for (const Row& r : rows.value) out.push_back(ToString(r, "code"));
    return out;
  }
};
LM_DB_SUITE(Schema);

TEST_P(Schema, InstallSQLRunsTwiceAndHoldsTheUniqueKeys) {
  ASSERT_FALSE(ApplyInstallSchema(db, type()));
  // The second run meets every table and index of the first, so each statement in the install SQL
  // has to tolerate what already exists.
  ASSERT_FALSE(ApplyInstallSchema(db, type())) << "re-runnable";
  for (const char* t : {"lm_admins", "lm_projects", "lm_entries", "lm_comments", "lm_reactions", "lm_index_jobs"}) {
    EXPECT_TRUE(TableExists(t)) << t;
  }
  // SQLite keeps its full-text rows in a table of their own; MySQL searches an index on
  // lm_entries, so there the table must be absent.
  EXPECT_EQ(TableExists("lm_entries_fts"), !mysql());

  // Each row gives a statement and the arguments for two inserts. The first must succeed and the
  // second must break the unique key. The rows stay in the database: the checks further down read
  // back "alpha" and "root".
  struct Dup {
    const char* sql;
    Args first, second;
  } dups[] = {
      {"INSERT INTO lm_admins (username, password_hash) VALUES (?, 'h')", {"root"}, {"root"}},
      {"INSERT INTO lm_projects (slug) VALUES (?)", {"alpha"}, {"alpha"}},
      {"INSERT INTO lm_entries (project_id, rel_path) VALUES (?, ?)", {1, "a.md"}, {1, "a.md"}},
      {"INSERT INTO lm_reactions (entry_id, kind, visitor_key) VALUES (?, ?, ?)", {1, "like", "v"}, {1, "like", "v"}},
  };
  for (const auto& d : dups) {
    ASSERT_FALSE(db->InsertPrepared(d.sql, d.first).err) << d.sql;
    auto again = db->InsertPrepared(d.sql, d.second);
    ASSERT_TRUE(again.err) << d.sql;
    // Both drivers must report the clash as the same error kind, so that callers can test for a
    // duplicate without knowing the dialect.
    EXPECT_TRUE(again.err.Is(Error::kDuplicateKey)) << again.err.message();
  }
  // Neighbours of a unique key are accepted.
  EXPECT_FALSE(db->InsertPrepared("INSERT INTO lm_entries (project_id, rel_path) VALUES (?, ?)", {2, "a.md"}).err);
  // Entry and visitor are the same as in the table above and only the kind differs, so the key
  // must span all three columns.
  EXPECT_FALSE(db->InsertPrepared("INSERT INTO lm_reactions (entry_id, kind, visitor_key) VALUES (?, ?, ?)",
                                  {1, "useful", "v"}).err);

  // Defaults the readers rely on.
  auto p = db->GetRowPrepared("SELECT * FROM lm_projects WHERE slug = ?", {"alpha"});
  ASSERT_TRUE(p.value);
  // Only the slug was given on insert, so these three values can come only from the column
  // defaults.
  EXPECT_EQ(ToInt64(*p.value, "visible"), 1);
  EXPECT_EQ(ToString(*p.value, "badge_position"), "top-left");
  EXPECT_EQ(ToString(*p.value, "index_status"), "idle");
  // With the COALESCE a NULL status reads as 1 as well, so this holds for a column default of
  // either 1 or NULL.
  auto a = db->GetRowPrepared("SELECT COALESCE(status,1) AS s, display_name FROM lm_admins WHERE username = ?", {"root"});
  ASSERT_TRUE(a.value);
  EXPECT_EQ(ToInt64(*a.value, "s"), 1);
  EXPECT_EQ(ToString(*a.value, "display_name"), "");
}

// The full-text search each dialect runs finds an entry (SQLite: FTS5 rows
// keyed by the entry id; MySQL: the FULLTEXT index).
TEST_P(Schema, FullTextSearchWorks) {
  ASSERT_FALSE(ApplyInstallSchema(db, type()));
  // The first project in the new table gets id 1, which the entries below name directly as their
  // project_id.
  ASSERT_FALSE(db->Exec("INSERT INTO lm_projects (slug) VALUES ('alpha')"));
  auto id = db->InsertPrepared(
      "INSERT INTO lm_entries (project_id, rel_path, title, summary, content_text, tags) VALUES (1, 'a.md', ?, ?, ?, ?)",
      {"Faster builds", "Caching arrives", "The compiler cache now speeds everything up", "release"});
  ASSERT_FALSE(id.err);
  // An entry without the searched word: the result size of exactly 1 below shows that the search
  // filters and does not just return every row.
  ASSERT_FALSE(db->InsertPrepared("INSERT INTO lm_entries (project_id, rel_path, title) VALUES (1, 'b.md', 'Other')").err);
  std::string sql;
  if (mysql()) {
    // MySQL accepts MATCH only when its column list is the same as that of a FULLTEXT index.
    // Changing the columns here or in the install SQL alone makes the query fail.
    sql = "SELECT e.id AS id FROM lm_entries e WHERE MATCH(e.title, e.summary, e.content_text, e.tags) "
          "AGAINST(? IN NATURAL LANGUAGE MODE)";
  } else {
    // On SQLite the test fills the full-text table itself. The entry id is written twice, as the
    // rowid that the search joins on and as the entry_id column.
    ASSERT_FALSE(db->Exec(
        "INSERT INTO lm_entries_fts (rowid, entry_id, title, summary, content_text, tags) "
        "SELECT id, id, title, summary, content_text, tags FROM lm_entries"));
    sql = "SELECT e.id AS id FROM lm_entries_fts f JOIN lm_entries e ON e.id = f.rowid WHERE lm_entries_fts MATCH ?";
  }
  auto rows = db->GetAllPrepared(sql, {"compiler"});
  ASSERT_FALSE(rows.err) << rows.err.message();
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(ToInt64(rows.value[0], "id"), id.value);
  if (!mysql()) {
    // The first entry has id 1 and so an entry_id of 1, while none of its text holds that number.
    // A hit here would mean that ids are indexed along with the words.
    auto by_id = db->GetAllPrepared("SELECT rowid FROM lm_entries_fts WHERE lm_entries_fts MATCH ?", {"1"});
    ASSERT_FALSE(by_id.err);
    EXPECT_TRUE(by_id.value.empty()) << "entry_id is not searched";
  }
}

TEST_P(Schema, EnsureSchemaTwiceAddsNothingAndLogsNothing) {
  ASSERT_FALSE(ApplyInstallSchema(db, type()));
  // The administrator is there before the first pass, so that pass also has a super_admin binding
  // to make. The second pass can then be shown not to make it again.
  int64_t admin = AddAdmin("root", 1);
  {
    // The capture lives only in this block, so the lines of the first pass are not counted with
    // those of the second.
    test::LogCapture log;
    EXPECT_FALSE(EnsureSchema(db));
    // The first captured line is added to the failure message; the test for an empty list keeps
    // Lines()[0] from reading past the end.
    EXPECT_EQ(log.Count("[schema]"), 0u) << (log.Lines().empty() ? "" : log.Lines()[0]);
  }
  for (const char* t : {"lm_page_stats", "lm_traffic_daily", "lm_traffic_day_visitors", "lm_traffic_day_ips",
                        "lm_announcements", "lm_im_notify_events", "lm_admin_oauth_identities", "lm_roles",
                        "lm_role_permissions", "lm_admin_roles", "lm_project_members"}) {
    EXPECT_TRUE(TableExists(t)) << t;
  }
  EXPECT_TRUE(IndexExists("lm_page_stats", "idx_lm_page_stats_kind"));
  EXPECT_TRUE(IndexExists("lm_traffic_daily", "idx_lm_traffic_daily_proj"));
  EXPECT_TRUE(IndexExists("lm_project_members", "idx_lm_project_members_project"));
  if (mysql()) {
    EXPECT_TRUE(IndexExists("lm_roles", "uk_lm_roles_code"));
  }
  // Taken between the two passes, when roles, permissions and the binding exist. The second pass
  // must leave all four counts as they are.
  auto before = Snapshot();
  EXPECT_EQ(RolesOf(admin), std::vector<std::string>{"super_admin"});
  {
    test::LogCapture log;
    EXPECT_FALSE(EnsureSchema(db));
    EXPECT_EQ(log.Count("[schema]"), 0u);
  }
  EXPECT_EQ(Snapshot(), before);

  // The traffic tables' unique keys hold.
  ASSERT_FALSE(db->Exec("INSERT INTO lm_traffic_daily (stat_date, project_id) VALUES (20240101, 0)"));
  // The same date and project again. The key is on the pair, and project 0 is a value like any
  // other, so a second row for the day is refused.
  EXPECT_TRUE(db->Exec("INSERT INTO lm_traffic_daily (stat_date, project_id) VALUES (20240101, 0)").Is(Error::kDuplicateKey));
  ASSERT_FALSE(db->Exec("INSERT INTO lm_page_stats (url_path) VALUES ('/alpha')"));
  auto ps = db->GetRowPrepared("SELECT * FROM lm_page_stats");
  // Only url_path was given, so the zero and the empty string come from the column defaults.
  EXPECT_EQ(ToInt64(*ps.value, "view_count"), 0);
  EXPECT_EQ(ToString(*ps.value, "page_kind"), "");
}

// An older base schema without the later columns gets them added.
TEST_P(Schema, UpkeepAddsMissingColumns) {
  std::string id = mysql() ? "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY" : "id INTEGER PRIMARY KEY AUTOINCREMENT";
  // MySQL takes neither a literal default on a TEXT column nor an index on one without a length,
  // so the text columns are VARCHAR there.
  std::string txt = mysql() ? "VARCHAR(191)" : "TEXT";
  ASSERT_FALSE(db->Exec("CREATE TABLE lm_projects (" + id + ", slug " + txt + " NOT NULL)"));
  // entry_type, entry_date and status are already present because the indexes checked below are
  // built on them. The badge columns are left out for the upkeep to add.
  ASSERT_FALSE(db->Exec("CREATE TABLE lm_entries (" + id + ", project_id INTEGER NOT NULL, rel_path " + txt +
                        " NOT NULL, entry_type " + txt + " NOT NULL DEFAULT 'update', entry_date INTEGER NOT NULL "
                        "DEFAULT 0, status INTEGER NOT NULL DEFAULT 1)"));
  ASSERT_FALSE(db->Exec("CREATE TABLE lm_admins (" + id + ", username " + txt + " NOT NULL, password_hash " + txt + ")"));
  // The rows go in before the upkeep runs, so the checks below show what a row that already
  // existed gets in each added column, not just that the column is there.
  ASSERT_FALSE(db->Exec("INSERT INTO lm_admins (username, password_hash) VALUES ('old', 'x')"));
  ASSERT_FALSE(db->Exec("INSERT INTO lm_projects (slug) VALUES ('alpha')"));
  // The date index as the install SQL made it before.
  ASSERT_FALSE(db->Exec("CREATE INDEX idx_lm_entries_date ON lm_entries (status, entry_date)"));
  test::LogCapture log;
  // The result is not looked at. Steps that fail write lines marked "[schema]", so the count of
  // those lines is what shows that the upkeep went through.
  EnsureSchema(db);
  EXPECT_EQ(log.Count("[schema]"), 0u) << (log.Lines().empty() ? "" : log.Lines()[0]);
  auto p = db->GetRowPrepared("SELECT * FROM lm_projects");
  ASSERT_TRUE(p.value);
  // A row is looked up by column name, so count(c) is nonzero only if SELECT * brought that column
  // back.
  for (const char* c : {"badge_color", "badge_position", "announcement", "announcement_enabled", "website", "demo"}) {
    EXPECT_TRUE(p.value->count(c)) << c;
  }
  EXPECT_EQ(ToString(*p.value, "badge_position"), "top-left");
  // The table is empty, so the only thing tested is that the statement is accepted, which it is
  // only if both columns exist.
  auto e = db->GetAllPrepared("SELECT badge, badge_color FROM lm_entries");
  EXPECT_FALSE(e.err) << e.err.message();
  auto a = db->GetRowPrepared("SELECT display_name, status, last_login_at FROM lm_admins");
  ASSERT_TRUE(a.value) << a.err.message();
  EXPECT_EQ(ToInt64(*a.value, "status"), 1);
  auto gen = db->GetOnePrepared("SELECT session_gen FROM lm_admins");
  ASSERT_TRUE(gen.value) << gen.err.message();
  EXPECT_EQ(ToInt64(*gen.value), 0);
  // The administrator has id 1 as the first row of the new table. It had no role and nobody was a
  // super administrator, so the upkeep binds it, using the status column it has only just added.
  EXPECT_EQ(RolesOf(1), std::vector<std::string>{"super_admin"});
  // The indexes the install SQL gained later, and a second pass keeps quiet.
  EXPECT_TRUE(IndexExists("lm_entries", "idx_lm_entries_type_date"));
  EXPECT_TRUE(IndexExists("lm_entries", "idx_lm_entries_project_type_date"));
  // MySQL: the date index holds what the search's walk tests.
  if (mysql()) {
    // Joins the column names in index order into one string, so that the order is tested as well
    // as the set. The index began as (status, entry_date) above and must have been replaced by the
    // five-column one.
    auto cols = db->GetOnePrepared(
        "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) FROM information_schema.STATISTICS WHERE "
        "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'lm_entries' AND INDEX_NAME = 'idx_lm_entries_date'");
    ASSERT_TRUE(cols.ok() && cols.value) << cols.err.message();
    EXPECT_EQ(ToString(*cols.value), "status,entry_date,id,entry_type,project_id");
    EXPECT_TRUE(IndexExists("lm_entries", "idx_lm_entries_id_date"));
  }
  test::LogCapture again;
  // The second pass meets the columns and indexes that the first one added and must not try to add
  // them again: a repeated ALTER or CREATE INDEX would fail and be logged.
  EnsureSchema(db);
  EXPECT_EQ(again.Count("[schema]"), 0u) << (again.Lines().empty() ? "" : again.Lines()[0]);
}

// SQLite's trigram table of the searched entry columns, from each state an
// earlier start can leave: the table of the per-write triggers is kept as
// it is (it follows the entries exactly); any missing piece makes it anew
// with every entry waiting. An entries table whose ids can come again also
// notes inserts. Either way it ends exact once caught up, also after
// updates, deletes and inserts.
TEST_P(Schema, TrigramTableFromEveryEarlierState) {
  if (mysql()) GTEST_SKIP() << "SQLite only";
  const std::string cols = "title, summary, content_text, tags";
  const std::string olds = "old.id, old.title, old.summary, old.content_text, old.tags";
  const std::string news = "new.id, new.title, new.summary, new.content_text, new.tags";
  // An FTS5 table with external content keeps no copy of the text. To take a row out it must be
  // handed the old values, since by then lm_entries no longer holds them.
  const std::string del = "INSERT INTO lm_entries_tri (lm_entries_tri, rowid, " + cols + ") VALUES ('delete', " + olds + ");";
  const std::string ins = "INSERT INTO lm_entries_tri (rowid, " + cols + ") VALUES (" + news + ");";
  // Builds the table that is written on each change of an entry: an index over lm_entries, three
  // triggers that keep it in step, and a 'rebuild' to take in the entries already there.
  const std::vector<std::string> per_write = {
      "CREATE VIRTUAL TABLE lm_entries_tri USING fts5(" + cols +
          ", content='lm_entries', content_rowid='id', tokenize='trigram', detail=none)",
      "CREATE TRIGGER lm_entries_tri_ai AFTER INSERT ON lm_entries BEGIN " + ins + " END",
      "CREATE TRIGGER lm_entries_tri_ad AFTER DELETE ON lm_entries BEGIN " + del + " END",
      "CREATE TRIGGER lm_entries_tri_au AFTER UPDATE OF " + cols + " ON lm_entries BEGIN " + del + " " + ins + " END",
      "INSERT INTO lm_entries_tri (lm_entries_tri) VALUES ('rebuild')"};
  struct Case {
    const char* name;
    bool ensure_first;                // the schema step ran before `before`
    std::vector<std::string> before;  // after the install SQL and two entries
    // How many entries must be waiting straight after the schema step. It is 2, both entries, in
    // each case.
    int64_t waiting;
  };
  // The per-write case also expects both entries to wait, so the upkeep replaces that form. "no
  // word table" leaves a mark at the highest id, which claims that all is done, and both must wait
  // even so. The last case swaps in an lm_entries without AUTOINCREMENT, where SQLite gives a new
  // row the highest id plus one and so reuses the id of a deleted last row.
  const std::vector<Case> cases = {
      {"no table", false, {}, 2},
      {"per-write triggers", false, per_write, 2},
      {"no word table", true,
       {"DROP TABLE lm_entries_words_v", "DROP TABLE lm_entries_words", "DROP TABLE lm_entries_tri_mark",
        "CREATE TABLE lm_entries_tri_mark (w INTEGER NOT NULL)", "INSERT INTO lm_entries_tri_mark (w) SELECT MAX(id) FROM lm_entries"},
       2},
      {"a trigger gone", true, {"DROP TRIGGER lm_entries_tri_pu"}, 2},
      {"mark gone", true, {"DROP TABLE lm_entries_tri_mark"}, 2},
      {"ids can come again", false,
       {"ALTER TABLE lm_entries RENAME TO lm_entries_old",
        "CREATE TABLE lm_entries (id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, rel_path TEXT NOT NULL, "
        "title TEXT NOT NULL DEFAULT '', summary TEXT NOT NULL DEFAULT '', content_text TEXT NOT NULL DEFAULT '', "
        "tags TEXT NOT NULL DEFAULT '', entry_type TEXT NOT NULL DEFAULT 'update', entry_date INTEGER NOT NULL DEFAULT 0, "
        "status INTEGER NOT NULL DEFAULT 1)",
        "INSERT INTO lm_entries (id, project_id, rel_path, title, content_text) SELECT id, project_id, rel_path, "
        "title, content_text FROM lm_entries_old",
        "DROP TABLE lm_entries_old"},
       2},
  };
  auto waiting = [&] {
    // Entries wait in two ways: an id noted in the pending table, or an id above the mark w, which
    // is where new entries land when ids only grow. Two entries with the mark at 0 and nothing
    // pending give 0 + 2 = 2.
    return Count("SELECT (SELECT COUNT(*) FROM lm_entries_tri_pending) + (SELECT COUNT(*) FROM lm_entries WHERE id > "
                 "(SELECT w FROM lm_entries_tri_mark))");
  };
  // Checks that EntriesTrigramWaiting agrees with the count above, takes steps until none is left,
  // then tests both index tables. An ASSERT in here leaves only the lambda, not the test.
  auto catch_up = [&] {
    auto before = EntriesTrigramWaiting(*db, "lm_");
    ASSERT_FALSE(before.err) << before.err.message();
    EXPECT_EQ(before.value, waiting() > 0);
    for (;;) {
      // A result of 0 ends the loop. The ASSERT on the error has to come first, or a step that
      // keeps failing could go round for ever.
      auto step = TokenisePendingEntries(*db, "lm_", 1);
      ASSERT_FALSE(step.err) << step.err.message();
      if (step.value == 0) break;
    }
    EXPECT_EQ(waiting(), 0);
    auto after = EntriesTrigramWaiting(*db, "lm_");
    ASSERT_FALSE(after.err) << after.err.message();
    EXPECT_FALSE(after.value);
    // With a rank of 1 the FTS5 integrity check also compares the index with the content table. A
    // stale or missing word therefore makes the insert fail, even where no search below would
    // notice it.
    for (const char* t : {"lm_entries_tri", "lm_entries_words"})
      EXPECT_FALSE(db->Exec(std::string("INSERT INTO ") + t + " (" + t + ", rank) VALUES ('integrity-check', 1)")) << t;
  };
  auto matches = [&](const std::string& a, const std::string& b) {
    // Each argument has to be exactly three characters, one token of the trigram tokeniser. A
    // table with detail=none cannot answer phrases of several tokens, so a longer word is tested
    // as two trigrams joined by AND.
    return Count("SELECT COUNT(*) FROM lm_entries_tri WHERE lm_entries_tri MATCH '\"" + a + "\" AND \"" + b + "\"'");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. SQLite drops the triggers of lm_entries along with it,
    // so they need no statement of their own.
    for (const char* t : {"lm_entries_words_v", "lm_entries_words", "lm_entries_tri", "lm_entries_tri_pending",
                          "lm_entries_tri_mark", "lm_entries"})
      ASSERT_FALSE(db->Exec(std::string("DROP TABLE IF EXISTS ") + t));
    ASSERT_FALSE(ApplyInstallSchema(db, type()));
    ASSERT_FALSE(db->Exec("INSERT INTO lm_entries (project_id, rel_path, title, content_text) VALUES "
                          "(1, 'a.md', 'Kestrel', 'glacier'), (1, 'b.md', 'Other', 'plain')"));
    // For the cases that damage what the upkeep itself makes: the tables and triggers have to be
    // there before the statements in `before` can remove one.
    if (c.ensure_first) EnsureSchema(db);
    for (const std::string& sql : c.before) ASSERT_FALSE(db->Exec(sql)) << sql;
    test::LogCapture log;
    EnsureSchema(db);
    EXPECT_EQ(log.Count("[schema]"), 0u) << (log.Lines().empty() ? "" : log.Lines()[0]);
    // The case is recognised by its name, so the text here must change together with the one in
    // the table above.
    const bool ids_grow = std::string(c.name) != "ids can come again";
    for (const char* t : {"lm_entries_tri_pd", "lm_entries_tri_pu"}) EXPECT_TRUE(TableExists(t)) << t;
    // When ids only grow, a new entry is found by its id above the mark. When an id can come back,
    // the new entry may lie at or below the mark, so inserts need a trigger as well.
    EXPECT_EQ(TableExists("lm_entries_tri_pi"), !ids_grow);
    for (const char* t : {"lm_entries_tri_ai", "lm_entries_tri_ad", "lm_entries_tri_au"}) EXPECT_FALSE(TableExists(t)) << t;
    EXPECT_EQ(waiting(), c.waiting);
    catch_up();
    ASSERT_FALSE(db->Exec("UPDATE lm_entries SET content_text = 'moraine' WHERE rel_path = 'a.md'"));
    // With growing ids, a.md (id 1) and b.md (id 2) are noted and c.md gets id 3, above the mark
    // at 2: three wait. Without AUTOINCREMENT c.md takes id 2, which is already noted and not
    // above the mark: two wait.
    ASSERT_FALSE(db->Exec("DELETE FROM lm_entries WHERE rel_path = 'b.md'"));
    // Without AUTOINCREMENT the new entry takes the deleted one's id.
    ASSERT_FALSE(db->Exec("INSERT INTO lm_entries (project_id, rel_path, title, content_text) VALUES "
                          "(1, 'c.md', 'New', 'tundra')"));
    // The changed and the deleted entry wait with their old values, the new
    // one above the mark or in the deleted one's place.
    EXPECT_EQ(waiting(), ids_grow ? 3 : 2);
    catch_up();
    // "moraine" holds both "rai" and "ine". The trigrams of "glacier", the old text of a.md, and
    // of "plain", from the deleted b.md, must be gone; a step that took out the new values instead
    // of the old would leave them behind.
    EXPECT_EQ(matches("rai", "ine"), 1);
    EXPECT_EQ(matches("gla", "cie"), 0);
    EXPECT_EQ(matches("pla", "ain"), 0);
    EXPECT_EQ(matches("tun", "dra"), 1);
    auto words = [&](const std::string& w) {
      return Count("SELECT COUNT(*) FROM lm_entries_words WHERE lm_entries_words MATCH '" + w + "'");
    };
    EXPECT_EQ(words("moraine"), 1);
    EXPECT_EQ(words("glacier"), 0);
    EXPECT_EQ(words("tundra"), 1);
  }
}

// Names and paths that differ only in case are different rows on both
// databases: made by the install SQL, and on MySQL tables made before
// (case-insensitive) once upkeep has run.
// MySQL's word tables: anything missing, or made for another collation of
// the searched columns, is made afresh (every entry waits again); tables
// that are whole are kept as they are.
TEST_P(Schema, WordTablesFromEveryEarlierState) {
  if (!mysql()) GTEST_SKIP() << "MySQL only";
  struct Case {
    const char* name;
    std::vector<std::string> before;  // after the schema step and a catch-up
    // True if the upkeep must start over: the mark goes back to 0 and the entries wait. False if
    // it must leave the mark and the words alone.
    bool rebuilt;
  };
  const std::vector<Case> cases = {
      {"whole", {}, false},
      {"no tables", {"DROP TABLE lm_entries_words", "DROP TABLE lm_entries_word_blocks", "DROP TABLE lm_entries_tri_pending",
                     "DROP TABLE lm_entries_tri_mark"}, true},
      {"a trigger gone", {"DROP TRIGGER lm_entries_tri_pu"}, true},
      {"blocks gone", {"DROP TABLE lm_entries_word_blocks"}, true},
      {"another collation", {"UPDATE lm_entries_tri_mark SET c = 'utf8mb4_general_ci'"}, true},
      // Words cut at "_" too, without the columns of the search's look-ups.
      {"words of an earlier form", {"ALTER TABLE lm_entries_words DROP COLUMN folded, DROP COLUMN shape"}, true},
      // Before the runs of symbols and spaces: a mark without the form.
      {"tables without marked runs", {"ALTER TABLE lm_entries_tri_mark DROP COLUMN f, DROP COLUMN k"}, true},
      {"tables of another form", {"UPDATE lm_entries_tri_mark SET f = 1"}, true},
      // Before the pairs of adjacent words.
      {"tables without word pairs",
       {"UPDATE lm_entries_tri_mark SET f = 2",
        "DELETE FROM lm_entries_word_blocks WHERE word LIKE CONCAT(CHAR(9), '%')"},
       true},
  };
  // Done once for all cases. The two entries get ids 1 and 2 and stay throughout; only the word
  // tables and the titles are reset for each case.
  ASSERT_FALSE(ApplyInstallSchema(db, type()));
  ASSERT_FALSE(db->Exec("INSERT INTO lm_projects (slug) VALUES ('p')"));
  for (const char* path : {"a.md", "b.md"})
    ASSERT_FALSE(db->Exec("INSERT INTO lm_entries (project_id, rel_path, title) VALUES (1, ?, 'Word tables')", {path}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The triggers go before the tables. If they stayed, the UPDATE of lm_entries below would set
    // off one that writes to a table no longer there, and would fail.
    for (const char* t : {"lm_entries_tri_pi", "lm_entries_tri_pu", "lm_entries_tri_pd"})
      ASSERT_FALSE(db->Exec(std::string("DROP TRIGGER IF EXISTS ") + t));
    for (const char* t : {"lm_entries_words", "lm_entries_word_blocks", "lm_entries_tri_pending", "lm_entries_tri_mark"})
      ASSERT_FALSE(db->Exec(std::string("DROP TABLE IF EXISTS ") + t));
    // The previous case ended with a.md titled 'Changed'; this gives both entries the same words
    // again.
    ASSERT_FALSE(db->Exec("UPDATE lm_entries SET title = 'Word tables'"));
    ASSERT_FALSE(EnsureSchema(db));
    for (;;) {
      auto step = TokenisePendingEntries(*db, "lm_", 1 << 20);
      ASSERT_TRUE(step.ok()) << step.err.message();
      if (step.value == 0) break;
    }
    // Once caught up the mark stands at the highest entry id, 2. This is the known state that the
    // statements in `before` then damage.
    ASSERT_EQ(Count("SELECT w FROM lm_entries_tri_mark"), 2);
    for (const std::string& sql : c.before) ASSERT_FALSE(db->Exec(sql)) << sql;
    ASSERT_FALSE(EnsureSchema(db));
    for (const char* t : {"lm_entries_words", "lm_entries_word_blocks", "lm_entries_tri_pending", "lm_entries_tri_mark"})
      EXPECT_TRUE(TableExists(t)) << t;
    // The escaped underscores stand for themselves and the last one matches any single character,
    // so the pattern finds the triggers ending in pi, pu and pd: three in all.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND "
                    "TRIGGER_NAME LIKE 'lm\\_entries\\_tri\\_p_'"),
              3);
    // 0 means that the tables were made afresh, as every id lies above the mark; 2 means that the
    // finished work was kept.
    EXPECT_EQ(Count("SELECT w FROM lm_entries_tri_mark"), c.rebuilt ? 0 : 2);
    auto waiting = EntriesTrigramWaiting(*db, "lm_");
    ASSERT_TRUE(waiting.ok()) << waiting.err.message();
    EXPECT_EQ(waiting.value, c.rebuilt);
    // An update is noted, and the next step takes it.
    ASSERT_FALSE(db->Exec("UPDATE lm_entries SET title = 'Changed' WHERE rel_path = 'a.md'"));
    // After a rebuild this takes both entries, otherwise only the updated one. The word counts
    // below must come out the same either way.
    for (;;) {
      auto step = TokenisePendingEntries(*db, "lm_", 1 << 20);
      ASSERT_TRUE(step.ok()) << step.err.message();
      if (step.value == 0) break;
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_entries_tri_pending"), 0);
    EXPECT_EQ(Count("SELECT n FROM lm_entries_words WHERE word = 'Changed'"), 1);
    // Only b.md still has the title 'Word tables'. A count of 2 would mean that the old title of
    // a.md had not been taken out.
    EXPECT_EQ(Count("SELECT n FROM lm_entries_words WHERE word = 'Word'"), 1);
    // Found in the searched collation, by shape.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_entries_words WHERE folded = 'WORD' AND shape = 0"), 1);
    // The pair of adjacent words, in the block table only.
    std::vector<int64_t> ids;
    // The words are given in lower case while the title has 'Word tables', so the look-up has to
    // find the pair whatever the case. Only b.md still holds it.
    ASSERT_FALSE(EntriesHoldingWordsMySQL(*db, "lm_", {WordPairToken("word", "tables")}, &ids));
    EXPECT_EQ(ids.size(), 1u);
    // Pair tokens begin with a tab, CHAR(9), which tells them from plain words. The case "tables
    // without word pairs" uses the same pattern to delete them.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_entries_words WHERE word LIKE CONCAT(CHAR(9), '%')"), 0);
  }
}

// Each statement inserts two values that differ only in case. A unique key that ignores case would
// refuse the second, so success shows that the columns compare exactly. On MySQL the tables start
// out ignoring case and the upkeep has to convert them.
TEST_P(Schema, NamesAndPathsCompareExactly) {
  struct Case {
    const char* what;
    const char* insert;  // two values, ? and ?
    const char* a;
    const char* b;
  };
  const Case cases[] = {
      {"project slugs", "INSERT INTO lm_projects (slug, announcement) VALUES (?, ''), (?, '')", "Zeta", "zeta"},
      {"entry paths", "INSERT INTO lm_entries (project_id, rel_path, url_path) VALUES (1, ?, 'x'), (1, ?, 'y')", "Note.md",
       "note.md"},
      {"user names", "INSERT INTO lm_admins (username, password_hash) VALUES (?, 'x'), (?, 'x')", "Editor", "editor"},
      {"page paths", "INSERT INTO lm_page_stats (url_path) VALUES (?), (?)", "/Zeta", "/zeta"},
  };
  if (mysql()) {
    // An older MySQL base schema: the unique keys ignore case.
    const std::string ci = " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
    // There is no announcement column here, yet the insert for project slugs names one, so that
    // case also needs the upkeep to have added it.
    ASSERT_FALSE(db->Exec("CREATE TABLE lm_projects (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, slug VARCHAR(191) "
                          "NOT NULL, created_at BIGINT NOT NULL DEFAULT 0, updated_at BIGINT NOT NULL DEFAULT 0, "
                          "UNIQUE KEY uk_s (slug))" + ci));
    ASSERT_FALSE(db->Exec("CREATE TABLE lm_entries (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, project_id BIGINT "
                          "NOT NULL, rel_path VARCHAR(512) NOT NULL, url_path VARCHAR(768) NOT NULL DEFAULT '', "
                          "UNIQUE KEY uk_p (project_id, rel_path))" + ci));
    ASSERT_FALSE(db->Exec("CREATE TABLE lm_admins (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, username VARCHAR(191) "
                          "NOT NULL, password_hash VARCHAR(255) NOT NULL DEFAULT '', UNIQUE KEY uk_u (username))" + ci));
    ASSERT_FALSE(db->Exec("CREATE TABLE lm_page_stats (url_path VARCHAR(512) NOT NULL PRIMARY KEY)" + ci));
    // Shows that the starting tables do ignore case; without this the test could pass with nothing
    // converted. InnoDB undoes the whole statement, so neither name is left to clash with the
    // insert further down.
    EXPECT_TRUE(db->Exec("INSERT INTO lm_admins (username) VALUES ('Editor'), ('editor')").Is(Error::kDuplicateKey))
        << "the old tables";
    test::LogCapture log;
    EnsureSchema(db);
    EXPECT_EQ(log.Count("collation"), 0u) << (log.Lines().empty() ? "" : log.Lines()[0]);
  } else {
    ASSERT_FALSE(ApplyInstallSchema(db, type()));
    EnsureSchema(db);
  }
  for (const Case& c : cases) {
    Error err = db->Exec(c.insert, {c.a, c.b});
    ASSERT_FALSE(err) << c.what << ": " << err.message();
  }
  // Both spellings are stored by now, so a count of 1 shows that the look-up tells them apart as
  // well; a comparison that ignores case would give 2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_projects WHERE slug = ?", {"zeta"}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_admins WHERE username = ?", {"editor"}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_entries WHERE project_id = 1 AND rel_path = ?", {"Note.md"}), 1);
}

// A page-view row counts for the entry whose url_path is its path with or
// without the leading "/", once per row; rows of other entries and of no
// entry count for none.
TEST_P(Schema, EntryViewRowsJoinInBothPathForms) {
  MakeLive();
  InstallSchema();
  ASSERT_FALSE(db->Exec("INSERT INTO lm_projects (id, slug, announcement) VALUES (1, 'p', '')"));
  // Entries 1 to 3 have paths without a leading slash and entry 4 has one, so both ways of storing
  // the path are joined.
  ASSERT_FALSE(db->Exec("INSERT INTO lm_entries (id, project_id, rel_path, url_path) VALUES (1, 1, 'a.md', 'p/a.md'), "
                        "(2, 1, 'b.md', 'p/b.md'), (3, 1, 'c.md', 'p/c.md'), (4, 1, 'd.md', '/p/d.md')"));
  // The view counts are distinct primes, which makes a wrong sum easy to trace to the row that was
  // missed or counted twice.
  ASSERT_FALSE(db->Exec("INSERT INTO lm_page_stats (url_path, page_kind, view_count) VALUES ('/p/a.md', 'entry', 5), "
                        "('p/a.md', 'entry', 7), ('/p/b.md', 'entry', 11), ('p/c.md', 'entry', 13), "
                        "('/p/d.md', 'entry', 17), ('//p/d.md', 'entry', 19), ('/p/gone.md', 'entry', 23)"));
  // The inner query gives one row for each match of an entry with a page-view row. COUNT(*)
  // therefore shows a row that was joined twice, which the sum alone might hide.
  auto rows = db->GetAllPrepared("SELECT id, SUM(views) AS views, COUNT(*) AS n FROM (" +
                                     EntryURLPathJoinSQL("lm_", "e.id AS id, s.view_count AS views", "",
                                                         "s.page_kind = ? AND e.project_id = ?") +
                                     ") v GROUP BY id ORDER BY id",
                                 EntryURLPathJoinArgs({std::string("entry"), int64_t{1}}));
  ASSERT_FALSE(rows.err) << rows.err.message();
  std::vector<std::vector<int64_t>> got;
  for (const Row& r : rows.value) got.push_back({ToInt64(r, "id"), ToInt64(r, "views"), ToInt64(r, "n")});
  // Entry 1 gets 5 + 7 = 12 from two rows, one per path form. Entry 4 is stored as "/p/d.md", so
  // its slashed form is "//p/d.md" and it gets 17 + 19 = 36. The 23 views of "/p/gone.md" belong
  // to no entry and appear nowhere.
  EXPECT_EQ(got, (std::vector<std::vector<int64_t>>{{1, 12, 2}, {2, 11, 1}, {3, 13, 1}, {4, 36, 2}}));
  const auto forms = EntryURLPathFormsSQL("e.url_path");
  // The second form is the bare column, so a caller can pick it by position; the order of the
  // forms must stay.
  EXPECT_EQ(forms[1], "e.url_path");
}

TEST_P(Schema, UpkeepWithoutBaseTablesLogsItsFailures) {
  test::LogCapture log;
  EnsureSchema(db);
  // No admins/projects/entries tables: the column additions and the binding
  // report; the later tables are still created.
  EXPECT_GE(log.Count("[schema] admins alter: "), 1u);
  EXPECT_GE(log.Count("[schema] bind super_admin: "), 1u);
  EXPECT_TRUE(TableExists("lm_roles"));
  // The four built-in roles are there although earlier steps failed: a failed step is logged and
  // does not keep the later ones from running.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_roles"), 4);
}

TEST_P(Schema, BuiltInRolesAndTheirPermissions) {
  ASSERT_FALSE(ApplyInstallSchema(db, type()));
  EnsureSchema(db);
  struct Want {
    const char* code;
    // The number of permission rows the role must have. super_admin is stored with none, so an
    // empty set is its normal state.
    int64_t perms;
  } wants[] = {{"super_admin", 0}, {"site_admin", 32}, {"content_editor", 12}, {"project_member", 12}};
  for (const auto& w : wants) {
    auto r = db->GetRowPrepared("SELECT id, is_system FROM lm_roles WHERE code = ?", {w.code});
    ASSERT_TRUE(r.value) << w.code;
    EXPECT_EQ(ToInt64(*r.value, "is_system"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_role_permissions WHERE role_id = ?", {ToInt64(*r.value, "id")}), w.perms)
        << w.code;
    // Compares the list in the code with the same number as the stored rows. A permission added to
    // a built-in role needs its count in the table above changed too.
    EXPECT_EQ(static_cast<int64_t>(BuiltinRolePermissions(w.code).size()), w.perms);
  }
  // Names and descriptions in the brand's default language.
  auto site_row = db->GetRowPrepared("SELECT name, description FROM lm_roles WHERE code = 'site_admin'");
  ASSERT_TRUE(site_row.value);
  EXPECT_EQ(ToString(*site_row.value, "name"), "Site administrator");
  EXPECT_EQ(ToString(*site_row.value, "description"),
            "Manages the site, accounts, roles and all projects, but not database migration.");
  int64_t site = RoleID("site_admin"), editor = RoleID("content_editor"), member = RoleID("project_member");
  for (const char* absent : {"database.migrate", "projects.scope_assigned"}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_role_permissions WHERE role_id = ? AND permission = ?", {site, absent}), 0);
  }
  // content_editor and project_member both have 12 permissions, so the counts cannot tell them
  // apart; what is tested here is the scope each one holds.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_role_permissions WHERE role_id = ? AND permission = 'projects.scope_all'", {editor}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_role_permissions WHERE role_id = ? AND permission = 'projects.scope_assigned'", {member}), 1);

  // A reduced set is kept, an emptied one comes back, a renamed role gets its name back.
  ASSERT_FALSE(db->Exec("DELETE FROM lm_role_permissions WHERE role_id = ? AND permission NOT IN ('dashboard.view', 'stats.view')",
                        {site}));
  // site_admin has just been cut to two permissions and this leaves content_editor with none. The
  // upkeep fills a role only when it has no rows at all, so the first stays at 2 and the second
  // returns to 12.
  ASSERT_FALSE(db->Exec("DELETE FROM lm_role_permissions WHERE role_id = ?", {editor}));
  // Read before the rename, so the check at the end compares with the name the upkeep gave and not
  // with a copy of the text.
  std::string default_name = ToString(*db->GetOnePrepared("SELECT name FROM lm_roles WHERE id = ?", {member}).value);
  ASSERT_FALSE(db->Exec("UPDATE lm_roles SET name = 'Renamed' WHERE id = ?", {member}));
  EnsureSchema(db);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_role_permissions WHERE role_id = ?", {site}), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_role_permissions WHERE role_id = ?", {editor}), 12);
  EXPECT_EQ(ToString(*db->GetOnePrepared("SELECT name FROM lm_roles WHERE id = ?", {member}).value), default_name);
}

TEST_P(Schema, SuperRoleBinding) {
  ASSERT_FALSE(ApplyInstallSchema(db, type()));
  EnsureSchema(db);  // roles exist, no administrators yet

  // An active super-administrator: administrators without roles stay so.
  int64_t boss = AddAdmin("boss", 1);
  Bind(boss, "super_admin");
  int64_t plain = AddAdmin("plain", 1);
  EnsureSchema(db);
  // While an active super administrator exists, the upkeep gives the role to nobody, so an
  // administrator without roles does not gain rights at the next start.
  EXPECT_TRUE(RolesOf(plain).empty());

  // The only super-administrator disabled: every administrator without a
  // role gets the super role.
  ASSERT_FALSE(db->Exec("UPDATE lm_admins SET status = 0 WHERE id = ?", {boss}));
  // Added after boss was disabled, so two administrators now have no role. Both must get the super
  // role, not just the first.
  int64_t other = AddAdmin("other", 1);
  EnsureSchema(db);
  EXPECT_EQ(RolesOf(plain), std::vector<std::string>{"super_admin"});
  EXPECT_EQ(RolesOf(other), std::vector<std::string>{"super_admin"});
}

TEST_P(Schema, SuperRoleGoesToFirstActiveWhenAllHaveRoles) {
  ASSERT_FALSE(ApplyInstallSchema(db, type()));
  EnsureSchema(db);
  // The disabled administrator is added first and so has the lowest id: picking simply the first
  // row would choose it. Of the active ones, a comes before b.
  int64_t off = AddAdmin("off", 0);
  int64_t a = AddAdmin("a", 1);
  int64_t b = AddAdmin("b", 1);
  // With a role for everyone there is no administrator without one to promote, so the upkeep has
  // to fall back on a single choice.
  for (int64_t id : {off, a, b}) Bind(id, "content_editor");
  EnsureSchema(db);
  EXPECT_EQ(RolesOf(off), std::vector<std::string>{"content_editor"});
  // The super role comes on top of the role already held. The list is sorted by code, so
  // content_editor stands first.
  EXPECT_EQ(RolesOf(a), (std::vector<std::string>{"content_editor", "super_admin"}));
  EXPECT_EQ(RolesOf(b), std::vector<std::string>{"content_editor"});
}

TEST_P(Schema, BindAdminRoleByCode) {
  ASSERT_FALSE(ApplyInstallSchema(db, type()));
  EnsureSchema(db);
  int64_t id = AddAdmin("x", 1);
  // Upkeep already bound the lone administrator; take it away first.
  ASSERT_FALSE(db->Exec("DELETE FROM lm_admin_roles"));
  // An unknown role code is not reported as an error; the only sign is that no binding was made,
  // which the next line tests.
  EXPECT_FALSE(BindAdminRoleByCode(db, id, "no_such_role"));
  EXPECT_TRUE(RolesOf(id).empty());
  // An admin id of 0 and a null database are likewise accepted without an error, so callers cannot
  // take a clean result as proof that a role was bound.
  EXPECT_FALSE(BindAdminRoleByCode(db, 0, "site_admin"));
  EXPECT_FALSE(BindAdminRoleByCode(nullptr, id, "site_admin"));
  EXPECT_FALSE(BindAdminRoleByCode(db, id, "site_admin"));
  EXPECT_FALSE(BindAdminRoleByCode(db, id, "site_admin")) << "binding twice is no error";
  // Two calls leave a single binding: a second row would show up here as a repeated code.
  EXPECT_EQ(RolesOf(id), std::vector<std::string>{"site_admin"});
}

TEST(InstallSchemaFile, CommentsBlankLinesAndFinalStatement) {
  test::TempDir dir;
  // The SQL is looked up as install/sqlite3.sql relative to the working directory, so the test has
  // to move into its own directory before anything is applied.
  test::ScopedChdir cd(dir.path());
  // The "pf_" prefix shows that {{prefix}} is replaced with the prefix of the handle: the tables
  // are read back below as pf_a and pf_b.
  auto h = OpenSQLiteAt("pf_", dir.Sub("t.db"));
  ASSERT_FALSE(h.err);
  DatabasePtr db = h.value;
  EXPECT_TRUE(ApplyInstallSchema(db, "sqlite3")) << "the file is missing";
  // Holds the awkward cases together: comment lines, also indented, blank lines, a comment after
  // code with the semicolon on the next line, and a last statement without a semicolon.
  dir.Write("install/sqlite3.sql",
            "-- header\n\n  -- indented comment\nCREATE TABLE {{prefix}}a (x INTEGER);\n\n"
            "CREATE TABLE {{prefix}}b (y INTEGER) -- trailing text stays\n;\n"
            "INSERT INTO {{prefix}}a VALUES (1)");
  Error err = ApplyInstallSchema(db, "sqlite3");
  // The trailing comment belongs to its statement; SQLite accepts it.
  EXPECT_FALSE(err) << err.message();
  // The row comes from the last statement, so a count of 1 shows that it ran although no semicolon
  // ends it.
  EXPECT_EQ(ToInt64(*db->GetOnePrepared("SELECT COUNT(*) FROM pf_a").value), 1);
  EXPECT_FALSE(db->GetAllPrepared("SELECT * FROM pf_b").err);

  // The middle statement is the one that fails. The statements run one at a time and are not
  // rolled back, so pf_c stays while pf_d is never created.
  dir.Write("install/sqlite3.sql", "CREATE TABLE {{prefix}}c (x INTEGER);\nBROKEN STATEMENT;\nCREATE TABLE {{prefix}}d (x INTEGER)");
  EXPECT_TRUE(ApplyInstallSchema(db, "sqlite3"));
  EXPECT_FALSE(db->GetAllPrepared("SELECT * FROM pf_c").err) << "statements before the failure stay";
  EXPECT_TRUE(db->GetAllPrepared("SELECT * FROM pf_d").err) << "nothing after it runs";
  // A null database counts as nothing to do and gives no error, unlike the missing file above.
  EXPECT_FALSE(ApplyInstallSchema(nullptr, "sqlite3"));
  db->Close();
}

// A MySQL handle whose statements fail, a given number of times, with the
// error of a connection lost (or refused), then succeed.
class LosingDatabase : public Database {
 public:
  // `losses` is the number of Exec calls that fail before the first success, and `how` is the
  // error text they carry. The kind can be set because the decision to send again depends on it.
  LosingDatabase(int losses, std::string how, DBKind kind = DBKind::kMySQL)
      : losses_(losses), how_(std::move(how)), kind_(kind) {}
  // Every statement passed to Exec, failed ones included, so its size is the number of attempts.
  std::vector<std::string> sent;

  Error Exec(std::string_view query, const Args&) override {
    sent.emplace_back(query);
    // With losses_ at 2 the first two calls fail and the third succeeds. The error kind is
    // kUnavailable every time, so only the message and the database kind can tell a lost
    // connection from other failures.
    if (losses_-- > 0) return Error(how_, Error::kUnavailable);
    return Error();
  }
  // The remaining calls answer with an error, so code that took another way than Exec would fail
  // the test and not pass unnoticed.
  Result<Rows> GetAllPrepared(std::string_view, const Args&) override { return Unused(); }
  Result<Table> GetTablePrepared(std::string_view, const Args&) override { return Unused(); }
  Result<std::optional<Row>> GetRowPrepared(std::string_view, const Args&) override { return Unused(); }
  Result<std::optional<Value>> GetOnePrepared(std::string_view, const Args&) override { return Unused(); }
  Result<int64_t> InsertPrepared(std::string_view, const Args&) override { return Unused(); }
  Result<int64_t> UpdatePrepared(std::string_view, const Args&) override { return Unused(); }
  Result<int64_t> DeletePrepared(std::string_view, const Args&) override { return Unused(); }
  Error Close() override { return Error(); }
  std::string Prefix() const override { return "lm_"; }
  DBKind Kind() const override { return kind_; }
  Result<std::unique_ptr<Transaction>> Begin() override { return Unused(); }
  Result<std::unique_ptr<Connection>> Acquire() override { return Unused(); }

 private:
  static Error Unused() { return Error("not used here"); }
  int losses_;
  std::string how_;
  DBKind kind_;
};

// A schema statement whose connection was lost (a DDL slower than the
// read time-out, which the server finishes anyway) goes again, on MySQL;
// a refused connection, another error or SQLite ends it at once.
TEST(SchemaStatement, SentAgainAfterALostConnection) {
  // The server may have carried out the statement before the connection broke, so one that is sent
  // again must accept that its work is already done, as IF NOT EXISTS does here.
  const std::string create = "CREATE TABLE IF NOT EXISTS lm_x (a INT)";
  {
    LosingDatabase db(2, "Error 2013 (HY000): Lost connection to server during query");
    test::LogCapture log;
    EXPECT_FALSE(ExecSchemaStatement(db, create));
    // Two losses and one success make three sends of the same text, with a log line for each of
    // the two repeats.
    EXPECT_EQ(db.sent, std::vector<std::string>(3, create));
    EXPECT_EQ(log.Count("(sending it again)"), 2u);
  }
  // Each handle would succeed on a second try, as it fails only once. A wrong repeat would
  // therefore show twice: no error would come back, and two statements would have been sent.
  struct Case {
    const char* name;
    LosingDatabase db;
  } cases[] = {
      {"refused", LosingDatabase(1, "Error 2002 (HY000): Can't connect to server on '127.0.0.1'")},
      {"closed", LosingDatabase(1, "database is closed")},
      {"SQLite", LosingDatabase(1, "database is locked", DBKind::kSQLite)},
  };
  for (Case& c : cases) {
    EXPECT_TRUE(ExecSchemaStatement(c.db, create)) << c.name;
    EXPECT_EQ(c.db.sent.size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace lm
