/*
 * Cleans website and demo links before they are stored or shown. NormalizeWebsiteURL is the one
 * gate: the demo functions split their text into raw items, pass each through it and keep the
 * distinct results up to the limit. MergeDemoURLs is the shared core, and decoding, encoding and
 * both JSON forms are thin layers over it, so they accept raw lists as well as cleaned ones.
 */
#include "index/project_links.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "core/strings.h"
#include "core/utf8.h"
#include "http/url.h"

namespace lm {

namespace {

// Bytes that a serialised path never carries as they are.
bool PathNeedsEscape(std::string_view p) {
  for (unsigned char c : p) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}')
      return true;
  }
  return false;
}

bool ValidPort(std::string_view host) {
  std::string h, port;
  if (!http::SplitHostPort(host, &h, &port)) {
    // "[::1]" without a port is fine; a stray ":" in a bare host is not.
    return host.find(':') == std::string_view::npos || (!host.empty() && host.front() == '[' && host.back() == ']');
  }
  // An empty port passes, as there is no character to refuse.
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Each refusal returns "", so callers need only test for empty.
std::string NormalizeWebsiteURL(std::string_view text) {
  std::string s = utf8::TrimSpace(text);
  if (s.empty() || s.size() > kMaxWebsiteURLBytes) return "";
  std::string lower = ToLowerASCII(s);
  for (const char* bad : {"javascript:", "data:", "vbscript:", "file:"})
    if (StartsWith(lower, bad)) return "";
  if (StartsWith(s, "//")) s = "https:" + s;
  if (!Contains(s, "://")) {
    if (StartsWith(s, "/") || StartsWith(s, ".")) return "";
    s = "https://" + s;
  }
  // Browsers end the authority at a backslash, the parser at the last
  // "@": "a.org\@b.com" would name two different hosts, so it is refused.
  size_t auth_start = s.find("://") + 3;
  // When no "/", "?" or "#" follows, the length computed from npos is far too large, and substr
  // cuts it to the end of the text.
  std::string_view authority = std::string_view(s).substr(auth_start, s.find_first_of("/?#", auth_start) - auth_start);
  if (Contains(authority, "\\") || std::count(authority.begin(), authority.end(), '@') > 1) return "";
  auto u = http::ParseURL(s);
  if (!u) return "";
  if (u->scheme != "http" && u->scheme != "https") return "";
  if (u->opaque || TrimView(u->Hostname()).empty() || !ValidPort(u->host)) return "";
  // User name, password and fragment are not kept in a link.
  u->userinfo.clear();
  u->fragment.clear();
  if (PathNeedsEscape(u->raw_path)) u->raw_path.clear();
  std::string out = u->String();
  if (out.size() > kMaxWebsiteURLBytes) return "";
  return out;
}

std::string WebsiteHost(std::string_view text) {
  std::string link = NormalizeWebsiteURL(text);
  if (link.empty()) return "";
  auto u = http::ParseURL(link);
  if (!u) return "";
  std::string host = u->host;
  if (StartsWith(host, "www.")) host.erase(0, 4);
  return host;
}

std::vector<std::string> splitDemoRaw(std::string_view text) {
  std::string s = utf8::TrimSpace(text);
  std::vector<std::string> out;
  if (s.empty()) return out;
  // Text that starts with "[" but is not a JSON array made up of strings falls through to the
  // separator split. Items of a good array are taken whole, so a link with a comma survives only
  // in this form.
  if (s[0] == '[') {
    auto parsed = json::Parse(s);
    if (parsed.ok() && parsed.value.is_array()) {
      bool all_strings = true;
      for (const auto& item : parsed.value)
        if (!item.is_string()) all_strings = false;
      if (all_strings) {
        for (const auto& item : parsed.value) out.push_back(item.get<std::string>());
        return out;
      }
    }
  }
  std::string norm = ReplaceAll(s, "\r\n", "\n");
  // All separators become line breaks and empty pieces are dropped: "a.org;b.org,,c.org" gives
  // three items.
  for (char& c : norm)
    if (c == '\r' || c == ';' || c == ',' || c == '|') c = '\n';
  for (const std::string& part : Split(norm, "\n")) {
    std::string item = TrimChars(utf8::TrimSpace(part), "\"'");
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

namespace {

void AppendNormalized(std::vector<std::string>& out, std::set<std::string>& seen, const std::vector<std::string>& raw) {
  for (const std::string& item : raw) {
    if (out.size() >= kMaxDemoURLs) return;
    std::string link = NormalizeWebsiteURL(item);
    if (link.empty() || !seen.insert(link).second) continue;
    out.push_back(std::move(link));
  }
}

}  // namespace

std::vector<std::string> DecodeDemoURLs(std::string_view text) { return MergeDemoURLs(text, {}); }

// The links of text come first, so they are the ones kept when the limit is reached. An element of
// more may itself hold several links.
std::vector<std::string> MergeDemoURLs(std::string_view text, const std::vector<std::string>& more) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  if (!TrimView(text).empty()) AppendNormalized(out, seen, splitDemoRaw(text));
  for (const std::string& m : more) AppendNormalized(out, seen, splitDemoRaw(m));
  return out;
}

std::string EncodeDemoURLs(const std::vector<std::string>& links) { return Join(MergeDemoURLs("", links), "\n"); }

Json DemoLinkViews(const std::vector<std::string>& links) {
  Json out = Json::array();
  for (const std::string& link : MergeDemoURLs("", links)) {
    Json item = Json::object();
    item["url"] = link;
    item["host"] = WebsiteHost(link);
    out.push_back(std::move(item));
  }
  return out;
}

std::string DemoURLsJSON(const std::vector<std::string>& links) {
  Json arr = Json::array();
  for (const std::string& link : MergeDemoURLs("", links)) arr.push_back(link);
  return json::Compact(arr);
}

}  // namespace lm
