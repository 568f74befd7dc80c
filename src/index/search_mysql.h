// MariaDB's half of the entry search (index/search.h): every statement
// under a time budget well below the connection's read time-out, the
// full-text match walked newest first when it is common, and the LIKE
// search narrowed by the word tables (store/entries_trigram.h). All of it
// reads one snapshot, so the narrowed rows are exactly those of a scan.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "store/db.h"

namespace lm {

// How long one statement of a search may run on MariaDB (the server stops
// it then), and how long a search goes on starting statements: a search
// ends within about twice this, never near the read time-out.
constexpr std::chrono::milliseconds kMySQLSearchBudget{1000};

class SearchBudget {
 public:
  SearchBudget();
  // sql under the statement budget ("SET STATEMENT max_statement_time=1
  // FOR ..."): the same text every time, so the driver's cache keeps it.
  std::string Wrap(std::string_view sql) const;
  // kTimedOut once the search's time is spent.
  Error Left() const;

 private:
  std::chrono::steady_clock::time_point deadline_;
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

// The entries the search finds, newest first, at most reachable + 1; those
// of the window carry `columns`, the others only id and entry_date. An
// error of kind kTimedOut: the budget ran out.
// `c` holds the search's snapshot (a read-only transaction).
Result<Rows> FindEntriesMySQL(Connection& c, const MySQLEntrySearch& s, const SearchBudget& budget);

#ifdef LUMERET_TEST_HOOKS
// Up to `direct` candidates are listed in the date walk's statement
// (32768), more picked from batches of every entry, `batch` the first and
// doubling (2048; otherwise the first is sized to the page); 0 picks from
// batches in every search, and a full-text walk then reads every entry it
// needs.
void SetMySQLSearchWalkForTest(size_t direct, int64_t batch);
#endif

}  // namespace lm
