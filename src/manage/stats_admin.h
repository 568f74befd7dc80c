// The back office's statistics: summary counts, update trends, traffic and
// the top lists, for the whole site or, for an administrator bound to some
// projects, for those projects only.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "http/message.h"

namespace lm {

// Whose figures an administrator sees: every project (super-administrators
// and "projects.scope_all"), or only its member projects. A scoped view
// lists only active entries of visible projects in its top lists.
struct StatsScope {
  bool all = true;
  std::vector<int64_t> project_ids;  // when not all, ascending
  bool Holds(int64_t project_id) const;
};
StatsScope adminStatsScope(int64_t admin_id);

// The first "project_id" of the query, else of the form, trimmed; 0 when it
// does not read as a non-negative decimal integer.
int64_t parseAdminStatsProjectID(const http::Request& r);

// "summary", "chart", "traffic" (the chosen project, or the site), "project_traffic",
// "top_likes", "top_useful", "top_comments", "top_views", "top_project_views".
Json loadAdminStatsPayload(int64_t project_id, const StatsScope& scope);
Json loadAdminStatsSummary(const StatsScope& scope);
Json loadAdminStatsChart(const Json& summary, const StatsScope& scope);
// Entries with the highest like_count ("likes" and anything else),
// useful_count ("useful") or comment_count ("comments"); limit 1..50, else 20.
Json loadTopEntries(std::string_view kind, int limit, const StatsScope& scope);

}  // namespace lm
