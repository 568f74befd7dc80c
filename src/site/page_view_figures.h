// Sums and most-viewed lists of the page views, for the statistics pages.
// Hidden projects and their entries never appear in the lists.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/db.h"

namespace lm {

// Sum of view_count over the rows of one page kind; 0 on anything else.
int64_t sumPageViewsByKind(const DatabasePtr& db, std::string_view kind);
// Sums of view_count over the page rows of entries and of project pages.
struct pageRowViews {
  int64_t entry = 0;
  int64_t project = 0;
};
// Those of hidden projects' pages and entries.
Result<pageRowViews> sumHiddenPageViews(const DatabasePtr& db);
// Views of the project's active entries; 0 for an id of 0 or below.
int64_t sumEntryViewsForProject(const DatabasePtr& db, int64_t project_id);
Result<int64_t> readEntryViewsForProject(const DatabasePtr& db, int64_t project_id);

// The most viewed update entries (project_id 0: the whole site; limit 1..50,
// else 20): id, title, url_path, like_count, useful_count, comment_count,
// view_count, project_slug, project_alias, href, url, score, rank,
// entry_date_display ("").
Json loadTopViewedEntries(int64_t project_id, int limit);
// The most viewed visible projects: id, slug, alias, view_count, url_path,
// title, href, url, score, rank, project_slug, project_alias. With `only`,
// just those of the listed project ids (none for an empty list).
Json loadTopViewedProjects(int limit, const std::vector<int64_t>* only = nullptr);
// The same, with the error of a failed read (its value the empty list).
Result<Json> readTopViewedEntries(int64_t project_id, int limit);
Result<Json> readTopViewedProjects(int limit, const std::vector<int64_t>* only = nullptr);

}  // namespace lm
