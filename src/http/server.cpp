#include "http/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/cpus.h"
#include "core/log.h"
#include "core/netaddr.h"
#include "core/no_wait.h"
#include "core/path.h"
#include "core/rate_limit.h"
#include "core/strings.h"
#include "http/clientip.h"
#include "http/multipart.h"
#include "http/request_head.h"
#include "http/security_headers.h"
#include "http/sniff.h"

namespace lm::http {

std::string MuxPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string c = path::Clean(p[0] == '/' ? p : "/" + p);
  if (p.back() == '/' && c != "/") c.push_back('/');
  return c;
}

void Mux::Handle(std::string pattern, Handler h) { routes_.emplace_back(std::move(pattern), std::move(h)); }

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  for (const auto& route : routes_) out.push_back(route.first);
  return out;
}

const Handler* Mux::Match(const std::string& p) const {
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pat, h] : routes_) {
    bool ok = pat.back() == '/' ? StartsWith(p, pat) : p == pat;
    if (ok && pat.size() > best_len) {
      best = &h;
      best_len = pat.size();
    }
  }
  return best;
}

void Mux::Serve(Response& w, const Request& r) const {
  std::string clean = MuxPath(r.path);
  const Handler* h = Match(clean);
  if (!h) {
    WriteText(w, 404, "404 page not found");
    return;
  }
  // A path with "." or ".." elements or repeated slashes is served as its
  // clean form, body and all, so handlers only ever see clean paths.
  if (clean != r.path && r.method != "CONNECT") {
    Request c = r;
    c.SetTarget(EscapePath(clean) + (r.raw_query.empty() ? "" : "?" + r.raw_query));
    (*h)(w, c);
    return;
  }
  (*h)(w, r);
}

namespace {

struct PatternLimit {
  std::string prefix, suffix;
  BodyLimit limit;
};

std::shared_mutex g_limits_mu;  // guards g_limits and g_pattern_limits
std::map<std::string, BodyLimit> g_limits;
std::vector<PatternLimit> g_pattern_limits;

}  // namespace

void SetBodyLimit(const std::string& exact_path, size_t bytes, OverCap over) {
  std::unique_lock lock(g_limits_mu);
  g_limits[exact_path] = BodyLimit{bytes, over};
}

void SetBodyLimit(const std::string& prefix, const std::string& suffix, size_t bytes, OverCap over) {
  std::unique_lock lock(g_limits_mu);
  for (auto& p : g_pattern_limits)
    if (p.prefix == prefix && p.suffix == suffix) {
      p.limit = BodyLimit{bytes, over};
      return;
    }
  g_pattern_limits.push_back({prefix, suffix, BodyLimit{bytes, over}});
}

