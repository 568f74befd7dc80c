// The OAuth2 authorization-code flow: start, callback, the provider calls
// and the choice of the administrator an identity signs in as.
#include <charconv>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "admin/oauth.h"
#include "config/config.h"
#include "config/i18n.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/client.h"
#include "http/clientip.h"
#include "http/url.h"
#include "render/page_model.h"

namespace lm {

namespace {

// Signs administrators in through an OAuth2 provider, or links a provider identity to the
// administrator already signed in. The start handler stores a random state and the intent in
// cookies and sends the browser to the provider; the callback compares the state, trades the code
// for a token, fetches the claims and then either binds the identity or resolves it to an account.
// Both handlers first pass one gate, which checks method, request rate and configuration. Failures
// travel as short codes in a redirect, and the login or settings page turns them into text. The
// rate table is the state shared between requests, guarded by its own mutex.
constexpr int64_t kOAuthHTTPTimeoutMs = 20000;
constexpr size_t kOAuthMaxReplyBytes = 1 << 20;

// Recent request times per client key. mu guards keys.
struct RateTable {
  std::mutex mu;
  std::map<std::string, std::deque<int64_t>> keys;
};

// The table is allocated once and never destroyed, so a request still running while the process
// exits cannot touch a dead mutex. Initialisation of the static is thread-safe by the language.
RateTable& Rates() {
  static RateTable* t = new RateTable();
  return *t;
}

// Times are appended in arrival order, so dropping from the front is enough. A time exactly
// kOAuthRateWindowSeconds old is still kept, because the comparison is strict.
void Prune(std::deque<int64_t>& times, int64_t now) {
  while (!times.empty() && times.front() < now - kOAuthRateWindowSeconds) times.pop_front();
}

// Keeps the table bounded: keys without recent requests go first, then
// the key whose latest request is oldest.
void MakeRoomLocked(RateTable& t, int64_t now) {
  // The first pass also guarantees that each remaining list is non-empty, which the calls to
  // back() below depend on.
  for (auto it = t.keys.begin(); it != t.keys.end();) {
    Prune(it->second, now);
    it = it->second.empty() ? t.keys.erase(it) : std::next(it);
  }
  // Runs until one slot is free for the key the caller is about to insert. Each round scans the
  // whole table, but the caller comes here only when a new key meets a full table.
  while (t.keys.size() >= kOAuthRateMaxKeys) {
    auto oldest = t.keys.begin();
    for (auto it = t.keys.begin(); it != t.keys.end(); ++it)
      if (it->second.back() < oldest->second.back()) oldest = it;
    t.keys.erase(oldest);
  }
}

http::Cookie FlowCookie(const http::Request& r, const OAuth2Config& o, std::string name, std::string value,
                        int64_t max_age) {
  http::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.path = "/";
  c.max_age = max_age;
  c.http_only = true;
  // The provider returns the browser by a top-level GET from another site. Lax still sends the
  // cookies on such a navigation; Strict would withhold them and the state check in the callback
  // would fail.
  c.same_site = http::SameSite::kLax;
  c.secure = adminOAuthCookieSecure(r, o);
  return c;
}

// A number as Go's %v prints it: the shortest digits, in exponent form
// when the exponent is below -4 or at least 6 (1234567 -> 1.234567e+06).
std::string ShortestG(double v) {
  char buf[64];
  // The scientific form is made first because its exponent decides the layout: 123456 gives
  // 1.23456e+05, exponent 5, and is printed as 123456, while 0.00001 gives 1e-05 and stays in
  // exponent form.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  size_t e = sci.find('e');
  // Text without an "e" counts as exponent 0 and so takes the fixed form.
  int exp = e == std::string::npos ? 0 : std::atoi(sci.c_str() + e + 1);
  if (v != 0 && (exp < -4 || exp >= 6)) return sci;
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

// A claim as text: strings as they are, numbers in the shortest form of a
// double, missing and null as "".
std::string ClaimText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return Trim(it->get<std::string>());
  if (it->is_number()) return ShortestG(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  // Arrays and objects are kept as their compact JSON text instead of being refused.
  return Trim(json::Compact(*it));
}

std::string ReplyText(const std::string& body) { return Trim(body); }

// Logs the failure code before redirecting. The intent picks the page that shows the message:
// settings for "link", the login page otherwise.
void Fail(http::Response& w, const http::Request& r, std::string_view intent, std::string_view code) {
  writeAdminLog(r, "oauth_login_fail:" + std::string(code));
  http::Redirect(w, r, adminOAuthErrRedirect(intent, code), 302);
}

// Method, rate limit and readiness, shared by both routes; the block when
// the request may go on.
const OAuth2Config* Gate(http::Response& w, const http::Request& r, ConfigPtr& cfg) {
  // Checked before the rate limit, so a request with a wrong method does not use up the client's
  // allowance.
  if (r.method != "GET") {
    http::WriteText(w, 405, "method");
    return nullptr;
  }
  // Start and callback count against the same key, so one complete sign-in costs two entries of
  // the client's limit.
  if (!adminOAuthRateAllow(clientIPAdminOAuth(r))) {
    http::WriteText(w, 429, "too many requests");
    return nullptr;
  }
  // The returned pointer is obtained from this configuration object. The caller owns cfg and must
  // keep it for as long as it uses the pointer, which is why it is an output parameter and not a
  // local.
  cfg = GetConfig();
  const OAuth2Config* o = cfg ? cfg->OAuth2Ready() : nullptr;
  if (!o) http::Redirect(w, r, "/admin/login?err=oauth_failed", 302);
  return o;
}

}  // namespace

// The rate-limit key: the client address as the rest of the site sees it,
// so a client behind an appending proxy cannot pick a fresh key.
std::string clientIPAdminOAuth(const http::Request& r) { return getClientIP(r); }

// Sliding-window check: old times are pruned, and the request is allowed and recorded if fewer
// than kOAuthRateLimit remain. The lock covers the lookup, the eviction and the append, so two
// simultaneous requests cannot both take the last place.
bool adminOAuthRateAllowAt(std::string_view key_in, int64_t now) {
  std::string key = Trim(key_in);
  // Requests without a usable address share one allowance under this key.
  if (key.empty()) key = "unknown";
  RateTable& t = Rates();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.keys.find(key);
  if (it == t.keys.end()) {
    // Room is made before the insertion, because the new key's list is still empty and the
    // eviction scan reads the last element of each list.
    if (t.keys.size() >= kOAuthRateMaxKeys) MakeRoomLocked(t, now);
    it = t.keys.emplace(key, std::deque<int64_t>()).first;
  }
  Prune(it->second, now);
  // A refused request is not recorded, so repeated attempts during a block do not prolong it.
  if (it->second.size() >= static_cast<size_t>(kOAuthRateLimit)) return false;
  it->second.push_back(now);
  return true;
}

#ifdef LUMERET_TEST_HOOKS
size_t adminOAuthRateKeysForTest() {
  RateTable& t = Rates();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.keys.size();
}
#endif

bool adminOAuthRateAllow(std::string_view key) { return adminOAuthRateAllowAt(key, timeutil::NowUnix()); }

bool adminOAuthCookieSecure(const http::Request& r, const OAuth2Config& o) { return o.cookie_secure || cookieSecure(&r); }

// Both cookies get the same lifetime, so that the intent does not outlive the state it belongs to.
// The callback reads them back.
void setAdminOAuthFlowCookies(http::Response& w, const http::Request& r, const OAuth2Config& o, std::string_view state,
                              std::string_view intent) {
  w.SetCookie(FlowCookie(r, o, kOAuthStateCookie, std::string(state), kOAuthFlowSeconds));
  w.SetCookie(FlowCookie(r, o, kOAuthIntentCookie, std::string(intent), kOAuthFlowSeconds));
}

// Uses the same names and path as when they were set, since a browser replaces a cookie only when
// these match.
void clearAdminOAuthFlowCookies(http::Response& w, const http::Request& r, const OAuth2Config& o) {
  w.SetCookie(FlowCookie(r, o, kOAuthStateCookie, "", -1));
  w.SetCookie(FlowCookie(r, o, kOAuthIntentCookie, "", -1));
}

// Trades the authorization code for an access token. Transport errors, a status outside 200 to
// 299, a reply that is not a JSON object and a missing token all come back as an Error, which the
// callback logs and reports as oauth_failed.
Result<adminOAuthTokenResponse> adminOAuthExchangeCode(const OAuth2Config& o, std::string_view code) {
  http::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", std::string(code));
  // Must equal the redirect_uri sent to the authorization page, as OAuth2 requires;
  // HandleAdminOAuthStart trims the same setting in the same way.
  form.Set("redirect_uri", Trim(o.redirect_uri));
  form.Set("client_id", Trim(o.client_id));
  form.Set("client_secret", Trim(o.client_secret));
  http::ClientRequest req;
  req.method = "POST";
  req.url = Trim(o.token_url);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = form.Encode();
  req.timeout_ms = kOAuthHTTPTimeoutMs;
  req.max_body = kOAuthMaxReplyBytes;
  auto reply = http::Fetch(req);
  if (!reply.ok()) return reply.err;
  if (reply.value.status < 200 || reply.value.status > 299)
    return Error(fmt::format("token status {}: {}", reply.value.status, ReplyText(reply.value.body)));
  auto parsed = json::Parse(reply.value.body);
  if (!parsed.ok()) return parsed.err;
  if (!parsed.value.is_object()) return Error("token reply is not a JSON object");
  adminOAuthTokenResponse out;
  if (auto it = parsed.value.find("access_token"); it != parsed.value.end() && it->is_string())
    out.access_token = it->get<std::string>();
  // Trimming serves only to detect a blank token; the token itself is returned exactly as
  // received. A token that is not a string was left empty above and fails here too.
  if (Trim(out.access_token).empty()) return Error("missing access_token");
  return out;
}

// Turns the userinfo reply into claims. The subject is the one required claim, because identities
// are stored and looked up by it; a missing email becomes "".
Result<adminOAuthClaims> adminOAuthParseClaims(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed.ok()) return parsed.err;
  if (!parsed.value.is_object()) return Error("userinfo reply is not a JSON object");
  adminOAuthClaims c;
  c.Sub = ClaimText(parsed.value, "sub");
  c.Email = ClaimText(parsed.value, "email");
  // Three outcomes: true, false, or unset when the claim is missing, null or of another type.
  // Providers may send a string, so "False" counts as false and other strings as true.
  // adminOAuthResolveLogin treats unset like true.
  if (auto it = parsed.value.find("email_verified"); it != parsed.value.end() && !it->is_null()) {
    if (it->is_boolean())
      c.EmailVerified = it->get<bool>();
    else if (it->is_string())
      c.EmailVerified = !EqualFoldASCII(Trim(it->get<std::string>()), "false");
  }
  if (c.Sub.empty()) return Error("missing sub");
  return c;
}

Result<adminOAuthClaims> adminOAuthFetchUserinfo(const OAuth2Config& o, std::string_view access_token) {
  http::ClientRequest req;
  req.url = Trim(o.userinfo_url);
  req.headers = {{"Authorization", "Bearer " + std::string(access_token)}, {"Accept", "application/json"}};
  req.timeout_ms = kOAuthHTTPTimeoutMs;
  req.max_body = kOAuthMaxReplyBytes;
  auto reply = http::Fetch(req);
  if (!reply.ok()) return reply.err;
  if (reply.value.status < 200 || reply.value.status > 299)
    return Error(fmt::format("userinfo status {}: {}", reply.value.status, ReplyText(reply.value.body)));
  return adminOAuthParseClaims(reply.value.body);
}

// Finds the account in three steps: an existing link, then the configured username for the email,
// then the sole enabled administrator. An identity without a usable link must pass the allow lists
// first, and is linked to the account found. On success code is empty; otherwise id is 0 and
// username empty.
OAuthLogin adminOAuthResolveLogin(const OAuth2Config& o, const adminOAuthClaims* claims) {
  OAuthLogin out;
  DatabasePtr db = GetDB();
  if (!db || !claims) {
    out.code = "oauth_failed";
    return out;
  }
  std::string p = db->Prefix();
  std::string provider = o.ProviderOrDefault();
  // The join admits only enabled accounts, with a null status counting as enabled. A link to a
  // disabled administrator finds no row and falls through; if another account is then chosen,
  // adminOAuthInsertIdentity still sees the old owner and answers oauth_subject_taken.
  auto linked = db->GetRowPrepared("SELECT a.id AS id, a.username AS username FROM " + p + "admin_oauth_identities i JOIN " +
                                       p + "admins a ON a.id = i.admin_id WHERE i.provider = ? AND i.subject = ? AND "
                                           "COALESCE(a.status, 1) = 1",
                                   {provider, claims->Sub});
  if (linked.err) {
    out.code = "oauth_failed";
    return out;
  }
  // An existing link decides the login by itself; the allow lists below are consulted only when
  // none was found.
  if (linked.value) {
    out.id = ToInt64(*linked.value, "id");
    out.username = ToString(*linked.value, "username");
    return out;
  }
  std::string email = ToLowerASCII(Trim(claims->Email));
  // An address the provider says it has not verified admits nobody.
  std::string admitting_email = claims->EmailVerified.value_or(true) ? email : "";
  // One list is enough: a listed subject gets in even when its email is unverified or missing.
  if (!o.SubjectAllowed(claims->Sub) && !o.EmailAllowed(admitting_email)) {
    out.code = "oauth_not_allowed";
    return out;
  }
  std::string mapped = o.MapUsername(admitting_email);
  if (!mapped.empty()) {
    auto row = db->GetRowPrepared(
        "SELECT id, username FROM " + p + "admins WHERE username = ? AND COALESCE(status, 1) = 1", {mapped});
    // A configured name without an enabled account refuses the login. It does not fall back to the
    // sole administrator below.
    if (row.err || !row.value) {
      out.code = "oauth_not_allowed";
      return out;
    }
    out.id = ToInt64(*row.value, "id");
    out.username = ToString(*row.value, "username");
  } else {
    // Without a mapping the account must be unmistakable: no enabled administrator gives
    // oauth_not_allowed, one is taken, and two or more give oauth_ambiguous_admin.
    auto rows = db->GetAllPrepared("SELECT id, username FROM " + p + "admins WHERE COALESCE(status, 1) = 1 ORDER BY id");
    if (rows.err) {
      out.code = "oauth_failed";
      return out;
    }
    if (rows.value.empty()) {
      out.code = "oauth_not_allowed";
      return out;
    }
    if (rows.value.size() > 1) {
      out.code = "oauth_ambiguous_admin";
      return out;
    }
    out.id = ToInt64(rows.value[0], "id");
    out.username = ToString(rows.value[0], "username");
  }
  // Stores the link, so the next login is settled by the first query. The snapshot receives the
  // address as claimed, even when it was too unverified to admit anyone.
  out.code = adminOAuthInsertIdentity(provider, claims->Sub, out.id, email);
  if (!out.code.empty()) {
    // The account was filled in before the link could fail, so it is wiped to keep a failed result
    // from carrying a usable id.
    out.id = 0;
    out.username.clear();
  }
  return out;
}

Error touchAdminLastLogin(int64_t admin_id) {
  DatabasePtr db = GetDB();
  // A missing database or id is treated as nothing to do and not as an error.
  if (!db || admin_id <= 0) return Error();
  int64_t now = timeutil::NowUnix();
  auto res = db->UpdatePrepared("UPDATE " + db->Prefix() + "admins SET last_login_at = ?, updated_at = ? WHERE id = ?",
                                {now, now, admin_id});
  return res.err;
}

// The code is escaped for the query, and for "link" the fragment follows the query, as URL syntax
// demands.
std::string adminOAuthErrRedirect(std::string_view intent, std::string_view code) {
  if (intent == "link") return "/admin/settings?oauth_err=" + http::QueryEscape(code) + "#admin-oauth-bind";
  return "/admin/login?err=" + http::QueryEscape(code);
}

std::string adminOAuthErrMessage(std::string_view lang, std::string_view code) {
  // The transparent comparator lets find() take a string_view without building a string. Codes not
  // listed, oauth_failed among them, get the general failure message.
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {"oauth_denied", "admin.oauth.err_denied"},
      {"oauth_state", "admin.oauth.err_state"},
      {"oauth_not_allowed", "admin.oauth.err_not_allowed"},
      {"oauth_ambiguous_admin", "admin.oauth.err_ambiguous"},
      {"oauth_subject_taken", "admin.oauth.err_subject_taken"},
      {"oauth_already_linked", "admin.oauth.err_already_linked"},
      {"oauth_unlink_blocked_last", "admin.oauth.err_unlink_blocked"},
  };
  auto it = kKeys.find(code);
  return TLang(lang, it == kKeys.end() ? "admin.oauth.err_failed" : it->second);
}

