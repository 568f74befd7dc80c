/*
 * Stamps a fixed set of browser policy headers on a response, plus one more when the request
 * counts as HTTPS, and offers the same step as a wrapper around another handler.
 */
#include "http/security_headers.h"

#include "http/clientip.h"

namespace lm {

void applySecurityHeaders(http::Response& w, const http::Request& r) {
  w.header.Set("X-Content-Type-Options", "nosniff");
  w.header.Set("Referrer-Policy", "strict-origin-when-cross-origin");
  w.header.Set("X-Frame-Options", "SAMEORIGIN");
  w.header.Set("Content-Security-Policy",
               "default-src 'self'; img-src 'self' data: blob: https:; media-src 'self' data: blob: https:; "
               "style-src 'self' 'unsafe-inline' https:; script-src 'self' 'unsafe-inline' https:; "
               "font-src 'self' data: https:; connect-src 'self' https: wss: blob:; frame-src 'self' https:; "
               "frame-ancestors 'self'; base-uri 'self'; form-action 'self'");
  w.header.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
  // Browsers ignore this header over plain HTTP. Once seen, it holds them to HTTPS for 365 days
  // (31536000 seconds), subdomains included.
  if (requestIsHTTPS(r)) w.header.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
}

http::Handler SecurityHeaders(http::Handler next) {
  return [next = std::move(next)](http::Response& w, const http::Request& r) {
    applySecurityHeaders(w, r);
    next(w, r);
  };
}

}  // namespace lm
