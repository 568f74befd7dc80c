#include "index/indexer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "config/config.h"
#include "core/content_generation.h"
#include "core/cpus.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/utf8.h"
#include "http/guards.h"
#include "index/badges.h"
#include "index/doc_files.h"
#include "index/entry_dates.h"
#include "index/entry_neighbours.h"
#include "index/entry_rules.h"
#include "index/frontmatter.h"
#include "index/job_messages.h"
#include "index/project_links.h"
#include "index/project_row.h"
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
  explicit RunningMark(std::string key) : key_(std::move(key)) {}
  ~RunningMark() {
    std::lock_guard lock(g_index_running_mu);
    g_index_running.erase(key_);
  }

 private:
  std::string key_;
};

constexpr size_t kChunkFiles = 256;
constexpr int64_t kChunkBytes = 32 * 1024 * 1024;
constexpr size_t kSummaryRunes = 200;

struct PassSettings {
  std::string root;       // document root as configured
  std::string real_root;  // its resolved path
  // The resolved folder of the project being indexed: links are followed
  // only inside it, so one project never lends its address to another's
  // files (a hidden one's included).
  std::string real_project;
  int64_t max_depth = kDefaultIndexMaxDepth;
  int64_t max_size = kDefaultIndexMaxFileSize;
  std::vector<std::string> blocked;
  bool debug = false;
};

PassSettings SettingsFrom(const Config& cfg) {
  PassSettings s;
  s.root = cfg.document.root;
  s.real_root = RealPathOf(path::Abs(s.root));
  s.max_depth = cfg.document.max_depth < 1 ? kDefaultIndexMaxDepth : cfg.document.max_depth;
  s.max_size = cfg.document.max_file_size < 1 ? kDefaultIndexMaxFileSize : cfg.document.max_file_size;
  s.blocked = cfg.document.blocked_extensions;
  s.debug = cfg.app.debug;
  return s;
}

// ---- The walk -------------------------------------------------------------

struct Candidate {
  std::string rel;
  std::string path;
  int64_t size = 0;
};

struct WalkOutcome {
  std::vector<Candidate> files;
  int64_t errors = 0;
};

bool IsCandidateName(const std::string& name, const PassSettings& s) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = ToLowerASCII(std::string_view(name).substr(dot));
  return (ext == ".md" || ext == ".markdown") && !blockedDocExtIn(s.blocked, ext);
}

// Depth-first in name order; folders that are links are never entered.
void WalkDir(const std::string& dir, const std::string& rel_dir, const PassSettings& s, WalkOutcome* out) {
  auto entries = fs::ListDir(dir);
  if (!entries.ok()) {
    ++out->errors;
    return;
  }
  for (const fs::DirEntry& e : entries.value) {
    if (StartsWith(e.name, ".")) continue;
    const std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
    const std::string full = dir + "/" + e.name;
    if (e.is_dir && !e.is_symlink) {
      int64_t depth = static_cast<int64_t>(std::count(rel.begin(), rel.end(), '/'));
      if (depth < s.max_depth) WalkDir(full, rel, s, out);
      continue;
    }
    if (!IsCandidateName(e.name, s)) continue;
    fs::FileInfo fi = fs::Lstat(full);
    if (!fi.exists) {
      ++out->errors;
      continue;
    }
    if (fi.is_symlink) {
      std::string target = RealPathOf(full);
      if (!PathInsideRoot(s.real_project, target)) {
        if (s.debug) Logf("[indexer] skip {}: link leads out of the project folder", rel);
        continue;
      }
      fi = fs::Stat(target);
    }
    if (!fi.is_regular) continue;
    if (fi.size > s.max_size) {
      ++out->errors;
      if (s.debug) Logf("[indexer] skip {}: {} bytes exceed the size limit", rel, fi.size);
      continue;
    }
    out->files.push_back({rel, full, fi.size});
  }
}

// ---- Reading and parsing (worker threads) ---------------------------------

