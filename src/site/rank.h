// Project rank scores from visitor engagement (views, likes, useful votes,
// comments) with the configured weights, the places among listed
// projects, and the portal's order. The totals of any number of projects
// take one statement of three grouped reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/json.h"
#include "site/page_view_figures.h"
#include "store/db.h"

namespace lm {

struct projectEngageTotals {
  int64_t LikeCount = 0;
  int64_t UsefulCount = 0;
  int64_t CommentCount = 0;
  int64_t ViewCount = 0;  // the project page's views plus its active entries'
  // The same of its active updates alone (the statistics pages' figures).
  int64_t UpdateCount = 0;
  int64_t UpdateLikeCount = 0;
  int64_t UpdateUsefulCount = 0;
  int64_t UpdateCommentCount = 0;
};

// Every project's totals are kept in memory once read (see rank.cpp).
// A writer of what they sum (page_stats view counts, entries' like,
// useful and comment counts) marks its change: construct before its
// transaction begins, call Committed after the commit with what it added
// to one project (project_id 0: nothing) and, for a counted view, the kind
// of the page row it counted on, or let the object go without it (a failed
// or unknown change) to drop the kept totals.
class ProjectEngageChange {
 public:
  ProjectEngageChange();
  ~ProjectEngageChange();
  ProjectEngageChange(const ProjectEngageChange&) = delete;
  ProjectEngageChange& operator=(const ProjectEngageChange&) = delete;
  void Committed(int64_t project_id, const projectEngageTotals& delta, std::string_view page_kind = {});

 private:
  bool done_ = false;
};
// Drops the kept totals (after any other change to the rows they sum).
void invalidateProjectEngageTotals();

// The entry a vote or comment counts on, read inside the change's unit:
// its project when it is active (0: none) and whether it is an update.
struct engagedEntry {
  int64_t project_id = 0;
  bool update = false;
};
Result<engagedEntry> readEngagedEntry(Queryer& q, const std::string& prefix, int64_t entry_id);
// A vote or comment delta of such an entry (counted among the updates'
// figures when it is one).
projectEngageTotals voteDelta(const engagedEntry& entry, int64_t likes, int64_t useful, int64_t comments);

// The sums of view_count over every page row of the two kinds, whatever
// the rows name; kept like the totals.
Result<pageRowViews> readPageRowViews();

// "?,?,..." and the ids, each id above 0 once, in list order.
std::pair<std::string, Args> int64Placeholders(const std::vector<int64_t>& ids);
// Project id -> totals; every id above 0 is present (zeros at least).
// Served from the kept totals when they are valid; after an index pass the
// last ones stand in (their counts kept up to date) while one thread reads
// them anew, so a reader never waits for that read.
std::map<int64_t, projectEngageTotals> loadProjectEngageTotals(const std::vector<int64_t>& ids);
// The same, or an error when the read failed (its value then holds
// zeros). A request that waited for another's
// read of every project's totals, which failed, gets that failure and
// reads nothing.
Result<std::map<int64_t, projectEngageTotals>> readProjectEngageTotals(const std::vector<int64_t>& ids);
// "rank_score" (rounded, 0 when not positive), "rank_score_raw", the four
// "rank_*_count" and "rank_hint" on a row object.
void attachProjectRankFields(Json& row, const projectEngageTotals& t, double view_w, double like_w, double want_w,
                             double comment_w);
// The "rank_hint" text of these totals.
std::string projectRankHint(int64_t likes, int64_t useful, int64_t comments, int64_t views);
// Rank keys, places and the portal order, in place.
void enrichProjectsWithRankScore(Json& rows);
// The same from totals read already, and the ids they are read for.
void rankProjectRows(Json& rows, const std::map<int64_t, projectEngageTotals>& totals);
std::vector<int64_t> projectRowIDs(const Json& rows);

// What a listed project's place and portal position are decided by,
// besides its score.
struct ProjectRankKey {
  int64_t id = 0, last_entry_at = 0, sort_order = 0;
  std::string slug;
};
ProjectRankKey projectRankKeyOf(const Json& row);
// The rounded score of totals under the configured weights (0 when not
// positive), as "rank_score" holds it.
int64_t projectRankScore(const projectEngageTotals& t, const RankWeights& w);
// Per project: its place from 1 by score desc, then sort_order, slug
// (stable); 0 for an id below 1.
std::vector<int64_t> projectRankPlaces(const std::vector<ProjectRankKey>& keys, const std::vector<int64_t>& scores);
// The portal's order as indexes: last_entry_at desc, score desc,
// sort_order asc, slug asc (stable).
std::vector<size_t> portalProjectOrder(const std::vector<ProjectRankKey>& keys, const std::vector<int64_t>& scores);
// "rank_place" from 1 by score (then sort_order, slug); 0 for rows without an id.
void assignProjectRankPlaces(Json& rows);
// Stable: last_entry_at desc, rank_score desc, sort_order asc, slug asc.
void sortPortalProjectsByLatestEntry(Json& rows);
// (rounded score, totals, hint) of one project; zeros for an id below 1.
std::tuple<int64_t, projectEngageTotals, std::string> loadSingleProjectRank(int64_t project_id);
// The same, or an error when its totals cannot be read.
Result<std::tuple<int64_t, projectEngageTotals, std::string>> readSingleProjectRank(int64_t project_id);

}  // namespace lm
