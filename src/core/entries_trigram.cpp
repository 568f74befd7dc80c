/*
 * Keeps an SQLite FTS5 trigram table in step with the entries table without tokenising during
 * entry writes. EnsureEntriesTrigramIndex creates the table, a list of pending ids and the
 * triggers that maintain that list; TokenisePendingEntries later moves ids from the list into the
 * trigram table in bounded steps; ForgetEntriesTrigrams empties the table and lists every entry
 * again. All three share one rule: an id on the pending list has no rows in the trigram table. The
 * triggers rely on it to decide whether old rows must be removed, so table and list have to change
 * together.
 */
#include "core/entries_trigram.h"

#include <algorithm>
#include <set>
#include <vector>

#include "core/strings.h"

namespace lm {

namespace {

// Values are matched to these columns by position in DeleteOldRows and in the bulk insert, so a
// change of order here must be made there too.
constexpr const char* kColumns = "title, summary, content_text, tags";
constexpr int64_t kMaxStepRows = 512;

// The table names for one prefix: "x_" gives "x_entries", "x_entries_tri" and
// "x_entries_tri_pending". Trigger names are built from the second one.
struct Names {
  std::string entries, tri, pending;
  explicit Names(std::string_view prefix)
      : entries(std::string(prefix) + "entries"),
        tri(std::string(prefix) + "entries_tri"),
        pending(std::string(prefix) + "entries_tri_pending") {}
};

// Which of the names exist.
Result<std::set<std::string>> Existing(Queryer& q, const std::vector<std::string>& names) {
  // sqlite_master lists tables and triggers alike, so one query answers for both. Two names give
  // "IN (?, ?)", each bound as an argument.
  std::string sql = "SELECT name FROM sqlite_master WHERE name IN (";
  Args args;
  for (const std::string& n : names) {
    sql += args.empty() ? "?" : ", ?";
    args.push_back(n);
  }
  auto rows = q.GetAllPrepared(sql + ")", args);
  if (!rows.ok()) return rows.err;
  std::set<std::string> out;
  for (const Row& r : rows.value) out.insert(ToString(r, "name"));
  return out;
}

// The statements that remove an entry's rows from the table, given its old
// values, unless it was still pending (then it has none).
std::string DeleteOldRows(const Names& n) {
  // An external content table keeps no copy of the text, so FTS5 needs the exact values that were
  // indexed to find the tokens to remove. The pending check has to come before the delete from the
  // list: the other way round, an entry never tokenised would look indexed, and removing tokens
  // that are not there damages the index.
  return "INSERT INTO " + n.tri + " (" + n.tri + ", rowid, " + kColumns +
         ") SELECT 'delete', old.id, old.title, old.summary, old.content_text, old.tags WHERE NOT EXISTS (SELECT 1 "
         "FROM " +
         n.pending + " WHERE id = old.id); DELETE FROM " + n.pending + " WHERE id = old.id;";
}

}  // namespace

Error EnsureEntriesTrigramIndex(const DatabasePtr& db, std::string_view prefix) {
  if (!db || db->Kind() != DBKind::kSQLite) return Error();
  const Names n(prefix);
  const std::vector<std::string> now = {n.tri + "_pi", n.tri + "_pd", n.tri + "_pu"};
  const std::vector<std::string> before = {n.tri + "_ai", n.tri + "_ad", n.tri + "_au"};
  std::vector<std::string> all = {n.entries, n.tri, n.pending};
  all.insert(all.end(), now.begin(), now.end());
  all.insert(all.end(), before.begin(), before.end());
  auto have = Existing(*db, all);
  if (!have.ok()) return have.err;
  auto has = [&](const std::string& name) { return have.value.count(name) > 0; };
  auto has_all = [&](const std::vector<std::string>& names) { return std::all_of(names.begin(), names.end(), has); };
  auto has_any = [&](const std::vector<std::string>& names) { return std::any_of(names.begin(), names.end(), has); };
  if (!has(n.entries)) return Error();
  // A complete set in the current form ends the call here, before a transaction is opened, so
  // repeated calls write nothing.
  if (has(n.tri) && has(n.pending) && has_all(now) && !has_any(before)) return Error();
  // An entries table without the searched columns has nothing to index.
  if (db->GetAllPrepared("SELECT " + std::string(kColumns) + " FROM " + n.entries + " LIMIT 0").err) return Error();

  auto tx = db->Begin();
  if (!tx.ok()) return tx.err;
  Transaction& t = *tx.value;
  // The table of the per-write triggers follows the entries exactly: it
  // stays, nothing pending. Anything else that lacks a piece (the entries
  // table made again drops its triggers) is built afresh.
  const bool keep = has(n.tri) && !has(n.pending) && has_all(before) && !has_any(now);
  // Both trigger sets go in either case: the current names are created again below, and per-write
  // triggers left in place would index entries a second time.
  for (const std::vector<std::string>* names : {&now, &before})
    for (const std::string& trig : *names)
      if (Error err = t.Exec("DROP TRIGGER IF EXISTS " + trig)) return err;
  std::vector<std::string> steps;
  if (!keep) {
    steps = {"DROP TABLE IF EXISTS " + n.tri, "DROP TABLE IF EXISTS " + n.pending,
             "CREATE VIRTUAL TABLE " + n.tri + " USING fts5(" + kColumns + ", content='" + n.entries +
                 "', content_rowid='id', tokenize='trigram', detail=none)"};
  }
  steps.push_back("CREATE TABLE " + n.pending + " (id INTEGER PRIMARY KEY)");
  // A new trigram table is empty, so every existing entry starts out pending. A kept table already
  // covers them, and its list starts empty.
  if (!keep) steps.push_back("INSERT INTO " + n.pending + " (id) SELECT id FROM " + n.entries);
  // OR IGNORE because the id may already be listed.
  const std::string note_new = "INSERT OR IGNORE INTO " + n.pending + " (id) VALUES (new.id);";
  steps.push_back("CREATE TRIGGER " + now[0] + " AFTER INSERT ON " + n.entries + " BEGIN " + note_new + " END");
  steps.push_back("CREATE TRIGGER " + now[1] + " AFTER DELETE ON " + n.entries + " BEGIN " + DeleteOldRows(n) +
                  " END");
  // IS NOT also compares NULLs, so an update that stores the same values does nothing. Otherwise
  // the old id is cleared before the new one is noted. If entry 5 is tokenised, its old rows go
  // and 5 is listed; if it changes again while pending, nothing is removed from the index and 5 is
  // simply listed once more.
  steps.push_back("CREATE TRIGGER " + now[2] + " AFTER UPDATE OF id, " + kColumns + " ON " + n.entries +
                  " WHEN old.id IS NOT new.id OR old.title IS NOT new.title OR old.summary IS NOT new.summary OR "
                  "old.content_text IS NOT new.content_text OR old.tags IS NOT new.tags BEGIN " +
                  DeleteOldRows(n) + " " + note_new + " END");
  for (const std::string& sql : steps)
    if (Error err = t.Exec(sql)) return err;
  return t.Commit();
}

// Reading the list, indexing and clearing the list share one transaction, so a failed step does
// not leave an entry both indexed and pending. Callers repeat the call until it returns 0.
Result<int64_t> TokenisePendingEntries(Database& db, std::string_view prefix, int64_t max_bytes) {
  if (db.Kind() != DBKind::kSQLite) return int64_t{0};
  const Names n(prefix);
  auto tx = db.Begin();
  if (!tx.ok()) return tx.err;
  Transaction& t = *tx.value;
  auto have = Existing(t, {n.tri, n.pending});
  if (!have.ok()) return have.err;
  if (have.value.size() < 2) return int64_t{0};
  // Ids in order, so the step's ids are the pending ids from the first to
  // the last taken.
  auto rows = t.GetAllPrepared("SELECT t.id, COALESCE(length(e.title) + length(e.summary) + length(e.content_text) + "
                               "length(e.tags), 0) AS n FROM " +
                                   n.pending + " t LEFT JOIN " + n.entries + " e ON e.id = t.id ORDER BY t.id LIMIT ?",
                               {kMaxStepRows});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return int64_t{0};
  int64_t bytes = 0, taken = 0, last = 0;
  for (const Row& r : rows.value) {
    // The first entry is taken whatever its size, or one larger than the budget would block the
    // list for good. With max_bytes 100 and sizes 60, 30 and 20, two are taken: 60 + 30 fits, and
    // adding 20 would make 110. SQLite's length() counts characters of text, so the budget is
    // approximate.
    if (taken > 0 && bytes + ToInt64(r, "n") > max_bytes) break;
    bytes += ToInt64(r, "n");
    last = ToInt64(r, "id");
    ++taken;
  }
  const int64_t first = ToInt64(rows.value.front(), "id");
  // Ids without an entry (none should be left) only leave the list.
  if (Error err = t.Exec("INSERT INTO " + n.tri + " (rowid, " + kColumns + ") SELECT e.id, e.title, e.summary, " +
                             "e.content_text, e.tags FROM " + n.pending + " t JOIN " + n.entries +
                             " e ON e.id = t.id WHERE t.id BETWEEN ? AND ?",
                         {first, last}))
    return err;
  // Must cover the same range as the insert. With 3, 7 and 12 pending and two taken, the range 3
  // to 7 removes those two and leaves 12 for the next step.
  if (Error err = t.Exec("DELETE FROM " + n.pending + " WHERE id BETWEEN ? AND ?", {first, last})) return err;
  if (Error err = t.Commit()) return err;
  return taken;
}

// Once every entry is pending, the delete trigger finds each id on the list and skips the costly
// removal of its tokens.
Error ForgetEntriesTrigrams(Queryer& q, std::string_view prefix) {
  const Names n(prefix);
  auto have = Existing(q, {n.tri, n.pending});
  if (!have.ok()) return have.err;
  if (have.value.size() < 2) return Error();
  // Both or neither, inside a transaction or not.
  if (Error err = q.Exec("SAVEPOINT entries_tri_forget")) return err;
  Error err = q.Exec("INSERT INTO " + n.tri + " (" + n.tri + ") VALUES ('delete-all')");
  if (!err) err = q.Exec("INSERT OR IGNORE INTO " + n.pending + " (id) SELECT id FROM " + n.entries);
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so the release below is needed
  // after a failure as well.
  if (err) (void)q.Exec("ROLLBACK TO entries_tri_forget");
  (void)q.Exec("RELEASE entries_tri_forget");
  return err;
}

}  // namespace lm
