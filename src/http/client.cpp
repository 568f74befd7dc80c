/*
 * Runs one blocking libcurl transfer per Fetch and stores downloads in a file. Fetch sets up the
 * handle and curl then calls OnData for body bytes and OnProgress in between; both work on one
 * Transfer, whose flags record why a callback ended the transfer. Afterwards Fetch reads those
 * flags to tell a cancel or stall, which are errors, from a deliberate cut, which is still a
 * reply. A FileSink must be opened before the transfer, gets Begin and then Write from the
 * callbacks, and is closed by its owner, who thereby learns of sync errors.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/no_wait.h"
#include "core/strings.h"
#include "http/url.h"

namespace lm::http {

namespace {

constexpr const char* kCancelled = "request cancelled";
constexpr const char* kStalled = "transfer stalled";

using Clock = std::chrono::steady_clock;

// Shared by Fetch and its callbacks. Curl reports only a write error or an abort when a callback
// stops it, so the flags keep the actual reason.
struct Transfer {
  CURL* curl = nullptr;
  const ClientRequest* req = nullptr;
  std::string body;
  bool truncated = false;
  bool began = false;
  bool stopped = false;
  bool cancelled = false;
  bool stalled = false;
  int64_t received = 0;
  Clock::time_point last_byte = Clock::now();

  // Relaxed order is enough: the flag hands over no other data.
  bool CancelSet() const { return req->cancel && req->cancel->load(std::memory_order_relaxed); }

  int Status() const {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
  }
  int64_t ContentLength() const {
    curl_off_t cl = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    return cl < 0 ? -1 : static_cast<int64_t>(cl);
  }
  // `began` is set before the sink is called, so Begin runs at most once even when it refuses.
  bool BeginOnce() {
    if (began) return true;
    began = true;
    if (req->sink && !req->sink->Begin(Status(), ContentLength())) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// Returning a count other than `len` makes curl end the transfer with CURLE_WRITE_ERROR.
size_t OnData(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t->CancelSet()) {
    t->cancelled = true;
    return 0;
  }
  t->last_byte = Clock::now();
  t->received += static_cast<int64_t>(len);
  if (!t->BeginOnce()) return 0;
  if (t->req->sink) {
    if (!t->req->sink->Write(data, len)) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  size_t max = t->req->max_body;
  // With max_body 10 and 8 bytes held, a chunk of 5 has room for 2: those are kept and the
  // transfer is cut. A body of exactly 10 bytes is not truncated.
  size_t room = max > t->body.size() ? max - t->body.size() : 0;
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // stops the transfer; the kept prefix is the reply
  }
  t->body.append(data, len);
  return len;
}

// Curl calls this even while no data flows, so a cancel or a stall is noticed on a silent
// connection. A nonzero return aborts the transfer.
int OnProgress(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->CancelSet()) {
    t->cancelled = true;
    return 1;
  }
  const ClientRequest& r = *t->req;
  if (r.stall_timeout_ms > 0) {
    // last_byte starts at the creation of the Transfer, so connecting and waiting for the first
    // byte count as idle time too.
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->last_byte).count();
    if (idle >= r.stall_timeout_ms) {
      t->stalled = true;
      return 1;
    }
  }
  if (r.progress && !r.progress(static_cast<int64_t>(dlnow), static_cast<int64_t>(dltotal))) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

// The binary form of an address literal ("" when the text is none).
std::string AddressBytes(const std::string& text) {
  // Comparing binary forms makes two spellings of one IPv6 address equal. The results are 16 or 4
  // bytes long, so an IPv6 address never equals an IPv4 one.
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) return std::string(reinterpret_cast<const char*>(&a6), sizeof a6);
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return std::string(reinterpret_cast<const char*>(&a4), sizeof a4);
  return "";
}

}  // namespace

Result<std::string> PinnedResolveEntry(const std::string& url, const std::vector<std::string>& addrs) {
  auto u = ParseURL(url);
  if (!u || addrs.empty()) return std::string();
  std::string host = u->Hostname();
  // An address in the URL is connected to as it is: nothing is resolved,
  // so there is nothing to pin, only the check that it is the address the
  // caller approved. (The resolve list cannot name an IPv6 literal as its
  // host: that entry is refused as malformed.)
  if (std::string literal = AddressBytes(host); !literal.empty()) {
    for (const std::string& a : addrs)
      if (AddressBytes(a) == literal) return std::string();
    return Error("address " + host + " is not among the checked addresses");
  }
  std::string port = u->Port();
  // The entry matches on host and port together, so the scheme's default port has to be spelled
  // out.
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  std::string entry = host + ":" + port + ":";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) entry += ",";
    // Brackets keep the colons of an IPv6 address apart from the entry's own separators.
    entry += Contains(addrs[i], ":") ? "[" + addrs[i] + "]" : addrs[i];
  }
  return entry;
}

// Fetch puts the cancel text last in its message but follows the stall text with the duration,
// hence a suffix test here and a substring test below.
bool IsCancelled(const Error& e) { return e && EndsWith(e.message(), kCancelled); }
bool IsStalled(const Error& e) { return e && Contains(e.message(), kStalled); }

Result<ClientResponse> Fetch(const ClientRequest& req) {
  RefuseWaitHere();
  // Several threads may make their first request together; the global set-up still runs once, and
  // the others wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("http client: curl init failed");
  CURL* c = curl.get();
  Transfer t;
  t.curl = c;
  t.req = &req;
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // Curl keeps the pointer to a list, not a copy, so this guard and the one for `resolve` must
  // outlive curl_easy_perform.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, curl_slist_free_all);
  curl_slist* resolve = nullptr;
  auto entry = PinnedResolveEntry(req.url, req.pin_addrs);
  if (!entry.ok()) return Error(req.method + " " + req.url + ": " + entry.err.message());
  if (!entry.value.empty()) resolve = curl_slist_append(resolve, entry.value.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve_guard(resolve, curl_slist_free_all);
  std::string range = req.range_from > 0 ? std::to_string(req.range_from) + "-" : "";

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout_ms > 0 ? req.timeout_ms : 0));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Without this curl never calls OnProgress, and cancel, stall and progress checks would be lost.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  if (!range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  if (req.stall_timeout_ms > 0) {
    // Backstop of the progress check, in whole seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounded up plus one second, so that OnProgress normally fires first: 1500 ms gives 2 + 1 = 3
    // s.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((req.stall_timeout_ms + 999) / 1000 + 1));
  }
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Curl reads the body from the request's own memory. The explicit size lets it contain zero
    // bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  CURLcode rc = curl_easy_perform(c);
  std::string what = req.method + " " + req.url + ": ";
  // Cancel is tested first, because curl itself reports it as a mere write error or abort.
  if (t.cancelled) return Error(what + kCancelled);
  // Curl uses one code for its low-speed limit and the whole-request time-out. Only a time-out
  // with a long enough silence behind it counts as a stall.
  auto idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_byte).count();
  if (t.stalled || (rc == CURLE_OPERATION_TIMEDOUT && req.stall_timeout_ms > 0 && idle_ms >= req.stall_timeout_ms))
    return Error(what + kStalled + " (no data for " + std::to_string(req.stall_timeout_ms / 1000) + "s)");
  // A cut made by the size cap, the sink or the progress callback is a valid reply; the same codes
  // without these flags are failures.
  bool cut_by_us = (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK) && (t.truncated || t.stopped);
  if (rc != CURLE_OK && !cut_by_us) return Error(what + curl_easy_strerror(rc));
  if (rc == CURLE_OK) t.BeginOnce();  // an empty body: the sink still hears the status
  ClientResponse out;
  out.status = t.Status();
  out.content_length = t.ContentLength();
  char* loc = nullptr;
  // The string belongs to the curl handle, so it is copied before the handle is freed.
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) out.location = loc;
  out.body = std::move(t.body);
  out.truncated = t.truncated;
  out.stopped = t.stopped;
  return out;
}

// Closes without a sync and drops any error; call Close first to learn whether the data reached
// the disk.
FileSink::~FileSink() {
  if (f_) std::fclose(f_);
}

Error FileSink::Open(const std::string& path, int64_t offset, int64_t max_bytes, mode_t mode) {
  path_ = path;
  max_ = max_bytes;
  // Never through a link: a link named like the file would carry the
  // download into whatever it points at.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (offset > 0 ? 0 : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  struct stat st;
  // Checks the opened descriptor rather than the path, so the answer concerns the very file that
  // will be written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": not a regular file");
  }
  size_ = 0;
  if (offset > 0) {
    // The digest covers the bytes already there.
    std::string buf(64 * 1024, '\0');
    while (size_ < offset) {
      size_t want = static_cast<size_t>(std::min<int64_t>(offset - size_, static_cast<int64_t>(buf.size())));
      // pread leaves the file position alone, which is why an lseek follows the loop.
      ssize_t n = ::pread(fd, buf.data(), want, size_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sha_.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
      size_ += static_cast<int64_t>(n);
    }
    if (size_ != offset) {
      ::close(fd);
      return Error("read " + path + ": shorter than " + std::to_string(offset) + " bytes");
    }
    // Bytes past `offset` are cut off, so the file holds exactly what the digest has covered.
    if (::ftruncate(fd, offset) != 0 || ::lseek(fd, offset, SEEK_SET) < 0) {
      ::close(fd);
      return Error("seek " + path + ": " + std::strerror(errno));
    }
  }
  // Unlike fopen, fdopen with "wb" does not truncate. From here on the stream owns the descriptor.
  f_ = ::fdopen(fd, "wb");
  if (!f_) {
    ::close(fd);
    return Error("open " + path + ": " + std::strerror(errno));
  }
  return Error();
}

bool FileSink::Begin(int status, int64_t content_length) {
  status_ = status;
  content_length_ = content_length;
  bool ok = false;
  for (int s : accept_) ok = ok || s == status;
  // An unaccepted status is refused before any truncation, so an error reply leaves a partial
  // download intact.
  if (!ok) return false;
  if (restart_on && restart_on(status) && size_ > 0) {
    // Buffered bytes must go out before the cut, or they would land in the restarted file.
    std::fflush(f_);
    if (::ftruncate(fileno(f_), 0) != 0 || std::fseek(f_, 0, SEEK_SET) != 0) {
      write_err_ = Error("truncate " + path_ + ": " + std::strerror(errno));
      return false;
    }
    sha_.FinishHex();  // starts the digest over
    size_ = 0;
  }
  return true;
}

bool FileSink::Write(const char* data, size_t n) {
  if (!f_) return false;
  // The cap counts the resumed prefix as well: at 90 of 100 bytes a chunk of 20 is refused whole.
  // A cap of 0 means none.
  if (max_ > 0 && size_ + static_cast<int64_t>(n) > max_) {
    over_cap_ = true;
    return false;
  }
  if (std::fwrite(data, 1, n, f_) != n) {
    write_err_ = Error("write " + path_ + ": " + std::strerror(errno));
    return false;
  }
  sha_.Update(std::string_view(data, n));
  size_ += static_cast<int64_t>(n);
  written_ += static_cast<int64_t>(n);
  if (on_write) on_write(size_);
  return true;
}

Error FileSink::Close() {
  if (!f_) return Error();
  Error err;
  // The stream is closed even when the sync fails, and the first error is the one returned. A
  // second Close does nothing.
  if (std::fflush(f_) != 0 || ::fsync(fileno(f_)) != 0) err = Error("sync " + path_ + ": " + std::strerror(errno));
  if (std::fclose(f_) != 0 && !err) err = Error("close " + path_ + ": " + std::strerror(errno));
  f_ = nullptr;
  return err;
}

// Finishing also resets the stream, so a second call would no longer give the file's digest.
std::string FileSink::HexDigest() { return sha_.FinishHex(); }

}  // namespace lm::http
