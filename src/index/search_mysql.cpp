#include "index/search_mysql.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/strings.h"
#include "core/utf8.h"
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
// More words of other than ASCII than this (besides summaries cut short),
// and full-text matches are left to MATCH.
constexpr size_t kMaxOtherWords = 16384;
// The date walk's batches double up to this many entries.
constexpr int64_t kMaxWalkBatch = 65536;
// Up to this many candidates are listed in the walk's statement; more are
// picked from batches of every entry taken in date order.
#ifdef LUMERET_TEST_HOOKS
std::atomic<size_t> g_direct{32768};
std::atomic<int64_t> g_walk_batch{2048};
std::atomic<bool> g_walk_batch_set{false};
size_t Direct() { return g_direct.load(); }
int64_t WalkBatch() { return g_walk_batch.load(); }
// A batch a test sets is the first too, so a small one walks many.
int64_t FirstWalkBatch(int64_t sized) { return g_walk_batch_set.load() ? WalkBatch() : sized; }
#else
constexpr size_t Direct() { return 32768; }
constexpr int64_t WalkBatch() { return 2048; }
constexpr int64_t FirstWalkBatch(int64_t sized) { return sized; }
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
    auto sum = q.GetOnePrepared(
        budget.Wrap("SELECT COALESCE(SUM(n), 0) FROM " + tables.value.words + " WHERE folded = ?"), {run});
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

// Entry ids as bits (a few KB for every entry, where ids in a list of
// most of them would cost the client more than the search's statements).
class IdSet {
 public:
  std::vector<uint64_t> bits;  // id i: bit i % 64 of bits[i / 64]

  bool Has(int64_t id) const {
    const auto at = static_cast<size_t>(id) / 64;
    return id >= 0 && at < bits.size() && (bits[at] >> (id % 64) & 1);
  }
  void Add(int64_t id) {
    const auto at = static_cast<size_t>(id) / 64;
    if (at >= bits.size()) bits.resize(at + 1);
    bits[at] |= uint64_t{1} << (id % 64);
  }
  // With `keep` false, the ids of `other` leave.
  void Join(const IdSet& other, bool keep = true) {
    if (keep && bits.size() < other.bits.size()) bits.resize(other.bits.size());
    for (size_t i = 0; i < std::min(bits.size(), other.bits.size()); ++i)
      bits[i] = keep ? bits[i] | other.bits[i] : bits[i] & ~other.bits[i];
  }
  size_t Count() const {
    size_t n = 0;
    for (uint64_t b : bits) n += static_cast<size_t>(std::popcount(b));
    return n;
  }
  std::vector<int64_t> Ids() const {
    std::vector<int64_t> out;
    for (size_t i = 0; i < bits.size(); ++i)
      for (uint64_t b = bits[i]; b != 0; b &= b - 1) out.push_back(static_cast<int64_t>(i * 64) + std::countr_zero(b));
    return out;
  }
};

IdSet SetOf(const std::vector<int64_t>& ids) {
  IdSet out;
  for (int64_t id : ids) out.Add(id);
  return out;
}

// Which entries can match, from the word tables.
struct Candidates {
  IdSet sure;    // hold a word holding the term, or are of a project named by it: they match
  IdSet unsure;  // hold a part of it, or changed since their step: the LIKE test decides
  int64_t mark = 0;  // entries above it are unsure too
};

Result<std::vector<int64_t>> IdsOf(Connection& q, const std::string& sql, const Args& args, const SearchBudget& budget) {
  auto rows = q.GetAllPrepared(budget.Wrap(sql), args);
  if (!rows.ok()) return rows.err;
  std::vector<int64_t> ids;
  ids.reserve(rows.value.size());
  for (const Row& r : rows.value) ids.push_back(ToInt64(r, "id"));
  return ids;
}

