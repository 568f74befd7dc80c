// The purge of a missing project: everything that hangs on a project whose
// folder is gone (entries with their reactions, comments and full-text
// rows, page statistics and daily traffic, index jobs, memberships, its
// row, its settings file and its uploaded covers).
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "http/message.h"
#include "store/db.h"

namespace lm {

struct ProjectPurgeStats {
  std::string slug;
  int64_t entries = 0;
  int64_t comments = 0;
  int64_t reactions = 0;
  int64_t page_stats = 0;
  int64_t index_jobs = 0;
  int64_t fts = 0;  // always 0 on MySQL
  Json ToJson() const;
};

// The deletions, in three transactions: the rows on the project's entries,
// its statistics, then the entries, jobs, memberships and the row itself.
// A failed group leaves its rows and stops before the row goes, so the
// project stays listed as missing and the purge can be run again.
Result<ProjectPurgeStats> purgeMissingProject(const DatabasePtr& db, int64_t project_id, const std::string& slug);

// The guarded purge and its JSON reply (DELETE ?slug= or POST action "purge").
void handleAdminProjectPurge(http::Response& w, const http::Request& r, const std::string& slug);

}  // namespace lm
