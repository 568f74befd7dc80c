// The install API: a fresh working directory becomes an installed site in
// one request.
#include <atomic>
#include <ctime>
#include <mutex>

#include "admin/accounts.h"
#include "config/brand.h"
#include "config/config.h"
#include "config/config_codec.h"
#include "config/i18n.h"
#include "config/site_settings.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/password.h"
#include "core/strings.h"
#include "http/clientip.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "render/templates.h"
#include "setup/handlers.h"
#include "setup/install.h"
#include "store/db.h"
#include "store/migrations.h"
#include "store/roles.h"
#include "store/schema.h"

namespace lm {

namespace {

// Written as the last step of an install, so a run that stops earlier is not taken for an
// installed site.
constexpr const char* kInstallLockPath = "./cache/install.lock";

// Set while an install request runs: a second one is refused instead of
// racing it to the same files, tables and administrator.
std::atomic<bool> g_install_running{false};

// Clears the flag on every way out of the handler. It must be created only after the flag was won;
// a refused request holding one would clear the flag of the install still running.
struct RunningGuard {
  ~RunningGuard() { g_install_running.store(false); }
};

// Values are tested untrimmed, so a password made of blanks is kept as sent.
std::string FirstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values)
    if (!v.empty()) return v;
  return "";
}

std::string NewTokenSecret() { return "lm_" + crypto::RandomHex(24); }

// The host as written (the parser lower-cases it): the authority after
// "scheme://" without user information.
std::string RawHost(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  return std::string(at == std::string_view::npos ? rest : rest.substr(at + 1));
}

// The path as written, its escapes kept (an escaped "/" stays one), with
// what a URL cannot carry raw (a blank, a non-ASCII byte) escaped.
std::string EscapeStrayBytes(std::string_view raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would index outside the hex digits below. A blank
  // (0x20) becomes "%20", and "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : raw) {
    // "%" is among the kept characters, so an escape already present is not escaped twice.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string EscapedPath(const http::URL& u) {
  if (!u.raw_path.empty()) {
    auto decoded = http::Unescape(u.raw_path, false);
    // The raw form is used only while it still decodes to the parsed path: "/a%2Fb" decodes to
    // "/a/b" and is kept as written. Otherwise the path is escaped anew.
    if (decoded && *decoded == u.path) return EscapeStrayBytes(u.raw_path);
  }
  return http::EscapePath(u.path);
}

// The admins row of that user name is created, or, after an earlier install
// attempt that failed later on, given the new password.
Result<int64_t> UpsertInstallAdmin(const DatabasePtr& db, const std::string& username, const std::string& hash) {
  const std::string table = db->Prefix() + "admins";
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The table name is joined into the text because a placeholder can stand only for a value; the
  // user name and the hash are bound.
  auto existing = db->GetRowPrepared("SELECT id FROM " + table + " WHERE username = ?", {username});
  if (!existing.ok()) return existing.err;
  if (existing.value) {
    int64_t id = ToInt64(*existing.value, "id");
    // Status is set along with the password, so a row left with another status gets the same one
    // as a new row.
    auto updated = db->UpdatePrepared("UPDATE " + table + " SET password_hash = ?, status = 1, updated_at = ? WHERE id = ?",
                                      {hash, now, id});
    if (!updated.ok()) return updated.err;
    return id;
  }
  return db->InsertPrepared(
      "INSERT INTO " + table +
          " (username, password_hash, display_name, status, last_login_at, created_at, updated_at) VALUES (?, ?, '', 1, "
          "0, ?, ?)",
      {username, hash, now, now});
}

}  // namespace

std::mutex& InstallMutex() {
  // Constructed on first use, which C++ makes thread-safe and independent of the start-up order of
  // other globals.
  static std::mutex mu;
  return mu;
}

std::string installLockBody() { return GetProductName() + " (" + GetProductCode() + ") installed!\n"; }

