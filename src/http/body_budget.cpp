/*
 * Keeps two counts of held body bytes, one overall and one per key, and under a single lock
 * changes both or neither.
 */
#include "http/body_budget.h"

namespace lm::http {

void BodyBudget::SetLimits(int64_t total, int64_t share) {
  std::lock_guard lock(mu_);
  limit_ = total;
  share_ = share;
}

bool BodyBudget::Change(const std::string& key, int64_t held, int64_t want) {
  const int64_t more = want - held;
  if (more == 0) return true;
  std::lock_guard lock(mu_);
  auto mine = by_key_.try_emplace(key, 0).first;
  if (more > 0 && (total_ + more > limit_ || mine->second + more > share_)) {
    // A refused newcomer leaves no empty entry in the map.
    if (mine->second == 0) by_key_.erase(mine);
    return false;
  }
  mine->second += more;
  total_ += more;
  if (mine->second <= 0) by_key_.erase(mine);
  return true;
}

}  // namespace lm::http
