#include "http/request_head.h"

#include <boost/beast/http/field.hpp>

#include <string>
#include <string_view>


namespace lm::http {

namespace {

// A path with an invalid escape, or a NUL or other control character once
// decoded, is refused: file checks and file opens would read it apart.
bool AcceptablePath(const Request& r) {
  if (!Unescape(r.raw_path, false)) return false;
  for (unsigned char c : r.path)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A Host value is a host and an optional port (RFC 3986 authority
// characters without user information); empty is allowed.
bool ValidHostField(std::string_view v) {
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int TakeRequestHead(const boost::beast::http::request_header<>& h, bool chunked, Request& r) {
  namespace bhttp = boost::beast::http;
  r.method = std::string(h.method_string());
  r.SetTarget(std::string(h.target()));
  r.proto = h.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : h) r.header.Add(std::string(f.name_string()), std::string(f.value()));

  if (!AcceptablePath(r)) return 400;
  // RFC 9112, section 3.2: an HTTP/1.1 request names its host once, and
  // no request names it twice.
  size_t hosts = h.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && h.version() >= 11) || !ValidHostField(r.header.Get("Host"))) return 400;
  // Only "chunked" as the last coding tells where the body ends; a
  // Content-Length beside a Transfer-Encoding was refused by the parser.
  if (h.count(bhttp::field::transfer_encoding) > 0 && !chunked) return 400;
  return 0;
}

}  // namespace lm::http
