// The connect step, the checks of what the connection form carries, and the
// endpoints of a session.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

#include "config/brand.h"
#include "config/config.h"
#include "config/i18n.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/netaddr.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/netaddr.h"
#include "index/reindex_job.h"
#include "setup/migrate.h"
#include "setup/migrate_internal.h"

namespace lm {

namespace {

bool Listed(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A blank setting means the default path, so callers compare and open a real file name instead of
// "".
std::string ConfiguredSQLitePath(const Config& cfg) {
  std::string p = Trim(cfg.database.sqlite3.database);
  return p.empty() ? DefaultSQLitePath() : p;
}

// Loopback, unspecified (which reaches this host too) or an address of one
// of this machine's interfaces.
bool ThisHostAddress(const IPAddr& ip) {
  IPAddr a;
  if (!ParseIPLiteral(CanonicalIPText(ip), &a)) return false;  // a mapped address as IPv4
  if (a.v4() && (static_cast<unsigned char>(a.bytes[0]) == 127 || a.bytes == std::string(4, '\0'))) return true;
  if (a.v6() && (a.bytes == std::string(16, '\0') || a.bytes == std::string(15, '\0') + '\1')) return true;
  ifaddrs* list = nullptr;
  // Without the interface list, an address that is not loopback or unspecified counts as another
  // machine's.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && a.v4()) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // sin_addr is in network byte order, so its four raw bytes compare directly with the parsed
      // address, without conversion.
      found = std::string(reinterpret_cast<const char*>(&sa->sin_addr), 4) == a.bytes;
    } else if (i->ifa_addr->sa_family == AF_INET6 && a.v6()) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      found = std::string(reinterpret_cast<const char*>(&sa->sin6_addr), 16) == a.bytes;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// What a MySQL host stands for: its name and its addresses, every address
// of this machine as one key. Two hosts sharing a key are one server.
std::set<std::string> HostKeys(std::string_view host_in) {
  std::string host = ToLowerASCII(Trim(host_in));
  // "[::1]" becomes "::1". The length test keeps a lone "[" from being taken for both brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string kThisHost = "\n";  // no name or address reads like it
  if (host.empty() || host == "localhost") return {kThisHost};  // blank is 127.0.0.1
  // The name itself stays a key, so two equal spellings match even when the lookup yields no
  // address.
  std::set<std::string> keys = {host};
  for (const IPAddr& a : http::ResolveHostAll(host)) keys.insert(ThisHostAddress(a) ? kThisHost : CanonicalIPText(a));
  return keys;
}

// Makes equal ports compare equal as text: blank and "03306" both give "3306". Text that is not a
// number is kept as it is.
std::string PortKey(std::string_view port) {
  std::string p = Trim(port);
  if (p.empty()) return "3306";
  auto n = ParseInt64(p);
  return n ? std::to_string(*n) : p;
}

// A path as the file system resolves it: links and "." or ".." followed
// as far as the path exists.
std::string ResolvedPath(const std::string& p) {
  char buf[PATH_MAX];
  // realpath succeeds only if the whole path exists, so a target file not created yet falls
  // through to its directory.
  if (::realpath(p.c_str(), buf)) return buf;
  std::string dir = path::Dir(p);
  // If data is a link to /srv/data, a missing data/new.db resolves to /srv/data/new.db. Comparing
  // dir with p stops a path that is its own parent from being joined to itself.
  if (dir != p && ::realpath(dir.empty() ? "." : dir.c_str(), buf)) return path::Join(buf, path::Base(p));
  return path::Abs(p);
}

bool SameSQLiteFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // Device and inode together identify a file, so hard links and symbolic links to one database
  // are recognised under different names. If either file is missing, the resolved paths are
  // compared instead.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return ResolvedPath(a) == ResolvedPath(b);
}

}  // namespace

bool migrateTargetIsLive(std::string_view target_type, const SQLiteToMySQLParams& p, std::string_view sqlite_path,
                         const Config& cfg) {
  DatabaseConfig live = cfg.database;
  NormalizeDatabaseConfig(live);
  // A target of the engine the site is not running on cannot be the live database, whatever its
  // path or host.
  if (live.ActiveDatabaseType() != target_type) return false;
  if (target_type != "mysql") {
    std::string live_path = Trim(live.sqlite3.database), target = Trim(sqlite_path);
    if (live_path.empty()) live_path = DefaultSQLitePath();
    // A blank target stands for the live path and therefore counts as live.
    return SameSQLiteFile(live_path, target.empty() ? live_path : target);
  }
  const MySQLDBConfig& m = live.mysql;
  // Some MySQL servers ignore case in database names, so names differing only in case are taken as
  // one and the target is refused.
  if (ToLowerASCII(Trim(m.database)) != ToLowerASCII(Trim(p.Database))) return false;
  if (PortKey(m.port) != PortKey(p.Port)) return false;
  // Left for last because it may resolve names. One common key is enough: "localhost" and a name
  // resolving to an address of this machine share the key for this host.
  std::set<std::string> a = HostKeys(m.host), b = HostKeys(p.Host);
  return std::any_of(a.begin(), a.end(), [&](const std::string& k) { return b.count(k) > 0; });
}

std::string migrateErrorText(std::string_view lang, const Error& err) {
  // The error is recognised by its text, so SaveMigrateConnect must return kMigrateTargetIsLive
  // unwrapped for the translation to be found.
  if (err.message() == kMigrateTargetIsLive) return TLang(lang, "admin.db_migrate_target_is_live");
  return err.message();
}

// ---- Form values ----

bool validMigratePrefix(std::string_view prefix) { return prefix.empty() || ValidTablePrefix(prefix); }

const std::vector<std::string>& migrateCharsets() {
  static const std::vector<std::string> list = {"utf8mb4"};
  return list;
}

// SaveMigrateConnect also demands that a collation begin with the charset and "_", so a charset
// added to migrateCharsets needs collations of its own here.
const std::vector<std::string>& migrateCollations() {
  static const std::vector<std::string> list = {"utf8mb4_unicode_ci",  "utf8mb4_general_ci",    "utf8mb4_bin",
                                                "utf8mb4_unicode_520_ci", "utf8mb4_0900_ai_ci", "utf8mb4_uca1400_ai_ci"};
  return list;
}

Error checkMigrateSQLitePath(std::string_view path_in, std::string_view configured) {
  std::string p = Trim(path_in);
  // The configured path is accepted wherever it lies, even outside data. A blank one passes
  // because the caller then puts the configured path in its place.
  if (p.empty() || p == Trim(configured)) return Error();
  std::string clean = path::Clean(p);
  // Tested on the cleaned path: "./data/x.db" becomes "data/x.db" and passes, while "data/../x.db"
  // becomes "x.db" and fails. Any ".." still left refuses the path, even inside a file name.
  bool under_data = !path::IsAbs(p) && StartsWith(clean, "data/") && !Contains(clean, "..");
  // A file called just ".db" has the right ending but no name, so it is refused separately.
  if (!under_data || !EndsWith(clean, ".db") || path::Base(clean) == ".db") {
    return Error("sqlite path must be a .db file under ./data");
  }
  return Error();
}

std::string FormatSyncBlockReason(std::string_view lang, std::string_view reason_in) {
  std::string reason = Trim(reason_in);
  struct Kind {
    const char* prefix;
    const char* key;
  };
  for (const Kind& k : {Kind{"sqlite_check_failed:", "admin.db_sync_block_sqlite"},
                        Kind{"mysql_check_failed:", "admin.db_sync_block_mysql"}}) {
    if (!StartsWith(reason, k.prefix)) continue;
    std::string format = TLang(lang, k.key);
    // What follows the colon is the detail: "sqlite_check_failed: locked" leaves " locked", with
    // its leading space.
    std::string rest = reason.substr(std::string_view(k.prefix).size());
    size_t at = format.find("%s");
    // Plain replacement of the first "%s", so percent signs in the detail stay literal. A
    // translation without the mark is shown without the detail.
    return at == std::string::npos ? format : format.replace(at, 2, rest);
  }
  return reason;
}

// ---- Endpoints ----

std::string migrateSourcePrefix(const DBMigrateSession& s) {
  std::string p = Trim(s.Params.Prefix);
  return p.empty() ? "lm_" : p;
}

// The target takes the site's configured prefix while the source keeps the session's, so the two
// may differ and tables are renamed on the way.
std::string migrateTargetPrefix(const Config& cfg) {
  DatabaseConfig d = cfg.database;
  NormalizeDatabaseConfig(d);
  return d.prefix;
}

std::optional<std::string> configuredMySQLPassword(const Config& cfg, std::string_view host_in,
                                                   std::string_view port_in, std::string_view user) {
  DatabaseConfig d = cfg.database;
  NormalizeDatabaseConfig(d);
  std::string host = Trim(host_in), port = Trim(port_in);
  if (host.empty()) host = "127.0.0.1";
  if (port.empty()) port = "3306";
  const MySQLDBConfig& m = d.mysql;
  if (host != Trim(m.host) || port != Trim(m.port) || Trim(user) != Trim(m.user)) return std::nullopt;
  return m.password;
}

std::optional<std::string> migrateMySQLPassword(const SQLiteToMySQLParams& p, const Config& cfg) {
  // The password typed at the connect step wins over the configured one for the same endpoint, as
  // it may be newer or not in the config at all.
  if (auto typed = heldMigrateMySQLPassword(p.Host, p.Port, p.User)) return typed;
  return configuredMySQLPassword(cfg, p.Host, p.Port, p.User);
}

Result<std::string> migrateMySQLPasswordOrError(const SQLiteToMySQLParams& p, const Config& cfg) {
  if (auto pw = migrateMySQLPassword(p, cfg)) return *pw;
  return Error("the MySQL password of " + Trim(p.User) + "@" + Trim(p.Host) + ":" + Trim(p.Port) +
               " is kept only by the process it was typed in: connect again");
}

std::string migrateTargetType(const DBMigrateSession& s) { return s.FromMySQL() ? "sqlite3" : "mysql"; }

// The prefix is a parameter because the same server is opened as source, as target and, for the
// schema reference, under a scratch prefix.
Result<DatabasePtr> openMigrateMySQL(const DBMigrateSession& s, const Config& cfg, std::string_view prefix) {
  const SQLiteToMySQLParams& p = s.Params;
  auto password = migrateMySQLPasswordOrError(p, cfg);
  if (password.err) return password.err;
  return OpenMySQLEndpoint(prefix, p.Host, p.Port, p.User, password.value, p.Database, p.Charset, p.Collation, 10, 5);
}

Config migrateProbeConfig(const Config& cfg, std::string_view sqlite_path, const SQLiteToMySQLParams& p,
                          std::string_view password) {
  // Works on a copy, so probing the form's endpoints leaves the live configuration as it was.
  Config c = cfg;
  NormalizeDatabaseConfig(c.database);
  // Readiness is a question about the source, asked under its prefix.
  if (!Trim(p.Prefix).empty()) c.database.prefix = Trim(p.Prefix);
  c.database.sqlite3.database = std::string(sqlite_path);
  MySQLDBConfig& m = c.database.mysql;
  m.host = p.Host;
  m.port = p.Port;
  m.user = p.User;
  m.password = std::string(password);
  m.database = p.Database;
  m.charset = p.Charset;
  m.collation = p.Collation;
  m.max_open_conns = 10;
  m.max_idle_conns = 5;
  return c;
}

Error MigrateEndpoints::Open(const DBMigrateSession& s, const Config& cfg) {
  const std::string source_prefix = migrateSourcePrefix(s), target_prefix = migrateTargetPrefix(cfg);
  const bool from_mysql = s.FromMySQL();
  // The prefixes cross with the direction: from MySQL, the SQLite file is the target and gets the
  // target prefix, while MySQL gets the source prefix.
  auto lite = OpenSQLiteAt(from_mysql ? target_prefix : source_prefix, s.SqlitePath);
  if (lite.err) return lite.err;
  sqlite = lite.value;
  auto my = openMigrateMySQL(s, cfg, from_mysql ? source_prefix : target_prefix);
  if (my.err) return my.err;
  // source and target are set only once both engines are open. If MySQL fails, sqlite is already
  // set, and Close handles such a half-opened pair.
  mysql = my.value;
  source = from_mysql ? mysql : sqlite;
  target = from_mysql ? sqlite : mysql;
  return Error();
}

void MigrateEndpoints::Close() {
  // source and target are second names for the two handles, so they are dropped first and each
  // database is closed once, through sqlite and mysql. A repeated call finds null handles and does
  // nothing.
  source.reset();
  target.reset();
  for (DatabasePtr* h : {&sqlite, &mysql}) {
    if (*h) (void)(*h)->Close();
    h->reset();
  }
}

// The handle returned is the caller's to close.
Result<DatabasePtr> OpenMigrateSourceDB(const DBMigrateSession* s) {
  if (!s) return Error("no migration session");
  ConfigPtr cfg = GetConfig();
  if (s->FromMySQL()) {
    // The configuration is required for MySQL because the password may have to come from it; a
    // SQLite source can do without it if the session names a path.
    if (!cfg) return Error("config not loaded");
    Config c = *cfg;
    NormalizeDatabaseConfig(c.database);
    return openMigrateMySQL(*s, c, migrateSourcePrefix(*s));
  }
  std::string path = Trim(s->SqlitePath);
  if (path.empty() && cfg) path = ConfiguredSQLitePath(*cfg);
  if (path.empty()) return Error("sqlite source path missing");
  // Opening a missing file would create it; a source is never made up.
  if (!fs::IsFile(path)) return Error("sqlite source missing: " + path);
  return OpenSQLiteAt(migrateSourcePrefix(*s), path);
}

// Logs the failure and keeps the cause's kind, so callers can still tell errors apart after the
// context is added.
Error migrateStatementError(std::string_view context, const Error& cause) {
  Logf("[migrate] {}: {}", context, cause.message());
  return Error(std::string(context) + ": " + cause.message(), cause.kind());
}

// ---- Connect ----

Result<DBMigrateSession> SaveMigrateConnect(std::string_view sqlite_path, std::string_view direction_in,
                                            SQLiteToMySQLParams p) {
  // Held until the new session is saved: no step starts meanwhile.
  std::unique_lock step(migrateStepMutex(), std::try_to_lock);
  // A running step makes this fail at once instead of waiting for it.
  if (!step.owns_lock()) return Error(kMigrationRunning);
  ConfigPtr live = GetConfig();
  if (!live) return Error("config not loaded");
  Config cfg = *live;
  NormalizeDatabaseConfig(cfg.database);
  if (IsReindexJobRunning()) return Error("reindex job is running; wait until it finishes");
  const std::string direction = NormalizeMigrateDirection(direction_in);
  const bool from_mysql = direction == kMySQLToSQLite;

  const std::string configured_path = ConfiguredSQLitePath(cfg);
  // Checked before the blank path is filled in, while it can still be told from a typed one.
  if (Error err = checkMigrateSQLitePath(sqlite_path, configured_path)) return err;
  std::string path = Trim(sqlite_path);
  if (path.empty()) path = configured_path;

  if (Trim(p.Database).empty()) return Error("mysql database name required");
  if (Trim(p.User).empty()) return Error("mysql user required");
  auto fill = [](std::string& field, const std::string& dflt) {
    field = Trim(field);
    if (field.empty()) field = dflt;
  };
  fill(p.Host, "127.0.0.1");
  fill(p.Port, "3306");
  fill(p.Prefix, cfg.database.prefix);
  fill(p.Charset, "utf8mb4");
  fill(p.Collation, "utf8mb4_unicode_ci");
  p.Database = Trim(p.Database);
  // Set whatever the caller passed: a migration replaces the target's rows.
  p.Overwrite = true;
  // These reach statements (table names, SET NAMES, CREATE DATABASE).
  if (!validMigratePrefix(p.Prefix)) return Error("invalid table prefix (letters, digits and _ only, at most 32)");
  if (!Listed(migrateCharsets(), p.Charset)) return Error("unsupported charset \"" + p.Charset + "\"");
  if (!Listed(migrateCollations(), p.Collation) || !StartsWith(p.Collation, p.Charset + "_")) {
    return Error("unsupported collation \"" + p.Collation + "\"");
  }
  // Only tests the name; p.Database keeps what was typed, trimmed.
  if (auto name = sanitizeMySQLDatabaseName(p.Database); name.err) return name.err;
  // Before anything is opened: preparing the live database empties the site.
  if (migrateTargetIsLive(from_mysql ? "sqlite3" : "mysql", p, path, cfg)) return Error(kMigrateTargetIsLive);

  // The typed password is passed directly because it is not held for later steps until the session
  // is saved.
  const Config probe_cfg = migrateProbeConfig(cfg, path, p, p.Password);
  DualDBHealth health = ProbeDualDBHealth(&probe_cfg);
  if (from_mysql) {
    if (!health.mysql.ok) return Error("mysql source probe failed: " + health.mysql.message);
    if (!health.mysql.ready) return Error("mysql source data incomplete: " + health.mysql.ready_message);
    if (!health.sqlite3.ok) {
      // A failed SQLite probe is no refusal in this direction: opening creates a missing file, and
      // an error here shows the path cannot be used before any step runs.
      auto made = OpenSQLiteAt(migrateTargetPrefix(cfg), path);
      if (made.err) return Error::Wrap("create sqlite target", made.err);
      (void)made.value->Close();
    }
  } else {
    if (!health.can_sync) return Error(health.sync_block_reason);
    if (!health.sqlite3.ready) return Error("sqlite source data incomplete: " + health.sqlite3.ready_message);
  }

  // The live engine's block changes only at the switch: a restart before it
  // must open the database the site runs on, not the target being emptied.
  const std::string live_type = cfg.database.ActiveDatabaseType();
  // When the site runs on MySQL its block is left alone, so a different server's password is then
  // known only to this process.
  if (live_type != "mysql") {
    if (Error err = ApplyMySQLEndpointToConfig("", p.Host, p.Port, p.User, p.Password, p.Database, p.Charset,
                                               p.Collation, 10, 5)) {
      return Error::Wrap("save mysql config", err);
    }
  }
  if (live_type != "sqlite3") {
    Error saved = UpdateConfig([&](Config& c) {
      NormalizeDatabaseConfig(c.database);
      c.database.sqlite3.database = path;
      return Error();
    });
    // Logged and not returned, as the session carries the path itself and later steps open that.
    if (saved) Logf("[migrate] save sqlite path: {}", saved.message());
  }

  DBMigrateSession s;
  s.Direction = direction;
  s.Params = p;
  // Cleared in the session's copy so the password is not saved with it; p still has it for the
  // hold below.
  s.Params.Password.clear();
  s.SqlitePath = path;
  // Starting from a new list discards the progress of an earlier session, so the following steps
  // must run again.
  s.Completed = {"connect"};
  s.LastStep = "connect";
  s.LastMessage = from_mysql ? "mysql → sqlite3 probe ok; endpoints saved (sqlite target will be overwritten)"
                             : "sqlite3 → mysql probe ok; mysql endpoint saved";
  if (Error err = SaveDBMigrateSession(&s)) return err;
  // Held only after the save succeeded, so a failed save leaves no password behind for a session
  // that was not stored.
  holdMigrateMySQLPassword(p);
  return s;
}

}  // namespace lm
