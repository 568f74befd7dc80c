// One process-wide counter of public content: every writer that changes
// what a public page shows bumps it, and whatever is kept per generation
// (rendered pages, site-wide page models) is stale once it moves.
#pragma once

#include <atomic>
#include <cstdint>

namespace lm {

namespace content_generation_internal {
inline std::atomic<uint64_t> g_generation{1};
}  // namespace content_generation_internal

inline uint64_t ContentGeneration() {
  return content_generation_internal::g_generation.load(std::memory_order_acquire);
}

inline void BumpContentGeneration() {
  content_generation_internal::g_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace lm
