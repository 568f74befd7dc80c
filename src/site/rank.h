// Project rank scores from visitor engagement (views, likes, useful votes,
// comments) with the configured weights, the places among listed
// projects, and the portal's order. The totals of any number of projects
// take three grouped queries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/db.h"
#include "core/json.h"

namespace lm {

struct projectEngageTotals {
  int64_t LikeCount = 0;
  int64_t UsefulCount = 0;
  int64_t CommentCount = 0;
  int64_t ViewCount = 0;  // the project page's views plus its active entries'
};

// "?,?,..." and the ids, each id above 0 once, in list order.
std::pair<std::string, Args> int64Placeholders(const std::vector<int64_t>& ids);
// Project id -> totals; every id above 0 is present (zeros at least).
std::map<int64_t, projectEngageTotals> loadProjectEngageTotals(const std::vector<int64_t>& ids);
// "rank_score" (rounded, 0 when not positive), "rank_score_raw", the four
// "rank_*_count" and "rank_hint" on a row object.
void attachProjectRankFields(Json& row, const projectEngageTotals& t, double view_w, double like_w, double want_w,
                             double comment_w);
// Rank keys, places and the portal order, in place.
void enrichProjectsWithRankScore(Json& rows);
// "rank_place" from 1 by score (then sort_order, slug); 0 for rows without an id.
void assignProjectRankPlaces(Json& rows);
// Stable: last_entry_at desc, rank_score desc, sort_order asc, slug asc.
void sortPortalProjectsByLatestEntry(Json& rows);
// (rounded score, totals, hint) of one project; zeros for an id below 1.
std::tuple<int64_t, projectEngageTotals, std::string> loadSingleProjectRank(int64_t project_id);

}  // namespace lm
