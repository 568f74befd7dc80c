/*
 * Runs indexing passes, over one project or the whole site, and keeps the project, entry, job and
 * full-text rows in step. RebuildProject and RebuildAll claim a key in g_index_running and hand
 * each folder to rebuildProject, which commits a "running" state, walks the folder, writes the
 * entries in one transaction and finishes the project and job rows. RebuildAll then prunes
 * projects whose folders are gone. Passes and soft deletes also move one shared change counter,
 * which tells readers that figures they derived earlier may be stale.
 */
#include "index/indexer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "config/config.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/utf8.h"
#include "http/guards.h"
#include "index/entry_neighbours.h"
#include "index/job_messages.h"
#include "index/index_pass.h"
#include "index/project_sync.h"
#include "store/schema.h"

namespace lm {

namespace {

// Slugs being indexed, "*" during a whole-site run.
std::mutex g_index_running_mu;  // guards g_index_running
std::set<std::string> g_index_running;

// Moves when an index write begins and when it ends (IndexChangeGeneration).
std::atomic<uint64_t> g_index_change_gen{0};

#ifdef LUMERET_TEST_HOOKS
std::mutex g_fail_commit_mu;
std::string g_fail_commit_slug;  // guarded by g_fail_commit_mu
#endif

// Ends the entry transaction: success means the rows are stored, an error that the pass must be
// treated as undone. With the test hooks compiled in, a chosen slug is rolled back instead.
Error CommitEntryPass(Transaction& t, const std::string& slug) {
#ifdef LUMERET_TEST_HOOKS
  bool fail = false;
  {
    std::lock_guard lock(g_fail_commit_mu);
    if (!g_fail_commit_slug.empty() && g_fail_commit_slug == slug) {
      g_fail_commit_slug.clear();
      fail = true;
    }
  }
  // A program under test: every pass of that project fails at its commit.
  if (const char* env = std::getenv("LUMERET_TEST_FAIL_ENTRY_COMMIT"); env && slug == env) fail = true;
  if (fail) {
    (void)t.Rollback();
    return Error("injected commit failure");
  }
#else
  (void)slug;
#endif
  return t.Commit();
}

// Its start and end also move the content generation: whatever was
// rendered from the rows before is stale.
struct ChangeMark {
  // Each mark moves the counter twice, and marks nest: a whole-site run over two projects makes at
  // least 2 + 2 * 2 = 6 moves, and 2 more for each entry pruned. So compare values for equality;
  // odd or even says nothing about a write being under way.
  ChangeMark() {
    ++g_index_change_gen;
    BumpContentGeneration();
  }
  ~ChangeMark() {
    ++g_index_change_gen;
    BumpContentGeneration();
  }
};

class RunningMark {
 public:
  // Takes over a key that the caller has already put into the set; it does not insert one itself.
  // The destructor then frees the key on each way out, early returns included, or later runs would
  // be refused until the process ends.
  explicit RunningMark(std::string key) : key_(std::move(key)) {}
  ~RunningMark() {
    std::lock_guard lock(g_index_running_mu);
    g_index_running.erase(key_);
  }

