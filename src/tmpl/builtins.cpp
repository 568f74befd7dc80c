// The built-in functions.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tmpl/internal.h"

namespace lm::tmpl {

namespace {

[[noreturn]] void Fail(std::string msg) { throw FuncError{std::move(msg)}; }

void WantArgs(const std::vector<Val>& a, size_t n) {
  if (a.size() != n) Fail("wrong number of arguments: want " + std::to_string(n) + ", got " + std::to_string(a.size()));
}

enum class Kind { kNull, kBool, kNum, kStr, kOther };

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
  if (a.is_number_float() || b.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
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

// An integer index from a number; false for non-integers.
bool IndexOf(const Json& v, int64_t* out) {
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
    if (std::floor(d) != d || std::fabs(d) > 9e15) return false;
    *out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

void Index(std::vector<Val>& a, Val& out) {
  if (a.empty()) Fail("wrong number of arguments: want at least 1, got 0");
  Val cur = a[0];
  for (size_t i = 1; i < a.size(); i++) {
    const Json& c = cur.get();
    const Json& k = a[i].get();
    if (c.is_array()) {
      int64_t idx;
      if (!IndexOf(k, &idx)) Fail(std::string("cannot index an array with a value of type ") + TypeName(k));
      if (idx < 0 || idx >= static_cast<int64_t>(c.size())) Fail("index out of range: " + std::to_string(idx));
      cur = Val::Ref(&c[static_cast<size_t>(idx)], cur.keep);
    } else if (c.is_object()) {
      std::string_view key;
      if (!TextOf(k, &key)) Fail(std::string("cannot index an object with a value of type ") + TypeName(k));
      auto it = c.find(std::string(key));
      cur = it == c.end() ? Val() : Val::Ref(&*it, cur.keep);
    } else if (c.is_null()) {
      cur = Val();
    } else if (c.is_string()) {
      int64_t idx;
      const std::string& s = c.get_ref<const std::string&>();
      if (!IndexOf(k, &idx)) Fail(std::string("cannot index a string with a value of type ") + TypeName(k));
      if (idx < 0 || idx >= static_cast<int64_t>(s.size())) Fail("index out of range: " + std::to_string(idx));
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
    if (i > 0 && !IsText(a[i].get()) && !IsText(a[i - 1].get())) s += ' ';
    PrintTo(s, a[i].get());
  }
  return s;
}

void Print(std::vector<Val>& a, Val& out) { out = Val::Make(Json(Sprint(a))); }

void Println(std::vector<Val>& a, Val& out) {
  std::string s;
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0) s += ' ';
    PrintTo(s, a[i].get());
  }
  s += '\n';
  out = Val::Make(Json(std::move(s)));
}

std::string Utf8Of(uint32_t u) {
  std::string ch;
  if (u < 0x80) {
    ch += static_cast<char>(u);
  } else if (u < 0x800) {
    ch += static_cast<char>(0xC0 | (u >> 6));
    ch += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    ch += static_cast<char>(0xE0 | (u >> 12));
    ch += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    ch += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    ch += static_cast<char>(0xF0 | (u >> 18));
    ch += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    ch += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    ch += static_cast<char>(0x80 | (u & 0x3F));
  }
  return ch;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

std::string_view RunePrefix(std::string_view s, size_t runes) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == runes) return s.substr(0, i);
      n++;
    }
  }
  return s;
}

void GoQuote(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, prec = -1;
};

void Pad(std::string& out, std::string_view s, const Spec& sp) {
  size_t n = RuneCount(s);
  size_t w = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
  if (n >= w) {
    out += s;
  } else if (sp.minus) {
    out += s;
    out.append(w - n, ' ');
  } else {
    out.append(w - n, sp.zero ? '0' : ' ');
    out += s;
  }
}