// The pending entries (in order), or none when more entries wait for a
// step than the tables can narrow with.
Result<std::optional<std::vector<int64_t>>> Waiting(Connection& q, const MySQLEntrySearch& s,
                                                     const MySQLWordTables& tables, const SearchBudget& budget) {
  auto pending = IdsOf(q, "SELECT id FROM " + tables.pending + " ORDER BY id LIMIT ?", {kMaxWaiting + 1}, budget);
  if (!pending.ok()) return pending.err;
  auto above = q.GetOnePrepared(
      budget.Wrap("SELECT COUNT(*) FROM (SELECT id FROM " + s.prefix + "entries WHERE id > ? LIMIT ?) a"),
      {tables.mark, kMaxWaiting + 1});
  if (!above.ok()) return above.err;
  const int64_t waiting = above.value ? ToInt64(*above.value) : 0;
  if (static_cast<int64_t>(pending.value.size()) + waiting > kMaxWaiting) return std::optional<std::vector<int64_t>>();
  return std::optional<std::vector<int64_t>>(std::move(pending.value));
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
  auto pending = Waiting(q, s, tables.value, budget);
  if (!pending.ok()) return pending.err;
  if (!pending.value) return std::optional<Candidates>();
  // The run held by the fewest entries narrows best. One held by most
  // entries narrows too: its sure candidates are taken from the date walk
  // unread, where the plain walk tests LIKE on each entry (on the long text
  // of those that hold the term only there).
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
  IdSet held;
  if (Error err = budget.Left()) return err;
  if (Error err = EntriesHoldingWordsMySQL(q, p, *best, &held.bits, budget.Wrap(""))) return err;

  // Every entry of a project the term names matches.
  Args args{SearchLikePattern(s.term), SearchLikePattern(s.term), kMaxCandidates + 1};
  auto named = IdsOf(q,
                     "SELECT e.id FROM " + p + "entries e JOIN " + p + "projects p ON p.id = e.project_id WHERE " +
                         "p.visible = 1 AND (p.alias LIKE ? ESCAPE '!' OR " + LikeIgnoringCaseSQL("p.slug") +
                         " LIKE ? ESCAPE '!') LIMIT ?",
                     args, budget);
  if (!named.ok()) return named.err;
  if (static_cast<int64_t>(named.value.size()) > kMaxCandidates) return std::optional<Candidates>();

  const IdSet named_set = SetOf(named.value), waiting = SetOf(*pending.value);
  // A word holding the whole term is a match; holding one run of it, a
  // candidate only. An entry changed since its step may have lost it.
  const bool whole = runs.size() == 1 && runs[0] == s.term;
  held.Join(named_set, false);
  held.Join(waiting, false);
  if (whole) {
    // Those at or below the mark; above it, every entry is tested anyway.
    for (size_t i = 0; i < held.bits.size(); ++i) {
      const int64_t first = static_cast<int64_t>(i * 64);
      const uint64_t low = first + 63 <= c.mark ? ~uint64_t{0} : first > c.mark ? 0 : (uint64_t{2} << (c.mark - first)) - 1;
      if (c.sure.bits.size() <= i) c.sure.bits.resize(i + 1);
      c.sure.bits[i] = held.bits[i] & low;
      held.bits[i] &= ~low;
    }
  }
  c.unsure = std::move(held);
  c.sure.Join(named_set);
  IdSet pending_unnamed = waiting;
  pending_unnamed.Join(named_set, false);
  c.unsure.Join(pending_unnamed);
  return std::optional<Candidates>(std::move(c));
}

