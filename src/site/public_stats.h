// The public statistics of the whole site ("/stats") and of one project
// (its slug + "/stats"): summary counts, updates per day and per month, and
// the entries most liked, found useful, commented and viewed
// (renderPublicStats in site/handlers.h). Project id 0 means the site.
// The series loaders also feed the back office's statistics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/db.h"

namespace lm {

// "project_count", "entry_count", "like_count", "useful_count",
// "comment_count", "view_count", "entry_view_count", "project_view_count";
// hidden projects count nowhere.
Result<Json> loadPublicStatsSummary(int64_t project_id);

// Now minus days × 86400 (7 days when below 1).
int64_t unixSinceDays(int days);
// The local date (YYYYMMDD) of today minus (days − 1) days (6 back when below 1).
int entryDateSinceDays(int days);

struct UpdateSeries {
  std::vector<std::string> labels;
  std::vector<int64_t> counts;
};
// Active updates per day over the last `days` days (30 when below 1),
// labels YYYY-MM-DD ending today; visible_only leaves hidden projects out
// (the public page; the back office counts every project).
UpdateSeries loadDailyUpdateSeries(int64_t project_id, int days);
UpdateSeries loadDailyUpdateSeries(int64_t project_id, int days, bool visible_only);
// Active updates per month over the last `months` months (12 when below 1),
// labels YYYY-MM ending with the current month.
UpdateSeries loadMonthlyUpdateSeries(int64_t project_id, int months);
UpdateSeries loadMonthlyUpdateSeries(int64_t project_id, int months, bool visible_only);

// Entries of visible projects with the most reactions of a kind ("like",
// else "useful"; anything else counts as "like") or approved comments
// given in the last `days` days; limit 1..50, else 10.
Json loadTopByReaction(std::string_view kind, int days, int64_t project_id, int limit);
Json loadTopByComments(int days, int64_t project_id, int limit);
// Adds href, title (href when empty), project_alias (slug when empty),
// entry_date_display, score and rank to the query rows.
Json normalizePublicTopRows(const Rows& rows);

}  // namespace lm
