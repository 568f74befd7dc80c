// Address checks for outgoing requests to hosts named by someone else:
// the private/special ranges, and resolving a host to
// every address it has.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/netaddr.h"

namespace lm::http {

// True for an address that a request on behalf of a remote party must not
// reach: loopback, private, link-local, multicast, unspecified, shared
// (100.64.0.0/10), benchmark (198.18.0.0/15), "this network" (0.0.0.0/8),
// site-local (fec0::/10), NAT64 (64:ff9b::/96) and 6to4 (2002::/16) ranges.
// A mapped IPv4 address counts by its four IPv4 bytes. An empty address
// counts as special.
bool IPIsPrivateOrSpecial(const IPAddr& ip);

// Every IPv4 and IPv6 address of a host name (a literal gives itself);
// empty when it does not resolve.
std::vector<IPAddr> ResolveHostAll(const std::string& host);

struct PublicHostCheck {
  bool is_public = false;
  // The addresses found; all public when is_public.
  std::vector<IPAddr> addrs;
};

// "localhost" and "*.localhost" are private; a literal is judged by its
// address; a name is public only when it resolves and every one of its
// addresses is public.
PublicHostCheck CheckPublicHost(std::string_view host);

}  // namespace lm::http
