#include "index/search_mysql.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/log.h"
#include "index/search.h"
#include "store/entries_trigram.h"

namespace lm {

namespace {

// A run held by more words than this is too common to narrow by.
constexpr size_t kMaxRunWords = 512;
// More entries waiting for a step than this (a cold index being caught
// up), and the search walks every entry instead.
constexpr int64_t kMaxWaiting = 2000;
// The most candidates one search holds (8 bytes each). Their number costs
// little else: the walk below reads only as many of them as the page needs.
constexpr int64_t kMaxCandidates = int64_t{1} << 20;
// The date walk's batches double up to this many entries.
constexpr int64_t kMaxWalkBatch = 65536;
// Up to this many candidates are read by id and sorted; more are taken in
// date order from the date index, a batch at a time, until enough match.
#ifdef LUMERET_TEST_HOOKS
std::atomic<size_t> g_direct{4000};
std::atomic<int64_t> g_walk_batch{2048};
size_t Direct() { return g_direct.load(); }
int64_t WalkBatch() { return g_walk_batch.load(); }
#else
constexpr size_t Direct() { return 4000; }
constexpr int64_t WalkBatch() { return 2048; }
#endif

// The full-text walk reads at most this many entries per reachable row
// before the search reads the matches through the index instead.
constexpr int64_t kWalkRows = 32;

const std::string kMatch = "MATCH(e.title, e.summary, e.content_text, e.tags) AGAINST(? IN NATURAL LANGUAGE MODE)";
const std::string kOrder = " ORDER BY e.entry_date DESC, e.id DESC";
// What the statements that find and order the entries read: the rows of
// the page are read in full afterwards (most found rows only count). The
// project's slug keeps the project read by its key, as for a full row.
const std::string kKeys = "e.id, e.entry_date, p.slug AS project_slug";

// A statement whose text differs each time (it lists ids): prepared for
// this run only, so the driver's cache keeps the statements that repeat.
Result<Rows> Once(Connection& c, const std::string& sql, const Args& args, const SearchBudget& budget) {
  if (Error err = budget.Left()) return err;
  if (args.empty()) return c.GetAllPrepared(budget.Wrap(sql));
  auto st = c.Prepare(budget.Wrap(sql));
  if (!st.ok()) return st.err;
  return st.value->Query(args);
}

std::string IdList(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// The conditions every result meets, over e and p, with the filter's
// argument appended to args.
std::string Shown(const MySQLEntrySearch& s, Args* args) {
  std::string w = " e.status = 1 AND e.entry_type = 'update' AND p.visible = 1";
  if (!s.filter.empty()) {
    w += " AND p.slug = ?";
    args->push_back(s.filter);
  }
  return w;
}

std::string From(const MySQLEntrySearch& s, bool walk) {
  const std::string& p = s.prefix;
  if (walk) {
    return " FROM " + p + "entries e FORCE INDEX (idx_" + p + "entries_date) STRAIGHT_JOIN " + p +
           "projects p ON p.id = e.project_id WHERE";
  }
  return " FROM " + p + "entries e JOIN " + p + "projects p ON p.id = e.project_id WHERE";
}

// Rows read by id: found by the primary key, sorted by themselves, and
// each joined to its project by key. Left to plan it, MariaDB joins the few
// projects through a join buffer and sorts the joined rows in an internal
// temporary table (on disk, as the rows carry text columns), which the
// server has been seen to crash on while freeing it.
std::string FromIds(const MySQLEntrySearch& s) {
  const std::string& p = s.prefix;
  return " FROM " + p + "entries e FORCE INDEX (PRIMARY) STRAIGHT_JOIN " + p +
         "projects p FORCE INDEX (PRIMARY) ON p.id = e.project_id WHERE";
}

bool Newer(const Row& a, const Row& b) {
  const int64_t da = ToInt64(a, "entry_date"), db = ToInt64(b, "entry_date");
  if (da != db) return da > db;
  return ToInt64(a, "id") > ToInt64(b, "id");
}

// About how many entries hold the term's words, from the word tables'
// counts (the full-text index tokenises and compares words much alike);
// none without the tables. It only picks a plan.
Result<std::optional<int64_t>> Holders(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  auto tables = ReadMySQLWordTables(q, s.prefix);
  if (!tables.ok()) return tables.err;
  if (!tables.value.present) return std::optional<int64_t>();
  int64_t n = 0;
  for (const std::string& run : SearchWordRuns(s.term)) {
    if (Error err = budget.Left()) return err;
    auto sum = q.GetOnePrepared(budget.Wrap("SELECT COALESCE(SUM(n), 0) FROM " + tables.value.words + " WHERE word COLLATE " +
                                            tables.value.collation + " = ?"),
                                {run});
    if (!sum.ok()) return sum.err;
    n += sum.value ? ToInt64(*sum.value) : 0;
  }
  return std::optional<int64_t>(n);
}

// The full-text matches, or none (then the LIKE search answers). MariaDB
// reads every match through the full-text index and sorts them, reading a
// row each at random: fine for a rare term, slow for a common one, whose
// entries are walked newest first instead (a bare MATCH is always read
// through the full-text index; as a value, above 0 for a match, it is
// tested on each row walked) until one row past the last reachable page.
Result<Rows> FullText(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  const std::string limit = " LIMIT " + std::to_string(s.reachable + 1);
  // One project's entries are better found by the full-text index.
  if (s.filter.empty()) {
    auto holders = Holders(q, s, budget);
    if (!holders.ok()) return holders.err;
    auto last = q.GetOnePrepared(budget.Wrap("SELECT MAX(id) FROM " + s.prefix + "entries"));
    if (!last.ok()) return last.err;
    // Walked, a page reads about reachable / (n / entries) rows; sorted, n
    // (each dearer). The highest id stands for the number of entries.
    const double n = holders.value ? static_cast<double>(*holders.value) : 0;
    const double entries = last.value ? static_cast<double>(ToInt64(*last.value)) : 0;
    if (Direct() == 0 || 2 * n * n > static_cast<double>(s.reachable + 1) * entries) {
      if (Error err = budget.Left()) return err;
      Args args{s.term};
      std::string sql = "SELECT " + kKeys + From(s, true) + " e.status = 1 AND (" + kMatch + " + 0) > 0 AND" +
                        Shown(s, &args) + kOrder + limit;
      // Bounded, in case the counts were far off; rows of both tables count.
      if (Direct() > 0) sql += " ROWS EXAMINED " + std::to_string(2 * kWalkRows * (s.reachable + 1));
      auto walked = q.GetAllPrepared(budget.Wrap(sql), args);
      if (!walked.ok()) return walked.err;
      if (Direct() == 0 || static_cast<int64_t>(walked.value.size()) > s.reachable) return walked;
    }
  }
  if (Error err = budget.Left()) return err;
  Args args{s.term};
  std::string sql = "SELECT " + kKeys + From(s, false) + " " + kMatch + " AND" + Shown(s, &args) + kOrder + limit;
  return q.GetAllPrepared(budget.Wrap(sql), args);
}

// The LIKE search over every entry: walked newest first.
Result<Rows> Scan(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  if (Error err = budget.Left()) return err;
  Args args;
  // MySQL plans the projects first and sorts every match; walked from the
  // entries' date index instead, a page of a common term stops early. One
  // project (a filter) is better found first.
  const char* join = s.filter.empty() ? " STRAIGHT_JOIN " : " JOIN ";
  std::string sql = "SELECT " + kKeys + " FROM " + s.prefix + "entries e" + join + s.prefix +
                    "projects p ON p.id = e.project_id WHERE" + Shown(s, &args) + " AND " + s.like;
  args.insert(args.end(), s.like_args.begin(), s.like_args.end());
  args.push_back(s.reachable + 1);
  return q.GetAllPrepared(budget.Wrap(sql + kOrder + " LIMIT ?"), args);
}

// Which entries can match, from the word tables.
struct Candidates {
  std::vector<int64_t> sure;    // hold a word holding the term, or are of a project named by it: they match
  std::vector<int64_t> unsure;  // hold a part of it, or changed since their step: the LIKE test decides
  int64_t mark = 0;             // entries above it are unsure too
};

Result<std::vector<int64_t>> IdsOf(Connection& q, const std::string& sql, const Args& args, const SearchBudget& budget) {
  auto rows = q.GetAllPrepared(budget.Wrap(sql), args);
  if (!rows.ok()) return rows.err;
  std::vector<int64_t> ids;
  ids.reserve(rows.value.size());
  for (const Row& r : rows.value) ids.push_back(ToInt64(r, "id"));
  return ids;
}

// The candidates, or none when the tables cannot narrow this term (then
// the search walks every entry).
Result<std::optional<Candidates>> Narrow(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  const std::string& p = s.prefix;
  auto tables = ReadMySQLWordTables(q, p);
  if (!tables.ok()) return tables.err;
  const std::vector<std::string> runs = SearchWordRuns(s.term);
  if (!tables.value.present || runs.empty()) return std::optional<Candidates>();
  Candidates c;
  c.mark = tables.value.mark;
  auto pending = IdsOf(q, "SELECT id FROM " + tables.value.pending + " ORDER BY id LIMIT ?", {kMaxWaiting + 1}, budget);
  if (!pending.ok()) return pending.err;
  auto above = q.GetOnePrepared(
      budget.Wrap("SELECT COUNT(*) FROM (SELECT id FROM " + p + "entries WHERE id > ? LIMIT ?) a"),
      {c.mark, kMaxWaiting + 1});
  if (!above.ok()) return above.err;
  const int64_t waiting = above.value ? ToInt64(*above.value) : 0;
  if (static_cast<int64_t>(pending.value.size()) + waiting > kMaxWaiting) return std::optional<Candidates>();
  // The run held by the fewest entries narrows best. One held by most
  // entries narrows too: its sure candidates are read by id, where the
  // plain walk tests LIKE on each entry (on the long text of those that
  // hold the term only there).
  std::optional<std::vector<std::string>> best;
  int64_t best_rows = 0;
  for (const std::string& run : runs) {
    if (Error err = budget.Left()) return err;
    auto words = q.GetAllPrepared(budget.Wrap("SELECT word, n FROM " + tables.value.words + " WHERE word COLLATE " +
                                              tables.value.collation + " LIKE ? ESCAPE '!' LIMIT ?"),
                                  {SearchLikePattern(run), static_cast<int64_t>(kMaxRunWords + 1)});
    if (!words.ok()) return words.err;
    if (words.value.size() > kMaxRunWords) continue;
    int64_t rows = 0;
    std::vector<std::string> list;
    for (const Row& r : words.value) {
      rows += std::max<int64_t>(0, ToInt64(r, "n"));
      list.push_back(ToString(r, "word"));
    }
    if (rows > kMaxCandidates || (best && rows >= best_rows)) continue;
    best = std::move(list);
    best_rows = rows;
  }
  if (!best) return std::optional<Candidates>();
  std::vector<int64_t> held;
  if (Error err = budget.Left()) return err;
  if (Error err = EntriesHoldingWordsMySQL(q, p, *best, &held, budget.Wrap(""))) return err;

  // Every entry of a project the term names matches.
  Args args{SearchLikePattern(s.term), SearchLikePattern(s.term), kMaxCandidates + 1};
  auto named = IdsOf(q,
                     "SELECT e.id FROM " + p + "entries e JOIN " + p + "projects p ON p.id = e.project_id WHERE " +
                         "p.visible = 1 AND (p.alias LIKE ? ESCAPE '!' OR " + LikeIgnoringCaseSQL("p.slug") +
                         " LIKE ? ESCAPE '!') LIMIT ?",
                     args, budget);
  if (!named.ok()) return named.err;
  if (static_cast<int64_t>(named.value.size()) > kMaxCandidates) return std::optional<Candidates>();

  std::sort(pending.value.begin(), pending.value.end());
  std::sort(named.value.begin(), named.value.end());
  named.value.erase(std::unique(named.value.begin(), named.value.end()), named.value.end());
  // A word holding the whole term is a match; holding one run of it, a
  // candidate only. An entry changed since its step may have lost it.
  const bool whole = runs.size() == 1 && runs[0] == s.term;
  auto in = [](const std::vector<int64_t>& v, int64_t id) { return std::binary_search(v.begin(), v.end(), id); };
  for (int64_t id : held) {
    if (in(named.value, id) || in(pending.value, id)) continue;
    (whole && id <= c.mark ? c.sure : c.unsure).push_back(id);
  }
  // Each list is in order and shares no id with the other.
  const auto sure_end = static_cast<std::ptrdiff_t>(c.sure.size());
  c.sure.insert(c.sure.end(), named.value.begin(), named.value.end());
  std::inplace_merge(c.sure.begin(), c.sure.begin() + sure_end, c.sure.end());
  const auto unsure_end = static_cast<std::ptrdiff_t>(c.unsure.size());
  for (int64_t id : pending.value)
    if (!in(named.value, id)) c.unsure.push_back(id);
  std::inplace_merge(c.unsure.begin(), c.unsure.begin() + unsure_end, c.unsure.end());
  return std::optional<Candidates>(std::move(c));
}

// The rows of `ids` that match: the sure ones meet the shown conditions,
// the others the LIKE test too; newest first, at most `limit`.
Result<Rows> RowsOf(Connection& q, const MySQLEntrySearch& s, const std::vector<int64_t>& sure,
                    const std::vector<int64_t>& unsure, bool above, int64_t mark, int64_t limit,
                    const SearchBudget& budget) {
  Rows out;
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<int64_t>& ids = pass == 0 ? sure : unsure;
    const bool with_above = pass == 1 && above;
    if (ids.empty() && !with_above) continue;
    Args args;
    std::string which = ids.empty() ? "" : "e.id IN (" + IdList(ids) + ")";
    if (with_above) {
      which = which.empty() ? "e.id > ?" : "(" + which + " OR e.id > ?)";
      args.push_back(mark);
    }
    std::string sql = "SELECT " + kKeys + FromIds(s) + " " + which + " AND" + Shown(s, &args);
    if (pass == 1) {
      sql += " AND " + s.like;
      args.insert(args.end(), s.like_args.begin(), s.like_args.end());
    }
    args.push_back(limit);
    auto rows = Once(q, sql + kOrder + " LIMIT ?", args, budget);
    if (!rows.ok()) return rows.err;
    for (Row& r : rows.value) out.push_back(std::move(r));
  }
  // An entry above the mark may be sure too (a project's named): it comes
  // twice, and the first `limit` of the union are among those read.
  std::sort(out.begin(), out.end(), Newer);
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Row& a, const Row& b) { return ToInt64(a, "id") == ToInt64(b, "id"); }),
            out.end());
  if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

