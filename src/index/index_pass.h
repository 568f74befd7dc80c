// One project's indexing pass in its pieces: the walk of its folder, the
// files read and parsed on worker threads, and the statements that write
// its rows. The indexer runs them in one entry transaction per pass.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "config/project_settings.h"
#include "index/indexer.h"
#include "index/project_row.h"
#include "store/db.h"

namespace lm::index_pass {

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

// The pass's limits as the configuration sets them; real_project is the
// caller's to fill.
PassSettings SettingsFrom(const Config& cfg);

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

// Depth-first in name order; folders that are links are never entered.
void WalkDir(const std::string& dir, const std::string& rel_dir, const PassSettings& s, WalkOutcome* out);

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

// Reads and parses one file against its row's last hash; touches nothing
// shared, so it runs on the worker threads.
Derived DeriveEntry(const Candidate& c, const std::string& slug, const ExistingMap& existing, const PassSettings& s);

// ---- Statements -------------------------------------------------------------

// The tags a full-text row holds: the entry's, then the project's slug and
// alias, so either finds the project's entries.
std::string FTSIndexedTags(const std::string& tags, const std::string& slug, const std::string& alias);
// The alias that goes into the full-text tags: only one that says more
// than the slug.
std::string AliasForFTS(const std::string& alias, const std::string& slug);

struct PassStatements {
  std::unique_ptr<Statement> insert_entry, update_entry, soft_delete, fts_delete, fts_insert;
};

// The statements an entry pass runs for every file, prepared once.
Error PrepareStatements(Transaction& tx, const std::string& p, bool sqlite, PassStatements* st);
// The settings record's row; a blank website or demo list is taken from
// the project's brief.
ProjectDisplayRow ProjectRowFrom(const std::string& slug, const std::string& folder, const std::string& real_root,
                                 const ProjectOverride& o);
// Writes the project row ("running") and the job row in one commit.
Result<int64_t> BeginProjectPass(Database& db, const std::string& p, const std::string& slug, const ProjectDisplayRow& r,
                                 int64_t now, int64_t* job_id);
// The project's counts and state, and its job's, once the pass is done.
Error FinishProjectRows(Queryer& q, const std::string& p, int64_t project_id, int64_t job_id,
                        const IndexStats& stats, int64_t entry_count, int64_t last_entry, int64_t end);

// ---- The entry pass -------------------------------------------------------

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

  Error LoadExisting();
  void SyncFTS(int64_t id, const Derived& d);
  void Write(const Candidate& c, const Derived& d);
  void WriteAll(const std::vector<Candidate>& files);
  // Active entries without a full-text row (a database that came over
  // from MySQL, an interrupted write) get one; inactive ones lose theirs.
  void RepairFTS();
  void SoftDeleteVanished();
};

}  // namespace lm::index_pass
