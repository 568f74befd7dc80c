/*
 * Asks the kernel for the calling thread's affinity mask, falls back to the hardware count, then
 * to 1, and caches the first answer.
 */
#include "core/cpus.h"

#include <sched.h>

#include <thread>

namespace lm {

int UsableCPUs() {
  static const int n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      const int count = CPU_COUNT(&set);
      if (count > 0) return count;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(hw);
  }();
  return n;
}

}  // namespace lm
