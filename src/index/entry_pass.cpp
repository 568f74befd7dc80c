/*
 * Brings a project's entry rows in line with its files, reading and parsing on worker threads
 * while the calling thread does the database writes. LoadExisting has to run before WriteAll,
 * because DeriveEntry compares each file with the stored hash to decide whether it can be skipped.
 * Write records every path it handles in seen, and SoftDeleteVanished treats active rows missing
 * from that set as gone, so it belongs after WriteAll. On SQLite the full-text rows are kept in
 * step, and RepairFTS fills in those that are missing.
 */
#include "index/index_pass.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/cpus.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "index/doc_files.h"
#include "index/entry_dates.h"
#include "index/entry_rules.h"
#include "index/frontmatter.h"
#include "store/schema.h"
#include "index/job_messages.h"

namespace lm::index_pass {

namespace {

// A chunk closes at whichever of the two bounds it reaches first. Since WriteAll holds the results
// of at most two chunks, these bounds also limit its memory use.
constexpr size_t kChunkFiles = 256;
constexpr int64_t kChunkBytes = 32 * 1024 * 1024;
constexpr size_t kSummaryRunes = 200;

std::string EntryURLPath(const std::string& slug, const std::string& rel) {
  std::string rest = StartsWith(rel, "/") ? rel.substr(1) : rel;
  // The project folder itself maps to the bare slug, without a trailing slash.
  if (rest.empty() || rest == ".") return slug;
  return slug + "/" + rest;
}

// At least one worker is needed, or Wait would block forever on a batch nobody takes.
size_t WorkerCount() { return std::clamp<size_t>(static_cast<size_t>(UsableCPUs()), 1, 8); }

// A few threads kept for one pass. Start hands them fn(0..n-1); Wait
// returns when all calls are done. One batch at a time.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads) {
    // The threads start in the constructor body, when the mutex and conditions declared after
    // threads_ already exist.
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so a worker cannot miss it between testing its condition and going to
      // sleep. The joins then finish before the members the workers use are destroyed.
      quit_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Call it again only after Wait has returned: workers call fn_ without holding the lock, so it
  // must not be replaced while a batch is running.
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
    // The condition is tested before sleeping, so a batch that is already finished, or an empty
    // one, returns at once.
    done_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || next_ < n_; });
      if (quit_) return;
      // Claimed under the lock, so each index goes to exactly one worker.
      size_t i = next_++;
      lock.unlock();
      // Runs unlocked, otherwise the calls would take place one after another.
      fn_(i);
      lock.lock();
      // Counts finished calls, not claimed ones. Taking the lock again also makes the results
      // visible to the thread in Wait.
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

// The chunks are half-open ranges that cover the files in order without gaps. The file that
// reaches the byte bound stays in its chunk, so two files of 20 MiB form one chunk of 40 MiB.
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

}  // namespace

// Runs on several workers at once, so it only reads the shared map and settings and puts
// everything it finds into its own result.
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
  // Hashes the raw bytes, before invalid UTF-8 is replaced, so the stored hash depends on the file
  // alone.
  d.hash = crypto::MD5Hex(data.value);
  auto it = existing.find(c.rel);
  if (it != existing.end()) {
    d.existing_id = it->second.id;
    // The same hash is not enough: a row that is not active goes on to be written, so a file that
    // returns unchanged after its deletion is not skipped.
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
  // The last choice is the start of the body text, cut to 200 code points including the ellipsis.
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

Error EntryPass::LoadExisting() {
  // Rows of every status are loaded, so a file that reappears finds its old row and is updated
  // instead of inserted a second time.
  auto rows = tx.GetAllPrepared("SELECT id, rel_path, content_hash, status FROM " + p + "entries WHERE project_id = ?",
                                {project_id});
  if (!rows.ok()) return Error::Wrap("read entries", rows.err);
  existing.reserve(rows.value.size());
  for (const Row& r : rows.value)
    existing[ToString(r, "rel_path")] = {ToInt64(r, "id"), ToString(r, "content_hash"), ToInt64(r, "status")};
  return Error();
}

void EntryPass::SyncFTS(int64_t id, const Derived& d) {
  if (!sqlite) return;
  // The old search row is removed before the new one is inserted, and a failed delete skips the
  // insert.
  Error err = st.fts_delete->Exec({id});
  if (!err)
    err = st.fts_insert->Exec({id, id, d.title, d.summary, d.content_text, FTSIndexedTags(d.tags, slug, fts_alias)});
  if (err) {
    // The entry is written but search would not find it.
    ++stats.Errors;
    if (settings.debug) Logf("[indexer] search text {}: {}", id, err.message());
  }
}

void EntryPass::Write(const Candidate& c, const Derived& d) {
  // Recorded before the outcome is looked at: a file that could not be read still exists, and its
  // row must not be deleted as vanished.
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
    // The insert fills in id, which SyncFTS needs for the search row.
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

void EntryPass::WriteAll(const std::vector<Candidate>& files) {
  if (files.empty()) return;
  const std::vector<Chunk> chunks = SplitChunks(files);
  WorkerPool pool(WorkerCount());
  // The next chunk is read and parsed while this one is written.
  std::vector<Derived> ready, coming;
  auto start = [&](size_t k, std::vector<Derived>& out) {
    const Chunk ch = chunks[k];
    // Sized before the workers start, so each call writes its own slot and the vector does not
    // move under them.
    out.assign(ch.end - ch.begin, Derived{});
    // The chunk is captured by value because start returns, and its local ends, while the workers
    // are still running.
    pool.Start(out.size(), [&, ch](size_t i) { out[i] = DeriveEntry(files[ch.begin + i], slug, existing, settings); });
  };
  start(0, coming);
  for (size_t k = 0; k < chunks.size(); ++k) {
    pool.Wait();
    // Only after Wait may the vectors be swapped, since until then workers write into coming.
    std::swap(ready, coming);
    if (k + 1 < chunks.size()) start(k + 1, coming);
    for (size_t i = 0; i < ready.size(); ++i) Write(files[chunks[k].begin + i], ready[i]);
  }
}

void EntryPass::RepairFTS() {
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
    // Repaired rows drop out of this query, so each round reaches the next ones without an offset.
    auto missing = tx.GetAllPrepared(missing_sql, {project_id});
    if (!missing.ok() || missing.value.empty()) break;
    size_t added = 0;
    for (const Row& r : missing.value) {
      const int64_t id = ToInt64(r, "id");
      // Exec returns an error that tests true on failure, so this counts the successful inserts.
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

void EntryPass::SoftDeleteVanished() {
  for (const auto& [rel, e] : existing) {
    if (e.status != 1 || seen.count(rel)) continue;
    Error err = st.soft_delete->Exec({now, e.id});
    // Search text is removed only once the row is marked. If this step fails, the entry counts as
    // an error and not as deleted.
    if (!err && sqlite) err = st.fts_delete->Exec({e.id});
    if (err) {
      ++stats.Errors;
      if (settings.debug) Logf("[indexer] soft-delete {}: {}", rel, err.message());
    } else {
      ++stats.Deleted;
    }
  }
}

}  // namespace lm::index_pass
