// The MariaDB search's walk of the shown entries in date order, and what
// the searches that decide matches without MATCH (full-text words, CJK
// words) share with it. Internal to the MariaDB search.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/search_mysql.h"
#include "store/db.h"
#include "store/entries_trigram.h"

namespace lm::mysql_search {

// More words of other than ASCII than this (besides summaries cut short),
// and full-text matches are left to MATCH.
constexpr size_t kMaxOtherWords = 16384;

// The statement of a natural-language full-text match of the term.
extern const std::string kMatch;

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

IdSet SetOf(const std::vector<int64_t>& ids);

// A statement whose text differs each time (it lists ids): prepared for
// this run only, so the driver's cache keeps the statements that repeat.
Result<Rows> Once(Connection& c, const std::string& sql, const Args& args, const SearchBudget& budget);

std::string IdList(const std::vector<int64_t>& ids);

// The pending entries (in order), or none when more entries wait for a
// step than the tables can narrow with.
Result<std::optional<std::vector<int64_t>>> Waiting(Connection& q, const MySQLEntrySearch& s,
                                                     const MySQLWordTables& tables, const SearchBudget& budget);

// The highest id, standing for the number of entries.
Result<int64_t> LastId(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget);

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
                                        int64_t entries, const TestEntries& test, const SearchBudget& budget);

// ---- Matches decided without MATCH (search_mysql_decided.cpp)

Result<std::optional<Walked>> DecidedFullText(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget);

// The term's words (between ASCII spaces), each once, when every one is
// made of CJKLetter alone; none otherwise.
std::optional<std::vector<std::string>> CJKTermWords(std::string_view term);

Result<Walked> DecidedCJKWords(Connection& q, const MySQLEntrySearch& s, const std::vector<std::string>& words,
                               const SearchBudget& budget);

}  // namespace lm::mysql_search
