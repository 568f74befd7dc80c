// The administrator session: three cookies signed with the token secret,
// checked against the live admins row on every request.
#include <memory>

#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/config.h"
#include "core/crypto.h"
#include "core/password.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/clientip.h"

namespace lm {

// What LookupCurrentAdmin found for one request (http::Request keeps it).
struct SignedInAdmin {
  std::weak_ptr<Database> db;  // the live handle it was read from
  std::optional<AdminRow> admin;
};

namespace {

#ifdef LUMERET_TEST_HOOKS
thread_local uint64_t t_admin_row_reads = 0;
#endif

// The two handles are one (compared by owner: an expired handle never
// matches a new one at the same address).
bool SameHandle(const std::weak_ptr<Database>& kept, const DatabasePtr& live) {
  return !kept.owner_before(live) && !live.owner_before(kept);
}

// The placeholder of the built-in defaults; it never signs anything.
constexpr std::string_view kPlaceholderSecret = "unset_token_value";

// Bytes a user name may keep as they are in lm_uname. Anything else
// (and "~", which marks the encoded form) is carried as "~" + Base64URL:
// the HTTP library percent-decodes header values, so %-escapes would not
// survive.
bool PlainNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '@';
}

// A decimal 64-bit integer, 0 when the text is not one.
int64_t StrictInt(std::string_view s) { return ParseInt64(s).value_or(0); }

http::Cookie SessionCookie(std::string name, std::string value, int64_t max_age) {
  http::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.path = "/";
  c.max_age = max_age;
  return c;
}

}  // namespace

const Error authError("invalid username or password");

std::string adminTokenSecret() {
  ConfigPtr cfg = GetConfig();
  if (!cfg) return "";
  if (cfg->token.secret.empty() || cfg->token.secret == kPlaceholderSecret) return "";
  return cfg->token.secret;
}

int64_t adminSessionLifetime() {
  ConfigPtr cfg = GetConfig();
  if (!cfg || cfg->token.expire < 1) return 86400;
  return cfg->token.expire;
}

std::string signToken(int64_t id, std::string_view username, int64_t expiry, int64_t session_gen) {
  std::string secret = adminTokenSecret();
  if (secret.empty()) return "";
  // Generation 0 signs what sessions signed before accounts had one, so
  // that those stay valid until their account's first renewal.
  std::string msg = std::to_string(id) + "|" + std::string(username) + "|" + std::to_string(expiry);
  if (session_gen > 0) msg += "|" + std::to_string(session_gen);
  return crypto::HMACSHA256Hex(secret, msg);
}

std::optional<int64_t> adminSessionGen(int64_t id) {
  DatabasePtr db = GetDB();
  if (!db || id <= 0) return std::nullopt;
  auto gen = db->GetOnePrepared("SELECT COALESCE(session_gen, 0) FROM " + db->Prefix() + "admins WHERE id = ?", {id});
  if (gen.err || !gen.value) return std::nullopt;
  return ToInt64(*gen.value);
}

bool cookieSecure(const http::Request* r) { return r && requestIsHTTPS(*r); }

std::string encodeAdminCookieName(std::string_view username) {
  bool plain = !username.empty();
  for (unsigned char c : username) plain = plain && PlainNameByte(c);
  if (plain) return std::string(username);
  return "~" + crypto::Base64URLEncode(username);
}

std::optional<std::string> decodeAdminCookieName(std::string_view value) {
  if (value.empty() || value.front() != '~') return std::string(value);
  return crypto::Base64URLDecode(value.substr(1));
}

bool setAuthCookies(http::Response& w, const http::Request& r, int64_t id, std::string_view username) {
  auto gen = adminSessionGen(id);
  if (!gen) return false;
  int64_t lifetime = adminSessionLifetime();
  int64_t expiry = timeutil::NowUnix() + lifetime;
  std::string sig = signToken(id, username, expiry, *gen);
  if (sig.empty()) return false;
  std::string token = sig + "." + std::to_string(expiry);
  if (*gen > 0) token += "." + std::to_string(*gen);
  bool secure = cookieSecure(&r);
  for (http::Cookie c : {SessionCookie(kAdminUIDCookie, std::to_string(id), lifetime),
                         SessionCookie(kAdminUnameCookie, encodeAdminCookieName(username), lifetime),
                         SessionCookie(kAdminTokenCookie, token, lifetime)}) {
    c.http_only = true;
    c.same_site = http::SameSite::kLax;
    c.secure = secure;
    w.SetCookie(c);
  }
  return true;
}

void clearAuthCookies(http::Response& w) {
  for (const char* name : {kAdminUIDCookie, kAdminUnameCookie, kAdminTokenCookie})
    w.SetCookie(SessionCookie(name, "", -1));
}

Error endAdminSession(const http::Request& r) {
  auto session = validateAuthCookies(r);
  if (!session) return Error();
  DatabasePtr db = GetDB();
  auto found = lookupAdminFromDB(db.get(), *session);
  if (found.err) return found.err;
  if (!found.value) return Error();
  auto ended = db->UpdatePrepared("UPDATE " + db->Prefix() + "admins SET " + kEndSessionsSQL +
                                      " WHERE id = ? AND COALESCE(session_gen, 0) = ?",
                                  {session->id, session->session_gen});
  if (!ended.ok()) return Error("sign-out: " + ended.err.message(), Error::kUnavailable);
  return Error();
}

