/*
 * Finds numbered SQL files for the active database dialect, compares their versions with the rows
 * of a ledger table, and runs or merely records the ones without a row. The status and apply calls
 * share StatusOf, which creates the ledger before reading it. The stamping calls go through Stamp,
 * which inserts rows without running any SQL from the files. A version leaves the pending list
 * only by gaining a ledger row, so applying writes that row after the file has run. One mutex
 * serialises application runs.
 */
#include "store/migrations.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "store/schema.h"

namespace lm {

namespace {

constexpr const char* kNoDB = "数据库未连接";
constexpr const char* kFolder = "migrations";

std::mutex g_apply_mu;  // held for one whole application run

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// ^(\d{4})_([a-z0-9_]+)\.(mysql|sqlite)\.sql$
bool ParseName(const std::string& file, SchemaMigrationMeta* out) {
  // Nothing is written to *out until every check has passed, so a false return leaves it as it
  // was.
  std::string_view s = file;
  if (s.size() < 5 || !EndsWith(s, ".sql")) return false;
  for (int i = 0; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  if (s[4] != '_') return false;
  // The subtraction cannot wrap: in a name shorter than 9 characters the dot of ".sql" sits within
  // the first five, where the digit or underscore checks reject it. For "0012_add_index.mysql.sql"
  // the rest is "add_index.mysql".
  std::string_view rest = s.substr(5, s.size() - 5 - 4);  // name.dialect
  // The split is at the last dot, and IsNameChar allows no dot, so "0001_a.b.mysql.sql" is
  // refused.
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view name = rest.substr(0, dot), dialect = rest.substr(dot + 1);
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsNameChar)) return false;
  if (dialect != "mysql" && dialect != "sqlite") return false;
  out->version = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  out->name = std::string(name);
  out->dialect = std::string(dialect);
  out->filename = file;
  out->path = std::string(kFolder) + "/" + file;
  return true;
}

std::string LedgerPrefix(const DatabasePtr& db) {
  // Accepts a null handle. A prefix of only spaces counts as empty and falls through to the next
  // source.
  std::string p = db ? Trim(db->Prefix()) : "";
  if (p.empty()) {
    if (ConfigPtr cfg = GetConfig()) p = Trim(cfg->database.prefix);
  }
  return p.empty() ? "lm_" : p;
}

Error EnsureLedger(const DatabasePtr& db) {
  std::string t = LedgerPrefix(db) + "schema_migrations";
  // db must not be null here; callers check first. The primary key on version is what lets Stamp
  // recognise a row that is already there.
  if (db->Kind() == DBKind::kMySQL) {
    return db->Exec("CREATE TABLE IF NOT EXISTS " + t +
                    " (version INT(10) UNSIGNED NOT NULL, name VARCHAR(128) NOT NULL DEFAULT '', "
                    "applied_at INT(10) UNSIGNED NOT NULL DEFAULT 0, PRIMARY KEY (version))" +
                    kMySQLTableOptions);
  }
  return db->Exec("CREATE TABLE IF NOT EXISTS " + t +
                  " (version INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL DEFAULT '', "
                  "applied_at INTEGER NOT NULL DEFAULT 0)");
}

// The integer may arrive as an int, a real or text. Anything else, or text that does not parse,
// becomes 0, which matches no listed file because ListSchemaMigrations skips version 0.
int64_t VersionOf(const Value& v) {
  if (v.is_int()) return v.int_value();
  if (v.is_real()) return static_cast<int64_t>(v.real_value());
  if (v.is_text()) return ParseInt64(v.text()).value_or(0);
  return 0;
}

Result<std::vector<int64_t>> AppliedVersions(const DatabasePtr& db) {
  auto rows = db->GetAllPrepared("SELECT version FROM " + LedgerPrefix(db) + "schema_migrations ORDER BY version ASC");
  if (rows.err) return rows.err;
  std::vector<int64_t> out;
  for (const Row& r : rows.value) {
    auto it = r.find("version");
    out.push_back(it == r.end() ? 0 : VersionOf(it->second));
  }
  return out;
}

Result<SchemaMigrateStatus> StatusOf(const DatabasePtr& db) {
  // The ledger has to exist before AppliedVersions selects from it.
  if (Error err = EnsureLedger(db)) return err;
  auto files = ListSchemaMigrations();
  if (files.err) return files.err;
  auto applied = AppliedVersions(db);
  if (applied.err) return applied.err;
  SchemaMigrateStatus st;
  st.applied = applied.value;
  std::set<int64_t> done(st.applied.begin(), st.applied.end());
  if (!st.applied.empty()) st.current = *std::max_element(st.applied.begin(), st.applied.end());
  // Pending is decided by membership, not by comparison with the current version. With files 1, 2,
  // 3 and ledger rows 1 and 3, current and target are both 3 and file 2 is still pending.
  for (const auto& f : files.value) {
    st.target = std::max(st.target, f.version);
    if (!done.count(f.version)) st.pending.push_back(f);
  }
  return st;
}

Error Stamp(const DatabasePtr& db, const std::vector<SchemaMigrationMeta>& files) {
  if (Error err = EnsureLedger(db)) return err;
  int64_t now = timeutil::NowUnix();
  std::string sql = "INSERT INTO " + LedgerPrefix(db) + "schema_migrations (version, name, applied_at) VALUES (?, ?, ?)";
  for (const auto& f : files) {
    Error err = db->Exec(sql, {f.version, f.name, now});
    // Rows inserted before a real failure stay in the ledger, and stamping the same list again
    // passes over them.
    if (!err) continue;
    std::string m = ToLowerASCII(err.message());
    // The message text is checked as well as the error kind, so a SQLite "UNIQUE constraint
    // failed" counts as already recorded even if its kind is a different one.
    if (err.Is(Error::kDuplicateKey) || Contains(m, "duplicate") || Contains(m, "unique")) continue;
    return err;
  }
  return Error();
}

// The file's statements: whole-line "--" comments dropped, split at ";".
std::vector<std::string> Statements(const std::string& text) {
  std::string t = Trim(text);
  if (t.empty()) return {};
  std::vector<std::string> kept;
  for (const std::string& line : Split(t, "\n")) {
    // Comment lines go before the split, so a semicolon inside one does not cut a statement. A
    // "--" that follows SQL on the same line is kept.
    if (StartsWith(TrimView(line), "--")) continue;
    kept.push_back(line);
  }
  std::vector<std::string> out;
  for (const std::string& piece : Split(Trim(Join(kept, "\n")), ";")) {
    std::string s = Trim(piece);
    // Drops the empty piece after a closing semicolon: "A; B;" gives "A" and "B".
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

Error RunFile(const DatabasePtr& db, const std::string& text) {
  std::vector<std::string> stmts = Statements(text);
  // A file with nothing but comments succeeds without taking a connection, and the caller still
  // records its version.
  if (stmts.empty()) return Error();
  // One connection for the whole file: session settings in it hold for
  // the statements after them. A migration may change a large table.
  auto conn = SchemaWorkHandle(db)->Acquire();
  if (conn.err) return conn.err;
  // Stops at the first error. The file then gets no ledger row, so the next run starts it again
  // from its first statement.
  for (const std::string& s : stmts) {
    if (Error err = conn.value->Exec(s)) return err;
  }
  return Error();
}

}  // namespace

Json SchemaMigrationMeta::ToJson() const {
  Json j = Json::object();
  j["version"] = version;
  j["name"] = name;
  j["dialect"] = dialect;
  j["filename"] = filename;
  return j;
}

Json SchemaMigrateStatus::ToJson() const {
  Json j = Json::object();
  j["schema_current"] = current;
  j["schema_target"] = target;
  if (pending.empty()) {
    j["pending"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& m : pending) list.push_back(m.ToJson());
    j["pending"] = std::move(list);
  }
  if (applied.empty()) {
    j["applied"] = nullptr;
  } else {
    j["applied"] = applied;
  }
  return j;
}

std::string SchemaMigrationDialect() {
  DatabasePtr db = GetDB();
  if (db) return db->Kind() == DBKind::kSQLite ? "sqlite" : "mysql";
  ConfigPtr cfg = GetConfig();
  // Without a handle, anything but "mysql" (trimmed, any case) gives "sqlite", as does a missing
  // configuration.
  return cfg && ToLowerASCII(Trim(cfg->database.type)) == "mysql" ? "mysql" : "sqlite";
}

std::string schemaMigrationsTable() { return LedgerPrefix(GetDB()) + "schema_migrations"; }

Result<std::vector<SchemaMigrationMeta>> ListSchemaMigrations() {
  std::vector<SchemaMigrationMeta> out;
  if (!fs::Exists(kFolder)) return out;
  auto entries = fs::ListDir(kFolder);
  if (entries.err) return entries.err;
  std::string dialect = SchemaMigrationDialect();
  std::set<int64_t> seen;
  for (const auto& e : entries.value) {  // file-name order
    if (e.is_dir) continue;
    SchemaMigrationMeta m;
    // Version 0 is left out because a current version of 0 stands for an empty ledger.
    if (!ParseName(e.name, &m) || m.dialect != dialect || m.version == 0) continue;
    // The version is claimed last, so neither a directory nor the other dialect's file can take a
    // number. Of two files with the same version, the first in name order is kept.
    if (fs::IsDir(m.path) || !seen.insert(m.version).second) continue;
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
  return out;
}

Result<SchemaMigrateStatus> GetSchemaMigrateStatus() {
  DatabasePtr db = GetDB();
  if (!db) return Error(kNoDB);
  // Asking for the status can create the ledger table, since StatusOf ensures it first.
  return StatusOf(db);
}

Error EnsureSchemaMigrationsLedger(const DatabasePtr& db) { return db ? EnsureLedger(db) : Error(); }

Error StampSchemaMigrations(const std::vector<SchemaMigrationMeta>& files) {
  DatabasePtr db = GetDB();
  if (!db) return Error(kNoDB);
  return Stamp(db, files);
}

Error StampAllSchemaMigrations() {
  if (!GetDB()) return Error(kNoDB);
  auto files = ListSchemaMigrations();
  if (files.err) return files.err;
  return StampSchemaMigrations(files.value);
}

Error EnsureSchemaMigrationsReady() {
  DatabasePtr db = GetDB();
  if (!db) return Error();
  if (Error err = EnsureLedger(db)) return err;
  auto applied = AppliedVersions(db);
  if (applied.err) return applied.err;
  // One ledger row is enough to skip the baseline, so files added later show up as pending. With
  // files 1 to 5 and an empty ledger, all five are stamped; a file 6 added afterwards must be
  // applied.
  if (!applied.value.empty() || !fs::Exists("cache/install.lock")) return Error();
  auto files = ListSchemaMigrations();
  if (files.err) return files.err;
  // Also protects the back() call in the log line below. The list is sorted by version, so back()
  // is the highest.
  if (files.value.empty()) return Error();
  if (Error err = Stamp(db, files.value)) return err;
  Logf("[schema] baseline stamped to {} ({} files)", files.value.back().version, files.value.size());
  return Error();
}

Result<std::vector<int64_t>> ApplyPendingSchemaMigrations() {
  // Taken before the status is read, so a second caller in this process waits and then sees the
  // rows written by the first instead of running the same files again.
  std::lock_guard lock(g_apply_mu);
  Result<std::vector<int64_t>> out;
  DatabasePtr db = GetDB();
  if (!db) return Error(kNoDB);
  auto st = StatusOf(db);
  if (st.err) return st.err;
  if (st.value.pending.empty()) return out;
  // The ledger and "__PREFIX__" use the same prefix.
  std::string prefix = LedgerPrefix(db);
  std::string ledger = "INSERT INTO " + prefix + "schema_migrations (version, name, applied_at) VALUES (?, ?, ?)";
  // Taken once, so every file of a run carries the same applied_at, the time the run began.
  int64_t now = timeutil::NowUnix();
  for (const auto& m : st.value.pending) {
    auto text = fs::ReadFile(m.path);
    if (text.err) {
      // Sets out.err rather than returning a fresh Error, so the versions already in out.value
      // reach the caller. The original error kind is kept too.
      out.err = Error("读取 " + m.filename + ": " + text.err.message(), text.err.kind());
      return out;
    }
    // With the prefix "lm_", "__PREFIX__users" becomes "lm_users" before the text is split into
    // statements.
    if (Error err = RunFile(db, ReplaceAll(text.value, "__PREFIX__", prefix))) {
      out.err = Error(fmt::format("迁移 {:04d} ({}) 失败: {}", m.version, m.name, err.message()), err.kind());
      return out;
    }
    // Unlike Stamp, a duplicate row is an error here. If this insert fails, the file's statements
    // have already run, yet the version stays out of the returned list.
    if (Error err = db->Exec(ledger, {m.version, m.name, now})) {
      out.err = Error(fmt::format("记录迁移 {:04d} 失败: {}", m.version, err.message()), err.kind());
      return out;
    }
    Logf("[schema] applied {:04d}_{}", m.version, m.name);
    out.value.push_back(m.version);
  }
  return out;
}

}  // namespace lm