// The first batch of a walk for `candidates` of `entries`: about what the
// page needs, so a rare term's walk takes one or two statements.
int64_t FirstBatch(const MySQLEntrySearch& s, size_t candidates, int64_t entries) {
  if (candidates == 0) return kMaxWalkBatch;
  const double share = static_cast<double>(candidates) / static_cast<double>(std::max<int64_t>(entries, 1));
  return static_cast<int64_t>(std::min(1.25 * static_cast<double>(s.reachable + 1) / std::min(share, 1.0),
                                       static_cast<double>(kMaxWalkBatch)));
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

// What a walk takes: the entries that surely match, those to test (both
// in order, apart), and, when `above`, every entry above `mark` to test.
struct WalkPlan {
  IdSet sure, test;
  int64_t mark = 0;
  bool above = true;
};
// The ids among `ids` that match.
using TestEntries = std::function<Result<std::vector<int64_t>>(const std::vector<int64_t>& ids)>;

// The shown entries of `plan` newest first, one row past the last
// reachable page, each a row of id and entry_date. The date index holds
// what the shown conditions need, so the walk reads no entry's row: only
// the entries to test are read, by `test`, a chunk at a time in walk order
// (every chunk is newer than the next, so no more is read than the page
// still needs). With `gives_up`, a tested entry that `test` does not
// return is undecided: before the page's last row, the walk gives up
// (none). A plan of up to Direct() entries lists them in the walk's
// statement, found through the id index and sorted, when that costs less
// than the walk would; more are picked from batches of every
// shown entry, the first about what the page needs, then doubling.
Result<std::optional<Rows>> WalkDates(Connection& q, const MySQLEntrySearch& s, const WalkPlan& plan,
                                      int64_t entries, const TestEntries& test, bool gives_up,
                                      const SearchBudget& budget) {
  const std::string& p = s.prefix;
  const size_t planned = plan.sure.Count() + plan.test.Count();
  const int64_t sized = FirstBatch(s, planned, entries);
  // Listed, each entry costs a look-up (about four rows of a walk); past a
  // few percent of the entries MariaDB scans the whole id index instead.
  const double walk = std::min(static_cast<double>(entries),
                               planned == 0 ? static_cast<double>(entries)
                                            : 1.25 * static_cast<double>(s.reachable + 1) *
                                                  static_cast<double>(entries) / static_cast<double>(planned));
  const bool listed = planned <= Direct() && (planned <= 64 || (4.0 * static_cast<double>(planned) <= walk &&
                                                                16 * static_cast<int64_t>(planned) <= entries));
  Args base;
  // A batch comes back as one text of "date id" pairs: a row each would
  // cost the client more than the walk costs the server. Both indexes hold
  // what the shown conditions test, so no entry's row is read.
  std::string head = "SELECT GROUP_CONCAT(w.entry_date, ' ', w.id SEPARATOR ' ') FROM (SELECT e.id, e.entry_date FROM " +
                     p + "entries e FORCE INDEX (idx_" + p + (listed ? "entries_id_date" : "entries_date") +
                     ") STRAIGHT_JOIN " + p + "projects p FORCE INDEX (PRIMARY) ON p.id = e.project_id WHERE" +
                     Shown(s, &base);
  if (listed) {
    IdSet both = plan.sure;
    both.Join(plan.test);
    const std::vector<int64_t> all = both.Ids();
    std::string which = all.empty() ? "" : "e.id IN (" + IdList(all) + ")";
    if (plan.above) {
      which = which.empty() ? "e.id > ?" : "(" + which + " OR e.id > ?)";
      base.push_back(plan.mark);
    }
    if (which.empty()) return std::optional<Rows>(Rows());
    head += " AND " + which;
  }
  const std::string after = " AND e.entry_date <= ? AND (e.entry_date < ? OR e.id < ?)";
  Rows out;
  std::optional<std::pair<int64_t, int64_t>> last;  // entry_date, id
  int64_t batch = listed ? std::max<int64_t>(s.reachable + 1 + (s.reachable + 1) / 4, 64)
                         : FirstWalkBatch(std::clamp<int64_t>(sized, WalkBatch(), kMaxWalkBatch));
  std::vector<std::pair<int64_t, int64_t>> walked;  // entry_date, id
  for (;;) {
    Args args = base;
    if (last) args.insert(args.end(), {last->first, last->first, last->second});
    args.push_back(batch);
    const std::string sql = head + (last ? after : "") + kOrder + " LIMIT ?) w";
    if (Error err = budget.Left()) return err;
    auto text = listed ? Once(q, sql, args, budget) : q.GetAllPrepared(budget.Wrap(sql), args);
    if (!text.ok()) return text.err;
    walked.clear();
    const std::string list =
        text.value.empty() || text.value[0].empty() ? "" : ToString(text.value[0].begin()->second);
    for (size_t at = 0; at < list.size();) {
      char* end = nullptr;
      const int64_t date = std::strtoll(list.c_str() + at, &end, 10);
      const int64_t id = std::strtoll(end, &end, 10);
      walked.emplace_back(date, id);
      at = static_cast<size_t>(end - list.c_str());
    }
    std::sort(walked.begin(), walked.end(), std::greater<>());
    std::vector<std::pair<int64_t, int64_t>> found;  // entry_date, id: sure or to test
    for (const auto& e : walked)
      if (plan.sure.Has(e.second) || plan.test.Has(e.second) || (plan.above && e.second > plan.mark))
        found.push_back(e);
    for (size_t at = 0; at < found.size() && static_cast<int64_t>(out.size()) <= s.reachable;) {
      const int64_t need = s.reachable + 1 - static_cast<int64_t>(out.size());
      const size_t end = std::min(found.size(), at + static_cast<size_t>(std::max<int64_t>(need, 64)));
      std::vector<int64_t> tested;
      for (size_t i = at; i < end; ++i)
        if (!plan.sure.Has(found[i].second)) tested.push_back(found[i].second);
      std::vector<int64_t> matched;
      if (!tested.empty()) {
        std::sort(tested.begin(), tested.end());
        auto m = test(tested);
        if (!m.ok()) return m.err;
        matched = std::move(m.value);
        std::sort(matched.begin(), matched.end());
      }
      for (; at < end && static_cast<int64_t>(out.size()) <= s.reachable; ++at) {
        const auto [date, id] = found[at];
        if (!plan.sure.Has(id) && !std::binary_search(matched.begin(), matched.end(), id)) {
          if (gives_up) return std::optional<Rows>();
          continue;
        }
        out.push_back(Row{{"id", id}, {"entry_date", date}});
      }
      at = end;
    }
    if (static_cast<int64_t>(out.size()) > s.reachable || static_cast<int64_t>(walked.size()) < batch) break;
    last = walked.back();
    batch = std::min<int64_t>(batch * 2, kMaxWalkBatch);
  }
  return std::optional<Rows>(std::move(out));
}

// The highest id, standing for the number of entries.
Result<int64_t> LastId(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  auto last = q.GetOnePrepared(budget.Wrap("SELECT MAX(id) FROM " + s.prefix + "entries"));
  if (!last.ok()) return last.err;
  return last.value ? ToInt64(*last.value) : int64_t{0};
}

// The LIKE search over the candidates: the sure ones are taken from the
// walk, the others LIKE-tested by id.
Result<Rows> WalkCandidates(Connection& q, const MySQLEntrySearch& s, const Candidates& c, const SearchBudget& budget) {
  auto entries = LastId(q, s, budget);
  if (!entries.ok()) return entries.err;
  WalkPlan plan{c.sure, c.unsure, c.mark, true};
  auto test = [&](const std::vector<int64_t>& ids) -> Result<std::vector<int64_t>> {
    auto rows = RowsOf(q, s, {}, ids, false, c.mark, static_cast<int64_t>(ids.size()), budget);
    if (!rows.ok()) return rows.err;
    std::vector<int64_t> out;
    for (const Row& r : rows.value) out.push_back(ToInt64(r, "id"));
    return out;
  };
  auto walked = WalkDates(q, s, plan, entries.value, test, false, budget);
  if (!walked.ok()) return walked.err;
  return std::move(*walked.value);
}

// ---- Full-text matches decided without MATCH
//
// MariaDB builds a MATCH's whole match set, ranked, before its first row
// (90 ms for a word of nearly every entry at 200k entries), and a rare
// word's matches are each read at random. For a query of plain ASCII words
// the set is decided from the word tables instead: the full-text parser
// cuts the text at every ASCII character other than letters, digits and
// "_" (the word tables' breaks too) and at the punctuation of kBreaks, and
// the collations of kFoldingCollations equal an ASCII letter with its other
// case and no other ASCII character. So an entry
// - holding a word of the tables that is a query word (ASCII case aside),
//   alone or between breaks of kBreaks, matches;
// - holding no such word, nor a word with a character not known to differ
//   from every ASCII letter and digit (an accent: "alért" equals "alert"),
//   does not match;
// and the rest (and the entries waiting for a step) are tested on their
// text, where a query word between breaks is a match; one that does not
// show it, before the page's last row, hands the search back to MATCH. A
// term of anything else is matched by MATCH.

const char* const kFoldingCollations[] = {"utf8mb4_unicode_ci", "utf8mb4_unicode_520_ci", "utf8mb4_general_ci",
                                          "utf8mb3_unicode_ci", "utf8mb3_unicode_520_ci", "utf8mb3_general_ci",
                                          "utf8_unicode_ci",    "utf8_unicode_520_ci",    "utf8_general_ci"};
// InnoDB's own stopwords of three characters or more (shorter words are
// never indexed): a query word among them is dropped.
const char* const kStopwords[] = {"about", "are", "com", "for", "from", "how", "that", "the", "this",
                                  "und",   "was", "what", "when", "where", "who", "will", "with", "www"};
// Punctuation the parser breaks words at (NBSP, "·", "–", "—", "‘", "’",
// "“", "”", "…", "、", "。", "「", "」", "！", "（", "）", "，", "：", "；",
// "？"), as a pattern over UTF-8 bytes; like ASCII punctuation, none
// equals a letter or digit.
const char32_t kBreakList[] = {0xA0,   0xB7,   0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x3001,
                               0x3002, 0x300C, 0x300D, 0xFF01, 0xFF08, 0xFF09, 0xFF0C, 0xFF1A, 0xFF1B, 0xFF1F};
const char* const kBreaks =
    "\\xC2[\\xA0\\xB7]|\\xE2\\x80[\\x93\\x94\\x98\\x99\\x9C\\x9D\\xA6]|\\xE3\\x80[\\x81\\x82\\x8C\\x8D]|"
    "\\xEF\\xBC[\\x81\\x88\\x89\\x8C\\x9A\\x9B\\x9F]";

bool IsBreak(char32_t c) { return std::find(std::begin(kBreakList), std::end(kBreakList), c) != std::end(kBreakList); }

// Characters that no collation of kFoldingCollations equals with an ASCII
// letter or digit, nor ignores: CJK ideographs, kana, Hangul and kBreaks.
bool DiffersFromASCIIWords(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3041 && c <= 0x3096) ||
         (c >= 0x30A1 && c <= 0x30FA) || (c >= 0xAC00 && c <= 0xD7A3) || IsBreak(c);
}

