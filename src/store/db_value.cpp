/*
 * Turns database cells into integers, strings and JSON, and whole rows into JSON objects. The
 * integer and string conversions report no errors: a missing column gives 0 or an empty string.
 * For a Table, NameOrder works out once which column indexes to emit, and RowToJson then applies
 * that list to a row, moving its text out instead of copying it.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>
#include <utility>

#include "core/strings.h"
#include "store/db.h"

namespace lm {

int64_t ToInt64(const Value& v) {
  if (v.is_int()) return v.int_value();
  if (v.is_real()) {
    double d = v.real_value();
    // NaN fails d != d, and casting a double outside the int64 range is undefined, so both give 0
    // before the cast. The bounds are 2^63 either way and are themselves refused.
    if (d != d || d >= 9.2233720368547758e18 || d <= -9.2233720368547758e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (v.is_text()) {
    // A leading decimal integer after leading spaces; 0 on overflow.
    std::string_view s = v.text();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return 0;
    // For " -12abc", start is 1 and i stops at 4, so "-12" is parsed; "-" or "abc" has already
    // returned 0 for want of digits.
    auto parsed = ParseInt64(s.substr(start, i - start));
    return parsed ? *parsed : 0;
  }
  return 0;
}

std::string ToString(const Value& v) {
  if (v.is_null()) return "";
  if (v.is_text()) return v.text();
  if (v.is_int()) return std::to_string(v.int_value());
  if (v.is_real()) return FormatDouble(v.real_value());
  if (v.is_bool()) return v.bool_value() ? "true" : "false";
  return "";
}

int64_t ToInt64(const Row& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() ? 0 : ToInt64(it->second);
}

std::string ToString(const Row& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() ? "" : ToString(it->second);
}

Json ValueToJson(const Value& v) {
  if (v.is_null()) return nullptr;
  if (v.is_int()) return v.int_value();
  if (v.is_real()) return v.real_value();
  if (v.is_bool()) return v.bool_value();
  return v.text();
}

Json ValueToJson(Value&& v) {
  if (v.is_text()) return v.take_text();
  return ValueToJson(std::as_const(v));
}

size_t Table::Column(std::string_view name) const {
  // Searches from the back so that the last of several equal names wins: with columns {id, name,
  // id}, "id" gives 2.
  for (size_t i = columns.size(); i-- > 0;)
    if (columns[i] == name) return i;
  return std::string_view::npos;
}

const Value& Table::At(const std::vector<Value>& row, size_t column) {
  // Static, so the returned reference stays valid; the npos that Column gives for an unknown name
  // also ends here.
  static const Value kNone;
  return column < row.size() ? row[column] : kNone;
}

std::vector<size_t> Table::NameOrder() const {
  std::vector<size_t> order(columns.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return columns[a] < columns[b]; });
  std::vector<size_t> kept;
  // The stable sort leaves equal names in index order, so keeping the last of each run picks the
  // same column as Column does. {b, a, b} sorts to 1, 0, 2 and keeps 1, 2.
  for (size_t k = 0; k < order.size(); ++k)
    if (k + 1 == order.size() || columns[order[k]] != columns[order[k + 1]]) kept.push_back(order[k]);
  return kept;
}

Json RowToJson(const Table& table, const std::vector<size_t>& order, std::vector<Value>&& row, size_t room_for_more) {
  Json out = Json::object();
  json::ReserveMembers(out, order.size() + room_for_more);
  // Indexes past the end of a short row are skipped, so those members are absent rather than null.
  // The row's cells are moved from and should not be read afterwards.
  for (size_t i : order)
    if (i < row.size()) json::AppendNew(out, table.columns[i], ValueToJson(std::move(row[i])));
  return out;
}

Json RowToJson(const Row& row, size_t room_for_more) {
  Json out = Json::object();
  json::ReserveMembers(out, row.size() + room_for_more);
  for (const auto& [k, v] : row) json::AppendNew(out, k, ValueToJson(v));
  return out;
}

Json RowsToJson(const Rows& rows) {
  Json out = Json::array();
  for (const Row& r : rows) out.push_back(RowToJson(r));
  return out;
}

}  // namespace lm
