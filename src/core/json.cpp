/*
 * Reads, writes and edits JSON values. Parse strips a byte-order mark, scans the text with
 * CheckLimits, then feeds the parser's events to TreeBuilder, whose frames turn into values as
 * brackets close. Compact and Indent share the recursive Write, which sends strings through
 * AppendString. The editing helpers reach into the ordered object's underlying vector to control
 * its growth, so a reference to a member lasts only until the next growth. The Get functions look
 * members up with Find and report a mismatch through TypeError; the As functions convert loosely
 * and take no error.
 */
#include "core/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "core/strings.h"
#include "core/utf8.h"

namespace lm::json {

void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Ordinary printable ASCII is copied a run at a time.
    size_t j = i;
    while (j < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[j]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': out.append("\\u003c"); break;
        case '>': out.append("\\u003e"); break;
        case '&': out.append("\\u0026"); break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n;
    char32_t cp = utf8::Decode(s, i, &n);
    // A genuine U+FFFD in the text takes three bytes, so a length of 1 marks a byte that could not
    // be decoded. Each such byte becomes one escape and the loop moves on by one; the genuine
    // character is copied as it stands.
    if (cp == utf8::kReplacement && n == 1) {
      out.append("\\ufffd");
    } else if (cp == 0x2028) {
      out.append("\\u2028");
    } else if (cp == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

namespace {

void NewLine(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// An indent of 0 or less means compact: no line breaks and no blank after the colon. Items stand
// at depth + 1 and the closing bracket at depth, so with indent 2 the outermost members start
// after 2 blanks and their closing bracket after none.
void Write(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      out.append(std::to_string(v.get<int64_t>()));
      return;
    // Kept apart from the signed case so that values above the int64 maximum, up to
    // 18446744073709551615, are written whole.
    case Json::value_t::number_unsigned:
      out.append(std::to_string(v.get<uint64_t>()));
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // "-0" would read back as the integer 0: negative zero stays a
      // fraction.
      if (d == 0 && std::signbit(d))
        out.append("-0.0");
      else
        out.append(std::isfinite(d) ? FormatDouble(d) : "null");
      return;
    }
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) NewLine(out, indent, depth + 1);
        Write(out, item, indent, depth + 1);
      }
      if (indent > 0) NewLine(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) NewLine(out, indent, depth + 1);
        AppendString(out, it.key());
        out.push_back(':');
        if (indent > 0) out.push_back(' ');
        Write(out, it.value(), indent, depth + 1);
      }
      if (indent > 0) NewLine(out, indent, depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out.append("null");
      return;
  }
}

}  // namespace

std::string Compact(const Json& v) {
  std::string out;
  Write(out, v, 0, 0);
  return out;
}

std::string Indent(const Json& v, int indent) {
  std::string out;
  Write(out, v, indent, 0);
  return out;
}

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One pass over the bytes that follows only strings and brackets: the
// nesting depth and the number of values the text would make. A text past
// either limit is refused here, before the reader builds anything. A text
// that is not JSON may be counted loosely; the reader refuses it anyway.
Error CheckLimits(std::string_view text, const ParseLimits& limits) {
  // The first value inside a bracket is counted at its first character, each later one at its
  // comma. For [1,2] that makes 1 for the array, 1 for its first element and 1 for the comma, so
  // 3. An empty array counts only itself, since a closing bracket is not taken for a value.
  size_t depth = 0, values = 0;
  bool fresh = true;  // at the top, or just inside a bracket: the next value is the first
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (Blank(c)) continue;
    if (fresh && c != ']' && c != '}') ++values;
    fresh = false;
    switch (c) {
      // Commas and brackets inside a string must not count. A backslash skips the next character,
      // so an escaped quote does not end the string; an unclosed string runs past the end, which
      // stops both loops.
      case '"':
        // A key or a string value; the key was counted as its member.
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        break;
      case '[':
      case '{':
        if (++depth > limits.max_depth)
          return Error("json: nested deeper than " + std::to_string(limits.max_depth) + " levels");
        fresh = true;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth around.
        if (depth > 0) --depth;
        break;
      case ',':
        ++values;
        break;
      default:
        break;
    }
    if (values > limits.max_values) return Error("json: more than " + std::to_string(limits.max_values) + " values");
  }
  return Error();
}

