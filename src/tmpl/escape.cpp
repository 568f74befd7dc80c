// The escapers of each context.
#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tmpl/internal.h"

namespace lm::tmpl {

// Length of a valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  // i must be below s.size(). Bytes past the end fail cont, so a sequence cut short counts as
  // invalid.
  unsigned char c = s[i];
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, hence the range from C2. The checks on c1
  // below likewise refuse overlong forms after E0 and F0, and code points above U+10FFFF after F4.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = s[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = s[i + 1];
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Does not check cp: surrogates and values above U+10FFFF must be replaced by the caller, as
// DecodeEntities does. U+00A0 becomes C2 A0, with the upper bits in the first byte and the low six
// in the second.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

const char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 15];
  out += kHex[(cp >> 8) & 15];
  out += kHex[(cp >> 4) & 15];
  out += kHex[cp & 15];
}

// The bytes HTMLEscapeTo replaces: & ' < > " NUL.
struct HTMLSpecials {
  // A table filled at compile time, used for inputs the SSE2 path does not take. It has to name
  // the same bytes as the vector test in NextHTMLSpecial and the switch in HTMLEscapeTo.
  bool is[256] = {};
  constexpr HTMLSpecials() {
    for (unsigned char c : {'&', '\'', '<', '>', '"', '\0'}) is[c] = true;
  }
};
constexpr HTMLSpecials kHTMLSpecials;

