// The one database interface of the system, implemented alike for SQLite
// and MySQL. SQL is written by callers with "?" placeholders and table names
// built from Prefix(); rows come back as maps of loosely typed values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace lm {

// A loosely typed column value or statement argument: none (NULL), a 64-bit
// integer, a real, text (byte sequences arrive as text) or a boolean.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(int64_t{v}) {}
  Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(bool v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  int64_t int_value() const { return std::get<int64_t>(v_); }
  double real_value() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  bool bool_value() const { return std::get<bool>(v_); }

 private:
  std::variant<std::monostate, int64_t, double, std::string, bool> v_;
};

// Column name -> value; when two result columns share a name the later wins.
using Row = std::map<std::string, Value>;
using Rows = std::vector<Row>;
using Args = std::vector<Value>;

// none -> 0; integers as they are; reals truncated toward zero; text read as
// a leading decimal integer (0 when none or on overflow); booleans 0.
int64_t ToInt64(const Value& v);
// none -> ""; text as it is; numbers in decimal; booleans "true"/"false".
std::string ToString(const Value& v);
int64_t ToInt64(const Row& row, const std::string& column);   // absent -> 0
std::string ToString(const Row& row, const std::string& column);  // absent -> ""
// Rows as JSON for templates and APIs (members in column-name order).
Json ValueToJson(const Value& v);
Json RowToJson(const Row& row);
Json RowsToJson(const Rows& rows);

// A statement prepared once and run many times on one connection.
class Statement {
 public:
  virtual ~Statement() = default;
  virtual Result<Rows> Query(const Args& args) = 0;
  // Runs the statement; `affected` and `last_id` describe its effect.
  virtual Error Exec(const Args& args, int64_t* affected = nullptr, int64_t* last_id = nullptr) = 0;
};

// The operations of a handle, also available on one connection inside a
// transaction.
class Queryer {
 public:
  virtual ~Queryer() = default;
  virtual Error Exec(std::string_view query, const Args& args = {}) = 0;
  virtual Result<Rows> GetAllPrepared(std::string_view query, const Args& args = {}) = 0;
  virtual Result<std::optional<Row>> GetRowPrepared(std::string_view query, const Args& args = {}) = 0;
  virtual Result<std::optional<Value>> GetOnePrepared(std::string_view query, const Args& args = {}) = 0;
  virtual Result<int64_t> InsertPrepared(std::string_view query, const Args& args = {}) = 0;
  virtual Result<int64_t> UpdatePrepared(std::string_view query, const Args& args = {}) = 0;
  virtual Result<int64_t> DeletePrepared(std::string_view query, const Args& args = {}) = 0;
};

// A transaction holding one pooled connection until Commit or Rollback (the
// destructor rolls back what was not committed).
class Transaction : public Queryer {
 public:
  virtual Result<std::unique_ptr<Statement>> Prepare(std::string_view query) = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

enum class DBKind { kSQLite, kMySQL };

class Database : public Queryer {
 public:
  virtual Error Close() = 0;
  virtual std::string Prefix() const = 0;
  virtual DBKind Kind() const = 0;
  // Raw access for multi-statement work: a transaction on one connection.
  virtual Result<std::unique_ptr<Transaction>> Begin() = 0;
};

using DatabasePtr = std::shared_ptr<Database>;

// The live handle (none before start-up opens one or after CloseDB).
DatabasePtr GetDB();

}  // namespace lm
