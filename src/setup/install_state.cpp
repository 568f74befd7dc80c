#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include "core/log.h"
#include "core/path.h"
#include "setup/handlers.h"
#include "store/db.h"

namespace lm {

namespace {
// A marker seen is trusted for a second in the same working directory:
// every request asks, and an installed site stays installed. A missing
// one is looked for again each time, so an install shows at once.
using Clock = std::chrono::steady_clock;
std::atomic<Clock::rep> g_seen_until{0};  // a steady-clock time
std::atomic<uint64_t> g_seen_dir{0};      // the working directory's generation then
}  // namespace

bool IsInstalled() {
  const uint64_t dir = path::WorkingDirGeneration();
  const Clock::rep now = Clock::now().time_since_epoch().count();
  if (g_seen_dir.load(std::memory_order_acquire) == dir && now < g_seen_until.load(std::memory_order_acquire))
    return true;
  struct stat st;
  if (::stat("./cache/install.lock", &st) != 0) return false;
  g_seen_until.store(now + Clock::duration(std::chrono::seconds(1)).count(), std::memory_order_release);
  g_seen_dir.store(dir, std::memory_order_release);
  return true;
}

// The database first: with one open (the running case) the marker is not looked at.
bool NeedsPostInstallRestart() { return GetDB() == nullptr && IsInstalled(); }

}  // namespace lm
