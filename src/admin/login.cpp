// Local sign-in (page and API), sign-out and the own password change.
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "admin/accounts.h"
#include "admin/handlers.h"
#include "admin/login.h"
#include "admin/login_throttle.h"
#include "admin/oauth.h"
#include "config/config.h"
#include "config/i18n.h"
#include "core/log.h"
#include "core/password.h"
#include "core/rate_limit.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/utf8.h"
#include "http/clientip.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "render/captcha_image.h"
#include "site/captcha_store.h"
#include "site/client_limits.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "render/unavailable.h"
#include "tmpl/tmpl.h"

namespace lm {

namespace {

// Signs accounts in with a local user name and password, signs them out, and lets a signed-in
// account change its own password. The page and the API follow the same path: refuse while local
// sign-in is disabled, ask the throttle, consume the captcha, check the password, set the cookies,
// record the result. That order matters, because a throttled attempt must not reach the captcha or
// password check, and a refused captcha is not counted as a failed sign-in. Failure counts and
// pending captcha codes live in process-wide objects shared by both paths, while password hashes
// are kept in the database.
bool IsScriptRequest(const http::Request& r) { return r.header.Get("X-Requested-With") == "XMLHttpRequest"; }

bool LocalLoginDisabled() {
  ConfigPtr cfg = GetConfig();
  // With no configuration loaded, or no OAuth2 section that is ready, o is null and local sign-in
  // stays enabled, so an unfinished provider setup does not close the only way in.
  const OAuth2Config* o = cfg ? cfg->OAuth2Ready() : nullptr;
  return o && o->DisableLocalLoginEffective();
}

void WriteFormResponse(http::Response& w, bool success, std::string_view message, std::string_view redirect) {
  Json v = Json::object();
  v["success"] = success;
  if (!message.empty()) v["message"] = std::string(message);
  if (!redirect.empty()) v["redirect"] = std::string(redirect);
  writeJSON(w, 200, v);
}

// A refused script sign-in; the form gets a fresh captcha with it, since
// the attempt used the old one up.
void WriteFormFailure(http::Response& w, const http::Request& r, int status, std::string_view message) {
  Json v = Json::object();
  v["success"] = false;
  if (!message.empty()) v["message"] = std::string(message);
  // When no image can be made, both captcha members are left out and the refusal is still sent.
  if (auto c = issueLoginCaptcha(r)) {
    v["captcha_key"] = c->key;
    v["captcha_image"] = c->image;
  }
  writeJSON(w, status, v);
}

TemplateData LoginPageModel(const http::Request& r) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.login_title");
  return td;
}

void RenderLoginPage(http::Response& w, const http::Request& r, TemplateData td) {
  attachLoginCaptcha(td, r);
  RenderTemplateR(w, r, "admin_login.html", std::move(td));
}

struct LoginFields {
  std::string username, password, captcha, captcha_key;
};

LoginFields ReadLoginFields(const http::Request& r) {
  LoginFields f;
  // A substring test, because the header may carry parameters: "application/json; charset=utf-8"
  // has to match too.
  if (Contains(r.header.Get("Content-Type"), "application/json")) {
    // A body that does not decode leaves the fields empty.
    if (auto body = json::Parse(r.body); body.ok() && body.value.is_object()) {
      json::GetString(body.value, "username", &f.username);
      json::GetString(body.value, "password", &f.password);
      json::GetString(body.value, "captcha", &f.captcha);
      json::GetString(body.value, "captcha_key", &f.captcha_key);
    }
  } else {
    f.username = r.FormValue("username");
    f.password = r.FormValue("password");
    f.captcha = r.FormValue("captcha");
    f.captcha_key = r.FormValue("captcha_key");
  }
  // Only the user name is trimmed. Spaces around a password are kept, since they may be part of
  // it.
  f.username = Trim(f.username);
  return f;
}

// Seconds the client or the user name must wait before another attempt;
// sets "Retry-After" when it is above 0.
int64_t ThrottleWait(http::Response& w, const http::Request& r, const LoginFields& f) {
  int64_t wait = GetLoginThrottle().RetryAfter(getClientIP(r), f.username, LoginThrottle::Clock::now());
  if (wait > 0) w.header.Set("Retry-After", std::to_string(wait));
  return wait;
}

// A refused sign-in: counted against the client and the name, and
// recorded under the name that was tried.
void RecordFailedSignIn(const http::Request& r, const LoginFields& f) {
  GetLoginThrottle().RecordFailure(getClientIP(r), f.username, LoginThrottle::Clock::now());
  // The tried name is client input of any length, so it is cut before it goes into the log. A
  // blank one is logged as "guest".
  std::string tried = utf8::TruncateCodePoints(f.username, kMaxUsernameChars);
  writeAdminLogAs(r, "login_failed", tried.empty() ? "guest" : tried);
}

void RecordSignIn(const http::Request& r, const LoginFields& f, const LoginResult& login) {
  GetLoginThrottle().RecordSuccess(getClientIP(r), f.username);
  // Failures were counted under the name as typed, which may differ from the stored spelling. The
  // throttle folds only ASCII case, so the two spellings can give two pair keys, and both are
  // cleared. The counts of the address and of the name over all addresses stay as they are.
  GetLoginThrottle().RecordSuccess(getClientIP(r), login.username);
  writeAdminLogAs(r, "login", login.username);
}

}  // namespace

