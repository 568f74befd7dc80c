// Entries in the back office: the list of published entries (optionally
// of one project) and the badge of a single entry, which lives only in the
// entry's row (the indexer never writes it, so it survives reindexing).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/db.h"

namespace lm {

constexpr int64_t kAdminEntriesDefaultLimit = 100;
constexpr int64_t kAdminEntriesMaxLimit = 500;

// Active entries (status 1) joined with their project, newest first in
// changelog order, at most `limit` (100 when not above 0, at most 500);
// each with url, entry_date_display and badge_color_resolved. Empty
// without a database or on a failed query.
Result<Rows> listAdminEntries(std::string_view project_slug, int64_t limit);

}  // namespace lm
