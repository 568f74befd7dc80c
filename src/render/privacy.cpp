/*
 * Shortens personal data to a few visible characters and three stars, and wraps the result in
 * markup together with the full value. PrivacyHTML picks a mask through maskByKind; the e-mail and
 * URL masks cut their input into parts and hide each through maskKeepEnds. Input that lacks the
 * expected shape falls back to MaskText. The functions keep no state, and blank input gives an
 * empty string.
 */
#include "render/privacy.h"

#include <vector>

#include "core/html.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

namespace {

// The code points of s as byte pieces (an invalid byte is one piece).
std::vector<std::string_view> Chars(std::string_view s) {
  // The pieces are views into s, so the caller's string must outlive them; callers here keep the
  // trimmed text in a local for that reason.
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    utf8::Decode(s, i, &n);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string JoinChars(const std::vector<std::string_view>& cs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < cs.size(); ++i) out.append(cs[i]);
  return out;
}

// Keeps the last label and hides the rest as one piece: "mail.example.com" gives "ma***.com". A
// single label such as "localhost" gives "l***".
std::string maskEmailDomain(std::string_view domain) {
  std::string d = utf8::TrimSpace(domain);
  if (d.empty()) return "***";
  auto labels = Split(d, ".");
  if (labels.size() == 1) return maskKeepEnds(labels[0], 1, 0);
  std::string last = labels.back();
  labels.pop_back();
  return maskKeepEnds(Join(labels, "."), 2, 0) + "." + last;
}

// Tests only the shape, four dot-separated groups of digits, to choose between the address mask
// and the host name mask.
bool netParseIPLite(std::string_view s) {
  auto parts = Split(s, ".");
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    if (p.empty()) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string maskURLHost(std::string_view host) {
  std::string h = utf8::TrimSpace(host);
  if (h.empty()) return "***";
  if (h.front() == '[' && h.back() == ']') return "[***]";
  if (netParseIPLite(h)) return MaskIP(h);
  auto labels = Split(h, ".");
  if (labels.size() == 1) return maskKeepEnds(labels[0], 2, 0);
  for (size_t i = 0; i + 1 < labels.size(); ++i) labels[i] = maskKeepEnds(labels[i], 2, 0);
  return Join(labels, ".");
}

}  // namespace

std::string maskKeepEnds(std::string_view text, int keep_first, int keep_last) {
  std::string t = utf8::TrimSpace(text);
  auto cs = Chars(t);
  if (cs.empty()) return "";
  size_t first = keep_first < 0 ? 0 : static_cast<size_t>(keep_first);
  size_t last = keep_last < 0 ? 0 : static_cast<size_t>(keep_last);
  size_t n = cs.size();
  // Both ends are shown only if at least one character stays hidden between them. With 2 and 0,
  // "abc" gives "ab***", but "ab" would be shown whole, so it falls through to "a***".
  if (first + last < n) return JoinChars(cs, 0, first) + "***" + JoinChars(cs, n - last, n);
  if (n == 1) return "*";
  return std::string(cs[0]) + "***";
}

std::string MaskText(std::string_view text) {
  std::string t = utf8::TrimSpace(text);
  auto cs = Chars(t);
  size_t n = cs.size();
  if (n == 0) return "";
  if (n < 2) return "*";
  if (n == 2) return std::string(cs[0]) + "***";
  // Short text shows less: "abcd" gives "a***d", while "abcdef" gives "ab***f".
  if (n <= 4) return std::string(cs[0]) + "***" + std::string(cs[n - 1]);
  return JoinChars(cs, 0, 2) + "***" + std::string(cs[n - 1]);
}

std::string MaskUsername(std::string_view text) { return MaskText(utf8::TrimSpace(text)); }

std::string MaskEmail(std::string_view text) {
  std::string t = utf8::TrimSpace(text);
  if (t.empty()) return "";
  size_t at = t.rfind('@');
  if (at == std::string::npos || at == 0 || at == t.size() - 1) return MaskText(t);
  return maskKeepEnds(t.substr(0, at), 2, 0) + "@" + maskEmailDomain(t.substr(at + 1));
}

std::string MaskIP(std::string_view text) {
  std::string t = utf8::TrimSpace(text);
  if (t.empty()) return "";
  // A colon without a dot means IPv6, and the colon guarantees the two parts used here:
  // "2001:db8::1" gives "2001:db8:****". An address with both signs goes on to the dotted form
  // below.
  if (Contains(t, ":") && !Contains(t, ".")) {
    auto parts = Split(t, ":");
    return parts[0] + ":" + parts[1] + ":****";
  }
  auto parts = Split(t, ".");
  if (parts.size() == 4) return parts[0] + ".***.***." + parts[3];
  return MaskText(t);
}

std::string MaskDisplayURL(std::string_view text) {
  std::string t = utf8::TrimSpace(text);
  if (t.empty()) return "";
  std::string scheme;
  std::string rest = t;
  bool has_scheme = false;
  if (size_t p = t.find("://"); p != std::string::npos) {
    has_scheme = true;
    scheme = ToLowerASCII(t.substr(0, p));
    rest = t.substr(p + 3);
  }
  size_t slash = rest.find('/');
  // The host ends at the first "/", "?" or "#", so a query directly after the host is not taken
  // for part of it.
  size_t end = slash == std::string::npos ? rest.size() : slash;
  size_t qf = rest.find_first_of("?#");
  if (qf != std::string::npos && qf < end) end = qf;
  bool has_path = slash != std::string::npos && slash + 1 < rest.size();
  std::string hostport = utf8::TrimSpace(std::string_view(rest).substr(0, end));
  if (hostport.empty()) return MaskText(t);

  std::string host = hostport, port;
  // Colons inside brackets belong to the IPv6 address, so there only a colon right after "]"
  // starts the port: "[::1]:80" gives "[***]:80".
  size_t rb = hostport.rfind(']');
  if (rb != std::string::npos && rb + 1 < hostport.size() && hostport[rb + 1] == ':') {
    host = hostport.substr(0, rb + 1);
    port = hostport.substr(rb + 1);
  } else if (rb == std::string::npos) {
    if (size_t c = hostport.rfind(':'); c != std::string::npos) {
      host = hostport.substr(0, c);
      port = hostport.substr(c);
    }
  }
  std::string out;
  if (has_scheme) out = scheme + "://";
  out += maskURLHost(host) + port;
  if (has_path || rest.find_first_of("?#") != std::string::npos) out += "/***";
  return out;
}

std::string maskByKind(std::string_view kind, std::string_view value) {
  if (kind == "ip") return MaskIP(value);
  if (kind == "url") return MaskDisplayURL(value);
  if (kind == "email") return MaskEmail(value);
  if (kind == "username") return MaskUsername(value);
  return MaskText(value);
}

std::string PrivacyHTML(std::string_view kind_in, std::string_view value_in) {
  std::string value = utf8::TrimSpace(value_in);
  if (value.empty()) return "";
  std::string kind = ToLowerASCII(utf8::TrimSpace(kind_in));
  if (kind.empty()) kind = "text";
  // Masked before escaping: a mask over escaped text could cut through an entity such as "&amp;".
  std::string masked = maskByKind(kind, value);
  std::string k = HTMLEscape(kind);
  std::string out;
  out += "<span class=\"qv-privacy qv-privacy--" + k + "\" data-privacy-kind=\"" + k +
         "\" tabindex=\"0\" title=\"悬停显示完整\">";
  out += "<span class=\"qv-privacy__mask\">" + HTMLEscape(masked) + "</span>";
  out += "<span class=\"qv-privacy__full\">" + HTMLEscape(value) + "</span>";
  out += "</span>";
  return out;
}

}  // namespace lm
