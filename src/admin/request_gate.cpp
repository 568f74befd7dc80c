#include "admin/request_gate.h"

#include "config/config.h"
#include "core/strings.h"
#include "http/clientip.h"
#include "http/envelope.h"
#include "http/url.h"

namespace lm {

namespace {

constexpr std::string_view kCrossOrigin = kCrossOriginRefused;
constexpr std::string_view kNeedsJSONType = "a JSON body needs the content type application/json";

bool ChangesState(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// "scheme://host:port" in lower case with the scheme's default port filled
// in; "" for anything that is not an http or https origin.
std::string OriginKey(std::string_view text) {
  auto u = http::ParseURL(Trim(text));
  if (!u || u->opaque || (u->scheme != "http" && u->scheme != "https")) return "";
  std::string host = ToLowerASCII(u->Hostname());
  if (host.empty()) return "";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  return u->scheme + "://" + host + ":" + port;
}

bool IsOwnOrigin(const http::Request& r, const std::string& key) {
  if (key.empty()) return false;
  if (key == OriginKey(requestScheme(r) + "://" + requestHost(r))) return true;
  ConfigPtr cfg = GetConfig();
  return cfg && !Trim(cfg->admin.site_url).empty() && key == OriginKey(cfg->admin.site_url);
}

bool IsJSONContentType(const std::string& ct) {
  return ct == "application/json" || (StartsWith(ct, "application/") && EndsWith(ct, "+json"));
}

// The types a body may have: JSON, and the two that HTML forms post. A
// form cannot carry a JSON document in either (every brace and quote of
// its fields is escaped); "text/plain", which another site's form or a
// fetch without a preflight can send raw, is what this refuses.
bool AcceptedBodyType(const http::Request& r) {
  std::string ct = r.ContentType();
  return IsJSONContentType(ct) || ct == "application/x-www-form-urlencoded" || ct == "multipart/form-data";
}

void Refuse(http::Response& w, std::string_view path, int status, std::string_view message) {
  if (StartsWith(path, "/api/"))
    writeErr(w, status, message);
  else
    http::WriteText(w, status, message);
}

}  // namespace

bool IsAdminPath(std::string_view p) {
  return p == "/admin" || StartsWith(p, "/admin/") || StartsWith(p, "/api/admin/");
}

bool isCrossOriginRequest(const http::Request& r) {
  std::string origin = Trim(r.header.Get("Origin"));
  if (!origin.empty()) return !IsOwnOrigin(r, OriginKey(origin));
  return EqualFoldASCII(Trim(r.header.Get("Sec-Fetch-Site")), "cross-site");
}

bool adminRequestAllowed(http::Response& w, const http::Request& r, std::string_view p) {
  if (!IsAdminPath(p)) return true;
  // The single-sign-on link signs a browser in with a plain GET: opened
  // from another site it would sign the visitor into someone else's
  // account.
  bool guarded = ChangesState(r.method) || p == "/admin/web-sso";
  if (guarded && isCrossOriginRequest(r)) {
    Refuse(w, p, 403, kCrossOrigin);
    return false;
  }
  // Decided from the headers alone: the body is the handler's to read.
  // An empty body needs no type.
  bool has_body = !r.body.empty() || r.body_too_large || r.multipart;
  if (ChangesState(r.method) && has_body && !AcceptedBodyType(r)) {
    Refuse(w, p, 415, kNeedsJSONType);
    return false;
  }
  return true;
}

}  // namespace lm