bool ASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr int64_t kMaxPlainWord = 31;

// The words the full-text parser makes of `term` (lower case), when the
// term is only ASCII letters and digits between spaces and the index holds
// every word; none otherwise.
std::optional<std::vector<std::string>> PlainQueryWords(std::string_view term, int64_t min_chars, int64_t max_chars) {
  std::vector<std::string> out;
  for (size_t i = 0; i < term.size();) {
    if (term[i] == ' ') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < term.size() && ASCIIAlnum(term[j])) ++j;
    if (j == i) return std::nullopt;
    const std::string w = ToLowerASCII(term.substr(i, j - i));
    const auto n = static_cast<int64_t>(w.size());
    // The tables keep longer words as overlapping pieces of 33 to 64
    // characters, which are not words of the text; "word…" stays shorter.
    if (n < std::max<int64_t>(min_chars, 3) || n > std::min<int64_t>(max_chars, kMaxPlainWord)) return std::nullopt;
    if (std::find(std::begin(kStopwords), std::end(kStopwords), w) != std::end(kStopwords)) return std::nullopt;
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
    i = j;
  }
  if (out.empty() || out.size() > 8) return std::nullopt;
  return out;
}

// A pattern over the bytes of an entry's text: one of `words` (ASCII case
// aside) between breaks.
std::string WordsPattern(const std::vector<std::string>& words) {
  std::string alt;
  for (const std::string& w : words) alt += (alt.empty() ? "" : "|") + w;
  const std::string breaks = kBreaks;
  std::string before = "(?:^|(?<![0-9A-Za-z_\\x80-\\xFF])";
  for (size_t at = 0, next; at < breaks.size(); at = next + 1) {
    next = std::min(breaks.find('|', at), breaks.size());
    before += "|(?<=" + breaks.substr(at, next - at) + ")";
  }
  return before + ")(?i:" + alt + ")(?=[^0-9A-Za-z_\\x80-\\xFF]|" + breaks + "|$)";
}

