#include "http/server.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/cpus.h"
#include "core/log.h"
#include "core/netaddr.h"
#include "core/rate_limit.h"
#include "core/strings.h"
#include "http/clientip.h"
#include "http/server_impl.h"
#include "http/url.h"

namespace lm::http {

thread_local size_t t_io_thread = 0;

namespace {

// Connections asked to close at once when accept finds no descriptor.
constexpr size_t kReclaimBatch = 16;

}  // namespace

std::vector<std::shared_ptr<Conn>> Server::Impl::SpareLocked(size_t n) {
  struct Pick {
    int rank;
    int64_t since;
    Conn* conn;
  };
  std::vector<Pick> picks;
  picks.reserve(conns.size());
  for (Conn* c : conns) {
    Conn::Spare s = c->spare();
    if (s != Conn::Spare::kNone && !c->reclaim_asked())
      picks.push_back({s == Conn::Spare::kIdle ? 0 : 1, c->spare_since(), c});
  }
  auto first = [](const Pick& a, const Pick& b) { return a.rank != b.rank ? a.rank < b.rank : a.since < b.since; };
  auto end = picks.begin() + static_cast<std::ptrdiff_t>(std::min(picks.size(), n));
  std::partial_sort(picks.begin(), end, picks.end(), first);
  std::vector<std::shared_ptr<Conn>> out;
  // A connection in `conns` lives at least until mu is let go; only this
  // strand asks, so none of these has been asked meanwhile.
  for (auto it = picks.begin(); it != end; ++it) {
    it->conn->AskReclaim();
    if (auto c = it->conn->weak_from_this().lock()) out.push_back(std::move(c));
  }
  return out;
}

void Server::Impl::Reclaim(std::vector<std::shared_ptr<Conn>>& spare) {
  for (auto& c : spare) net::post(c->executor(), [c] { c->Reclaim(); });
  spare.clear();
}

void Server::Impl::NoteDescriptorsFull(size_t asked, bool refused) {
  fd_reclaimed += asked;
  fd_refused += refused ? 1 : 0;
  auto now = Clock::now();
  if (fd_logged && now - *fd_logged < std::chrono::minutes(1)) return;
  Logf("http: open descriptors near their limit of {}: closing connections that hold no request for new clients "
       "({} closed, {} clients refused since the last note)",
       fd_limit, fd_reclaimed, fd_refused);
  fd_logged = now;
  fd_reclaimed = fd_refused = 0;
}

void Server::Impl::Accept() {
  acceptor.async_accept(NextContext(), [this](boost::system::error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: connections that hold no request
      // make room, and the next try comes soon; with none, a little later
      // rather than spinning.
      size_t asked = 0;
      if (ec == net::error::no_descriptors || ec.value() == ENFILE) {
        std::vector<std::shared_ptr<Conn>> spare;
        {
          std::lock_guard lock(mu);
          spare = SpareLocked(kReclaimBatch);
        }
        asked = spare.size();
        Reclaim(spare);
        NoteDescriptorsFull(asked, false);
      }
      accept_pause.expires_after(std::chrono::milliseconds(asked > 0 ? 2 : 50));
      accept_pause.async_wait([this](boost::system::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    // Descriptors are handed out lowest first: a socket numbered this high
    // means at least as many are open.
    const bool near_full = sock.native_handle() >= fd_limit - fd_reserve;
    boost::system::error_code e;
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    sock.set_option(tcp::no_delay(true), e);
    auto ep = sock.remote_endpoint(e);
    if (e) {
      Accept();
      return;
    }
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    std::string ip = addr.to_string();
    // Counted as the request limits count: an IPv6 peer by its /64.
    std::string key = IsTrustedProxyAddr(ip) ? "" : ClientLimitKey(ip);
    std::shared_ptr<Conn> c;
    bool refuse = false;
    bool near_note = false;
    std::vector<std::shared_ptr<Conn>> spare;
    {
      std::lock_guard lock(mu);
      if (draining) return;  // shutting down: the socket closes here
      auto held = key.empty() ? per_client.end() : per_client.find(key);
      bool over = open >= static_cast<size_t>(opts.max_connections) ||
                  (held != per_client.end() && held->second >= opts.max_connections_per_client);
      // Near the end of the table a connection that holds no request makes
      // room for this one; without one, this one is refused.
      if (!over && near_full) {
        spare = SpareLocked(1);
        over = spare.empty();
        near_note = true;
      }
      if (over) {
        if (refusing < 1024) {
          ++refusing;
          refuse = true;
          c = std::make_shared<Conn>(this, std::move(sock), ip, ep.port(), "");
        }
      } else {
        ++open;
        if (!key.empty()) ++per_client[key];
        c = std::make_shared<Conn>(this, std::move(sock), ip, ep.port(), key);
        conns.insert(c.get());
      }
    }
    if (near_note) NoteDescriptorsFull(spare.size(), spare.empty());
    Reclaim(spare);
    if (c) {
      net::dispatch(c->executor(), [c, refuse] { refuse ? c->Refuse() : c->Start(); });
    }
    Accept();
  });
}

void Server::Impl::BeginDrain() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(mu);
    if (draining) return;
    draining = true;
    for (Conn* c : conns)
      if (auto sp = c->weak_from_this().lock()) live.push_back(std::move(sp));
    if (open == 0) StopAll();
  }
  net::post(accept_strand, [this] { CloseAcceptor(); });
  for (auto& c : live) net::post(c->executor(), [c] { c->Drain(); });
}

Server::Server() : impl_(std::make_unique<Impl>()) {}

// The handler pool is shut down by ~Impl.
Server::~Server() { Stop(); }

Error Server::Listen(const ServerOptions& in, Handler handler) {
  ServerOptions o = in;
  if (o.io_threads <= 0) o.io_threads = UsableCPUs();
  if (o.threads <= 0) o.threads = 4 * UsableCPUs();
  if (o.queue < 0) o.queue = 0;
  // Values left at 0 or below take the defaults written in ServerOptions.
  const ServerOptions def;
  auto fill = [](auto& v, auto d) {
    if (v <= 0) v = d;
  };
  fill(o.head_timeout_sec, def.head_timeout_sec);
  fill(o.keep_alive_timeout_sec, def.keep_alive_timeout_sec);
  fill(o.body_timeout_sec, def.body_timeout_sec);
  fill(o.body_min_rate, def.body_min_rate);
  fill(o.max_head_bytes, def.max_head_bytes);
  if (o.max_small_body < 0) o.max_small_body = 0;
  fill(o.max_connections, def.max_connections);
  fill(o.max_connections_per_client, def.max_connections_per_client);
  fill(o.max_body_bytes, def.max_body_bytes);
  // A single upload at the default cap always fits, also for one client.
  o.max_body_bytes = std::max<int64_t>(o.max_body_bytes, kDefaultBodyLimit);
  impl_->bodies.SetLimits(o.max_body_bytes, std::max<int64_t>(o.max_body_bytes / 8, kDefaultBodyLimit));
  if (o.shutdown_grace_sec < 0) o.shutdown_grace_sec = 0;
  impl_->opts = o;
  impl_->handler = std::move(handler);

  // Every open connection is a descriptor.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  impl_->fd_limit = std::numeric_limits<int>::max();
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < static_cast<rlim_t>(impl_->fd_limit))
    impl_->fd_limit = static_cast<int>(rl.rlim_cur);
  // The reserve also covers a burst of new clients: each holds its socket
  // until the connection it displaces has closed on its own thread.
  impl_->fd_reserve = std::clamp(impl_->fd_limit / 4, 32, 1024);

