/*
 * Drives one client connection through a chain of asynchronous steps: AwaitNext, ReadHead, OnHead,
 * ReadBody if there is a body, Dispatch, Reply, SendFile and Finish, which starts over or closes.
 * Pending socket operations hold a shared pointer to the connection, while the timer holds a weak
 * one. A handler may run on a pool thread, but its response is posted back to the socket's
 * executor before the connection uses it. One deadline covers whichever step is waiting, and
 * state_ tells later callbacks whether the connection was closed meanwhile.
 */
#include "http/connection.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <limits>

#include "core/log.h"
#include "core/netaddr.h"
#include "core/rate_limit.h"
#include "core/strings.h"
#include "http/clientip.h"
#include "http/handler_pool.h"
#include "http/multipart.h"
#include "http/request_head.h"
#include "http/security_headers.h"
#include "http/server_impl.h"
#include "http/url.h"
#include "http/sniff.h"

namespace lm::http {
namespace {

// Every field of every reply passes here (a policy header is a
// kilobyte): memchr looks at many bytes a step.
bool SafeFieldText(std::string_view s) {
  // A line break inside a name or value would start a header line of its own in the reply.
  for (char bad : {'\r', '\n', '\0'})
    if (std::memchr(s.data(), bad, s.size())) return false;
  return true;
}

bool IsPayloadMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// The client closed or reset the connection, or the read was cancelled:
// nobody is left to answer.
bool PeerGone(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted || ec == net::error::broken_pipe;
}

}  // namespace

// Runs once the last callback lets go, and gives back what the connection was counted under. A
// refused connection was counted in `refusing`, so it must not touch `open` or the per-client
// counts. The last one out of a draining server stops it.
Conn::~Conn() {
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

// Answers 503 without reading a request; refused_ has to be set first so that the destructor
// settles the right counter.
void Conn::Refuse() {
  refused_ = true;
  Request r;
  ReplyError(r, 503);
}

// Takes back a connection only while it waits for or reads a head. By the time this runs a request
// may have begun, and then nothing is closed.
void Conn::Reclaim() {
  reclaim_asked_.store(false, std::memory_order_release);
  if (state_ == State::kIdle || state_ == State::kHead) Close();
}

// A connection with no part of a request is closed at once. Others finish their exchange, and
// Reply then announces the close.
void Conn::Drain() {
  draining_ = true;
  if (state_ == State::kIdle || (state_ == State::kHead && !(parser_ && parser_->got_some()))) Close();
}

// Restarts the timer only for a nearer deadline. With a wait pending at 10 s and a new deadline at
// 15 s, the wait ends at 10 s, sees the later deadline and waits again, which spares a timer
// change on most steps.
void Conn::Arm(Clock::duration d) {
  timed_out_ = false;
  deadline_ = Clock::now() + d;
  if (!timer_waiting_ || deadline_ < timer_.expiry()) WaitUntil(deadline_);
}

void Conn::WaitUntil(Clock::time_point at) {
  // Each wait gets its own number, so a handler already queued for a replaced wait recognises
  // itself as stale.
  uint64_t gen = ++gen_;
  timer_waiting_ = true;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this(), gen](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || gen != self->gen_) return;  // gone, or replaced by a nearer deadline
    self->timer_waiting_ = false;
    // A deadline at the maximum means that nothing is being timed, so the wait simply lapses.
    if (ec || self->deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < self->deadline_) return self->WaitUntil(self->deadline_);
    // Set before the cancel: the cancelled operation ends as operation_aborted, which looks like a
    // departed client unless this flag says otherwise.
    self->timed_out_ = true;
    boost::system::error_code ignored;
    self->sock_.cancel(ignored);
  });
}

// The time is stored before the release store of spare_, so a thread that acquires the new state
// also sees its time.
void Conn::MarkSpare(Spare s) {
  if (s != Spare::kNone)
    spare_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  spare_.store(s, std::memory_order_release);
}

