// The read side of the page-view figures.
#include <algorithm>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/strings.h"
#include "http/guards.h"
#include "render/unavailable.h"
#include "site/page_views.h"
#include "store/schema.h"

namespace lm {

namespace {

// The handle whose tables are known to exist; guarded by mu.
struct PageStatsSchemaState {
  std::mutex mu;
  std::weak_ptr<Database> ensured;
};

PageStatsSchemaState& SchemaState() {
  static PageStatsSchemaState s;
  return s;
}

constexpr size_t kMaxPagePathBytes = 512;
// Placeholders per statement, well below every dialect's limit.
constexpr size_t kViewCountBatch = 400;

}  // namespace

Error EnsurePageStatsSchema() {
  DatabasePtr db = GetDB();
  if (!db) return Error();
  auto& st = SchemaState();
  std::lock_guard lock(st.mu);
  if (st.ensured.lock() == db) return Error();
  std::string prefix = db->Prefix();
  if (Error err = EnsurePageStatsTable(db, prefix)) return err;
  if (Error err = EnsureTrafficStatsTables(db, prefix)) return err;
  // SQLite keeps an entry's text inside its row, so the engagement sums of
  // the portal would read every row in full: they read this index instead.
  // Speed only; a failure is logged and changes nothing else.
  if (db->Kind() == DBKind::kSQLite) {
    Error err = db->Exec("CREATE INDEX IF NOT EXISTS idx_" + prefix + "entries_engage ON " + prefix +
                         "entries (project_id, status, entry_type, like_count, useful_count, comment_count, url_path)");
    if (err) Logf("[schema] entries engagement index: {}", err.message());
  }
  st.ensured = db;
  return Error();
}

std::string normalizePageViewPath(std::string_view text) {
  std::string p = NormalizeURLPath(Trim(text));
  if (p.empty() || p == "/") return "";
  if (EndsWith(p, "/")) p.pop_back();
  if (p.empty() || Contains(p, "..") || p.size() > kMaxPagePathBytes) return "";
  return p;
}

int64_t getPageViewCount(const DatabasePtr& db, std::string_view path) {
  if (!db) return 0;
  return getPageViewCountOn(*db, db->Prefix(), path);
}

int64_t getPageViewCountOn(Queryer& q, const std::string& prefix, std::string_view path) {
  if (path.empty()) return 0;
  auto v = q.GetOnePrepared("SELECT view_count FROM " + prefix + "page_stats WHERE url_path = ?", {std::string(path)});
  if (!v.ok()) LogDatabaseFailure("page views", path, v.err);  // a page showing 0 is not kept
  if (!v.ok() || !v.value) return 0;
  return ToInt64(*v.value);
}

int64_t LoadPageViewCount(std::string_view path) {
  (void)EnsurePageStatsSchema();
  return getPageViewCount(GetDB(), normalizePageViewPath(path));
}

std::map<std::string, int64_t> LoadEntryViewCounts(const std::vector<std::string>& paths) {
  std::map<std::string, int64_t> out;
  if (paths.empty()) return out;
  (void)EnsurePageStatsSchema();
  DatabasePtr db = GetDB();
  if (!db) return out;
  std::vector<std::string> wanted;
  for (const auto& p : paths) {
    std::string n = normalizePageViewPath(p);
    if (!n.empty() && std::find(wanted.begin(), wanted.end(), n) == wanted.end()) wanted.push_back(std::move(n));
  }
  std::string table = db->Prefix() + "page_stats";
  for (size_t start = 0; start < wanted.size(); start += kViewCountBatch) {
    size_t end = std::min(wanted.size(), start + kViewCountBatch);
    std::string marks;
    Args args;
    for (size_t i = start; i < end; ++i) {
      marks += marks.empty() ? "?" : ",?";
      args.emplace_back(wanted[i]);
    }
    auto rows = db->GetAllPrepared("SELECT url_path, view_count FROM " + table + " WHERE url_path IN (" + marks + ")",
                                   args);
    if (!rows.ok()) {
      LogDatabaseFailure("page views", "", rows.err);
      continue;
    }
    for (const auto& row : rows.value) out[ToString(row, "url_path")] = ToInt64(row, "view_count");
  }
  return out;
}

}  // namespace lm
