// What the server shares with its connections: the options, the handler,
// the connection counts, the body budget, the I/O contexts and the pool.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/body_budget.h"
#include "http/connection.h"
#include "http/handler_pool.h"
#include "http/server.h"

namespace lm::http {

struct Server::Impl {
  ServerOptions opts;
  Handler handler;

  // Connection counts (guarded by mu), declared before the I/O context so
  // connections dropped with it can still count themselves out.
  std::mutex mu;
  size_t open = 0;
  size_t refusing = 0;
  std::unordered_map<std::string, int> per_client;  // by ClientLimitKey of the peer
  std::unordered_set<Conn*> conns;
  bool draining = false;
  bool destroying = false;

  // The descriptor table: its size, and the descriptors left to the
  // server's own work (files, the database) once sockets come near it.
  int fd_limit = 0;
  int fd_reserve = 0;
  // Connections asked to close, and new ones refused, for lack of
  // descriptors since the last log line about it, and when that was (on
  // the accept strand).
  size_t fd_reclaimed = 0;
  size_t fd_refused = 0;
  std::optional<Clock::time_point> fd_logged;

  BodyBudget bodies;

  // One I/O context per I/O thread: a connection lives on one thread, and
  // threads do not wake each other for its work. The first also accepts.
  net::io_context ioc{1};
  std::vector<std::unique_ptr<net::io_context>> more;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  size_t next = 0;
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  net::steady_timer accept_pause{accept_strand};
  HandlerPool pool;
  std::atomic<bool> pool_started{false};

  ~Impl() {
    pool.Shutdown();
    std::lock_guard lock(mu);
    destroying = true;
  }

  void Accept();
  // Under mu: up to n connections that hold no request (idle keep-alive
  // first, then those whose head has not come, the longest waiting first),
  // each picked once.
  std::vector<std::shared_ptr<Conn>> SpareLocked(size_t n);
  // Without mu (the last hold on a connection ends it, and its end takes
  // mu): asks them to close.
  static void Reclaim(std::vector<std::shared_ptr<Conn>>& spare);
  // Counts what a full table did and logs it, at most once a minute.
  void NoteDescriptorsFull(size_t asked, bool refused);
  void BeginDrain();
  void StopAll() {
    ioc.stop();
    for (auto& c : more) c->stop();
  }
  net::io_context& NextContext() {
    size_t i = next++ % (more.size() + 1);
    return i == 0 ? ioc : *more[i - 1];
  }
  void CloseAcceptor() {
    boost::system::error_code ec;
    acceptor.close(ec);
    accept_pause.cancel();
  }
};

}  // namespace lm::http
