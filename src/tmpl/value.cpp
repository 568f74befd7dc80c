// Trusted values and the printed form of values.
#include <charconv>
#include <cmath>
#include <cstring>

#include "tmpl/internal.h"

namespace lm::tmpl {

namespace {

// Binary subtypes of the trusted kinds. JSON text never yields a binary
// value; a binary value from elsewhere must also carry one of these.
constexpr uint64_t kSubtypeBase = 0x6C6D746D706C0000ULL;  // "lmtmpl"

// The kind travels in the subtype as an offset from the base: kHTML is base + 1, kURL is base + 4.
// TrustOf reverses this, so reordering Trust changes what the numbers mean. The bytes are copied,
// and `text` need not outlive the call.
Json MakeTrusted(Trust kind, std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  return Json::binary(std::vector<uint8_t>(bytes, bytes + text.size()), kSubtypeBase + static_cast<uint64_t>(kind));
}

// Lies above the range TrustOf accepts, base + 1 to base + 4, so a borrowed value is never taken
// for one of the trusted kinds.
constexpr uint64_t kBorrowedSubtype = kSubtypeBase + 0x100;

}  // namespace

// Stores the address of `v` as raw bytes, eight of them on a 64-bit platform. Nothing is owned or
// counted, and copying the result copies only the address.
Json Borrowed(const Json& v) {
  const Json* p = &v;
  std::vector<uint8_t> bytes(sizeof p);
  std::memcpy(bytes.data(), &p, sizeof p);
  return Json::binary(std::move(bytes), kBorrowedSubtype);
}

// Gives null for every value not made by Borrowed. Subtype and size are both checked before the
// bytes are read as an address.
const Json* BorrowedTarget(const Json& v) {
  if (!v.is_binary()) return nullptr;
  const auto& bin = v.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kBorrowedSubtype || bin.size() != sizeof(const Json*)) return nullptr;
  const Json* p;
  // The buffer holds bytes, not a pointer object, so the address is copied out rather than read
  // through a cast.
  std::memcpy(&p, bin.data(), sizeof p);
  return p;
}

// Follows one step only: if the target is itself borrowed, that inner value is returned. For an
// ordinary value the result refers to the argument, so it must not be kept longer than the
// argument lives.
const Json& Lent(const Json& v) {
  const Json* p = BorrowedTarget(v);
  return p ? *p : v;
}

// One shared null, created on first use, for code that has to return a reference but has no value
// to refer to.
const Json& NullJson() {
  static const Json kNull;
  return kNull;
}

Json TrustedHTML(std::string_view text) { return MakeTrusted(Trust::kHTML, text); }
Json TrustedJS(std::string_view text) { return MakeTrusted(Trust::kJS, text); }
Json TrustedCSS(std::string_view text) { return MakeTrusted(Trust::kCSS, text); }
Json TrustedURL(std::string_view text) { return MakeTrusted(Trust::kURL, text); }

Trust TrustOf(const Json& v) {
  if (!v.is_binary()) return Trust::kNone;
  const auto& bin = v.get_binary();
  if (!bin.has_subtype()) return Trust::kNone;
  uint64_t st = bin.subtype();
  // Base + 0 would be kNone and is refused, as is everything past kURL, the last kind. A kind
  // added after kURL needs this upper bound moved.
  if (st < kSubtypeBase + 1 || st > kSubtypeBase + static_cast<uint64_t>(Trust::kURL)) return Trust::kNone;
  return static_cast<Trust>(st - kSubtypeBase);
}

bool IsTrusted(const Json& v) { return TrustOf(v) != Trust::kNone; }

std::string TrustedText(const Json& v) {
  std::string_view t;
  if (TextOf(v, &t)) return std::string(t);
  return std::string();
}

// The view points into `v` and holds only while `v` lives unchanged. When the result is false,
// *out is not written.
bool TextOf(const Json& v, std::string_view* out) {
  if (v.is_string()) {
    *out = v.get_ref<const std::string&>();
    return true;
  }
  if (TrustOf(v) != Trust::kNone) {
    const auto& bin = v.get_binary();
    *out = std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size());
    return true;
  }
  return false;
}

// Zero, null and empty values are false. Only the length of a string counts, so "0" and "false"
// are true, and NaN is true because it differs from 0.
bool Truth(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::binary: {
      // Asked first because the stored address is never empty: without this, a borrowed empty
      // array would count as true.
      const Json* lent = BorrowedTarget(v);
      return lent ? Truth(*lent) : !v.get_binary().empty();
    }
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
  }
  return false;
}

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "nil";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "string";
    // A borrowed value is not followed here and reads as "binary"; pass it through Lent first to
    // name the type it stands for.
    case Json::value_t::binary: return IsTrusted(v) ? "trusted text" : "binary";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
  }
  return "value";
}

namespace {

void PrintRec(std::string& out, const Json& v, int depth) {
  char buf[64];
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: {
      // to_chars ignores the locale and writes no terminator, so r.ptr marks the end. The longest
      // 64-bit integer takes 20 characters, well within the buffer.
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case Json::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // NaN and the infinities are spelled out here because to_chars would write its own forms,
      // such as "nan" and "inf".
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "+Inf" : "-Inf";
      } else {
        // Without a precision this gives the shortest digits that read back as the same number:
        // 0.1 prints as "0.1" and 1.0 as "1".
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, r.ptr);
      }
      break;
    }
    case Json::value_t::string: out += v.get_ref<const std::string&>(); break;
    case Json::value_t::binary: {
      std::string_view t;
      // Tested before TextOf, which does not recognise a borrowed value. Binary data that is
      // neither borrowed nor of a trusted kind prints nothing.
      if (const Json* lent = BorrowedTarget(v)) {
        PrintRec(out, *lent, depth + 1);
      } else if (TextOf(v, &t)) {
        out += t;
      }
      break;
    }
    case Json::value_t::array: {
      // The outermost value has depth 0, so 101 nested levels print and a deeper array or object
      // adds nothing, not even its brackets.
      if (depth > 100) break;
      out += '[';
      // Null elements print as nothing but keep their separator: [1,"a",null] becomes "[1 a ]".
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        PrintRec(out, e, depth + 1);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (depth > 100) break;
      // ordered_json keeps insertion order, so pointers to the members are sorted by key, without
      // copying the values: {"b":1,"a":2} prints as "map[a:2 b:1]".
      std::vector<const std::pair<const std::string, Json>*> items;
      for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
      std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += "map[";
      bool first = true;
      for (auto* kv : items) {
        if (!first) out += ' ';
        first = false;
        out += kv->first;
        out += ':';
        PrintRec(out, kv->second, depth + 1);
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

void PrintTo(std::string& out, const Json& v) { PrintRec(out, v, 0); }

}  // namespace lm::tmpl
