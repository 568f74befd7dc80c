#include "core/netaddr.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/strings.h"

namespace lm {

namespace {

using Addr = std::array<uint8_t, 16>;  // IPv4 as IPv4-mapped IPv6

struct Net {
  Addr addr{};
  int bits = 128;
};

bool ParseIP(const std::string& s, Addr* out, bool* v4) {
  IPAddr ip;
  if (!ParseIPLiteral(s, &ip)) return false;
  *v4 = ip.v4();
  out->fill(0);
  if (*v4) {
    (*out)[10] = 0xff;
    (*out)[11] = 0xff;
  }
  std::memcpy(out->data() + (*v4 ? 12 : 0), ip.bytes.data(), ip.bytes.size());
  return true;
}

bool IsPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ParseNet(const std::string& item, Net* out) {
  std::string s = Trim(item);
  std::string ip = s;
  int bits = -1;
  size_t slash = s.find('/');
  if (slash != std::string::npos) {
    ip = s.substr(0, slash);
    auto b = ParseInt64(s.substr(slash + 1));
    if (!b || *b < 0) return false;
    bits = static_cast<int>(*b);
  }
  bool v4 = false;
  if (!ParseIP(ip, &out->addr, &v4)) return false;
  int max = v4 ? 32 : 128;
  if (bits < 0) bits = max;
  if (bits > max) return false;
  out->bits = v4 ? bits + 96 : bits;
  return true;
}

bool InNet(const Net& n, const Addr& a) {
  int bits = n.bits;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((n.addr[i] & mask) != (a[i] & mask)) return false;
  }
  return true;
}

std::shared_mutex g_mu;  // guards g_nets
std::shared_ptr<const std::vector<Net>> g_nets;

std::shared_ptr<const std::vector<Net>> Nets() {
  {
    std::shared_lock lock(g_mu);
    if (g_nets) return g_nets;
  }
  std::unique_lock lock(g_mu);
  if (!g_nets) {
    auto v = std::make_shared<std::vector<Net>>();
    for (const auto& item : DefaultTrustedProxies()) {
      Net n;
      if (ParseNet(item, &n)) v->push_back(n);
    }
    g_nets = v;
  }
  return g_nets;
}

}  // namespace

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (v4()) inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  else if (v6()) inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string CanonicalIPText(const IPAddr& ip) {
  static const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  if (ip.v6() && ip.bytes.compare(0, 12, kMapped, 12) == 0) return IPAddr{ip.bytes.substr(12)}.String();
  return ip.String();
}

bool ParseIPLiteral(std::string_view text, IPAddr* out) {
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    out->bytes.assign(reinterpret_cast<char*>(buf), 4);
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    out->bytes.assign(reinterpret_cast<char*>(buf), 16);
    return true;
  }
  return false;
}

std::vector<std::string> DefaultTrustedProxies() { return {"127.0.0.1/8", "::1/128"}; }

bool ValidProxyItem(const std::string& item) {
  Net n;
  return ParseNet(item, &n);
}

Error SetTrustedProxies(const std::vector<std::string>& items) {
  auto v = std::make_shared<std::vector<Net>>();
  for (const auto& item : items) {
    Net n;
    if (!ParseNet(item, &n)) return Error("invalid trusted proxy " + item);
    v->push_back(n);
  }
  std::unique_lock lock(g_mu);
  g_nets = v;
  return Error();
}

bool IsTrustedProxyAddr(const std::string& ip) {
  Addr a;
  bool v4;
  if (!ParseIP(ip, &a, &v4)) return false;
  for (const Net& n : *Nets())
    if (InNet(n, a)) return true;
  return false;
}

std::optional<std::string> ForwardedItemAddress(std::string_view item) {
  std::string s = Trim(item);
  if (s.empty()) return std::nullopt;
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string rest = s.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !IsPort(std::string_view(rest).substr(1)))) return std::nullopt;
    s = s.substr(1, close - 1);
    if (s.find(':') == std::string::npos) return std::nullopt;  // "[v4]" is no form
  } else if (size_t colon = s.find(':'); colon != std::string::npos && s.find(':', colon + 1) == std::string::npos) {
    // One colon: an IPv4 address with a port.
    if (!IsPort(std::string_view(s).substr(colon + 1))) return std::nullopt;
    s = s.substr(0, colon);
    if (s.find('.') == std::string::npos) return std::nullopt;
  }
  IPAddr ip;
  if (!ParseIPLiteral(s, &ip)) return std::nullopt;
  return CanonicalIPText(ip);
}

std::string ClientAddressFrom(const std::string& peer, const std::vector<std::string>& forwarded_for,
                              std::string_view real_ip) {
  if (!IsTrustedProxyAddr(peer)) return peer;
  std::vector<std::string> items;
  bool any = false;
  for (const auto& value : forwarded_for)
    for (auto& item : Split(value, ",")) {
      items.push_back(Trim(item));
      any = any || !items.back().empty();
    }
  if (any) {
    std::string hop = peer;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      auto addr = ForwardedItemAddress(*it);
      if (!addr) return hop;
      if (!IsTrustedProxyAddr(*addr)) return *addr;
      hop = *addr;
    }
    return hop;
  }
  if (auto addr = ForwardedItemAddress(FirstListItem(real_ip))) return *addr;
  return peer;
}

}  // namespace lm
