// The approved comments of an entry, which only its own page shows: a
// generation per entry that moves after one is added or removed there, so
// that a comment drops that page alone.
#pragma once

#include <atomic>
#include <cstdint>

namespace lm {

namespace comment_generation_detail {
inline constexpr std::uint64_t kCommentBuckets = 4096;
inline std::atomic<std::uint64_t> all_comments{1};
inline std::atomic<std::uint64_t> comments[kCommentBuckets];
inline std::atomic<std::uint64_t> any_comment{1};
}  // namespace comment_generation_detail

// The approved comments of an entry (shown on its page only): moves after
// one is added or removed there. Entry 0: a change of unknown entry,
// which moves every entry's figure.
inline std::uint64_t CommentGeneration(std::int64_t entry_id) {
  namespace d = comment_generation_detail;
  // Both parts only grow, so their sum never comes back to a value it had.
  std::uint64_t all = d::all_comments.load(std::memory_order_acquire);
  if (entry_id <= 0) return all;
  return all + d::comments[static_cast<std::uint64_t>(entry_id) % d::kCommentBuckets].load(std::memory_order_acquire);
}

// Moves with every entry's: for a reader that keeps comments it read
// before it knew which entry they belong to.
inline std::uint64_t AnyCommentGeneration() {
  return comment_generation_detail::any_comment.load(std::memory_order_acquire);
}

inline void BumpCommentGeneration(std::int64_t entry_id) {
  namespace d = comment_generation_detail;
  if (entry_id > 0)
    d::comments[static_cast<std::uint64_t>(entry_id) % d::kCommentBuckets].fetch_add(1, std::memory_order_acq_rel);
  else
    d::all_comments.fetch_add(1, std::memory_order_acq_rel);
  d::any_comment.fetch_add(1, std::memory_order_acq_rel);
}

// Bumps an entry's comment generation when the scope ends.
struct BumpCommentGenerationOnExit {
  explicit BumpCommentGenerationOnExit(std::int64_t entry_id) : entry_id(entry_id) {}
  BumpCommentGenerationOnExit(const BumpCommentGenerationOnExit&) = delete;
  BumpCommentGenerationOnExit& operator=(const BumpCommentGenerationOnExit&) = delete;
  ~BumpCommentGenerationOnExit() { BumpCommentGeneration(entry_id); }
  std::int64_t entry_id;
};

}  // namespace lm
