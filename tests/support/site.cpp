/*
 * Prepares a working directory the real program can run in, starts the program there and talks to
 * it over HTTP. The InstalledSite constructor writes the configuration and fills the database
 * through the test's own handle; Start then launches the child on the same directory and database.
 * SiteTest does both for the backend under test. The sign-in helpers fetch a captcha key, post the
 * credentials and collect the cookies in a CookieJar, which later calls send back.
 */
#include "support/site.h"

#include "support/backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>

#include "config/compliance_settings.h"
#include "config/config.h"
#include "config/custom_pages.h"
#include "config/i18n.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/url.h"
#include "store/roles.h"
#include "store/schema.h"

namespace lm::test {

void ResetProcessState() {
  ResetConfigStoreForTest();
  ResetI18nForTest();
  ResetSitePagesForTest();
  ResetComplianceForTest();
  CloseDB();
}

// Works step by step and returns at the first failure, leaving ready_ false. Only a missing
// MariaDB server also sets skipped_, so a fixture can tell a skip from a failure.
InstalledSite::InstalledSite(SiteOptions opts) : opts_(std::move(opts)) {
  port_ = FreePort();
  CopySuppliedFiles(dir_.path());
  dir_.Write("cache/install.lock", "installed\n");

  Json cfg = Json::object();
  cfg["server"] = {{"host", "127.0.0.1"}, {"port", port_}};
  cfg["token"] = {{"secret", opts_.token_secret}, {"expire", opts_.token_expire}};
  Json dbcfg = {{"type", opts_.mysql ? "mysql" : "sqlite3"}, {"prefix", "lm_"}};
  if (opts_.mysql) {
    my_ = TestMySQL();
    if (!my_) {
      skipped_ = true;
      return;
    }
    // Stays empty on SQLite and on a skip; the destructor drops a database only when this name is
    // set.
    mysql_db_ = UniqueMySQLName("lms_");
    dbcfg["mysql"] = {{"host", my_->host}, {"port", my_->port}, {"user", my_->user}, {"password", my_->password},
                      {"database", mysql_db_}};
    auto h = OpenMySQLEndpoint("lm_", my_->host, my_->port, my_->user, my_->password, mysql_db_, "", "", 0, 0);
    if (h.err) {
      ADD_FAILURE() << "open mysql: " << h.err.message();
      return;
    }
    db_ = h.value;
  } else {
    // Relative, because the program runs with the site directory as its working directory; the
    // handle below opens the same file by its full path.
    dbcfg["sqlite3"] = {{"database", "data/site.db"}};
    auto h = OpenSQLiteAt("lm_", dir_.Sub("data/site.db"));
    if (h.err) {
      ADD_FAILURE() << "open sqlite: " << h.err.message();
      return;
    }
    db_ = h.value;
  }
  cfg["database"] = dbcfg;
  // Top-level members are replaced whole, not merged: {"token": {"expire": 60}} also drops the
  // secret set above. Text that is no JSON object changes nothing.
  auto extra = json::Parse(opts_.extra_config);
  if (extra.ok() && extra.value.is_object())
    for (auto it = extra.value.begin(); it != extra.value.end(); ++it) cfg[it.key()] = it.value();
  dir_.Write("config.json", json::Indent(cfg, 2));

  {
    // Role names come from the site's language packs.
    ScopedChdir cd(dir_.path());
    if (Error err = ApplyInstallSchema(db_, opts_.mysql ? "mysql" : "sqlite3")) {
      ADD_FAILURE() << "install schema: " << err.message();
      return;
    }
    EnsureSchema(db_);
  }
  // Needs the roles the schema step has just inserted. CreateAdmin returns 0 on failure, which
  // keeps ready_ false.
  admin_id_ = CreateAdmin(kAdminUser, kAdminPassword, {"super_admin"});
  ready_ = admin_id_ > 0;
}

InstalledSite::~InstalledSite() {
  // The program goes first, so it no longer uses the database when that is dropped; the drop in
  // turn needs the handle still open.
  Stop();
  if (db_) {
    if (my_ && !mysql_db_.empty()) (void)db_->Exec("DROP DATABASE IF EXISTS `" + mysql_db_ + "`");
    db_->Close();
  }
}

bool InstalledSite::Start() {
  // Assigning here destroys an earlier ServerProcess, and so kills its child, before the new one
  // starts on the same port.
  proc_ = std::make_unique<ServerProcess>(dir_.path());
  // The environment and the descriptor limit are applied in the child right after the fork, so
  // both must be set before proc_->Start().
  proc_->SetEnv(opts_.env);
  proc_->LimitOpenFiles(opts_.open_files);
  if (!proc_->Start()) return false;
  return proc_->WaitListening(port_);
}

void InstalledSite::Stop() {
  if (proc_) proc_->Kill();
  proc_.reset();
}

int64_t InstalledSite::CreateAdmin(const std::string& username, const std::string& password,
                                   const std::vector<std::string>& role_codes) {
  int64_t now = timeutil::NowUnix();
  // Cost 4 is the lowest bcrypt takes, which keeps creating accounts quick.
  auto id = db_->InsertPrepared(
      "INSERT INTO lm_admins (username, password_hash, display_name, status, created_at, updated_at) "
      "VALUES (?, ?, '', 1, ?, ?)",
      {username, crypto::BcryptHash(password, 4), now, now});
  if (id.err) {
    ADD_FAILURE() << "create admin: " << id.err.message();
    return 0;
  }
  for (const std::string& code : role_codes) {
    // An unknown code fails the test but not the call: the account stays and gets its other roles.
    auto role = db_->GetOnePrepared("SELECT id FROM lm_roles WHERE code = ?", {code});
    if (role.err || !role.value) {
      ADD_FAILURE() << "no role " << code;
      continue;
    }
    (void)db_->Exec("INSERT INTO lm_admin_roles (admin_id, role_id, created_at) VALUES (?, ?, ?)",
                    {id.value, ToInt64(*role.value), now});
  }
  return id.value;
}

int64_t InstalledSite::CreateProject(const std::string& slug, const std::string& alias) {
  auto id = db_->InsertPrepared("INSERT INTO lm_projects (slug, alias, created_at, updated_at) VALUES (?, ?, ?, ?)",
                                {slug, alias, timeutil::NowUnix(), timeutil::NowUnix()});
  if (id.err) ADD_FAILURE() << "create project: " << id.err.message();
  return id.value;
}

void InstalledSite::AddMember(int64_t admin_id, int64_t project_id) {
  Error err = db_->Exec("INSERT INTO lm_project_members (admin_id, project_id, created_at) VALUES (?, ?, 0)",
                        {admin_id, project_id});
  if (err) ADD_FAILURE() << "add member: " << err.message();
}

// The code also serves as the role's name.
int64_t InstalledSite::CreateRole(const std::string& code, const std::vector<std::string>& perms) {
  auto id = db_->InsertPrepared(
      "INSERT INTO lm_roles (code, name, description, is_system, created_at, updated_at) VALUES (?, ?, '', 0, 0, 0)",
      {code, code});
  if (id.err) {
    ADD_FAILURE() << "create role: " << id.err.message();
    return 0;
  }
  for (const std::string& p : perms)
    (void)db_->Exec("INSERT INTO lm_role_permissions (role_id, permission) VALUES (?, ?)", {id.value, p});
  return id.value;
}

void CookieJar::Absorb(const HttpReply& reply) {
  for (const std::string& line : reply.Headers("set-cookie")) {
    // "lm_token=abc; Path=/; Max-Age=0" gives the pair "lm_token=abc" and two attributes, of which
    // the last deletes the cookie. Path, Domain and Expires are not looked at, so the jar's
    // cookies go to whatever path is called.
    std::vector<std::string> parts = Split(line, ";");
    std::string first = Trim(parts[0]);
    // Splits at the first '=', so a value may contain more of them: "a=b=c" stores "b=c" under
    // "a".
    size_t eq = first.find('=');
    if (eq == std::string::npos) continue;
    std::string name = first.substr(0, eq);
    std::string value = first.substr(eq + 1);
    bool expired = value.empty();
    for (size_t i = 1; i < parts.size(); ++i)
      if (EqualFoldASCII(Trim(parts[i]), "Max-Age=0")) expired = true;
    if (expired)
      values_.erase(name);
    else
      values_[name] = value;
  }
}

std::string CookieJar::Header() const {
  std::string out;
  // Map order: the cookies go out sorted by name, not in the order they arrived.
  for (const auto& [k, v] : values_) out += (out.empty() ? "" : "; ") + k + "=" + v;
  return out;
}

std::vector<std::pair<std::string, std::string>> CookieJar::Headers() const {
  // An empty jar yields no header at all instead of a blank Cookie line.
  if (values_.empty()) return {};
  return {{"Cookie", Header()}};
}

std::optional<std::string> CookieJar::Get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string SetCookieLine(const HttpReply& reply, const std::string& name) {
  // The '=' in the prefix keeps "lm" from matching "lm_token=...". The first matching line wins.
  for (const std::string& line : reply.Headers("set-cookie"))
    if (StartsWith(line, name + "=")) return line;
  return "";
}

std::unique_ptr<InstalledSite> SignInSite() {
  SiteOptions opts;
  opts.env.emplace("LUMERET_TEST_CAPTCHA_CODE", kCaptchaCode);
  return std::make_unique<InstalledSite>(std::move(opts));
}

void SiteTest::StartSite(SiteOptions opts) {
  // The earlier site is shut down before the next is built.
  site.reset();
  opts.mysql = GetParam() == Backend::kMySQL;
  // emplace keeps a code the caller has already put into opts.env.
  opts.env.emplace("LUMERET_TEST_CAPTCHA_CODE", kCaptchaCode);
  auto s = std::make_unique<InstalledSite>(std::move(opts));
  // The skip and the assertions return from this function only. A test that calls StartSite in its
  // own body goes on after them and must check site, which is set last, once the program answers.
  if (s->skipped()) GTEST_SKIP() << "no test MariaDB server (run scripts/test.sh)";
  ASSERT_TRUE(s->ready());
  ASSERT_TRUE(s->Start()) << (s->proc() ? s->proc()->Stderr() : "");
  site = std::move(s);
}

std::string CaptchaKeyOf(const std::string& html) {
  // The raw string needs its own delimiter because the pattern contains a parenthesis followed by
  // a quote. The match expects name directly before value, and a key in lower-case hex.
  static const std::regex re(R"re(name="captcha_key" value="([0-9a-f]+)")re");
  std::smatch m;
  return std::regex_search(html, m, re) ? m[1].str() : "";
}

std::string FreshCaptchaKey(int port) { return CaptchaKeyOf(Get(port, "/admin/login").body); }

HttpReply ApiSignIn(int port, CookieJar& jar, const std::string& user, const std::string& password) {
  // Each sign-in loads the login page for a new key. The jar's present cookies are not sent with
  // either request.
  Json body = {{"username", user}, {"password", password}, {"captcha", kCaptchaCode}, {"captcha_key", FreshCaptchaKey(port)}};
  HttpReply r = PostJSON(port, "/api/admin/login", json::Compact(body));
  jar.Absorb(r);
  return r;
}

CookieJar SignedIn(int port, const std::string& user, const std::string& password) {
  CookieJar jar;
  HttpReply r = ApiSignIn(port, jar, user, password);
  // EXPECT, not ASSERT, so the jar is returned even after a failure, then possibly without a
  // session.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(jar.Get("lm_token").has_value()) << r.body;
  return jar;
}

HttpReply Call(int port, const CookieJar& jar, const std::string& method, const std::string& path,
               const std::string& json_body, std::vector<std::pair<std::string, std::string>> headers) {
  HttpCall c;
  c.method = method;
  c.path = path;
  c.headers = std::move(headers);
  // The jar's Cookie line is added after the caller's headers and does not replace a Cookie given
  // there.
  for (auto& h : jar.Headers()) c.headers.push_back(h);
  if (!json_body.empty()) {
    c.body = json_body;
    c.content_type = "application/json";
  }
  return Http(port, c);
}

HttpReply PostMultipart(int port, const CookieJar& jar, const std::string& path, const std::vector<FormPart>& parts) {
  // Fixed, so no part's value may contain it. Names and file names go in unescaped and must hold
  // no quotes or line breaks.
  const std::string boundary = "----lm-test-boundary-7f3a9c";
  std::string body;
  for (const FormPart& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty())
      body += "; filename=\"" + p.filename + "\"\r\nContent-Type: " +
              (p.content_type.empty() ? "application/octet-stream" : p.content_type);
    // The blank line ends the part's headers. The line break after the value belongs to the next
    // boundary, not to the value.
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  HttpCall c;
  c.method = "POST";
  c.path = path;
  c.headers = jar.Headers();
  c.body = std::move(body);
  c.content_type = "multipart/form-data; boundary=" + boundary;
  return Http(port, c);
}

Json BodyJSON(const HttpReply& r) {
  auto parsed = json::Parse(r.body);
  // A body that does not parse becomes a null value, so the test fails on what it looks up, not on
  // an exception here.
  return parsed.ok() ? parsed.value : Json();
}

}  // namespace lm::test
