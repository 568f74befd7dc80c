// Request bodies in memory: each arrives into a string that grows with its
// bytes, and what they hold together is bounded, in all and per client, so
// that declared lengths alone reserve nothing.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lm::http {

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
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      declared_ = length.value_or(0);
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      size_t extra = boost::asio::buffer_size(buffers);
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

// Bytes of request bodies held (guarded by mu_): in all, and by client key,
// so that one client cannot take the whole budget.
class BodyBudget {
 public:
  // `total`: what all bodies may hold; `share`: what one key may.
  void SetLimits(int64_t total, int64_t share);
  // Moves a hold of `key` from `held` to `want` bytes; false, and nothing
  // changed, when more would pass the budget or the key's share (a smaller
  // hold always fits).
  bool Change(const std::string& key, int64_t held, int64_t want);

 private:
  std::mutex mu_;
  int64_t limit_ = 0;
  int64_t share_ = 0;
  int64_t total_ = 0;
  std::unordered_map<std::string, int64_t> by_key_;
};

}  // namespace lm::http
