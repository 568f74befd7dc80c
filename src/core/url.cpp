#include "core/url.h"

#include <algorithm>

#include "core/netaddr.h"
#include "core/strings.h"

namespace lm::url {

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return "";
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (k == key) out.push_back(v);
  return out;
}

bool Values::Has(std::string_view key) const {
  for (const auto& item : items_)
    if (item.first == key) return true;
  return false;
}

void Values::Add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }

void Values::Set(std::string key, std::string value) {
  Del(key);
  Add(std::move(key), std::move(value));
}

void Values::Del(std::string_view key) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Item& i) { return i.first == key; }), items_.end());
}

std::string Values::Encode() const {
  std::vector<Item> sorted = items_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Item& a, const Item& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out.append(QueryEscape(k));
    out.push_back('=');
    out.append(QueryEscape(v));
  }
  return out;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

std::string Escape(std::string_view s, bool query, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && query) {
      out.push_back('+');
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@' ||
                          (keep_slash && c == '/'))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int a = HexVal(s[i + 1]), b = HexVal(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(static_cast<char>(a * 16 + b));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, true, false); }
std::string PathEscape(std::string_view s) { return Escape(s, false, false); }
std::string EscapePath(std::string_view p) { return Escape(p, false, true); }

std::string EscapeNonASCII(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values v;
  for (const std::string& part : Split(raw, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = std::string_view(part).substr(0, eq);
    std::string_view val = eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1);
    auto dk = Unescape(k, true);
    auto dv = Unescape(val, true);
    if (!dk || !dv) continue;
    v.Add(std::move(*dk), std::move(*dv));
  }
  return v;
}

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ValidRegName(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool ValidPort(std::string_view p) {
  uint32_t n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535) return false;
  }
  return true;
}

}  // namespace

bool ValidHostPort(std::string_view hp) {
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    IPAddr ip;
    if (!ParseIPLiteral(hp.substr(1, end - 1), &ip) || !ip.v6()) return false;
    std::string_view rest = hp.substr(end + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    return ValidPort(rest.substr(1));
  }
  size_t colon = hp.find(':');
  if (colon == std::string_view::npos) return ValidRegName(hp);
  return ValidRegName(hp.substr(0, colon)) && ValidPort(hp.substr(colon + 1));
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return false;
    *host = std::string(hp.substr(1, end - 1));
    *port = std::string(hp.substr(end + 2));
    return true;
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hp.find(':') != colon) return false;  // bare IPv6 without brackets
  *host = std::string(hp.substr(0, colon));
  *port = std::string(hp.substr(colon + 1));
  return true;
}

std::string URL::Hostname() const {
  std::string h, p;
  if (SplitHostPort(host, &h, &p)) return h;
  if (!host.empty() && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string URL::Port() const {
  std::string h, p;
  if (SplitHostPort(host, &h, &p)) return p;
  return "";
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (opaque) {
    out += raw_path;
  } else {
    if (!scheme.empty() || !host.empty()) {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    std::string p = raw_path.empty() ? EscapePath(path) : raw_path;
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (has_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::optional<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: letters first, then letters, digits, "+", "-", ".".
  size_t i = 0;
  if (!rest.empty() && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    while (i < rest.size() && ((rest[i] >= 'a' && rest[i] <= 'z') || (rest[i] >= 'A' && rest[i] <= 'Z') ||
                               (rest[i] >= '0' && rest[i] <= '9') || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
      ++i;
    if (i < rest.size() && rest[i] == ':') {
      u.scheme = ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !StartsWith(rest, "/")) {
    u.opaque = true;
    u.raw_path = std::string(rest);
    return u;
  }
  if (StartsWith(rest, "//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    for (char c : authority)
      if (c == ' ' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    u.host = ToLowerASCII(authority);
  }
  u.raw_path = std::string(rest);
  auto dec = Unescape(rest, false);
  if (!dec) return std::nullopt;
  u.path = *dec;
  return u;
}

bool IsAllowedNavURL(std::string_view url) {
  std::string probe;
  for (unsigned char c : url)
    if (c >= 0x20 && c != 0x7F && c != ' ') probe.push_back(static_cast<char>(c));
  if (probe.empty()) return false;
  if (probe[0] == '#') return true;
  // Browsers read "\" as "/" in web addresses, so "/\host" leaves the site too.
  if (probe[0] == '/') return probe.size() == 1 || (probe[1] != '/' && probe[1] != '\\');
  std::string lower = ToLowerASCII(probe);
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
    if (StartsWith(lower, scheme) && lower.size() > scheme.size()) return true;
  return StartsWith(lower, "mailto:") && lower.size() > 7;
}

}  // namespace lm::url
