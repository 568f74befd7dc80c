// One counter for everything a public page is built from. Writers of site
// content (settings, themes, templates, navigation, announcements, site pages,
// project settings, a reindex pass) bump it; readers that keep
// something built from that content compare the value they built it at.
#pragma once

#include <atomic>
#include <cstdint>

namespace lm {

namespace content_generation_detail {
inline std::atomic<std::uint64_t> counter{1};
}

// The current generation; never 0, so 0 can mean "never built".
inline std::uint64_t ContentGeneration() {
  return content_generation_detail::counter.load(std::memory_order_acquire);
}

// Marks everything built before now as stale; returns the new generation.
inline std::uint64_t BumpContentGeneration() {
  return content_generation_detail::counter.fetch_add(1, std::memory_order_acq_rel) + 1;
}

// Bumps when the scope ends, whichever way it is left: for writers with
// several return paths. Bumping after the write (never before) keeps a
// reader that built between the two from keeping the old content.
struct BumpContentGenerationOnExit {
  BumpContentGenerationOnExit() = default;
  BumpContentGenerationOnExit(const BumpContentGenerationOnExit&) = delete;
  BumpContentGenerationOnExit& operator=(const BumpContentGenerationOnExit&) = delete;
  ~BumpContentGenerationOnExit() { BumpContentGeneration(); }
};

}  // namespace lm