BodyLimit BodyLimitFor(const std::string& p) {
  std::shared_lock lock(g_limits_mu);
  if (auto it = g_limits.find(p); it != g_limits.end()) return it->second;
  for (const auto& pl : g_pattern_limits)
    if (p.size() >= pl.prefix.size() + pl.suffix.size() && StartsWith(p, pl.prefix) && EndsWith(p, pl.suffix))
      return pl.limit;
  return BodyLimit{};
}

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Handler threads in shards, one per I/O thread: a request goes to its I/O
// thread's shard, or to one with a waiting worker, so threads seldom meet
// on one lock. A worker whose shard is empty takes from the others before
// it sleeps.
class Pool {
 public:
  void Start(int threads, size_t queue, int shards) {
    cap_ = queue + static_cast<size_t>(threads);
    shards = std::clamp(shards, 1, std::max(threads, 1));
    for (int i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i, shards] { Work(static_cast<size_t>(i % shards)); });
  }
  // False when every worker is busy and the queue is full.
  bool Submit(std::function<void()> job, size_t hint) {
    if (shards_.empty()) return false;
    if (load_.fetch_add(1, std::memory_order_acq_rel) >= cap_) {
      load_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    const size_t n = shards_.size();
    size_t pick = hint % n;
    for (size_t k = 0; k < n; ++k)
      if (shards_[(hint + k) % n]->idle.load(std::memory_order_relaxed) > 0) {
        pick = (hint + k) % n;
        break;
      }
    Shard& s = *shards_[pick];
    bool wake;
    {
      std::lock_guard lock(s.mu);
      if (stop_.load(std::memory_order_acquire)) {
        load_.fetch_sub(1, std::memory_order_acq_rel);
        return false;
      }
      s.q.push_back(std::move(job));
      s.size.store(s.q.size());
      wake = Claim(s);
    }
    if (wake) {
      s.cv.notify_one();
      return true;
    }
    // Nobody waits there: a waiting worker elsewhere takes it over.
    for (size_t k = 1; k < n; ++k) {
      Shard& o = *shards_[(pick + k) % n];
      if (o.idle.load() == 0) continue;
      std::lock_guard lock(o.mu);
      if (Claim(o)) {
        o.cv.notify_one();
        break;
      }
    }
    return true;
  }
  void Shutdown() {
    stop_.store(true, std::memory_order_release);
    for (auto& s : shards_) {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  struct Shard {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;   // guarded by mu
    std::atomic<size_t> size{0};           // q.size(), read without the lock
    // Workers waiting on cv that no job has claimed yet, and the claims
    // not yet taken up by a waking worker: a job wakes a worker of its
    // own, so two jobs never count on one sleeper. Both changed under mu.
    std::atomic<int> idle{0};
    int claimed = 0;
  };

  // Under s.mu: a waiting worker of s is woken for one job.
  static bool Claim(Shard& s) {
    if (s.idle.load() == 0) return false;
    s.idle.fetch_sub(1);
    ++s.claimed;
    return true;
  }

  static bool Pop(Shard& s, std::function<void()>* job) {
    if (s.q.empty()) return false;
    *job = std::move(s.q.front());
    s.q.pop_front();
    s.size.store(s.q.size(), std::memory_order_release);
    return true;
  }

  bool OthersQueued(size_t own) const {
    for (size_t k = 1; k < shards_.size(); ++k)
      if (shards_[(own + k) % shards_.size()]->size.load() > 0) return true;
    return false;
  }

  bool Steal(size_t own, std::function<void()>* job) {
    const size_t n = shards_.size();
    for (size_t k = 1; k < n; ++k) {
      Shard& s = *shards_[(own + k) % n];
      if (s.size.load(std::memory_order_acquire) == 0) continue;
      std::lock_guard lock(s.mu);
      if (Pop(s, job)) return true;
    }
    return false;
  }

  void Work(size_t own) {
    Shard& s = *shards_[own];
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(s.mu);
        while (!Pop(s, &job)) {
          lock.unlock();
          if (Steal(own, &job)) break;
          lock.lock();
          if (!s.q.empty()) continue;
          // Queued work still runs after a stop; then the worker ends.
          if (stop_.load(std::memory_order_acquire)) return;
          // Announced before the last look at the others: a job queued
          // elsewhere meanwhile either shows here or finds this sleeper.
          s.idle.fetch_add(1);
          if (OthersQueued(own)) {
            s.idle.fetch_sub(1);
            continue;
          }
          s.cv.wait(lock);
          // Woken for a job (a claim), or by a stop or spuriously.
          if (s.claimed > 0)
            --s.claimed;
          else
            s.idle.fetch_sub(1);
        }
      }
      job();
      job = nullptr;
      load_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> load_{0};  // queued and running
  size_t cap_ = 0;               // threads plus queue places
  std::atomic<bool> stop_{false};
};

// The I/O thread's number: its requests go to that shard first.
thread_local size_t t_io_thread = 0;

// Runs the handler; an escaping exception becomes a logged 500.
Response Run(const Handler& h, const Request& r) {
  Response w;
  try {
    h(w, r);
  } catch (const std::exception& e) {
    Logf("http: panic serving {}: {}", r.path, e.what());
    w = Response();
    WriteText(w, 500, "Internal Server Error");
  }
  return w;
}

// The reply when the handler finishes without waiting; none when it would
// have waited.
std::optional<Response> TryWithoutWaiting(const Handler& h, const Request& r) {
  NoWaitScope scope;
  try {
    return Run(h, r);
  } catch (const WouldWait&) {
    return std::nullopt;
  }
}

bool SafeFieldText(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool IsPayloadMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// The string body of a request, made when its first bytes arrive: the
// declared length at once (its pages are touched only as bytes come), or
// for a chunked body growing with them. Beast's own string body reserves
// the declared length as soon as the head is read, before a byte of the
// body has come.
struct ArrivingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& v) { return v.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      declared_ = length.value_or(0);
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      size_t extra = net::buffer_size(buffers);
      size_t need = body_.size() + extra;
      if (need > body_.capacity())
        body_.reserve(declared_ >= need ? static_cast<size_t>(declared_) : std::max(need, body_.capacity() * 2));
      for (auto b : boost::beast::buffers_range_ref(buffers)) body_.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return extra;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    uint64_t declared_ = 0;
  };
};

// Room a body holds in the budget for its next read (the most one read
// brings), besides the bytes that have arrived.
constexpr int64_t kBodySlice = 64 << 10;
// The longest pause inside a body (never more than body_timeout_sec).
constexpr auto kBodyIdleGap = std::chrono::seconds(5);
// Connections asked to close at once when accept finds no descriptor.
constexpr size_t kReclaimBatch = 16;

// The client closed or reset the connection, or the read was cancelled:
// nobody is left to answer.
bool PeerGone(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted || ec == net::error::broken_pipe;
}

}  // namespace