// Where the next byte HTMLEscapeTo replaces is, from i on; s.size() when
// there is none. Sixteen bytes at a time where the processor has SSE2.
size_t NextHTMLSpecial(std::string_view s, size_t i) {
#if defined(__SSE2__)
  // & (26) and ' (27) differ in the low bit, < (3C) and > (3E) in bit 1.
  const __m128i ampApos = _mm_set1_epi8(0x27), ltGt = _mm_set1_epi8(0x3E), quot = _mm_set1_epi8('"');
  const __m128i one = _mm_set1_epi8(1), two = _mm_set1_epi8(2), zero = _mm_setzero_si128();
  // Returns a mask in which bit k stands for the byte at at + k. It reads sixteen bytes, so at +
  // 16 must not exceed the size.
  auto hits = [&](size_t at) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    // Setting one bit lets a single comparison cover two characters: 26 | 1 and 27 both give 27,
    // 3C | 2 and 3E both give 3E.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, one), ampApos),
                                            _mm_cmpeq_epi8(_mm_or_si128(v, two), ltGt)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, quot), _mm_cmpeq_epi8(v, zero)));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  if (i + 16 <= s.size()) {
    for (; i + 16 <= s.size(); i += 16) {
      // The lowest set bit is the first hit in the block.
      if (unsigned mask = hits(i)) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    if (i == s.size()) return i;
    // The last bytes: the sixteen that end the value, the first of them
    // already seen.
    const size_t from = s.size() - 16;
    // The last block overlaps the one before. With 20 bytes, i is 16 and from is 4; shifting by 12
    // drops the bytes already seen, and bit 0 then stands for byte 16.
    unsigned mask = hits(from) >> (i - from);
    return mask ? i + static_cast<size_t>(__builtin_ctz(mask)) : s.size();
  }
#endif
  while (i < s.size() && !kHTMLSpecials.is[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

// Appends to out. s must not be a view into out, because growing the string may move its bytes.
void HTMLEscapeTo(std::string& out, std::string_view s) {
  for (size_t i = 0;;) {
    // Ordinary bytes are copied a run at a time.
    size_t j = NextHTMLSpecial(s, i);
    out.append(s.data() + i, j - i);
    i = j;
    // The end is tested after the copy, so the tail behind the last replaced byte is not lost.
    if (i >= s.size()) return;
    switch (s[i]) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += "\xEF\xBF\xBD"; break;  // NUL
    }
    ++i;
  }
}

// Differs from HTMLEscapeTo in leaving "&" alone, so entities already present survive: "&lt;b>"
// becomes "&lt;b&gt;" and not "&amp;lt;b&gt;".
void HTMLNormalizeTo(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char* rep;
    switch (s[i]) {
      case '\'': rep = "&#39;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\0': rep = "\xEF\xBF\xBD"; break;
      default: continue;
    }
    out.append(s.data() + start, i - start);
    out += rep;
    start = i + 1;
  }
  // start marks the first byte not yet copied; this adds what follows the last replacement, or the
  // whole input if there was none.
  out.append(s.data() + start, s.size() - start);
}

// For unquoted values, spaces, "=", "`" and control bytes are replaced as well, since several of
// them would end the value or break it up. With keepAmp, "&" passes through as in HTMLNormalizeTo.
void AttrEscapeTo(std::string& out, std::string_view s, bool unquoted, bool keepAmp) {
  if (!unquoted && !keepAmp) {
    // The usual case: a quoted value, escaped as element text is.
    HTMLEscapeTo(out, s);
    return;
  }
  size_t start = 0;
  char num[8];
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    const char* rep = nullptr;
    switch (c) {
      case '&': if (keepAmp) continue; rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\0': rep = "\xEF\xBF\xBD"; break;
      default:
        if (!unquoted) continue;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '=' || c == '`' ||
            c < 0x20 || c == 0x7F) {
          // The largest value to get here is 127, so "&#127;" and its NUL fit into the eight
          // bytes. A space becomes "&#32;".
          std::snprintf(num, sizeof num, "&#%d;", c);
          rep = num;
          break;
        }
        continue;
    }
    out.append(s.data() + start, i - start);
    out += rep;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

// The result can still hold a bare "<" and undecoded entities, so it is text to be escaped
// further, not finished output.
std::string StripTags(std::string_view html) {
  // Keeps the text between tags; comments and tags go. Enough for trusted
  // HTML placed in an attribute, where markup has no meaning.
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<' && i + 1 < html.size()) {
      char d = html[i + 1];
      if (html.compare(i, 4, "<!--") == 0) {
        size_t e = html.find("-->", i + 4);
        // A comment that is not closed swallows the rest of the input, as does an unclosed tag
        // below.
        i = e == std::string_view::npos ? html.size() : e + 3;
        continue;
      }
      // Other characters after "<" leave it as text, so "a < b" is kept whole.
      if (std::isalpha(static_cast<unsigned char>(d)) || d == '/' || d == '!' || d == '?') {
        // Skip to the closing ">", honouring quoted attribute values.
        size_t j = i + 1;
        char q = 0;
        for (; j < html.size(); j++) {
          char e = html[j];
          // A ">" inside quotes does not end the tag: <a title="x>y">t</a> gives "t".
          if (q) {
            if (e == q) q = 0;
          } else if (e == '"' || e == '\'') {
            q = e;
          } else if (e == '>') {
            break;
          }
        }
        i = j < html.size() ? j + 1 : html.size();
        continue;
      }
    }
    out += c;
    i++;
  }
  return out;
}

namespace {

// Copies the UTF-8 sequence at s[i] for a JS or JSON string: an invalid
// byte becomes \ufffd, U+2028 and U+2029 (line ends in JS) are escaped.
// Returns the bytes consumed.
size_t ScriptSafeNonASCII(std::string& out, std::string_view s, size_t i) {
  size_t n = Utf8Len(s, i);
  if (n == 0) {
    out += "\\ufffd";
    // Only the bad byte is skipped, so a valid sequence right behind it is still recognised.
    return 1;
  }
  if (n == 3 && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
    out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
  } else {
    out.append(s.data() + i, n);
  }
  return n;
}

}  // namespace

void JSStrEscapeTo(std::string& out, std::string_view s, bool regexp) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      i += ScriptSafeNonASCII(out, s, i);
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/': out += "\\/"; break;
      case '"': case '\'': case '`': case '<': case '>': case '&': case '$': case '+': case '=':
        AppendU(out, c);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Zero bytes are handled here, which matters for the strchr below: it would find a NUL
          // at the end of its list.
          AppendU(out, c);
        } else if (regexp && std::strchr("^.|?*()[]{}-", c) != nullptr) {
          out += '\\';
          out += static_cast<char>(c);
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
}