void Conn::AwaitNext() {
  ReleaseBody();
  if (draining_) return Close();
  if (buf_.size() > 0) return ReadHead();  // a pipelined request
  // A small buffer stays for the next head; a big one goes.
  if (buf_.capacity() > kIdleBuffer) buf_.shrink_to_fit();
  state_ = State::kIdle;
  MarkSpare(Spare::kIdle);
  Arm(std::chrono::seconds(srv_->opts.keep_alive_timeout_sec));
  // A read rather than a wait for readability: the socket stays registered
  // with the reactor as it is, where each wait would register it anew.
  sock_.async_read_some(buf_.prepare(std::max(kIdleRead, buf_.capacity())),
                        [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                          self->Disarm();
                          // Closed meanwhile (reclaimed), though the read had already ended.
                          if (ec || self->draining_ || self->state_ == State::kClosing) return self->Close();
                          self->buf_.commit(n);
                          self->ReadHead(true);
                        });
}

// body_held_ mirrors what the budget has booked for this connection, so it moves only after the
// budget has agreed.
bool Conn::HoldBody(int64_t want) {
  if (want == body_held_) return true;
  if (!srv_->bodies.Change(body_key_, body_held_, want)) return false;
  body_held_ = want;
  return true;
}

// May be called repeatedly: the hold is zeroed after the first release, and giving bytes back
// cannot be refused.
void Conn::ReleaseBody() {
  if (body_held_ <= 0) return;
  (void)srv_->bodies.Change(body_key_, body_held_, 0);
  body_held_ = 0;
}

// With 100000 bytes declared and 80000 arrived, the room is 20000, less than the 65536 of a slice.
// A chunked body has no declared length and reserves a full slice.
int64_t Conn::NextBodyHold() const {
  uint64_t got = parser_->get().body().size();
  uint64_t room = static_cast<uint64_t>(kBodySlice);
  if (auto length = parser_->content_length()) room = std::min(room, *length > got ? *length - got : 0);
  return ArrivedBody() + static_cast<int64_t>(room);
}

void Conn::ReadHead(bool parse_now) {
  // Each request needs a fresh parser. Its body limit stays open here, because the cap depends on
  // the method and path in the head.
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(srv_->opts.max_head_bytes));
  parser_->body_limit(boost::none);
  req_ = Request();
  body_unread_ = false;
  state_ = State::kHead;
  if (parse_now) {
    // A head that came whole in one read is taken from the buffer at once.
    boost::system::error_code ec;
    // Only what the parser took is removed, so body bytes or a following request stay in the
    // buffer. On need_more the asynchronous read continues with the same parser.
    buf_.consume(parser_->put(buf_.data(), ec));
    if (ec != bhttp::error::need_more) {
      timed_out_ = false;
      return OnHead(ec);
    }
  }
  MarkSpare(Spare::kHead);
  Arm(std::chrono::seconds(srv_->opts.head_timeout_sec));
  bhttp::async_read_header(sock_, buf_, *parser_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
    self->OnHead(ec);
  });
}

