// A fake of the maker's update service on a free loopback port, for the
// tests of the version check, the notices, the package lookups and the
// package downloads. Plain HTTP/1.1 with "Connection: close", one thread
// per connection, so every reply (ranges, stalls, redirects) is exactly
// what the test asked for. Started by the constructor, stopped by the
// destructor.
//
// The program under test reaches it through the test-build environment
// variable LUMERET_TEST_HUB_URL = base().
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lm::test {

class FakeUpdateService {
 public:
  // How a package file under "/files/NAME" answers.
  enum class FileMode {
    kNormal,       // 200, or 206 for "Range: bytes=N-" (416 past the end)
    kIgnoreRange,  // always 200 with the whole file
    kRange416,     // 416 to every ranged request, 200 otherwise
    kStall,        // sends stall_after bytes of the reply, then nothing
    kRedirect,     // 302 to redirect_to
    kDrip,         // the whole reply, drip_chunk bytes every drip_ms
    kFail,         // 500 for the first fail_times requests, then kNormal
  };
  struct File {
    std::string content;
    FileMode mode = FileMode::kNormal;
    size_t stall_after = 0;
    std::string redirect_to;
    size_t drip_chunk = 1024;
    int drip_ms = 10;
    int fail_times = 0;
    bool no_content_length = false;
  };
  struct Seen {
    std::string path;   // without the query
    std::string query;  // raw query
    std::string range;  // "Range" header, "" when none
  };

  // kIPv6 listens on [::1] instead of 127.0.0.1.
  enum class Family { kIPv4, kIPv6 };
  explicit FakeUpdateService(Family family = Family::kIPv4);
  ~FakeUpdateService();
  FakeUpdateService(const FakeUpdateService&) = delete;
  FakeUpdateService& operator=(const FakeUpdateService&) = delete;

  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:PORT" ("http://[::1]:PORT")
  std::string FileURL(const std::string& name) const { return base() + "/files/" + name; }

  // Reply of a service path such as "/api/v1/version" (default 404). For
  // "/api/v1/ipgeo" the key may carry the kind: "/api/v1/ipgeo?kind=v4".
  void SetReply(const std::string& key, int status, const std::string& body);
  void SetFile(const std::string& name, const File& file);

  // Requests received, in order.
  std::vector<Seen> Requests() const;
  int Hits(const std::string& path) const;
  // "Range" headers of the requests for one file, in order.
  std::vector<std::string> Ranges(const std::string& name) const;

 private:
  void Serve(int fd);
  void AcceptLoop();

  bool v6_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::map<std::string, File> files_;
  std::map<std::string, int> fail_counts_;
  std::vector<Seen> seen_;
  std::vector<std::thread> workers_;
};

}  // namespace lm::test