struct ExistingEntry {
  int64_t id = 0;
  std::string hash;
  int64_t status = 0;
};
using ExistingMap = std::unordered_map<std::string, ExistingEntry>;

struct Derived {
  enum Kind { kSkipped, kChanged, kFailed } kind = kFailed;
  std::string error;
  int64_t existing_id = 0;
  std::string url_path, title, summary, tags, categories, entry_type, content_text, hash;
  int64_t entry_date = 0, mtime = 0, size = 0;
};

std::string EntryURLPath(const std::string& slug, const std::string& rel) {
  std::string rest = StartsWith(rel, "/") ? rel.substr(1) : rel;
  if (rest.empty() || rest == ".") return slug;
  return slug + "/" + rest;
}

Derived DeriveEntry(const Candidate& c, const std::string& slug, const ExistingMap& existing, const PassSettings& s) {
  Derived d;
  // A path names its row: cut, it would name another file. Too long for
  // its column, it is refused on both databases alike.
  if (utf8::CountCodePoints(c.rel) > column_size::kRelPath) {
    d.error = "path longer than " + std::to_string(column_size::kRelPath) + " characters";
    return d;
  }
  DocFileInfo info;
  auto data = ReadDocFile(c.path, s.real_project, s.max_size, &info);
  if (!data.ok()) {
    d.error = data.err.message();
    return d;
  }
  d.hash = crypto::MD5Hex(data.value);
  auto it = existing.find(c.rel);
  if (it != existing.end()) {
    d.existing_id = it->second.id;
    if (it->second.hash == d.hash && it->second.status == 1) {
      d.kind = Derived::kSkipped;
      return d;
    }
  }
  std::string text = utf8::Valid(data.value) ? std::move(data.value) : utf8::Sanitize(data.value);
  FrontMatter fm = ParseFrontMatter(text);
  std::string name = path::Base(c.rel);
  size_t dot = name.rfind('.');
  // Texts are cut to their columns here, so that SQLite keeps what MySQL
  // can (and MySQL does not refuse the row).
  d.title = FitColumn(ExtractTitle(fm, dot == std::string::npos ? name : name.substr(0, dot)), column_size::kTitle);
  d.content_text = FitColumnBytes(StripMarkdownBody(fm.Body), column_size::kMediumTextBytes);
  d.summary = fm.Summary;
  if (d.summary.empty()) d.summary = fm.Description;
  if (d.summary.empty()) d.summary = TruncateRunes(d.content_text, kSummaryRunes);
  d.summary = FitColumnBytes(d.summary, column_size::kTextBytes);
  d.tags = FitColumnBytes(fm.Tags, column_size::kTextBytes);
  d.categories = FitColumnBytes(fm.Categories, column_size::kTextBytes);
  d.entry_type = IsProjectMetaFile(c.rel) ? "project" : "update";
  d.entry_date = EntryDateFromMeta(c.rel, fm);
  d.url_path = EntryURLPath(slug, c.rel);
  d.mtime = info.mtime;
  d.size = info.size;
  d.kind = Derived::kChanged;
  return d;
}

size_t WorkerCount() { return std::clamp<size_t>(static_cast<size_t>(UsableCPUs()), 1, 8); }

// A few threads kept for one pass. Start hands them fn(0..n-1); Wait
// returns when all calls are done. One batch at a time.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Start(size_t n, std::function<void(size_t)> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
    n_ = n;
    next_ = 0;
    pending_ = n;
    wake_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || next_ < n_; });
      if (quit_) return;
      size_t i = next_++;
      lock.unlock();
      fn_(i);
      lock.lock();
      if (--pending_ == 0) done_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mu_;  // guards everything below
  std::condition_variable wake_, done_;
  std::function<void(size_t)> fn_;
  size_t n_ = 0, next_ = 0, pending_ = 0;
  bool quit_ = false;
};

