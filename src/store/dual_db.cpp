/*
 * Probes the SQLite and MySQL endpoints and moves the live database from one to another. A probe
 * opens each endpoint with a temporary handle, counts administrators through CheckDBLoginReady and
 * closes it again. Both switch functions take g_switch_mu, normalise a copy of the live
 * configuration and hand it to SwitchLocked, which probes the target, saves the configuration,
 * closes the live database and opens the new one, in that order. Everything that can refuse a
 * switch comes before the close, and a failed open leads back to the previous settings.
 */
#include "store/dual_db.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/path.h"
#include "core/strings.h"
#include "store/schema.h"

namespace lm {

namespace {

std::mutex g_switch_mu;  // one SwitchActiveDatabase at a time

// Appends to h->message, so the caller has to set that first: "ok" becomes "ok; not switch-ready:
// ..." when no administrator is found. The ok flag is left alone, since an endpoint can open and
// still be unready.
void FillReadiness(const DatabasePtr& db, EndpointHealth* h) {
  DBLoginReadiness r = CheckDBLoginReady(db);
  h->ready = r.ready;
  h->admin_count = r.admin_count;
  h->ready_message = r.message;
  if (!r.ready) h->message += "; not switch-ready: " + r.message;
}

std::string StatError(const std::string& path, int err) {
  std::string text = std::strerror(err);
  // The cast to unsigned char is needed because tolower is undefined for negative char values. "No
  // such file or directory" thus reads "stat /x: no such file or directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "stat " + path + ": " + text;
}

}  // namespace

Json EndpointHealth::ToJson() const {
  Json j = Json::object();
  j["ok"] = ok;
  j["ready"] = ready;
  if (!ready_message.empty()) j["ready_message"] = ready_message;
  if (admin_count != 0) j["admin_count"] = admin_count;
  j["label"] = label;
  j["detail"] = detail;
  j["message"] = message;
  return j;
}

Json DualDBHealth::ToJson() const {
  Json j = Json::object();
  j["active"] = active;
  j["sqlite3"] = sqlite3.ToJson();
  j["mysql"] = mysql.ToJson();
  j["can_sync"] = can_sync;
  if (!sync_block_reason.empty()) j["sync_block_reason"] = sync_block_reason;
  j["mysql_configured"] = mysql_configured;
  return j;
}

DBLoginReadiness CheckDBLoginReady(const DatabasePtr& db) {
  if (!db) return {false, 0, "database is nil"};
  std::string t = db->Prefix() + "admins";
  // A NULL status counts as active.
  auto n = db->GetOnePrepared("SELECT COUNT(*) FROM " + t + " WHERE COALESCE(status,1) = 1");
  // A table without a status column makes the first query fail; the plain count then takes all its
  // rows as administrators.
  if (n.err) n = db->GetOnePrepared("SELECT COUNT(*) FROM " + t);
  if (n.err) {
    std::string low = ToLowerASCII(n.err.message());
    // The first wording is SQLite's and the second MySQL's. Matching them separates a database
    // still to be migrated from one that cannot be read.
    if (Contains(low, "no such table") || Contains(low, "doesn't exist")) {
      return {false, 0, "admins table missing — migrate data before switching"};
    }
    return {false, 0, "admins unreadable: " + n.err.message()};
  }
  int64_t count = n.value ? ToInt64(*n.value) : 0;
  if (count <= 0) return {false, 0, "no admin accounts — migrate data before switching"};
  return {true, count, std::to_string(count) + " admin(s)"};
}

Result<bool> MySQLDatabaseExists(std::string_view host, std::string_view port, std::string_view user,
                                 std::string_view password, std::string_view database, std::string_view charset,
                                 std::string_view collation) {
  // A name that does not pass is refused before any connection is made.
  auto name = sanitizeMySQLDatabaseName(database);
  if (name.err) return name.err;
  // information_schema exists on every server, so opening it creates nothing.
  auto h = OpenMySQLEndpoint("", host, port, user, password, "information_schema", charset, collation, 1, 1);
  if (h.err) return h.err;
  auto n = h.value->GetOnePrepared("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
                                   {name.value});
  (void)h.value->Close();
  // Looked at only after the close, so the temporary handle is released whether or not the query
  // worked.
  if (n.err) return n.err;
  return n.value && ToInt64(*n.value) > 0;
}

DualDBHealth ProbeDualDBHealth(const Config* cfg, ProbeMySQL mode) {
  DualDBHealth out;
  if (!cfg) {
    out.sync_block_reason = "config not loaded";
    out.sqlite3.message = "config not loaded";
    out.mysql.message = "config not loaded";
    return out;
  }
  // Normalising changes the block, so it is done on a copy and the caller's configuration stays as
  // it was.
  DatabaseConfig d = cfg->database;
  NormalizeDatabaseConfig(d);
  out.active = d.ActiveDatabaseType();
  out.mysql_configured = d.MySQLConfigured();

  // SQLite file.
  std::string path = Trim(d.sqlite3.database);
  out.sqlite3.detail = path;
  struct stat st;
  // Checked before opening, so a missing file or a directory gets its own message and never
  // reaches OpenSQLiteAt.
  if (::stat(path.c_str(), &st) != 0) {
    out.sqlite3.message = "sqlite file missing: " + StatError(path, errno);
    out.sqlite3.ready_message = "sqlite file missing";
  } else if (S_ISDIR(st.st_mode)) {
    out.sqlite3.message = out.sqlite3.ready_message = "sqlite path is a directory";
  } else {
    auto h = OpenSQLiteAt(d.prefix, path);
    if (h.err) {
      out.sqlite3.message = out.sqlite3.ready_message = h.err.message();
    } else {
      out.sqlite3.ok = true;
      out.sqlite3.message = "ok";
      FillReadiness(h.value, &out.sqlite3);
      h.value->Close();
    }
  }

  // MySQL endpoint.
  const MySQLDBConfig& m = d.mysql;
  out.mysql.detail = Trim(m.user) + "@" + Trim(m.host) + ":" + Trim(m.port) + "/" + Trim(m.database);
  if (!out.mysql_configured) {
    out.mysql.message = out.mysql.ready_message = "mysql not configured (user/database empty)";
  } else {
    // The value tells whether the database had to be created, which selects the "auto-created"
    // message below; the error tells that it cannot be used.
    Result<bool> created = false;
    if (mode == ProbeMySQL::kExistingOnly) {
      auto exists = MySQLDatabaseExists(m.host, m.port, m.user, m.password, m.database, m.charset, m.collation);
      // Absence is turned into an error here so that both modes share the one failure branch
      // below.
      if (!exists.err && !exists.value) exists.err = Error("mysql database " + Trim(m.database) + " does not exist yet");
      created.err = exists.err;
    } else {
      created = EnsureMySQLDatabaseExists(m.host, m.port, m.user, m.password, m.database, m.charset, m.collation,
                                          m.max_open_conns, m.max_idle_conns);
    }
    if (created.err) {
      out.mysql.message = out.mysql.ready_message = created.err.message();
    } else {
      auto h = OpenMySQLEndpoint(d.prefix, m.host, m.port, m.user, m.password, m.database, m.charset, m.collation,
                                 m.max_open_conns, m.max_idle_conns);
      if (h.err) {
        out.mysql.message = out.mysql.ready_message = h.err.message();
      } else {
        out.mysql.ok = true;
        out.mysql.message = created.value ? "ok (database auto-created)" : "ok";
        FillReadiness(h.value, &out.mysql);
        h.value->Close();
      }
    }
  }

  // Syncing needs both endpoints to open but not to be ready, because an empty target is what a
  // migration fills. When both fail, only the SQLite reason is reported.
  if (!out.sqlite3.ok) {
    out.sync_block_reason = "sqlite_check_failed:" + out.sqlite3.message;
  } else if (out.mysql.ok) {
    out.can_sync = true;
  } else {
    out.sync_block_reason = "mysql_check_failed:" + out.mysql.message;
  }
  return out;
}

namespace {

std::string CleanPath(std::string_view p) {
  std::string t = Trim(p);
  // A blank path stays empty and is not passed to Clean.
  return t.empty() ? t : path::Clean(t);
}

// Whether a and b name the same database of that type.
bool SameEndpoint(const DatabaseConfig& a, const DatabaseConfig& b, const std::string& type) {
  if (type != "mysql") return CleanPath(a.sqlite3.database) == CleanPath(b.sqlite3.database);
  const MySQLDBConfig &x = a.mysql, &y = b.mysql;
  return Trim(x.host) == Trim(y.host) && Trim(x.port) == Trim(y.port) && Trim(x.user) == Trim(y.user) &&
         x.password == y.password && Trim(x.database) == Trim(y.database) && Trim(x.charset) == Trim(y.charset) &&
         Trim(x.collation) == Trim(y.collation);
}

// The active type and the block of `side` taken from `from`.
void TakeEndpoint(DatabaseConfig& to, const DatabaseConfig& from, const std::string& side, const std::string& type) {
  // side and type are separate because a rollback needs them to differ: after a failed move from
  // sqlite3 to mysql, the old mysql block is put back while the type returns to sqlite3.
  to.type = type;
  if (side == "mysql") {
    to.mysql = from.mysql;
  } else {
    to.sqlite3 = from.sqlite3;
  }
}

// With the switch lock held; prev is the live record (normalised).
Error SwitchLocked(const Config& prev, DatabaseConfig next) {
  NormalizeDatabaseConfig(next);
  const std::string active = prev.database.ActiveDatabaseType();
  const std::string target = next.ActiveDatabaseType();
  if (target == "mysql" && !next.MySQLConfigured()) return Error("mysql endpoint not configured");
  // Already live: success without probing, saving or reopening.
  if (target == active && SameEndpoint(prev.database, next, target)) return Error();

  // The probe sees the previous settings with just the target's block replaced. Both endpoints are
  // checked, but only the target's result decides.
  Config probe = prev;
  TakeEndpoint(probe.database, next, target, target);
  DualDBHealth health = ProbeDualDBHealth(&probe);
  const EndpointHealth& side = target == "mysql" ? health.mysql : health.sqlite3;
  if (!side.ok) return Error(target + " probe failed: " + side.message);
  // The default probe mode may have just created an empty MySQL database; it has no admins table,
  // so the switch stops here with the live database still open.
  if (!side.ready) return Error(target + " data incomplete — cannot switch: " + side.ready_message);

  // One save: the type and the endpoint change together, so the file never
  // names the new engine with the old endpoint or the reverse.
  auto save = [&](const DatabaseConfig& from, const std::string& type) {
    return UpdateConfig([&](Config& c) {
      // Works on the configuration handed in by UpdateConfig rather than on prev, and overwrites
      // just the type and the target's block, leaving its other settings alone.
      NormalizeDatabaseConfig(c.database);
      TakeEndpoint(c.database, from, target, type);
      return Error();
    });
  };
  // A failed save returns before CloseDB, so the live database keeps running.
  if (Error err = save(next, target)) return err;
  (void)CloseDB();
  auto opened = InitDB(*GetConfig());
  if (opened.err) {
    (void)save(prev.database, active);
    (void)InitDB(prev);
    // The caller gets the error of the failed open; the results of the rollback steps are dropped.
    return opened.err;
  }
  EnsureSchema(opened.value);
  return Error();
}

}  // namespace

Error SwitchActiveDatabase(std::string_view target_in) {
  std::lock_guard lock(g_switch_mu);
  ConfigPtr live = GetConfig();
  if (!live) return Error("config not loaded");
  // A full copy, kept unchanged through the switch because the rollback saves and reopens from it.
  Config prev = *live;
  NormalizeDatabaseConfig(prev.database);

  std::string target = ToLowerASCII(Trim(target_in));
  if (target == "mysql") {
    if (!prev.database.MySQLConfigured()) return Error("mysql endpoint not configured");
  } else if (target == "sqlite" || target == "sqlite3") {
    // Both spellings become "sqlite3", the form compared with the active type below and stored in
    // the configuration.
    target = "sqlite3";
  } else {
    return Error("unsupported active type: " + target);
  }
  if (target == prev.database.ActiveDatabaseType()) return Error();
  // Only the type differs from prev, so both endpoint blocks stay as configured.
  DatabaseConfig next = prev.database;
  next.type = target;
  return SwitchLocked(prev, std::move(next));
}

Error SwitchActiveDatabaseTo(const DatabaseConfig& next) {
  std::lock_guard lock(g_switch_mu);
  ConfigPtr live = GetConfig();
  if (!live) return Error("config not loaded");
  Config prev = *live;
  NormalizeDatabaseConfig(prev.database);
  // There is no early return on an equal type here, since next may name another database of the
  // same engine; SwitchLocked compares the endpoints instead.
  return SwitchLocked(prev, next);
}

Error ApplyMySQLEndpointToConfig(std::string_view active_type, std::string_view host, std::string_view port,
                                 std::string_view user, std::string_view password, std::string_view database,
                                 std::string_view charset, std::string_view collation, int64_t max_open,
                                 int64_t max_idle) {
  return UpdateConfig([&](Config& next) {
    NormalizeDatabaseConfig(next.database);
    MySQLDBConfig& m = next.database.mysql;
    auto set = [](std::string& field, std::string_view v) {
      std::string t = Trim(v);
      if (!t.empty()) field = t;
    };
    set(m.host, host);
    set(m.port, port);
    set(m.user, user);
    // Does not go through set, which would trim the password and keep the old one when an empty
    // one is given.
    m.password = std::string(password);
    set(m.database, database);
    set(m.charset, charset);
    set(m.collation, collation);
    if (max_open > 0) m.max_open_conns = max_open;
    if (max_idle > 0) m.max_idle_conns = max_idle;
    set(next.database.type, active_type);
    return Error();
  });
}

}  // namespace lm