  std::string where = JoinHostPort(o.host, o.port);
  boost::system::error_code ec;
  net::ip::address addr = net::ip::make_address(o.host.empty() ? "0.0.0.0" : o.host, ec);
  if (ec) {
    tcp::resolver res(impl_->ioc);
    auto found = res.resolve(o.host, std::to_string(o.port), ec);
    if (ec || found.empty()) return Error("listen tcp " + where + ": lookup " + o.host + ": no such host");
    addr = found.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(o.port));
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return Error("listen tcp " + where + ": socket: " + ToLowerASCII(ec.message()));
  // The program runs itself again after a web install and must be able to
  // bind the same port; the new program must not inherit this socket.
  ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    acc.close();
    return Error("listen tcp " + where + ": bind: " + ToLowerASCII(ec.message()));
  }
  acc.listen(SOMAXCONN, ec);
  if (ec) {
    acc.close();
    return Error("listen tcp " + where + ": listen: " + ToLowerASCII(ec.message()));
  }
  port_ = acc.local_endpoint().port();
  if (impl_->more.empty())
    for (int i = 1; i < o.io_threads; ++i) {
      impl_->more.push_back(std::make_unique<net::io_context>(1));
      impl_->guards.push_back(net::make_work_guard(*impl_->more.back()));
    }
  if (!impl_->pool_started.exchange(true))
    impl_->pool.Start(o.threads, static_cast<size_t>(o.queue), o.io_threads);
  impl_->Accept();
  return Error();
}

bool Server::Serve() {
  Impl& s = *impl_;
  std::optional<net::signal_set> sigs;
  if (s.opts.handle_sigterm) {
    sigs.emplace(s.ioc, SIGTERM, SIGINT);
    sigs->async_wait([&s](boost::system::error_code ec, int sig) {
      if (ec) return;
      LogLine(sig == SIGINT ? "http: SIGINT; finishing open requests" : "http: SIGTERM; finishing open requests");
      s.BeginDrain();
      auto grace = std::make_shared<net::steady_timer>(s.ioc, std::chrono::seconds(s.opts.shutdown_grace_sec));
      grace->async_wait([&s, grace](boost::system::error_code) { s.StopAll(); });
    });
  }
  auto run = [](net::io_context& ctx, size_t index) {
    t_io_thread = index;
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        Logf("http: {}", e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 0; i < s.more.size(); ++i)
    threads.emplace_back([&run, ctx = s.more[i].get(), i] { run(*ctx, i + 1); });
  run(s.ioc, 0);
  for (auto& t : threads) t.join();
  return true;
}

void Server::Stop() {
  if (!impl_) return;
  impl_->StopAll();
}

}  // namespace lm::http