std::string CFormat(const Spec& sp, const char* conv, ...) {
  std::string f = "%";
  if (sp.minus) f += '-';
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.zero && !sp.minus) f += '0';
  if (sp.sharp) f += '#';
  if (sp.width >= 0) f += std::to_string(sp.width);
  if (sp.prec >= 0) f += "." + std::to_string(sp.prec);
  f += conv;
  va_list ap, ap2;
  va_start(ap, conv);
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, f.c_str(), ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), f.c_str(), ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  va_end(ap);
  return out;
}

void BadVerb(std::string& out, char verb, const Json& v) {
  out += "%!";
  out += verb;
  out += '(';
  out += TypeName(v);
  out += '=';
  PrintTo(out, v);
  out += ')';
}

void FormatInt(std::string& out, char verb, const Json& v, const Spec& sp) {
  int64_t i = 0;
  bool isUnsigned = v.is_number_unsigned();
  if (!isUnsigned && !IndexOf(v, &i)) {
    BadVerb(out, verb, v);
    return;
  }
  const char* conv = verb == 'd' ? "lld" : verb == 'x' ? "llx" : verb == 'X' ? "llX" : verb == 'o' ? "llo" : nullptr;
  if (verb == 'b') {
    uint64_t u = isUnsigned ? v.get<uint64_t>() : static_cast<uint64_t>(i < 0 ? -(i + 1) + 1ULL : i);
    std::string bits;
    do {
      bits.insert(bits.begin(), static_cast<char>('0' + (u & 1)));
      u >>= 1;
    } while (u);
    if (!isUnsigned && i < 0) bits.insert(bits.begin(), '-');
    Pad(out, bits, sp);
    return;
  }
  if (isUnsigned) {
    const char* uconv = verb == 'd' ? "llu" : conv;
    out += CFormat(sp, uconv, static_cast<unsigned long long>(v.get<uint64_t>()));
    return;
  }
  if (verb != 'd' && i < 0) {
    // Go writes a sign and the magnitude rather than two's complement.
    Spec s2 = sp;
    s2.width = -1;
    std::string mag = "-" + CFormat(s2, conv, static_cast<unsigned long long>(-(i + 1)) + 1ULL);
    Pad(out, mag, sp);
    return;
  }
  out += CFormat(sp, conv, static_cast<long long>(i));
}

