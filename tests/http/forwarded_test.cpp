// The client address behind chains of forwarding proxies, over the server:
// the address a failed sign-in records in the action log.
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/timeutil.h"
#include "support/site.h"

namespace lm::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The name appears only in failure messages; the position in the list is what ties a chain to its
// log line.
struct Chain {
  const char* name;
  Headers headers;
  std::string want;
};

// Starts a site that trusts `proxies`, sends each chain as a failed sign-in
// under a name of its own and checks the address logged for that name.
void CheckChains(const std::string& proxies_json, const std::vector<Chain>& chains) {
  SiteOptions opts;
  // With a known captcha code every attempt can answer the captcha correctly, so the sign-in fails
  // on its password.
  opts.env.emplace("LUMERET_TEST_CAPTCHA_CODE", kCaptchaCode);
  InstalledSite site(opts);
  ASSERT_TRUE(site.ready());
  auto cfg = json::Parse(site.dir().Read("config.json"));
  auto proxies = json::Parse(proxies_json);
  ASSERT_TRUE(cfg.ok() && proxies.ok());
  // Only the trusted list is replaced and the rest of the installed configuration is kept. It is
  // written before Start so that the server comes up with it.
  cfg.value["server"]["trusted_proxies"] = proxies.value;
  site.dir().Write("config.json", json::Indent(cfg.value, 2));
  // The process may not exist when starting fails, so its error output is read only if there is
  // one.
  ASSERT_TRUE(site.Start()) << (site.proc() ? site.proc()->Stderr() : "");
  for (size_t i = 0; i < chains.size(); ++i) {
    // User names run chain0, chain1 and so on, which lets one log serve all chains. Each attempt
    // also fetches a captcha key of its own.
    Json body = {{"username", "chain" + std::to_string(i)},
                 {"password", "wrong-password"},
                 {"captcha", kCaptchaCode},
                 {"captcha_key", FreshCaptchaKey(site.port())}};
    EXPECT_EQ(PostJSON(site.port(), "/api/admin/login", json::Compact(body), chains[i].headers).status, 401)
        << chains[i].name;
  }
  std::map<std::string, std::string> logged;
  // The log's file name is the local date, such as 2024-01-31.log, so it has to be built from
  // local time and not UTC.
  std::string log = site.dir().Read("cache/admin_log/" + timeutil::FormatLocal(timeutil::NowUnix(), "%Y-%m-%d") + ".log");
  // Pieces that are not JSON objects, such as the empty one after the last newline, are passed
  // over, as are records of other actions.
  for (const std::string& line : Split(log, "\n")) {
    auto rec = json::Parse(line);
    if (rec.ok() && rec.value.is_object() && rec.value.value("act", "") == "login_failed")
      logged[rec.value.value("username", "")] = rec.value.value("ip", "");
  }
  // If a chain left no record, the lookup yields an empty string. No chain expects that, so a
  // missing log line fails the test.
  for (size_t i = 0; i < chains.size(); ++i)
    EXPECT_EQ(logged["chain" + std::to_string(i)], chains[i].want) << proxies_json << ": " << chains[i].name;
}

TEST(ForwardedChains, LoopbackProxy) {
  CheckChains(R"(["127.0.0.1/8", "::1/128"])",
              {
                  {"no forwarding headers", {}, "127.0.0.1"},
                  {"one proxy", {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
                  {"client-sent item before the appended one", {{"X-Forwarded-For", "6.6.6.6, 203.0.113.7"}}, "203.0.113.7"},
                  {"two loopback proxies", {{"X-Forwarded-For", "203.0.113.7, 127.0.0.5"}}, "203.0.113.7"},
                  {"header given twice", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
                  {"not an address", {{"X-Forwarded-For", "evil"}}, "127.0.0.1"},
                  {"unreadable hop stops the walk", {{"X-Forwarded-For", "6.6.6.6, evil, 127.0.0.2"}}, "127.0.0.2"},
                  {"IPv6 with port", {{"X-Forwarded-For", "[2001:db8::5]:443"}}, "2001:db8::5"},
                  {"IPv4 with port", {{"X-Forwarded-For", "203.0.113.7:5000"}}, "203.0.113.7"},
                  {"only proxies", {{"X-Forwarded-For", "127.0.0.9"}}, "127.0.0.9"},
                  {"X-Real-IP", {{"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
                  {"X-Forwarded-For wins", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Real-IP", "198.51.100.2"}}, "203.0.113.7"},
                  {"blank X-Forwarded-For", {{"X-Forwarded-For", " , "}, {"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
                  {"X-Real-IP not an address", {{"X-Real-IP", "evil"}}, "127.0.0.1"},
              });
}

TEST(ForwardedChains, ProxyRanges) {
  CheckChains(R"(["127.0.0.1", "10.0.0.0/8"])",
              {
                  {"two trusted hops", {{"X-Forwarded-For", "6.6.6.6, 203.0.113.7, 10.1.1.1"}}, "203.0.113.7"},
                  {"three hops", {{"X-Forwarded-For", "203.0.113.7, 10.1.1.1, 10.2.2.2"}}, "203.0.113.7"},
                  {"untrusted hop in the middle", {{"X-Forwarded-For", "203.0.113.7, 192.0.2.1, 10.1.1.1"}}, "192.0.2.1"},
                  {"only proxies", {{"X-Forwarded-For", "10.1.1.1"}}, "10.1.1.1"},
              });
}

TEST(ForwardedChains, UntrustedPeer) {
  CheckChains(R"(["10.0.0.0/8"])",
              {
                  {"X-Forwarded-For ignored", {{"X-Forwarded-For", "203.0.113.7"}}, "127.0.0.1"},
                  {"X-Real-IP ignored", {{"X-Real-IP", "198.51.100.2"}}, "127.0.0.1"},
              });
}

}  // namespace
}  // namespace lm::test
