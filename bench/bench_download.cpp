// One streamed download through the outgoing client into a file with its
// running SHA-256, as the upgrade download makes it; prints bytes, seconds
// and the digest. Used by bench/download_vs_curl.sh.
//   bench_download <url> <file>
#include <chrono>
#include <cstdio>

#include "http/client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <url> <file>\n", argv[0]);
    return 2;
  }
  lm::http::FileSink sink;
  if (auto e = sink.Open(argv[2], 0, 0)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  lm::http::ClientRequest req;
  req.url = argv[1];
  req.timeout_ms = 0;
  req.stall_timeout_ms = 60000;
  req.sink = &sink;
  auto t0 = std::chrono::steady_clock::now();
  auto r = lm::http::Fetch(req);
  auto close_err = sink.Close();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r.ok() || close_err || r.value.status != 200) {
    std::fprintf(stderr, "failed: %s (status %d)\n", r.ok() ? close_err.message().c_str() : r.err.message().c_str(),
                 r.ok() ? r.value.status : 0);
    return 1;
  }
  std::printf("%lld %.3f %s\n", static_cast<long long>(sink.size()), s, sink.HexDigest().c_str());
  return 0;
}
