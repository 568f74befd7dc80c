#include "core/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace lm {

namespace {
std::mutex g_log_mu;  // guards the sink and serialises lines
LogSink g_sink = nullptr;
void* g_sink_ctx = nullptr;

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}
}  // namespace

void LogLine(std::string_view message) {
  std::string line = Stamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(g_log_mu);
  if (g_sink) {
    g_sink(line, g_sink_ctx);
    return;
  }
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void FatalLine(std::string_view message) {
  LogLine(message);
  std::_Exit(1);
}

void SetLogSink(LogSink sink, void* ctx) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_sink = sink;
  g_sink_ctx = ctx;
}

}  // namespace lm
