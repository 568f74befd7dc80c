/*
 * Loads a project's entries, sorts its active updates into changelog order and links each one to
 * the rows beside it. The wanted pairs are then compared with the stored ones, and only
 * differences are written.
 */
#include "index/entry_neighbours.h"

#include <unordered_map>
#include <utility>

#include "index/changelog_order.h"

namespace lm {

Error StoreEntryNeighbours(Connection& q, const std::string& p, int64_t project_id) {
  auto rows = q.GetAllPrepared("SELECT id, title, tags, entry_date, status, entry_type, prev_entry_id, next_entry_id "
                               "FROM " + p + "entries WHERE project_id = ?",
                               {project_id});
  if (!rows.ok()) return rows.err;
  Rows updates;
  std::unordered_map<int64_t, std::pair<int64_t, int64_t>> want, have;
  for (const Row& r : rows.value) {
    const int64_t id = ToInt64(r, "id");
    have[id] = {ToInt64(r, "prev_entry_id"), ToInt64(r, "next_entry_id")};
    // Every row starts without neighbours, so an entry that is no longer an active update loses
    // its old links.
    want[id] = {0, 0};
    if (ToInt64(r, "status") == 1 && ToString(r, "entry_type") == "update") updates.push_back(r);
  }
  SortChangelogEntriesDesc(updates);  // newest first: the row after is the older one
  for (size_t i = 0; i < updates.size(); ++i) {
    auto& w = want[ToInt64(updates[i], "id")];
    // The first value is the older entry and the second the newer; the two ends of the list keep 0
    // on their open side.
    if (i + 1 < updates.size()) w.first = ToInt64(updates[i + 1], "id");
    if (i > 0) w.second = ToInt64(updates[i - 1], "id");
  }
  auto stmt = q.Prepare("UPDATE " + p + "entries SET prev_entry_id = ?, next_entry_id = ? WHERE id = ?");
  if (!stmt.ok()) return stmt.err;
  for (const auto& [id, w] : want) {
    if (have[id] == w) continue;
    // The first failing write ends the run, with the earlier ones already executed.
    if (Error err = stmt.value->Exec({w.first, w.second, id})) return err;
  }
  return Error();
}

}  // namespace lm