 private:
  std::string key_;
};

}  // namespace

using namespace index_pass;

// ---- Public operations ------------------------------------------------------

Result<std::vector<std::string>> ListTopProjects(const std::string& root) {
  auto entries = fs::ListDir(root);
  if (!entries.ok()) {
    if (entries.err.Is(Error::kNotFound)) return std::vector<std::string>{};
    return entries.err;
  }
  std::vector<std::string> out;
  for (const fs::DirEntry& e : entries.value) {
    if (!e.is_dir || e.is_symlink || StartsWith(e.name, ".") || e.name == "projects.json") continue;
    out.push_back(e.name);
  }
  return out;
}

// Read it before the rows it is to vouch for: a value taken afterwards would hide a write that
// ended in between.
uint64_t IndexChangeGeneration() { return g_index_change_gen.load(); }

#ifdef LUMERET_TEST_HOOKS
void FailNextEntryCommitForTest(const std::string& slug) {
  std::lock_guard lock(g_fail_commit_mu);
  g_fail_commit_slug = slug;
}
#endif

Result<IndexStats> rebuildProject(std::string_view slug_view, std::vector<EntryChangeItem>* changes) {
  // Declared first, so it is destroyed last: the second move comes after the transaction below is
  // closed, when readers can see the final rows.
  ChangeMark change;
  ConfigPtr cfg = GetConfig();
  if (!cfg) return Error("config not loaded");
  DatabasePtr db = GetDB();
  if (!db) return Error("database not ready");
  const std::string slug(slug_view);
  IndexStats stats;
  stats.Project = slug;
  PassSettings settings = SettingsFrom(*cfg);

  // The slug names the row and the public address: too long for its
  // column, the project is refused on both databases alike.
  if (utf8::CountCodePoints(slug) > column_size::kSlug)
    return Error("project folder name longer than " + std::to_string(column_size::kSlug) + " characters: " + slug);
  auto folder_r = ResolveUnderRoot(settings.root, slug);
  if (!folder_r.ok()) return folder_r.err;
  const std::string folder = folder_r.value;
  fs::FileInfo fi = fs::Lstat(folder);
  if (!fi.exists || !fi.is_dir || fi.is_symlink) return Error("project not found: " + slug);
  // The folder is no link, so its resolved path lies right below the root's.
  settings.real_project = path::Join(settings.real_root, slug);

  // A settings file that could not be written is an error of the pass.
  Error settings_write;
  ProjectOverride merged = syncProjectCacheOnReindex(slug, folder, settings.real_project, &settings_write);
  if (settings_write) ++stats.Errors;
  const ProjectDisplayRow row = ProjectRowFrom(slug, folder, settings.real_project, merged);
  const std::string alias = row.alias;
  const std::string fts_alias = AliasForFTS(alias, slug);
  const int64_t now = timeutil::NowUnix();
  const std::string p = db->Prefix();
  const bool sqlite = IsSQLite();

  int64_t job_id = 0;
  // Commits before the files are walked, so a process killed from here on leaves rows marked
  // "running" for MarkInterruptedIndexRuns to find.
  auto project_id = BeginProjectPass(*db, p, slug, row, now, &job_id);
  if (!project_id.ok()) return project_id.err;

  WalkOutcome walk;
  WalkDir(folder, "", settings, &walk);
  stats.Errors += walk.errors;

  int64_t entry_count = 0, last_entry = 0;
  Error pass_err;
  {
    // This block closes the transaction before the fallback further down reads and writes through
    // db itself.
    auto tx = db->Begin();
    if (!tx.ok()) {
      pass_err = Error::Wrap("begin", tx.err);
    } else {
      // The pass keeps references to the locals above and to stats, so they must outlive it, and
      // its counts land straight in the returned figures. The three empty braces are st, existing
      // and seen.
      EntryPass pass{*tx.value, p, slug, alias, fts_alias, project_id.value, now, settings, sqlite, stats, changes,
                     {}, {}, {}};
      pass_err = PrepareStatements(*tx.value, p, sqlite, &pass.st);
      if (!pass_err) pass_err = pass.LoadExisting();
      if (!pass_err) {
        // The counts and the brief below are read from the rows as these three steps leave them,
        // so the steps have to come first.
        pass.WriteAll(walk.files);
        pass.SoftDeleteVanished();
        pass.RepairFTS();
        pass.st = PassStatements{};
        Transaction& t = *tx.value;
        // A failure here costs one error in the figures, not the pass: the entries can still be
        // committed.
        if (Error err = StoreEntryNeighbours(t, p, project_id.value)) {
          ++stats.Errors;
          Logf("[indexer] {}: neighbours: {}", slug, err.message());
        }
        auto counts = t.GetRowPrepared("SELECT COUNT(*) AS n, COALESCE(MAX(entry_date), 0) AS last FROM " + p +
                                           "entries WHERE project_id = ? AND status = 1 AND entry_type = 'update'",
                                       {project_id.value});
        if (counts.ok() && counts.value) {
          entry_count = ToInt64(*counts.value, "n");
          last_entry = ToInt64(*counts.value, "last");
        }
        // Without a summary in the settings the project borrows one from a brief. "readme.md"
        // sorts before "docs/about.md" (0 against 1), equal ranks go by id, and a brief with an
        // empty summary lends its title.
        if (utf8::TrimSpace(merged.summary).empty()) {
          // Top-level briefs first when a folder holds several.
          auto brief = t.GetRowPrepared(
              "SELECT summary, title FROM " + p +
                  "entries WHERE project_id = ? AND status = 1 AND entry_type = 'project' "
                  "ORDER BY CASE WHEN rel_path LIKE '%/%' THEN 1 ELSE 0 END, id",
              {project_id.value});
          if (brief.ok() && brief.value) {
            std::string summary = ToString(*brief.value, "summary");
            if (summary.empty()) summary = ToString(*brief.value, "title");
            (void)t.UpdatePrepared("UPDATE " + p + "projects SET summary = ? WHERE id = ?",
                                   {summary, project_id.value});
          }
        }
        // The end state is written inside the transaction, so entries and project counts appear
        // together. If it does not commit, the rows still say "running" and the branch below
        // finishes them.
        const int64_t end = timeutil::NowUnix();
        stats.Message = BuildIndexJobMessage(stats.Added, stats.Updated, stats.Deleted, stats.Skipped, stats.Errors);
        (void)FinishProjectRows(t, p, project_id.value, job_id, stats, entry_count, last_entry, end);
        Error err = CommitEntryPass(t, slug);
        if (err) pass_err = Error::Wrap("commit", err);
      }
    }
  }
  if (pass_err) {
    // Nothing of the entry transaction stayed: no entry was added, updated
    // or deleted, and the project row counts what the database still holds.
    Logf("[indexer] {}: {}", slug, pass_err.message());
    ++stats.Errors;
    // A pass with 3 added and 1 skipped that fails only at its commit thus reports 0 added, 1
    // skipped and 1 error.
    stats.Added = stats.Updated = stats.Deleted = 0;
    entry_count = last_entry = 0;
    auto kept = db->GetRowPrepared("SELECT COUNT(*) AS n, COALESCE(MAX(entry_date), 0) AS last FROM " + p +
                                       "entries WHERE project_id = ? AND status = 1 AND entry_type = 'update'",
                                   {project_id.value});
    if (kept.ok() && kept.value) {
      entry_count = ToInt64(*kept.value, "n");
      last_entry = ToInt64(*kept.value, "last");
    }
    stats.Message = BuildIndexJobMessage(stats.Added, stats.Updated, stats.Deleted, stats.Skipped, stats.Errors);
    (void)FinishProjectRows(*db, p, project_id.value, job_id, stats, entry_count, last_entry, timeutil::NowUnix());
    // The caller passes this list to the hook, which must not hear of entries that were rolled
    // back.
    if (changes) changes->clear();
  }
  // A failed entry transaction still gives a result, with the failure in Errors; only the checks
  // before it and a failed BeginProjectPass return an error.
  return stats;
}

Result<IndexStats> RebuildAll() {
  ConfigPtr cfg = GetConfig();
  if (!cfg) return Error("config not loaded");
  DatabasePtr db = GetDB();
  if (!db) return Error("database not ready");
  auto names = ListTopProjects(cfg->document.root);
  // An unreadable root stops the run here; with an empty list the pruning below would hide every
  // project.
  if (!names.ok()) return names.err;

  ChangeMark change;
  IndexStats stats;
  stats.Project = "all";
  {
    std::lock_guard lock(g_index_running_mu);
    // While "*" is in the set RebuildProject refuses any slug. The passes below therefore go to
    // rebuildProject, which does not look at the set.
    g_index_running.insert("*");
  }
  RunningMark mark("*");
  std::vector<EntryChangeItem> changes;
  std::set<std::string> present;
  for (const std::string& name : names.value) {
    // Added before the pass, so a project whose pass fails still counts as present and is not
    // pruned.
    present.insert(name);
    std::vector<EntryChangeItem> items;
    auto pass = rebuildProject(name, &items);
    if (!pass.ok()) {
      ++stats.Errors;
      Logf("[indexer] {}: {}", name, pass.err.message());
      continue;
    }
    changes.insert(changes.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    stats.Added += pass.value.Added;
    stats.Updated += pass.value.Updated;
    stats.Deleted += pass.value.Deleted;
    stats.Skipped += pass.value.Skipped;
    stats.Errors += pass.value.Errors;
  }

  Result<int64_t> pruned = Error("begin");
  {
    auto tx = db->Begin();
    if (!tx.ok()) {
      pruned = Error::Wrap("begin", tx.err);
    } else {
      pruned = pruneOrphanProjects(*tx.value, db->Prefix(), present);
      // A failed prune is rolled back as a whole, and its own error is the one kept; the
      // rollback's result is dropped.
      Error err = pruned.ok() ? tx.value->Commit() : tx.value->Rollback();
      if (pruned.ok() && err) pruned = Error::Wrap("commit", err);
    }
  }
  if (!pruned.ok()) {
    ++stats.Errors;
    Logf("[indexer] prune: {}", pruned.err.message());
  } else {
    stats.Deleted += pruned.value;
  }
  stats.Message = BuildIndexJobMessage(stats.Added, stats.Updated, stats.Deleted, stats.Skipped, stats.Errors);
  DispatchAfterReindex(AppSiteName(), stats, changes);
  return stats;
}

Result<IndexStats> RebuildProject(std::string_view slug_in) {
  const std::string slug = utf8::TrimSpace(slug_in);
  // The slug becomes a folder name below the root, so separators and ".." are refused before any
  // path is built. They count anywhere in the name: "v1..2" is refused too.
  if (slug.empty() || slug == "." || Contains(slug, "..") || Contains(slug, "/") || Contains(slug, "\\"))
    return Error("invalid project: " + slug);
  {
    // Check and insert share one lock, so of two calls for the same slug at once only one gets
    // through.
    std::lock_guard lock(g_index_running_mu);
    if (g_index_running.count(slug) || g_index_running.count("*")) return Error("reindex already running for " + slug);
    g_index_running.insert(slug);
  }
  RunningMark mark(slug);
  std::vector<EntryChangeItem> changes;
  auto stats = rebuildProject(slug, &changes);
  if (stats.ok()) DispatchAfterReindex(AppSiteName(), stats.value, changes);
  return stats;
}

Result<int64_t> MarkInterruptedIndexRuns() {
  DatabasePtr db = GetDB();
  if (!db) return Error("database not ready");
  const std::string p = db->Prefix();
  const int64_t now = timeutil::NowUnix();
  auto jobs = db->UpdatePrepared("UPDATE " + p +
                                     "index_jobs SET status = 'error', finished_at = ?, message = ? WHERE status = "
                                     "'running'",
                                 {now, kInterruptedIndexMessage});
  if (!jobs.ok()) return jobs.err;
  auto projects = db->UpdatePrepared(
      "UPDATE " + p + "projects SET index_status = 'error', updated_at = ? WHERE index_status = 'running'", {now});
  if (!projects.ok()) return projects.err;
  return jobs.value;
}

// The two statements belong together: outside a transaction, a failure of the second would leave a
// hidden entry that still has its full-text row.
Error softDeleteEntry(Queryer& q, const std::string& p, int64_t entry_id, int64_t now) {
  ChangeMark change;
  auto upd = q.UpdatePrepared("UPDATE " + p + "entries SET status = 0, updated_at = ? WHERE id = ?", {now, entry_id});
  if (!upd.ok()) return upd.err;
  if (IsSQLite()) return q.Exec("DELETE FROM " + p + "entries_fts WHERE rowid = ?", {entry_id});
  return Error();
}

// Empties the table and fills it again in the caller's transaction. An error can return with the
// table partly filled, so the caller has to roll back.
Result<int64_t> RebuildEntriesFTS(Transaction& tx, const std::string& p) {
  if (Error err = tx.Exec("DELETE FROM " + p + "entries_fts")) return err;
  auto insert = tx.Prepare("INSERT INTO " + p +
                           "entries_fts (rowid, entry_id, title, summary, content_text, tags) VALUES (?, ?, ?, ?, ?, ?)");
  if (!insert.ok()) return insert.err;
  const std::string page_sql = "SELECT e.id, e.title, e.summary, e.content_text, e.tags, p.slug, p.alias FROM " + p +
                               "entries e JOIN " + p +
                               "projects p ON p.id = e.project_id WHERE e.status = 1 AND e.id > ? ORDER BY e.id LIMIT 256";
  // By id in pages, so that the whole site's text is never held at once.
  int64_t last = INT64_MIN, added = 0;
  for (;;) {
    // Each page starts after the last id of the one before; INT64_MIN lets the first begin at the
    // lowest id.
    auto page = tx.GetAllPrepared(page_sql, {last});
    if (!page.ok()) return page.err;
    for (const Row& r : page.value) {
      last = ToInt64(r, "id");
      const std::string slug = ToString(r, "slug");
      const std::string tags = FTSIndexedTags(ToString(r, "tags"), slug, AliasForFTS(ToString(r, "alias"), slug));
      if (Error err = insert.value->Exec(
              {last, last, ToString(r, "title"), ToString(r, "summary"), ToString(r, "content_text"), tags}))
        return err;
      ++added;
    }
    // A short page is the last: 600 entries come as 256, 256 and 88, while exactly 512 need a
    // third, empty page to end the loop. The number must match the LIMIT in page_sql.
    if (page.value.size() < 256) return added;
  }
}

Result<int64_t> softDeleteProjectEntries(Queryer& q, const std::string& p, int64_t project_id, int64_t now) {
  auto rows = q.GetAllPrepared("SELECT id FROM " + p + "entries WHERE project_id = ? AND status = 1", {project_id});
  if (!rows.ok()) return rows.err;
  int64_t done = 0;
  for (const Row& r : rows.value) {
    Error err = softDeleteEntry(q, p, ToInt64(r, "id"), now);
    // The first failure ends the loop with the earlier entries already changed; undoing them is up
    // to the caller's transaction.
    if (err) return Error("soft-delete after " + std::to_string(done) + " entries: " + err.message());
    ++done;
  }
  return done;
}

Result<int64_t> pruneOrphanProjects(Queryer& q, const std::string& p, const std::set<std::string>& present) {
  auto rows = q.GetAllPrepared("SELECT id, slug, visible, index_status FROM " + p + "projects");
  if (!rows.ok()) return rows.err;
  const int64_t now = timeutil::NowUnix();
  int64_t count = 0;
  for (const Row& r : rows.value) {
    std::string slug = utf8::TrimSpace(ToString(r, "slug"));
    if (slug.empty() || present.count(slug)) continue;
    const int64_t id = ToInt64(r, "id");
    // Runs for projects already hidden as well, so active entries left under one are still
    // cleared.
    auto n = softDeleteProjectEntries(q, p, id, now);
    if (!n.ok()) return n.err;
    const bool hidden_missing = ToInt64(r, "visible") == 0 && EqualFoldASCII(ToString(r, "index_status"), "missing");
    // A vanished project with 3 active entries counts 3, a visible one without entries counts 1.
    // On the next run both are hidden, "missing" and empty, so they are not written again and
    // count 0.
    if (n.value > 0 || !hidden_missing) {
      auto upd = q.UpdatePrepared("UPDATE " + p +
                                      "projects SET visible = 0, entry_count = 0, index_status = 'missing', "
                                      "updated_at = ? WHERE id = ?",
                                  {now, id});
      if (!upd.ok()) return upd.err;
      count += n.value > 0 ? n.value : 1;
    }
  }
  return count;
}

void DispatchAfterReindex(const std::string&, const IndexStats&, const std::vector<EntryChangeItem>&) {}

}  // namespace lm
