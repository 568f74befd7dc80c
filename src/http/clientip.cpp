#include "http/clientip.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/strings.h"
#include "http/url.h"

namespace lm {

namespace {

struct Net {
  std::array<uint8_t, 16> addr{};  // IPv4 as IPv4-mapped IPv6
  int bits = 128;
};

bool ParseIP(const std::string& s, std::array<uint8_t, 16>* out, bool* v4) {
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out->fill(0);
    (*out)[10] = 0xff;
    (*out)[11] = 0xff;
    std::memcpy(out->data() + 12, &a4, 4);
    *v4 = true;
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out->data(), &a6, 16);
    *v4 = false;
    return true;
  }
  return false;
}

bool ParseNet(const std::string& item, Net* out) {
  std::string s = Trim(item);
  std::string ip = s;
  int bits = -1;
  size_t slash = s.find('/');
  if (slash != std::string::npos) {
    ip = s.substr(0, slash);
    auto b = ParseInt64(s.substr(slash + 1));
    if (!b) return false;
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

bool Contains(const Net& n, const std::array<uint8_t, 16>& a) {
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

std::string FirstItem(const std::string& header) {
  std::string v = Trim(header);
  size_t comma = v.find(',');
  if (comma != std::string::npos) v = Trim(v.substr(0, comma));
  return v;
}

bool FromTrustedProxy(const http::Request& r) { return IsTrustedProxyAddr(remoteHost(r)); }

}  // namespace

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
  std::array<uint8_t, 16> a;
  bool v4;
  if (!ParseIP(ip, &a, &v4)) return false;
  for (const Net& n : *Nets())
    if (Contains(n, a)) return true;
  return false;
}

std::string remoteHost(const http::Request& r) {
  std::string addr = Trim(r.remote_addr);
  std::string host, port;
  if (http::SplitHostPort(addr, &host, &port) && !host.empty()) return host;
  return addr;
}

std::string getClientIP(const http::Request& r) {
  if (FromTrustedProxy(r)) {
    for (const char* name : {"X-Forwarded-For", "X-Real-IP"}) {
      std::string v = FirstItem(r.header.Get(name));
      if (!v.empty()) return v;
    }
  }
  return remoteHost(r);
}

bool requestIsHTTPS(const http::Request& r) {
  if (r.tls) return true;
  return FromTrustedProxy(r) && EqualFoldASCII(r.header.Get("X-Forwarded-Proto"), "https");
}

std::string requestScheme(const http::Request& r) { return requestIsHTTPS(r) ? "https" : "http"; }

std::string requestHost(const http::Request& r) {
  if (FromTrustedProxy(r)) {
    std::string fh = FirstItem(r.header.Get("X-Forwarded-Host"));
    if (!fh.empty()) return fh;
  }
  return Trim(r.Host());
}

}  // namespace lm
