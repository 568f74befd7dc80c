/*
 * Holds the request and reply model that handlers work with: header fields, cookies, the parsed
 * target and small reply writers. SetTarget splits the target and clears the cached results; clean
 * path, query and form are then worked out on first use and kept. Those const getters fill their
 * caches without a lock, so two threads must not make first calls on one request together. The
 * references and views they return point into the caches and last until the next SetTarget.
 */
#include "http/message.h"

#include <algorithm>

#include "core/html.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"

namespace lm::http {

// The first field of that name wins, whatever its letter case. An absent field and an empty one
// both give "", so use Has to tell them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFoldASCII(k, name)) return v;
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFoldASCII(k, name)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFoldASCII(f.first, name)) return true;
  return false;
}

// Replaces all fields of that name with one, which moves to the end of the list. Del has to run
// before the name is moved from.
void Header::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

// Keeps earlier fields of the same name, as needed for names that may repeat; Values returns them
// in order.
void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, name); }),
                fields_.end());
}

namespace {
// Cookie values keep only the bytes a cookie-octet allows.
std::string SanitizeCookieValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    // Leaves out control bytes, the double quote, semicolon, backslash and everything from 0x7F
    // up. Space and comma are kept, at the price of quoting the value below.
    if (c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
        (c >= 0x5D && c <= 0x7E) || c == ' ' || c == ',')
      out.push_back(static_cast<char>(c));
  }
  // For example, a;b c loses its semicolon and goes out as "ab c" with the quotes;
  // Request::Cookies takes them off again.
  if (out.find(' ') != std::string::npos || out.find(',') != std::string::npos) return "\"" + out + "\"";
  return out;
}
}  // namespace

std::string Cookie::String() const {
  std::string s = name + "=" + SanitizeCookieValue(value);
  if (!path.empty()) s += "; Path=" + path;
  if (!domain.empty()) s += "; Domain=" + domain;
  if (expires) s += "; Expires=" + timeutil::FormatHTTPDate(*expires);
  // Zero means no Max-Age attribute at all. A negative value writes Max-Age=0, which tells the
  // browser to drop the cookie.
  if (max_age > 0)
    s += "; Max-Age=" + std::to_string(max_age);
  else if (max_age < 0)
    s += "; Max-Age=0";
  if (http_only) s += "; HttpOnly";
  if (secure) s += "; Secure";
  switch (same_site) {
    case SameSite::kLax: s += "; SameSite=Lax"; break;
    case SameSite::kStrict: s += "; SameSite=Strict"; break;
    case SameSite::kNone: s += "; SameSite=None"; break;
    case SameSite::kDefault: break;
  }
  return s;
}

Request Request::Make(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.SetTarget(std::move(target));
  r.body = std::move(body);
  r.remote_addr = "127.0.0.1:50000";
  return r;
}

// For "/a%20b?x=1", raw_path is "/a%20b", raw_query is "x=1" and path is "/a b". Assigning
// `target` directly would leave these and the caches stale.
void Request::SetTarget(std::string t) {
  target = std::move(t);
  size_t q = target.find('?');
  raw_path = target.substr(0, q);
  raw_query = q == std::string::npos ? "" : target.substr(q + 1);
  // An absolute-form target ("http://host/path") keeps only its path.
  if (!StartsWith(raw_path, "/")) {
    size_t scheme = raw_path.find("://");
    if (scheme != std::string::npos) {
      size_t slash = raw_path.find('/', scheme + 3);
      raw_path = slash == std::string::npos ? "/" : raw_path.substr(slash);
    }
  }
  auto dec = Unescape(raw_path, false);
  // A path that cannot be decoded is kept as it came, not refused.
  path = dec ? *dec : raw_path;
  query_.reset();
  post_form_.reset();
  context_.reset();
  clean_path_.reset();
}

