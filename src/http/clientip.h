// Who is asking: the client address, scheme and host of a request.
//
// Forwarding headers ("X-Forwarded-For", "X-Real-IP", "X-Forwarded-Proto",
// "X-Forwarded-Host") are believed only when the connection comes from a
// trusted proxy (server.trusted_proxies; loopback by default). Otherwise a
// direct client could forge its address past the rate limits and the
// statistics, or poison absolute links.
#pragma once

#include <string>

#include "core/netaddr.h"
#include "http/message.h"

namespace lm {

// Host of the connection's remote address without the port.
std::string remoteHost(const http::Request& r);
// The client address: from a trusted proxy, the nearest address in
// "X-Forwarded-For" that is not a trusted proxy (else "X-Real-IP");
// otherwise the remote host. Read once per request, in canonical form
// (RequestContext::client_ip).
std::string getClientIP(const http::Request& r);
// TLS connection, or from a trusted proxy an "X-Forwarded-Proto" whose
// whole value is "https" (any letter case); a list of schemes or any
// other word counts as plain http.
bool requestIsHTTPS(const http::Request& r);
std::string requestScheme(const http::Request& r);  // "http" or "https"
// "X-Forwarded-Host" from a trusted proxy when it is a valid host[:port],
// else the Host header.
std::string requestHost(const http::Request& r);

}  // namespace lm