// Builds the tree from the reader's events. Members wait in a plain vector
// until their object closes and then move into it at once: an ordered
// object grown member by member copies its earlier members, values and
// all, whenever it grows.
class TreeBuilder {
 public:
  // The public methods down to parse_error are the ones nlohmann's SAX parser calls; returning
  // false stops the parse. The limits are held by reference and have to outlive the builder.
  explicit TreeBuilder(const ParseLimits& limits) : limits_(limits) {}

  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return Put(Json(v)); }
  bool string(std::string& v) { return Put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return Fail("json: binary value"); }
  bool start_object(std::size_t) { return Open(true); }
  // The key waits in the object's frame until its value arrives. If that value is a container, its
  // events work on frames pushed above, and the key is still here when it closes.
  bool key(std::string& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann messages begin with a bracketed exception name; only the text after it is kept.
    std::string msg = e.what();
    size_t pos = msg.find("] ");
    return Fail(pos == std::string::npos ? msg : msg.substr(pos + 2));
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object = false;
    Json array;
    std::vector<std::pair<std::string, Json>> members;
    std::string key;
  };

  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Places a finished value: as the root when no bracket is open, else in the innermost frame.
  // Containers come through here when they close, so [1,2] counts its two elements and then the
  // array, the same 3 as in CheckLimits.
  bool Put(Json v) {
    if (++values_ > limits_.max_values) return Fail("json: more than " + std::to_string(limits_.max_values) + " values");
    if (frames_.empty()) {
      root_ = std::move(v);
    } else if (Frame& f = frames_.back(); f.object) {
      f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
      f.array.get_ref<Json::array_t&>().push_back(std::move(v));
    }
    return true;
  }

  bool Open(bool object) {
    if (frames_.size() >= limits_.max_depth)
      return Fail("json: nested deeper than " + std::to_string(limits_.max_depth) + " levels");
    Frame f;
    f.object = object;
    if (!object) f.array = Json::array();
    frames_.push_back(std::move(f));
    return true;
  }

  bool Close() {
    // The frame is popped first so that Put sees the parent; otherwise the container would be
    // stored into its own frame.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (!f.object) return Put(std::move(f.array));
    Json obj = Json::object();
    auto& map = obj.get_ref<Json::object_t&>();
    // The ordered object is a vector of pairs underneath. Appending to it directly avoids the key
    // search its own insertion makes, so duplicates have to be found here.
    auto& items = static_cast<Json::object_t::Container&>(map);
    // Reserved whole, so the keys stay where they are while indexed.
    items.reserve(f.members.size());
    std::unordered_map<std::string_view, size_t> index;
    for (auto& [k, v] : f.members) {
      size_t at = items.size();
      // Up to 16 members a plain scan finds a repeated key; larger objects use the hash index to
      // avoid comparing every pair. For a:1, b:2, a:3 the third member finds a at place 0 and
      // replaces its value, giving a:3, b:2.
      if (f.members.size() <= 16) {
        for (size_t i = 0; i < items.size(); ++i)
          if (items[i].first == k) at = i;
      } else if (auto it = index.find(k); it != index.end()) {
        at = it->second;
      }
      if (at < items.size()) {
        items[at].second = std::move(v);
        continue;
      }
      items.emplace_back(std::move(k), std::move(v));
      // The index views the stored key, because k has been moved from and goes away with the
      // frame.
      if (f.members.size() > 16) index.emplace(items.back().first, at);
    }
    return Put(std::move(obj));
  }

  const ParseLimits& limits_;
  std::vector<Frame> frames_;
  Json root_;
  size_t values_ = 0;
  std::string error_;
};

}  // namespace

Result<Json> Parse(std::string_view text, const ParseLimits& limits) {
  if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  if (Error e = CheckLimits(text, limits)) return e;
  TreeBuilder tree(limits);
  if (!Json::sax_parse(text.begin(), text.end(), &tree)) return Error(tree.error().empty() ? "invalid JSON" : tree.error());
  // root() returns a reference, so without the move the whole tree would be copied.
  return std::move(tree.root());
}

void SortKeys(Json& obj) {
  if (!obj.is_object()) return;
  std::vector<std::pair<std::string, Json>> items;
  // Values are moved out, leaving nulls behind until obj is replaced at the end. Keys compare by
  // bytes, so "Z" sorts before "a".
  for (auto it = obj.begin(); it != obj.end(); ++it) items.emplace_back(it.key(), std::move(it.value()));
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::object();
  for (auto& [k, v] : items) sorted[k] = std::move(v);
  obj = std::move(sorted);
}

