/*
 * Holds the SQL that opens, feeds and closes the indexing pass of one project. BeginProjectPass
 * marks the project as running, adds a job row and hands back both ids; FinishProjectRows needs
 * them to write the counts and the final status. PrepareStatements readies the statements for
 * single entries on a transaction, and the FTS helpers build the tag text for the full-text table.
 * The prefix p is joined into the SQL in front of each table name, while row values are bound as
 * arguments.
 */
#include "index/index_pass.h"

#include "core/strings.h"
#include "core/utf8.h"
#include "index/project_links.h"
#include "index/project_sync.h"
#include "store/projects.h"

namespace lm::index_pass {

// Adds slug and alias to the tags, so that a full-text search on either finds the entry. Tags "go"
// with slug "blog" and alias "My Notes" give "go blog My Notes". When both are blank the tags come
// back unchanged, not even trimmed.
std::string FTSIndexedTags(const std::string& tags, const std::string& slug, const std::string& alias) {
  std::vector<std::string> extra;
  std::string s = utf8::TrimSpace(slug), a = utf8::TrimSpace(alias);
  if (!s.empty()) extra.push_back(s);
  if (!a.empty()) extra.push_back(a);
  if (extra.empty()) return tags;
  std::string words = Join(extra, " ");
  std::string t = utf8::TrimSpace(tags);
  return t.empty() ? words : t + " " + words;
}

// The alias that goes into the full-text tags: only one that says more
// than the slug.
std::string AliasForFTS(const std::string& alias, const std::string& slug) {
  std::string a = utf8::TrimSpace(alias);
  // The comparison is exact, so alias "Blog" is kept beside slug "blog". An equal alias would put
  // the same word into the tags twice.
  return a.empty() || a == slug ? std::string() : a;
}

// Prepares the entry statements and moves each into its slot in st. The first failure ends the
// loop, and slots filled before it stay filled.
Error PrepareStatements(Transaction& tx, const std::string& p, bool sqlite, PassStatements* st) {
  struct Item {
    std::unique_ptr<Statement>* slot;
    std::string sql;
  };
  // The order of the placeholders is the order in which callers must bind: 15 values for the
  // insert, 13 for the update with the id last. The update sets status back to 1, so it also
  // revives a soft-deleted entry, and it leaves created_at and the like, useful and comment counts
  // alone.
  std::vector<Item> items{
      {&st->insert_entry,
       "INSERT INTO " + p +
           "entries (project_id, rel_path, url_path, title, summary, tags, categories, entry_type, entry_date, "
           "content_text, content_hash, file_mtime, file_size, status, like_count, useful_count, comment_count, "
           "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0, 0, 0, ?, ?)"},
      {&st->update_entry,
       "UPDATE " + p +
           "entries SET url_path = ?, title = ?, summary = ?, tags = ?, categories = ?, entry_type = ?, "
           "entry_date = ?, content_text = ?, content_hash = ?, file_mtime = ?, file_size = ?, status = 1, "
           "updated_at = ? WHERE id = ?"},
      {&st->soft_delete, "UPDATE " + p + "entries SET status = 0, updated_at = ? WHERE id = ?"},
  };
  // Only SQLite gets the entries_fts statements; otherwise these two slots are not touched. There
  // is no update among them, so changed text takes a delete by rowid and a new insert.
  if (sqlite) {
    items.push_back({&st->fts_delete, "DELETE FROM " + p + "entries_fts WHERE rowid = ?"});
    items.push_back({&st->fts_insert, "INSERT INTO " + p +
                                          "entries_fts (rowid, entry_id, title, summary, content_text, tags) "
                                          "VALUES (?, ?, ?, ?, ?, ?)"});
  }
  for (auto& item : items) {
    auto stmt = tx.Prepare(item.sql);
    if (!stmt.ok()) return Error::Wrap("prepare", stmt.err);
    *item.slot = std::move(stmt.value);
  }
  return Error();
}

// The settings record's row; a blank website or demo list is taken from
// the project's brief.
ProjectDisplayRow ProjectRowFrom(const std::string& slug, const std::string& folder, const std::string& real_root,
                                 const ProjectOverride& o) {
  ProjectDisplayRow r = ProjectDisplayRowFromOverride(slug, o);
  // The brief is read only when a field is blank, and each field is filled on its own. The website
  // is already normalised here, so a setting that is no usable link counts as blank too.
  if (r.website.empty() || r.demo.empty()) {
    auto [website, demos] = linksFromProjectMetaFile(folder, real_root);
    if (r.website.empty()) r.website = website;
    if (r.demo.empty()) r.demo = EncodeDemoURLs(demos);
  }
  return r;
}

// Writes the project row ("running") and the job row in one commit.
Result<int64_t> BeginProjectPass(Database& db, const std::string& p, const std::string& slug, const ProjectDisplayRow& r,
                                 int64_t now, int64_t* job_id) {
  *job_id = 0;
  auto tx = db.Begin();
  if (!tx.ok()) return Error::Wrap("begin", tx.err);
  Transaction& t = *tx.value;
  int64_t project_id = 0;
  auto found = FindProjectBySlug(t, p, slug);
  if (found.ok() && found.value) project_id = found.value->id;
  const Args values = ProjectDisplayArgs(r);
  if (project_id > 0) {
    // The display values come first, in the order of ProjectDisplaySetSQL, then the two arguments
    // of the fixed tail.
    Args args = values;
    args.insert(args.end(), {now, project_id});
    (void)t.UpdatePrepared("UPDATE " + p + "projects SET " + ProjectDisplaySetSQL() +
                               ", index_status = 'running', updated_at = ? WHERE id = ?",
                           args);
  } else {
    // Slug, 13 display values and two timestamps: 16 arguments for the 16 placeholders below. A
    // new display column needs another "?" in this insert, while the update above gets its own
    // from ProjectDisplaySetSQL.
    Args args{slug};
    args.insert(args.end(), values.begin(), values.end());
    args.insert(args.end(), {now, now});
    auto id = t.InsertPrepared("INSERT INTO " + p + "projects (slug, " + ProjectDisplayColumnsSQL() +
                                   ", entry_count, last_entry_at, index_status, last_indexed_at, created_at, "
                                   "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 'running', "
                                   "0, ?, ?)",
                               args);
    if (!id.ok()) return id.err;
    project_id = id.value;
  }
  auto job = t.InsertPrepared("INSERT INTO " + p +
                                  "index_jobs (project_slug, scope, status, added, updated, deleted, errors, "
                                  "started_at, finished_at, message) VALUES (?, 'single', 'running', 0, 0, 0, 0, ?, "
                                  "0, '')",
                              {slug, now});
  // A job row that could not be added does not stop the pass: *job_id stays 0, and
  // FinishProjectRows then skips the job update.
  if (job.ok()) *job_id = job.value;
  Error err = t.Commit();
  if (err) return Error::Wrap("commit", err);
  return project_id;
}

// Writes the end state of both rows. The job update is tried even when the project update failed,
// and the first error is the one returned.
Error FinishProjectRows(Queryer& q, const std::string& p, int64_t project_id, int64_t job_id,
                        const IndexStats& stats, int64_t entry_count, int64_t last_entry, int64_t end) {
  // Without errors the project goes to "idle" while its job goes to "done"; with errors both
  // become "error".
  const char* status = stats.Errors < 1 ? "idle" : "error";
  Error err;
  auto upd = q.UpdatePrepared("UPDATE " + p +
                                  "projects SET entry_count = ?, last_entry_at = ?, last_indexed_at = ?, "
                                  "index_status = ?, updated_at = ? WHERE id = ?",
                              {entry_count, last_entry, end, status, end, project_id});
  if (!upd.ok()) err = upd.err;
  if (job_id > 0) {
    auto job = q.UpdatePrepared("UPDATE " + p +
                                    "index_jobs SET status = ?, added = ?, updated = ?, deleted = ?, errors = ?, "
                                    "finished_at = ?, message = ? WHERE id = ?",
                                {stats.Errors < 1 ? "done" : "error", stats.Added, stats.Updated, stats.Deleted,
                                 stats.Errors, end, stats.Message, job_id});
    if (!job.ok() && !err) err = job.err;
  }
  return err;
}

}  // namespace lm::index_pass