std::string Sprintf(std::string_view f, const std::vector<Val>& a) {
  std::string out;
  size_t ai = 1;
  auto nextInt = [&](int* dst) -> bool {
    if (ai >= a.size()) return false;
    int64_t v;
    if (!IndexOf(a[ai].get(), &v) || v < -100000 || v > 100000) return false;
    *dst = static_cast<int>(v);
    ai++;
    return true;
  };
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (f[i] == '%') {
      out += '%';
      continue;
    }
    Spec sp;
    for (; i < f.size(); i++) {
      char g = f[i];
      if (g == '-') sp.minus = true;
      else if (g == '+') sp.plus = true;
      else if (g == ' ') sp.space = true;
      else if (g == '0') sp.zero = true;
      else if (g == '#') sp.sharp = true;
      else break;
    }
    bool bad = false;
    if (i < f.size() && f[i] == '*') {
      if (!nextInt(&sp.width)) bad = true;
      if (sp.width < 0) {
        sp.minus = true;
        sp.width = -sp.width;
      }
      i++;
    } else {
      int w = 0;
      bool any = false;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        if (w < 1000000) w = w * 10 + (f[i] - '0');
        any = true;
        i++;
      }
      if (any) sp.width = w;
    }
    if (sp.width > 100000) bad = true;
    if (i < f.size() && f[i] == '.') {
      i++;
      if (i < f.size() && f[i] == '*') {
        if (!nextInt(&sp.prec)) bad = true;
        i++;
      } else {
        int p = 0;
        while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
          if (p < 1000000) p = p * 10 + (f[i] - '0');
          i++;
        }
        sp.prec = p;
      }
      if (sp.prec > 100000) bad = true;
    }
    if (bad) {
      out += "%!(BADWIDTH)";
      sp.width = -1;
      sp.prec = -1;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    if (ai >= a.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Json& v = a[ai++].get();
    std::string_view text;
    bool isText = TextOf(v, &text);
    switch (verb) {
      case 'v':
      case 's': {
        std::string s;
        if (isText) {
          s = std::string(text);
        } else if (verb == 'v' && v.is_number_float() && sp.prec >= 0) {
          s = CFormat(Spec{.prec = sp.prec}, "g", v.get<double>());
        } else {
          PrintTo(s, v);
        }
        std::string_view sv = s;
        if (sp.prec >= 0 && (isText || verb == 's')) sv = RunePrefix(sv, static_cast<size_t>(sp.prec));
        Pad(out, sv, sp);
        break;
      }
      case 'q': {
        std::string s;
        if (isText) {
          GoQuote(s, text);
        } else if (v.is_number_integer()) {
          int64_t cp;
          IndexOf(v, &cp);
          s = "'";
          if (cp >= 0 && cp <= 0x10FFFF) {
            std::string ch = Utf8Of(static_cast<uint32_t>(cp));
            s += ch == "'" ? "\\'" : ch == "\\" ? "\\\\" : ch;
          }
          s += "'";
        } else {
          BadVerb(s, verb, v);
        }
        Pad(out, s, sp);
        break;
      }
      case 'd':
      case 'o':
      case 'b':
        if (!v.is_number()) {
          BadVerb(out, verb, v);
        } else {
          FormatInt(out, verb, v, sp);
        }
        break;
      case 'x':
      case 'X':
        if (isText) {
          std::string h;
          const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
          for (unsigned char ch : text) {
            h += digits[ch >> 4];
            h += digits[ch & 15];
          }
          Pad(out, h, sp);
        } else if (v.is_number_integer() || (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>())) {
          FormatInt(out, verb, v, sp);
        } else {
          BadVerb(out, verb, v);
        }
        break;
      case 'c': {
        int64_t cp;
        if (!v.is_number() || !IndexOf(v, &cp) || cp < 0 || cp > 0x10FFFF) {
          BadVerb(out, verb, v);
        } else {
          std::string tmp = Utf8Of(static_cast<uint32_t>(cp));
          Pad(out, tmp, sp);
        }
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        if (!v.is_number()) {
          BadVerb(out, verb, v);
          break;
        }
        char conv[2] = {verb == 'F' ? 'f' : verb, 0};
        out += CFormat(sp, conv, v.get<double>());
        break;
      }
      case 't':
        if (v.is_boolean()) {
          Pad(out, v.get<bool>() ? "true" : "false", sp);
        } else {
          BadVerb(out, verb, v);
        }
        break;
      case 'T': Pad(out, TypeName(v), sp); break;
      default: BadVerb(out, verb, v);
    }
  }
  if (ai < a.size()) {
    out += "%!(EXTRA ";
    for (size_t k = ai; k < a.size(); k++) {
      if (k > ai) out += ", ";
      out += TypeName(a[k].get());
      out += '=';
      PrintTo(out, a[k].get());
    }
    out += ')';
  }
  return out;
}

void Printf(std::vector<Val>& a, Val& out) {
  if (a.empty()) Fail("wrong number of arguments: want at least 1, got 0");
  std::string_view f;
  if (!TextOf(a[0].get(), &f)) Fail(std::string("the format must be a string, not ") + TypeName(a[0].get()));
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
  out = Val::Make(TrustedHTML(s));
}

void JS(std::vector<Val>& a, Val& out) {
  std::string s;
  GoJSEscapeTo(s, Sprint(a));
  out = Val::Make(Json(std::move(s)));
}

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
  for (const B& b : kBuiltins) {
    FuncEntry e;
    e.name = b.name;
    e.builtin = b.fn;
    e.lazy = b.lazy;
    funcs.push_back(std::move(e));
  }
}

}  // namespace lm::tmpl