void JSONStringTo(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      i += ScriptSafeNonASCII(out, s, i);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&': AppendU(out, c); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendU(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
}

namespace {

void NumberTo(std::string& out, const Json& v) {
  char buf[64];
  std::to_chars_result r;
  // is_number_integer() is also true for unsigned values, so they are excluded here; read as
  // int64_t, those above INT64_MAX would come out negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
  } else if (v.is_number_unsigned()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
  } else {
    double d = v.get<double>();
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(d)) {
      out += "null";
      return;
    }
    // Shortest form that reads back as the same double. At most a few dozen characters are needed,
    // so 64 bytes suffice and r.ec is not examined.
    r = std::to_chars(buf, buf + sizeof buf, d);
  }
  out.append(buf, r.ptr);
}

void JSONTo(std::string& out, const Json& v, int depth) {
  // Bounds the recursion. What lies deeper is written as null, so the output remains well formed
  // but incomplete.
  if (depth > 200) {
    out += "null";
    return;
  }
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: NumberTo(out, v); break;
    case Json::value_t::string: JSONStringTo(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::binary:
      // A binary value may refer to another value, which is then written in its place; otherwise
      // its text is written as a string. Following the reference counts as a level, so chains of
      // them end at the depth limit too.
      if (const Json* lent = BorrowedTarget(v)) {
        JSONTo(out, *lent, depth + 1);
      } else {
        JSONStringTo(out, TrustedText(v));
      }
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        JSONTo(out, e, depth + 1);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      std::vector<const std::pair<const std::string, Json>*> items;
      items.reserve(v.size());
      for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
      // Keys come out in byte order whatever order the object stores them in: {"b":1,"a":2} is
      // written {"a":2,"b":1}. Only pointers are sorted, so no values are copied.
      std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (auto* kv : items) {
        if (!first) out += ',';
        first = false;
        JSONStringTo(out, kv->first);
        out += ':';
        JSONTo(out, kv->second, depth + 1);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void JSValueTo(std::string& out, const Json& v) {
  // Spaces keep a number or keyword from joining the code around it
  // ("x-{{.N}}" with -1 must not become a decrement).
  bool pad = !(v.is_string() || v.is_structured() || v.is_binary());
  if (pad) out += ' ';
  JSONTo(out, v, 0);
  if (pad) out += ' ';
}

namespace {

bool SafeScheme(std::string_view url) {
  // The scheme is what comes before the first ":" when no "/", "?" or "#"
  // comes earlier. Browsers skip leading spaces and control bytes, and drop
  // tabs and newlines anywhere, so those do not hide one.
  std::string lower;
  for (char ch : url) {
    unsigned char c = ch;
    // Dropped before the comparison, so "java<tab>script:x" is judged as "javascript" and refused.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (lower.empty() && c <= 0x20) continue;
    // A slash, question mark or hash before any colon means there is no scheme, so "/a:b" is
    // accepted.
    if (c == '/' || c == '?' || c == '#') return true;
    if (c == ':') {
      return lower == "http" || lower == "https" || lower == "mailto";
    }
    lower += static_cast<char>(std::tolower(c));
  }
  // Without a colon the URL is relative; an empty one is accepted as well.
  return true;
}

}  // namespace

bool SafeURL(std::string_view url) { return SafeScheme(url); }

// Applies the scheme test to each comma-separated candidate and fails on the first refusal. Only
// the first word is tested, so in "a.png 1x, b.png 2x" the sizes are passed over.
bool SafeSrcset(std::string_view srcset) {
  size_t i = 0;
  // The loop ends because i becomes size + 1 after the last candidate. When i equals the size,
  // substr gives an empty candidate, which passes.
  while (i <= srcset.size()) {
    size_t e = srcset.find(',', i);
    if (e == std::string_view::npos) e = srcset.size();
    std::string_view cand = srcset.substr(i, e - i);
    size_t a = 0;
    while (a < cand.size() && static_cast<unsigned char>(cand[a]) <= 0x20) a++;
    size_t b = a;
    while (b < cand.size() && static_cast<unsigned char>(cand[b]) > 0x20) b++;
    if (!SafeScheme(cand.substr(a, b - a))) return false;
    i = e + 1;
  }
  return true;
}

// Works by a list of allowed characters, so whatever is not named is refused. "10px" and "#fff"
// pass, while "url(x)" fails at the parenthesis and "a:b" at the colon.
bool SafeCSS(std::string_view css) {
  for (char ch : css) {
    unsigned char c = ch;
    if (std::isalnum(c) || c == ' ' || c == '#' || c == '.' || c == ',' || c == '%' || c == '-' || c == '_' ||
        c == '+') {
      continue;
    }
    return false;
  }
  return true;
}

// Works on bytes, so a UTF-8 character becomes one escape per byte: C3 A9 gives "%C3%A9". A space
// becomes "+", and therefore a literal "+" has to become "%2B".
void QueryEscapeTo(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
}

// Used by the js built-in. It escapes fewer characters than JSStrEscapeTo, leaving "/", "`" and
// bytes from 0x80 up as they are, and writes hex in upper case.
void GoJSEscapeTo(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += "0123456789ABCDEF"[c >> 4];
          out += "0123456789ABCDEF"[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// Makes a single pass and does not rescan its output, so "&amp;lt;" gives "&lt;" and not "<".
// Names outside the table stay as written.
std::string DecodeEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  static const std::pair<const char*, uint32_t> kNamed[] = {
      {"amp", '&'},    {"lt", '<'},      {"gt", '>'},     {"quot", '"'},   {"apos", '\''},  {"colon", ':'},
      {"sol", '/'},    {"quest", '?'},   {"num", '#'},    {"lpar", '('},   {"rpar", ')'},   {"semi", ';'},
      {"equals", '='}, {"comma", ','},   {"period", '.'}, {"nbsp", 0xA0},  {"Tab", '\t'},   {"NewLine", '\n'},
      {"grave", '`'},  {"bsol", '\\'},   {"lsqb", '['},   {"rsqb", ']'},   {"lcub", '{'},   {"rcub", '}'},
      {"plus", '+'},   {"excl", '!'},    {"dollar", '$'}, {"percnt", '%'}, {"ast", '*'},    {"commat", '@'},
  };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      j++;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) j++;
      size_t d = j;
      uint32_t cp = 0;
      while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j]))
                                  : std::isdigit(static_cast<unsigned char>(s[j])))) {
        char c = s[j];
        uint32_t v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        // Once cp has passed the Unicode range further digits are read but not added, so a long
        // number cannot overflow and wrap round to a valid character.
        if (cp < 0x110000) cp = cp * (hex ? 16 : 10) + v;
        j++;
      }
      // No digits followed, as in "&#;" or "&#x;", so the "&" is kept as text and reading resumes
      // right after it.
      if (j == d) {
        out += s[i++];
        continue;
      }
      // The semicolon is optional: "&#106" gives "j" just as "&#106;" does.
      if (j < s.size() && s[j] == ';') j++;
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      AppendUtf8(out, cp);
      i = j;
      continue;
    }
    size_t e = j;
    while (e < s.size() && std::isalnum(static_cast<unsigned char>(s[e]))) e++;
    // The whole run of letters and digits has to match, case included, so "&ampx" is not read as
    // "&amp" plus "x".
    std::string_view name = s.substr(j, e - j);
    bool found = false;
    for (const auto& [n, cp] : kNamed) {
      if (name == n) {
        AppendUtf8(out, cp);
        i = e < s.size() && s[e] == ';' ? e + 1 : e;
        found = true;
        break;
      }
    }
    // Only the "&" is copied; the name behind it goes through the loop as ordinary text.
    if (!found) out += s[i++];
  }
  return out;
}

}  // namespace lm::tmpl