enum class WordHolds { kNone, kMatch, kMaybe };
// What a word of the tables says of an entry holding it, for the query
// `words`: a match, maybe one (its characters are not all known apart, or
// a query word lies in it next to other than ASCII), or none.
WordHolds WordSays(std::string_view word, const std::vector<std::string>& words) {
  if (!utf8::Valid(word)) return WordHolds::kMaybe;
  // A piece of a longer word may start or end inside one of the text's.
  const bool cut = utf8::CountCodePoints(word) > static_cast<size_t>(kMaxPlainWord + 1);
  bool maybe = false;
  // Its pieces between breaks: each is a word to the parser.
  std::string piece;
  bool ascii = true;
  auto end_piece = [&] {
    const std::string lower = ToLowerASCII(piece);
    for (const std::string& w : words) {
      if (ascii && !cut && lower == w) return true;
      if ((!ascii || cut) && lower.find(w) != std::string::npos) maybe = true;
    }
    piece.clear();
    ascii = true;
    return false;
  };
  for (size_t pos = 0; pos < word.size();) {
    size_t len = 1;
    const char32_t c = utf8::Decode(word, pos, &len);
    if (c >= 0x80 && !DiffersFromASCIIWords(c)) return WordHolds::kMaybe;
    if (IsBreak(c)) {
      if (end_piece()) return WordHolds::kMatch;
    } else {
      if (c >= 0x80) ascii = false;
      piece.append(word.substr(pos, len));
    }
    pos += std::max<size_t>(len, 1);
  }
  if (end_piece()) return WordHolds::kMatch;
  return maybe ? WordHolds::kMaybe : WordHolds::kNone;
}