std::optional<LoginCaptcha> issueLoginCaptcha(const http::Request& r) {
  std::string key = NewCaptchaKey();
  std::string code = GenerateCaptchaCode(kCaptchaLength);
  auto image = GenerateCaptchaImage(code);
  // Checked before the store is written, so a failed image leaves no code behind that nobody could
  // answer.
  if (!image.ok()) return std::nullopt;
  // The plain code goes only into the store. The caller gets the key and the image, and the form
  // must send the key back with the typed text.
  GetCaptchaStore().Set(key, code, kCaptchaTTL, ClientLimitKey(http::Context(r).client_ip));
  return LoginCaptcha{key, image.value};
}

void attachLoginCaptcha(TemplateData& td, const http::Request& r) {
  // The page hands out codes like the captcha API, under the same
  // allowance: an address past it gets the form without a code.
  if (TakeClientAllowance(r, ClientAction::kCaptcha) > 0) return;
  auto c = issueLoginCaptcha(r);
  if (!c) return;
  td.Extra["captcha_key"] = c->key;
  // A data: URL made here, not taken from the request.
  td.Extra["captcha_image"] = tmpl::TrustedURL(c->image);
}

std::string mapLoginCaptchaError(std::string_view lang, std::string_view text) {
  // The refusal is recognised by a word in its English text, so rewording those texts where they
  // are produced changes the result here. The first match wins, and a text with none of the three
  // words gives the general "admin.captcha_failed".
  if (Contains(text, "required")) return TLang(lang, "admin.captcha_required");
  if (Contains(text, "expired")) return TLang(lang, "admin.captcha_expired");
  if (Contains(text, "incorrect")) return TLang(lang, "admin.captcha_incorrect");
  return TLang(lang, "admin.captcha_failed");
}

