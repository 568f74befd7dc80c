// The project rank score from its engagement counts and the configured
// weights (engage.rank_weights).
#pragma once

#include <cstdint>

namespace lm {

constexpr double kDefaultRankWeightView = 1;
constexpr double kDefaultRankWeightLike = 8;
constexpr double kDefaultRankWeightWant = 25;
constexpr double kDefaultRankWeightComment = 20;

// ln(1 + views)·view + likes·like + wants·want + comments·comment; negative
// counts count as 0 and a weight of 0 or less takes its default.
double ComputeProjectRankScore(int64_t views, int64_t likes, int64_t wants, int64_t comments, double view_weight,
                               double like_weight, double want_weight, double comment_weight);

}  // namespace lm