Result<std::optional<Rows>> DecidedFullText(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  const std::string& p = s.prefix;
  auto tables = ReadMySQLWordTables(q, p);
  if (!tables.ok()) return tables.err;
  if (!tables.value.present || std::find(std::begin(kFoldingCollations), std::end(kFoldingCollations),
                                         tables.value.collation) == std::end(kFoldingCollations))
    return std::optional<Rows>();
  // The parser's settings; a stopword list of the site's own is not known here.
  auto settings = q.GetRowPrepared(
      budget.Wrap("SELECT @@innodb_ft_min_token_size AS lo, @@innodb_ft_max_token_size AS hi, "
                  "COALESCE(@@innodb_ft_server_stopword_table, '') AS server, "
                  "COALESCE(@@innodb_ft_user_stopword_table, '') AS user"));
  if (!settings.ok() || !settings.value || !ToString(*settings.value, "server").empty() ||
      !ToString(*settings.value, "user").empty())
    return std::optional<Rows>();
  const auto words = PlainQueryWords(s.term, ToInt64(*settings.value, "lo"), ToInt64(*settings.value, "hi"));
  if (!words) return std::optional<Rows>();
  auto waiting = Waiting(q, s, tables.value, budget);
  if (!waiting.ok()) return waiting.err;
  if (!waiting.value) return std::optional<Rows>();

  // The words equal to a query word (alone, or cut short in a summary), and
  // those of other characters than ASCII and a final "…".
  Args args;
  std::string marks;
  for (const std::string& w : *words) {
    args.push_back(w);
    args.push_back(w + "\u2026");
    marks += marks.empty() ? "?, ?" : ", ?, ?";
  }
  if (Error err = budget.Left()) return err;
  auto equal = q.GetAllPrepared(
      budget.Wrap("SELECT word FROM " + tables.value.words + " WHERE folded IN (" + marks + ") AND shape < 2"), args);
  if (!equal.ok()) return equal.err;
  auto other = q.GetAllPrepared(budget.Wrap("SELECT word FROM " + tables.value.words + " WHERE shape = 2 LIMIT ?"),
                                {static_cast<int64_t>(kMaxOtherWords + 1)});
  if (!other.ok()) return other.err;
  if (other.value.size() > kMaxOtherWords) return std::optional<Rows>();
  std::vector<std::string> matching, maybe;
  for (const Row& r : equal.value) {
    // "alert" or "alert…", ASCII case aside (the collation equals no more).
    std::string w = ToLowerASCII(ToString(r, "word"));
    if (EndsWith(w, "\u2026")) w.resize(w.size() - std::string_view("\u2026").size());
    if (std::find(words->begin(), words->end(), w) != words->end()) matching.push_back(ToString(r, "word"));
  }
  for (const Row& r : other.value) {
    const std::string w = ToString(r, "word");
    const WordHolds says = WordSays(w, *words);
    if (says == WordHolds::kMatch) matching.push_back(w);
    if (says == WordHolds::kMaybe) maybe.push_back(w);
  }
  WalkPlan plan;
  plan.mark = tables.value.mark;
  if (Error err = budget.Left()) return err;
  if (!matching.empty())
    if (Error err = EntriesHoldingWordsMySQL(q, p, matching, &plan.sure.bits, budget.Wrap(""))) return err;
  if (!maybe.empty())
    if (Error err = EntriesHoldingWordsMySQL(q, p, maybe, &plan.test.bits, budget.Wrap(""))) return err;
  // An entry waiting for a step may have lost its words.
  const IdSet pending = SetOf(*waiting.value);
  plan.sure.Join(pending, false);
  plan.test.Join(pending);
  plan.test.Join(plan.sure, false);
  auto entries = LastId(q, s, budget);
  if (!entries.ok()) return entries.err;
  // Many entries to test (a site written with accents): MATCH is cheaper.
  const auto tested = static_cast<int64_t>(plan.test.Count());
  if (tested > 64 && tested * 16 > entries.value) return std::optional<Rows>();
  const Args pattern{WordsPattern(*words)};
  auto test_text = [&](const std::vector<int64_t>& ids) -> Result<std::vector<int64_t>> {
    auto rows = Once(q,
                     "SELECT e.id FROM " + p + "entries e WHERE e.id IN (" + IdList(ids) +
                         ") AND CAST(CONCAT_WS('\\n', e.title, e.summary, e.content_text, e.tags) AS BINARY) REGEXP ?",
                     pattern, budget);
    if (!rows.ok()) return rows.err;
    std::vector<int64_t> out;
    for (const Row& r : rows.value) out.push_back(ToInt64(r, "id"));
    return out;
  };
  return WalkDates(q, s, plan, entries.value, test_text, true, budget);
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
  g_walk_batch_set.store(batch != 2048);
}
#endif

