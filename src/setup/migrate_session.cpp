// The migration session: the wizard's memory between requests, one JSON
// file behind one process-wide lock.
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "setup/migrate.h"

namespace lm {

namespace {

// Turns a migration session into JSON text and back, and keeps the MySQL password apart from it,
// in process memory. A load reads the file and passes it through Decode; a save stamps the time
// and writes what ToJson builds. The Unlocked functions expect the caller to hold g_session_mu,
// while the other load, save and clear functions lock it themselves and would deadlock a thread
// that already has it. RunMigrateStep and switchActiveDatabaseBetweenSteps take g_step_mu before
// g_session_mu, and new code needing both must keep that order.
std::mutex g_session_mu;
std::mutex g_step_mu;

// The MySQL password typed at the last connect and the endpoint it belongs
// to. Only in memory: neither the session file nor a block of config.json
// that the site runs on takes it before the switch.
struct HeldPassword {
  std::mutex mu;  // guards the members below
  bool set = false;
  std::string host, port, user, password;
};
HeldPassword& Held() {
  // Built on first use and kept until the process ends. Callers get a bare reference, so they must
  // lock its mu before touching anything else in it.
  static HeldPassword h;
  return h;
}

Json ParamsJson(const SQLiteToMySQLParams& p) {
  Json j = Json::object();
  j["host"] = p.Host;
  j["port"] = p.Port;
  j["user"] = p.User;
  j["password"] = "";  // never stored
  j["database"] = p.Database;
  j["prefix"] = p.Prefix;
  j["charset"] = p.Charset;
  j["collation"] = p.Collation;
  j["overwrite"] = p.Overwrite;
  return j;
}

// Members of the wrong type are decode errors, as absent ones stay empty.
Error DecodeParams(const Json& j, SQLiteToMySQLParams* p) {
  // The first failure stops the chain, so err describes the first bad member and p may be half
  // filled. A password member in the file is not read at all.
  Error err;
  json::GetString(j, "host", &p->Host, &err);
  if (!err) json::GetString(j, "port", &p->Port, &err);
  if (!err) json::GetString(j, "user", &p->User, &err);
  if (!err) json::GetString(j, "database", &p->Database, &err);
  if (!err) json::GetString(j, "prefix", &p->Prefix, &err);
  if (!err) json::GetString(j, "charset", &p->Charset, &err);
  if (!err) json::GetString(j, "collation", &p->Collation, &err);
  if (!err) json::GetBool(j, "overwrite", &p->Overwrite, &err);
  return err;
}

Result<DBMigrateSession> Decode(const std::string& text) {
  auto doc = json::Parse(text);
  if (doc.err) return doc.err;
  const Json& j = doc.value;
  if (!j.is_object()) return Error("decode migration session: not an object");
  DBMigrateSession s;
  // Emptied so that a default carried by the type cannot pass for a value read from the file; the
  // fallback is applied at the end.
  s.Direction.clear();
  Error err;
  json::GetString(j, "direction", &s.Direction, &err);
  // Absent or null params leave the defaults standing; any other non-object rejects the whole
  // session.
  if (const Json* p = json::Find(j, "params"); !err && p && !p->is_null()) {
    if (!p->is_object()) return Error("decode migration session: params is not an object");
    err = DecodeParams(*p, &s.Params);
  }
  if (!err) json::GetString(j, "sqlite_path", &s.SqlitePath, &err);
  if (!err) json::GetStringList(j, "completed", &s.Completed, &err);
  if (!err) json::GetString(j, "last_step", &s.LastStep, &err);
  if (!err) json::GetString(j, "last_message", &s.LastMessage, &err);
  if (!err) json::GetString(j, "last_error", &s.LastError, &err);
  if (!err) json::GetInt(j, "last_rows", &s.LastRows, &err);
  if (!err) json::GetInt(j, "total_rows", &s.TotalRows, &err);
  if (const Json* m = json::Find(j, "step_results"); !err && m && !m->is_null()) {
    if (!m->is_object()) return Error("decode migration session: step_results is not an object");
    for (auto it = m->begin(); it != m->end(); ++it) {
      // Only JSON integers count: 12 is taken, while 12.0 or "12" fails the whole decode with the
      // step's key in the error.
      if (!it.value().is_number_integer()) return Error("decode migration session: step_results." + it.key());
      s.StepResults[it.key()] = it.value().get<int64_t>();
    }
  }
  if (!err) json::GetBool(j, "config_updated", &s.ConfigUpdated, &err);
  if (!err) json::GetInt(j, "updated_at", &s.UpdatedAt, &err);
  if (err) return err;
  if (s.Direction.empty()) s.Direction = kSQLiteToMySQL;
  s.Params.Password.clear();
  return s;
}

}  // namespace

// Never fails: everything that does not trim and lower-case to kMySQLToSQLite, empty or misspelt
// text included, becomes kSQLiteToMySQL.
std::string NormalizeMigrateDirection(std::string_view text) {
  return ToLowerASCII(Trim(text)) == kMySQLToSQLite ? kMySQLToSQLite : kSQLiteToMySQL;
}

bool DBMigrateSession::HasCompleted(std::string_view step) const {
  for (const std::string& s : Completed)
    if (s == step) return true;
  return false;
}

Json DBMigrateSession::ToJson() const {
  Json j = Json::object();
  j["direction"] = Direction;
  j["params"] = ParamsJson(Params);
  j["sqlite_path"] = SqlitePath;
  j["completed"] = Completed;
  j["last_step"] = LastStep;
  j["last_message"] = LastMessage;
  j["last_error"] = LastError;
  j["last_rows"] = LastRows;
  j["total_rows"] = TotalRows;
  Json results = Json::object();  // std::map: ascending keys
  for (const auto& [k, v] : StepResults) results[k] = v;
  j["step_results"] = std::move(results);
  j["config_updated"] = ConfigUpdated;
  j["updated_at"] = UpdatedAt;
  return j;
}

std::mutex& dbMigrateSessionMutex() { return g_session_mu; }
std::mutex& migrateStepMutex() { return g_step_mu; }

// Replaces whatever was held before, so one endpoint is remembered at a time. The password is the
// one value not trimmed, as spaces may belong to it.
void holdMigrateMySQLPassword(const SQLiteToMySQLParams& p) {
  HeldPassword& h = Held();
  std::lock_guard lock(h.mu);
  h.set = true;
  h.host = Trim(p.Host);
  h.port = Trim(p.Port);
  h.user = Trim(p.User);
  h.password = p.Password;
}

// Gives the password out only for the endpoint it was typed for. Host, port and user are compared
// as trimmed text: " db1 " matches a held "db1", but "DB1" does not. A held empty password comes
// back as an empty string, distinct from nullopt, which means that nothing fits.
std::optional<std::string> heldMigrateMySQLPassword(std::string_view host, std::string_view port,
                                                    std::string_view user) {
  HeldPassword& h = Held();
  std::lock_guard lock(h.mu);
  if (!h.set || h.host != Trim(host) || h.port != Trim(port) || h.user != Trim(user)) return std::nullopt;
  return h.password;
}

// Has three outcomes: an error, success with an empty optional when there is no session, and
// success with a session. Callers must check both levels before using the value.
Result<std::optional<DBMigrateSession>> loadDBMigrateSessionUnlocked() {
  if (!fs::Exists(kMigrateSessionFile)) return std::optional<DBMigrateSession>();
  auto text = fs::ReadFile(kMigrateSessionFile);
  if (text.err) {
    // The file may vanish between the existence check and the read; that also counts as having no
    // session.
    if (text.err.Is(Error::kNotFound)) return std::optional<DBMigrateSession>();
    return text.err;
  }
  auto s = Decode(text.value);
  if (s.err) return s.err;
  return std::optional<DBMigrateSession>(std::move(s.value));
}

// Waits while a migration step runs, since RunMigrateStep keeps this mutex to its end.
// RunningMigrateStep reports progress without it.
Result<std::optional<DBMigrateSession>> LoadDBMigrateSession() {
  std::lock_guard lock(g_session_mu);
  return loadDBMigrateSessionUnlocked();
}

Error saveDBMigrateSessionUnlocked(DBMigrateSession* s) {
  if (!s) return Error("nil session");
  // Changes the caller's object, and the new time stays there even if the write below fails.
  s->UpdatedAt = timeutil::NowUnix();
  if (Error err = fs::MkdirAll("./cache", 0755)) return err;
  // Atomic, so that a failed write never loses the session it replaces.
  return fs::WriteFileAtomic(kMigrateSessionFile, json::Indent(s->ToJson(), 2), 0600);
}

Error SaveDBMigrateSession(DBMigrateSession* s) {
  std::lock_guard lock(g_session_mu);
  return saveDBMigrateSessionUnlocked(s);
}

// Drops the file and the password together, so a later session cannot pick up an old password. The
// outcome of the removal is ignored, and the password is forgotten even when the file stays.
void ClearDBMigrateSession() {
  std::lock_guard lock(g_session_mu);
  (void)fs::Remove(kMigrateSessionFile);
  HeldPassword& h = Held();
  std::lock_guard held(h.mu);
  h.set = false;
  h.host.clear();
  h.port.clear();
  h.user.clear();
  h.password.clear();
}

}  // namespace lm
