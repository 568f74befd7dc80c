// The one JSON value type and writer of the system.
//
// Json keeps members in insertion order, so a record written member by
// member comes out in that order; a map is written in ascending key order
// by building it from a sorted container (or calling SortKeys).
//
// The writer escapes "<", ">", "&", U+2028 and U+2029 inside strings (so a
// document can stand inside an HTML script element), replaces invalid UTF-8
// by U+FFFD and never throws.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lm {

using Json = nlohmann::ordered_json;

namespace json {

// Compact text, no trailing newline.
std::string Compact(const Json& v);
// Indented text ("key": value, `indent` spaces a level), no trailing newline.
std::string Indent(const Json& v, int indent);

// Appends s as a JSON string literal, escaped as Compact escapes strings.
void AppendString(std::string& out, std::string_view s);

// What one parse may build. Request bodies and the replies of other
// servers come from outside: a text nested deeper, or holding more values
// (every array element and member value, and the outer value itself), is
// refused before any value is built.
struct ParseLimits {
  size_t max_depth = 64;
  size_t max_values = 100000;
};

// Parses text; a leading UTF-8 byte-order mark counts as absent. Duplicate
// keys: the last value wins, at the place of the first.
Result<Json> Parse(std::string_view text, const ParseLimits& limits = {});

// Sorts the members of an object (not recursive).
void SortKeys(Json& obj);
// Appends a member the object does not hold yet, without looking for it
// (obj[key] searches every member first): for records built member by
// member from distinct names. A null obj becomes an object first.
void AppendNew(Json& obj, std::string key, Json value);
// Room for n more members, so that appending them moves none.
void ReserveMembers(Json& obj, size_t n);
// obj[key], growing the object without copying its values (a null obj
// becomes an object first).
Json& Member(Json& obj, std::string_view key);

// Member lookup by name: an exact match first, else one that matches
// ignoring letter case. nullptr when absent (or obj is not an object).
const Json* Find(const Json& obj, std::string_view key);

// Typed reads of a member (case-insensitive as Find). Each returns false
// and leaves `out` alone when the member is absent; a present member of the
// wrong type is an error when `err` is given.
bool GetString(const Json& obj, std::string_view key, std::string* out, Error* err = nullptr);
bool GetInt(const Json& obj, std::string_view key, int64_t* out, Error* err = nullptr);
bool GetDouble(const Json& obj, std::string_view key, double* out, Error* err = nullptr);
bool GetBool(const Json& obj, std::string_view key, bool* out, Error* err = nullptr);
bool GetStringList(const Json& obj, std::string_view key, std::vector<std::string>* out, Error* err = nullptr);

// Loose reads of a value of any type (for request bodies and rows).
std::string AsString(const Json& v);  // strings as they are, numbers and booleans as text, else ""
int64_t AsInt(const Json& v);         // numbers truncated, numeric strings read, else 0
bool AsBool(const Json& v);           // true, non-zero, "1"/"true"/"on"/"yes"

}  // namespace json
}  // namespace lm
