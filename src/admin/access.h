// The signed-in administrator: the stateless session in three cookies, the
// guards every back-office handler calls first, the page-model shell, the
// project-scope filters and the action log. This is what the public site,
// the back office and setup use of the admin-access subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "http/message.h"
#include "store/db.h"

namespace lm {

struct TemplateData;

// ---- Session ----

constexpr const char* kAdminUIDCookie = "lm_uid";
constexpr const char* kAdminUnameCookie = "lm_uname";
constexpr const char* kAdminTokenCookie = "lm_token";

// The configured token secret, or "" while it is empty or still the
// built-in placeholder (then no session is signed or accepted).
std::string adminTokenSecret();
// Session lifetime in seconds (token.expire; 86400 when below 1 or unset).
int64_t adminSessionLifetime();
// 64 lower-case hex digits of HMAC-SHA-256 over "id|username|expiry", with
// "|generation" after it for a session generation above 0; "" without a
// usable secret. The generation is the account's `session_gen`: changing
// or resetting the password and disabling the account move it on, which
// ends every session signed with the old one.
std::string signToken(int64_t id, std::string_view username, int64_t expiry, int64_t session_gen = 0);
// The SET clause that moves an account's session generation on.
inline constexpr const char* kEndSessionsSQL = "session_gen = COALESCE(session_gen, 0) + 1";
// The account's session generation on the live database; none without a
// database or such an account.
std::optional<int64_t> adminSessionGen(int64_t id);
// requestIsHTTPS: TLS, or "X-Forwarded-Proto: https" from a trusted proxy.
bool cookieSecure(const http::Request* r);
// The user name as carried in lm_uname: as it is when made of
// [A-Za-z0-9._@-], else "~" + its Base64URL form, so that any name
// survives the cookie; and its reverse.
std::string encodeAdminCookieName(std::string_view username);
std::optional<std::string> decodeAdminCookieName(std::string_view value);
// Adds lm_uid, lm_uname, lm_token ("signature.expiry", with ".generation"
// after it for a generation above 0), signed with the account's current
// session generation; false (nothing set) without a secret or without the
// account.
bool setAuthCookies(http::Response& w, const http::Request& r, int64_t id, std::string_view username);
void clearAuthCookies(http::Response& w);
// Ends the request's session on the server: the account's session
// generation moves on, so these cookies (and every other session of the
// account) are refused from then on, whatever their expiry. No valid
// session is nothing to end; the error (kUnavailable) says the database
// could not record it.
Error endAdminSession(const http::Request& r);

// {id, username, display_name, status} of the signed-in administrator, read
// from the live database once per request: the first call looks it up, the
// guards, the page shell and the action log of the same request read what
// it found. A lookup that failed is not kept, and neither is one made on a
// database that is no longer the live one.
struct AdminRow {
  int64_t id = 0;
  std::string username;
  std::string display_name;
  int64_t status = 1;
  int64_t session_gen = 0;
};
std::optional<AdminRow> GetCurrentAdmin(const http::Request& r);
// GetCurrentAdmin that tells "not signed in" (no value) from "could not
// look the session up" (kUnavailable: the database did not answer).
Result<std::optional<AdminRow>> LookupCurrentAdmin(const http::Request& r);
int64_t currentAdminID(const http::Request& r);
#ifdef LUMERET_TEST_HOOKS
// The admins rows this thread has read for a session (a test counts those
// of one request).
uint64_t AdminRowReadsOnThisThread();
#endif

// The two halves of GetCurrentAdmin. The cookie half needs no database: the
// three cookies, an unexpired token, an id above 0 and a signature that
// matches (constant time; never with an empty or placeholder secret).
struct SessionCookies {
  int64_t id = 0;
  std::string username;
  int64_t session_gen = 0;  // the generation the cookies were signed with
};
std::optional<SessionCookies> validateAuthCookies(const http::Request& r);
// The row half on a given database: the row of the session's id whose user
// name is exactly the session's, whose status is 1 and whose session
// generation is still the one the cookies were signed with.
std::optional<AdminRow> getAdminFromDB(Database* db, const SessionCookies& session);
// The same, with a failed lookup as a kUnavailable error.
Result<std::optional<AdminRow>> lookupAdminFromDB(Database* db, const SessionCookies& session);

// The credential check of the sign-in paths: the id and the user name as
// stored (which the session is signed with). Every refusal is the one
// error "invalid username or password".
struct LoginResult {
  int64_t id = 0;
  std::string username;
};
extern const Error authError;
// authError for a wrong name or password; kUnavailable when the account
// could not be looked up (the database could not answer).
Result<LoginResult> loginAdmin(std::string_view username, std::string_view password);

// ---- Guards: each answers the request itself and returns false ----

// No session: "/api/..." JSON 401 "unauthorized", else 302 to /admin/login.
// A session that could not be looked up: 503 (WriteDatabaseUnavailable).
bool requireAdmin(http::Response& w, const http::Request& r);
// requireAdmin, then Can; refusal: "/api/..." JSON 403 "forbidden", else
// writeForbiddenHTML.
bool requirePerm(http::Response& w, const http::Request& r, std::string_view code);
// The method first (else 405 "Method Not Allowed"), then requirePerm.
bool requireMethodPerm(http::Response& w, const http::Request& r, std::string_view method, std::string_view code);
// Any one of the codes (tried in order); an empty list refuses.
bool requirePermAny(http::Response& w, const http::Request& r, const std::vector<std::string>& codes);
// CanProject for the project (id and/or slug).
bool requireProjectPerm(http::Response& w, const http::Request& r, std::string_view code, int64_t project_id,
                        std::string_view project_slug);
// 403 with a small self-contained HTML page in the request's language.
void writeForbiddenHTML(http::Response& w, const http::Request& r);

// ---- Page model ----

// IsAdmin, AdminUsername, AdminPerms and the Extra keys admin_perms,
// project_scope, project_slugs, is_super_admin, can_reindex_all,
// can_reindex_project, can_reindex_schedule. Installed as the page model's
// admin hook at start-up.
void attachAdminShell(const http::Request& r, TemplateData& td);
// attachAdminShell, then FooterShowDevVersion = true. Back-office pages call
// it after setting Title and AdminActive.
void attachAdminPageShell(const http::Request& r, TemplateData& td);
// The signed-in administrator's OAuth2 link state for the settings page:
// Extra oauth_ready, oauth_linked, oauth_provider, oauth_email_snapshot,
// and from the query oauth_bind_ok and oauth_err_msg.
void attachAdminOAuthSettingsExtra(const http::Request& r, TemplateData& td);

// {id, username, display_name, permissions, project_scope, project_slugs,
//  roles, is_super_admin}.
Json buildAdminMePayload(const AdminRow& row);
// Role codes of the administrator, by role id.
std::vector<std::string> listAdminRoleCodes(int64_t admin_id);

// ---- Project scope: rows the administrator may see, order kept ----

// Rows with "slug" and/or "id".
Rows filterProjectsByAdminAccess(int64_t admin_id, Rows rows);
// Rows of index_jobs ("scope", "project_slug").
Rows filterIndexJobsByAdminAccess(int64_t admin_id, Rows rows);
// Rows with "project_id" and "project_slug".
Rows filterCommentsByAdminAccess(int64_t admin_id, Rows rows);
Rows filterEntriesByAdminAccess(int64_t admin_id, Rows rows);
// Pending comments on the projects the administrator may see.
int64_t countPendingCommentsForAdmin(int64_t admin_id);

// ---- Action log ----

// Appends one record to ./cache/admin_log/YYYY-MM-DD.log; never fails
// towards the caller. The user name is the session's, else "guest".
void writeAdminLog(const http::Request& r, std::string_view action);
// The same with the user name given (sign-in records name the
// administrator who has just signed in).
void writeAdminLogAs(const http::Request& r, std::string_view action, std::string_view username);

}  // namespace lm