void attachAdminOAuthLoginExtra(const http::Request& r, TemplateData& td) {
  if (td.Extra->is_null()) td.Extra = Json::object();
  ConfigPtr cfg = GetConfig();
  const OAuth2Config* o = cfg ? cfg->OAuth2Ready() : nullptr;
  td.Extra["oauth_ready"] = o != nullptr;
  // Reported only while OAuth is ready, so an incomplete configuration does not make the page
  // announce that local login is off.
  td.Extra["oauth_disable_local"] = o != nullptr && o->DisableLocalLoginEffective();
  std::string err = Trim(r.QueryValue("err"));
  // The value comes from the URL, but it serves only as a lookup key; its text is not copied into
  // the page.
  if (!err.empty()) td.Error = adminOAuthErrMessage(td.Lang, err);
}

void HandleAdminOAuthStart(http::Response& w, const http::Request& r) {
  ConfigPtr cfg;
  const OAuth2Config* o = Gate(w, r, cfg);
  if (!o) return;
  std::string intent = ToLowerASCII(Trim(r.QueryValue("intent"))) == "link" ? "link" : "login";
  // Linking needs an account to link to, so a visitor who is not signed in is turned away before
  // any cookie is set.
  if (intent == "link" && !GetCurrentAdmin(r)) return http::Redirect(w, r, "/admin/login?err=oauth_login_required", 302);
  // 24 random bytes become 32 characters of URL-safe text, with no padding needed since 24 is a
  // multiple of 3.
  std::string state = crypto::Base64URLEncode(crypto::RandomBytes(24));
  setAdminOAuthFlowCookies(w, r, *o, state, intent);
  auto u = http::ParseURL(Trim(o->authorize_url));
  if (!u || u->scheme.empty() || u->host.empty()) return http::Redirect(w, r, adminOAuthErrRedirect(intent, "oauth_failed"), 302);
  // Starts from the query already in the configured URL, so an extra such as prompt=login
  // survives, while the five parameters below replace any of the same name.
  http::Values q = http::ParseQuery(u->raw_query);
  q.Set("response_type", "code");
  q.Set("client_id", Trim(o->client_id));
  q.Set("redirect_uri", Trim(o->redirect_uri));
  q.Set("scope", o->ScopesOrDefault());
  q.Set("state", state);
  u->raw_query = q.Encode();
  u->has_query = true;
  http::Redirect(w, r, u->String(), 302);
}

