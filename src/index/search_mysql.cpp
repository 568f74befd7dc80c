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
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "index/search.h"
#include "index/search_mysql_walk.h"
#include "store/entries_trigram.h"

namespace lm {

namespace mysql_search {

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
// Entries tested on their text in one statement, at most: a statement the
// budget stops loses no more than these.
constexpr int64_t kMaxTestChunk = 256;
// Runs a LIKE search narrows by, at most: each costs a read of its words'
// rows.
constexpr size_t kMaxRuns = 4;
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

// A byte of a full-text word: ASCII letters, digits and "_", and every
// byte of a character other than ASCII.
bool TokenByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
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
  // The parser's words lie between ASCII characters other than letters,
  // digits and "_"; when each such piece of the term is shorter than the
  // least word the index holds (two CJK words, say), MATCH finds nothing,
  // however long it takes to say so.
  size_t longest = 0;
  for (std::string_view rest = s.term; !rest.empty();) {
    size_t at = 0;
    while (at < rest.size() && !TokenByte(rest[at])) ++at;
    size_t end = at;
    while (end < rest.size() && TokenByte(rest[end])) ++end;
    longest = std::max(longest, utf8::CountCodePoints(rest.substr(at, end - at)));
    rest.remove_prefix(end);
  }
  if (longest < 3) {
    if (Error err = budget.Left()) return err;
    auto least = q.GetOnePrepared(budget.Wrap("SELECT @@innodb_ft_min_token_size"));
    if (!least.ok()) return least.err;
    if (least.value && static_cast<int64_t>(longest) < ToInt64(*least.value)) return Rows();
  }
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

// The LIKE search over every entry in one statement: what the walk below
// falls back to without its indexes.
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

IdSet SetOf(const std::vector<int64_t>& ids) {
  IdSet out;
  for (int64_t id : ids) out.Add(id);
  return out;
}

// Which entries can match, from the word tables.
struct Candidates {
  IdSet sure;    // hold a word holding the term, or are of a project named by it: they match
  IdSet unsure;  // hold parts of it, or changed since their step: the LIKE test decides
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

// The highest id, standing for the number of entries.
Result<int64_t> LastId(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  auto last = q.GetOnePrepared(budget.Wrap("SELECT MAX(id) FROM " + s.prefix + "entries"));
  if (!last.ok()) return last.err;
  return last.value ? ToInt64(*last.value) : int64_t{0};
}

// The words of the tables that match a LIKE pattern (ESCAPE '!') in the
// searched collation and the entries holding them, counted; none when
// more than kMaxRunWords do.
struct Matched {
  std::vector<std::string> words;
  int64_t rows = 0;  // the sum of their counts
};
Result<std::optional<Matched>> WordsLike(Connection& q, const MySQLWordTables& tables, const std::string& pattern,
                                         const std::string& also, const SearchBudget& budget) {
  if (Error err = budget.Left()) return err;
  auto rows = q.GetAllPrepared(
      budget.Wrap("SELECT word, n FROM " + tables.words + " WHERE folded LIKE ? ESCAPE '!'" + also + " LIMIT ?"),
      {pattern, static_cast<int64_t>(kMaxRunWords + 1)});
  if (!rows.ok()) return rows.err;
  if (rows.value.size() > kMaxRunWords) return std::optional<Matched>();
  Matched m;
  for (const Row& r : rows.value) {
    m.rows += std::max<int64_t>(0, ToInt64(r, "n"));
    m.words.push_back(ToString(r, "word"));
  }
  return std::optional<Matched>(std::move(m));
}

// The candidates, or none when the tables cannot narrow this term (then
// the search walks every entry).
//
// Each run of the term (SearchTermRuns) lies inside one token of every
// text that matches, so the entries holding a word that matches the run
// hold every match; several runs are met. A letter run bound by a symbol
// or a space next to it matches only words that start or end there (far
// fewer: "v1.2.3" is "%v1", "2" and "3%"), unless the text has a
// look-alike of that character other than ASCII, which a word holds
// inside: the marked tokens that hold one say which entries have it, and
// they are candidates too (a character whose look-alikes too many hold
// does not bound).
Result<std::optional<Candidates>> Narrow(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  const std::string& p = s.prefix;
  auto tables = ReadMySQLWordTables(q, p);
  if (!tables.ok()) return tables.err;
  std::vector<SearchTermRun> runs = SearchTermRuns(s.term);
  if (!tables.value.present || runs.empty()) return std::optional<Candidates>();
  // The look-alikes are known for the folding collations (and the exact
  // ones, which have none); in another, only letters are narrowed, unbound.
  const std::string& coll = tables.value.collation;
  const bool known = EndsWith(coll, "_bin") || Contains(coll, "_unicode_") || Contains(coll, "_general_ci") ||
                     Contains(coll, "_uca1400_");
  if (!known) {
    std::erase_if(runs, [](const SearchTermRun& r) { return r.symbols; });
    for (SearchTermRun& r : runs) r.starts = r.ends = false;
  }
  Candidates c;
  c.mark = tables.value.mark;
  auto pending = Waiting(q, s, tables.value, budget);
  if (!pending.ok()) return pending.err;
  if (!pending.value) return std::optional<Candidates>();

  // The bounding characters whose look-alikes few hold, and those words.
  std::map<std::string, std::optional<Matched>> alike;
  for (const SearchTermRun& r : runs) {
    for (const std::string* by : {&r.before, &r.after}) {
      if (by->empty() || alike.count(*by)) continue;
      auto m = WordsLike(q, tables.value, SearchLookAlikePattern(*by), " AND shape <> 0", budget);
      if (!m.ok()) return m.err;
      alike[*by] = std::move(m.value);
    }
  }
  auto bounds = [&](bool bound, const std::string& by) {
    return bound && (by.empty() || (alike[by] && alike[by]->rows <= kMaxCandidates));
  };
  struct Usable {
    Matched words;
    size_t run;
  };
  std::vector<Usable> usable;
  std::set<std::string> used_alike;
  for (size_t i = 0; i < runs.size(); ++i) {
    const SearchTermRun& r = runs[i];
    const bool starts = bounds(r.starts, r.before), ends = bounds(r.ends, r.after);
    auto m = WordsLike(q, tables.value, SearchTermPattern(r, starts, ends), "", budget);
    if (!m.ok()) return m.err;
    if (!m.value || m.value->rows > kMaxCandidates) continue;
    if (starts && !r.before.empty()) used_alike.insert(r.before);
    if (ends && !r.after.empty()) used_alike.insert(r.after);
    usable.push_back({std::move(*m.value), i});
  }
  if (usable.empty()) return std::optional<Candidates>();
  // The run held by the fewest entries narrows best; the others are met
  // with it (their words' rows cost a read, far less than a LIKE test of
  // the entries they rule out). One held by most entries narrows too: its
  // sure candidates are taken from the date walk unread, where the plain
  // walk tests LIKE on each entry.
  std::sort(usable.begin(), usable.end(),
            [](const Usable& a, const Usable& b) { return a.words.rows < b.words.rows; });
  IdSet held;
  for (size_t k = 0; k < std::min(usable.size(), kMaxRuns); ++k) {
    IdSet of;
    if (Error err = budget.Left()) return err;
    if (Error err = EntriesHoldingWordsMySQL(q, p, usable[k].words.words, &of.bits, budget.Wrap(""))) return err;
    if (k == 0) {
      held = std::move(of);
    } else {
      held.Meet(of);
    }
  }
  std::vector<std::string> alike_words;
  for (const std::string& by : used_alike)
    alike_words.insert(alike_words.end(), alike[by]->words.begin(), alike[by]->words.end());
  if (!alike_words.empty()) {
    IdSet with;
    if (Error err = EntriesHoldingWordsMySQL(q, p, alike_words, &with.bits, budget.Wrap(""))) return err;
    held.Join(with);
  }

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
  const bool whole = runs.size() == 1 && runs[0].text == s.term;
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

// The shown entries of `plan` newest first, one row past the last
// reachable page, each a row of id and entry_date. The date index holds
// what the shown conditions need, so the walk reads no entry's row: only
// the entries to test are read, by `test`, a chunk at a time in walk order
// (every chunk is newer than the next, so no more is read than the page
// still needs). An undecided entry before the page's last row gives the
// walk up (none). A plan of up to Direct() entries lists them in the
// walk's statement, found through the id index and sorted, when that costs
// less than the walk would; more are picked from batches of every shown
// entry, the first about what the page needs, then doubling.
//
// Out of time, or once the page and one more are found and the counting
// time is spent before its next statement, the walk answers with what it
// found: the newest matches.
Result<std::optional<Walked>> WalkDates(Connection& q, const MySQLEntrySearch& s, const WalkPlan& plan,
                                        int64_t entries, const TestEntries& test, const SearchBudget& budget) {
  const std::string& p = s.prefix;
  const size_t planned = plan.sure.Count() + plan.test.Count();
  const int64_t sized = plan.every ? FirstBatch(s, 1, 1) : FirstBatch(s, planned, entries);
  // Listed, each entry costs a look-up (about four rows of a walk); past a
  // few percent of the entries MariaDB scans the whole id index instead.
  const double walk = std::min(static_cast<double>(entries),
                               planned == 0 ? static_cast<double>(entries)
                                            : 1.25 * static_cast<double>(s.reachable + 1) *
                                                  static_cast<double>(entries) / static_cast<double>(planned));
  const bool listed = !plan.every && planned <= Direct() &&
                      (planned <= 64 || (4.0 * static_cast<double>(planned) <= walk &&
                                         16 * static_cast<int64_t>(planned) <= entries));
  // The page and one more: a cut answer still shows its page and whether
  // another follows.
  const int64_t page_need = std::min(s.offset + s.limit + 1, s.reachable + 1);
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
    if (which.empty()) return std::optional<Walked>(Walked());
    head += " AND " + which;
  }
  const std::string after = " AND e.entry_date <= ? AND (e.entry_date < ? OR e.id < ?)";
  Walked out;
  // Out of time: the statement stopped, or none started.
  auto cut = [&](const Error& err) -> Result<std::optional<Walked>> {
    if (!err.Is(Error::kTimedOut)) return err;
    out.cut = true;
    return std::optional<Walked>(std::move(out));
  };
  std::optional<std::pair<int64_t, int64_t>> last;  // entry_date, id
  int64_t batch = listed ? std::max<int64_t>(s.reachable + 1 + (s.reachable + 1) / 4, 64)
                         : FirstWalkBatch(std::clamp<int64_t>(sized, WalkBatch(), kMaxWalkBatch));
  std::vector<std::pair<int64_t, int64_t>> walked;  // entry_date, id
  // Before a statement past the page: the counting time spent, or spent
  // by the time a statement as long as the last test would end, the walk
  // answers with what it found, its total marked as capped.
  int64_t seen = 0;  // entries of the walk read so far (sure or tested)
  std::chrono::steady_clock::duration last_test{};
  auto counted_enough = [&](std::chrono::steady_clock::duration ahead) {
    const auto n = static_cast<int64_t>(out.rows.size());
    if (n < page_need || n > s.reachable || !budget.CountSpent(ahead)) return false;
    out.capped = true;
    return true;
  };
  for (;;) {
    if (last && counted_enough({})) return std::optional<Walked>(std::move(out));
    Args args = base;
    if (last) args.insert(args.end(), {last->first, last->first, last->second});
    args.push_back(batch);
    const std::string sql = head + (last ? after : "") + kOrder + " LIMIT ?) w";
    if (Error err = budget.Left()) return cut(err);
    auto text = listed ? Once(q, sql, args, budget) : q.GetAllPrepared(budget.Wrap(sql), args);
    if (!text.ok()) return cut(text.err);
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
      if (plan.every || plan.sure.Has(e.second) || plan.test.Has(e.second) || (plan.above && e.second > plan.mark))
        found.push_back(e);
    for (size_t at = 0; at < found.size() && static_cast<int64_t>(out.rows.size()) <= s.reachable;) {
      // Until the page is found, a chunk of about what it still needs at
      // the share of matches so far; then the largest.
      const auto n = static_cast<int64_t>(out.rows.size());
      int64_t chunk = kMaxTestChunk;
      if (n < page_need) {
        const double share =
            static_cast<double>(std::max<int64_t>(n, 1)) / static_cast<double>(std::max<int64_t>(seen, 1));
        chunk = std::clamp<int64_t>(static_cast<int64_t>(1.5 * static_cast<double>(page_need - n) / share), 64,
                                    kMaxTestChunk);
      }
      const size_t end = std::min(found.size(), at + static_cast<size_t>(chunk));
      std::vector<int64_t> tested;
      for (size_t i = at; i < end; ++i)
        if (!plan.sure.Has(found[i].second)) tested.push_back(found[i].second);
      seen += static_cast<int64_t>(end - at);
      Tested said;
      if (!tested.empty()) {
        if (counted_enough(last_test)) return std::optional<Walked>(std::move(out));
        std::sort(tested.begin(), tested.end());
        const auto started = std::chrono::steady_clock::now();
        auto m = test(tested);
        if (!m.ok()) return cut(m.err);
        last_test = std::chrono::steady_clock::now() - started;
        said = std::move(m.value);
      }
      for (; at < end && static_cast<int64_t>(out.rows.size()) <= s.reachable; ++at) {
        const auto [date, id] = found[at];
        if (!plan.sure.Has(id) && !std::binary_search(said.matched.begin(), said.matched.end(), id)) {
          if (std::binary_search(said.undecided.begin(), said.undecided.end(), id)) return std::optional<Walked>();
          continue;
        }
        out.rows.push_back(Row{{"id", id}, {"entry_date", date}});
      }
      at = end;
    }
    if (static_cast<int64_t>(out.rows.size()) > s.reachable || static_cast<int64_t>(walked.size()) < batch) break;
    last = walked.back();
    batch = std::min<int64_t>(batch * 2, kMaxWalkBatch);
  }
  return std::optional<Walked>(std::move(out));
}

// The LIKE test of entries by id.
TestEntries LikeTest(Connection& q, const MySQLEntrySearch& s, int64_t mark, const SearchBudget& budget) {
  return [&q, &s, mark, &budget](const std::vector<int64_t>& ids) -> Result<Tested> {
    auto rows = RowsOf(q, s, {}, ids, false, mark, static_cast<int64_t>(ids.size()), budget);
    if (!rows.ok()) return rows.err;
    Tested out;
    for (const Row& r : rows.value) out.matched.push_back(ToInt64(r, "id"));
    std::sort(out.matched.begin(), out.matched.end());
    return out;
  };
}

// The LIKE search over the candidates: the sure ones are taken from the
// walk, the others LIKE-tested by id.
Result<Walked> WalkCandidates(Connection& q, const MySQLEntrySearch& s, const Candidates& c,
                              const SearchBudget& budget) {
  auto entries = LastId(q, s, budget);
  if (!entries.ok()) return entries.err;
  WalkPlan plan{c.sure, c.unsure, c.mark, true};
  auto walked = WalkDates(q, s, plan, entries.value, LikeTest(q, s, c.mark, budget), budget);
  if (!walked.ok()) return walked.err;
  return std::move(*walked.value);
}

// The LIKE search over every entry, walked newest first in slices.
Result<Walked> WalkEvery(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  WalkPlan plan;
  plan.every = true;
  auto walked = WalkDates(q, s, plan, 0, LikeTest(q, s, 0, budget), budget);
  if (!walked.ok()) return walked.err;
  return std::move(*walked.value);
}

void LogNarrowingFailed(const Error& err) {
  static std::mutex mu;
  static std::string last;
  std::lock_guard lock(mu);
  if (err.message() == last) return;
  last = err.message();
  Logf("[search] narrowed search failed, scanning instead: {}", last);
}

}  // namespace mysql_search

using namespace mysql_search;

#ifdef LUMERET_TEST_HOOKS
void SetMySQLSearchWalkForTest(size_t direct, int64_t batch) {
  g_direct.store(direct);
  g_walk_batch.store(batch);
  g_walk_batch_set.store(batch != 2048);
}
#endif

namespace {

// Out of time before anything was found.
MySQLFound CutEmpty() {
  MySQLFound f;
  f.cut = true;
  return f;
}

MySQLFound FoundOf(Walked&& w) {
  MySQLFound f;
  f.rows = std::move(w.rows);
  f.cut = w.cut;
  f.capped = w.capped;
  return f;
}

Result<MySQLFound> FindKeys(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  bool full_text = s.full_text;
  if (full_text) {
    if (auto words = CJKTermWords(s.term)) {
      auto decided = DecidedCJKWords(q, s, *words, budget);
      if (decided.err.Is(Error::kTimedOut)) return CutEmpty();
      if (decided.err.Is(Error::kUnavailable)) return decided.err;
      if (decided.err) LogNarrowingFailed(decided.err);
      if (decided.ok()) {
        if (!decided.value.rows.empty() || decided.value.cut || decided.value.capped)
          return FoundOf(std::move(decided.value));
        full_text = false;  // no entry holds them all: the substring search
      }
    }
  }
  // One project's entries are better found by the full-text index.
  if (full_text && s.narrow && s.filter.empty()) {
    auto decided = DecidedFullText(q, s, budget);
    if (decided.err.Is(Error::kTimedOut)) return CutEmpty();
    if (decided.err.Is(Error::kUnavailable)) return decided.err;
    if (decided.err) LogNarrowingFailed(decided.err);
    if (decided.ok() && decided.value) {
      if (!decided.value->rows.empty() || decided.value->cut || decided.value->capped)
        return FoundOf(std::move(*decided.value));
      full_text = false;  // no match: as MATCH finding none
    }
  }
  if (full_text) {
    auto found = FullText(q, s, budget);
    if (found.err.Is(Error::kTimedOut)) return CutEmpty();
    if (found.err.Is(Error::kUnavailable)) return found.err;
    // A failed full-text query falls back to LIKE, as does no match.
    if (found.ok() && !found.value.empty()) return MySQLFound{std::move(found.value), false};
  }
  if (s.narrow) {
    auto c = Narrow(q, s, budget);
    Result<Walked> rows;
    if (c.ok() && c.value) {
      rows = WalkCandidates(q, s, *c.value, budget);
      if (rows.ok()) return FoundOf(std::move(rows.value));
    } else if (!c.ok()) {
      rows = c.err;
    }
    if (rows.err.Is(Error::kTimedOut)) return CutEmpty();
    if (rows.err.Is(Error::kUnavailable)) return rows.err;
    if (rows.err) LogNarrowingFailed(rows.err);
  }
  auto walked = WalkEvery(q, s, budget);
  if (walked.ok()) return FoundOf(std::move(walked.value));
  if (walked.err.Is(Error::kUnavailable)) return walked.err;
  // Without the date index (a schema step that failed): one statement.
  LogNarrowingFailed(walked.err);
  auto scanned = Scan(q, s, budget);
  if (scanned.err.Is(Error::kTimedOut)) return CutEmpty();
  if (!scanned.ok()) return scanned.err;
  return MySQLFound{std::move(scanned.value), false};
}

// The window's rows in full, read by id in the search's snapshot.
Error Fill(Connection& q, const MySQLEntrySearch& s, Rows* rows, const SearchBudget& budget) {
  const size_t from = static_cast<size_t>(std::max<int64_t>(0, s.offset));
  const size_t to = std::min(rows->size(), static_cast<size_t>(std::max<int64_t>(0, s.offset + s.limit)));
  if (from >= to) return Error();
  std::vector<int64_t> ids;
  for (size_t i = from; i < to; ++i) ids.push_back(ToInt64((*rows)[i], "id"));
  // Prepared for this run only, as Once.
  auto st = q.Prepare(budget.WrapLast("SELECT " + s.columns + FromIds(s) + " e.id IN (" + IdList(ids) + ")"));
  if (!st.ok()) return st.err;
  auto full = st.value->Query({});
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

Result<MySQLFound> FindEntriesMySQL(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  auto found = FindKeys(q, s, budget);
  if (!found.ok()) return found;
  if (Error err = Fill(q, s, &found.value.rows, budget)) {
    // The page's rows out of time too: nothing to show.
    if (err.Is(Error::kTimedOut)) return CutEmpty();
    return err;
  }
  return found;
}

}  // namespace lm
