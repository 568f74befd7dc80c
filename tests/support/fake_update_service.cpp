/*
 * Accepts loopback connections on one thread and serves each on a worker thread: it reads the
 * request head, records it, then picks a canned JSON reply or a package file by path. One mutex
 * guards the replies, files, failure counts, request log and worker list. It is released before
 * anything is sent, so a slow reply does not hold up other requests or a test reading the log. The
 * stop flag ends the accept loop and the slow replies, which lets the destructor join the threads.
 */
#include "support/fake_update_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace lm::test {

namespace {

// send may take only part of the buffer, so the loop moves on by the amount taken. MSG_NOSIGNAL
// turns a write to a closed peer into an error return instead of a SIGPIPE, which would end the
// test process.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string Head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
  // Closing the connection also marks the end of a body sent without Content-Length.
  h += "Connection: close\r\n\r\n";
  return h;
}

}  // namespace

FakeUpdateService::FakeUpdateService(Family family) : v6_(family == Family::kIPv6) {
  listen_fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6_) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port, which getsockname reads back below. The IPv6
    // branch gets the same from its zeroed address.
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Started last, because the loop uses the listening socket at once.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FakeUpdateService::~FakeUpdateService() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the workers are collected: once the accept loop has ended, no new worker can be
  // added.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    // The workers are moved out under the lock but joined without it, since one still in Serve may
    // need the same mutex to finish.
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
}

std::string FakeUpdateService::base() const {
  return (v6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeUpdateService::SetReply(const std::string& key, int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[key] = {status, body};
}

void FakeUpdateService::SetFile(const std::string& name, const File& file) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[name] = file;
  // Setting a file again restarts its count of failures for kFail.
  fail_counts_[name] = 0;
}

std::vector<FakeUpdateService::Seen> FakeUpdateService::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

int FakeUpdateService::Hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& s : seen_) n += s.path == path;
  return n;
}

// A request without a Range header adds an empty string, so the result has one entry for each
// request for the file.
std::vector<std::string> FakeUpdateService::Ranges(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : seen_)
    if (s.path == "/files/" + name) out.push_back(s.range);
  return out;
}

void FakeUpdateService::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit brings the loop back to the stop flag even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // The worker owns the descriptor and closes it after Serve, whichever return Serve takes.
    workers_.emplace_back([this, fd] {
      Serve(fd);
      ::close(fd);
    });
  }
}

