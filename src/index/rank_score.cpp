/*
 * Adds views by logarithm and the other counts linearly: 1000 views at the default weight give
 * about 6.9, less than one like at 8.
 */
#include "index/rank_score.h"

#include <cmath>

namespace lm {

double ComputeProjectRankScore(int64_t views, int64_t likes, int64_t wants, int64_t comments, double view_weight,
                               double like_weight, double want_weight, double comment_weight) {
  auto count = [](int64_t n) { return n < 0 ? 0.0 : static_cast<double>(n); };
  // The test is false for NaN too, so such a weight also takes its default.
  auto weight = [](double w, double def) { return w > 0 ? w : def; };
  return std::log(1.0 + count(views)) * weight(view_weight, kDefaultRankWeightView) +
         count(likes) * weight(like_weight, kDefaultRankWeightLike) +
         count(wants) * weight(want_weight, kDefaultRankWeightWant) +
         count(comments) * weight(comment_weight, kDefaultRankWeightComment);
}

}  // namespace lm
