// The listener's edges over the real program, with several clients on
// loopback (every 127.x.y.z is a loopback address, and only ::1 is a
// trusted proxy here unless a test says otherwise): heads whose bodies
// never come, from one address or many, a full descriptor table, the Host
// header, forwarded hosts and schemes, transfer codings and paths that are
// not in clean form.
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "support/site.h"

namespace lm::test {
namespace {

// A raw connection from a loopback address of its own.
class RawClient {
 public:
  RawClient(int port, const char* from, int timeout_sec = 20) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_sec, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &self.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;

  bool Send(std::string_view data) {
    while (connected_ && !data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return connected_;
  }
  // The status line of the reply ("" when the connection closed first or
  // nothing came by the deadline).
  std::string StatusLine(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                                          std::chrono::seconds(20)) {
    std::string got;
    while (got.find("\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      got.push_back(c);
    }
    return got.substr(0, got.find("\r\n"));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Room for thousands of client sockets in this process.
void RaiseOwnDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// "127.0.<third>.<n>"
std::string Loopback(int third, int n) { return "127.0." + std::to_string(third) + "." + std::to_string(n); }

class EdgeServer : public testing::Test {
 protected:
  void SetUp() override {
    SiteOptions o;
    o.env.emplace("LUMERET_TEST_CAPTCHA_CODE", kCaptchaCode);
    site = std::make_unique<InstalledSite>(o);
    ASSERT_TRUE(site->ready());
    auto cfg = json::Parse(site->dir().Read("config.json"));
    ASSERT_TRUE(cfg.ok());
    cfg.value["server"]["trusted_proxies"] = Json::array({"::1/128"});
    cfg.value["server"]["body_timeout_sec"] = kBodyTimeout;
    site->dir().Write("config.json", json::Indent(cfg.value, 2));
    site->CreateProject("alpha", "Alpha");
    ASSERT_TRUE(site->Start()) << (site->proc() ? site->proc()->Stderr() : "");
  }
  void TearDown() override {
    if (site) site->Stop();
  }
  int port() const { return site->port(); }
  // Restarts the program with these members of "server" changed.
  void Restart(const Json& server) {
    site->Stop();
    auto cfg = json::Parse(site->dir().Read("config.json"));
    ASSERT_TRUE(cfg.ok());
    for (auto it = server.begin(); it != server.end(); ++it) cfg.value["server"][it.key()] = it.value();
    site->dir().Write("config.json", json::Indent(cfg.value, 2));
    ASSERT_TRUE(site->Start()) << site->proc()->Stderr();
  }

  static constexpr int kBodyTimeout = 3;
  std::unique_ptr<InstalledSite> site;
};

std::string Head(size_t length) {
  return "POST /api/admin/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// POST heads from one address that declare 10 MiB each (and one the 6 MiB
// that 25 of them leave of the default budget) and send nothing used to
// reserve the whole body budget, so that every POST of every client
// answered 503 for hours.
TEST_F(EdgeServer, HeadsWhoseBodiesNeverComeDoNotStopOtherClients) {
  const pid_t pid = site->proc()->pid();
  // Each round from an address of its own: the server may still be closing
  // the last round's connections, which count against their address.
  for (auto [held, from] : {std::pair{26, "127.0.0.2"}, std::pair{300, "127.0.0.4"}}) {
    { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
    long before = ProcStatusKiB(pid, "VmHWM");
    auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawClient>> heads;
    for (int i = 0; i < held; ++i) {
      heads.push_back(std::make_unique<RawClient>(port(), from));
      ASSERT_TRUE(heads.back()->Send(Head(i + 1 == held ? 6 << 20 : 10 << 20))) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // A 100-byte POST from another address gets its handler's answer.
    std::string body = R"({"path":"/alpha","pad":")";
    body += std::string(100 - body.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), 100u);
    HttpCall view;
    view.method = "POST";
    view.path = "/api/page/view";
    view.content_type = "application/json";
    view.body = body;
    view.from = "127.0.0.3";
    auto asked = std::chrono::steady_clock::now();
    HttpReply r = Http(port(), view);
    double took = SecondsSince(asked);
    EXPECT_EQ(r.status, 200) << held << ": " << r.body;
    EXPECT_LT(took, 1.0) << held;

    // The held heads end with 408 within about body_timeout_sec; those past
    // the per-address connection cap (256) were refused at once.
    int timed_out = 0, refused = 0;
    auto deadline = start + std::chrono::seconds(kBodyTimeout + 5);
    for (auto& h : heads) {
      std::string line = h->StatusLine(deadline);
      if (line == "HTTP/1.1 408 Request Timeout") ++timed_out;
      if (StartsWith(line, "HTTP/1.1 503 ")) ++refused;
    }
    EXPECT_EQ(timed_out, std::min(held, 256)) << held;
    EXPECT_EQ(refused, held - std::min(held, 256)) << held;
    EXPECT_LT(SecondsSince(start), kBodyTimeout + 5.0) << held;
    long grown = ProcStatusKiB(pid, "VmHWM") - before;
    EXPECT_LT(grown, 20 << 10) << held << ": peak grew by " << grown << " KiB";
  }
  // The APIs anyone may call take a few KiB: such a head is refused at once.
  RawClient view(port(), "127.0.0.2");
  ASSERT_TRUE(view.Send("POST /api/page/view HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n"));
  EXPECT_EQ(view.StatusLine(), "HTTP/1.1 413 Request Entity Too Large");
}

// Seventeen addresses at the per-address connection cap, or eight
// forwarded addresses behind a trusted proxy (which no connection cap
// holds), each with heads that declare 10 MiB and send nothing, used to
// hold the whole body budget: every other POST answered 503 until the
// heads timed out.
TEST_F(EdgeServer, SilentHeadsFromManyAddressesStopNoPOST) {
  RaiseOwnDescriptorLimit();
  const std::string proxy = "127.0.9.9";
  Restart({{"body_timeout_sec", 60}, {"trusted_proxies", Json::array({"::1/128", proxy + "/32"})}});
  CookieJar admin = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  const std::string head = "POST /api/admin/users HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 10485760\r\n";
  struct Form {
    const char* name;
    int addresses, heads_each;
    bool forwarded;
  };
  for (const Form& form : {Form{"17 addresses", 17, 256, false}, Form{"8 forwarded addresses", 8, 512, true}}) {
    std::vector<std::unique_ptr<RawClient>> heads;
    for (int a = 1; a <= form.addresses; ++a)
      for (int i = 0; i < form.heads_each; ++i) {
        std::string from = form.forwarded ? proxy : Loopback(1, a);
        std::string xff = form.forwarded ? "X-Forwarded-For: 203.0.113." + std::to_string(a) + "\r\n" : "";
        heads.push_back(std::make_unique<RawClient>(port(), from.c_str()));
        ASSERT_TRUE(heads.back()->Send(head + xff + "\r\n")) << form.name << " " << a << "/" << i;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // A 100-byte POST and an administrator's save, each straight from a
    // client of its own and through the proxy for another forwarded
    // address: answered by their handlers, at once.
    std::string view_body = R"({"path":"/alpha","pad":")";
    view_body += std::string(100 - view_body.size() - 2, 'x') + "\"}";
    ASSERT_EQ(view_body.size(), 100u);
    struct Probe {
      const char* what;
      std::string path, body;
      bool signed_in, via_proxy;
    };
    const Probe probes[] = {
        {"page view", "/api/page/view", view_body, false, false},
        {"page view via the proxy", "/api/page/view", view_body, false, true},
        {"settings save", "/api/admin/settings", R"({"app":{"name":"Under Load"}})", true, false},
        {"settings save via the proxy", "/api/admin/settings", R"({"app":{"name":"Under Load"}})", true, true},
    };
    for (const Probe& p : probes) {
      HttpCall call;
      call.method = "POST";
      call.path = p.path;
      call.content_type = "application/json";
      call.body = p.body;
      call.read_timeout_sec = 5;
      call.from = p.via_proxy ? proxy : "127.0.0.3";
      if (p.via_proxy) call.headers.emplace_back("X-Forwarded-For", "198.51.100.77");
      if (p.signed_in) call.headers.emplace_back("Cookie", admin.Header());
      auto asked = std::chrono::steady_clock::now();
      HttpReply r = Http(port(), call);
      double took = SecondsSince(asked);
      EXPECT_EQ(r.status, 200) << form.name << ", " << p.what << ": " << r.body;
      EXPECT_LT(took, 1.0) << form.name << ", " << p.what;
    }
  }
}

// With a descriptor limit of 256, a thousand connections that never send a
// request used to keep every new client waiting behind them until the
// head time-out freed a few descriptors at a time.
TEST(EdgeDescriptors, IdleConnectionsGiveWayToNewClients) {
  RaiseOwnDescriptorLimit();
  SiteOptions o;
  o.open_files = 256;
  InstalledSite site(o);
  ASSERT_TRUE(site.ready());
  auto cfg = json::Parse(site.dir().Read("config.json"));
  ASSERT_TRUE(cfg.ok());
  cfg.value["server"]["trusted_proxies"] = Json::array({"::1/128"});
  site.dir().Write("config.json", json::Indent(cfg.value, 2));
  site.CreateProject("alpha", "Alpha");
  ASSERT_TRUE(site.Start()) << (site.proc() ? site.proc()->Stderr() : "");

  // A thousand connections from four addresses: the first few idle after
  // a request of their own, the rest silent from the start.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawClient>(site.port(), Loopback(2, 1 + i % 4).c_str()));
    if (i < 40) {
      ASSERT_TRUE(idle.back()->Send("GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
      ASSERT_EQ(idle.back()->StatusLine(), "HTTP/1.1 200 OK") << i;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Twenty requests from another address, each on a connection of its own.
  auto start = std::chrono::steady_clock::now();
  std::vector<int> status(20);
  std::vector<double> took(20);
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([&, i] {
      HttpCall call;
      call.path = i % 2 ? "/" : "/alpha";
      call.from = "127.0.0.9";
      call.read_timeout_sec = 15;
      status[i] = Http(site.port(), call).status;
      took[i] = SecondsSince(start);
    });
  for (auto& t : clients) t.join();
  std::printf("[descriptors] the slowest of 20 new clients answered after %.3f s\n",
              *std::max_element(took.begin(), took.end()));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(status[i], 200) << i;
    EXPECT_LT(took[i], 2.0) << i;
  }
  EXPECT_TRUE(site.proc()->WaitForLog("open descriptors near their limit", 2000)) << site.proc()->Stderr();
  site.Stop();
}

// Transfer codings other than "chunked" are not implemented: a request
// that names one is refused before any handler reads its body as if it
// were plain.
TEST_F(EdgeServer, TransferCodingsOtherThanChunkedAreRefused) {
  struct Case {
    const char* fields;
    const char* status;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.1 200 OK"},
      {"Transfer-Encoding: Chunked\r\n", "HTTP/1.1 200 OK"},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: br, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: identity, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 400 Bad Request"},
  };
  const std::string body = R"({"path":"/alpha"})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  for (const auto& c : cases) {
    RawClient client(port(), "127.0.0.2");
    ASSERT_TRUE(client.Send(std::string("POST /api/page/view HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n") +
                            c.fields + "\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n"));
    EXPECT_EQ(client.StatusLine(), c.status) << c.fields;
  }
}

TEST_F(EdgeServer, HostSchemeAndUncleanPaths) {
  // No Host in HTTP/1.1, or two: 400 before any handler.
  for (const char* raw : {"GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"}) {
    RawClient c(port(), "127.0.0.2");
    ASSERT_TRUE(c.Send(raw));
    EXPECT_EQ(c.StatusLine(), "HTTP/1.1 400 Bad Request") << raw;
  }
  // A Host is a name or a bracketed IPv6 address, and a port of digits up
  // to 65535.
  struct HostCase {
    const char* host;
    bool ok;
  } hosts[] = {
      {"a.example", true},        {"a.example:8080", true},  {"a.example:65535", true}, {"[::1]", true},
      {"[::1]:7799", true},       {"a.example:8x", false},   {"a.example:99999", false}, {"a.example:65536", false},
      {"[::1", false},            {"::1]", false},           {"[::1]x", false},          {"a.example:80:80", false},
      {"[not-an-ip]:80", false},  {"a%zz.example", false},
  };
  for (const auto& h : hosts) {
    RawClient c(port(), "127.0.0.2");
    ASSERT_TRUE(c.Send(std::string("GET /robots.txt HTTP/1.1\r\nHost: ") + h.host + "\r\n\r\n"));
    EXPECT_EQ(c.StatusLine(), h.ok ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request") << h.host;
  }

  // A forwarded scheme counts from a trusted proxy (::1 here) only when it
  // is all "http" or "https".
  site->Stop();
  {
    auto cfg = json::Parse(site->dir().Read("config.json"));
    ASSERT_TRUE(cfg.ok());
    cfg.value["server"]["trusted_proxies"] = Json::array({"127.0.0.1/8"});
    site->dir().Write("config.json", json::Indent(cfg.value, 2));
  }
  ASSERT_TRUE(site->Start()) << site->proc()->Stderr();
  struct Case {
    const char* proto;
    const char* base;
  } cases[] = {
      {"https", "https://docs.example"},
      {"HTTP", "http://docs.example"},
      {"javascript", "http://docs.example"},
      {"https, http", "http://docs.example"},
  };
  for (const auto& c : cases) {
    HttpReply page = Get(port(), "/robots.txt", {{"X-Forwarded-Proto", c.proto}, {"X-Forwarded-Host", "docs.example"}});
    ASSERT_EQ(page.status, 200) << c.proto;
    EXPECT_NE(page.body.find(std::string("Sitemap: ") + c.base + "/sitemap.xml"), std::string::npos)
        << c.proto << ": " << page.body;
    EXPECT_EQ(page.body.find("javascript:"), std::string::npos) << c.proto;
  }
  // A forwarded host is held to the Host syntax; one that fails it is
  // ignored and the Host header applies, on the page and in its links.
  struct Forwarded {
    const char* value;
    const char* base;
  } forwarded[] = {
      {"docs.example:8443", "http://docs.example:8443"},
      {"docs.example, inner.example", "http://docs.example"},
      {"a b", "http://site.example"},
      {"evil.example/x?y", "http://site.example"},
      {"evil.example:99999", "http://site.example"},
      {"[::1", "http://site.example"},
  };
  for (const auto& f : forwarded) {
    HttpReply page = Get(port(), "/robots.txt", {{"Host", "site.example"}, {"X-Forwarded-Host", f.value}});
    ASSERT_EQ(page.status, 200) << f.value;
    EXPECT_NE(page.body.find(std::string("Sitemap: ") + f.base + "/sitemap.xml\n"), std::string::npos)
        << f.value << ": " << page.body;
    HttpReply home = Get(port(), "/", {{"Host", "site.example"}, {"X-Forwarded-Host", f.value}});
    ASSERT_EQ(home.status, 200) << f.value;
    EXPECT_NE(home.body.find(std::string("rel=\"canonical\" href=\"") + f.base + "/\""), std::string::npos)
        << f.value;
  }

  // Paths that are not in clean form are served as their clean path.
  HttpReply portal = Get(port(), "//");
  EXPECT_EQ(portal.status, 200);
  HttpReply dot = Get(port(), "/./");
  EXPECT_EQ(dot.status, 200);
  EXPECT_EQ(dot.body, portal.body);
  HttpReply search = Get(port(), "/api//search?q=x");
  EXPECT_EQ(search.status, 200) << search.body;
  EXPECT_EQ(BodyJSON(search)["success"], true);
  // A POST keeps its body on the way.
  HttpReply view = PostJSON(port(), "/api//page/./view", R"({"path":"/alpha"})");
  EXPECT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(BodyJSON(view)["data"]["path"], "/alpha");
}

}  // namespace
}  // namespace lm::test