SearchBudget::SearchBudget() : deadline_(std::chrono::steady_clock::now() + kMySQLSearchBudget) {}

std::string SearchBudget::Wrap(std::string_view sql) const {
  static const std::string head = fmt::format(
      "SET STATEMENT max_statement_time={:.3f}, in_predicate_conversion_threshold=0, group_concat_max_len=4194304 FOR ",
      std::chrono::duration<double>(kMySQLSearchBudget).count());
  // The id lists stay lists: turned into a subquery they would be
  // materialised, and the date index not walked. A walk's batch of ids
  // fits in one text.
  return head + std::string(sql);
}

Error SearchBudget::Left() const {
  if (std::chrono::steady_clock::now() < deadline_) return Error();
  return Error("search: out of time before its next statement", Error::kTimedOut);
}

namespace {

Result<Rows> FindKeys(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  bool full_text = s.full_text;
  // One project's entries are better found by the full-text index.
  if (full_text && s.narrow && s.filter.empty()) {
    auto decided = DecidedFullText(q, s, budget);
    if (decided.err.Is(Error::kTimedOut) || decided.err.Is(Error::kUnavailable)) return decided.err;
    if (decided.err) LogNarrowingFailed(decided.err);
    if (decided.ok() && decided.value) {
      if (!decided.value->empty()) return std::move(*decided.value);
      full_text = false;  // no match: as MATCH finding none
    }
  }
  if (full_text) {
    auto found = FullText(q, s, budget);
    if (found.err.Is(Error::kTimedOut) || found.err.Is(Error::kUnavailable)) return found.err;
    // A failed full-text query falls back to LIKE, as does no match.
    if (found.ok() && !found.value.empty()) return found;
  }
  if (s.narrow) {
    auto c = Narrow(q, s, budget);
    Result<Rows> rows;
    if (c.ok() && c.value) {
      rows = WalkCandidates(q, s, *c.value, budget);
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