// Many candidates: the date index is walked newest first on its own (an
// index-only read; which entries are candidates is decided here, so the
// statement's text never lists them), and the candidates among each batch
// are read by id, a chunk at a time, until one row past the last reachable
// page. The batches grow, so a rare term's walk takes few statements.
Result<Rows> Walk(Connection& q, const MySQLEntrySearch& s, const Candidates& c, const SearchBudget& budget) {
  const std::string& p = s.prefix;
  const std::string head = "SELECT e.id, e.entry_date FROM " + p + "entries e FORCE INDEX (idx_" + p +
                           "entries_date) WHERE e.status = 1";
  const std::string after = " AND e.entry_date <= ? AND (e.entry_date < ? OR e.id < ?)";
  auto in = [](const std::vector<int64_t>& v, int64_t id) { return std::binary_search(v.begin(), v.end(), id); };
  Rows out;
  std::optional<std::pair<int64_t, int64_t>> last;  // entry_date, id
  int64_t batch = WalkBatch();
  for (;;) {
    Args args;
    if (last) args = {last->first, last->first, last->second};
    args.push_back(batch);
    if (Error err = budget.Left()) return err;
    auto walked = q.GetAllPrepared(budget.Wrap(head + (last ? after : "") + kOrder + " LIMIT ?"), args);
    if (!walked.ok()) return walked.err;
    // The batch's candidates in date order, each marked sure or not.
    std::vector<std::pair<int64_t, bool>> found;
    for (const Row& r : walked.value) {
      const int64_t id = ToInt64(r, "id");
      if (in(c.sure, id)) {
        found.emplace_back(id, true);
      } else if (id > c.mark || in(c.unsure, id)) {
        found.emplace_back(id, false);
      }
    }
    // Every chunk is newer than the next, so the first rows that match
    // are the ones wanted: no more is read than the page still needs.
    for (size_t at = 0; at < found.size() && static_cast<int64_t>(out.size()) <= s.reachable;) {
      const int64_t need = s.reachable + 1 - static_cast<int64_t>(out.size());
      const size_t end = std::min(found.size(), at + static_cast<size_t>(std::max<int64_t>(need, 64)));
      std::vector<int64_t> sure, unsure;
      for (; at < end; ++at) (found[at].second ? sure : unsure).push_back(found[at].first);
      std::sort(sure.begin(), sure.end());
      std::sort(unsure.begin(), unsure.end());
      auto rows = RowsOf(q, s, sure, unsure, false, c.mark, need, budget);
      if (!rows.ok()) return rows.err;
      for (Row& r : rows.value) out.push_back(std::move(r));
    }
    if (static_cast<int64_t>(out.size()) > s.reachable || static_cast<int64_t>(walked.value.size()) < batch) break;
    const Row& end = walked.value.back();
    last = std::make_pair(ToInt64(end, "entry_date"), ToInt64(end, "id"));
    batch = std::min<int64_t>(batch * 2, kMaxWalkBatch);
  }
  if (static_cast<int64_t>(out.size()) > s.reachable + 1) out.resize(static_cast<size_t>(s.reachable + 1));
  return out;
}