namespace {
using Members = Json::object_t::Container;

// A vector of members grows by copying them (a pair with a const key
// cannot be moved), nested values and all: the values are moved over to a
// larger vector instead, only the keys copied.
void GrowMembers(Members& members, size_t capacity) {
  if (members.empty()) return members.reserve(capacity);
  Members fresh;
  fresh.reserve(capacity);
  for (auto& kv : members) fresh.emplace_back(kv.first, std::move(kv.second));
  members.swap(fresh);
}

// Room for one more member, doubling.
void RoomForOne(Members& members) {
  // Starting from empty, the capacity runs 8, 16, 32, so a long run of appends seldom has to move
  // anything.
  if (members.size() == members.capacity()) GrowMembers(members, std::max<size_t>(8, members.size() * 2));
}
}  // namespace

void AppendNew(Json& obj, std::string key, Json value) {
  if (obj.is_null()) obj = Json::object();
  // get_ref throws when obj is neither null nor an object. A key already present would be stored
  // twice, and lookups would reach only the first.
  auto& members = static_cast<Members&>(obj.get_ref<Json::object_t&>());
  RoomForOne(members);
  members.emplace_back(std::move(key), std::move(value));
}

void ReserveMembers(Json& obj, size_t n) {
  if (obj.is_null()) obj = Json::object();
  auto& members = static_cast<Members&>(obj.get_ref<Json::object_t&>());
  // With 3 members, a capacity of 8 and n = 10, the 5 free places are too few and the capacity
  // grows to 13; with n = 5 nothing moves.
  if (members.capacity() - members.size() < n) GrowMembers(members, members.size() + n);
}

// Matches the exact spelling only, unlike Find, and a new member starts as null. Adding another
// member may move them all, so don't hold the returned reference across an insertion.
Json& Member(Json& obj, std::string_view key) {
  if (obj.is_null()) obj = Json::object();
  auto& members = static_cast<Members&>(obj.get_ref<Json::object_t&>());
  for (auto& kv : members)
    if (kv.first == key) return kv.second;
  RoomForOne(members);
  return members.emplace_back(std::string(key), nullptr).second;
}

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // Two passes let an exact match win over an earlier one in another case: with ID:1 and id:2,
  // "id" finds 2 while "Id" finds 1. The pointer leads into obj and is good only until obj
  // changes.
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (utf8::EqualFold(i.key(), key)) return &i.value();
  return nullptr;
}

namespace {
void TypeError(Error* err, std::string_view key, const char* want) {
  // The first error is kept, so one err can serve a series of reads and be tested at the end.
  if (err && !*err) *err = Error("json: cannot unmarshal into field " + std::string(key) + " of type " + want);
}
}  // namespace

bool GetString(const Json& obj, std::string_view key, std::string* out, Error* err) {
  const Json* v = Find(obj, key);
  // An explicit null counts as absent, here and in the other Get functions: the result is false
  // with no error.
  if (!v || v->is_null()) return false;
  if (!v->is_string()) {
    TypeError(err, key, "string");
    return false;
  }
  *out = v->get<std::string>();
  return true;
}

bool GetInt(const Json& obj, std::string_view key, int64_t* out, Error* err) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return false;
  if (v->is_number_integer() || v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == std::floor(d)) {
      *out = static_cast<int64_t>(d);
      return true;
    }
  }
  TypeError(err, key, "int64");
  return false;
}

bool GetDouble(const Json& obj, std::string_view key, double* out, Error* err) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return false;
  // Integers count as numbers here, so 3 is read as 3.0.
  if (!v->is_number()) {
    TypeError(err, key, "float64");
    return false;
  }
  *out = v->get<double>();
  return true;
}

bool GetBool(const Json& obj, std::string_view key, bool* out, Error* err) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) {
    TypeError(err, key, "bool");
    return false;
  }
  *out = v->get<bool>();
  return true;
}

bool GetStringList(const Json& obj, std::string_view key, std::vector<std::string>* out, Error* err) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_array()) {
    TypeError(err, key, "[]string");
    return false;
  }
  // Gathered aside so that a bad element in the middle leaves the caller's list untouched. A null
  // element is a type error too.
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) {
      TypeError(err, key, "string");
      return false;
    }
    items.push_back(item.get<std::string>());
  }
  *out = std::move(items);
  return true;
}

std::string AsString(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return FormatDouble(v.get<double>());
  return "";
}

int64_t AsInt(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) return LeadingInt64(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

bool AsBool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  // A number is true unless it is 0, while a string must be one of the four words after trimming
  // and lowering: 2 is true, "2" is false and " Yes " is true.
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = ToLowerASCII(Trim(v.get<std::string>()));
    return s == "1" || s == "true" || s == "on" || s == "yes";
  }
  return false;
}

}  // namespace lm::json
