/*
 * Decides whether a host counts as public by resolving it and testing every address against the
 * special ranges. CheckPublicHost normalizes the name, ResolveHostAll collects its addresses and
 * IPIsPrivateOrSpecial judges each one. The tested addresses are returned with the verdict; a
 * second lookup of the same name could give others, to which the verdict would not apply.
 */
#include "http/netaddr.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/strings.h"

namespace lm::http {

namespace {

// The range tests need unsigned bytes: where char is signed, a byte such as 0xFF would read as
// negative and fail the comparisons.
const unsigned char* U(const IPAddr& ip) { return reinterpret_cast<const unsigned char*>(ip.bytes.data()); }

bool V4Special(const unsigned char* b) {
  if (b[0] == 0) return true;                                 // 0.0.0.0/8
  if (b[0] == 10) return true;                                // 10/8
  if (b[0] == 127) return true;                               // loopback
  // The mask keeps the prefix bits of the second byte: 100.127 gives 127 & 0xC0 = 64 and matches,
  // 100.128 gives 128 and does not. The masks below work the same way.
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return true;        // 100.64/10
  if (b[0] == 169 && b[1] == 254) return true;                // link-local
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;        // 172.16/12
  if (b[0] == 192 && b[1] == 168) return true;                // 192.168/16
  if (b[0] == 198 && (b[1] & 0xFE) == 18) return true;        // 198.18/15
  if (b[0] >= 224 && b[0] <= 239) return true;                // multicast
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return true;  // broadcast
  return false;
}

}  // namespace

bool IPIsPrivateOrSpecial(const IPAddr& ip) {
  if (ip.v4()) return V4Special(U(ip));
  // What is neither IPv4 nor IPv6 cannot be judged, so it counts as special.
  if (!ip.v6()) return true;
  const unsigned char* b = U(ip);
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, 12) == 0) return V4Special(b + 12);
  static const unsigned char kZero[16] = {0};
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;   // fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;   // fec0::/10
  if (b[0] == 0xFF) return true;                             // multicast
  static const unsigned char kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  // These addresses carry an IPv4 address in their last four bytes, and a translating gateway
  // could pass the request on to a private one.
  if (std::memcmp(b, kNat64, 12) == 0) return true;          // 64:ff9b::/96
  // 6to4 also embeds an IPv4 address, in the bytes after the prefix: 2002:a00:1:: stands for
  // 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return true;             // 2002::/16
  if (std::memcmp(b, kZero, 12) == 0) return true;           // deprecated IPv4-compatible ::/96
  return false;
}

std::vector<IPAddr> ResolveHostAll(const std::string& host) {
  std::vector<IPAddr> out;
  IPAddr lit;
  if (ParseIPLiteral(host, &lit)) {
    out.push_back(lit);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    IPAddr a;
    if (p->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
      a.bytes.assign(reinterpret_cast<char*>(&sa->sin_addr), 4);
    } else if (p->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
      a.bytes.assign(reinterpret_cast<char*>(&sa->sin6_addr), 16);
    } else {
      continue;
    }
    // Repeated addresses are dropped while the resolver's order is kept.
    if (std::none_of(out.begin(), out.end(), [&](const IPAddr& x) { return x.bytes == a.bytes; })) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

PublicHostCheck CheckPublicHost(std::string_view host_in) {
  PublicHostCheck out;
  std::string host = ToLowerASCII(Trim(host_in));
  if (host.empty() || host == "localhost" || EndsWith(host, ".localhost")) return out;
  out.addrs = ResolveHostAll(host);
  // none_of is true for an empty list, so without this return a name that does not resolve would
  // pass as public.
  if (out.addrs.empty()) return out;
  // A single special address among several is enough to make the host not public.
  out.is_public = std::none_of(out.addrs.begin(), out.addrs.end(), IPIsPrivateOrSpecial);
  return out;
}

}  // namespace lm::http