const std::string& Request::CleanPath() const {
  if (!clean_path_) {
    if (path.empty()) {
      clean_path_ = "/";
    } else {
      std::string c = path::Clean(path[0] == '/' ? path : "/" + path);
      // Cleaning drops a trailing slash, which is put back here because it can matter to a
      // handler: "/a/../b/" gives "/b/", and "/" is not doubled.
      if (path.back() == '/' && c != "/") c.push_back('/');
      clean_path_ = std::move(c);
    }
  }
  return *clean_path_;
}

// Treats "/b/" and "/b" as one route, while "/" stays as it is. No string is copied.
std::string_view Request::RoutePath() const {
  std::string_view p = CleanPath();
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// Gives the bare media type in lower case, so callers can compare it directly: "Text/HTML;
// charset=utf-8" gives "text/html".
std::string Request::ContentType() const {
  std::string ct = header.Get("Content-Type");
  size_t semi = ct.find(';');
  if (semi != std::string::npos) ct = ct.substr(0, semi);
  return ToLowerASCII(Trim(ct));
}

const Values& Request::Query() const {
  if (!query_) query_ = ParseQuery(raw_query);
  return *query_;
}

const Values& Request::PostForm() const {
  if (!post_form_) {
    // An empty form is stored first, so a request without form data is not examined again. Method,
    // headers and body must be in place before the first call, as later changes are not noticed.
    post_form_ = Values();
    if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") {
      if (multipart) {
        *post_form_ = multipart_values;
      } else if (ContentType() == "application/x-www-form-urlencoded") {
        *post_form_ = ParseQuery(body);
      }
    }
  }
  return *post_form_;
}

std::string Request::FormValue(std::string_view key) const {
  const Values& pf = PostForm();
  // Presence decides, not content: a body field "a=" hides "?a=1" in the query and gives "".
  if (pf.Has(key)) return pf.Get(key);
  return Query().Get(key);
}

// Returns the first upload of that field, or null. The pointer leads into `uploads` and is valid
// only while that list is unchanged.
const UploadedFile* Request::File(std::string_view field) const {
  for (const auto& f : uploads)
    if (f.field == field) return &f;
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> Request::Cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : header.Values("Cookie")) {
    for (const std::string& part : Split(line, ";")) {
      std::string p = Trim(part);
      if (p.empty()) continue;
      size_t eq = p.find('=');
      // Parts without "=" or without a name are skipped. Only the first "=" divides, so "t=x=y"
      // gives the value "x=y".
      if (eq == std::string::npos || eq == 0) continue;
      std::string name = p.substr(0, eq);
      std::string value = p.substr(eq + 1);
      // The length test keeps a single quote character from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out.emplace_back(std::move(name), std::move(value));
    }
  }
  return out;
}

// When a name occurs more than once, the first value in header order is returned. An empty value
// is still a value; only a missing cookie gives nullopt.
std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (auto& [k, v] : Cookies())
    if (k == name) return v;
  return std::nullopt;
}

void WriteText(Response& w, int status, std::string_view text) {
  w.header.Set("Content-Type", "text/plain; charset=utf-8");
  w.header.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // Appends to whatever the body already holds, and the newline counts too: "Forbidden" adds 10
  // bytes.
  w.body.append(text);
  w.body.push_back('\n');
}

void Redirect(Response& w, const Request& r, std::string_view location_in, int status) {
  // A header holds ASCII only: a path with other letters goes out escaped.
  std::string location = url::EscapeNonASCII(location_in);
  w.header.Set("Location", location);
  // Only GET and HEAD get the short page with a link, which replaces any earlier body. Other
  // methods get the status and Location, with the body left as it was.
  if (r.method == "GET" || r.method == "HEAD") {
    w.header.Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    // Escaped again for HTML, so a quote in the location cannot end the href attribute.
    w.body = "<a href=\"" + HTMLEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
  } else {
    w.WriteHeader(status);
  }
}

// A status not listed gives an empty text, so callers must cope with that. The views point to
// literals and never expire.
std::string_view StatusText(int s) {
  switch (s) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

}  // namespace lm::http
