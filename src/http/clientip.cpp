#include "http/clientip.h"

#include "core/strings.h"
#include "core/url.h"
#include "http/request_context.h"

namespace lm {

namespace {

bool FromTrustedProxy(const http::Request& r) { return IsTrustedProxyAddr(remoteHost(r)); }

}  // namespace

std::string remoteHost(const http::Request& r) {
  std::string addr = Trim(r.remote_addr);
  std::string host, port;
  if (url::SplitHostPort(addr, &host, &port) && !host.empty()) return host;
  return addr;
}

std::string getClientIP(const http::Request& r) { return http::Context(r).client_ip; }

bool requestIsHTTPS(const http::Request& r) {
  if (r.tls) return true;
  return FromTrustedProxy(r) && EqualFoldASCII(Trim(r.header.Get("X-Forwarded-Proto")), "https");
}

std::string requestScheme(const http::Request& r) { return requestIsHTTPS(r) ? "https" : "http"; }

std::string requestHost(const http::Request& r) {
  if (FromTrustedProxy(r)) {
    // Held to the syntax of a Host field: anything else would go into
    // absolute links and cache keys as it came.
    std::string fh = FirstListItem(r.header.Get("X-Forwarded-Host"));
    if (!fh.empty() && url::ValidHostPort(fh)) return fh;
  }
  return Trim(r.Host());
}

}  // namespace lm
