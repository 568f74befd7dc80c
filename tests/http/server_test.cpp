// The listener over loopback with raw sockets: parsing, limits, keep-alive,
// pipelining, and clients that hold connections idle or send slowly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "core/no_wait.h"
#include "core/strings.h"
#include "http/clientip.h"
#include "http/multipart.h"
#include "http/server.h"
#include "support/testenv.h"

namespace lm {
namespace {

// What Client::Read makes of one response. A header sent twice keeps its last value, and Header
// needs the name in lower case; it gives "" for an absent header as well as for an empty one.
struct Reply {
  int status = 0;  // 0: no reply (closed or timed out)
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? "" : it->second;
  }
};

// One client connection; replies are read in order from one buffer, so
// pipelined replies are split where they end.
class Client {
 public:
  explicit Client(int port, int timeout_sec = 5) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The time-out bounds each recv, not a whole reply. When it runs out recv fails, Fill returns
    // false and Read reports status 0, so a silent server fails a test instead of hanging it.
    timeval tv{timeout_sec, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;

  bool connected() const { return connected_; }
  // One send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
  // closed connection into a false result; without it SIGPIPE would end the test program, and many
  // tests here write to connections the server is closing.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads up to the blank line, then as many body bytes as Content-Length names, and leaves the
  // rest in buf_ for the next call. Pass head_only for the answer to a HEAD: its Content-Length
  // describes a body that is not sent, and waiting for it would swallow the next reply. Chunked
  // replies are not understood.
  Reply Read(bool head_only = false) {
    Reply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto lines = Split(head, "\r\n");
    auto first = Split(lines[0], " ");
    if (first.size() < 2) return r;
    r.status = std::stoi(first[1]);
    // The reason may hold spaces, so it is cut after the second space and not taken from the
    // split. In "HTTP/1.1 408 Request Timeout" the spaces are at 8 and 12, and the reason starts
    // at 13.
    if (size_t sp = lines[0].find(' ', lines[0].find(' ') + 1); sp != std::string::npos) r.reason = lines[0].substr(sp + 1);
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t c = lines[i].find(':');
      if (c != std::string::npos) r.headers[ToLowerASCII(lines[i].substr(0, c))] = Trim(lines[i].substr(c + 1));
    }
    // The leading "0" makes a missing header read as length 0, where stoll would throw on an empty
    // string; "21" becomes "021", which is still 21 in base ten.
    size_t len = head_only ? 0 : static_cast<size_t>(std::stoll("0" + r.Header("content-length")));
    // A body cut short gives an empty Reply with status 0, so a test can't take half a reply for a
    // whole one.
    while (buf_.size() < len)
      if (!Fill()) return Reply();
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }
  Reply Call(std::string_view raw) {
    if (!Send(raw)) return Reply();
    return Read();
  }
  // True when the server closed the connection (reads end of stream).
  bool ClosedByServer() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  // Adds whatever one recv delivers, up to 16 KiB. A closed connection, an error and a time-out
  // all come back as false.
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Builds a GET head. Lines in extra must bring their own line ends, because the last "\r\n" here
// is the blank line that closes the head.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// A server with a handler that echoes what it was given.
class ServerTest : public ::testing::Test {
 protected:
  // Listens on a port the system picks (port 0), which port() then reports, and runs Serve on
  // thread_. Call it once per test, with the options already set, and before making a Client.
  void Start(http::ServerOptions opts = {}) {
    opts.host = "127.0.0.1";
    opts.port = 0;
    if (opts.threads == 0) opts.threads = 8;
    Error err = server_.Listen(opts, [this](http::Response& w, const http::Request& r) {
      // Counted on entry, so a test can show that a refused request never got as far as the
      // handler.
      ++calls_;
      // Holds its thread until the test sets release_. blocked_ goes up first, which lets a test
      // wait until the thread is really taken before it goes on.
      if (r.path == "/block") {
        ++blocked_;
        while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      w.header.Set("X-Content-Type-Options", "nosniff");
      if (StartsWith(r.path, "/try/")) {
        // Half a reply, then a wait that a thread which must not wait
        // refuses.
        if (NoWaitHere()) w.header.Set("X-Tried", "yes");
        if (r.path == "/try/wait") RefuseWaitHere();
        http::WriteText(w, 200, NoWaitHere() ? "on the I/O thread" : "on a handler thread");
        return;
      }
      if (r.path == "/pieces") {
        // A body of shared pieces, one of them empty.
        auto text = std::make_shared<std::string>("alpha-beta--gamma");
        w.header.Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(200);
        // The pieces are views into text, split as 6 + 0 + 11 bytes, 17 in all. pieces_owner
        // shares ownership of the string, so the views stay valid after the handler has returned.
        w.pieces = {std::string_view(*text).substr(0, 6), std::string_view(*text).substr(6, 0),
                    std::string_view(*text).substr(6)};
        w.pieces_owner = text;
        return;
      }
      http::WriteText(w, 200,
                      r.method + " " + r.path + " probe=" + r.header.Get("X-Probe") + " body=" + r.body +
                          (r.body_too_large ? " too-large" : ""));
    });
    ASSERT_FALSE(err) << err.message();
    thread_ = std::thread([this] { server_.Serve(); });
  }
  // release_ comes first: a handler still held in /block would otherwise loop for ever and its
  // thread could not be stopped. The joinable check covers a test that has joined the thread
  // itself and a Start that failed before making it.
  void TearDown() override {
    release_ = true;
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return server_.port(); }

  http::Server server_;
  std::thread thread_;
  std::atomic<int> calls_{0};
  std::atomic<int> blocked_{0};
  std::atomic<bool> release_{false};
};

TEST_F(ServerTest, HeaderValuesArriveAsSentAndThePathIsDecodedOnce) {
  Start();
  Client c(port());
  Reply r = c.Call(Get("/a%2520b%C3%A9?q=%41", "X-Probe: a%20b%2Fc+d\r\n"));
  EXPECT_EQ(r.status, 200);
  // One decoding turns %2520 into %20; a second would have made it a space. The header value keeps
  // its escapes and its plus sign, and the query is not part of the path.
  EXPECT_EQ(r.body, "GET /a%20b\xC3\xA9 probe=a%20b%2Fc+d body=\n");
}

TEST_F(ServerTest, MalformedOrAmbiguousRequestsAreRefusedBeforeAnyHandler) {
  Start();
  // Length and chunked together appear in both orders, so the refusal can't hang on which header
  // comes first. In the last row the head is over 70 KiB and gets 431, not 400.
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"NUL in the decoded path", Get("/alpha/secret.env%00.png"), 400},
      {"line feed in the decoded path", Get("/a%0Ab"), 400},
      {"DEL in the decoded path", Get("/a%7f"), 400},
      {"invalid escape", Get("/a%zz"), 400},
      {"cut escape", Get("/a%4"), 400},
      {"length and chunked",
       "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and length",
       "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", 400},
      {"coding without chunked", "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabcd", 400},
      {"chunked not last", "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"HTTP/1.1 without a Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"a Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"a Host with user information", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
      {"head over its limit", Get("/", "X-Big: " + std::string(70 << 10, 'a') + "\r\n"), 431},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since the server closes the one it refuses.
    Client cl(port());
    Reply r = cl.Call(c.raw);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The reason phrase, and the same words as the body.
    EXPECT_EQ(r.reason, http::StatusText(c.status)) << c.name;
    EXPECT_EQ(r.body, std::string(http::StatusText(c.status)) + "\n") << c.name;
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << c.name;
    EXPECT_NE(r.Header("content-security-policy"), "") << c.name;
    EXPECT_EQ(r.Header("connection"), "close") << c.name;
  }
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  Start();
  Client c(port());
  // Five requests go out in one write, so the server has to find where each ends. The chunks of 2
  // and 1 bytes join to "xyz".
  ASSERT_TRUE(c.Send(Get("/1") + "POST /2 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" +
                     "POST /3 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n1\r\nz\r\n0\r\n\r\n" +
                     "HEAD /4 HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/5")));
  EXPECT_EQ(c.Read().body, "GET /1 probe= body=\n");
  EXPECT_EQ(c.Read().body, "POST /2 probe= body=abc\n");
  EXPECT_EQ(c.Read().body, "POST /3 probe= body=xyz\n");
  Reply head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  // The length a GET would have had: "HEAD /4 probe= body=" is 20 bytes, plus the newline.
  EXPECT_EQ(head.Header("content-length"), "21");
  EXPECT_EQ(c.Read().body, "GET /5 probe= body=\n");
  // The same connection serves on after a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(c.Call(Get("/6")).body, "GET /6 probe= body=\n");
  // HTTP/1.0 closes unless asked to keep alive.
  Client old(port());
  // No Host line is needed in HTTP/1.0, unlike in 1.1, where its absence is refused.
  Reply r = old.Call("GET /7 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(old.ClosedByServer());
  Client kept(port());
  r = kept.Call("GET /8 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(r.Header("connection"), "keep-alive");
  EXPECT_EQ(kept.Call("GET /9 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").status, 200);
}

TEST_F(ServerTest, BusyAndIdleKeepAliveConnectionsDoNotStallAnotherClient) {
  Start();
  std::vector<std::unique_ptr<Client>> idle;
  // 128 silent connections and 16 threads with 8 busy ones each face 8 handler threads, so a
  // server that tied a thread to a connection would have none left for another client.
  for (int i = 0; i < 128; ++i) {
    idle.push_back(std::make_unique<Client>(port()));
    ASSERT_EQ(idle.back()->Call(Get("/idle")).status, 200);
  }
  std::atomic<bool> stop{false};
  // The probes below wait until 1000 busy requests are answered, so that they run under real load
  // and not while the threads are still connecting.
  std::atomic<int> served{0};
  std::vector<std::thread> busy;
  for (int t = 0; t < 16; ++t) {
    busy.emplace_back([&] {
      std::vector<std::unique_ptr<Client>> mine;
      for (int i = 0; i < 8; ++i) mine.push_back(std::make_unique<Client>(port()));
      while (!stop)
        for (auto& c : mine)
          if (c->Call(Get("/busy")).status == 200) ++served;
    });
  }
  while (served < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 5; ++i) {
    // A short read time-out: a request that waits for the others fails here.
    Client other(port(), 2);
    EXPECT_EQ(other.Call(Get("/other")).body, "GET /other probe= body=\n");
  }
  stop = true;
  for (auto& t : busy) t.join();
  // The idle connections must have come through the load open and usable.
  for (auto& c : idle) EXPECT_EQ(c->Call(Get("/again")).status, 200);
}

// Sends a request head a byte at a time, `pause` apart, on its own
// thread, until it is all sent, the connection fails or Stop (at the
// latest when it goes).
class HeadTrickle {
 public:
  // The client is held by reference and must outlive this object. Another thread may call Read
  // meanwhile: Send uses just the descriptor, and the buffer belongs to Read.
  HeadTrickle(Client& c, std::chrono::milliseconds pause)
      : thread_([this, &c, pause] {
          const std::string head = Get("/slow", "X-Probe: " + std::string(40, 'x') + "\r\n");
          for (char ch : head) {
            if (stop_ || !c.Send(std::string(1, ch))) return;
            std::this_thread::sleep_for(pause);
          }
        }) {}
  HeadTrickle(const HeadTrickle&) = delete;
  HeadTrickle& operator=(const HeadTrickle&) = delete;
  ~HeadTrickle() { Stop(); }
  // May be called again, as the destructor does after a test's own call: the second time there is
  // nothing to join. It can take one pause to return, because the thread looks at stop_ between
  // bytes.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Declared before thread_ on purpose. Members are initialised in this order, and the thread
  // reads stop_ as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ServerTest, IdleSocketsAndASlowHeadDoNotDelayARequest) {
  http::ServerOptions o;
  o.head_timeout_sec = 2;
  Start(o);
  std::vector<std::unique_ptr<Client>> idle;
  // Client and server live in one process, so 2000 connections take about 4000 file descriptors.
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  Client slow(port(), 10);
  // The head is 82 bytes, so at one a second it would need well over a minute; the two-second
  // deadline comes long before.
  HeadTrickle trickle(slow, std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Client normal(port(), 2);
  EXPECT_EQ(normal.Call(Get("/normal")).status, 200);
  // The whole head has a deadline, however steadily its bytes come.
  Reply r = slow.Read();
  trickle.Stop();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.reason, "Request Timeout");
  EXPECT_EQ(r.body, "Request Timeout\n");
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  // A connection that sent nothing is closed without a word.
  EXPECT_TRUE(idle.front()->ClosedByServer());
  // Just the normal request reached the handler; the slow head never became a request.
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(ServerTest, AKeptConnectionThatFallsSilentOrSendsItsNextHeadSlowlyIsEnded) {
  http::ServerOptions o;
  o.head_timeout_sec = 1;
  o.keep_alive_timeout_sec = 2;
  Start(o);
  Client silent(port(), 10);
  Client slow(port(), 10);
  // One answered request each makes both of them kept connections, so what follows tests the
  // waiting time between requests and not that of a new connection.
  ASSERT_EQ(silent.Call(Get("/first")).status, 200);
  ASSERT_EQ(slow.Call(Get("/first")).status, 200);
  // The next head comes a byte at a time, each well within the keep-alive
  // time: the head's own deadline ends it.
  HeadTrickle trickle(slow, std::chrono::milliseconds(300));
  Reply r = slow.Read();
  trickle.Stop();
  EXPECT_EQ(r.status, 408);
  // One that sends nothing more is closed without a word.
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_EQ(calls_.load(), 2);
}

// Gives the highest resident memory since the last reset, in KiB, or -1 when the line is not
// there. A peak also shows buffers already freed by the time of the call. It covers the whole
// process, the test's own buffers included.
long PeakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (StartsWith(line, "VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

TEST_F(ServerTest, ABodyOnGetIsRefusedWithoutBeingRead) {
  Start();
  // Restart the peak count (Linux: "5" resets VmHWM).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long before = PeakRSSKiB();
  const std::string chunk(64 << 10, 'b');
  constexpr size_t kBody = 2 << 20;
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int i = 0; i < 16; ++i) {
    senders.emplace_back([&] {
      Client c(port());
      c.Send("GET /big HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
      // The server may answer and close before the body is out, so a failed send just ends the
      // loop. The refusal is then read as usual.
      for (size_t sent = 0; sent < kBody; sent += chunk.size())
        if (!c.Send(chunk)) break;
      Reply r = c.Read();
      if (r.status == 413 && r.Header("x-content-type-options") == "nosniff") ++refused;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 16);
  long grown = PeakRSSKiB() - before;
  // Sixteen bodies held at once would take 32 MiB.
  EXPECT_LT(grown, 12 << 10) << grown << " KiB";

  // A chunked body past the cap is refused as it arrives.
  Client c(port());
  std::string chunked = "OPTIONS /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Four chunks of 0x8000 bytes make 128 KiB. No length is declared, so the server can find the
  // excess just by counting what arrives.
  for (int i = 0; i < 4; ++i) chunked += "8000\r\n" + std::string(0x8000, 'c') + "\r\n";
  EXPECT_EQ(c.Call(chunked + "0\r\n\r\n").status, 413);
  // A small one passes.
  Client d(port());
  EXPECT_EQ(d.Call("DELETE /x HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}").body, "DELETE /x probe= body={}\n");
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(ServerTest, AnUploadPastItsRouteCapReachesTheHandlerMarkedAndCloses) {
  http::SetBodyLimit("/capped", 10);
  Start();
  Client c(port());
  // Eleven bytes against a cap of ten. The handler still runs and can word its own answer, but it
  // sees an empty body and the too-large mark. Exactly ten bytes, below, pass.
  Reply r = c.Call("POST /capped HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n0123456789a");
  EXPECT_EQ(r.body, "POST /capped probe= body= too-large\n");
  EXPECT_EQ(r.Header("connection"), "close");
  Client d(port());
  EXPECT_EQ(d.Call("POST /capped HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789").body,
            "POST /capped probe= body=0123456789\n");
}

TEST_F(ServerTest, ABodyThatComesTooSlowlyGets408AndExpectContinueIsAnswered) {
  http::ServerOptions o;
  o.body_timeout_sec = 1;
  // At 1 MiB a second, a body of 100 bytes earns almost no extra time, so the one second of
  // body_timeout_sec decides.
  o.body_min_rate = 1 << 20;
  Start(o);
  Client slow(port());
  ASSERT_TRUE(slow.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));
  Reply r = slow.Read();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");

  Client c(port());
  ASSERT_TRUE(c.Send("POST /y HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  // The interim 100 reply has no Content-Length, so Read returns it with an empty body and the
  // next Read finds the final answer.
  EXPECT_EQ(c.Read().status, 100);
  ASSERT_TRUE(c.Send("abc"));
  EXPECT_EQ(c.Read().body, "POST /y probe= body=abc\n");
  EXPECT_EQ(calls_.load(), 1);
}

// Gives the head alone; the caller adds as much of the body as the test needs. X-Forwarded-For
// sets which client the upload is counted for, which works because the tests connect from
// loopback, a trusted proxy by default.
std::string Post(const std::string& client, size_t length, const std::string& path = "/echo") {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: " + client + "\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Uses the steady clock, so a change of the system time can't upset the limits checked with it.
double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(ServerTest, BodiesHeldAtOnceAreBoundedServerWideAsTheirBytesArrive) {
  http::ServerOptions o;
  o.max_body_bytes = 1;  // raised to the default route cap, 10 MiB
  Start(o);
  const size_t six = 6 << 20;
  Client slow(port());
  // Three bytes are held back: the server must keep the rest but can't yet answer, which holds the
  // budget for as long as the test wants.
  ASSERT_TRUE(slow.Send(Post("203.0.113.1", six) + std::string(six - 3, 's')));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Six MiB have arrived and are held for the slow upload: another six do
  // not fit, and are refused as they come.
  Client other(port());
  ASSERT_TRUE(other.Send(Post("198.51.100.2", six)));
  // The result is ignored because the server may close while these bytes are still going out. Six
  // and six MiB exceed the ten.
  other.Send(std::string(six, 'o'));
  Reply refused = other.Read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("retry-after"), "1");
  EXPECT_EQ(refused.Header("x-content-type-options"), "nosniff");
  // A small body still fits beside it, and so does a large head whose
  // body has not come.
  Client small(port());
  EXPECT_EQ(small.Call(Post("198.51.100.3", 2) + "hi").status, 200);
  Client waiting(port());
  ASSERT_TRUE(waiting.Send(Post("198.51.100.4", six)));
  // Once the slow upload is answered its share is free again.
  ASSERT_TRUE(slow.Send("abc"));
  EXPECT_EQ(slow.Read().status, 200);
  ASSERT_TRUE(waiting.Send(std::string(six, 'w')));
  EXPECT_EQ(waiting.Read().status, 200);
  // The small, the slow and the waiting upload; the refused one never reached the handler.
  EXPECT_EQ(calls_.load(), 3);
}

TEST_F(ServerTest, OneClientHoldsAtMostAnEighthOfTheBudget) {
  http::ServerOptions o;
  o.max_body_bytes = 80 << 20;  // a client may hold 10 MiB
  Start(o);
  const size_t part = 9 << 19;  // 4.5 MiB
  // Two uploads of one IPv6 /64, all but their last byte sent.
  Client a1(port()), a2(port());
  // The last byte is kept back so that both uploads stay unfinished. Together they hold 9 MiB,
  // leaving the /64 about 1 MiB, less than the third upload needs.
  ASSERT_TRUE(a1.Send(Post("2001:db8:1::1", part) + std::string(part - 1, 'a')));
  ASSERT_TRUE(a2.Send(Post("2001:db8:1::2", part) + std::string(part - 1, 'a')));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A third from that /64 runs out of its share as it arrives.
  Client a3(port());
  ASSERT_TRUE(a3.Send(Post("2001:db8:1::3", part)));
  a3.Send(std::string(part, 'a'));
  EXPECT_EQ(a3.Read().status, 503);
  // Another client's upload is read whole meanwhile.
  Client b(port());
  // With this one about 13.5 MiB are held, far below the 80 of the whole server: the third upload
  // failed on its client's share, not on the total.
  EXPECT_EQ(b.Call(Post("2001:db8:2::1", part) + std::string(part, 'b')).status, 200);
  ASSERT_TRUE(a1.Send("a"));
  EXPECT_EQ(a1.Read().status, 200);
  ASSERT_TRUE(a2.Send("a"));
  EXPECT_EQ(a2.Read().status, 200);
  // The first two are answered and their share is given back, so the same /64 can upload again.
  Client a4(port());
  EXPECT_EQ(a4.Call(Post("2001:db8:1::4", part) + std::string(part, 'a')).status, 200);
}

// Heads that declare ten MiB, or a chunked body (which used to take the
// route's cap), and send nothing: they hold no budget, and they end within
// about body_timeout_sec.
TEST_F(ServerTest, HeadsWhoseBodiesNeverComeHoldNoBudget) {
  http::ServerOptions o;
  o.body_timeout_sec = 2;
  Start(o);
  // The 26 heads already declare far more than the budget: 13 of them name 10 MiB each. The 300
  // show that the cost does not grow with their number.
  for (int held : {26, 300}) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long before = PeakRSSKiB();
    std::vector<std::unique_ptr<Client>> heads;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < held; ++i) {
      heads.push_back(std::make_unique<Client>(port(), 20));
      std::string head = i % 2 == 0 ? Post("203.0.113.9", 10 << 20)
                                    : "POST /echo HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 203.0.113.9\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n";
      ASSERT_TRUE(heads.back()->Send(head)) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto asked = std::chrono::steady_clock::now();
    Client other(port(), 2);
    // Served at once while the heads still wait, which it could not be if declared lengths were
    // set aside in advance.
    Reply r = other.Call(Post("198.51.100.7", 100) + std::string(100, 'x'));
    EXPECT_EQ(r.status, 200) << held;
    EXPECT_LT(SecondsSince(asked), 1.0) << held;
    for (auto& h : heads) {
      Reply t = h->Read();
      EXPECT_EQ(t.status, 408) << held;
    }
    // Two seconds are the body time-out and six are slack for a loaded machine. The heads run out
    // side by side, not one after another.
    EXPECT_LT(SecondsSince(start), 2 + 6.0) << held;
    long grown = PeakRSSKiB() - before;
    EXPECT_LT(grown, 24 << 10) << held << ": " << grown << " KiB";
  }
}

TEST_F(ServerTest, ABodyThatStopsOrTricklesGets408SoonAndASteadyOneIsRead) {
  http::ServerOptions o;
  o.body_timeout_sec = 2;
  // At 1024 bytes a second, ten MiB would be allowed 10240 seconds. A pause therefore needs a
  // limit of its own, and the first client tests that one.
  o.body_min_rate = 1024;
  Start(o);
  // Ten MiB declared, a thousand bytes sent: once they stop, the pause
  // allowed ends the body (its length would allow hours).
  Client stopped(port(), 20);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopped.Send(Post("203.0.113.1", 10 << 20) + std::string(1000, 's')));
  Reply r = stopped.Read();
  EXPECT_EQ(r.status, 408);
  EXPECT_LT(SecondsSince(start), 8.0);
  // A byte every 200 ms never pauses for long but stays far under the rate.
  Client trickle(port(), 20);
  std::atomic<bool> stop{false};
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(trickle.Send(Post("203.0.113.2", 1 << 20)));
  // Writes on its own thread while the test waits in Read. It ends when the server closes the
  // connection or when stop is set, and must be joined before trickle goes.
  std::thread drip([&] {
    while (!stop && trickle.Send("t")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  r = trickle.Read();
  stop = true;
  drip.join();
  EXPECT_EQ(r.status, 408);
  EXPECT_LT(SecondsSince(start), 10.0);
  // 4 KiB every 250 ms keeps up the rate: read whole, though it takes
  // longer than body_timeout_sec.
  Client steady(port(), 20);
  ASSERT_TRUE(steady.Send(Post("203.0.113.3", 64 << 10)));
  // Sixteen pieces of 4 KiB make the declared 64 KiB in about four seconds, twice
  // body_timeout_sec, at some 16 KiB a second.
  for (int i = 0; i < 16; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(steady.Send(std::string(4 << 10, 'k')));
  }
  EXPECT_EQ(steady.Read().status, 200);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(ServerTest, ABodyOfPiecesGoesOutWholeWithItsLength) {
  Start();
  Client c(port());
  // The HEAD stands between two GETs so that pieces wrongly sent for it would be read as the start
  // of the third reply.
  ASSERT_TRUE(c.Send(Get("/pieces") + "HEAD /pieces HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/pieces")));
  Reply get = c.Read();
  EXPECT_EQ(get.body, "alpha-beta--gamma");
  EXPECT_EQ(get.Header("content-length"), "17");
  Reply head = c.Read(true);
  EXPECT_EQ(head.Header("content-length"), "17");
  EXPECT_EQ(c.Read().body, "alpha-beta--gamma");
  EXPECT_EQ(c.Call(Get("/after")).body, "GET /after probe= body=\n");
}

// Workers sit in one group per I/O thread; a request that lands on a group
// whose workers are all held is taken by a free worker of another, and
// requests that come at once each wake a worker of their own.
TEST_F(ServerTest, TheLastFreeWorkerServesRequestsOfEveryIOThread) {
  http::ServerOptions o;
  o.threads = 8;
  o.io_threads = 4;
  Start(o);
  for (int round = 0; round < 20; ++round) {
    // Both are reset for each round. That is possible because the round before read every held
    // reply, so no handler is still looking at release_.
    release_ = false;
    blocked_ = 0;
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 7; ++i) held.push_back(std::make_unique<Client>(port()));
    for (auto& c : held) ASSERT_TRUE(c->Send(Get("/block")));
    // Waits five seconds at most, so a request left stuck behind held workers fails the assertion
    // below instead of hanging the test.
    for (int i = 0; i < 1000 && blocked_ < 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(blocked_, 7) << "round " << round << ": a request waited while workers were free";
    // Seven of the eight workers are held, so one must serve these alone. The first round makes 24
    // connections to reach more of the I/O threads.
    for (int i = 0; i < (round == 0 ? 24 : 2); ++i) {
      Client other(port(), 2);
      EXPECT_EQ(other.Call(Get("/free")).body, "GET /free probe= body=\n") << round << " " << i;
    }
    release_ = true;
    for (auto& c : held) EXPECT_EQ(c->Read().status, 200);
  }
}

TEST_F(ServerTest, AFullHandlerPoolAnswers503WithRetryAfter) {
  http::ServerOptions o;
  o.threads = 1;
  // With no queue, a request that finds the one thread busy has nowhere to wait and must be
  // answered at once.
  o.queue = 0;
  Start(o);
  Client first(port());
  ASSERT_TRUE(first.Send(Get("/block")));
  while (blocked_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Client second(port());
  Reply r = second.Call(Get("/x"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("retry-after"), "1");
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  release_ = true;
  EXPECT_EQ(first.Read().status, 200);
}

TEST_F(ServerTest, ARequestTriedWithoutWaitingGoesToAHandlerThreadWhenItWouldWait) {
  http::ServerOptions o;
  o.threads = 1;
  o.queue = 0;
  // Picks the requests that may first be run on the I/O thread; the others go straight to the
  // handler threads.
  o.try_inline = [](const http::Request& r) { return StartsWith(r.path, "/try/"); };
  Start(o);
  // With the only handler thread busy, what needs none still answers.
  Client first(port());
  ASSERT_TRUE(first.Send(Get("/block")));
  for (int i = 0; i < 1000 && blocked_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(blocked_, 1);
  Reply ready = Client(port()).Call(Get("/try/ready"));
  EXPECT_EQ(ready.body, "on the I/O thread\n");
  EXPECT_EQ(ready.Header("x-tried"), "yes");
  // The try gives up where it would wait and needs a handler thread, but the one thread is held
  // and there is no queue, so it gets the same 503 as an ordinary request.
  EXPECT_EQ(Client(port()).Call(Get("/try/wait")).status, 503);
  release_ = true;
  EXPECT_EQ(first.Read().status, 200);
  // The try's half-made reply is dropped; the handler runs again where it
  // may wait (once the handler thread has counted itself free).
  Reply waits;
  // A 503 is expected for a moment after the release, so it is asked again for up to about two
  // seconds.
  for (int i = 0; i < 200; ++i) {
    waits = Client(port()).Call(Get("/try/wait"));
    if (waits.status != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(waits.status, 200);
  EXPECT_EQ(waits.body, "on a handler thread\n");
  // The header was set during the try. Its absence shows that the second run began with a new
  // response.
  EXPECT_EQ(waits.Header("x-tried"), "");
}

TEST_F(ServerTest, OpenConnectionsPerClientAreBoundedExceptForTrustedProxies) {
  http::ServerOptions o;
  o.max_connections_per_client = 3;
  Start(o);
  // Loopback is a trusted proxy by default: no bound.
  {
    std::vector<std::unique_ptr<Client>> many;
    for (int i = 0; i < 6; ++i) {
      many.push_back(std::make_unique<Client>(port()));
      EXPECT_EQ(many.back()->Call(Get("/p")).status, 200) << i;
    }
  }
  // Takes loopback off the trusted list, so these connections count as one ordinary client. A true
  // Error means failure, hence ASSERT_FALSE.
  ASSERT_FALSE(SetTrustedProxies({"10.9.9.9"}));
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(port()));
    EXPECT_EQ(held.back()->Call(Get("/h")).status, 200) << i;
  }
  Client over(port());
  // Nothing has been sent: the refusal comes on connecting, before any request.
  Reply r = over.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("retry-after"), "1");
  held.pop_back();
  Reply again;
  // The server learns of the closed connection in its own time, so new ones are tried until a
  // place is free.
  for (int i = 0; i < 100 && again.status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Client next(port());
    again = next.Call(Get("/n"));
  }
  EXPECT_EQ(again.status, 200);
  ASSERT_FALSE(SetTrustedProxies(DefaultTrustedProxies()));
}

TEST_F(ServerTest, OpenConnectionsInAllAreBounded) {
  http::ServerOptions o;
  o.max_connections = 2;
  Start(o);
  // Loopback is a trusted proxy here and has no bound of its own, but the bound on all connections
  // holds for it too.
  Client a(port()), b(port());
  EXPECT_EQ(a.Call(Get("/a")).status, 200);
  EXPECT_EQ(b.Call(Get("/b")).status, 200);
  Client c(port());
  Reply r = c.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("retry-after"), "1");
  EXPECT_EQ(a.Call(Get("/a2")).status, 200);
}

TEST_F(ServerTest, SigtermStopsAcceptingAndLetsARunningRequestFinish) {
  http::ServerOptions o;
  o.handle_sigterm = true;
  o.shutdown_grace_sec = 10;
  // The signal goes to this very process. The server must be handling SIGTERM by then, because its
  // default action would end the whole test program.
  Start(o);
  Client idle(port());
  EXPECT_EQ(idle.Call(Get("/i")).status, 200);
  Client running(port());
  ASSERT_TRUE(running.Send(Get("/block")));
  while (blocked_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(::getpid(), SIGTERM);
  // The idle connection is closed, no new one is taken.
  EXPECT_TRUE(idle.ClosedByServer());
  Client late(port(), 1);
  // Status 0 covers both ways of being turned away: a refused connection, and one that is never
  // answered within the second.
  EXPECT_EQ(late.Call(Get("/late")).status, 0);
  release_ = true;
  Reply r = running.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("connection"), "close");
  // With nothing left open the server stops before its grace time.
  thread_.join();
}

TEST(ServerRoutes, AnyMethodReachesTheRouterWithTheSecurityHeaders) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  // Declared last and so destroyed first: the server is gone before the working directory is
  // changed back and the temporary one removed.
  test::InProcessServer server;
  // BREW is no registered method, and the router must not care.
  for (const char* method : {"PROPFIND", "GET", "BREW"}) {
    Client c(server.port());
    Reply r = c.Call(std::string(method) + " /some/page HTTP/1.1\r\nHost: t\r\n\r\n");
    // The site is not installed: the Router sends every page to the wizard.
    EXPECT_EQ(r.status, 302) << method;
    EXPECT_EQ(r.Header("location"), "/install") << method;
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << method;
    EXPECT_EQ(r.Header("x-frame-options"), "SAMEORIGIN") << method;
  }
}

TEST(Multipart, FieldsAndFilesInOrderAndAFaultKeepsNothing) {
  std::string ct = "multipart/form-data; boundary=\"XyZ\"";
  ASSERT_EQ(http::MultipartBoundary(ct), "XyZ");
  EXPECT_EQ(http::MultipartBoundary("text/plain; boundary=a"), "");
  // The file's data ends in "\r\n--X", the start of a delimiter, and must be kept; the line end
  // before "--XyZ--" belongs to the delimiter and is not data. The semicolon in the quoted file
  // name must not split the header.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\ndocs/a b.md\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a;b.png\"\r\nContent-Type: image/png\r\n\r\n"
      "\x89PNG\r\n--X\r\n"
      "--XyZ--\r\n";
  http::Request r;
  EXPECT_TRUE(http::ParseMultipart(body, "XyZ", r));
  EXPECT_EQ(r.multipart_values.Get("path"), "docs/a b.md");
  ASSERT_EQ(r.uploads.size(), 1u);
  EXPECT_EQ(r.uploads[0].field, "file");
  EXPECT_EQ(r.uploads[0].filename, "a;b.png");
  EXPECT_EQ(r.uploads[0].content_type, "image/png");
  EXPECT_EQ(r.uploads[0].data, "\x89PNG\r\n--X");

  // A malformed body fails whole: no field read before the fault is kept.
  const std::string file_head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"";
  struct Case {
    const char* name;
    std::string body;
    std::string boundary;
  } cases[] = {
      {"cut inside a part's head", body.substr(0, body.find(file_head) + 40), "XyZ"},
      {"file cut before its closing delimiter", body.substr(0, body.find("--XyZ--")), "XyZ"},
      {"no boundary in the body", "path=docs", "XyZ"},
      {"a delimiter line and nothing else", "--XyZ\r\nbroken", "XyZ"},
      {"no boundary given", body, ""},
  };
  for (const Case& c : cases) {
    http::Request cut;
    EXPECT_FALSE(http::ParseMultipart(c.body, c.boundary, cut)) << c.name;
    EXPECT_TRUE(cut.multipart_values.empty()) << c.name;
    EXPECT_TRUE(cut.uploads.empty()) << c.name;
  }
}

TEST(ServerProcessStop, SigtermAndCtrlCStopTheProgramCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    test::TempDir dir;
    int port = test::FreePort();
    // The raw string stops before the number, giving for example "port": 8080}} once the pieces
    // are joined.
    dir.Write("config.json", R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) + "}}");
    test::ServerProcess proc(dir.path());
    ASSERT_TRUE(proc.Start());
    ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
    Client idle(port);
    Client busy(port);
    // An answered request shows that the program is serving before the signal comes, and leaves an
    // open kept connection beside the one that sent nothing. Neither may hold up the exit.
    EXPECT_EQ(busy.Call(Get("/")).status, 302);
    ::kill(proc.pid(), sig);
    EXPECT_EQ(proc.WaitExit(8000), 0) << proc.Stderr();
    EXPECT_TRUE(idle.ClosedByServer());
  }
}

TEST(ServerProcessStop, ATakenPortNamesTheSettingThatMovesIt) {
  test::TempDir dir;
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  // Port 0 makes the system choose, and getsockname below tells which it was. The socket stays
  // open and listening until the program has exited, so the port is certain to be taken.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  dir.Write("config.json", R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) + "}}");
  test::ServerProcess proc(dir.path());
  ASSERT_TRUE(proc.Start());
  EXPECT_NE(proc.WaitExit(8000), 0);
  std::string log = proc.Stderr();
  EXPECT_NE(log.find("address already in use"), std::string::npos) << log;
  // The message has to lead to the setting to change, not just state the error.
  EXPECT_NE(log.find("server.port in config.json"), std::string::npos) << log;
  ::close(taken);
}

}  // namespace
}  // namespace lm