InstallAdminFields readInstallAdminFields(const http::Request& r) {
  InstallAdminFields f;
  // A substring test, so "application/json; charset=utf-8" counts too.
  if (Contains(ToLowerASCII(r.header.Get("Content-Type")), "application/json")) {
    auto body = json::Parse(r.body);
    // A body that is not a JSON object falls through to the form fields below instead of failing
    // here.
    if (body.ok() && body.value.is_object()) {
      const Json& b = body.value;
      auto str = [&b](const char* key) {
        const Json* v = json::Find(b, key);
        return v ? json::AsString(*v) : std::string();
      };
      f.username = Trim(FirstNonEmpty({str("admin_username"), str("username")}));
      f.password = FirstNonEmpty({str("admin_password"), str("password")});
      f.email = Trim(FirstNonEmpty({str("admin_email"), str("email")}));
      f.site_name = Trim(str("site_name"));
      f.site_url = Trim(str("site_url"));
      return f;
    }
  }
  // The form prefers the short names, where JSON prefers the "admin_" ones; this matters when a
  // request sends both.
  f.username = Trim(FirstNonEmpty({r.FormValue("username"), r.FormValue("admin_username")}));
  f.password = FirstNonEmpty({r.FormValue("password"), r.FormValue("admin_password")});
  f.email = Trim(r.FormValue("admin_email"));
  f.site_name = Trim(r.FormValue("site_name"));
  f.site_url = Trim(r.FormValue("site_url"));
  return f;
}

std::string NormalizeInstallSiteURL(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return "";
  auto u = http::ParseURL(t);
  if (!u) return "";
  std::string scheme = ToLowerASCII(Trim(u->scheme));
  // Taken from the text rather than the parsed address, so the port and the letter case survive.
  std::string host = Trim(RawHost(t));
  if ((scheme != "http" && scheme != "https") || host.empty()) return "";
  std::string p = TrimRightChars(EscapedPath(*u), "/");
  return scheme + "://" + host + p + "/";
}

std::string ResolveInstallSiteURL(const http::Request& r, std::string_view text) {
  // An address that does not normalise is treated like a missing one and the request's own host is
  // tried.
  if (std::string u = NormalizeInstallSiteURL(text); !u.empty()) return u;
  // Never from Origin or Referer: the cross-origin gate trusts this
  // address for good, and those headers name whichever page sent the
  // request. Forwarding headers count only from a trusted proxy.
  std::string host = requestHost(r);
  if (!host.empty()) return NormalizeInstallSiteURL(requestScheme(r) + "://" + host + "/");
  return "";
}

