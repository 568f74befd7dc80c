// IP addresses, CIDR ranges and the set of trusted proxies, and the client
// address that a chain of forwarding proxies reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lm {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address in network order.
struct IPAddr {
  std::string bytes;
  bool v4() const { return bytes.size() == 4; }
  bool v6() const { return bytes.size() == 16; }
  std::string String() const;  // "10.0.0.1", "::1"
};

// Parses an IPv4 or IPv6 literal (no brackets, no zone); false otherwise.
bool ParseIPLiteral(std::string_view text, IPAddr* out);
// The one text form of an address: IPv6 compressed in lower case, an
// IPv4-mapped IPv6 address as its IPv4 address.
std::string CanonicalIPText(const IPAddr& ip);

// Replaces the trusted proxies (addresses or CIDR ranges); an invalid item
// is an error and changes nothing.
Error SetTrustedProxies(const std::vector<std::string>& items);
std::vector<std::string> DefaultTrustedProxies();  // {"127.0.0.1/8", "::1/128"}
bool IsTrustedProxyAddr(const std::string& ip);
bool ValidProxyItem(const std::string& item);

// The address in one forwarding-header item: "203.0.113.7", "2001:db8::1",
// "[2001:db8::1]", and either with a port, in its canonical text form.
// Anything else has none.
std::optional<std::string> ForwardedItemAddress(std::string_view item);

// The client address behind `peer` (the connection's remote host). Only a
// trusted peer is believed. "X-Forwarded-For" (all its fields, in order) is
// walked from the right: each item was appended by the hop to its right,
// and the first item that is not a trusted proxy is the client; an item
// that holds no address ends the walk at the last hop already vouched for.
// "X-Real-IP" counts only when there is no "X-Forwarded-For".
std::string ClientAddressFrom(const std::string& peer, const std::vector<std::string>& forwarded_for,
                              std::string_view real_ip);

}  // namespace lm
