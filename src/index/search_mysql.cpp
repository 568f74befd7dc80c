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
std::atomic<int64_t> g_budget_ms{kMySQLSearchBudget.count()};
std::atomic<int64_t> g_count_ms{kMySQLCountBudget.count()};
size_t Direct() { return g_direct.load(); }
int64_t WalkBatch() { return g_walk_batch.load(); }
// A batch a test sets is the first too, so a small one walks many.
int64_t FirstWalkBatch(int64_t sized) { return g_walk_batch_set.load() ? WalkBatch() : sized; }
std::chrono::milliseconds Budget() { return std::chrono::milliseconds(g_budget_ms.load()); }
std::chrono::milliseconds CountBudget() { return std::chrono::milliseconds(g_count_ms.load()); }
#else
constexpr size_t Direct() { return 32768; }
constexpr int64_t WalkBatch() { return 2048; }
constexpr int64_t FirstWalkBatch(int64_t sized) { return sized; }
constexpr std::chrono::milliseconds Budget() { return kMySQLSearchBudget; }
constexpr std::chrono::milliseconds CountBudget() { return kMySQLCountBudget; }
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
  // Only the ids of `other` stay.
  void Meet(const IdSet& other) {
    if (bits.size() > other.bits.size()) bits.resize(other.bits.size());
    for (size_t i = 0; i < bits.size(); ++i) bits[i] &= other.bits[i];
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

// What a walk takes: the entries that surely match, those to test (both
// in order, apart), and, when `above`, every entry above `mark` to test;
// or, `every`, every shown entry to test (the scan).
struct WalkPlan {
  IdSet sure, test;
  int64_t mark = 0;
  bool above = true;
  bool every = false;
};
// What a test says of the ids it was given (each list sorted): those that
// match; those it cannot tell (the walk gives up when it needs one); the
// others do not match.
struct Tested {
  std::vector<int64_t> matched, undecided;
};
using TestEntries = std::function<Result<Tested>(const std::vector<int64_t>& ids)>;

// What a walk found, newest first: whether time cut it short, or it
// stopped counting past the page.
struct Walked {
  Rows rows;
  bool cut = false;
  bool capped = false;
};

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

// ---- Full-text matches decided without MATCH
//
// MariaDB builds a MATCH's whole match set, ranked, before its first row
// (90 ms for a word of nearly every entry at 200k entries; seconds for a
// phrase of common words, each of whose entries it reads again), and a
// rare word's matches are each read at random. For a query of plain ASCII
// words, or one phrase of them, the set is decided from the word tables
// instead: the full-text parser cuts the text at every ASCII character
// other than letters, digits and "_" (the word tables' breaks too) and at
// the punctuation of kBreakList, and the collations of kFoldingCollations
// equal an ASCII letter with its other case and no other ASCII character.
// So an entry
// - holding a word of the tables that is a query word (in the collation),
//   alone or between breaks of kBreakList, holds it;
// - holding no such word, nor a word with a character not known to differ
//   from every ASCII letter and digit in a way the tables cannot compare
//   (an accent between breaks: "alért" equals "alert"), does not;
// and the rest (and the entries waiting for a step) are tested on their
// text, where a query word between breaks is a match; one that does not
// show it, before the page's last row, hands the search back to MATCH. A
// phrase's entries hold all its words, and each is tested on its text
// (column by column, as the parser reads them): the words one after the
// other with only breaks between. A term of anything else is matched by
// MATCH.

const char* const kFoldingCollations[] = {"utf8mb4_unicode_ci", "utf8mb4_unicode_520_ci", "utf8mb4_general_ci",
                                          "utf8mb3_unicode_ci", "utf8mb3_unicode_520_ci", "utf8mb3_general_ci",
                                          "utf8_unicode_ci",    "utf8_unicode_520_ci",    "utf8_general_ci"};
// InnoDB's own stopwords of three characters or more (shorter words are
// never indexed): a query word among them is dropped.
const char* const kStopwords[] = {"about", "are", "com", "for", "from", "how", "that", "the", "this",
                                  "und",   "was", "what", "when", "where", "who", "will", "with", "www"};
// Punctuation the parser breaks words at (NBSP, "·", "–", "—", "‘", "’",
// "“", "”", "…", "、", "。", "「", "」", "！", "（", "）", "，", "：", "；",
// "？"); like ASCII punctuation, none equals a letter or digit.
const char32_t kBreakList[] = {0xA0,   0xB7,   0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x3001,
                               0x3002, 0x300C, 0x300D, 0xFF01, 0xFF08, 0xFF09, 0xFF0C, 0xFF1A, 0xFF1B, 0xFF1F};

bool IsBreak(char32_t c) { return std::find(std::begin(kBreakList), std::end(kBreakList), c) != std::end(kBreakList); }

// Characters that no collation of kFoldingCollations equals with an ASCII
// letter or digit, nor ignores: CJK ideographs, kana, Hangul and kBreakList.
bool DiffersFromASCIIWords(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3041 && c <= 0x3096) ||
         (c >= 0x30A1 && c <= 0x30FA) || (c >= 0xAC00 && c <= 0xD7A3) || IsBreak(c);
}

