// One client connection: its head and body read against their limits and
// deadlines, the request handed to the handler pool, the reply (or a file)
// written, then the next request or the close. Lives on one I/O thread.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "http/body_budget.h"
#include "http/server.h"

namespace lm::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The I/O thread's number: its requests go to that shard of the handler
// pool first.
extern thread_local size_t t_io_thread;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State { kIdle, kHead, kBody, kHandler, kWrite, kClosing };

  // `peer_key`: the peer's entry in the per-client connection counts
  // (empty when the connection is not counted).
  Conn(Server::Impl* srv, tcp::socket sock, std::string ip, int port, std::string peer_key)
      : srv_(srv), sock_(std::move(sock)), timer_(sock_.get_executor()), ip_(std::move(ip)), port_(port),
        peer_key_(std::move(peer_key)) {
    // Non-blocking for the writes Reply makes at once; reads and waits go
    // through the reactor either way.
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
  }

  ~Conn();

  void Start() { ReadHead(); }

  // Writes 503 to a connection over the limits and closes it.
  void Refuse();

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
  void Reclaim();

  // Shutting down: an idle connection closes now, a busy one after its reply.
  void Drain();

  net::any_io_executor executor() { return sock_.get_executor(); }

 private:
  using Parser = bhttp::request_parser<ArrivingBody>;

  // The timer is moved only when a deadline comes before the one it waits
  // for; a later or no deadline is kept in deadline_ and looked at when the
  // timer fires. Setting it afresh for each phase of every request would
  // reset the kernel's timer three times a request.
  void Arm(Clock::duration d);
  void Disarm() { deadline_ = Clock::time_point::max(); }
  // The timer does not keep the connection alive: a connection nothing
  // else holds has no operation left for it to end.
  void WaitUntil(Clock::time_point at);

  void MarkSpare(Spare s);

  // The wait for the next request reads into the buffer: a first read of
  // this many bytes (or the buffer's room), and a buffer past kIdleBuffer
  // is given back first. An idle connection holds at most that much.
  static constexpr size_t kIdleRead = 1024;
  static constexpr size_t kIdleBuffer = 2048;
  void AwaitNext();

  // A body's share of the budget follows its bytes as they arrive, and is
  // held until its reply is written (or the connection closes). Sets this
  // connection's share to `want`; false when more would pass the budget or
  // the client's part of it (a smaller share always fits).
  bool HoldBody(int64_t want);
  void ReleaseBody();
  // The body's bytes that have arrived, read or still buffered.
  int64_t ArrivedBody() const { return static_cast<int64_t>(parser_->get().body().size() + buf_.size()); }
  // What the body holds for its next read: what has arrived, and room for
  // what one read brings (never past its declared length).
  int64_t NextBodyHold() const;

  // `parse_now`: the buffer holds what the idle read brought, which is
  // parsed before any further read (a read's handler calls with it, so the
  // stack does not grow with pipelined requests).
  void ReadHead(bool parse_now = false);

  void OnHead(boost::system::error_code ec);

  void ReadBody();
  void ReadSomeBody();

  void OnBody(boost::system::error_code ec);

  // A body past its cap is left unread. The handler answers an oversized
  // upload in its own words; other bodies get 413.
  void TooLarge();

  void Dispatch();

  // The server's own refusals: the status text, the security headers, and
  // the connection closed after.
  void ReplyError(const Request& r, int status);

  void Reply(const Request& r, Response w);
  // The head and body have gone out: the file's pieces follow, or the end.
  void Written();

  struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() { ::close(fd); }
    int fd;
  };

  // Reads the next piece of the file being sent into fbuf_.
  ssize_t ReadChunk();

  void SendFile();

  void Finish();

  void GracefulClose();

  // After a reply to a request whose body was left unread: stop sending and
  // read what the client still sends for a while, so that closing does not
  // reset the connection before the client has read the reply.
  void Linger();
  void LingerRead();

  void Close();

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

}  // namespace lm::http
