// Rows of admin_oauth_identities: binding, status, and the unlink API.
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "admin/handlers.h"
#include "admin/oauth.h"
#include "config/config.h"
#include "config/i18n.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "render/page_model.h"

namespace lm {

namespace {

// The admin_id bound to (provider, subject); 0 for none.
Result<int64_t> SubjectOwner(const DatabasePtr& db, std::string_view provider, std::string_view subject) {
  // Disabled administrators are not filtered out, so their identities stay taken. Callers read the
  // result in three ways: their own id, another id above 0, or 0 for a free subject.
  auto owner = db->GetOnePrepared(
      "SELECT admin_id FROM " + db->Prefix() + "admin_oauth_identities WHERE provider = ? AND subject = ?",
      {std::string(provider), std::string(subject)});
  if (owner.err) return owner.err;
  return owner.value ? ToInt64(*owner.value) : 0;
}

// Returns "" on success or an error code, the convention the callers pass on unchanged. The email
// is a snapshot from the moment of linking, and both timestamps get the same value.
std::string Insert(const DatabasePtr& db, std::string_view provider, std::string_view subject, int64_t admin_id,
                   std::string_view email) {
  int64_t now = timeutil::NowUnix();
  auto id = db->InsertPrepared("INSERT INTO " + db->Prefix() +
                                   "admin_oauth_identities (provider, subject, admin_id, email_snapshot, created_at, "
                                   "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                               {std::string(provider), std::string(subject), admin_id, std::string(email), now, now});
  return id.err ? "oauth_failed" : "";
}

}  // namespace

// Links an identity to a signed-in administrator and returns "" or an error code. For
// administrator 5, a subject owned by 5 succeeds without a write, one owned by 8 gives
// oauth_subject_taken, and a free one gives oauth_already_linked if 5 already has an identity from
// this provider.
std::string adminOAuthBindForAdmin(const OAuth2Config& o, int64_t admin_id, const adminOAuthClaims* claims) {
  DatabasePtr db = GetDB();
  if (!db || !claims || admin_id <= 0) return "oauth_failed";
  std::string provider = o.ProviderOrDefault();
  auto owner = SubjectOwner(db, provider, claims->Sub);
  if (!owner.ok()) return "oauth_failed";
  // Tested before the check for an existing link, so that repeating the same binding succeeds
  // instead of reporting oauth_already_linked.
  if (owner.value == admin_id) return "";
  if (owner.value > 0) return "oauth_subject_taken";
  auto mine = db->GetOnePrepared(
      "SELECT id FROM " + db->Prefix() + "admin_oauth_identities WHERE admin_id = ? AND provider = ?", {admin_id, provider});
  if (mine.err) return "oauth_failed";
  if (mine.value) return "oauth_already_linked";
  return Insert(db, provider, claims->Sub, admin_id, ToLowerASCII(Trim(claims->Email)));
}

// The login path's counterpart to adminOAuthBindForAdmin. It does not ask whether the
// administrator already has an identity from this provider, so two allowed subjects can end up
// linked to the same account.
std::string adminOAuthInsertIdentity(std::string_view provider, std::string_view subject, int64_t admin_id,
                                     std::string_view email) {
  DatabasePtr db = GetDB();
  if (!db) return "oauth_failed";
  auto owner = SubjectOwner(db, provider, subject);
  if (!owner.ok()) return "oauth_failed";
  if (owner.value == admin_id) return "";
  if (owner.value > 0) return "oauth_subject_taken";
  return Insert(db, provider, subject, admin_id, email);
}

// The four keys are set before any early return, so readers find them even when OAuth is not
// ready. A failed query looks the same as no link.
Json adminOAuthStatusForAdmin(int64_t admin_id) {
  ConfigPtr cfg = GetConfig();
  const OAuth2Config* o = cfg ? cfg->OAuth2Ready() : nullptr;
  Json st = Json::object();
  st["ready"] = o != nullptr;
  st["linked"] = false;
  st["provider"] = "";
  st["email_snapshot"] = "";
  if (!o || admin_id <= 0) return st;
  std::string provider = o->ProviderOrDefault();
  st["provider"] = provider;
  if (DatabasePtr db = GetDB()) {
    auto row = db->GetRowPrepared("SELECT email_snapshot FROM " + db->Prefix() +
                                      "admin_oauth_identities WHERE admin_id = ? AND provider = ?",
                                  {admin_id, provider});
    if (!row.err && row.value) {
      st["linked"] = true;
      st["email_snapshot"] = ToString(*row.value, "email_snapshot");
    }
  }
  return st;
}

bool adminOAuthHasLink(int64_t admin_id, std::string_view provider) {
  DatabasePtr db = GetDB();
  if (!db || admin_id < 1) return false;
  auto row = db->GetOnePrepared(
      "SELECT id FROM " + db->Prefix() + "admin_oauth_identities WHERE admin_id = ? AND provider = ?",
      {admin_id, std::string(provider)});
  return !row.err && row.value.has_value();
}

// Counts the enabled administrators who can still sign in through this provider; the unlink
// handler uses it to protect the last one. A null status counts as enabled.
Result<int64_t> countBoundEnabledAdmins(std::string_view provider) {
  DatabasePtr db = GetDB();
  if (!db) return Error("db nil");
  std::string p = db->Prefix();
  // Administrators, not rows: one account may hold several identities.
  auto n = db->GetOnePrepared("SELECT COUNT(DISTINCT i.admin_id) FROM " + p + "admin_oauth_identities i JOIN " + p +
                                  "admins a ON a.id = i.admin_id WHERE i.provider = ? AND COALESCE(a.status, 1) = 1",
                              {std::string(provider)});
  if (n.err) return n.err;
  return n.value ? ToInt64(*n.value) : 0;
}

void HandleAdminOAuthStatusAPI(http::Response& w, const http::Request& r) {
  if (r.method != "GET") return writeErr(w, 405, "method not allowed");
  if (!requireAdmin(w, r)) return;
  writeOK(w, adminOAuthStatusForAdmin(currentAdminID(r)));
}

// Removes the caller's own link; the account comes from the session and not from the request.
// Unlinking when no link exists deletes nothing and still answers with success.
void HandleAdminOAuthUnlinkAPI(http::Response& w, const http::Request& r) {
  if (r.method != "POST") return writeErr(w, 405, "method not allowed");
  if (!requireAdmin(w, r)) return;
  std::string lang = http::Context(r).lang;
  ConfigPtr cfg = GetConfig();
  const OAuth2Config* o = cfg ? cfg->OAuth2Ready() : nullptr;
  if (!o) return writeErr(w, 400, 40002, TLang(lang, "admin.oauth.err_failed"));
  int64_t id = currentAdminID(r);
  std::string provider = o->ProviderOrDefault();
  // With local login off, the provider is the way in, so the last linked administrator may not
  // unlink: with two bound the request goes on, with one it answers 403.
  if (o->DisableLocalLoginEffective()) {
    auto count = countBoundEnabledAdmins(provider);
    // A failed count is taken as 0, which blocks a linked caller instead of risking the last link.
    int64_t n = count.ok() ? count.value : 0;
    if (adminOAuthHasLink(id, provider) && n <= 1)
      return writeErr(w, 403, 40008, TLang(lang, "admin.oauth.err_unlink_blocked"));
  }
  DatabasePtr db = GetDB();
  if (!db) return writeErr(w, 503, 40002, TLang(lang, "admin.oauth.err_failed"));
  // Matches by administrator and provider, so several identities of one account at this provider
  // go together.
  auto del = db->DeletePrepared(
      "DELETE FROM " + db->Prefix() + "admin_oauth_identities WHERE admin_id = ? AND provider = ?", {id, provider});
  if (del.err) return writeErr(w, 500, 40002, TLang(lang, "admin.oauth.err_failed"));
  writeAdminLog(r, "oauth_unlink");
  Json data = Json::object();
  data["linked"] = false;
  writeOK(w, data, TLang(lang, "admin.oauth.unlink_ok"));
}

// Hands the link status to the settings page, along with the outcome of a link attempt, which the
// callback reports through oauth_link and oauth_err in the URL.
void attachAdminOAuthSettingsExtra(const http::Request& r, TemplateData& td) {
  if (td.Extra->is_null()) td.Extra = Json::object();
  Json st = adminOAuthStatusForAdmin(currentAdminID(r));
  td.Extra["oauth_ready"] = st["ready"];
  td.Extra["oauth_linked"] = st["linked"];
  td.Extra["oauth_provider"] = st["provider"];
  td.Extra["oauth_email_snapshot"] = st["email_snapshot"];
  // Set only after a successful bind; otherwise the key is absent, not false.
  if (Trim(r.QueryValue("oauth_link")) == "1") td.Extra["oauth_bind_ok"] = true;
  std::string err = Trim(r.QueryValue("oauth_err"));
  if (!err.empty()) td.Extra["oauth_err_msg"] = adminOAuthErrMessage(td.Lang, err);
}

}  // namespace lm
