// The project indexer: turns the document root into `projects`, `entries`,
// (SQLite) `entries_fts` rows keyed by rowid = entry id, and one
// `index_jobs` row per project pass.
//
// A pass over one project runs in one transaction with statements prepared
// once; every file is read and hashed once, and an unchanged file costs a
// lookup in the project's entry map loaded at the start of the pass. Files
// are read and parsed by a few worker threads while the pass writes.
// Entries whose files are gone are soft-deleted (status 0), never removed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "store/db.h"

namespace lm {

struct IndexStats {
  std::string Project;  // slug, or "all" for a whole-site run
  int64_t Added = 0;
  int64_t Updated = 0;
  int64_t Deleted = 0;
  int64_t Skipped = 0;
  int64_t Errors = 0;
  std::string Message;
};

// One added or updated entry of type "update", for the post-run hook.
struct EntryChangeItem {
  std::string Action;  // "added" or "updated"
  std::string ProjectSlug;
  std::string ProjectAlias;
  std::string Title;
  std::vector<std::string> Categories;
  std::string EntryDate;  // YYYY-MM-DD or ""
  std::string URLPath;
};

constexpr int64_t kDefaultIndexMaxDepth = 4;
constexpr int64_t kDefaultIndexMaxFileSize = 10 * 1024 * 1024;

// Project folders directly under root, in name order: directories (not
// links), without names beginning "." and without "projects.json". A
// missing root is an empty list.
Result<std::vector<std::string>> ListTopProjects(const std::string& root);

// The whole-site run. Fails only before its first pass ("config not
// loaded", "database not ready", the listing error); failed projects and a
// failed pruning count as errors and are logged.
Result<IndexStats> RebuildAll();
// One project's run: "invalid project: %s", "reindex already running for
// %s" while that project or a whole-site run is being indexed.
Result<IndexStats> RebuildProject(std::string_view slug);

// The stored message of a job row whose process ended before the row did.
inline constexpr const char* kInterruptedIndexMessage = "interrupted: the server stopped before this job finished";
// What an earlier process left "running" when it was killed or stopped in
// the middle of a pass: its job rows become "error" with
// kInterruptedIndexMessage, its project rows "error". Start-up calls it
// before any job can start; the number of job rows marked.
Result<int64_t> MarkInterruptedIndexRuns();

#ifdef LUMERET_TEST_HOOKS
// The next entry transaction of that project fails at its commit. Tests only.
void FailNextEntryCommitForTest(const std::string& slug);
#endif

// The pass over one project folder shared by both runs.
Result<IndexStats> rebuildProject(std::string_view slug, std::vector<EntryChangeItem>* changes);

// Hides every project row whose folder is not among `present`: its active
// entries are soft-deleted, visible 0, entry_count 0, index_status
// "missing". Returns the number of entries (or, without any, 1 per project)
// affected; a row already hidden as missing without active entries is left.
Result<int64_t> pruneOrphanProjects(Queryer& q, const std::string& prefix, const std::set<std::string>& present);
// Status 0 and (SQLite) its full-text row removed.
Error softDeleteEntry(Queryer& q, const std::string& prefix, int64_t entry_id, int64_t now);
// Every active entry of the project; the count done before a failure.
Result<int64_t> softDeleteProjectEntries(Queryer& q, const std::string& prefix, int64_t project_id, int64_t now);

// Refills the full-text table (SQLite) from the active entries, as the
// passes write it; the number of rows written.
Result<int64_t> RebuildEntriesFTS(Transaction& tx, const std::string& prefix);

// Moves when any index pass or soft delete begins and again when it ends.
// Whatever keeps figures derived from the entries table compares it to
// know that the table may have changed under it.
uint64_t IndexChangeGeneration();

// The post-run hook, called after a successful run; it does nothing and
// must never block the run if it ever gains work.
void DispatchAfterReindex(const std::string& site_name, const IndexStats& stats,
                          const std::vector<EntryChangeItem>& changes);

}  // namespace lm
