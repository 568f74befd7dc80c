// Entry search for the public search page and API: full text first (FTS5
// MATCH on SQLite, MATCH ... AGAINST on MySQL), an escaped LIKE search as
// fallback and for terms that name a project, and the matching projects
// before the entries. Only active update entries of visible projects are
// ever found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/db.h"

namespace lm {

constexpr int kSearchMaxPage = 50;
constexpr int kSearchDefaultPageSize = 20;
constexpr int kSearchMaxPageSize = 30;
constexpr int kSearchMaxProjects = 5;

struct SearchResults {
  Error err;  // the database could not answer: rows and total mean nothing
  Rows rows;
  int64_t total = 0;  // entries found plus the matching projects listed
  // More entries match than the last page reaches: total is that window
  // (kSearchMaxPage pages), not the whole count.
  bool total_capped = false;
  // The time budget ran out (MariaDB): the rows and total are those of the
  // entries found before it, newest first, and total_capped is set.
  bool cut = false;
};

// A failed full-text query (a syntax error, say) falls back to LIKE; only
// a failure of the project lookup or of the LIKE search fails the
// search, so "no match" is never a guess. The matching
// projects (at most 5) come first in the result list; paging runs over
// projects then entries, so every entry stays reachable.
SearchResults SearchEntries(std::string_view query, int page, int page_size, std::string_view project);

// The trimmed slug, or "" (no filter) for "", "all", "*" and anything that
// is not ^[a-zA-Z0-9][a-zA-Z0-9_-]{0,63}$.
std::string NormalizeSearchProjectSlug(std::string_view text);

// "%term%" with "%", "_" and the escape character "!" escaped, for
// `LIKE ? ESCAPE '!'`.
std::string SearchLikePattern(std::string_view term);

// The full-text query of a trigram table that every text containing `term`
// matches (ASCII case aside): a few of its trigrams, ANDed. "" when the term
// is shorter than three characters or not valid UTF-8.
std::string SearchTrigramMatch(std::string_view term);

bool searchTermLooksLikeProduct(Queryer& db, const std::string& prefix, std::string_view term,
                                std::string_view project);
Rows searchMatchingProjects(Queryer& db, const std::string& prefix, std::string_view term, std::string_view project,
                            int limit);
void enrichSearchEntryRow(Row& row);

#ifdef LUMERET_TEST_HOOKS
// Off: the LIKE search scans every entry, as without the trigram table.
void SetSearchTrigramForTest(bool on);
#endif

}  // namespace lm
