// The install wizard's database choice: saving it into config.json, the
// connection test and the early schema import.
#include <mutex>

#include "config/config.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "setup/handlers.h"
#include "setup/install.h"
#include "store/db.h"
#include "store/schema.h"

namespace lm {

namespace {

// Carries the wizard's database choice from request to config.json, tests it with a real
// connection and imports the schema. Check and import take the install mutex before asking whether
// the program is installed, so one request finishes its save or import before the next looks. A
// posted check saves first and probes afterwards, so the choice stays in config.json even when the
// connection fails. The import reads config.json afresh and takes no choice from its request, so
// the file must exist by then. Failures past the method test are answered with status 200 and
// success false.
constexpr const char* kInvalidArgument = "invalid argument";

// A substring test, so "application/json; charset=utf-8" counts as JSON too; other types are read
// as form fields.
bool WantsJSON(const http::Request& r) { return Contains(ToLowerASCII(r.header.Get("Content-Type")), "application/json"); }

// A blank value means "keep what is there": with host "  " the stored host survives, while " db1 "
// is stored as "db1".
void SetIfPresent(std::string& field, std::string_view value) {
  std::string t = Trim(value);
  if (!t.empty()) field = t;
}

Json Failure(std::string_view message, std::string_view error) {
  Json v = Json::object();
  v["success"] = false;
  v["message"] = std::string(message);
  v["error"] = std::string(error);
  return v;
}

}  // namespace

// The kind of error is recognized by its exact message, so wrapping or rewording it on the way up
// would make this return false. Errors from SaveConfig are meant to fall outside it.
bool IsInvalidDatabaseChoice(const Error& err) { return err && err.message() == kInvalidArgument; }

// Updates cfg in memory and then writes it out; an unknown kind returns before either happens. The
// kind is trimmed and lowercased, so " MySQL " selects mysql. If saving fails, cfg already holds
// the new choice, so callers should drop it.
Error applyInstallDatabaseChoiceJSON(Config* cfg, std::string_view kind, std::string_view host,
                                     std::string_view port, std::string_view user, std::string_view password,
                                     std::string_view database) {
  if (!cfg) return Error(kInvalidArgument);
  std::string k = ToLowerASCII(Trim(kind));
  if (k == "mysql") {
    cfg->database.type = "mysql";
    MySQLDBConfig& m = cfg->database.mysql;
    SetIfPresent(m.host, host);
    SetIfPresent(m.port, port);
    SetIfPresent(m.user, user);
    // Spaces can be part of a password, so " pw " is stored untrimmed. A password of nothing but
    // blanks counts as not given and keeps the stored one.
    if (!Trim(password).empty()) m.password = std::string(password);
    SetIfPresent(m.database, database);
  } else if (k == "sqlite" || k == "sqlite3") {
    // The MySQL arguments are ignored here, and the stored MySQL settings stay for a later switch
    // back.
    cfg->database.type = "sqlite3";
  } else {
    return Error(kInvalidArgument);
  }
  NormalizeDatabaseConfig(cfg->database);
  return SaveConfig(*cfg);
}

Error applyInstallDatabaseChoice(Config* cfg, const http::Request& r) {
  return applyInstallDatabaseChoiceJSON(cfg, r.FormValue("database_type"), r.FormValue("mysql_host"),
                                        r.FormValue("mysql_port"), r.FormValue("mysql_user"),
                                        r.FormValue("mysql_password"), r.FormValue("mysql_database"));
}

// Makes the parent directory of the SQLite file, since SQLite creates a missing file but not its
// directory. For "data/site.db" that is "data"; a path without a directory part needs nothing, nor
// does MySQL. It also normalizes cfg->database in place, which callers see through the pointer.
Error ensureInstallDataDir(Config* cfg) {
  if (!cfg) return Error(kInvalidArgument);
  NormalizeDatabaseConfig(cfg->database);
  if (cfg->database.ActiveDatabaseType() != "sqlite3") return Error();
  std::string dir = path::Dir(Trim(cfg->database.sqlite3.database));
  if (dir.empty() || dir == ".") return Error();
  return fs::MkdirAll(dir, 0755);
}

Error probeInstallDatabase(Config* cfg) {
  if (Error err = ensureInstallDataDir(cfg)) return err;
  auto db = InitDB(*cfg);
  if (!db.ok()) return db.err;
  // The query makes the database answer a statement, which proves more than having a handle.
  auto one = db.value->GetOnePrepared("SELECT 1");
  return one.err;
}

std::pair<std::string, std::string> installDatabaseLabel(const Config& cfg) {
  if (cfg.database.ActiveDatabaseType() == "mysql") return {"MySQL", cfg.database.mysql.database};
  return {"SQLite", Trim(cfg.database.sqlite3.database)};
}

// True means the reply has already been written and the caller must return at once.
bool rejectInstallMutationIfInstalled(http::Response& w) {
  if (!IsInstalled()) return false;
  jsonResponse(w, false, "already installed");
  return true;
}

void HandleInstallDatabaseOptions(http::Response& w, const http::Request& r) {
  if (r.method != "GET") return writeErr(w, 405, "GET only");
  // Once installed, the saved endpoint (host, user, database) is nobody's
  // business without a sign-in.
  if (rejectInstallMutationIfInstalled(w)) return;
  auto loaded = LoadConfig("config.json");
  Json v = Json::object();
  v["success"] = true;
  // A missing or unreadable config is no error for this form: it gets the sqlite3 default and no
  // "mysql" object.
  if (!loaded.ok() || !loaded.value) {
    v["database_type"] = "sqlite3";
    return writeJSON(w, 200, v);
  }
  DatabaseConfig db = loaded.value->database;
  NormalizeDatabaseConfig(db);
  v["database_type"] = db.ActiveDatabaseType();
  Json m = Json::object();
  m["host"] = db.mysql.host;
  m["port"] = db.mysql.port;
  m["user"] = db.mysql.user;
  m["database"] = db.mysql.database;
  // The page learns whether a password is stored, never the password itself.
  m["has_password"] = !Trim(db.mysql.password).empty();
  v["mysql"] = m;
  writeJSON(w, 200, v);
}

void HandleInstallCheckConfig(http::Response& w, const http::Request& r) {
  if (r.method != "GET" && r.method != "POST") return writeErr(w, 405, "GET or POST");
  std::lock_guard install(InstallMutex());
  if (rejectInstallMutationIfInstalled(w)) return;
  auto loaded = LoadConfig("config.json");
  Config cfg;
  if (loaded.ok() && loaded.value) {
    cfg = *loaded.value;
  } else if (r.method == "POST" && loaded.err.Is(Error::kNotFound)) {
    // A fresh directory has no config.json yet: the choice starts from the
    // built-in defaults and creates it.
    cfg = DefaultConfig();
  } else {
    Json v = Failure("Failed to read config file", loaded.err ? loaded.err.message() : "");
    v["config_missing"] = true;
    return writeJSON(w, 200, v);
  }

  if (r.method == "POST") {
    Error err;
    if (!WantsJSON(r)) {
      err = applyInstallDatabaseChoice(&cfg, r);
    } else {
      auto body = json::Parse(r.body);
      if (!body.ok()) {
        err = body.err;
      } else if (!body.value.is_object()) {
        err = Error("json: the body is not an object");
      } else {
        const Json& b = body.value;
        // An absent key reads as empty, which keeps the stored setting; an absent database_type is
        // refused as an invalid argument.
        auto str = [&b](const char* key) {
          const Json* v = json::Find(b, key);
          return v ? json::AsString(*v) : std::string();
        };
        err = applyInstallDatabaseChoiceJSON(&cfg, str("database_type"), str("host"), str("port"), str("user"),
                                             str("password"), str("database"));
      }
    }
    if (err) return writeJSON(w, 200, Failure("Failed to save database choice", err.message()));
  }

  // A GET comes straight here and tests the stored settings without saving anything.
  if (Error err = probeInstallDatabase(&cfg)) return writeJSON(w, 200, Failure("Database connection failed", err.message()));
  auto [label, name] = installDatabaseLabel(cfg);
  Json v = Json::object();
  v["success"] = true;
  v["message"] = "Database configuration OK, connection successful";
  v["database_type"] = label;
  v["database_name"] = name;
  writeJSON(w, 200, v);
}

void HandleInstallImportDatabase(http::Response& w, const http::Request& r) {
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  std::lock_guard install(InstallMutex());
  if (rejectInstallMutationIfInstalled(w)) return;
  auto fail = [&w](std::string_view message, const Error& err, Json records) {
    Json v = Failure(message, err.message());
    v["sql_records"] = std::move(records);
    writeJSON(w, 200, v);
  };
  auto loaded = LoadConfig("config.json");
  if (!loaded.ok() || !loaded.value)
    return fail("Failed to read config file. Please configure config.json first.",
                loaded.err ? loaded.err : Error("config not loaded"), Json::array());
  Config cfg = *loaded.value;
  // The probe has to come before InitDB because it creates the SQLite directory. It also
  // normalizes cfg.database, so the type handed to the schema import below is the normalized one.
  if (Error err = probeInstallDatabase(&cfg)) return fail("Database connection failed", err, Json::array());
  auto db = InitDB(cfg);
  if (!db.ok()) return fail("Database connection failed", db.err, Json::array());
  if (Error err = ApplyInstallSchema(db.value, cfg.database.type))
    return fail("Database schema import failed, installation aborted", err, Json::array({"✗ " + err.message()}));
  (void)EnsureSchema(db.value);
  Json v = Json::object();
  v["success"] = true;
  v["message"] = "Database schema imported successfully";
  v["sql_records"] = Json::array({"✓ applied install/" + SchemaSQLFile(cfg.database.type)});
  writeJSON(w, 200, v);
}

}  // namespace lm
