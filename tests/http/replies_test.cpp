// The JSON envelopes and the client-address rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/clientip.h"
#include "http/envelope.h"

namespace lm {
namespace {

// Bodies are compared as whole strings, so key order, spacing and the closing newline are part of
// the contract. The two writers differ here: writeOK puts success first and message last, while
// jsonResponse gives message before success.
TEST(Envelope, ExactBytes) {
  http::Response a;
  writeErr(a, 404, "not found");
  EXPECT_EQ(a.status(), 404);
  EXPECT_EQ(a.body, "{\"success\":false,\"error_code\":404,\"message\":\"not found\"}\n");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");

  http::Response b;
  writeOK(b);
  EXPECT_EQ(b.body, "{\"success\":true}\n");

  http::Response c;
  jsonResponse(c, false, "busy");
  EXPECT_EQ(c.status(), 200);
  EXPECT_EQ(c.body, "{\"message\":\"busy\",\"success\":false}\n");

  http::Response d;
  // A null passed as data is still written as "data":null. The call without arguments above leaves
  // the key out, so a reader can tell the two replies apart.
  writeOK(d, Json(nullptr), "ok");
  EXPECT_EQ(d.body, "{\"success\":true,\"data\":null,\"message\":\"ok\"}\n");
}

TEST(Envelope, EveryUnavailableReplyTellsWhenToRetry) {
  http::Response a, b, c;
  // Three ways to a 503: the plain form, one whose body carries its own code (40002) apart from
  // the status, and one with a caching header already set. Without the removal of that header, a
  // cache could go on giving out the failure for 60 seconds.
  writeErr(a, 503, "database not ready");
  writeErr(b, 503, 40002, "failed");
  c.header.Set("Cache-Control", "public, max-age=60");  // set before the handler knew it failed
  writeErr(c, 503, "not configured");
  for (const http::Response* w : {&a, &b, &c}) {
    EXPECT_EQ(w->status(), 503);
    EXPECT_EQ(w->header.Get("Retry-After"), std::to_string(kRetryAfterSeconds));
    EXPECT_EQ(w->header.Get("Cache-Control"), "");
  }
  http::Response other;
  writeErr(other, 500, "database error");
  EXPECT_EQ(other.header.Get("Retry-After"), "");
}

http::Request From(const std::string& remote, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r = http::Request::Make("GET", "/");
  r.remote_addr = remote;
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

TEST(ClientIP, ForwardedHeadersOnlyFromTrustedProxies) {
  struct Case {
    const char* name;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {"nearest untrusted forwarded item", "127.0.0.1:4000", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "10.0.0.1"},
      {"blank X-Forwarded-For falls to X-Real-IP", "127.0.0.1:4000",
       {{"X-Forwarded-For", " , "}, {"X-Real-IP", " 198.51.100.2 "}}, "198.51.100.2"},
      {"IPv6 remote without headers", "[2001:db8::1]:5000", {}, "2001:db8::1"},
      {"remote without a port", "192.0.2.1", {}, "192.0.2.1"},
      {"direct client cannot forge", "192.0.2.9:1234", {{"X-Forwarded-For", "1.2.3.4"}}, "192.0.2.9"},
      {"IPv6 loopback proxy", "[::1]:9", {{"X-Real-IP", "198.51.100.3"}}, "198.51.100.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(getClientIP(From(c.remote, c.headers)), c.want) << c.name;
}

TEST(ClientIP, ConfiguredProxyRanges) {
  ASSERT_TRUE(SetTrustedProxies({"10.0.0.0/8"}).ok());
  EXPECT_EQ(getClientIP(From("10.1.2.3:80", {{"X-Forwarded-For", "203.0.113.5"}})), "203.0.113.5");
  // The new list replaces the default one instead of adding to it, so loopback has lost its trust
  // and its forwarded header is ignored.
  EXPECT_EQ(getClientIP(From("127.0.0.1:80", {{"X-Forwarded-For", "203.0.113.5"}})), "127.0.0.1");
  EXPECT_EQ(requestHost(From("10.1.2.3:80", {{"Host", "internal:7799"}, {"X-Forwarded-Host", "changes.example"}})),
            "changes.example");
  EXPECT_EQ(requestHost(From("192.0.2.1:80", {{"Host", "internal:7799"}, {"X-Forwarded-Host", "evil.example"}})),
            "internal:7799");
  EXPECT_FALSE(SetTrustedProxies({"not-an-address"}).ok());
  // The list is shared by the whole process. Later tests count on loopback being trusted, so the
  // defaults are put back.
  ASSERT_TRUE(SetTrustedProxies(DefaultTrustedProxies()).ok());
}

}  // namespace
}  // namespace lm