void LogNarrowingFailed(const Error& err) {
  static std::mutex mu;
  static std::string last;
  std::lock_guard lock(mu);
  if (err.message() == last) return;
  last = err.message();
  Logf("[search] narrowed search failed, scanning instead: {}", last);
}

}  // namespace

#ifdef LUMERET_TEST_HOOKS
void SetMySQLSearchWalkForTest(size_t direct, int64_t batch) {
  g_direct.store(direct);
  g_walk_batch.store(batch);
}
#endif

SearchBudget::SearchBudget() : deadline_(std::chrono::steady_clock::now() + kMySQLSearchBudget) {}

std::string SearchBudget::Wrap(std::string_view sql) const {
  static const std::string head = fmt::format(
      "SET STATEMENT max_statement_time={:.3f}, in_predicate_conversion_threshold=0 FOR ",
      std::chrono::duration<double>(kMySQLSearchBudget).count());
  // The id lists stay lists: turned into a subquery they would be
  // materialised, and the date index not walked.
  return head + std::string(sql);
}

Error SearchBudget::Left() const {
  if (std::chrono::steady_clock::now() < deadline_) return Error();
  return Error("search: out of time before its next statement", Error::kTimedOut);
}

namespace {

Result<Rows> FindKeys(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  if (s.full_text) {
    auto found = FullText(q, s, budget);
    if (found.err.Is(Error::kTimedOut) || found.err.Is(Error::kUnavailable)) return found.err;
    // A failed full-text query falls back to LIKE, as does no match.
    if (found.ok() && !found.value.empty()) return found;
  }
  if (s.narrow) {
    auto c = Narrow(q, s, budget);
    Result<Rows> rows;
    if (c.ok() && c.value) {
      const size_t n = c.value->sure.size() + c.value->unsure.size();
      rows = n <= Direct() ? RowsOf(q, s, c.value->sure, c.value->unsure, true, c.value->mark, s.reachable + 1, budget)
                          : Walk(q, s, *c.value, budget);
      if (rows.ok()) return rows;
    } else if (!c.ok()) {
      rows = c.err;
    }
    if (rows.err.Is(Error::kTimedOut) || rows.err.Is(Error::kUnavailable)) return rows.err;
    if (rows.err) LogNarrowingFailed(rows.err);
  }
  return Scan(q, s, budget);
}

// The window's rows in full, read by id in the search's snapshot.
Error Fill(Connection& q, const MySQLEntrySearch& s, Rows* rows, const SearchBudget& budget) {
  const size_t from = static_cast<size_t>(std::max<int64_t>(0, s.offset));
  const size_t to = std::min(rows->size(), static_cast<size_t>(std::max<int64_t>(0, s.offset + s.limit)));
  if (from >= to) return Error();
  std::vector<int64_t> ids;
  for (size_t i = from; i < to; ++i) ids.push_back(ToInt64((*rows)[i], "id"));
  auto full = Once(q, "SELECT " + s.columns + FromIds(s) + " e.id IN (" + IdList(ids) + ")", {}, budget);
  if (!full.ok()) return full.err;
  std::map<int64_t, Row*> by_id;
  for (Row& r : full.value) by_id[ToInt64(r, "id")] = &r;
  for (size_t i = from; i < to; ++i) {
    auto it = by_id.find(ToInt64((*rows)[i], "id"));
    if (it == by_id.end()) return Error("search: a found entry was not read again");
    (*rows)[i] = std::move(*it->second);
  }
  return Error();
}

}  // namespace

Result<Rows> FindEntriesMySQL(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  auto rows = FindKeys(q, s, budget);
  if (!rows.ok()) return rows;
  if (Error err = Fill(q, s, &rows.value, budget)) return err;
  return rows;
}

}  // namespace lm