void FakeUpdateService::Serve(int fd) {
  // Read the request head (bodies are not used by this service).
  std::string head;
  char buf[4096];
  // Stops at the blank line that ends the head or once 64 KiB are held. Silence for 5 seconds or a
  // closed peer drops the request unrecorded.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  // In "GET /files/a.zip?x=1 HTTP/1.1" the first and last spaces enclose the target, which then
  // splits into path "/files/a.zip" and query "x=1".
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return;
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  Seen seen;
  size_t q = target.find('?');
  seen.path = target.substr(0, q);
  if (q != std::string::npos) seen.query = target.substr(q + 1);
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // An empty line, where e equals pos, ends the headers.
    if (e == std::string::npos || e == pos) break;
    std::string h = head.substr(pos, e - pos);
    size_t colon = h.find(':');
    if (colon != std::string::npos && Lower(h.substr(0, colon)) == "range") {
      seen.range = h.substr(colon + 1);
      while (!seen.range.empty() && seen.range.front() == ' ') seen.range.erase(0, 1);
    }
    pos = e + 2;
  }

  std::unique_lock<std::mutex> lock(mu_);
  // Recorded before a reply is chosen, so requests answered with 404 or 500 show up in the log
  // too.
  seen_.push_back(seen);
  if (seen.path.rfind("/files/", 0) != 0) {
    auto it = replies_.end();
    if (!seen.query.empty()) {
      // "/api/v1/ipgeo?kind=v4": the kind picks the reply.
      size_t k = seen.query.find("kind=");
      if (k != std::string::npos) {
        std::string kind = seen.query.substr(k + 5, 2);
        it = replies_.find(seen.path + "?kind=" + kind);
      }
    }
    // A key with the kind wins over the plain path. With neither set, the answer is 404 with an
    // empty JSON object.
    if (it == replies_.end()) it = replies_.find(seen.path);
    int status = it == replies_.end() ? 404 : it->second.first;
    std::string body = it == replies_.end() ? "{}" : it->second.second;
    lock.unlock();
    SendAll(fd, Head(status, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}}) +
                    body);
    return;
  }
  std::string name = seen.path.substr(7);
  auto fit = files_.find(name);
  if (fit == files_.end()) {
    lock.unlock();
    SendAll(fd, Head(404, {{"Content-Length", "0"}}));
    return;
  }
  // A copy, so the reply can be sent without the lock while a test replaces the file.
  File file = fit->second;
  // With fail_times 2 the count reads 0 and 1 for two replies of 500, then 2, so the third request
  // gets the file. The lock is still held because workers share the count.
  if (file.mode == FileMode::kFail && fail_counts_[name]++ < file.fail_times) {
    lock.unlock();
    SendAll(fd, Head(500, {{"Content-Length", "0"}}));
    return;
  }
  lock.unlock();

  if (file.mode == FileMode::kRedirect) {
    SendAll(fd, Head(302, {{"Location", file.redirect_to}, {"Content-Length", "0"}}));
    return;
  }
  // "bytes=100-" has 10 characters, so 3 are taken from position 6, giving 100. A form with an
  // end, such as "bytes=0-99", leaves -1 and is treated as no range.
  int64_t from = -1;
  if (seen.range.rfind("bytes=", 0) == 0 && !seen.range.empty() && seen.range.back() == '-')
    from = std::stoll(seen.range.substr(6, seen.range.size() - 7));
  int status = 200;
  std::string body = file.content;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/zip"}};
  bool ranged = from >= 0 && file.mode != FileMode::kIgnoreRange;
  if (ranged && file.mode == FileMode::kRange416) {
    SendAll(fd, Head(416, {{"Content-Length", "0"}}));
    return;
  }
  if (ranged) {
    if (from >= static_cast<int64_t>(file.content.size())) {
      SendAll(fd, Head(416, {{"Content-Range", "bytes */" + std::to_string(file.content.size())},
                             {"Content-Length", "0"}}));
      return;
    }
    status = 206;
    body = file.content.substr(static_cast<size_t>(from));
    headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(file.content.size() - 1) + "/" +
                                            std::to_string(file.content.size())});
  }
  if (!file.no_content_length) headers.push_back({"Content-Length", std::to_string(body.size())});
  if (!SendAll(fd, Head(status, headers))) return;
  if (file.mode == FileMode::kStall) {
    // The head has already announced the full length, unless no_content_length is set, so the
    // client goes on waiting for the rest.
    size_t n = std::min(file.stall_after, body.size());
    if (!SendAll(fd, body.data(), n)) return;
    // Nothing more until the peer gives up or the service stops.
    for (int i = 0; i < 1200 && !stopping_; ++i) {
      pollfd p{fd, POLLIN, 0};
      // Peeking detects a peer that has closed. The 1200 rounds of 50 ms limit the stall to about
      // a minute.
      if (::poll(&p, 1, 50) > 0) {
        char c;
        if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return;
      }
    }
    return;
  }
  if (file.mode == FileMode::kDrip) {
    // With the default chunk of 1024, a body of 2500 bytes goes out as 1024, 1024 and 452. The
    // stop flag is checked before each chunk.
    for (size_t off = 0; off < body.size() && !stopping_; off += file.drip_chunk) {
      if (!SendAll(fd, body.data() + off, std::min(file.drip_chunk, body.size() - off))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(file.drip_ms));
    }
    return;
  }
  SendAll(fd, body);
}

}  // namespace lm::test