void Conn::OnHead(boost::system::error_code ec) {
  // Reclaimed while the head's last bytes were being taken in.
  if (state_ == State::kClosing) return;
  MarkSpare(Spare::kNone);
  bool timed_out = timed_out_;
  Disarm();
  if (ec) {
    // A client that sent part of a head is told of the time-out; one that sent nothing is closed
    // silently. This comes before PeerGone, which would match the cancelled read.
    if (timed_out) return parser_->got_some() ? ReplyError(req_, 408) : Close();
    if (PeerGone(ec)) return Close();
    if (ec == bhttp::error::header_limit) return ReplyError(req_, 431);
    return ReplyError(req_, 400);
  }
  auto& h = parser_->get();
  req_.remote_addr = JoinHostPort(ip_, port_);
  if (int refused = TakeRequestHead(h, parser_->chunked(), req_)) return ReplyError(req_, refused);

  const bool payload = IsPayloadMethod(req_.method);
  const BodyLimit limit = BodyLimitFor(req_.CleanPath());
  uint64_t cap = limit.bytes;
  if (!payload) cap = std::min<uint64_t>(cap, static_cast<uint64_t>(srv_->opts.max_small_body));
  refuse_over_cap_ = !payload || limit.over == OverCap::kRefuse;
  auto length = parser_->content_length();
  // A request without a body needs neither a cap nor a share of the budget.
  if (parser_->is_done()) return Dispatch();
  // A declared length over the cap is settled before any body is read. A chunked body shows its
  // size only on the way, so the parser's limit catches it in OnBody.
  if (length && *length > cap) return TooLarge();
  // Bodies count by client as the other limits do: the forwarded address
  // from a trusted proxy, an IPv6 address by its /64.
  body_key_ = ClientLimitKey(ClientAddressFrom(ip_, req_.header.Values("X-Forwarded-For"), req_.header.Get("X-Real-IP")));
  parser_->body_limit(cap);
  if (!HoldBody(ArrivedBody())) return ReplyError(req_, 503);
  body_start_ = Clock::now();
  body_first_.reset();
  body_seen_ = 0;
  // The go-ahead is sent only after the cap and the budget have agreed, so a body refused at this
  // point is not invited first.
  if (h.version() >= 11 && EqualFoldASCII(Trim(req_.header.Get("Expect")), "100-continue")) {
    // Static because the write uses the text after this function has returned.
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

void Conn::ReadBody() {
  state_ = State::kBody;
  const auto& o = srv_->opts;
  const uint64_t got = parser_->get().body().size();
  const uint64_t expect = parser_->content_length().value_or(0);
  // At least 1, since the rate is a divisor below.
  const uint64_t rate = static_cast<uint64_t>(std::max(1, o.body_min_rate));
  const auto whole = std::chrono::seconds(o.body_timeout_sec);
  const Clock::duration gap = std::min<Clock::duration>(kBodyIdleGap, whole);
  // The cap on the whole body time.
  Clock::time_point deadline = body_start_ + whole + std::chrono::seconds(std::max(expect, got) / rate);
  // Say the body time-out is 30 s, the rate 1000 bytes a second and 60000 bytes are declared. The
  // overall cap is 90 s from the start, but the first byte must come within 30 s. Once 10000 bytes
  // are in, the average rule allows 5 + 10 = 15 s after the first byte, and the pause rule 5 s
  // after the latest.
  if (!body_first_) {
    deadline = std::min(deadline, body_start_ + whole);
  } else {
    // No pause longer than the gap, and on average body_min_rate bytes a
    // second since the first byte, after one gap's grace.
    deadline = std::min({deadline, body_last_ + gap,
                         *body_first_ + gap + std::chrono::milliseconds(got * 1000 / rate)});
  }
  auto now = Clock::now();
  // A deadline already past becomes a zero wait, so it ends through the timer like any other
  // time-out.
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

void Conn::ReadSomeBody() {
  // The room is booked before the read, so arriving bytes are covered before they take memory.
  if (!HoldBody(NextBodyHold())) return ReplyError(req_, 503);
  bhttp::async_read_some(sock_, buf_, *parser_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
    self->OnBody(ec);
  });
}

void Conn::OnBody(boost::system::error_code ec) {
  bool timed_out = timed_out_;
  Disarm();
  // Only growth of the body moves body_last_. Chunk framing without data does not extend the
  // deadline.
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
  // The bytes move to the request but stay booked in the budget until ReleaseBody, so they count
  // while the handler works.
  req_.body = std::move(parser_->get().body());
  std::string ct = req_.header.Get("Content-Type");
  if (StartsWith(ct, "multipart/form-data")) {
    std::string body = std::move(req_.body);
    req_.body.clear();
    req_.multipart = ParseMultipart(body, MultipartBoundary(ct), req_);
    // The handler still gets the request, with no multipart data, but the connection closes after
    // the reply.
    if (!req_.multipart) close_after_ = true;
  }
  Dispatch();
}

// Either refuses with 413 or, where the path allows it, lets the handler answer with
// body_too_large set. The rest of the body stays unread in both cases, so the connection cannot be
// reused.
void Conn::TooLarge() {
  if (refuse_over_cap_) return ReplyError(req_, 413);
  ReleaseBody();
  body_unread_ = true;
  req_.body_too_large = true;
  Dispatch();
}

void Conn::Dispatch() {
  state_ = State::kHandler;
  // Unread body bytes would be taken for the next request's head, so such a connection must close.
  keep_alive_ = parser_->get().keep_alive() && !body_unread_ && !req_.body_too_large;
  // Three routes lead to Reply: run here to the end, try here without waiting, or go to the pool.
  // An empty result of the second passes the request on to the third.
  if (srv_->opts.run_inline && srv_->opts.run_inline(req_)) {
    Response w = RunHandler(srv_->handler, req_);
    // Reply can finish at once and go on to the next head, which resets req_; the local copy keeps
    // `r` valid throughout.
    Request r = std::move(req_);
    req_ = Request();
    return Reply(r, std::move(w));
  }
  if (srv_->opts.try_inline && srv_->opts.try_inline(req_)) {
    if (std::optional<Response> w = RunHandlerWithoutWaiting(srv_->handler, req_)) {
      Request r = std::move(req_);
      req_ = Request();
      return Reply(r, std::move(*w));
    }
  }
  // Shared between the pool job, the posted reply and the refusal path below, which takes the
  // request back when the pool does not accept it.
  auto req = std::make_shared<Request>(std::move(req_));
  req_ = Request();
  bool queued = srv_->pool.Submit(
      [self = shared_from_this(), req] {
        Response w = RunHandler(self->srv_->handler, *req);
        // Connection state is not locked, so the reply returns to the socket's executor instead of
        // being written from the pool thread.
        net::post(self->sock_.get_executor(),
                  [self, req, w = std::move(w)]() mutable { self->Reply(*req, std::move(w)); });
      },
      t_io_thread);
  if (!queued) {
    req_ = std::move(*req);
    ReplyError(req_, 503);
  }
}

void Conn::ReplyError(const Request& r, int status) {
  ReleaseBody();  // whatever the body brought is dropped
  keep_alive_ = false;
  body_unread_ = true;  // whatever follows is not read: linger before closing
  Response w;
  applySecurityHeaders(w, r);
  if (status == 503) w.header.Set("Retry-After", "1");
  WriteText(w, status, StatusText(status));
  Reply(r, std::move(w));
}

void Conn::Reply(const Request& r, Response w) {
  // The connection may have closed while the handler ran; the response is then dropped.
  if (state_ == State::kClosing) return;
  state_ = State::kWrite;
  int st = w.status();
  const bool head_only = r.method == "HEAD";
  bool keep = keep_alive_ && !close_after_ && !draining_;
  std::string content_type;
  // The head is written straight into head_.
  std::string& head = head_;
  head.clear();
  head.append("HTTP/1.1 ").append(std::to_string(st)).append(" ").append(StatusText(st)).append("\r\n");
  for (const auto& [k, v] : w.header.fields()) {
    // Held back, since the type may have to be found from the body, and written once after the
    // loop.
    if (EqualFoldASCII(k, "Content-Type")) {
      content_type = v;
      continue;
    }
    if (EqualFoldASCII(k, "Connection")) {
      if (Contains(ToLowerASCII(v), "close")) keep = false;
      continue;
    }
    // Body framing is worked out below; a handler's own values could contradict the bytes sent.
    if (EqualFoldASCII(k, "Content-Length") || EqualFoldASCII(k, "Transfer-Encoding")) continue;
    if (k.empty() || !SafeFieldText(k) || !SafeFieldText(v)) continue;
    head.append(k).append(": ").append(v).append("\r\n");
  }
  body_.clear();
  pieces_.clear();
  pieces_owner_.reset();
  file_fd_.reset();
  int64_t length = 0;
  // These statuses carry no body, and Content-Length is left out as well.
  bool no_body = st == 304 || st == 204 || (st >= 100 && st < 200);
  if (w.file && !no_body) {
    const auto& fb = *w.file;
    // A HEAD reply leaves the file unopened yet reports the length a GET would have.
    int fd = head_only ? -1 : ::open(fb.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!head_only && fd < 0) {
      Response err;
      err.header = w.header;
      err.header.Del("Content-Type");
      WriteText(err, 500, "500 Internal Server Error");
      // The replacement has no file, so the nested Reply cannot come back to this branch.
      w = std::move(err);
      return Reply(r, std::move(w));
    }
    if (fd >= 0) file_fd_.emplace(fd);
    if (content_type.empty()) content_type = "application/octet-stream";
    file_offset_ = fb.offset;
    file_left_ = fb.length;
    length = fb.length;
  } else if (!no_body) {
    // Detection looks at w.body alone, so the pieces are joined into it first.
    if (!w.pieces.empty() && content_type.empty()) w.Flatten();
    if (content_type.empty() && !w.body.empty()) content_type = DetectContentType(w.body);
    if (content_type.empty()) content_type = "text/plain; charset=utf-8";
    length = static_cast<int64_t>(w.body.size());
    for (std::string_view p : w.pieces) length += static_cast<int64_t>(p.size());
    if (!head_only) {
      body_ = std::move(w.body);
      pieces_ = std::move(w.pieces);
      // The pieces are views into memory that the owner keeps alive until Written.
      pieces_owner_ = std::move(w.pieces_owner);
    }
  }
  if (head_only) file_left_ = 0;
  // Finish reads this once the reply is out, so it must agree with the Connection header written
  // below.
  keep_alive_ = keep;
  if (!content_type.empty() && SafeFieldText(content_type))
    head.append("Content-Type: ").append(content_type).append("\r\n");
  if (!no_body) head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  if (!keep)
    head.append("Connection: close\r\n");
  else if (r.proto == "HTTP/1.0")
    head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
  // The first piece of a file goes out with the head.
  size_t first = 0;
  if (file_fd_ && file_left_ > 0) {
    ssize_t n = ReadChunk();
    // Nothing has been sent yet, so the client gets a closed connection rather than a head whose
    // length cannot be met.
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
  // Most replies fit in the socket's buffer: written here, they need no
  // wait and no trip of a handler through the I/O thread's queue.
  boost::beast::buffers_suffix<std::vector<net::const_buffer>> rest(std::move(bufs));
  boost::system::error_code ec;
  while (boost::beast::buffer_bytes(rest) > 0) {
    size_t n = sock_.write_some(rest, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) break;
    if (ec) return Close();
    rest.consume(n);
  }
  if (boost::beast::buffer_bytes(rest) == 0) return Written();
  Arm(std::chrono::seconds(srv_->opts.keep_alive_timeout_sec));
  // The remaining buffers point into head_, body_, the pieces and fbuf_, so none of these may
  // change before Written.
  net::async_write(sock_, std::move(rest), [self = shared_from_this()](boost::system::error_code ec, size_t) {
    self->Disarm();
    if (ec) return self->Close();
    self->Written();
  });
}

// Gives back the reply's memory before any further file chunks are sent, so a long download or an
// idle connection does not keep it.
void Conn::Written() {
  head_.clear();
  head_.shrink_to_fit();
  body_.clear();
  body_.shrink_to_fit();
  pieces_.clear();
  pieces_owner_.reset();
  SendFile();
}

// Reads at most 64 KiB at the connection's own offset: 150000 bytes come as 65536, 65536 and
// 18928. The buffer is reused while it is large enough.
ssize_t Conn::ReadChunk() {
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

void Conn::SendFile() {
  if (!file_fd_ || file_left_ <= 0) {
    file_fd_.reset();
    fbuf_.reset();
    fbuf_cap_ = 0;
    return Finish();
  }
  ssize_t n = ReadChunk();
  if (n <= 0) return Close();  // the file shrank under us; the length sent no longer holds
  // Armed anew for each chunk, so the time-out bounds one write and not the whole download.
  Arm(std::chrono::seconds(srv_->opts.keep_alive_timeout_sec));
  net::async_write(sock_, net::buffer(fbuf_.get(), static_cast<size_t>(n)),
                   [self = shared_from_this()](boost::system::error_code ec, size_t) {
                     self->Disarm();
                     if (ec) return self->Close();
                     self->SendFile();
                   });
}

void Conn::Finish() {
  // A refusal (ReplyError) always closes and lingers.
  if (!keep_alive_) return body_unread_ ? Linger() : GracefulClose();
  // The request is complete, so its parser goes before the idle wait and ReadHead builds another.
  parser_.reset();
  AwaitNext();
}

void Conn::GracefulClose() {
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  Close();
}

// Closing a socket with unread input can reset the connection and destroy a reply the client has
// not read yet. So only the sending side is shut, and input is read and thrown away for a while.
void Conn::Linger() {
  state_ = State::kClosing;
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  if (chunk_.size() < 16384) chunk_.resize(16384);
  linger_left_ = 16 << 20;
  // Armed once for the whole linger, not per read, so a steady sender gains no time; 16 MiB is the
  // other bound.
  Arm(std::chrono::seconds(2));
  LingerRead();
}

void Conn::LingerRead() {
  sock_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
    if (ec || n >= self->linger_left_) return self->Close();
    self->linger_left_ -= n;
    self->LingerRead();
  });
}

// Can be called more than once, as callbacks of cancelled operations end here too. The new gen_
// makes a queued timer handler stale, and the state stays kClosing so that a late reply is
// dropped.
void Conn::Close() {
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

}  // namespace lm::http
