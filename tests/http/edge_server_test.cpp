// The listener's edges over the real program, with several clients on
// loopback (127.0.0.2 to 127.0.0.4 are loopback addresses too, and only
// ::1 is a trusted proxy here): heads whose bodies never come, the Host
// header, forwarded schemes and paths that are not in clean form.
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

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

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (StartsWith(line, field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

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
    long before = StatusKiB(pid, "VmHWM");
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
    long grown = StatusKiB(pid, "VmHWM") - before;
    EXPECT_LT(grown, 20 << 10) << held << ": peak grew by " << grown << " KiB";
  }
  // The APIs anyone may call take a few KiB: such a head is refused at once.
  RawClient view(port(), "127.0.0.2");
  ASSERT_TRUE(view.Send("POST /api/page/view HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n"));
  EXPECT_EQ(view.StatusLine(), "HTTP/1.1 413 Request Entity Too Large");
}

TEST_F(EdgeServer, HostSchemeAndUncleanPaths) {
  // No Host in HTTP/1.1, or two: 400 before any handler.
  for (const char* raw : {"GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"}) {
    RawClient c(port(), "127.0.0.2");
    ASSERT_TRUE(c.Send(raw));
    EXPECT_EQ(c.StatusLine(), "HTTP/1.1 400 Bad Request") << raw;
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
