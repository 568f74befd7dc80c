#include "index/search.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/log.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "index/changelog_order.h"
#include "index/entry_dates.h"
#include "index/search_mysql.h"
#include "index/search_words.h"

namespace lm {

namespace {
#ifdef LUMERET_TEST_HOOKS
std::atomic<bool> g_trigram_on{true};
bool TrigramOn() { return g_trigram_on.load(); }
#else
constexpr bool TrigramOn() { return true; }
#endif
}  // namespace

#ifdef LUMERET_TEST_HOOKS
void SetSearchTrigramForTest(bool on) { g_trigram_on.store(on); }
#endif

std::string NormalizeSearchProjectSlug(std::string_view text) {
  std::string s = utf8::TrimSpace(text);
  if (s.empty() || s == "all" || s == "*") return "";
  static const RE2 kSlug("^[a-zA-Z0-9][a-zA-Z0-9_-]{0,63}$");
  return RE2::FullMatch(s, kSlug) ? s : "";
}

std::string SearchLikePattern(std::string_view term) {
  std::string out = "%";
  for (char c : term) {
    if (c == '%' || c == '_' || c == '!') out.push_back('!');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

namespace {

// The visible projects whose alias or slug contains the term.
Result<Rows> QueryMatchingProjects(Queryer& db, const std::string& p, std::string_view term,
                                   const std::string& filter, int limit, const SearchBudget* budget = nullptr) {
  const std::string like = SearchLikePattern(term);
  std::string sql = "SELECT slug, alias, summary FROM " + p + "projects WHERE visible = 1 AND (alias LIKE ? ESCAPE '!' OR " +
                    LikeIgnoringCaseSQL("slug") + " LIKE ? ESCAPE '!')";
  Args args{like, like};
  if (!filter.empty()) {
    sql += " AND slug = ?";
    args.emplace_back(filter);
  }
  sql += " ORDER BY sort_order ASC, slug ASC LIMIT ?";
  args.emplace_back(limit);
  return db.GetAllPrepared(budget ? budget->Wrap(sql) : sql, args);
}

Row ProjectResultRow(const Row& r) {
  const std::string slug = utf8::TrimSpace(ToString(r, "slug"));
  std::string alias = utf8::TrimSpace(ToString(r, "alias"));
  if (alias.empty()) alias = slug;
  const std::string summary = utf8::TrimSpace(ToString(r, "summary"));
  const std::string desc = summary.empty() ? slug : slug + " · " + summary;
  return Row{{"id", 0},
             {"title", alias},
             {"summary", desc},
             {"description", desc},
             {"url_path", slug + "/"},
             {"url", "/" + slug + "/"},
             {"entry_date", 0},
             {"entry_date_display", ""},
             {"entry_type", "project"},
             {"result_kind", "project"},
             {"project_slug", slug},
             {"project_alias", alias}};
}

Rows ProjectRowsFrom(const Rows& raw) {
  Rows out;
  for (const Row& r : raw)
    if (!utf8::TrimSpace(ToString(r, "slug")).empty()) out.push_back(ProjectResultRow(r));
  return out;
}

// One way of finding entries: its FROM/WHERE part and arguments.
struct EntryQuery {
  std::string from_where;
  Args args;
};

// SQLite's (MySQL's: index/search_mysql.cpp).
EntryQuery FullTextQuery(const std::string& p, const std::string& q, const std::string& filter) {
  EntryQuery eq;
  // Rows keyed by rowid = entry id: the match set is built once and tested
  // per entry while the entries are walked newest first, so a page stops
  // early however many entries match.
  const std::string fts = p + "entries_fts";
  eq.from_where = " FROM " + p + "entries e JOIN " + p + "projects p ON p.id = e.project_id WHERE e.id IN " +
                  "(SELECT rowid FROM " + fts + " WHERE " + fts + " MATCH ?)";
  eq.args.push_back(q);
  eq.from_where += " AND e.status = 1 AND e.entry_type = 'update' AND p.visible = 1";
  if (!filter.empty()) {
    eq.from_where += " AND p.slug = ?";
    eq.args.push_back(filter);
  }
  return eq;
}

}  // namespace

std::string SearchTrigramMatch(std::string_view term) {
  if (!utf8::Valid(term)) return "";
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < term.size();) {
    size_t len = 1;
    (void)utf8::Decode(term, pos, &len);
    starts.push_back(pos);
    pos += std::max<size_t>(len, 1);
  }
  const size_t n = starts.size();
  if (n < 3) return "";
  starts.push_back(term.size());
  // Trigrams spread over the whole term, each once: any of them narrows the
  // rows, and a few dozen cost more to look up than they narrow.
  constexpr size_t kMaxTrigrams = 12;
  const size_t count = n - 2;
  std::set<std::string> seen;
  std::string out;
  for (size_t k = 0; k < std::min(count, kMaxTrigrams); ++k) {
    const size_t i = count <= kMaxTrigrams ? k : k * (count - 1) / (kMaxTrigrams - 1);
    std::string tri(term.substr(starts[i], starts[i + 3] - starts[i]));
    if (!seen.insert(tri).second) continue;
    if (!out.empty()) out += " AND ";
    out += '"';
    for (char c : tri) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

namespace {

// How a LIKE search narrows the entries it tests (SQLite); none: it walks
// every entry.
struct Narrowing {
  enum Kind { kNone, kTrigrams, kWords } kind = kNone;
  std::string match;       // the trigram or word table's match; words: "" when no word holds the term
  int64_t generation = 0;  // words: the copy's generation
};

// The LIKE test of the searched columns; each of its six arguments is the
// pattern. The long text last: compared only when no short field matches.
std::string LikeCondition() {
  return "(e.title LIKE ? ESCAPE '!' OR e.summary LIKE ? ESCAPE '!' OR e.tags LIKE ? ESCAPE '!' OR "
         "p.alias LIKE ? ESCAPE '!' OR " +
         LikeIgnoringCaseSQL("p.slug") + " LIKE ? ESCAPE '!' OR e.content_text LIKE ? ESCAPE '!')";
}

const char* const kColumns =
    "e.id, e.title, e.summary, e.url_path, e.entry_date, e.entry_type, p.slug AS project_slug, "
    "p.alias AS project_alias, 'entry' AS result_kind";

// SQLite's (MySQL's: index/search_mysql.cpp).
EntryQuery LikeQuery(const std::string& p, const Narrowing& how, const std::string& q, const std::string& filter) {
  EntryQuery eq;
  const std::string like = SearchLikePattern(q);
  // SQLite: only the entries not yet tokenised (above the tables' mark, or
  // pending), those the trigram or word match finds, or those of a project
  // whose name holds the term, can match; the entries are walked newest
  // first and tested against that set ("+" keeps the walk on the date
  // index), and the LIKE test below still decides, so the rows are those of
  // a scan. The words are those of a copy of the vocabulary: once the
  // tables' generation is not the copy's (a step since), every entry is a
  // candidate. The statement reads one snapshot, generation included.
  if (how.kind != Narrowing::kNone) {
    const std::string mark = p + "entries_tri_mark";
    eq.from_where = " FROM " + p + "entries e JOIN " + p + "projects p ON p.id = e.project_id WHERE (+e.id > (SELECT w FROM " +
                    mark + ") OR +e.id IN (SELECT cid FROM (";
    if (!how.match.empty()) {
      const std::string table = p + (how.kind == Narrowing::kWords ? "entries_words" : "entries_tri");
      eq.from_where += "SELECT rowid AS cid FROM " + table + " WHERE " + table + " MATCH ? UNION ";
      eq.args.push_back(how.match);
    }
    eq.from_where += "SELECT id AS cid FROM " + p + "entries_tri_pending UNION SELECT id FROM " + p +
                     "entries WHERE project_id IN (SELECT id FROM " + p +
                     "projects WHERE alias LIKE ? ESCAPE '!' OR slug LIKE ? ESCAPE '!')";
    eq.args.push_back(like);
    eq.args.push_back(like);
    if (how.kind == Narrowing::kWords) {
      // Tested once, not per entry.
      eq.from_where += " UNION SELECT id FROM " + p + "entries WHERE (SELECT g FROM " + mark + ") <> ?";
      eq.args.push_back(how.generation);
    }
    eq.from_where += ") c)) AND";
  } else {
    eq.from_where = " FROM " + p + "entries e JOIN " + p + "projects p ON p.id = e.project_id WHERE";
  }
  eq.from_where += " e.status = 1 AND e.entry_type = 'update' AND p.visible = 1";
  if (!filter.empty()) {
    eq.from_where += " AND p.slug = ?";
    eq.args.push_back(filter);
  }
  eq.from_where += " AND " + LikeCondition();
  for (int i = 0; i < 6; ++i) eq.args.push_back(like);
  return eq;
}

// Each failure is said once, not per search (a table gone fails them all).
void LogNarrowingFailed(const Error& err) {
  static std::mutex mu;
  static std::string last;
  std::lock_guard lock(mu);
  if (err.message() == last) return;
  last = err.message();
  Logf("[search] narrowed search failed, scanning instead: {}", last);
}

// One page of entries and how many the query finds, counted up to one
// past the last entry any page reaches (`reachable`): the pages never
// show more, so a larger total is not counted but capped.
struct EntryPage {
  bool ok = false;
  Error err;  // the query failed (ok is false)
  Rows rows;
  int64_t total = 0;
  bool capped = false;  // more than `reachable` entries match; total = reachable
};

// The page of the entries found newest first (at most one row past the
// window): the page and the bounded total at once.
EntryPage CutPage(Result<Rows> rows, int64_t limit, int64_t offset, int64_t reachable) {
  EntryPage page;
  if (!rows.ok()) {
    page.err = rows.err;
    return page;
  }
  const int64_t found = static_cast<int64_t>(rows.value.size());
  page.ok = true;
  page.capped = found > reachable;
  page.total = std::min(found, reachable);
  for (int64_t i = offset; i < std::min(offset + limit, page.total); ++i)
    page.rows.push_back(std::move(rows.value[static_cast<size_t>(i)]));
  return page;
}

// One walk over the entries newest first, stopped one row past the window.
EntryPage PageOfEntries(Queryer& db, const EntryQuery& eq, int64_t limit, int64_t offset, int64_t reachable) {
  Args args = eq.args;
  args.emplace_back(reachable + 1);
  return CutPage(db.GetAllPrepared(fmt::format("SELECT {}{} ORDER BY e.entry_date DESC, e.id DESC LIMIT ?", kColumns,
                                               eq.from_where),
                                   args),
                 limit, offset, reachable);
}

// Said for every search that ran out of time: each is a visitor answered without entries.
void LogSearchTimedOut(const Error& err) {
  Logf("[search] a search ran past its time budget and answered without entries: {}", err.message());
}

// Said for every search stopped by its time with the entries it had found:
// the visitor saw those, newest first, and a capped total.
void LogSearchCut(int64_t found) {
  Logf("[search] a search ran past its time budget and answered with the {} entries found before it", found);
}

#ifdef LUMERET_TEST_HOOKS
// A search for the term in LUMERET_TEST_SLOW_SEARCH first runs a statement
// that sleeps past the budget; for LUMERET_TEST_SLOW_SEARCH_UNBUDGETED, one
// without a budget that outlasts the connection's read time-out.
Error SlowSearchForTest(Queryer& q, const std::string& term, const SearchBudget& budget) {
  const char* slow = std::getenv("LUMERET_TEST_SLOW_SEARCH");
  if (slow && term == slow) return q.GetOnePrepared(budget.Wrap("SELECT SLEEP(30)")).err;
  const char* raw = std::getenv("LUMERET_TEST_SLOW_SEARCH_UNBUDGETED");
  if (raw && term == raw) return q.GetOnePrepared("SELECT SLEEP(8)").err;
  return Error();
}
#endif

// MySQL: every statement of a search on one connection, in one snapshot.
Error BeginSearchSnapshot(Connection& c) {
  if (Error err = c.Exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ")) return err;
  return c.Exec("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
}

}  // namespace

bool searchTermLooksLikeProduct(Queryer& db, const std::string& p, std::string_view term, std::string_view project) {
  if (utf8::TrimSpace(term).empty()) return false;
  auto rows = QueryMatchingProjects(db, p, utf8::TrimSpace(term), NormalizeSearchProjectSlug(project), 1);
  return rows.ok() && !rows.value.empty();
}

Rows searchMatchingProjects(Queryer& db, const std::string& p, std::string_view term, std::string_view project,
                            int limit) {
  if (utf8::TrimSpace(term).empty() || limit <= 0) return {};
  auto rows = QueryMatchingProjects(db, p, utf8::TrimSpace(term), NormalizeSearchProjectSlug(project), limit);
  if (!rows.ok()) return {};
  return ProjectRowsFrom(rows.value);
}

void enrichSearchEntryRow(Row& row) {
  row["entry_date_display"] = FormatEntryDate(ToInt64(row, "entry_date"));
  std::string url_path = ToString(row, "url_path");
  if (StartsWith(url_path, "/")) url_path.erase(0, 1);
  row["url"] = "/" + url_path;
  row["description"] = ToString(row, "summary");
  if (ToString(row, "project_alias").empty()) row["project_alias"] = ToString(row, "project_slug");
  if (ToString(row, "result_kind").empty()) row["result_kind"] = "entry";
}

SearchResults SearchEntries(std::string_view query, int page, int page_size, std::string_view project) {
  SearchResults res;
  const std::string q = utf8::TrimSpace(query);
  if (q.empty() || page < 1) return res;
  page = std::min(page, kSearchMaxPage);
  const std::string filter = NormalizeSearchProjectSlug(project);
  DatabasePtr db = GetDB();
  if (!db) {
    res.err = Error("database not open", Error::kUnavailable);
    return res;
  }
  const int64_t size = page_size < 1 ? kSearchDefaultPageSize : std::min(page_size, kSearchMaxPageSize);
  const std::string p = db->Prefix();
  const bool mysql = IsMySQL();

  // MySQL: one connection, one snapshot and one time budget for the
  // search's statements.
  std::unique_ptr<Connection> conn;
  Queryer* on = mysql ? nullptr : db.get();
  SearchBudget budget;
  if (mysql) {
    // Once more on another connection when the first one was found gone
    // (the server dropped it while it sat idle).
    for (int attempt = 0; attempt < 2 && !on; ++attempt) {
      auto c = db->Acquire();
      if (!c.ok()) {
        res.err = c.err;
        return res;
      }
      Error err = BeginSearchSnapshot(*c.value);
      if (err && (attempt == 1 || !err.Is(Error::kUnavailable))) {
        res.err = err;
        return res;
      }
      if (!err) {
        conn = std::move(c.value);
        on = conn.get();
      }
    }
  }
  // Past the budget: the projects found (if any), no entries, and a total
  // flagged as capped; the connection and the server are fine.
  auto timed_out = [&](const Error& err, Rows shown, int64_t projects) {
    LogSearchTimedOut(err);
    res.rows = std::move(shown);
    res.total = projects;
    res.total_capped = true;
    res.cut = true;
    return res;
  };
#ifdef LUMERET_TEST_HOOKS
  if (mysql) {
    if (Error err = SlowSearchForTest(*on, q, budget)) {
      if (err.Is(Error::kTimedOut)) return timed_out(err, {}, 0);
      res.err = err;
      return res;
    }
  }
#endif

  // One list: the matching projects, then the entries; a page is a window
  // of it, so project rows never push entries out of reach.
  Rows projects;
  bool names_project = false;
  auto raw = QueryMatchingProjects(*on, p, q, filter, kSearchMaxProjects, mysql ? &budget : nullptr);
  if (!raw.ok()) {
    if (raw.err.Is(Error::kTimedOut)) return timed_out(raw.err, {}, 0);
    res.err = raw.err;
    return res;
  }
  names_project = !raw.value.empty();
  projects = ProjectRowsFrom(raw.value);
  const int64_t k = static_cast<int64_t>(projects.size());
  const int64_t start = size * (page - 1);
  const int64_t end = start + size;
  const int64_t entry_offset = std::max<int64_t>(0, start - k);
  const int64_t entry_limit = end - std::max(start, k);

  // Entries past the last page are never shown, so they are not counted.
  const int64_t reachable = size * kSearchMaxPage - k;
  EntryPage entries;
  if (mysql) {
    MySQLEntrySearch s;
    s.prefix = p;
    s.term = q;
    s.filter = filter;
    s.columns = kColumns;
    s.like = LikeCondition();
    s.like_args.assign(6, SearchLikePattern(q));
    s.reachable = reachable;
    s.offset = entry_offset;
    s.limit = entry_limit;
    s.full_text = !names_project;
    s.narrow = TrigramOn();
    auto found = FindEntriesMySQL(*conn, s, budget);
    const bool cut = found.ok() && found.value.cut, counted = found.ok() && !found.value.capped;
    entries = CutPage(found.ok() ? Result<Rows>(std::move(found.value.rows)) : Result<Rows>(found.err), entry_limit,
                      entry_offset, reachable);
    if (!entries.err) (void)conn->Exec("COMMIT");
    if (cut) LogSearchCut(entries.total);
    if (cut || !counted) entries.capped = true;
    res.cut = cut;
  } else {
    // The full-text result stands when it found anything; a failed query
    // (a full-text syntax error, say) or no match falls back to LIKE.
    if (!names_project) {
      entries = PageOfEntries(*db, FullTextQuery(p, q, filter), entry_limit, entry_offset, reachable);
      if (entries.total == 0) entries.ok = false;
    }
    if (!entries.ok) {
      // The words holding the term narrow best; failing them (a term of
      // other characters, too common, no copy of the words) its trigrams.
      // Without the tables (a database the schema step never saw) the
      // search scans instead.
      Narrowing how;
      if (TrigramOn()) {
        if (auto words = SearchWordsHolding(q)) {
          how = {Narrowing::kWords, std::move(words->match), words->generation};
        } else if (std::string tri = SearchTrigramMatch(q); !tri.empty()) {
          how = {Narrowing::kTrigrams, std::move(tri), 0};
        }
      }
      entries = PageOfEntries(*db, LikeQuery(p, how, q, filter), entry_limit, entry_offset, reachable);
      if (entries.err && how.kind != Narrowing::kNone) {
        LogNarrowingFailed(entries.err);
        entries = PageOfEntries(*db, LikeQuery(p, Narrowing{}, q, filter), entry_limit, entry_offset, reachable);
      }
    }
  }
  if (entries.err) {
    res.err = entries.err;
    return res;
  }

  SortChangelogEntriesDesc(entries.rows);
  for (Row& r : entries.rows) enrichSearchEntryRow(r);
  for (int64_t i = start; i < std::min(end, k); ++i) res.rows.push_back(std::move(projects[static_cast<size_t>(i)]));
  for (Row& r : entries.rows) res.rows.push_back(std::move(r));
  res.total = entries.total + k;
  res.total_capped = entries.capped;
  return res;
}

}  // namespace lm