struct Chunk {
  size_t begin = 0, end = 0;
};

std::vector<Chunk> SplitChunks(const std::vector<Candidate>& files) {
  std::vector<Chunk> out;
  size_t start = 0;
  int64_t bytes = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    bytes += files[i].size;
    if (i + 1 - start >= kChunkFiles || bytes >= kChunkBytes) {
      out.push_back({start, i + 1});
      start = i + 1;
      bytes = 0;
    }
  }
  if (start < files.size()) out.push_back({start, files.size()});
  return out;
}

// ---- SQL ------------------------------------------------------------------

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
  return a.empty() || a == slug ? std::string() : a;
}

struct PassStatements {
  std::unique_ptr<Statement> insert_entry, update_entry, soft_delete, fts_delete, fts_insert;
};

Error PrepareStatements(Transaction& tx, const std::string& p, bool sqlite, PassStatements* st) {
  struct Item {
    std::unique_ptr<Statement>* slot;
    std::string sql;
  };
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
  auto found = t.GetRowPrepared("SELECT id FROM " + p + "projects WHERE slug = ?", {slug});
  if (found.ok() && found.value) project_id = ToInt64(*found.value, "id");
  const Args values = ProjectDisplayArgs(r);
  if (project_id > 0) {
    Args args = values;
    args.push_back(now);
    args.push_back(project_id);
    (void)t.UpdatePrepared("UPDATE " + p + "projects SET " + ProjectDisplaySetSQL() +
                               ", index_status = 'running', updated_at = ? WHERE id = ?",
                           args);
  } else {
    Args args{slug};
    args.insert(args.end(), values.begin(), values.end());
    args.push_back(now);
    args.push_back(now);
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
  if (job.ok()) *job_id = job.value;
  Error err = t.Commit();
  if (err) return Error::Wrap("commit", err);
  return project_id;
}

Error FinishProjectRows(Queryer& q, const std::string& p, int64_t project_id, int64_t job_id,
                        const IndexStats& stats, int64_t entry_count, int64_t last_entry, int64_t end) {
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

// Everything of a pass that happens inside its one entry transaction.
struct EntryPass {
  Transaction& tx;
  const std::string& p;
  const std::string& slug;
  const std::string& alias;       // the pass's alias (settings alias or slug)
  const std::string& fts_alias;   // AliasForFTS of it
  int64_t project_id;
  int64_t now;
  const PassSettings& settings;
  bool sqlite;
  IndexStats& stats;
  std::vector<EntryChangeItem>* changes;
  PassStatements st;
  ExistingMap existing;
  std::set<std::string> seen;

  Error LoadExisting() {
    auto rows = tx.GetAllPrepared("SELECT id, rel_path, content_hash, status FROM " + p + "entries WHERE project_id = ?",
                                  {project_id});
    if (!rows.ok()) return Error::Wrap("read entries", rows.err);
    existing.reserve(rows.value.size());
    for (const Row& r : rows.value)
      existing[ToString(r, "rel_path")] = {ToInt64(r, "id"), ToString(r, "content_hash"), ToInt64(r, "status")};
    return Error();
  }

  void SyncFTS(int64_t id, const Derived& d) {
    if (!sqlite) return;
    Error err = st.fts_delete->Exec({id});
    if (!err)
      err = st.fts_insert->Exec({id, id, d.title, d.summary, d.content_text, FTSIndexedTags(d.tags, slug, fts_alias)});
    if (err) {
      // The entry is written but search would not find it.
      ++stats.Errors;
      if (settings.debug) Logf("[indexer] search text {}: {}", id, err.message());
    }
  }

  void Write(const Candidate& c, const Derived& d) {
    seen.insert(c.rel);
    if (d.kind == Derived::kSkipped) {
      ++stats.Skipped;
      return;
    }
    if (d.kind == Derived::kFailed) {
      ++stats.Errors;
      if (settings.debug) Logf("[indexer] upsert {}: {}", c.rel, d.error);
      return;
    }
    int64_t id = d.existing_id;
    Error err;
    std::string action;
    if (id > 0) {
      err = st.update_entry->Exec({d.url_path, d.title, d.summary, d.tags, d.categories, d.entry_type, d.entry_date,
                                   d.content_text, d.hash, d.mtime, d.size, now, id});
      action = "updated";
    } else {
      err = st.insert_entry->Exec({project_id, c.rel, d.url_path, d.title, d.summary, d.tags, d.categories,
                                   d.entry_type, d.entry_date, d.content_text, d.hash, d.mtime, d.size, now, now},
                                  nullptr, &id);
      action = "added";
    }
    if (err) {
      ++stats.Errors;
      if (settings.debug) Logf("[indexer] upsert {}: {}", c.rel, err.message());
      return;
    }
    (action == "added" ? stats.Added : stats.Updated)++;
    SyncFTS(id, d);
    if (d.entry_type == "update" && changes && !d.url_path.empty()) {
      changes->push_back({action, slug, alias, d.title, parseCategoriesField(d.categories),
                          formatEntryDateForNotify(d.entry_date), d.url_path});
    }
  }

  void WriteAll(const std::vector<Candidate>& files) {
    if (files.empty()) return;
    const std::vector<Chunk> chunks = SplitChunks(files);
    WorkerPool pool(WorkerCount());
    // The next chunk is read and parsed while this one is written.
    std::vector<Derived> ready, coming;
    auto start = [&](size_t k, std::vector<Derived>& out) {
      const Chunk ch = chunks[k];
      out.assign(ch.end - ch.begin, Derived{});
      pool.Start(out.size(), [&, ch](size_t i) { out[i] = DeriveEntry(files[ch.begin + i], slug, existing, settings); });
    };
    start(0, coming);
    for (size_t k = 0; k < chunks.size(); ++k) {
      pool.Wait();
      std::swap(ready, coming);
      if (k + 1 < chunks.size()) start(k + 1, coming);
      for (size_t i = 0; i < ready.size(); ++i) Write(files[chunks[k].begin + i], ready[i]);
    }
  }

  // Active entries without a full-text row (a database that came over
  // from MySQL, an interrupted write) get one; inactive ones lose theirs.
  void RepairFTS() {
    if (!sqlite) return;
    // FTS5 keeps one row per document in its "_docsize" shadow table; a
    // plain key lookup there is far cheaper than a probe of the full-text
    // table itself.
    const std::string missing_sql = "SELECT e.id, e.title, e.summary, e.content_text, e.tags FROM " + p +
                                    "entries e WHERE e.project_id = ? AND e.status = 1 AND NOT EXISTS (SELECT 1 FROM " +
                                    p + "entries_fts_docsize f WHERE f.id = e.id) ORDER BY e.id LIMIT 256";
    // In batches, so that a whole project's text is never held at once; a
    // batch that adds nothing ends it.
    for (;;) {
      auto missing = tx.GetAllPrepared(missing_sql, {project_id});
      if (!missing.ok() || missing.value.empty()) break;
      size_t added = 0;
      for (const Row& r : missing.value) {
        const int64_t id = ToInt64(r, "id");
        if (!st.fts_insert->Exec({id, id, ToString(r, "title"), ToString(r, "summary"), ToString(r, "content_text"),
                                  FTSIndexedTags(ToString(r, "tags"), slug, fts_alias)}))
          ++added;
      }
      if (added == 0) break;
    }
    (void)tx.Exec("DELETE FROM " + p + "entries_fts WHERE rowid IN (SELECT id FROM " + p +
                      "entries WHERE project_id = ? AND status = 0)",
                  {project_id});
  }

  void SoftDeleteVanished() {
    for (const auto& [rel, e] : existing) {
      if (e.status != 1 || seen.count(rel)) continue;
      Error err = st.soft_delete->Exec({now, e.id});
      if (!err && sqlite) err = st.fts_delete->Exec({e.id});
      if (err) {
        ++stats.Errors;
        if (settings.debug) Logf("[indexer] soft-delete {}: {}", rel, err.message());
      } else {
        ++stats.Deleted;
      }
    }
  }
};

}  // namespace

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

uint64_t IndexChangeGeneration() { return g_index_change_gen.load(); }

#ifdef LUMERET_TEST_HOOKS
void FailNextEntryCommitForTest(const std::string& slug) {
  std::lock_guard lock(g_fail_commit_mu);
  g_fail_commit_slug = slug;
}
#endif

Result<IndexStats> rebuildProject(std::string_view slug_view, std::vector<EntryChangeItem>* changes) {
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
  auto project_id = BeginProjectPass(*db, p, slug, row, now, &job_id);
  if (!project_id.ok()) return project_id.err;

  WalkOutcome walk;
  WalkDir(folder, "", settings, &walk);
  stats.Errors += walk.errors;

  int64_t entry_count = 0, last_entry = 0;
  Error pass_err;
  {
    auto tx = db->Begin();
    if (!tx.ok()) {
      pass_err = Error::Wrap("begin", tx.err);
    } else {
      EntryPass pass{*tx.value, p, slug, alias, fts_alias, project_id.value, now, settings, sqlite, stats, changes,
                     {}, {}, {}};
      pass_err = PrepareStatements(*tx.value, p, sqlite, &pass.st);
      if (!pass_err) pass_err = pass.LoadExisting();
      if (!pass_err) {
        pass.WriteAll(walk.files);
        pass.SoftDeleteVanished();
        pass.RepairFTS();
        pass.st = PassStatements{};
        Transaction& t = *tx.value;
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
    if (changes) changes->clear();
  }
  return stats;
}

Result<IndexStats> RebuildAll() {
  ConfigPtr cfg = GetConfig();
  if (!cfg) return Error("config not loaded");
  DatabasePtr db = GetDB();
  if (!db) return Error("database not ready");
  auto names = ListTopProjects(cfg->document.root);
  if (!names.ok()) return names.err;

  ChangeMark change;
  IndexStats stats;
  stats.Project = "all";
  {
    std::lock_guard lock(g_index_running_mu);
    g_index_running.insert("*");
  }
  RunningMark mark("*");
  std::vector<EntryChangeItem> changes;
  std::set<std::string> present;
  for (const std::string& name : names.value) {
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
  if (slug.empty() || slug == "." || Contains(slug, "..") || Contains(slug, "/") || Contains(slug, "\\"))
    return Error("invalid project: " + slug);
  {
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

Error softDeleteEntry(Queryer& q, const std::string& p, int64_t entry_id, int64_t now) {
  ChangeMark change;
  auto upd = q.UpdatePrepared("UPDATE " + p + "entries SET status = 0, updated_at = ? WHERE id = ?", {now, entry_id});
  if (!upd.ok()) return upd.err;
  if (IsSQLite()) return q.Exec("DELETE FROM " + p + "entries_fts WHERE rowid = ?", {entry_id});
  return Error();
}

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
    if (page.value.size() < 256) return added;
  }
}

Result<int64_t> softDeleteProjectEntries(Queryer& q, const std::string& p, int64_t project_id, int64_t now) {
  auto rows = q.GetAllPrepared("SELECT id FROM " + p + "entries WHERE project_id = ? AND status = 1", {project_id});
  if (!rows.ok()) return rows.err;
  int64_t done = 0;
  for (const Row& r : rows.value) {
    Error err = softDeleteEntry(q, p, ToInt64(r, "id"), now);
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
    auto n = softDeleteProjectEntries(q, p, id, now);
    if (!n.ok()) return n.err;
    const bool hidden_missing = ToInt64(r, "visible") == 0 && EqualFoldASCII(ToString(r, "index_status"), "missing");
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