// Turns the request into a saved configuration, a database with its schema and an administrator,
// and writes the marker last. A failure part-way leaves what was already written, and a later
// attempt builds on it.
void HandleInstallAPI(http::Response& w, const http::Request& r) {
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  // exchange sets the flag and returns its old value in one step, so of two simultaneous requests
  // only one sees false.
  if (g_install_running.exchange(true)) return writeErr(w, 400, "already installed");
  RunningGuard running;
  std::lock_guard install(InstallMutex());
  // Asked once the mutex is held, so the answer is still current after a wait for a
  // database-choice request.
  if (IsInstalled()) return writeErr(w, 400, "already installed");

  InstallAdminFields f = readInstallAdminFields(r);
  if (f.username.empty() || f.password.empty()) return writeErr(w, 400, "username and password required");
  // The first account's name follows the rule of every later one.
  if (std::string refused = adminUsernameRefusal(f.username); !refused.empty()) return writeErr(w, 400, refused);
  if (!f.email.empty() && f.email.find('@') == std::string::npos) return writeErr(w, 400, "invalid email");
  // Counts bytes, not characters: three two-byte letters already make 6.
  if (f.password.size() < 6) return writeErr(w, 400, "password must be at least 6 characters");

  Config cfg = DefaultConfig();
  if (auto existing = fs::ReadFile(ConfigFilePath()); existing.ok() && !Trim(existing.value).empty()) {
    // A file that does not decode leaves the defaults.
    if (auto parsed = json::Parse(existing.value); parsed.ok()) {
      // Decoding goes into a copy, so a failure half-way cannot leave a mix of file values and
      // defaults in cfg.
      Config decoded = cfg;
      if (!codec::DecodeConfig(parsed.value, decoded)) cfg = std::move(decoded);
    }
  }
  // A start before the install moves the site name and the other site
  // settings out of config.json into their own file: they are kept.
  if (Error err = LayStoredSiteSettings(cfg)) Logf("[install] stored site settings: {}", err.message());

  // A submitted name equal to the stock logo text counts as no name. An existing custom name then
  // stays, and a stock one is replaced by the brand's logo text.
  if (!f.site_name.empty() && !IsStockSiteLogo(f.site_name)) {
    cfg.app.name = f.site_name;
  } else if (IsStockSiteLogo(cfg.app.name)) {
    cfg.app.name = GetSiteLogoText();
  }
  if (IsStockSiteLogo(cfg.app.logo)) {
    cfg.app.logo = GetSiteLogoText();
    cfg.app.logo_type = "text";
  }

  cfg.admin.username = f.username;
  Logf("[install] admin.username={}", f.username);
  // When neither the form nor the request yields an address, the one already in the configuration
  // stays.
  if (std::string site = ResolveInstallSiteURL(r, f.site_url); !site.empty()) {
    cfg.admin.site_url = site;
    Logf("[install] site_url={}", site);
  }

  std::string locale = Trim(GetDefaultLocale());
  cfg.language.default_ = locale.empty() ? "en" : locale;
  cfg.language.path = "./language";
  cfg.document.root = NormalizeDocumentRoot(cfg.document.root);

  // A JSON request skips this and keeps the database settings already in cfg. For a form, naming
  // no database is accepted likewise; another error ends the install.
  if (!Contains(ToLowerASCII(r.header.Get("Content-Type")), "application/json")) {
    Error err = applyInstallDatabaseChoice(&cfg, r);
    if (err && !IsInvalidDatabaseChoice(err)) return writeErr(w, 400, "choose sqlite3 or mysql");
  }

  EnsureRuntimeDefaults(cfg);
  InitI18n(cfg.language.path, cfg.language.default_);
  // Set after the defaults are filled in, so each attempt saves a new secret over a stored one.
  cfg.token.secret = NewTokenSecret();

  (void)fs::MkdirAll("./data", 0755);
  (void)fs::MkdirAll("./cache", 0755);
  (void)fs::MkdirAll(NormalizeDocumentRoot(cfg.document.root), 0755);

  if (Error err = SaveConfig(cfg)) {
    return writeErr(w, 500,
                    "写入 config.json 的 admin.username 失败，安装未完成。请手动将 config.json 中 admin.username 改为「" +
                        f.username + "」后，方可登录后台。 Failed to write admin.username; install aborted. Manually set "
                        "config.json admin.username to \"" +
                        f.username + "\" before admin login. " + err.message());
  }
  if (Error err = SaveSiteSettings(cfg)) return writeErr(w, 500, "save site settings: " + err.message());
  // Reading the file back proves it loads before any table is created.
  if (auto loaded = LoadConfig("config.json"); !loaded.ok()) return writeErr(w, 500, loaded.err.message());

  auto db = InitDB(cfg);
  if (!db.ok()) return writeErr(w, 500, db.err.message());
  if (Error err = ApplyInstallSchema(db.value, cfg.database.type)) return writeErr(w, 500, "schema: " + err.message());
  (void)EnsureSchema(db.value);
  // Not fatal: the failure is logged and the install goes on.
  if (Error err = StampAllSchemaMigrations()) Logf("[install] stamp schema migrations: {}", err.message());

  auto hash = HashPassword(f.password);
  // The tables exist by now but the marker does not, so the user can retry with another password.
  if (!hash.ok()) return writeErr(w, 400, PasswordValidationMessage(http::Context(r).lang, hash.err));
  auto admin_id = UpsertInstallAdmin(db.value, f.username, hash.value);
  if (!admin_id.ok()) return writeErr(w, 500, "create admin: " + admin_id.err.message());

  EnsureRBACSchema(db.value);
  (void)BindAdminRoleByCode(db.value, admin_id.value, "super_admin");
  InitTemplatesOrLog("");

  // From here on the site counts as installed and further install requests are refused. It
  // precedes the restart, so the new process image finds the marker.
  if (Error err = fs::WriteFileAtomic(kInstallLockPath, installLockBody(), 0644)) return writeErr(w, 500, err.message());

  // The restart is delayed, which leaves time to send the reply built below; its answer also
  // selects the message.
  bool auto_restart = ScheduleInstallSelfRestart();
  Logf("installed: admin={} product={} auto_restart={}", f.username, GetProductName(), auto_restart);

  auto [db_label, db_name] = installDatabaseLabel(cfg);
  Json data = Json::object();
  data["username"] = f.username;
  data["email"] = f.email;
  data["database_type"] = db_label;
  data["database_name"] = db_name;
  data["site_url"] = cfg.admin.site_url;
  data["redirect"] = "/admin";
  data["auto_restart"] = auto_restart;
  writeOK(w, data,
          auto_restart ? "安装成功。请记下管理员帐号与密码；服务就绪后点击「进入首页」（不会自动跳转）。" : "install ok");
}

}  // namespace lm