class Conn;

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

  // Request bodies held in memory (guarded by body_mu): in all, and by
  // client key, so that one client cannot take the whole budget.
  std::mutex body_mu;
  int64_t body_total = 0;
  std::unordered_map<std::string, int64_t> body_by_client;
  int64_t body_share = 0;  // the most one client key may hold

  // One I/O context per I/O thread: a connection lives on one thread, and
  // threads do not wake each other for its work. The first also accepts.
  net::io_context ioc{1};
  std::vector<std::unique_ptr<net::io_context>> more;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  size_t next = 0;
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  net::steady_timer accept_pause{accept_strand};
  Pool pool;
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

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State { kIdle, kHead, kBody, kHandler, kWrite, kClosing };

  // `peer_key`: the peer's entry in the per-client connection counts
  // (empty when the connection is not counted).
  Conn(Server::Impl* srv, tcp::socket sock, std::string ip, int port, std::string peer_key)
      : srv_(srv), sock_(std::move(sock)), timer_(sock_.get_executor()), ip_(std::move(ip)), port_(port),
        peer_key_(std::move(peer_key)) {}

  ~Conn() {
    ReleaseBody();
    std::lock_guard lock(srv_->mu);
    if (refused_) {
      --srv_->refusing;
      return;
    }
    --srv_->open;
    srv_->conns.erase(this);
    if (!peer_key_.empty()) {
      auto it = srv_->per_client.find(peer_key_);
      if (it != srv_->per_client.end() && --it->second <= 0) srv_->per_client.erase(it);
    }
    if (srv_->draining && !srv_->destroying && srv_->open == 0) srv_->StopAll();
  }

  void Start() { ReadHead(); }

  // Writes 503 to a connection over the limits and closes it.
  void Refuse() {
    refused_ = true;
    Request r;
    ReplyError(r, 503);
  }

  // What a full descriptor table may take back: a connection waiting for
  // its next request or for the rest of its head, and since when. Written
  // on the connection's thread, read on the accept strand.
  enum class Spare : uint8_t { kNone, kIdle, kHead };
  Spare spare() const { return spare_.load(std::memory_order_acquire); }
  int64_t spare_since() const { return spare_since_.load(std::memory_order_relaxed); }
  // Once asked, a connection is not picked again until it has looked.
  bool reclaim_asked() const { return reclaim_asked_.load(std::memory_order_acquire); }
  void AskReclaim() { reclaim_asked_.store(true, std::memory_order_release); }
  // Closes the connection if it still holds no request.
  void Reclaim() {
    reclaim_asked_.store(false, std::memory_order_release);
    if (state_ == State::kIdle || state_ == State::kHead) Close();
  }

  // Shutting down: an idle connection closes now, a busy one after its reply.
  void Drain() {
    draining_ = true;
    if (state_ == State::kIdle || (state_ == State::kHead && !(parser_ && parser_->got_some()))) Close();
  }

  net::any_io_executor executor() { return sock_.get_executor(); }

 private:
  using Parser = bhttp::request_parser<ArrivingBody>;

  // The timer is moved only when a deadline comes before the one it waits
  // for; a later or no deadline is kept in deadline_ and looked at when the
  // timer fires. Setting it afresh for each phase of every request would
  // reset the kernel's timer three times a request.
  void Arm(Clock::duration d) {
    timed_out_ = false;
    deadline_ = Clock::now() + d;
    if (!timer_waiting_ || deadline_ < timer_.expiry()) WaitUntil(deadline_);
  }
  void Disarm() { deadline_ = Clock::time_point::max(); }
  // The timer does not keep the connection alive: a connection nothing
  // else holds has no operation left for it to end.
  void WaitUntil(Clock::time_point at) {
    uint64_t gen = ++gen_;
    timer_waiting_ = true;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this(), gen](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || gen != self->gen_) return;  // gone, or replaced by a nearer deadline
      self->timer_waiting_ = false;
      if (ec || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) return self->WaitUntil(self->deadline_);
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->sock_.cancel(ignored);
    });
  }

  void MarkSpare(Spare s) {
    if (s != Spare::kNone)
      spare_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    spare_.store(s, std::memory_order_release);
  }

  void AwaitNext() {
    ReleaseBody();
    if (draining_) return Close();
    if (buf_.size() > 0) return ReadHead();  // a pipelined request
    buf_.shrink_to_fit();
    state_ = State::kIdle;
    MarkSpare(Spare::kIdle);
    Arm(std::chrono::seconds(srv_->opts.keep_alive_timeout_sec));
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      self->Disarm();
      // Closed meanwhile (reclaimed), though the wait had already ended.
      if (ec || self->draining_ || self->state_ == State::kClosing) return self->Close();
      self->ReadHead();
    });
  }

  // A body's share of the budget follows its bytes as they arrive, and is
  // held until its reply is written (or the connection closes). Sets this
  // connection's share to `want`; false when more would pass the budget or
  // the client's part of it (a smaller share always fits).
  bool HoldBody(int64_t want) {
    if (want == body_held_) return true;
    int64_t more = want - body_held_;
    std::lock_guard lock(srv_->body_mu);
    auto mine = srv_->body_by_client.try_emplace(body_key_, 0).first;
    if (more > 0 &&
        (srv_->body_total + more > srv_->opts.max_body_bytes || mine->second + more > srv_->body_share)) {
      if (mine->second == 0) srv_->body_by_client.erase(mine);
      return false;
    }
    mine->second += more;
    srv_->body_total += more;
    body_held_ = want;
    if (mine->second <= 0) srv_->body_by_client.erase(mine);
    return true;
  }
  void ReleaseBody() {
    if (body_held_ <= 0) return;
    std::lock_guard lock(srv_->body_mu);
    srv_->body_total -= body_held_;
    auto it = srv_->body_by_client.find(body_key_);
    if (it != srv_->body_by_client.end() && (it->second -= body_held_) <= 0) srv_->body_by_client.erase(it);
    body_held_ = 0;
  }
  // The body's bytes that have arrived, read or still buffered.
  int64_t ArrivedBody() const { return static_cast<int64_t>(parser_->get().body().size() + buf_.size()); }
  // What the body holds for its next read: what has arrived, and room for
  // what one read brings (never past its declared length).
  int64_t NextBodyHold() const {
    uint64_t got = parser_->get().body().size();
    uint64_t room = static_cast<uint64_t>(kBodySlice);
    if (auto length = parser_->content_length()) room = std::min(room, *length > got ? *length - got : 0);
    return ArrivedBody() + static_cast<int64_t>(room);
  }

  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_->opts.max_head_bytes));
    parser_->body_limit(boost::none);
    req_ = Request();
    body_unread_ = false;
    state_ = State::kHead;
    MarkSpare(Spare::kHead);
    Arm(std::chrono::seconds(srv_->opts.head_timeout_sec));
    bhttp::async_read_header(sock_, buf_, *parser_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      self->OnHead(ec);
    });
  }

  void OnHead(boost::system::error_code ec) {
    // Reclaimed while the head's last bytes were being taken in.
    if (state_ == State::kClosing) return;
    MarkSpare(Spare::kNone);
    bool timed_out = timed_out_;
    Disarm();
    if (ec) {
      if (timed_out) return parser_->got_some() ? ReplyError(req_, 408) : Close();
      if (PeerGone(ec)) return Close();
      if (ec == bhttp::error::header_limit) return ReplyError(req_, 431);
      return ReplyError(req_, 400);
    }
    auto& h = parser_->get();
    req_.remote_addr = JoinHostPort(ip_, port_);
    if (int refused = TakeRequestHead(h, parser_->chunked(), req_)) return ReplyError(req_, refused);

    const bool payload = IsPayloadMethod(req_.method);
    const BodyLimit limit = BodyLimitFor(MuxPath(req_.path));
    uint64_t cap = limit.bytes;
    if (!payload) cap = std::min<uint64_t>(cap, static_cast<uint64_t>(srv_->opts.max_small_body));
    refuse_over_cap_ = !payload || limit.over == OverCap::kRefuse;
    auto length = parser_->content_length();
    if (parser_->is_done()) return Dispatch();
    if (length && *length > cap) return TooLarge();
    // Bodies count by client as the other limits do: the forwarded address
    // from a trusted proxy, an IPv6 address by its /64.
    body_key_ = ClientLimitKey(ClientAddressFrom(ip_, req_.header.Values("X-Forwarded-For"), req_.header.Get("X-Real-IP")));
    parser_->body_limit(cap);
    if (!HoldBody(ArrivedBody())) return ReplyError(req_, 503);
    body_start_ = Clock::now();
    body_first_.reset();
    body_seen_ = 0;
    if (h.version() >= 11 && EqualFoldASCII(Trim(req_.header.Get("Expect")), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      state_ = State::kWrite;
      Arm(std::chrono::seconds(srv_->opts.keep_alive_timeout_sec));
      net::async_write(sock_, net::buffer(kContinue), [self = shared_from_this()](boost::system::error_code ec, size_t) {
        self->Disarm();
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    state_ = State::kBody;
    const auto& o = srv_->opts;
    const uint64_t got = parser_->get().body().size();
    const uint64_t expect = parser_->content_length().value_or(0);
    const uint64_t rate = static_cast<uint64_t>(std::max(1, o.body_min_rate));
    const auto whole = std::chrono::seconds(o.body_timeout_sec);
    const Clock::duration gap = std::min<Clock::duration>(kBodyIdleGap, whole);
    // The cap on the whole body time.
    Clock::time_point deadline = body_start_ + whole + std::chrono::seconds(std::max(expect, got) / rate);
    if (!body_first_) {
      deadline = std::min(deadline, body_start_ + whole);
    } else {
      // No pause longer than the gap, and on average body_min_rate bytes a
      // second since the first byte, after one gap's grace.
      deadline = std::min({deadline, body_last_ + gap,
                           *body_first_ + gap + std::chrono::milliseconds(got * 1000 / rate)});
    }
    auto now = Clock::now();
    Arm(deadline > now ? deadline - now : Clock::duration::zero());
    boost::system::error_code ec;
    if (buf_.size() > 0 || sock_.available(ec) > 0) return ReadSomeBody();
    // The room for a read is held only once there is something to read:
    // a body that does not come holds nothing, however long it says it is.
    HoldBody(ArrivedBody());
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->OnBody(ec);
      self->ReadSomeBody();
    });
  }
  void ReadSomeBody() {
    if (!HoldBody(NextBodyHold())) return ReplyError(req_, 503);
    bhttp::async_read_some(sock_, buf_, *parser_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      self->OnBody(ec);
    });
  }

  void OnBody(boost::system::error_code ec) {
    bool timed_out = timed_out_;
    Disarm();
    if (uint64_t size = parser_->get().body().size(); size > body_seen_) {
      body_last_ = Clock::now();
      if (!body_first_) body_first_ = body_last_;
      body_seen_ = size;
    }
    if (ec == bhttp::error::body_limit) return TooLarge();
    if (ec) {
      if (timed_out) return ReplyError(req_, 408);
      if (PeerGone(ec)) return Close();
      return ReplyError(req_, 400);
    }
    if (!parser_->is_done()) return ReadBody();
    req_.body = std::move(parser_->get().body());
    std::string ct = req_.header.Get("Content-Type");
    if (StartsWith(ct, "multipart/form-data")) {
      std::string body = std::move(req_.body);
      req_.body.clear();
      req_.multipart = ParseMultipart(body, MultipartBoundary(ct), req_);
      if (!req_.multipart) close_after_ = true;
    }
    Dispatch();
  }

  // A body past its cap is left unread. The handler answers an oversized
  // upload in its own words; other bodies get 413.
  void TooLarge() {
    if (refuse_over_cap_) return ReplyError(req_, 413);
    ReleaseBody();
    body_unread_ = true;
    req_.body_too_large = true;
    Dispatch();
  }

  void Dispatch() {
    state_ = State::kHandler;
    keep_alive_ = parser_->get().keep_alive() && !body_unread_ && !req_.body_too_large;
    if (srv_->opts.run_inline && srv_->opts.run_inline(req_)) {
      Response w = Run(srv_->handler, req_);
      Request r = std::move(req_);
      req_ = Request();
      return Reply(r, std::move(w));
    }
    if (srv_->opts.try_inline && srv_->opts.try_inline(req_)) {
      if (std::optional<Response> w = TryWithoutWaiting(srv_->handler, req_)) {
        Request r = std::move(req_);
        req_ = Request();
        return Reply(r, std::move(*w));
      }
    }
    auto req = std::make_shared<Request>(std::move(req_));
    req_ = Request();
    bool queued = srv_->pool.Submit(
        [self = shared_from_this(), req] {
          Response w = Run(self->srv_->handler, *req);
          net::post(self->sock_.get_executor(),
                    [self, req, w = std::move(w)]() mutable { self->Reply(*req, std::move(w)); });
        },
        t_io_thread);
    if (!queued) {
      req_ = std::move(*req);
      ReplyError(req_, 503);
    }
  }

  // The server's own refusals: the status text, the security headers, and
  // the connection closed after.
  void ReplyError(const Request& r, int status) {
    ReleaseBody();  // whatever the body brought is dropped
    keep_alive_ = false;
    body_unread_ = true;  // whatever follows is not read: linger before closing
    Response w;
    applySecurityHeaders(w, r);
    if (status == 503) w.header.Set("Retry-After", "1");
    WriteText(w, status, StatusText(status));
    Reply(r, std::move(w));
  }

  void Reply(const Request& r, Response w) {
    if (state_ == State::kClosing) return;
    state_ = State::kWrite;
    int st = w.status();
    const bool head_only = r.method == "HEAD";
    bool keep = keep_alive_ && !close_after_ && !draining_;
    std::string content_type;
    std::string fields;
    for (const auto& [k, v] : w.header.fields()) {
      if (EqualFoldASCII(k, "Content-Type")) {
        content_type = v;
        continue;
      }
      if (EqualFoldASCII(k, "Connection")) {
        if (Contains(ToLowerASCII(v), "close")) keep = false;
        continue;
      }
      if (EqualFoldASCII(k, "Content-Length") || EqualFoldASCII(k, "Transfer-Encoding")) continue;
      if (k.empty() || !SafeFieldText(k) || !SafeFieldText(v)) continue;
      fields += k + ": " + v + "\r\n";
    }
    body_.clear();
    pieces_.clear();
    pieces_owner_.reset();
    file_fd_.reset();
    int64_t length = 0;
    bool no_body = st == 304 || st == 204 || (st >= 100 && st < 200);
    if (w.file && !no_body) {
      const auto& fb = *w.file;
      int fd = head_only ? -1 : ::open(fb.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (!head_only && fd < 0) {
        Response err;
        err.header = w.header;
        err.header.Del("Content-Type");
        WriteText(err, 500, "500 Internal Server Error");
        w = std::move(err);
        return Reply(r, std::move(w));
      }
      if (fd >= 0) file_fd_.emplace(fd);
      if (content_type.empty()) content_type = "application/octet-stream";
      file_offset_ = fb.offset;
      file_left_ = fb.length;
      length = fb.length;
    } else if (!no_body) {
      if (!w.pieces.empty() && content_type.empty()) w.Flatten();
      if (content_type.empty() && !w.body.empty()) content_type = DetectContentType(w.body);
      if (content_type.empty()) content_type = "text/plain; charset=utf-8";
      length = static_cast<int64_t>(w.body.size());
      for (std::string_view p : w.pieces) length += static_cast<int64_t>(p.size());
      if (!head_only) {
        body_ = std::move(w.body);
        pieces_ = std::move(w.pieces);
        pieces_owner_ = std::move(w.pieces_owner);
      }
    }
    if (head_only) file_left_ = 0;
    keep_alive_ = keep;
    std::string head = "HTTP/1.1 " + std::to_string(st) + " " + std::string(StatusText(st)) + "\r\n";
    head += fields;
    if (!content_type.empty() && SafeFieldText(content_type)) head += "Content-Type: " + content_type + "\r\n";
    if (!no_body) head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!keep)
      head += "Connection: close\r\n";
    else if (r.proto == "HTTP/1.0")
      head += "Connection: keep-alive\r\n";
    head += "\r\n";
    head_ = std::move(head);
    // The first piece of a file goes out with the head.
    size_t first = 0;
    if (file_fd_ && file_left_ > 0) {
      ssize_t n = ReadChunk();
      if (n <= 0) return Close();
      first = static_cast<size_t>(n);
    }
    std::vector<net::const_buffer> bufs;
    bufs.reserve(3 + pieces_.size());
    bufs.push_back(net::buffer(head_));
    if (!body_.empty()) bufs.push_back(net::buffer(body_));
    for (std::string_view p : pieces_)
      if (!p.empty()) bufs.push_back(net::buffer(p.data(), p.size()));
    if (first > 0) bufs.push_back(net::buffer(fbuf_.get(), first));
    Arm(std::chrono::seconds(srv_->opts.keep_alive_timeout_sec));
    net::async_write(sock_, bufs, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      self->Disarm();
      if (ec) return self->Close();
      self->head_.clear();
      self->head_.shrink_to_fit();
      self->body_.clear();
      self->body_.shrink_to_fit();
      self->pieces_.clear();
      self->pieces_owner_.reset();
      self->SendFile();
    });
  }

  struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() { ::close(fd); }
    int fd;
  };

  // Reads the next piece of the file being sent into fbuf_.
  ssize_t ReadChunk() {
    constexpr int64_t kChunk = 64 << 10;
    size_t want = static_cast<size_t>(std::min(file_left_, kChunk));
    if (fbuf_cap_ < want) {
      fbuf_.reset(new char[want]);
      fbuf_cap_ = want;
    }
    ssize_t n = ::pread(file_fd_->fd, fbuf_.get(), want, file_offset_);
    if (n > 0) {
      file_offset_ += n;
      file_left_ -= n;
    }
    return n;
  }

  void SendFile() {
    if (!file_fd_ || file_left_ <= 0) {
      file_fd_.reset();
      fbuf_.reset();
      fbuf_cap_ = 0;
      return Finish();
    }
    ssize_t n = ReadChunk();
    if (n <= 0) return Close();  // the file shrank under us; the length sent no longer holds
    Arm(std::chrono::seconds(srv_->opts.keep_alive_timeout_sec));
    net::async_write(sock_, net::buffer(fbuf_.get(), static_cast<size_t>(n)),
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                       self->Disarm();
                       if (ec) return self->Close();
                       self->SendFile();
                     });
  }

  void Finish() {
    // A refusal (ReplyError) always closes and lingers.
    if (!keep_alive_) return body_unread_ ? Linger() : GracefulClose();
    parser_.reset();
    AwaitNext();
  }

  void GracefulClose() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    Close();
  }

  // After a reply to a request whose body was left unread: stop sending and
  // read what the client still sends for a while, so that closing does not
  // reset the connection before the client has read the reply.
  void Linger() {
    state_ = State::kClosing;
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    if (chunk_.size() < 16384) chunk_.resize(16384);
    linger_left_ = 16 << 20;
    Arm(std::chrono::seconds(2));
    LingerRead();
  }
  void LingerRead() {
    sock_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec || n >= self->linger_left_) return self->Close();
      self->linger_left_ -= n;
      self->LingerRead();
    });
  }

  void Close() {
    state_ = State::kClosing;
    MarkSpare(Spare::kNone);
    Disarm();
    ++gen_;
    timer_waiting_ = false;
    timer_.cancel();
    boost::system::error_code ec;
    sock_.close(ec);
    parser_.reset();
  }

  Server::Impl* srv_;
  tcp::socket sock_;
  net::steady_timer timer_;
  std::string ip_;
  int port_;
  std::string peer_key_;
  bool refused_ = false;
  std::string body_key_;   // the client's key in the body budget
  int64_t body_held_ = 0;  // bytes of the budget this connection holds
  bool refuse_over_cap_ = false;
  bool draining_ = false;
  State state_ = State::kHead;
  std::atomic<Spare> spare_{Spare::kNone};
  std::atomic<int64_t> spare_since_{0};  // steady clock ticks
  std::atomic<bool> reclaim_asked_{false};
  uint64_t gen_ = 0;  // the timer's current wait
  bool timer_waiting_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  bool timed_out_ = false;

  boost::beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  Request req_;
  Clock::time_point body_start_;               // the head was read
  std::optional<Clock::time_point> body_first_;  // the first body byte came
  Clock::time_point body_last_;                // the latest body bytes came
  uint64_t body_seen_ = 0;
  bool body_unread_ = false;
  bool close_after_ = false;
  bool keep_alive_ = false;

  std::string head_;
  std::string body_;
  std::vector<std::string_view> pieces_;  // held by pieces_owner_
  std::shared_ptr<const void> pieces_owner_;
  std::optional<Fd> file_fd_;
  int64_t file_offset_ = 0;
  int64_t file_left_ = 0;
  std::unique_ptr<char[]> fbuf_;
  size_t fbuf_cap_ = 0;
  std::vector<char> chunk_;  // lingering reads
  size_t linger_left_ = 0;
};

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
  impl_->body_share = std::max<int64_t>(o.max_body_bytes / 8, kDefaultBodyLimit);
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
  impl_->fd_reserve = std::clamp(impl_->fd_limit / 8, 16, 1024);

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
