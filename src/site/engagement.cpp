/*
 * Decides with one joined query whether an entry can take engagement, keeping three outcomes
 * apart: yes, no and a lookup that failed.
 */
#include "site/engagement.h"

namespace lm {

Result<bool> entryOpenForEngagement(const DatabasePtr& db, int64_t entry_id) {
  if (!db) return Error("database not open", Error::kUnavailable);
  // Ids below 1 answer no without a query.
  if (entry_id <= 0) return false;
  const std::string p = db->Prefix();
  auto row = db->GetRowPrepared("SELECT e.id FROM " + p + "entries e JOIN " + p +
                                    "projects pr ON pr.id = e.project_id WHERE e.id = ? AND e.status = 1 AND "
                                    "pr.visible = 1",
                                {entry_id});
  if (!row.ok()) return row.err;
  return row.value.has_value();
}

}  // namespace lm