std::optional<SessionCookies> validateAuthCookies(const http::Request& r) {
  auto uid = r.CookieValue(kAdminUIDCookie);
  auto uname_raw = r.CookieValue(kAdminUnameCookie);
  auto token = r.CookieValue(kAdminTokenCookie);
  if (!uid || !uname_raw || !token) return std::nullopt;
  // "signature.expiry", or "signature.expiry.generation" for a
  // generation above 0 (written in its one decimal form).
  std::vector<std::string> parts = Split(*token, ".");
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  int64_t gen = 0;
  if (parts.size() == 3) {
    gen = StrictInt(parts[2]);
    if (gen <= 0 || std::to_string(gen) != parts[2]) return std::nullopt;
  }
  int64_t expiry = StrictInt(parts[1]);
  if (expiry < timeutil::NowUnix()) return std::nullopt;
  auto uname = decodeAdminCookieName(*uname_raw);
  if (!uname) return std::nullopt;
  int64_t id = StrictInt(*uid);
  if (id <= 0) return std::nullopt;
  std::string want = signToken(id, *uname, expiry, gen);
  if (want.empty() || !crypto::ConstantTimeEqual(want, parts[0])) return std::nullopt;
  return SessionCookies{id, std::move(*uname), gen};
}

Result<std::optional<AdminRow>> lookupAdminFromDB(Database* db, const SessionCookies& session) {
  if (!db) return Error("admin session: database not open", Error::kUnavailable);
  if (session.id <= 0) return std::optional<AdminRow>();
#ifdef LUMERET_TEST_HOOKS
  ++t_admin_row_reads;
#endif
  auto row = db->GetRowPrepared("SELECT id, username, COALESCE(display_name, '') AS display_name, "
                                "COALESCE(status, 1) AS status, COALESCE(session_gen, 0) AS session_gen FROM " +
                                    db->Prefix() + "admins WHERE id = ?",
                                {session.id});
  if (row.err) return Error("admin session: " + row.err.message(), Error::kUnavailable);
  if (!row.value) return std::optional<AdminRow>();
  AdminRow out;
  out.id = ToInt64(*row.value, "id");
  out.username = ToString(*row.value, "username");
  out.display_name = ToString(*row.value, "display_name");
  out.status = ToInt64(*row.value, "status");
  out.session_gen = ToInt64(*row.value, "session_gen");
  if (out.username != session.username || out.status != 1 || out.session_gen != session.session_gen)
    return std::optional<AdminRow>();
  return std::optional<AdminRow>(std::move(out));
}

std::optional<AdminRow> getAdminFromDB(Database* db, const SessionCookies& session) {
  auto found = lookupAdminFromDB(db, session);
  if (found.err) return std::nullopt;
  return std::move(found.value);
}

Result<std::optional<AdminRow>> LookupCurrentAdmin(const http::Request& r) {
  DatabasePtr db = GetDB();
  if (const auto& kept = r.signed_in_admin; kept && SameHandle(kept->db, db)) return kept->admin;
  std::optional<AdminRow> admin;
  if (auto session = validateAuthCookies(r)) {
    auto found = lookupAdminFromDB(db.get(), *session);
    // Not kept: a database that did not answer may answer the next call.
    if (found.err) return found.err;
    admin = std::move(found.value);
  }
  r.signed_in_admin = std::make_shared<const SignedInAdmin>(SignedInAdmin{db, admin});
  return admin;
}

std::optional<AdminRow> GetCurrentAdmin(const http::Request& r) {
  auto found = LookupCurrentAdmin(r);
  if (found.err) return std::nullopt;
  return std::move(found.value);
}

int64_t currentAdminID(const http::Request& r) {
  auto admin = GetCurrentAdmin(r);
  return admin ? admin->id : 0;
}

#ifdef LUMERET_TEST_HOOKS
uint64_t AdminRowReadsOnThisThread() { return t_admin_row_reads; }
#endif

Result<LoginResult> loginAdmin(std::string_view username, std::string_view password) {
  // Checked against when there is no such account, so that a missing user
  // name costs the same time as a wrong password.
  static const std::string kDummyHash = crypto::BcryptHash("lumeret-no-such-account", 10);
  DatabasePtr db = GetDB();
  if (!db) return Error("sign-in: database not open", Error::kUnavailable);
  auto row = db->GetRowPrepared("SELECT id, username, password_hash, COALESCE(status, 1) AS status FROM " +
                                    db->Prefix() + "admins WHERE username = ?",
                                {std::string(username)});
  // A lookup that failed checked nothing: it is not a wrong password.
  if (row.err) return Error("sign-in: " + row.err.message(), Error::kUnavailable);
  if (!row.value) {
    (void)VerifyPassword(kDummyHash, password);
    return authError;
  }
  const Row& a = *row.value;
  bool match = VerifyPassword(ToString(a, "password_hash"), password);
  if (ToInt64(a, "status") != 1 || !match) return authError;
  LoginResult out{ToInt64(a, "id"), ToString(a, "username")};
  int64_t now = timeutil::NowUnix();
  (void)db->UpdatePrepared("UPDATE " + db->Prefix() + "admins SET last_login_at = ?, updated_at = ? WHERE id = ?",
                           {now, now, out.id});
  return out;
}

}  // namespace lm
