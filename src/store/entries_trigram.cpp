#include "store/entries_trigram.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/strings.h"

namespace lm {

namespace {

constexpr const char* kColumns = "title, summary, content_text, tags";
constexpr int64_t kMaxStepRows = 512;

struct Names {
  std::string entries, tri, words, vocab, pending, mark;
  explicit Names(std::string_view prefix)
      : entries(std::string(prefix) + "entries"),
        tri(std::string(prefix) + "entries_tri"),
        words(std::string(prefix) + "entries_words"),
        vocab(std::string(prefix) + "entries_words_v"),
        pending(std::string(prefix) + "entries_tri_pending"),
        mark(std::string(prefix) + "entries_tri_mark") {}
  std::string Mark() const { return "(SELECT w FROM " + mark + ")"; }
  // Both tables tokenise the same values.
  std::vector<std::string> Tables() const { return {tri, words}; }
};

// A new generation: any value the mark's readers have not seen (a counter
// would come back after the tables are made again).
constexpr const char* kNewGeneration = "random()";

// Which of the names exist.
Result<std::set<std::string>> Existing(Queryer& q, const std::vector<std::string>& names) {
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

// Trigger statements. An entry that was tokenised (at or below the mark,
// not pending) and changes or goes is noted with its old values, whose
// rows the next step removes: the old rows only add candidates meanwhile,
// and the trigger tokenises nothing. An entry already pending keeps its
// note (its old values are still those in the table).
std::string NoteOld(const Names& n) {
  return "INSERT OR IGNORE INTO " + n.pending + " (id, had, " + kColumns +
         ") SELECT old.id, 1, old.title, old.summary, old.content_text, old.tags WHERE old.id <= " + n.Mark() + ";";
}
std::string NoteNew(const Names& n) {
  return "INSERT OR IGNORE INTO " + n.pending + " (id, had) SELECT new.id, 0 WHERE new.id <= " + n.Mark() + ";";
}

// Text lengths of the entries a query selects ("id", "n"), cut where the
// running sum passes max_bytes (at least one row). The last id taken, 0
// for none; *taken counts them.
int64_t CutByBytes(const Rows& rows, int64_t max_bytes, int64_t* taken) {
  int64_t bytes = 0, last = 0;
  *taken = 0;
  for (const Row& r : rows) {
    if (*taken > 0 && bytes + ToInt64(r, "n") > max_bytes) break;
    bytes += ToInt64(r, "n");
    last = ToInt64(r, "id");
    ++*taken;
  }
  return last;
}

}  // namespace

// store/entries_words_mysql.cpp
Error EnsureEntriesWordsMySQL(const DatabasePtr& db, std::string_view prefix);
Result<int64_t> TokenisePendingEntriesMySQL(Database& db, std::string_view prefix, int64_t max_bytes);
Result<bool> EntriesWordsWaitingMySQL(Database& db, std::string_view prefix);
Error ForgetEntriesWordsMySQL(Queryer& q, std::string_view prefix);

namespace {

constexpr const char* kLength = "COALESCE(length(e.title) + length(e.summary) + length(e.content_text) + length(e.tags), 0)";

}  // namespace

Error EnsureEntriesTrigramIndex(const DatabasePtr& db, std::string_view prefix) {
  if (!db) return Error();
  if (db->Kind() == DBKind::kMySQL) return EnsureEntriesWordsMySQL(db, prefix);
  const Names n(prefix);
  auto def = db->GetOnePrepared("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {n.entries});
  if (!def.ok()) return def.err;
  if (!def.value) return Error();
  // An entries table without the searched columns has nothing to index.
  if (db->GetAllPrepared("SELECT " + std::string(kColumns) + " FROM " + n.entries + " LIMIT 0").err) return Error();
  const bool ids_grow = Contains(ToUpperASCII(ToString(*def.value)), "AUTOINCREMENT");
  std::vector<std::string> now = {n.tri + "_pd", n.tri + "_pu"};
  if (!ids_grow) now.push_back(n.tri + "_pi");
  const std::vector<std::string> before = {n.tri + "_ai", n.tri + "_ad", n.tri + "_au"};
  std::vector<std::string> all = {n.tri, n.words, n.vocab, n.pending, n.mark, n.tri + "_pi", n.tri + "_pd", n.tri + "_pu"};
  all.insert(all.end(), before.begin(), before.end());
  auto have = Existing(*db, all);
  if (!have.ok()) return have.err;
  auto has = [&](const std::string& name) { return have.value.count(name) > 0; };
  auto has_all = [&](const std::vector<std::string>& names) { return std::all_of(names.begin(), names.end(), has); };
  auto has_any = [&](const std::vector<std::string>& names) { return std::any_of(names.begin(), names.end(), has); };
  if (has_all({n.tri, n.words, n.vocab, n.pending, n.mark}) && has_all(now) && !has_any(before) &&
      has(n.tri + "_pi") == !ids_grow && !db->GetAllPrepared("SELECT had FROM " + n.pending + " LIMIT 0").err &&
      !db->GetAllPrepared("SELECT g FROM " + n.mark + " LIMIT 0").err)
    return Error();

  // Anything that lacks a piece (the entries table made again drops its
  // triggers; an earlier form without the word table) is built afresh:
  // every entry waits.
  auto tx = db->Begin();
  if (!tx.ok()) return tx.err;
  Transaction& t = *tx.value;
  std::vector<std::string> steps;
  for (const std::string& trig : {n.tri + "_pi", n.tri + "_pd", n.tri + "_pu"})
    steps.push_back("DROP TRIGGER IF EXISTS " + trig);
  for (const std::string& trig : before) steps.push_back("DROP TRIGGER IF EXISTS " + trig);
  for (const std::string& table : {n.vocab, n.pending, n.mark, n.tri, n.words})
    steps.push_back("DROP TABLE IF EXISTS " + table);
  const std::string content = ", content='" + n.entries + "', content_rowid='id', ";
  steps.push_back("CREATE VIRTUAL TABLE " + n.tri + " USING fts5(" + kColumns + content +
                  "tokenize='trigram', detail=none)");
  steps.push_back("CREATE VIRTUAL TABLE " + n.words + " USING fts5(" + kColumns + content + "detail=none)");
  steps.push_back("CREATE VIRTUAL TABLE " + n.vocab + " USING fts5vocab('" + n.words + "', 'row')");
  // had = 1: the tables hold rows of the old values beside it.
  steps.push_back("CREATE TABLE " + n.pending + " (id INTEGER PRIMARY KEY, had INTEGER NOT NULL, " + kColumns + ")");
  steps.push_back("CREATE TABLE " + n.mark + " (w INTEGER NOT NULL, g INTEGER NOT NULL)");
  steps.push_back("INSERT INTO " + n.mark + " (w, g) VALUES (0, " + kNewGeneration + ")");
  steps.push_back("CREATE TRIGGER " + n.tri + "_pd AFTER DELETE ON " + n.entries + " BEGIN " + NoteOld(n) + " END");
  steps.push_back("CREATE TRIGGER " + n.tri + "_pu AFTER UPDATE OF id, " + kColumns + " ON " + n.entries +
                  " WHEN old.id IS NOT new.id OR old.title IS NOT new.title OR old.summary IS NOT new.summary OR "
                  "old.content_text IS NOT new.content_text OR old.tags IS NOT new.tags BEGIN " +
                  NoteOld(n) + " " + NoteNew(n) + " END");
  if (!ids_grow)
    steps.push_back("CREATE TRIGGER " + n.tri + "_pi AFTER INSERT ON " + n.entries + " BEGIN " + NoteNew(n) + " END");
  for (const std::string& sql : steps)
    if (Error err = t.Exec(sql)) return err;
  return t.Commit();
}

Result<int64_t> TokenisePendingEntries(Database& db, std::string_view prefix, int64_t max_bytes) {
  if (db.Kind() == DBKind::kMySQL) return TokenisePendingEntriesMySQL(db, prefix, max_bytes);
  const Names n(prefix);
  auto tx = db.Begin();
  if (!tx.ok()) return tx.err;
  Transaction& t = *tx.value;
  auto have = Existing(t, {n.tri, n.words, n.pending, n.mark});
  if (!have.ok()) return have.err;
  if (have.value.size() < 4) return int64_t{0};
  auto mark = t.GetOnePrepared("SELECT w FROM " + n.mark);
  if (!mark.ok()) return mark.err;
  const int64_t w = mark.value ? ToInt64(*mark.value) : 0;
  auto insert = [&](const std::string& rest, const Args& args) -> Error {
    for (const std::string& table : n.Tables())
      if (Error err = t.Exec("INSERT INTO " + table + " (rowid, " + kColumns +
                                 ") SELECT e.id, e.title, e.summary, e.content_text, e.tags FROM " + n.entries + " e " +
                                 rest,
                             args))
        return err;
    return Error();
  };
  int64_t taken = 0;
  // Above the mark first: the ids in order, so the step's entries are those
  // from just above the mark to the last taken.
  auto above = t.GetAllPrepared("SELECT e.id, " + std::string(kLength) + " AS n FROM " + n.entries +
                                    " e WHERE e.id > ? ORDER BY e.id LIMIT ?",
                                {w, kMaxStepRows});
  if (!above.ok()) return above.err;
  if (const int64_t last = CutByBytes(above.value, max_bytes, &taken); taken > 0) {
    if (Error err = insert("WHERE e.id > ? AND e.id <= ?", {w, last})) return err;
    if (Error err = t.Exec("UPDATE " + n.mark + " SET w = ?, g = " + kNewGeneration, {last})) return err;
  } else {
    auto pending = t.GetAllPrepared("SELECT t.id, " + std::string(kLength) +
                                        " + COALESCE(length(t.content_text), 0) AS n FROM " + n.pending +
                                        " t LEFT JOIN " + n.entries + " e ON e.id = t.id ORDER BY t.id LIMIT ?",
                                    {kMaxStepRows});
    if (!pending.ok()) return pending.err;
    const int64_t upto = CutByBytes(pending.value, max_bytes, &taken);
    if (taken == 0) return int64_t{0};
    const int64_t first = ToInt64(pending.value.front(), "id");
    // The old values' rows go, then the current values' (a deleted entry
    // has none).
    for (const std::string& table : n.Tables())
      if (Error err = t.Exec("INSERT INTO " + table + " (" + table + ", rowid, " + kColumns + ") SELECT 'delete', id, " +
                                 kColumns + " FROM " + n.pending + " WHERE id BETWEEN ? AND ? AND had = 1",
                             {first, upto}))
        return err;
    if (Error err = insert("JOIN " + n.pending + " t ON t.id = e.id WHERE t.id BETWEEN ? AND ?", {first, upto}))
      return err;
    if (Error err = t.Exec("DELETE FROM " + n.pending + " WHERE id BETWEEN ? AND ?", {first, upto})) return err;
    if (Error err = t.Exec("UPDATE " + n.mark + " SET g = " + std::string(kNewGeneration))) return err;
  }
  if (Error err = t.Commit()) return err;
  return taken;
}

Result<bool> EntriesTrigramWaiting(Database& db, std::string_view prefix) {
  if (db.Kind() == DBKind::kMySQL) return EntriesWordsWaitingMySQL(db, prefix);
  const Names n(prefix);
  auto have = Existing(db, {n.tri, n.pending, n.mark});
  if (!have.ok()) return have.err;
  if (have.value.size() < 3) return false;
  auto one = db.GetOnePrepared("SELECT EXISTS (SELECT 1 FROM " + n.pending + ") OR EXISTS (SELECT 1 FROM " + n.entries +
                              " WHERE id > " + n.Mark() + ")");
  if (!one.ok()) return one.err;
  return one.value && ToInt64(*one.value) != 0;
}

Error ForgetEntriesTrigrams(Queryer& q, DBKind kind, std::string_view prefix) {
  if (kind == DBKind::kMySQL) return ForgetEntriesWordsMySQL(q, prefix);
  const Names n(prefix);
  auto have = Existing(q, {n.tri, n.words, n.pending, n.mark});
  if (!have.ok()) return have.err;
  if (have.value.size() < 4) return Error();
  // All or nothing, inside a transaction or not.
  if (Error err = q.Exec("SAVEPOINT entries_tri_forget")) return err;
  Error err;
  for (const std::string& table : n.Tables())
    if (!err) err = q.Exec("INSERT INTO " + table + " (" + table + ") VALUES ('delete-all')");
  if (!err) err = q.Exec("DELETE FROM " + n.pending);
  if (!err) err = q.Exec("UPDATE " + n.mark + " SET w = 0, g = " + std::string(kNewGeneration));
  if (err) (void)q.Exec("ROLLBACK TO entries_tri_forget");
  (void)q.Exec("RELEASE entries_tri_forget");
  return err;
}

Result<int64_t> EntriesTrigramGeneration(Database& db, std::string_view prefix) {
  if (db.Kind() != DBKind::kSQLite) return int64_t{0};
  const Names n(prefix);
  auto have = Existing(db, {n.mark});
  if (!have.ok()) return have.err;
  if (have.value.empty()) return int64_t{0};
  auto g = db.GetOnePrepared("SELECT g FROM " + n.mark);
  if (!g.ok()) return g.err;
  return g.value ? ToInt64(*g.value) : int64_t{0};
}

Result<EntriesWordsRead> ReadEntriesWords(Database& db, std::string_view prefix, int64_t generation, size_t max_words,
                                          size_t max_bytes,
                                          const std::function<void(std::string_view word, int64_t rows)>& word) {
  EntriesWordsRead out;
  if (db.Kind() != DBKind::kSQLite) return out;
  const Names n(prefix);
  auto have = Existing(db, {n.vocab, n.mark});
  if (!have.ok()) return have.err;
  if (have.value.size() < 2) return out;
  // Read in pages, each its own snapshot, without holding a connection
  // others wait for. The word table changes only with the generation, and
  // a generation never comes back: the same one before and after means
  // every page read the same words.
  constexpr int64_t kPage = 8192;
  size_t words = 0, bytes = 0;
  std::string after;
  for (;;) {
    auto page =
        db.GetAllPrepared("SELECT term, doc FROM " + n.vocab + " WHERE term > ? ORDER BY term LIMIT ?", {after, kPage});
    if (!page.ok()) return page.err;
    for (const Row& r : page.value) {
      after = ToString(r, "term");
      bytes += after.size();
      if (++words > max_words || bytes > max_bytes) {
        out.too_many = true;
        return out;
      }
      word(after, ToInt64(r, "doc"));
    }
    if (static_cast<int64_t>(page.value.size()) < kPage) break;
  }
  auto again = EntriesTrigramGeneration(db, prefix);
  if (!again.ok()) return again.err;
  out.complete = again.value == generation;
  return out;
}

}  // namespace lm
