/*
 * Orders changelog entries by building one key per row, sorting row positions by those keys, then
 * moving the rows into that order. DescOrder does this once for both row containers and reaches
 * their columns through a small accessor. A row's version text is extracted and parsed only when
 * its date occurs more than once. CompareSemVer uses the same parsing and comparison as the sort,
 * so both agree on which version is higher.
 */
#include "index/changelog_order.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <unordered_map>

#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool WordByte(char c) { return Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

}  // namespace

// The first match of (?i)\bv?(\d+(?:\.\d+){0,3})\b (word boundaries of
// ASCII word bytes), found by hand: pages order many titles.
std::string ExtractSemVer(std::string_view text) {
  const std::string t = utf8::TrimSpace(text);
  const size_t n = t.size();
  auto run = [&](size_t i) {
    while (i < n && Digit(t[i])) ++i;
    return i;
  };
  auto boundary = [&](size_t e) { return e == n || !WordByte(t[e]); };
  for (size_t s = 0; s < n; ++s) {
    // A start inside a word is no boundary: "rev2" yields nothing, neither at "v" nor at "2".
    if (s > 0 && WordByte(t[s - 1])) continue;
    size_t a = s;
    // The prefix is stepped over only when a digit follows, so a word such as "very" does not
    // count as a version.
    if ((t[a] == 'v' || t[a] == 'V') && a + 1 < n && Digit(t[a + 1])) ++a;
    if (!Digit(t[a])) continue;
    // The ends after the number and after each of up to three ".digits".
    size_t ends[4] = {run(a)};
    int k = 0;
    while (k < 3 && ends[k] + 1 < n && t[ends[k]] == '.' && Digit(t[ends[k] + 1])) {
      ends[k + 1] = run(ends[k] + 1);
      ++k;
    }
    // A word byte after the last part: one part fewer ends before a ".".
    if (boundary(ends[k])) return t.substr(a, ends[k] - a);
    // For "1.2.3b" the end after "3" is no boundary, so the text up to the previous part, "1.2",
    // is returned. With a single number, as in "2nd", there is nothing to fall back to and the
    // scan moves on.
    if (k > 0) return t.substr(a, ends[k - 1] - a);
  }
  return "";
}

std::string ExtractEntrySemVer(std::string_view title, std::string_view tags) {
  std::string v = ExtractSemVer(title);
  return v.empty() ? ExtractSemVer(tags) : v;
}

std::vector<int64_t> semVerParts(std::string_view version) {
  std::string s = utf8::TrimSpace(version);
  if (StartsWith(s, "v")) s.erase(0, 1);
  if (StartsWith(s, "V")) s.erase(0, 1);
  if (s.empty()) return {0};
  // Everything from the first "-" or "+" is dropped, so "v1.2.0-rc1" becomes {1, 2, 0} and
  // compares equal to "1.2.0".
  size_t cut = s.find_first_of("-+");
  if (cut != std::string::npos) s.resize(cut);
  std::vector<int64_t> parts;
  // A piece that does not parse counts as 0 and keeps its place, so the parts after it are still
  // compared at their own positions.
  for (const std::string& piece : Split(s, ".")) parts.push_back(ParseInt64(piece).value_or(0));
  return parts;
}

namespace {

struct Version {
  bool empty = true;
  std::vector<int64_t> parts;
};

Version ReadVersion(std::string_view text) {
  Version v;
  v.parts = semVerParts(text);
  // The parts alone cannot tell blank text from "0", since both give {0}. The flag is set only for
  // blank text, which places "0" above no version.
  v.empty = TrimView(text).empty() && v.parts.size() == 1 && v.parts[0] == 0;
  return v;
}

int CompareVersions(const Version& a, const Version& b) {
  if (a.empty) return b.empty ? 0 : -1;
  if (b.empty) return 1;
  size_t n = std::max(a.parts.size(), b.parts.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing parts read as 0, and parts compare as numbers: 1.10 is above 1.9.
    int64_t x = i < a.parts.size() ? a.parts[i] : 0;
    int64_t y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

int CompareSemVer(std::string_view a, std::string_view b) { return CompareVersions(ReadVersion(a), ReadVersion(b)); }

namespace {

// The columns the order reads, in the order DescOrder asks for them.
const std::string kOrderColumns[] = {"entry_date", "id", "title", "tags"};

// The changelog order of n rows; field(i, k) reads row i's column
// kOrderColumns[k].
template <typename Field>
std::vector<size_t> DescOrder(size_t n, Field field) {
  struct Key {
    int64_t date;
    Version version;
    int64_t id;
  };
  std::vector<Key> keys;
  keys.reserve(n);
  std::unordered_map<int64_t, int> per_date;
  for (size_t i = 0; i < n; ++i) {
    // The version starts out empty. Rows with a date of their own keep it so, because the
    // comparison is decided by the date before it looks at versions.
    keys.push_back({ToInt64(field(i, 0)), Version{}, ToInt64(field(i, 1))});
    ++per_date[keys.back().date];
  }
  // Versions only order entries of one date.
  for (size_t i = 0; i < n; ++i)
    if (per_date[keys[i].date] > 1)
      keys[i].version = ReadVersion(ExtractEntrySemVer(ToString(field(i, 2)), ToString(field(i, 3))));
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Full ties keep their input order because the sort is stable. Positions are sorted instead of
  // rows, so the keys stay where they are and can be looked up by position.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const Key& a = keys[x];
    const Key& b = keys[y];
    if (a.date != b.date) return a.date > b.date;
    int c = CompareVersions(a.version, b.version);
    if (c != 0) return c > 0;
    return a.id > b.id;
  });
  return order;
}

template <typename List>
void Reorder(List& list, const std::vector<size_t>& order) {
  List sorted;
  sorted.reserve(list.size());
  // Each row is moved from, so the order must name every position exactly once.
  for (size_t i : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

}  // namespace

void SortChangelogEntriesDesc(Rows& rows) {
  if (rows.size() < 2) return;
  static const Value kNone;
  Reorder(rows, DescOrder(rows.size(), [&](size_t i, size_t k) -> const Value& {
            auto it = rows[i].find(kOrderColumns[k]);
            return it == rows[i].end() ? kNone : it->second;
          }));
}

void SortChangelogEntriesDesc(Table& table) {
  if (table.rows.size() < 2) return;
  size_t cols[std::size(kOrderColumns)];
  // Column positions are looked up once per table and not again for each row.
  for (size_t k = 0; k < std::size(kOrderColumns); ++k) cols[k] = table.Column(kOrderColumns[k]);
  Reorder(table.rows, DescOrder(table.rows.size(), [&](size_t i, size_t k) -> const Value& {
            return Table::At(table.rows[i], cols[k]);
          }));
}

}  // namespace lm
