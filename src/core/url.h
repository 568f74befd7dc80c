// URL parsing, escaping and query strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lm::url {

// An ordered multi-map of form or query values.
class Values {
 public:
  using Item = std::pair<std::string, std::string>;
  std::string Get(std::string_view key) const;  // first value or ""
  std::vector<std::string> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);  // replaces every value of key
  void Del(std::string_view key);
  bool empty() const { return items_.empty(); }
  const std::vector<Item>& items() const { return items_; }
  // "a=1&b=x+y": keys in ascending order, values of one key in their order,
  // query escaping with blanks as "+".
  std::string Encode() const;

 private:
  std::vector<Item> items_;
};

// Decodes %XX escapes; with plus_as_space "+" becomes a blank. Malformed
// escapes fail.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space);
// Query-component escaping (blank as "+").
std::string QueryEscape(std::string_view s);
// Path-segment escaping (blank as "%20", "/" escaped).
std::string PathEscape(std::string_view s);
// Escapes a whole path, keeping "/".
std::string EscapePath(std::string_view path);
// Escapes only the bytes no URL may hold as they are (controls, blanks and
// every byte past ASCII); "%", "?", "/" and the rest stay.
std::string EscapeNonASCII(std::string_view s);

// Parses "a=1&b=2"; pairs that fail to decode are skipped.
Values ParseQuery(std::string_view raw);

struct URL {
  std::string scheme;    // lower case
  std::string userinfo;
  std::string host;      // with port, as written ("example.com:8080", "[::1]:80")
  std::string path;      // decoded
  std::string raw_path;  // as written
  std::string raw_query;
  std::string fragment;
  bool has_query = false;  // a "?" was present
  bool opaque = false;     // "mailto:x" style (no "//")

  std::string Hostname() const;  // host without port or brackets
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
  std::string String() const;
};

std::optional<URL> ParseURL(std::string_view raw);

// A Host field value: a registered name (unreserved characters,
// sub-delimiters and %XX escapes) or an IPv6 address in brackets,
// optionally ":" and a port of digits only, at most 65535. Empty counts
// as valid (HTTP/1.1 allows an empty Host).
bool ValidHostPort(std::string_view hostport);

// Splits "host:port" / "[v6]:port"; false when there is no port.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);
// "host:port", an IPv6 address in brackets.
std::string JoinHostPort(std::string_view host, int port);

// A link address the public pages may carry (top and footer navigation),
// judged on the address as a browser reads it (control characters and
// blanks removed): a path below the site ("/" but not "//" or "/\"), a
// fragment ("#"), or an absolute http, https or mailto address. Everything
// else ("javascript:", "data:", "//host", bare words) is refused.
bool IsAllowedNavURL(std::string_view url);

}  // namespace lm::url
