// printf: Go-style verbs, flags, width and precision over JSON values.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "tmpl/internal.h"

namespace lm::tmpl {

namespace {

// Renders a format string and a list of JSON values into text. Sprintf walks the format once: at a
// verb it reads flags, width and precision into a Spec, takes the next value and switches on the
// verb. Text goes through Pad, which counts characters instead of bytes, while floats and many
// integer forms go to the C library through CFormat. Mistakes in the format are not thrown but
// appear in the output as "%!" markers.
std::string Utf8Of(uint32_t u) {
  std::string ch;
  AppendUtf8(ch, u);
  return ch;
}

// Continuation bytes have the form 10xxxxxx and are skipped, so "é", two bytes long, counts as
// one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

// Cuts where the first character beyond the limit starts, so no character is split: for "héllo"
// and 2, the first l is at byte 3 and the result is "hé". The result is a view into s.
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

// Bytes from 0x80 up are copied as they are, which keeps UTF-8 text readable. Control bytes
// without a short escape become hex, such as \x1b.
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

// -1 means not given, which differs from 0 for the precision: "%.0s" prints nothing, "%s" the
// whole text.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, prec = -1;
};

// The width is a minimum, so longer text is not cut. With minus the fill is spaces even if zero is
// set, because zeros on the right would change a number.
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

// Rebuilds a C conversion from the Spec. conv includes the length modifier, as in "lld", and the
// variadic argument must have the matching type, which is why callers cast.
std::string CFormat(const Spec& sp, const char* conv, ...) {
  std::string f = "%";
  if (sp.minus) f += '-';
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.zero && !sp.minus) f += '0';
  if (sp.sharp) f += '#';
  if (sp.width >= 0) f += std::to_string(sp.width);
  if (sp.prec >= 0) {
    f += '.';
    f += std::to_string(sp.prec);
  }
  f += conv;
  va_list ap, ap2;
  va_start(ap, conv);
  // The first vsnprintf uses up ap, so the second needs its own copy. n excludes the terminating
  // NUL, hence the extra byte that is dropped after writing.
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
  // Unsigned values skip IndexOf because those above INT64_MAX don't fit its int64_t result.
  bool isUnsigned = v.is_number_unsigned();
  if (!isUnsigned && !IndexOf(v, &i)) {
    BadVerb(out, verb, v);
    return;
  }
  const char* conv = verb == 'd' ? "lld" : verb == 'x' ? "llx" : verb == 'X' ? "llX" : verb == 'o' ? "llo" : nullptr;
  if (verb == 'b') {
    // -(i + 1) + 1 gives the magnitude without overflow, even for INT64_MIN: for -5 it is 4 + 1 =
    // 5. The do-while below makes 0 print as "0".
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
  // A plain "%d" (no width, precision or sign flag) needs no C format.
  if (verb == 'd' && sp.width < 0 && sp.prec < 0 && !sp.plus && !sp.space) {
    // The longest results, INT64_MIN and the largest uint64_t, take 20 characters.
    char buf[24];
    auto res = isUnsigned ? std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>()) : std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, res.ptr);
    return;
  }
  if (isUnsigned) {
    // "lld" would show values above INT64_MAX as negative.
    const char* uconv = verb == 'd' ? "llu" : conv;
    out += CFormat(sp, uconv, static_cast<unsigned long long>(v.get<uint64_t>()));
    return;
  }
  if (verb != 'd' && i < 0) {
    // Go writes a sign and the magnitude rather than two's complement.
    Spec s2 = sp;
    // The width is held back for Pad, so that it covers the sign too: "%6x" of -255 gives "-ff"
    // after three spaces.
    s2.width = -1;
    std::string mag = "-";
    mag += CFormat(s2, conv, static_cast<unsigned long long>(-(i + 1)) + 1ULL);
    Pad(out, mag, sp);
    return;
  }
  out += CFormat(sp, conv, static_cast<long long>(i));
}

}  // namespace

std::string Sprintf(std::string_view f, const std::vector<Val>& a) {
  std::string out;
  // Values are used from a[1] onward. ai is the next one to take, both for verbs and for "*".
  size_t ai = 1;
  // ai advances on success alone, so a value that is unfit as a width is left for the verb to
  // print.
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
      // The text up to the next verb in one piece.
      size_t verb = std::min(f.find('%', i), f.size());
      out.append(f.substr(i, verb - i));
      // The loop's i++ then lands on the "%", or on the end if there is none.
      i = verb - 1;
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
      // A negative width from "*" means left-aligned, as in C: -5 becomes minus with width 5.
      if (sp.width < 0) {
        sp.minus = true;
        sp.width = -sp.width;
      }
      i++;
    } else {
      int w = 0;
      bool any = false;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        // The cap stops the number long before int overflows, and a capped value is still above
        // 100000 and gets reported.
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
        // A dot without digits means precision 0, as in "%.f".
        int p = 0;
        while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
          if (p < 1000000) p = p * 10 + (f[i] - '0');
          i++;
        }
        sp.prec = p;
      }
      if (sp.prec > 100000) bad = true;
    }
    // The verb still runs after the marker, without width and precision, and takes its value.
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
          // The width is left out because Pad applies it below. "%.3v" of 3.14159 gives "3.14".
          s = CFormat(Spec{.prec = sp.prec}, "g", v.get<double>());
        } else {
          PrintTo(s, v);
        }
        std::string_view sv = s;
        // Under %v, precision cuts text but not other values; for floats it has already set the
        // digits.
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
          s += '\'';
          if (cp == '\'' || cp == '\\') {
            s += '\\';
            s += static_cast<char>(cp);
          } else if (cp >= 0 && cp <= 0x10FFFF) {
            AppendUtf8(s, static_cast<uint32_t>(cp));
          }
          s += '\'';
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
          // The high half of the byte comes first: "Hi" becomes 4869.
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
        // The order matters: cp is compared after IndexOf has filled it.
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
        // %F is treated as %f, whereas C's own F would write infinity and NaN in capitals. The 0
        // ends the string for CFormat.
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
  // Leftover values are listed with their types, so a forgotten verb shows in the output.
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

}  // namespace lm::tmpl
