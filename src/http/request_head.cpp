#include "http/request_head.h"

#include <boost/beast/http/field.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/strings.h"
#include "core/url.h"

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

// RFC 9112, section 6.1: the server reads "chunked" alone, once and last.
// Another coding last leaves the end of the body unknown (400); any coding
// before it is one the server does not implement (501).
int TransferCodingStatus(const std::vector<std::string>& fields) {
  std::vector<std::string> codings;
  for (const std::string& f : fields)
    for (const std::string& item : Split(f, ","))
      if (std::string c = ToLowerASCII(Trim(item)); !c.empty()) codings.push_back(std::move(c));
  if (codings.empty()) return 400;
  if (codings.back() != "chunked") return 400;
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (codings[i] == "chunked") return 400;
  return codings.size() > 1 ? 501 : 0;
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
  if (hosts > 1 || (hosts == 0 && h.version() >= 11) || !url::ValidHostPort(r.header.Get("Host"))) return 400;
  // A Content-Length beside a Transfer-Encoding was refused by the parser.
  if (h.count(bhttp::field::transfer_encoding) > 0) {
    if (!chunked) return 400;
    if (int status = TransferCodingStatus(r.header.Values("Transfer-Encoding"))) return status;
  }
  return 0;
}

}  // namespace lm::http
