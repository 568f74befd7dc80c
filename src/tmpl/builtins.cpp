// The built-in functions.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tmpl/internal.h"

namespace lm::tmpl {

// Turns a JSON number into an index for Index and Slice. Returns false, leaving *out untouched,
// for a value that is not a whole number.
bool IndexOf(const Json& v, int64_t* out) {
  // The unsigned test has to come first, because is_number_integer() also holds for unsigned
  // values. Those above INT64_MAX are clamped to it, so they fail the callers' range checks
  // instead of wrapping to a negative index.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    *out = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A float counts only when it is whole: 2.0 gives 2, 2.5 fails. NaN fails because it differs
    // from itself, infinity fails the size test, and the bound keeps the cast within int64_t.
    if (std::floor(d) != d || std::fabs(d) > 9e15) return false;
    *out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

namespace {

// Leaves the running built-in by exception, so code after a guarded call may rely on the tested
// condition.
[[noreturn]] void Fail(std::string msg) { throw FuncError{std::move(msg)}; }

void WantArgs(const std::vector<Val>& a, size_t n) {
  if (a.size() != n) Fail("wrong number of arguments: want " + std::to_string(n) + ", got " + std::to_string(a.size()));
}

enum class Kind { kNull, kBool, kNum, kStr, kOther };

// Sorts values into the classes by which Equal and Compare decide. Text is whatever TextOf
// accepts; arrays and objects end up as kOther.
Kind KindOf(const Json& v) {
  if (v.is_null()) return Kind::kNull;
  if (v.is_boolean()) return Kind::kBool;
  if (v.is_number()) return Kind::kNum;
  std::string_view t;
  if (TextOf(v, &t)) return Kind::kStr;
  return Kind::kOther;
}

// -1, 0, 1 for numbers of any JSON number type.
int NumCmp(const Json& a, const Json& b) {
  // One float is enough to compare both sides as doubles, so 1 equals 1.0.
  if (a.is_number_float() || b.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // The signs are compared before the values. Read as uint64_t, -1 would come out above 5; once
  // both are known to be non-negative, uint64_t holds either one.
  bool an = a.is_number_integer() && !a.is_number_unsigned() && a.get<int64_t>() < 0;
  bool bn = b.is_number_integer() && !b.is_number_unsigned() && b.get<int64_t>() < 0;
  if (an != bn) return an ? -1 : 1;
  if (an) {
    int64_t x = a.get<int64_t>(), y = b.get<int64_t>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  uint64_t x = a.get<uint64_t>(), y = b.get<uint64_t>();
  return x < y ? -1 : x > y ? 1 : 0;
}

// Values of different kinds are unequal rather than an error, unlike in Compare: 1 and "1" give
// false.
bool Equal(const Json& a, const Json& b) {
  Kind ka = KindOf(a), kb = KindOf(b);
  if (ka != kb) return false;
  switch (ka) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.get<bool>() == b.get<bool>();
    case Kind::kNum: return NumCmp(a, b) == 0;
    case Kind::kStr: {
      std::string_view x, y;
      TextOf(a, &x);
      TextOf(b, &y);
      return x == y;
    }
    case Kind::kOther: return a == b;
  }
  return false;
}

// Gives -1, 0 or 1, from which Lt, Le, Gt and Ge derive their answers. Only two numbers or two
// texts have an order; mixed kinds, nulls and booleans fail. Text compares byte by byte, so "10"
// sorts before "9".
int Compare(const Json& a, const Json& b) {
  Kind ka = KindOf(a), kb = KindOf(b);
  if (ka != kb || (ka != Kind::kNum && ka != Kind::kStr)) {
    Fail(std::string("incompatible types for comparison: ") + TypeName(a) + " and " + TypeName(b));
  }
  if (ka == Kind::kNum) return NumCmp(a, b);
  std::string_view x, y;
  TextOf(a, &x);
  TextOf(b, &y);
  return x < y ? -1 : x > y ? 1 : 0;
}

void Eq(std::vector<Val>& a, Val& out) {
  if (a.size() < 2) Fail("missing argument for comparison");
  bool eq = false;
  // The first argument is tested against the later ones until one matches: eq 3 1 3 is true.
  for (size_t i = 1; i < a.size() && !eq; i++) eq = Equal(a[0].get(), a[i].get());
  out = Val::Make(eq);
}
void Ne(std::vector<Val>& a, Val& out) {
  WantArgs(a, 2);
  out = Val::Make(!Equal(a[0].get(), a[1].get()));
}
void Lt(std::vector<Val>& a, Val& out) {
  WantArgs(a, 2);
  out = Val::Make(Compare(a[0].get(), a[1].get()) < 0);
}
void Le(std::vector<Val>& a, Val& out) {
  WantArgs(a, 2);
  out = Val::Make(Compare(a[0].get(), a[1].get()) <= 0);
}
void Gt(std::vector<Val>& a, Val& out) {
  WantArgs(a, 2);
  out = Val::Make(Compare(a[0].get(), a[1].get()) > 0);
}
void Ge(std::vector<Val>& a, Val& out) {
  WantArgs(a, 2);
  out = Val::Make(Compare(a[0].get(), a[1].get()) >= 0);
}

void Not(std::vector<Val>& a, Val& out) {
  WantArgs(a, 1);
  out = Val::Make(!Truth(a[0].get()));
}

void Len(std::vector<Val>& a, Val& out) {
  WantArgs(a, 1);
  const Json& v = a[0].get();
  std::string_view t;
  // Text counts in bytes, not characters. Null has length 0, while numbers and booleans fail.
  if (TextOf(v, &t)) {
    out = Val::Make(static_cast<int64_t>(t.size()));
  } else if (v.is_structured()) {
    out = Val::Make(static_cast<int64_t>(v.size()));
  } else if (v.is_null()) {
    out = Val::Make(static_cast<int64_t>(0));
  } else {
    Fail(std::string("len of a value of type ") + TypeName(v));
  }
}

void Index(std::vector<Val>& a, Val& out) {
  if (a.empty()) Fail("wrong number of arguments: want at least 1, got 0");
  // Descends one level per argument: index x 1 "a" takes element 1 of x, then that element's
  // member a. Without index arguments the value itself comes back.
  Val cur = a[0];
  for (size_t i = 1; i < a.size(); i++) {
    const Json& c = cur.get();
    const Json& k = a[i].get();
    if (c.is_array()) {
      int64_t idx;
      if (!IndexOf(k, &idx)) Fail(std::string("cannot index an array with a value of type ") + TypeName(k));
      if (idx < 0 || idx >= static_cast<int64_t>(c.size())) Fail("index out of range: " + std::to_string(idx));
      // The result refers to the element instead of copying it, and cur.keep is carried along from
      // the container at each step.
      cur = Val::Ref(&Lent(c[static_cast<size_t>(idx)]), cur.keep);
    } else if (c.is_object()) {
      std::string_view key;
      if (!TextOf(k, &key)) Fail(std::string("cannot index an object with a value of type ") + TypeName(k));
      auto it = c.find(std::string(key));
      // A missing key gives a default Val, whereas an array index out of range is an error.
      cur = it == c.end() ? Val() : Val::Ref(&Lent(*it), cur.keep);
    } else if (c.is_null()) {
      cur = Val();
    } else if (c.is_string()) {
      int64_t idx;
      const std::string& s = c.get_ref<const std::string&>();
      if (!IndexOf(k, &idx)) Fail(std::string("cannot index a string with a value of type ") + TypeName(k));
      if (idx < 0 || idx >= static_cast<int64_t>(s.size())) Fail("index out of range: " + std::to_string(idx));
      // A single byte comes out as a number: index "abc" 1 gives 98. The unsigned char cast keeps
      // bytes from 0x80 up positive.
      cur = Val::Make(static_cast<int64_t>(static_cast<unsigned char>(s[static_cast<size_t>(idx)])));
    } else {
      Fail(std::string("can't index a value of type ") + TypeName(c));
    }
  }
  out = std::move(cur);
}

void Slice(std::vector<Val>& a, Val& out) {
  if (a.empty() || a.size() > 4) Fail("wrong number of arguments: want 1 to 4, got " + std::to_string(a.size()));
  const Json& v = a[0].get();
  std::string_view text;
  bool isText = TextOf(v, &text);
  if (!isText && !v.is_array()) Fail(std::string("can't slice a value of type ") + TypeName(v));
  int64_t len = isText ? static_cast<int64_t>(text.size()) : static_cast<int64_t>(v.size());
  if (isText && a.size() == 4) Fail("cannot 3-index slice a string");
  // The defaults make omitted bounds cover the whole value. For "hello" with 1 and 3, idx becomes
  // {1, 3, 5} and the result is "el".
  int64_t idx[3] = {0, len, len};
  for (size_t i = 1; i < a.size(); i++) {
    if (!IndexOf(a[i].get(), &idx[i - 1])) Fail("slice index is not an integer");
  }
  if (a.size() == 3 || a.size() == 2) idx[2] = len;
  if (idx[0] < 0 || idx[0] > idx[1] || idx[1] > idx[2] || idx[2] > len) Fail("slice index out of range");
  if (isText) {
    out = Val::Make(Json(std::string(text.substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])))));
    return;
  }
  Json arr = Json::array();
  for (int64_t i = idx[0]; i < idx[1]; i++) arr.push_back(v[static_cast<size_t>(i)]);
  out = Val::Make(std::move(arr));
}

bool IsText(const Json& v) {
  std::string_view t;
  return TextOf(v, &t);
}

// Go's Sprint: a space between operands when neither is a string.
std::string Sprint(const std::vector<Val>& a) {
  std::string s;
  for (size_t i = 0; i < a.size(); i++) {
    // Operands 1, 2, "a" and 3 give "1 2a3".
    if (i > 0 && !IsText(a[i].get()) && !IsText(a[i - 1].get())) s += ' ';
    PrintTo(s, a[i].get());
  }
  return s;
}

void Print(std::vector<Val>& a, Val& out) { out = Val::Make(Json(Sprint(a))); }

// Unlike Sprint, this puts a space between operands even when they are text.
void Println(std::vector<Val>& a, Val& out) {
  std::string s;
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0) s += ' ';
    PrintTo(s, a[i].get());
  }
  s += '\n';
  out = Val::Make(Json(std::move(s)));
}

