// Outgoing HTTP requests (libcurl): system certificate roots, proxies from
// the environment, a whole-request time-out and a cap on the body read.
// Redirects are never followed. Downloads stream the body into a sink
// (see FileSink), with progress, cancel, a Range start, a stall time-out
// and the connection pinned to addresses checked beforehand.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/error.h"

namespace lm::http {

// Receives a streamed reply body instead of ClientResponse::body.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, before the first body byte (or at the end for an empty body),
  // with the status and Content-Length (-1 when unknown). False stops the
  // transfer; the reply then carries the status and `stopped`.
  virtual bool Begin(int status, int64_t content_length) { return true; }
  // False stops the transfer (a write failure, a cap).
  virtual bool Write(const char* data, size_t n) = 0;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int64_t timeout_ms = 20000;  // whole request; 0 for none
  // Bytes of the reply body kept; a longer body stops the transfer there
  // and the reply carries `truncated`.
  size_t max_body = 1 << 20;
  // When set, the body goes here (max_body does not apply).
  BodySink* sink = nullptr;
  // > 0: a "Range: bytes=N-" request.
  int64_t range_from = 0;
  // > 0: the transfer fails when no byte arrives for this long.
  int64_t stall_timeout_ms = 0;
  // Checked addresses the connection must use for the URL's host (no
  // second resolution); ignored when a proxy from the environment applies.
  std::vector<std::string> pin_addrs;
  // Set from another thread to stop the transfer.
  const std::atomic<bool>* cancel = nullptr;
  // Called now and then with the bytes received by this request and the
  // expected total (0 when unknown); false stops the transfer.
  std::function<bool(int64_t received, int64_t total)> progress;
};

struct ClientResponse {
  int status = 0;
  std::string body;
  int64_t content_length = -1;
  std::string location;      // "Location" of a redirect, not followed
  bool truncated = false;    // the body passed max_body
  bool stopped = false;      // the sink or the progress callback stopped it
};

// The CURLOPT_RESOLVE entry that pins the URL's host to checked addresses,
// "host:port:addr,[v6addr]"; "" without addresses, and for a URL whose host
// is an address itself (connected to as it is, nothing resolved), which
// must then be one of the addresses (else an error, before any connect).
Result<std::string> PinnedResolveEntry(const std::string& url, const std::vector<std::string>& addrs);

// A reply of any status is a result; an error means no complete reply
// was read (connection failure, time-out, stall, cancel, cut transfer).
Result<ClientResponse> Fetch(const ClientRequest& req);

// True when the error of Fetch came from the cancel flag.
bool IsCancelled(const Error& e);
// True when the error of Fetch came from the stall time-out.
bool IsStalled(const Error& e);

// A sink that writes 2xx bodies to a file with a running SHA-256 and a
// cap on the file's size. Open at offset > 0 appends to the first `offset` bytes of an
// existing file (the digest covers them too); Open at 0 truncates.
class FileSink : public BodySink {
 public:
  FileSink() = default;
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Error Open(const std::string& path, int64_t offset, int64_t max_bytes, mode_t mode = 0644);
  // Accepts only the given statuses (default 200 and 206).
  void AcceptStatuses(std::vector<int> statuses) { accept_ = std::move(statuses); }
  // Called with each chunk after it is written (bytes in the file so far).
  std::function<void(int64_t on_disk)> on_write;
  // Status-dependent restart: when this returns true for the status, the
  // file is truncated and the digest restarted before the body is written.
  std::function<bool(int status)> restart_on;

  bool Begin(int status, int64_t content_length) override;
  bool Write(const char* data, size_t n) override;
  // Flushes, syncs and closes; the close error, if any.
  Error Close();

  int status() const { return status_; }
  int64_t content_length() const { return content_length_; }
  int64_t size() const { return size_; }       // bytes in the file
  int64_t written() const { return written_; } // bytes of this transfer
  bool over_cap() const { return over_cap_; }
  const Error& write_error() const { return write_err_; }
  // Lower-case hex digest of the whole file; call once, at the end.
  std::string HexDigest();

 private:
  std::FILE* f_ = nullptr;
  std::string path_;
  crypto::SHA256Stream sha_;
  int64_t max_ = 0;
  int64_t size_ = 0;
  int64_t written_ = 0;
  int status_ = 0;
  int64_t content_length_ = -1;
  bool over_cap_ = false;
  Error write_err_;
  std::vector<int> accept_ = {200, 206};
};

}  // namespace lm::http