void handleAdminLoginPage(http::Response& w, const http::Request& r) {
  if (GetCurrentAdmin(r)) {
    if (IsScriptRequest(r)) return WriteFormResponse(w, true, "", "/admin");
    return http::Redirect(w, r, "/admin", 302);
  }
  // Every method but POST shows the form; only a POST goes on to the sign-in steps.
  if (r.method != "POST") {
    TemplateData td = LoginPageModel(r);
    attachAdminOAuthLoginExtra(r, td);
    return RenderLoginPage(w, r, std::move(td));
  }
  std::string lang = http::Context(r).lang;
  bool script = IsScriptRequest(r);
  if (LocalLoginDisabled()) {
    std::string msg = TLang(lang, "admin.oauth.err_failed");
    if (script) return WriteFormFailure(w, r, 200, msg);
    TemplateData td = LoginPageModel(r);
    attachAdminOAuthLoginExtra(r, td);
    td.Error = msg;
    return RenderLoginPage(w, r, std::move(td));
  }
  LoginFields f = ReadLoginFields(r);
  // The form comes back with the user name kept; the typed password never
  // comes back.
  auto retry = [&](int status, const std::string& msg) {
    // Set here because RenderLoginPage takes no status. This helper serves the refusals that do
    // not judge the password: 429, a bad captcha and 503. The branch for wrong credentials builds
    // its own answer and does not fill in the user name.
    w.WriteHeader(status);
    if (script) return WriteFormFailure(w, r, status, msg);
    TemplateData td = LoginPageModel(r);
    td.Error = msg;
    td.Extra["login_username"] = f.username;
    td.Extra["preserve_credentials"] = true;
    RenderLoginPage(w, r, std::move(td));
  };
  // An attempt that is held back returns without RecordFailure, so trying again during the wait
  // does not lengthen it. For example, after ten failures from one address at minute 0, a try at
  // minute 5 gets 429 with about ten minutes to wait, and the count is still ten.
  if (ThrottleWait(w, r, f) > 0) return retry(429, TLang(lang, "admin.login_throttled"));
  auto [captcha_ok, captcha_msg] = VerifyAndConsumeCaptcha(f.captcha_key, f.captcha);
  if (!captcha_ok) return retry(200, mapLoginCaptchaError(lang, captcha_msg));
  auto login = loginAdmin(f.username, f.password);
  // An unavailable database is split off before login.ok() is tested. Otherwise an outage would
  // count as a failed sign-in and could throttle people who typed the right password.
  if (login.err.Is(Error::kUnavailable)) {
    LogDatabaseFailure("sign-in", r.path, login.err);
    markRetryLater(w);
    return retry(503, TLang(lang, "admin.login_unavailable"));
  }
  // Short-circuit order matters: login.value is used only once login.ok() holds. If setAuthCookies
  // returns false, there is no session, so the attempt ends in the same branch as a wrong
  // password.
  if (!login.ok() || !setAuthCookies(w, r, login.value.id, login.value.username)) {
    RecordFailedSignIn(r, f);
    std::string msg = TLang(lang, "admin.invalid_credentials");
    if (script) return WriteFormFailure(w, r, 200, msg);
    TemplateData td = LoginPageModel(r);
    td.Error = msg;
    return RenderLoginPage(w, r, std::move(td));
  }
  RecordSignIn(r, f, login.value);
  if (script) return WriteFormResponse(w, true, "", "/admin");
  http::Redirect(w, r, "/admin", 302);
}

// Runs the same checks as the page's POST but gives refusals their own status. Where the page
// answers a script with 200 and success false for disabled local sign-in, a bad captcha or wrong
// credentials, this one answers 403, 400 and 401.
void HandleAdminLoginAPI(http::Response& w, const http::Request& r) {
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  LoginFields f = ReadLoginFields(r);
  std::string lang = http::Context(r).lang;
  if (LocalLoginDisabled()) return writeErr(w, 403, TLang(lang, "admin.oauth.err_failed"));
  if (ThrottleWait(w, r, f) > 0) return writeErr(w, 429, TLang(lang, "admin.login_throttled"));
  auto [captcha_ok, captcha_msg] = VerifyAndConsumeCaptcha(f.captcha_key, f.captcha);
  if (!captcha_ok) return writeErr(w, 400, mapLoginCaptchaError(lang, captcha_msg));
  auto login = loginAdmin(f.username, f.password);
  if (login.err.Is(Error::kUnavailable)) {
    LogDatabaseFailure("sign-in", r.path, login.err);
    return writeErr(w, 503, TLang(lang, "admin.login_unavailable"));
  }
  if (!login.ok() || !setAuthCookies(w, r, login.value.id, login.value.username)) {
    RecordFailedSignIn(r, f);
    return writeErr(w, 401, TLang(lang, "admin.invalid_credentials"));
  }
  RecordSignIn(r, f, login.value);
  // Starts from what the sign-in already knows. The query below only adds the stored display name,
  // so if it fails the caller is still signed in and gets an answer with that name empty.
  AdminRow row{login.value.id, login.value.username, "", 1};
  if (DatabasePtr db = GetDB()) {
    auto got = db->GetRowPrepared("SELECT id, username, COALESCE(display_name, '') AS display_name FROM " +
                                      db->Prefix() + "admins WHERE id = ?",
                                  {login.value.id});
    if (!got.err && got.value) {
      row.username = ToString(*got.value, "username");
      row.display_name = ToString(*got.value, "display_name");
    }
  }
  writeOK(w, buildAdminMePayload(row), "ok");
}

