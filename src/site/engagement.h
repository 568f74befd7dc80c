// What the visitor-facing engagement APIs (comments and reactions) share.
#pragma once

#include <cstdint>

#include "store/db.h"

namespace lm {

// The entry exists, is active (status 1) and its project is visible: only
// then does it take reactions and comments. A failed lookup is its error,
// never a "no": an outage must not read as "entry not found".
Result<bool> entryOpenForEngagement(const DatabasePtr& db, int64_t entry_id);

}  // namespace lm