void HandleAdminOAuthCallback(http::Response& w, const http::Request& r) {
  ConfigPtr cfg;
  const OAuth2Config* o = Gate(w, r, cfg);
  if (!o) return;
  auto intent_cookie = r.CookieValue(kOAuthIntentCookie);
  // A missing or unexpected cookie value means "login", so linking happens only when the start
  // handler recorded it.
  std::string intent = intent_cookie && Trim(*intent_cookie) == "link" ? "link" : "login";

  std::string provider_error = Trim(r.QueryValue("error"));
  // A provider that refuses sends an error and no code, so this comes before the state check;
  // otherwise a user's refusal would be reported as oauth_state.
  if (!provider_error.empty()) {
    clearAdminOAuthFlowCookies(w, r, *o);
    return Fail(w, r, intent, provider_error == "access_denied" ? "oauth_denied" : "oauth_failed");
  }
  std::string state = Trim(r.QueryValue("state"));
  std::string code = Trim(r.QueryValue("code"));
  auto state_cookie = r.CookieValue(kOAuthStateCookie);
  // The state in the URL must equal the one in this browser's cookie, which ties the callback to a
  // flow started in the same browser. Empty values are refused first, so two blanks cannot match.
  if (state.empty() || code.empty() || !state_cookie || state_cookie->empty() ||
      !crypto::ConstantTimeEqual(*state_cookie, state)) {
    clearAdminOAuthFlowCookies(w, r, *o);
    return Fail(w, r, intent, "oauth_state");
  }
  // A state is good for one callback.
  clearAdminOAuthFlowCookies(w, r, *o);

  auto token = adminOAuthExchangeCode(*o, code);
  if (!token.ok()) {
    Logf("[admin-oauth] token: {}", token.err.message());
    return Fail(w, r, intent, "oauth_failed");
  }
  auto claims = adminOAuthFetchUserinfo(*o, token.value.access_token);
  if (!claims.ok()) {
    Logf("[admin-oauth] userinfo: {}", claims.err.message());
    return Fail(w, r, intent, "oauth_failed");
  }

  if (intent == "link") {
    // The session is looked up again, because it may have ended while the user was at the
    // provider.
    auto admin = GetCurrentAdmin(r);
    if (!admin) return http::Redirect(w, r, "/admin/login?err=oauth_login_required", 302);
    std::string err = adminOAuthBindForAdmin(*o, admin->id, &claims.value);
    if (!err.empty()) return Fail(w, r, intent, err);
    writeAdminLog(r, "oauth_bind");
    return http::Redirect(w, r, "/admin/settings?oauth_link=1#admin-oauth-bind", 302);
  }

  OAuthLogin who = adminOAuthResolveLogin(*o, &claims.value);
  if (!who.code.empty()) return Fail(w, r, intent, who.code);
  // Session cookies come before the login time and the success entry, so neither is written for a
  // session that could not be created.
  if (!setAuthCookies(w, r, who.id, who.username)) return Fail(w, r, intent, "oauth_failed");
  (void)touchAdminLastLogin(who.id);
  // The name is passed explicitly because the new session exists only in the response; the request
  // still carries the cookies it arrived with.
  writeAdminLogAs(r, "oauth_login_ok", who.username);
  http::Redirect(w, r, "/admin", 302);
}

}  // namespace lm
