/*
 * Turns the time since a search began into a server-side limit on each statement it runs. The
 * clock starts at construction, so one object serves one search. Wrap refuses nothing, however
 * late, so Left is asked first; WrapLast is for the final read of the page's rows. CountSpent
 * holds the same clock against a separate budget for counting past the page.
 */
#include "index/search_mysql.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace lm {

namespace {

#ifdef LUMERET_TEST_HOOKS
std::atomic<int64_t> g_budget_ms{kMySQLSearchBudget.count()};
std::atomic<int64_t> g_count_ms{kMySQLCountBudget.count()};
std::chrono::milliseconds Budget() { return std::chrono::milliseconds(g_budget_ms.load()); }
std::chrono::milliseconds CountBudget() { return std::chrono::milliseconds(g_count_ms.load()); }
#else
constexpr std::chrono::milliseconds Budget() { return kMySQLSearchBudget; }
constexpr std::chrono::milliseconds CountBudget() { return kMySQLCountBudget; }
#endif

}  // namespace

#ifdef LUMERET_TEST_HOOKS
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
  // Rounds down: with 1000 ms, 250 spent gives 7 and 901 spent gives 0, so the last part-tenth
  // counts as spent.
  return (budget - spent).count() * 10 / budget.count();
}
}  // namespace

std::string SearchBudget::Wrap(std::string_view sql) const {
  // At least one tenth, since a max_statement_time of 0 means no limit. Whole tenths also keep the
  // texts few, so prepared statements can repeat.
  const int64_t tenths = std::max<int64_t>(TenthsLeft(start_), 1);
  return Head(std::chrono::milliseconds(Budget().count() * tenths / 10)) + std::string(sql);
}

std::string SearchBudget::WrapLast(std::string_view sql) const {
  const int64_t tenths = TenthsLeft(start_);
  // The extra 60 ms let the rows already found be read even when no tenth is left.
  return Head(std::chrono::milliseconds(Budget().count() * tenths / 10 + 60)) + std::string(sql);
}

Error SearchBudget::Left() const {
  if (TenthsLeft(start_) > 0) return Error();
  return Error("search: out of time before its next statement", Error::kTimedOut);
}

bool SearchBudget::CountSpent(std::chrono::steady_clock::duration ahead) const {
  // A statement expected to last `ahead` must end before the counting budget does; zero asks about
  // now.
  return std::chrono::steady_clock::now() + ahead - start_ >= CountBudget();
}

}  // namespace lm