void handleAdminLogoutPage(http::Response& w, const http::Request& r) {
  if (r.method != "POST") {
    w.header.Set("Allow", "POST");
    return http::WriteText(w, 405, "Method Not Allowed");
  }
  // The cookies stay while the server could not end the session, so that
  // signing out can be tried again.
  if (Error err = endAdminSession(r)) return WriteDatabaseUnavailable(w, r, "sign-out", err);
  clearAuthCookies(w);
  http::Redirect(w, r, "/admin/login", 302);
}

void HandleAdminLogoutAPI(http::Response& w, const http::Request& r) {
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  if (Error err = endAdminSession(r)) return WriteDatabaseUnavailable(w, r, "sign-out", err);
  clearAuthCookies(w);
  writeOK(w, std::string_view("ok"));
}

void HandleAdminPasswordAPI(http::Response& w, const http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  std::string old_password, new_password;
  // A body that does not decode leaves both texts empty and goes on to the old-password check,
  // with no error of its own.
  if (auto body = json::Parse(r.body); body.ok() && body.value.is_object()) {
    json::GetString(body.value, "old_password", &old_password);
    json::GetString(body.value, "new_password", &new_password);
  }
  // requireAdmin only says yes or no; the account's id and name are needed below, so the record is
  // fetched and tested again before it is dereferenced.
  auto admin = GetCurrentAdmin(r);
  if (!admin) return writeErr(w, 401, "unauthorized");
  int64_t id = admin->id;
  DatabasePtr db = GetDB();
  if (!db) return writeErr(w, 400, "old password incorrect");
  auto hash = db->GetOnePrepared("SELECT password_hash FROM " + db->Prefix() + "admins WHERE id = ?", {id});
  // The tests run left to right, so the stored hash is read only when the query succeeded and
  // found a row.
  if (hash.err || !hash.value || !VerifyPassword(ToString(*hash.value), old_password))
    return writeErr(w, 400, "old password incorrect");
  // Comes after the old password was verified, so only someone who knows it sees this answer.
  // size() counts bytes: "abcde" is refused, "abcdef" goes on to HashPassword, which may still
  // refuse it.
  if (new_password.size() < 6) return writeErr(w, 400, "password too short");
  auto hashed = HashPassword(new_password);
  if (!hashed.ok()) return writeErr(w, 400, PasswordValidationMessage(http::Context(r).lang, hashed.err));
  // The other sessions of this account end with the old password; this
  // one gets cookies signed with the new generation.
  auto updated = db->UpdatePrepared("UPDATE " + db->Prefix() + "admins SET password_hash = ?, updated_at = ?, " +
                                        kEndSessionsSQL + " WHERE id = ?",
                                    {hashed.value, timeutil::NowUnix(), id});
  // The new hash and the end of the old sessions are in one UPDATE, so a failure here leaves both
  // as they were and the caller's session still works.
  if (updated.err) return writeDBError(w, "password change", updated.err);
  // The password has already changed by now, so a failure to issue cookies is only logged and the
  // answer stays a success. The caller then has to sign in again with the new password.
  if (!setAuthCookies(w, r, id, admin->username)) Logf("[admin] password change: no new session for admin {}", id);
  writeAdminLog(r, "password-change");
  writeOK(w, std::string_view("password updated"));
}

}  // namespace lm
