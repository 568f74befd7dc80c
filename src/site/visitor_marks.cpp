#include "site/visitor_marks.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/content_generation.h"
#include "core/kept_by_key.h"

namespace lm {

namespace {

// Marks one read takes for a visitor; a visitor with more is read per entry.
constexpr size_t kMaxMarks = 512;

struct Kept {
  uint64_t content = 0;
  std::weak_ptr<Database> db;
  std::shared_ptr<const VisitorMarkSet> marks;
};

KeptByKey<Kept>& Memo() {
  static KeptByKey<Kept> memo(65536, 16u << 20);
  return memo;
}

// Moves with every recorded reaction: a read that saw it move keeps
// nothing. The check and the keeping, the move and the forgetting each
// happen under the lock, so no read keeps what a reaction left behind.
std::atomic<uint64_t> g_marked{0};
std::mutex g_keep_mu;

}  // namespace

bool VisitorMarkSet::Liked(int64_t entry_id) const {
  return std::binary_search(liked.begin(), liked.end(), entry_id);
}

bool VisitorMarkSet::Useful(int64_t entry_id) const {
  return std::binary_search(useful.begin(), useful.end(), entry_id);
}

std::shared_ptr<const VisitorMarkSet> FindVisitorMarks(const DatabasePtr& db, const std::string& visitor) {
  auto kept = Memo().Find(visitor);
  if (!kept || kept->content != ContentGeneration() || kept->db.lock() != db) return nullptr;
  return kept->marks;
}

Result<std::shared_ptr<const VisitorMarkSet>> ReadVisitorMarks(const DatabasePtr& db, const std::string& visitor) {
  const uint64_t content = ContentGeneration(), marked = g_marked.load();
  auto rows = db->GetAllPrepared("SELECT entry_id, kind FROM " + db->Prefix() +
                                     "reactions WHERE visitor_key = ? AND kind IN ('like', 'useful') LIMIT " +
                                     std::to_string(kMaxMarks + 1),
                                 {visitor});
  if (!rows.ok()) return rows.err;
  auto set = std::make_shared<VisitorMarkSet>();
  // Kept either way, so that a visitor with many is not read whole again.
  set->complete = rows.value.size() <= kMaxMarks;
  if (set->complete)
    for (const Row& m : rows.value)
      (ToString(m, "kind") == "like" ? set->liked : set->useful).push_back(ToInt64(m, "entry_id"));
  std::sort(set->liked.begin(), set->liked.end());
  std::sort(set->useful.begin(), set->useful.end());
  std::lock_guard lock(g_keep_mu);
  if (g_marked.load() == marked && ContentGeneration() == content) {
    const size_t bytes = sizeof(Kept) + sizeof(VisitorMarkSet) + visitor.size() + 64 +
                         (set->liked.size() + set->useful.size()) * sizeof(int64_t);
    Memo().Put(visitor, std::make_shared<const Kept>(Kept{content, db, set}), bytes);
  }
  return std::shared_ptr<const VisitorMarkSet>(std::move(set));
}

void VisitorMarked(const std::string& visitor) {
  std::lock_guard lock(g_keep_mu);
  g_marked.fetch_add(1);
  Memo().Forget(visitor);
}

}  // namespace lm