// Latin letters other than ASCII: word characters to the parser, which
// the collation may equal with ASCII letters (or pairs of them).
bool LatinLetter(char32_t c) { return c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7; }

bool ASCIIWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr int64_t kMaxPlainWord = 31;
constexpr size_t kMaxQueryWords = 32;

// A query as the full-text parser reads it, when it can be decided here.
struct PlainQuery {
  std::vector<std::string> words;  // lower case, each once (a phrase: in order)
  bool phrase = false;             // one quoted phrase
};

// The query's words, when the term is ASCII, every word the index holds
// one it can keep whole, and any double quote one phrase around the whole
// term; none otherwise. Words the index never holds (shorter than its
// least, stopwords) are dropped (a phrase of them is left to MATCH).
std::optional<PlainQuery> ParsePlainQuery(std::string_view term, int64_t min_chars, int64_t max_chars) {
  PlainQuery q;
  if (term.find('"') != std::string_view::npos) {
    if (term.size() < 2 || term.front() != '"' || term.back() != '"' ||
        term.substr(1, term.size() - 2).find('"') != std::string_view::npos)
      return std::nullopt;
    q.phrase = true;
    term = term.substr(1, term.size() - 2);
  }
  for (size_t i = 0; i < term.size();) {
    if (static_cast<unsigned char>(term[i]) >= 0x80) return std::nullopt;
    if (!ASCIIWordChar(term[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < term.size() && ASCIIWordChar(term[j])) ++j;
    const std::string w = ToLowerASCII(term.substr(i, j - i));
    i = j;
    const auto n = static_cast<int64_t>(w.size());
    // The tables keep longer words as overlapping pieces of 33 to 64
    // characters, which are not words of the text; "word…" stays shorter.
    if (n > std::min<int64_t>(max_chars, kMaxPlainWord)) return std::nullopt;
    const bool kept = n >= std::max<int64_t>(min_chars, 3) &&
                      std::find(std::begin(kStopwords), std::end(kStopwords), w) == std::end(kStopwords);
    if (!kept) {
      if (q.phrase) return std::nullopt;
      continue;
    }
    if (q.phrase || std::find(q.words.begin(), q.words.end(), w) == q.words.end()) q.words.push_back(w);
  }
  if (q.words.size() > kMaxQueryWords || (q.phrase && q.words.size() < 2)) return std::nullopt;
  return q;
}

// Patterns over an entry's text, as REGEXP reads a column of these
// collations: code points, and letters of either case. The characters a
// word of the parser never holds, and those it holds: a word
// starts where none of those stands before, and ends where none follows.
std::string NotWordClass() {
  std::string out = "\\x{00}-\\x{2F}\\x{3A}-\\x{40}\\x{5B}-\\x{5E}\\x{60}\\x{7B}-\\x{7F}";
  for (char32_t c : kBreakList) out += fmt::format("\\x{{{:X}}}", static_cast<uint32_t>(c));
  return out;
}
std::string Starts() { return "(?<![^" + NotWordClass() + "])"; }
std::string Ends() { return "(?![^" + NotWordClass() + "])"; }

// One of `words` between breaks.
std::string WordsPattern(const std::vector<std::string>& words) {
  std::string alt;
  for (const std::string& w : words) alt += (alt.empty() ? "" : "|") + w;
  return "(?i)" + Starts() + "(?:" + alt + ")" + Ends();
}

// The words of a phrase one after the other with only breaks between.
std::string PhrasePattern(const std::vector<std::string>& words) {
  std::string out = "(?i)" + Starts();
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += "[" + NotWordClass() + "]+";
    out += words[i];
  }
  return out + Ends();
}

enum class WordHolds { kNone, kMatch, kMaybe };
// What a word of the tables, not equal to `w` in the collation, says of an
// entry holding it: that it holds `w` between breaks, maybe (its
// characters are not all known apart, a piece between breaks has Latin
// letters the collation may equal with `w`, or `w` lies in a piece next to
// other than ASCII), or not.
WordHolds WordSays(std::string_view word, const std::string& w) {
  if (!utf8::Valid(word)) return WordHolds::kMaybe;
  // A piece of a longer word may start or end inside one of the text's.
  const bool cut = utf8::CountCodePoints(word) > static_cast<size_t>(kMaxPlainWord + 1);
  bool maybe = false, whole = true;
  // Its pieces between breaks: each is a word to the parser.
  std::string piece;
  bool ascii = true, latin = false;
  auto end_piece = [&] {
    const std::string lower = ToLowerASCII(piece);
    if (latin && (!whole || cut)) maybe = true;
    if (ascii && !cut && lower == w) return true;
    if ((!ascii || cut) && lower.find(w) != std::string::npos) maybe = true;
    piece.clear();
    ascii = true;
    latin = false;
    return false;
  };
  for (size_t pos = 0; pos < word.size();) {
    size_t len = 1;
    const char32_t c = utf8::Decode(word, pos, &len);
    if (c >= 0x80 && !DiffersFromASCIIWords(c) && !LatinLetter(c)) return WordHolds::kMaybe;
    if (IsBreak(c)) {
      whole = false;
      if (end_piece()) return WordHolds::kMatch;
    } else {
      if (c >= 0x80) ascii = false;
      if (LatinLetter(c)) latin = true;
      piece.append(word.substr(pos, len));
    }
    pos += std::max<size_t>(len, 1);
  }
  // A whole word (no breaks) of Latin letters is one word to the parser,
  // and the collation said it is not `w`.
  if (end_piece()) return WordHolds::kMatch;
  return maybe ? WordHolds::kMaybe : WordHolds::kNone;
}

Result<std::optional<Walked>> DecidedFullText(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  const std::string& p = s.prefix;
  auto tables = ReadMySQLWordTables(q, p);
  if (!tables.ok()) return tables.err;
  if (!tables.value.present || std::find(std::begin(kFoldingCollations), std::end(kFoldingCollations),
                                         tables.value.collation) == std::end(kFoldingCollations))
    return std::optional<Walked>();
  // The parser's settings; a stopword list of the site's own is not known here.
  auto settings = q.GetRowPrepared(
      budget.Wrap("SELECT @@innodb_ft_min_token_size AS lo, @@innodb_ft_max_token_size AS hi, "
                  "COALESCE(@@innodb_ft_server_stopword_table, '') AS server, "
                  "COALESCE(@@innodb_ft_user_stopword_table, '') AS user"));
  if (!settings.ok() || !settings.value || !ToString(*settings.value, "server").empty() ||
      !ToString(*settings.value, "user").empty())
    return std::optional<Walked>();
  const auto query = ParsePlainQuery(s.term, ToInt64(*settings.value, "lo"), ToInt64(*settings.value, "hi"));
  if (!query) return std::optional<Walked>();
  const std::vector<std::string>& words = query->words;
  if (words.empty()) return std::optional<Walked>(Walked());  // the index holds none of them
  auto waiting = Waiting(q, s, tables.value, budget);
  if (!waiting.ok()) return waiting.err;
  if (!waiting.value) return std::optional<Walked>();

  // The words equal to a query word in the collation (alone, or cut short
  // in a summary), and those of other characters than ASCII.
  Args args;
  std::string marks;
  for (const std::string& w : words) {
    args.push_back(w);
    args.push_back(w + "\u2026");
    marks += marks.empty() ? "?, ?" : ", ?, ?";
  }
  if (Error err = budget.Left()) return err;
  auto equal = q.GetAllPrepared(
      budget.Wrap("SELECT word, folded FROM " + tables.value.words + " WHERE folded IN (" + marks + ")"), args);
  if (!equal.ok()) return equal.err;
  auto other = q.GetAllPrepared(budget.Wrap("SELECT word FROM " + tables.value.words + " WHERE shape = 2 LIMIT ?"),
                                {static_cast<int64_t>(kMaxOtherWords + 1)});
  if (!other.ok()) return other.err;
  if (other.value.size() > kMaxOtherWords) return std::optional<Walked>();
  // Per query word, the words that hold it and those that may.
  std::vector<std::vector<std::string>> matching(words.size()), maybe(words.size());
  std::set<std::string> equal_words;
  for (const Row& r : equal.value) {
    // "alert" or "alert…" in the collation: it holds the word it equals.
    std::string f = ToString(r, "folded");
    if (EndsWith(f, "\u2026")) f.resize(f.size() - std::string_view("\u2026").size());
    const std::string lower = ToLowerASCII(f);
    for (size_t i = 0; i < words.size(); ++i) {
      if (utf8::EqualFold(lower, words[i]) || lower == words[i]) matching[i].push_back(ToString(r, "word"));
    }
    equal_words.insert(ToString(r, "word"));
  }
  for (const Row& r : other.value) {
    const std::string w = ToString(r, "word");
    if (equal_words.count(w)) continue;
    for (size_t i = 0; i < words.size(); ++i) {
      const WordHolds says = WordSays(w, words[i]);
      if (says == WordHolds::kMatch) matching[i].push_back(w);
      if (says == WordHolds::kMaybe) maybe[i].push_back(w);
    }
  }
  WalkPlan plan;
  plan.mark = tables.value.mark;
  // An entry waiting for a step may have lost its words.
  const IdSet pending = SetOf(*waiting.value);
  IdSet undecided_unless = pending;  // a phrase: those its test cannot rule out
  if (!query->phrase) {
    std::vector<std::string> all_matching, all_maybe;
    for (size_t i = 0; i < words.size(); ++i) {
      all_matching.insert(all_matching.end(), matching[i].begin(), matching[i].end());
      all_maybe.insert(all_maybe.end(), maybe[i].begin(), maybe[i].end());
    }
    if (Error err = budget.Left()) return err;
    if (!all_matching.empty())
      if (Error err = EntriesHoldingWordsMySQL(q, p, all_matching, &plan.sure.bits, budget.Wrap(""))) return err;
    if (!all_maybe.empty())
      if (Error err = EntriesHoldingWordsMySQL(q, p, all_maybe, &plan.test.bits, budget.Wrap(""))) return err;
    plan.sure.Join(pending, false);
    plan.test.Join(pending);
    plan.test.Join(plan.sure, false);
  } else {
    // Every word held (or maybe held): a candidate, tested.
    std::vector<std::string> all_maybe;
    for (size_t i = 0; i < words.size(); ++i) {
      IdSet of;
      std::vector<std::string> holding = matching[i];
      holding.insert(holding.end(), maybe[i].begin(), maybe[i].end());
      all_maybe.insert(all_maybe.end(), maybe[i].begin(), maybe[i].end());
      if (Error err = budget.Left()) return err;
      if (!holding.empty())
        if (Error err = EntriesHoldingWordsMySQL(q, p, holding, &of.bits, budget.Wrap(""))) return err;
      if (i == 0) {
        plan.test = std::move(of);
      } else {
        plan.test.Meet(of);
      }
    }
    if (!all_maybe.empty())
      if (Error err = EntriesHoldingWordsMySQL(q, p, all_maybe, &undecided_unless.bits, budget.Wrap(""))) return err;
    plan.test.Join(pending);
  }
  auto entries = LastId(q, s, budget);
  if (!entries.ok()) return entries.err;
  // Many entries to test that may hold a word (a site written with
  // accents): MATCH is cheaper.
  const auto unsure = static_cast<int64_t>(query->phrase ? undecided_unless.Count() : plan.test.Count());
  if (unsure > 64 && unsure * 16 > entries.value) return std::optional<Walked>();
  const std::string pattern = query->phrase ? PhrasePattern(words) : WordsPattern(words);
  const int64_t mark = plan.mark;
  auto test_text = [&](const std::vector<int64_t>& ids) -> Result<Tested> {
    // A phrase lies inside one column.
    std::string where, sep;
    Args patterns;
    if (query->phrase) {
      for (const char* c : {"title", "summary", "content_text", "tags"}) {
        where += sep + "e." + c + " REGEXP ?";
        sep = " OR ";
        patterns.push_back(pattern);
      }
    } else {
      where = "CONCAT_WS('\\n', e.title, e.summary, e.content_text, e.tags) REGEXP ?";
      patterns.push_back(pattern);
    }
    auto rows = Once(q, "SELECT e.id FROM " + p + "entries e WHERE e.id IN (" + IdList(ids) + ") AND (" + where + ")",
                     patterns, budget);
    if (!rows.ok()) return rows.err;
    Tested out;
    for (const Row& r : rows.value) out.matched.push_back(ToInt64(r, "id"));
    std::sort(out.matched.begin(), out.matched.end());
    for (int64_t id : ids) {
      if (std::binary_search(out.matched.begin(), out.matched.end(), id)) continue;
      if (!query->phrase || undecided_unless.Has(id) || id > mark) out.undecided.push_back(id);
    }
    return out;
  };
  return WalkDates(q, s, plan, entries.value, test_text, budget);
}

// ---- Words of CJK ideographs, kana or Hangul
//
// SQLite's full text reads a term of such words as words that must all
// stand in the entry, each a whole word of the text (a run of letters,
// digits and private-use characters: "修复" is no word of "修复缓存"), and
// falls back to the substring search when no entry holds them all.
// MariaDB's index holds no word under three characters, so the same is
// decided here: from the word tables, whose words are runs between ASCII
// breaks and so hold each such word of the text whole; entries the tables
// cannot speak for (waiting for a step, above the mark, or holding a long
// word kept in pieces) are tested on their text. Without the tables every
// entry is tested, newest first.

// Ideographs, kana and Hangul: letters to every tokenizer, equal to no
// ASCII character in any collation.
bool CJKLetter(char32_t c) { return DiffersFromASCIIWords(c) && !IsBreak(c); }

// The term's words (between ASCII spaces), each once, when every one is
// made of CJKLetter alone; none otherwise.
std::optional<std::vector<std::string>> CJKTermWords(std::string_view term) {
  std::vector<std::string> words;
  for (size_t i = 0; i < term.size();) {
    if (term[i] == ' ' || term[i] == '\t') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < term.size() && term[j] != ' ' && term[j] != '\t') {
      size_t len = 1;
      if (!CJKLetter(utf8::Decode(term, j, &len))) return std::nullopt;
      j += std::max<size_t>(len, 1);
    }
    std::string w(term.substr(i, j - i));
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    i = j;
  }
  if (words.empty() || words.size() > kMaxQueryWords) return std::nullopt;
  return words;
}

