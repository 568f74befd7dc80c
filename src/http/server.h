// The HTTP server glue: a path-prefix multiplexer and the listener.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "http/message.h"

namespace lm::http {

// Patterns ending in "/" match their whole subtree, others one path
// exactly; the longest matching pattern wins. Matching uses the cleaned
// request path, so "/cache/../static/a.css" is matched as "/static/a.css".
class Mux {
 public:
  void Handle(std::string pattern, Handler h);
  void Serve(Response& w, const Request& r) const;
  // The handler for a path (nullptr when nothing matches).
  const Handler* Match(const std::string& clean_path) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The path the multiplexer matches: the decoded path cleaned lexically,
// rooted, a trailing "/" kept.
std::string MuxPath(const std::string& decoded_path);

// Per-route caps on request bodies. A body over its cap is cut at the cap
// and the request is marked `body_too_large`; the connection is closed
// after the reply.
void SetBodyLimit(const std::string& exact_path, size_t bytes);
size_t BodyLimitFor(const std::string& path);
constexpr size_t kDefaultBodyLimit = 10 << 20;

struct ServerOptions {
  std::string host = "0.0.0.0";
  int port = 7799;  // 0 picks a free port (tests)
  int threads = 64;
  // Idle keep-alive connections and slow request readers are dropped after
  // these; writing a reply has no time limit.
  int keep_alive_timeout_sec = 30;
  int read_timeout_sec = 30;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener (close-on-exec); the bound port is port().
  Error Listen(const ServerOptions& opts, Handler handler);
  // Serves until Stop(); false when serving failed.
  bool Serve();
  void Stop();
  int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace lm::http
