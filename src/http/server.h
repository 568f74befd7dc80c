// The HTTP server glue: a path-prefix multiplexer and the listener.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "http/message.h"

namespace lm::http {

// Patterns ending in "/" match their whole subtree, others one path
// exactly; the longest matching pattern wins. Matching uses the request's
// clean path (Request::CleanPath), so "/cache/../static/a.css" is matched
// as "/static/a.css", and the handler gets the request with that path.
class Mux {
 public:
  void Handle(std::string pattern, Handler h);
  void Serve(Response& w, const Request& r) const;
  // The handler for a path (nullptr when nothing matches).
  const Handler* Match(const std::string& clean_path) const;
  // The registered patterns, in registration order.
  std::vector<std::string> Patterns() const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// Per-route caps on request bodies. A POST, PUT or PATCH body over its cap
// is left unread: the request reaches its handler marked `body_too_large`
// (an upload refused in the handler's own words), or, for a cap set with
// `OverCap::kRefuse`, the server answers 413. A cap below max_small_body
// also holds for the other methods. The connection is closed after the
// reply.
constexpr size_t kDefaultBodyLimit = 10 << 20;
enum class OverCap { kHandlerAnswers, kRefuse };
struct BodyLimit {
  size_t bytes = kDefaultBodyLimit;
  OverCap over = OverCap::kHandlerAnswers;
};
void SetBodyLimit(const std::string& exact_path, size_t bytes, OverCap over = OverCap::kHandlerAnswers);
// The same for every path that begins with `prefix` and ends with `suffix`
// ("/api/entries/" and "/comments"); an exact path's cap comes first.
void SetBodyLimit(const std::string& prefix, const std::string& suffix, size_t bytes,
                  OverCap over = OverCap::kHandlerAnswers);
BodyLimit BodyLimitFor(const std::string& path);

struct ServerOptions {
  std::string host = "0.0.0.0";
  int port = 7799;  // 0 picks a free port (tests)
  int io_threads = 0;  // 0: one per CPU the process may run on
  // Handler threads; 0 gives four per such CPU. Requests wait in a queue of
  // `queue` places for a free one; past it they get 503.
  int threads = 0;
  int queue = 1024;
  // Whole request head, from its first byte to its blank line.
  int head_timeout_sec = 10;
  // An idle keep-alive connection, and a reply the client stops reading.
  int keep_alive_timeout_sec = 60;
  // A body's first byte must come within body_timeout_sec of its head.
  // From then on it must keep up body_min_rate bytes a second on average
  // (after a pause of a few seconds' grace) and never pause longer than
  // that; and the whole body may take at most body_timeout_sec plus one
  // second per body_min_rate bytes of its length. Else 408.
  int body_timeout_sec = 30;
  int body_min_rate = 1024;
  int max_head_bytes = 64 << 10;
  // Bodies of methods other than POST, PUT and PATCH.
  int max_small_body = 64 << 10;
  // Open connections in all and per client address (trusted proxies
  // exempt); past them a new connection gets 503. When the descriptor
  // table (RLIMIT_NOFILE) is nearly full, connections that hold no request
  // are closed to serve new ones: idle keep-alive first, then those whose
  // head has not come, the longest waiting first.
  int max_connections = 20000;
  int max_connections_per_client = 256;
  // Request bodies held in memory at once, over every connection, counted
  // as their bytes arrive (plus room for one read while bytes wait to be
  // read; a body that has not come holds nothing). One client
  // address (IPv6 by its /64, the forwarded address from a trusted proxy)
  // may hold an eighth of it, and never less than one default-sized body.
  // A body that would pass either gets 503, unread.
  int64_t max_body_bytes = 256 << 20;
  // Requests this says yes to run on the I/O thread itself: only for
  // handlers that never wait on a database or another server.
  std::function<bool(const Request&)> run_inline;
  // Requests this says yes to are tried on the I/O thread first, where
  // nothing may wait (core/no_wait.h): a handler that would wait throws
  // WouldWait before it starts to, and the request goes to a handler
  // thread like any other. Their handlers keep no effect of a try that
  // did not finish.
  std::function<bool(const Request&)> try_inline;
  // SIGTERM, and SIGINT (Ctrl-C in the terminal), stop accepting;
  // in-flight requests get this long to finish.
  bool handle_sigterm = false;
  int shutdown_grace_sec = 5;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener (close-on-exec); the bound port is port().
  Error Listen(const ServerOptions& opts, Handler handler);
  // Serves until Stop(), SIGTERM or SIGINT; false when serving failed.
  bool Serve();
  void Stop();
  int port() const { return port_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace lm::http
