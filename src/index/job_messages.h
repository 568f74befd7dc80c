// Index job summaries and status labels, rebuilt in the viewer's language
// from a stored `index_jobs` row (its counts, and the message in any of the
// forms earlier runs stored).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "index/indexer.h"
#include "store/db.h"

namespace lm {

std::string FormatIndexResultSummary(std::string_view lang, int64_t added, int64_t updated, int64_t deleted,
                                     int64_t skipped, int64_t errors);
// The summary in the default language, wrapped in the error text when
// errors > 0: the stored message of a pass.
std::string BuildIndexJobMessage(int64_t added, int64_t updated, int64_t deleted, int64_t skipped, int64_t errors);

std::string FormatIndexJobStatusLabel(std::string_view lang, std::string_view status);
std::string FormatProjectIndexStatusLabel(std::string_view lang, std::string_view status);
// "" for no row.
std::string FormatIndexJobMessage(std::string_view lang, const Row* row);
std::string formatRunningIndexMessage(std::string_view lang, std::string_view message);

struct StatsGroups {
  bool found = false;
  int64_t added = 0, updated = 0, deleted = 0, skipped = 0, errors = 0;
};
StatsGroups matchStatsGroups(std::string_view message);
// An IndexStats JSON object; false for anything else.
bool parseIndexStatsMessage(std::string_view message, IndexStats* out);

// Adds status_raw, status_label, message (rebuilt), stats_label,
// started_at_display, finished_at_display and indexed_at to each row.
void EnrichIndexJobsForDisplay(std::string_view lang, Rows& rows);
std::string formatJobIndexedAt(const Row& row);

}  // namespace lm