// Whether `w` stands in `text` as a whole word: no word character right
// before or after it.
bool HoldsWholeWord(std::string_view text, std::string_view w) {
  for (size_t at = text.find(w); at != std::string_view::npos; at = text.find(w, at + 1)) {
    size_t len = 1;
    if (at > 0) {
      size_t before = at - 1;  // the start of the character before
      while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) --before;
      if (utf8::IsWordCharacter(utf8::Decode(text, before, &len))) continue;
    }
    const size_t end = at + w.size();
    if (end < text.size() && utf8::IsWordCharacter(utf8::Decode(text, end, &len))) continue;
    return true;
  }
  return false;
}

// The REGEXP of `w` as a whole word of an entry's text.
std::string WholeWordPattern(const std::string& w) {
  return "(?<![\\p{L}\\p{N}\\p{Co}])" + w + "(?![\\p{L}\\p{N}\\p{Co}])";
}

// The tables' words that hold one CJK word at most: more, and its entries
// are tested on their text instead.
constexpr size_t kMaxCJKWords = 4096;

Result<Walked> DecidedCJKWords(Connection& q, const MySQLEntrySearch& s, const std::vector<std::string>& words,
                               const SearchBudget& budget) {
  const std::string& p = s.prefix;
  WalkPlan plan;
  plan.every = true;
  int64_t entries = 0;
  if (s.narrow) {
    auto tables = ReadMySQLWordTables(q, p);
    if (!tables.ok()) return tables.err;
    std::optional<std::vector<int64_t>> waiting;
    if (tables.value.present) {
      auto w = Waiting(q, s, tables.value, budget);
      if (!w.ok()) return w.err;
      waiting = std::move(w.value);
    }
    if (waiting) {
      // Per word, the entries holding it surely, and those holding it or
      // maybe (a piece of a long word may start or end inside one of the
      // text's): each met with the others' sets.
      IdSet sure, any;
      bool narrowed = true;
      for (size_t i = 0; i < words.size() && narrowed; ++i) {
        if (Error err = budget.Left()) return err;
        auto rows = q.GetAllPrepared(budget.Wrap("SELECT word FROM " + tables.value.words +
                                                 " WHERE folded LIKE ? ESCAPE '!' AND shape = 2 LIMIT ?"),
                                     {SearchLikePattern(words[i]), static_cast<int64_t>(kMaxCJKWords + 1)});
        if (!rows.ok()) return rows.err;
        if (rows.value.size() > kMaxCJKWords) {
          narrowed = false;
          break;
        }
        std::vector<std::string> holding, maybe;
        for (const Row& r : rows.value) {
          const std::string word = ToString(r, "word");
          // The collation's LIKE also equals other characters with these.
          if (word.find(words[i]) == std::string::npos) continue;
          if (utf8::CountCodePoints(word) > static_cast<size_t>(kMaxPlainWord + 1)) {
            maybe.push_back(word);
          } else if (HoldsWholeWord(word, words[i])) {
            holding.push_back(word);
          }
        }
        IdSet of, may;
        if (!holding.empty())
          if (Error err = EntriesHoldingWordsMySQL(q, p, holding, &of.bits, budget.Wrap(""))) return err;
        if (!maybe.empty())
          if (Error err = EntriesHoldingWordsMySQL(q, p, maybe, &may.bits, budget.Wrap(""))) return err;
        may.Join(of);
        if (i == 0) {
          sure = std::move(of);
          any = std::move(may);
        } else {
          sure.Meet(of);
          any.Meet(may);
        }
      }
      if (narrowed) {
        const IdSet pending = SetOf(*waiting);
        plan.every = false;
        plan.mark = tables.value.mark;
        plan.sure = std::move(sure);
        plan.sure.Join(pending, false);
        plan.test = std::move(any);
        plan.test.Join(plan.sure, false);
        plan.test.Join(pending);
        auto last = LastId(q, s, budget);
        if (!last.ok()) return last.err;
        entries = last.value;
      }
    }
  }
  auto test_text = [&](const std::vector<int64_t>& ids) -> Result<Tested> {
    std::string where;
    Args patterns;
    for (const std::string& w : words) {
      where += std::string(where.empty() ? "" : " AND ") +
               "CONCAT_WS('\\n', e.title, e.summary, e.content_text, e.tags) REGEXP ?";
      patterns.push_back(WholeWordPattern(w));
    }
    auto rows = Once(q, "SELECT e.id FROM " + p + "entries e WHERE e.id IN (" + IdList(ids) + ") AND " + where,
                     patterns, budget);
    if (!rows.ok()) return rows.err;
    Tested out;
    for (const Row& r : rows.value) out.matched.push_back(ToInt64(r, "id"));
    std::sort(out.matched.begin(), out.matched.end());
    return out;
  };
  auto walked = WalkDates(q, s, plan, entries, test_text, budget);
  if (!walked.ok()) return walked.err;
  return std::move(*walked.value);  // the test decides every entry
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

void SetMySQLSearchBudgetForTest(std::chrono::milliseconds budget, std::chrono::milliseconds count) {
  g_budget_ms.store(budget.count());
  g_count_ms.store(count.count());
}
#endif

SearchBudget::SearchBudget() : start_(std::chrono::steady_clock::now()) {}

namespace {
// The statement's settings: its time, and id lists kept as lists (turned
// into a subquery they would be materialised, and the date index not
// walked); a walk's batch of ids fits in one text.
std::string Head(std::chrono::milliseconds time) {
  return fmt::format(
      "SET STATEMENT max_statement_time={:.3f}, in_predicate_conversion_threshold=0, group_concat_max_len=4194304 "
      "FOR ",
      std::chrono::duration<double>(time).count());
}

// How many tenths of the budget are left.
int64_t TenthsLeft(std::chrono::steady_clock::time_point start) {
  const auto budget = std::chrono::duration_cast<std::chrono::microseconds>(Budget());
  const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  if (spent >= budget || budget.count() <= 0) return 0;
  return (budget - spent).count() * 10 / budget.count();
}
}  // namespace

std::string SearchBudget::Wrap(std::string_view sql) const {
  const int64_t tenths = std::max<int64_t>(TenthsLeft(start_), 1);
  return Head(std::chrono::milliseconds(Budget().count() * tenths / 10)) + std::string(sql);
}

std::string SearchBudget::WrapLast(std::string_view sql) const {
  const int64_t tenths = TenthsLeft(start_);
  return Head(std::chrono::milliseconds(Budget().count() * tenths / 10 + 60)) + std::string(sql);
}

Error SearchBudget::Left() const {
  if (TenthsLeft(start_) > 0) return Error();
  return Error("search: out of time before its next statement", Error::kTimedOut);
}

bool SearchBudget::CountSpent(std::chrono::steady_clock::duration ahead) const {
  return std::chrono::steady_clock::now() + ahead - start_ >= CountBudget();
}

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