void Printf(std::vector<Val>& a, Val& out) {
  if (a.empty()) Fail("wrong number of arguments: want at least 1, got 0");
  std::string_view f;
  if (!TextOf(a[0].get(), &f)) Fail(std::string("the format must be a string, not ") + TypeName(a[0].get()));
  // The whole vector is passed on, so the operands for the format start at index 1.
  out = Val::Make(Json(Sprintf(f, a)));
}

void URLQuery(std::vector<Val>& a, Val& out) {
  std::string s;
  QueryEscapeTo(s, Sprint(a));
  out = Val::Make(Json(std::move(s)));
}

void HTML(std::vector<Val>& a, Val& out) {
  std::string s;
  HTMLEscapeTo(s, Sprint(a));
  // The result is wrapped by TrustedHTML, while URLQuery and JS return plain strings.
  out = Val::Make(TrustedHTML(s));
}

void JS(std::vector<Val>& a, Val& out) {
  std::string s;
  GoJSEscapeTo(s, Sprint(a));
  out = Val::Make(Json(std::move(s)));
}

// Fills the function slot of "and" and "or", whose entries are marked lazy. It leaves out as it
// was.
void Unused(std::vector<Val>&, Val&) {}

}  // namespace

void RegisterBuiltins(std::vector<FuncEntry>& funcs) {
  struct B {
    const char* name;
    Builtin fn;
    bool lazy;
  };
  static const B kBuiltins[] = {
      {"and", Unused, true}, {"or", Unused, true}, {"not", Not, false},         {"eq", Eq, false},
      {"ne", Ne, false},     {"lt", Lt, false},    {"le", Le, false},           {"gt", Gt, false},
      {"ge", Ge, false},     {"len", Len, false},  {"index", Index, false},     {"slice", Slice, false},
      {"print", Print, false}, {"printf", Printf, false}, {"println", Println, false},
      {"urlquery", URLQuery, false}, {"html", HTML, false}, {"js", JS, false},
  };
  // Entries are appended without a check for names already in funcs.
  for (const B& b : kBuiltins) {
    FuncEntry e;
    e.name = b.name;
    e.builtin = b.fn;
    e.lazy = b.lazy;
    funcs.push_back(std::move(e));
  }
}

}  // namespace lm::tmpl
