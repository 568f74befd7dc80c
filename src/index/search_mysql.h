// MariaDB's half of the entry search (index/search.h): every statement
// under what is left of one time budget for the whole answer, the
// full-text match decided from the word tables when it can be, the LIKE
// search narrowed by them (store/entries_trigram.h), and every walk over
// the entries newest first, so that a search stopped by its time answers
// with the newest matches found until then. All of it reads one snapshot,
// so the narrowed rows are exactly those of a scan.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "store/db.h"

namespace lm {

// The time of a search's whole answer on MariaDB, each statement stopped
// by the server when it would run past it.
constexpr std::chrono::milliseconds kMySQLSearchBudget{1000};
// Once the entries of its page (and one more) are found, a search counts
// the rest up to the last reachable page only until this much of its time
// is gone; then it answers with the count so far, marked as capped.
constexpr std::chrono::milliseconds kMySQLCountBudget{40};

class SearchBudget {
 public:
  SearchBudget();  // from now
  // sql under the time left, in tenths of the budget rounded down (few
  // texts, so the driver's cache keeps them).
  std::string Wrap(std::string_view sql) const;
  // sql under the time left and a short time more (60 ms): the page's
  // rows, read also once the search is out of time.
  std::string WrapLast(std::string_view sql) const;
  // kTimedOut once less than a tenth of the budget is left.
  Error Left() const;
  // The search has counted long enough past its page (or has, `ahead`
  // from now).
  bool CountSpent(std::chrono::steady_clock::duration ahead = {}) const;

 private:
  std::chrono::steady_clock::time_point start_;
};

struct MySQLEntrySearch {
  std::string prefix, term, filter;
  std::string columns;  // the result columns over entries e and projects p
  std::string like;     // the LIKE test over e and p ...
  Args like_args;       // ... and its arguments
  int64_t reachable = 0;
  int64_t offset = 0, limit = 0;  // the found rows read in full: [offset, offset + limit)
  bool full_text = true;  // false: the term names a project (LIKE only)
  bool narrow = true;     // false: the LIKE search walks every entry
};

struct MySQLFound {
  // Newest first, at most reachable + 1; those of the window carry
  // `columns`, the others only id and entry_date.
  Rows rows;
  // Out of time: rows are the newest matches found until then.
  bool cut = false;
  // The page (and one more) found, the rest counted only until the
  // counting time was spent: more may match.
  bool capped = false;
};

// The entries the search finds. `c` holds the search's snapshot (a
// read-only transaction).
Result<MySQLFound> FindEntriesMySQL(Connection& c, const MySQLEntrySearch& s, const SearchBudget& budget);

#ifdef LUMERET_TEST_HOOKS
// Up to `direct` candidates are listed in the date walk's statement
// (32768), more picked from batches of every entry, `batch` the first and
// doubling (2048; otherwise the first is sized to the page); 0 picks from
// batches in every search, and a full-text walk then reads every entry it
// needs.
void SetMySQLSearchWalkForTest(size_t direct, int64_t batch);
// The search's time and its counting time (kMySQLSearchBudget,
// kMySQLCountBudget).
void SetMySQLSearchBudgetForTest(std::chrono::milliseconds budget, std::chrono::milliseconds count);
#endif

}  // namespace lm
