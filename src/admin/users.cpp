// Administrator accounts: the users page and its JSON API.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "admin/accounts.h"
#include "admin/handlers.h"
#include "config/i18n.h"
#include "core/log.h"
#include "core/password.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/utf8.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "store/permissions.h"
#include "store/roles.h"

namespace lm {

namespace {

// Serves administrator accounts: a page, a JSON API to list, read, create, change and delete them,
// and the rules on who may do so. A write request passes the users.write check, then its worker
// validates the input, tests the caller against the roles, projects or account concerned, and only
// then touches the tables. The adminMay functions share one idea: nobody hands out, or changes an
// account with, more than they hold themselves. Changes to roles, projects or status are followed
// by InvalidateAdminACL for that account.
constexpr const char* kUserColumns =
    "id, username, COALESCE(display_name, '') AS display_name, COALESCE(status, 1) AS status, "
    "COALESCE(last_login_at, 0) AS last_login_at, created_at, updated_at";

// The account body. Absent members stay unset; a member of the wrong type
// makes the body undecodable.
struct AdminUserBody {
  std::string username;
  std::string password;
  // Unset and empty differ: an update keeps the stored name when this is unset and blanks it when
  // it is "".
  std::optional<std::string> display_name;
  std::optional<int64_t> status;
  // Set when role_codes or role_ids is present and not null, even as an empty array. An update can
  // thus tell "leave the roles alone" from "no roles", which it refuses.
  bool has_roles = false;
  std::vector<std::string> role_codes;
  std::vector<int64_t> role_ids;
  // For an update, unset leaves the memberships as they are, while an empty list removes them.
  std::optional<std::vector<std::string>> project_slugs;
};

// Stops at the first item that is not a string. The items before it are already in out by then, so
// a caller must not use the list after false.
bool ReadStringList(const Json& v, std::vector<std::string>* out) {
  if (!v.is_array()) return false;
  for (const Json& item : v) {
    if (!item.is_string()) return false;
    out->push_back(item.get<std::string>());
  }
  return true;
}

// A null member counts as absent: {"status": null} leaves status unset, while {"status": "1"}
// fails the whole body. Members not named here are ignored.
std::optional<AdminUserBody> ParseUserBody(const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  const Json& o = parsed.value;
  AdminUserBody b;
  // Returns false only for a wrong type. An absent or null member gives true and leaves the target
  // as it was, so the result does not tell whether a value was present.
  auto str = [&](const char* key, std::string* out) {
    const Json* v = json::Find(o, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    *out = v->get<std::string>();
    return true;
  };
  std::string display;
  if (!str("username", &b.username) || !str("password", &b.password) || !str("display_name", &display)) return std::nullopt;
  // Looked up a second time because display is "" both for an absent member and for an empty
  // string, and only the latter should set the field.
  if (const Json* v = json::Find(o, "display_name"); v && !v->is_null()) b.display_name = display;
  if (const Json* v = json::Find(o, "status"); v && !v->is_null()) {
    // An integer is required: 1.0 and true are refused too.
    if (!v->is_number_integer()) return std::nullopt;
    b.status = v->get<int64_t>();
  }
  if (const Json* v = json::Find(o, "role_codes"); v && !v->is_null()) {
    if (!ReadStringList(*v, &b.role_codes)) return std::nullopt;
    b.has_roles = true;
  }
  if (const Json* v = json::Find(o, "role_ids"); v && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    for (const Json& item : *v) {
      if (!item.is_number_integer()) return std::nullopt;
      b.role_ids.push_back(item.get<int64_t>());
    }
    // Both role lists may be sent together; resolveRoleIDs merges them.
    b.has_roles = true;
  }
  if (const Json* v = json::Find(o, "project_slugs"); v && !v->is_null()) {
    std::vector<std::string> slugs;
    if (!ReadStringList(*v, &slugs)) return std::nullopt;
    b.project_slugs = std::move(slugs);
  }
  return b;
}

// Builds the part of the answer that the list and the single account share. The roles are read by
// two further queries for each account.
Json UserRecord(const Row& row) {
  Json u = Json::object();
  for (const char* k : {"id", "username", "display_name", "status", "last_login_at", "created_at", "updated_at"}) {
    auto it = row.find(k);
    u[k] = it == row.end() ? Json(nullptr) : ValueToJson(it->second);
  }
  int64_t id = ToInt64(row, "id");
  // Replaces the copies made in the loop, so these two are integers in the answer whatever form
  // the row held them in.
  u["status"] = ToInt64(row, "status");
  u["last_login_at"] = ToInt64(row, "last_login_at");
  u["roles"] = listAdminRolesDetail(id);
  Json codes = Json::array();
  for (const std::string& c : listAdminRoleCodes(id)) codes.push_back(c);
  u["role_codes"] = codes;
  return u;
}

// A failed query and a missing row both come back empty, and the callers answer 404 for either.
// Callers later use the username read here for the log.
std::optional<Row> FindAccount(const DatabasePtr& db, int64_t id) {
  auto row = db->GetRowPrepared("SELECT id, username, COALESCE(status, 1) AS status FROM " + db->Prefix() +
                                    "admins WHERE id = ?",
                                {id});
  if (row.err || !row.value) return std::nullopt;
  return *row.value;
}

void WriteCannotGrant(http::Response& w) { writeErr(w, 403, "cannot grant a role beyond your own permissions"); }

// The display name of a body (trimmed), refused when too long.
bool CheckDisplayName(http::Response& w, const AdminUserBody& b) {
  // Measured after trimming because the trimmed text is what gets stored. After false the 400 is
  // already written, so the caller must only return.
  if (b.display_name && tooLong(Trim(*b.display_name), kMaxDisplayNameChars)) {
    writeErr(w, 400, tooLongMessage("display name", kMaxDisplayNameChars));
    return false;
  }
  return true;
}

// "42/" becomes 42. Text that does not parse becomes 0, which the callers refuse as an id below 1.
int64_t ParseID(std::string_view text) { return ParseInt64(TrimChars(text, "/")).value_or(0); }

// Also gives the reply to a create or update. It reads the account again, so the client sees what
// was stored and not what it sent.
void getAdminUserAPI(http::Response& w, const http::Request& r, int64_t id) {
  DatabasePtr db = GetDB();
  auto row = db->GetRowPrepared(std::string("SELECT ") + kUserColumns + " FROM " + db->Prefix() + "admins WHERE id = ?",
                                {id});
  if (row.err || !row.value) return writeErr(w, 404, "user not found");
  Json u = UserRecord(*row.value);
  Json slugs = Json::array();
  // These are the explicit memberships. An administrator who reaches projects through a permission
  // can have an empty list here.
  for (const std::string& s : listMemberProjectSlugs(id)) slugs.push_back(s);
  u["project_slugs"] = slugs;
  u["is_super_admin"] = IsSuperAdmin(id);
  writeOK(w, u, "ok");
}

void listAdminUsersAPI(http::Response& w, const http::Request& r) {
  DatabasePtr db = GetDB();
  std::string p = db->Prefix();
  std::string q = Trim(r.QueryValue("q"));
  int64_t limit = ParseInt64(Trim(r.QueryValue("limit"))).value_or(0);
  // A limit outside 1 to 100 is replaced by 50, not moved to the nearest bound: 500 gives 50.
  // Missing or unreadable text arrives as 0 and gives 50 too.
  if (limit < 1 || limit > 100) limit = 50;
  Result<Rows> rows;
  // The limit applies to searches only; without a search text the accounts are all returned, in id
  // order.
  if (q.empty()) {
    rows = db->GetAllPrepared(std::string("SELECT ") + kUserColumns + " FROM " + p + "admins ORDER BY id");
  } else {
    // Finds the text anywhere in either column: "an" becomes "%an%", which matches "dana".
    std::string like = "%" + q + "%";
    rows = db->GetAllPrepared(std::string("SELECT ") + kUserColumns + " FROM " + p + "admins WHERE " +
                                  LikeIgnoringCaseSQL("username") +
                                  " LIKE ? OR display_name LIKE ? ORDER BY username LIMIT ?",
                              {like, like, limit});
  }
  if (rows.err) return writeDBError(w, "list users", rows.err);
  Json users = Json::array();
  for (const Row& row : rows.value) {
    Json u = UserRecord(row);
    int64_t id = ToInt64(row, "id");
    auto n = db->GetOnePrepared("SELECT COUNT(*) FROM " + p + "project_members WHERE admin_id = ?", {id});
    // A count that fails shows as 0 and does not spoil the rest of the list.
    u["project_member_count"] = n.err || !n.value ? 0 : ToInt64(*n.value);
    u["is_super_admin"] = IsSuperAdmin(id);
    users.push_back(std::move(u));
  }
  Json data = Json::object();
  data["users"] = users;
  writeOK(w, data, "ok");
}

// Checks run from cheap to costly: the shape of the input, the roles, the caller's rights, then
// the password hash. The insert is the first write, so a refusal before it leaves no account
// behind.
void createAdminUserAPI(http::Response& w, const http::Request& r) {
  auto body = ParseUserBody(r.body);
  if (!body) return writeErr(w, 400, "invalid json");
  std::string username = Trim(body->username);
  if (username.empty() || body->password.empty()) return writeErr(w, 400, "username and password required");
  // An empty string means the name is accepted; otherwise the text is the message for the client.
  if (std::string refused = adminUsernameRefusal(username); !refused.empty()) return writeErr(w, 400, refused);
  if (!CheckDisplayName(w, *body)) return;
  if (body->password.size() < 6) return writeErr(w, 400, "password must be at least 6 characters");
  auto roles = resolveRoleIDs(body->role_ids, body->role_codes);
  if (!roles.ok()) return writeErr(w, 400, roles.err.message());
  // Also reached when entries were sent but skipped: role_codes of [" "] resolves to an empty
  // list.
  if (roles.value.empty()) return writeErr(w, 400, "at least one role required");
  int64_t caller = currentAdminID(r);
  if (!adminMayGrantRoles(caller, roles.value)) return WriteCannotGrant(w);
  if (body->project_slugs && !adminMayAssignProjects(caller, *body->project_slugs)) return writeCannotAssign(w);
  auto hashed = HashPassword(body->password);
  // Hashing can refuse a password that passed the length check; the reason is given in the
  // request's language.
  if (!hashed.ok()) return writeErr(w, 400, PasswordValidationMessage(http::Context(r).lang, hashed.err));
  DatabasePtr db = GetDB();
  int64_t now = timeutil::NowUnix();
  // Only an explicit 0 creates a disabled account. No status, 1 and 5 all store 1.
  int64_t status = body->status && *body->status == 0 ? 0 : 1;
  auto id = db->InsertPrepared("INSERT INTO " + db->Prefix() +
                                   "admins (username, password_hash, display_name, status, last_login_at, created_at, "
                                   "updated_at) VALUES (?, ?, ?, ?, 0, ?, ?)",
                               {username, hashed.value, Trim(body->display_name.value_or("")), status, now, now});
  if (id.err) {
    // There is no lookup for the name beforehand. The insert itself reports a clash, so a name
    // taken by another request in the meantime is caught as well.
    if (id.err.Is(Error::kDuplicateKey)) return writeErr(w, 409, "username already exists");
    return writeDBError(w, "create user", id.err);
  }
  // The links need the new account's id, so roles and projects can only follow the insert.
  if (Error err = replaceAdminRoles(id.value, roles.value)) return writeDBError(w, "assign roles", err);
  if (body->project_slugs) replaceAdminProjectMembers(id.value, *body->project_slugs);
  InvalidateAdminACL(id.value);
  writeAdminLog(r, "users_create:" + username);
  getAdminUserAPI(w, r, id.value);
}

// Each part of the body changes only its own part of the account: {"status": 0} disables it and
// leaves name, roles and projects alone. A username or password in the body is ignored here.
void updateAdminUserAPI(http::Response& w, const http::Request& r, int64_t id) {
  DatabasePtr db = GetDB();
  std::string p = db->Prefix();
  auto account = FindAccount(db, id);
  if (!account) return writeErr(w, 404, "user not found");
  auto body = ParseUserBody(r.body);
  if (!body) return writeErr(w, 400, "invalid json");
  int64_t caller = currentAdminID(r);
  // Judges the account as it stands now. The role and project checks further down judge what it
  // would become, and both sides have to pass.
  if (!adminMayManageAccount(caller, id)) return writeCannotManage(w);
  if (!CheckDisplayName(w, *body)) return;

  // Every check comes before the first write: a refused update changes
  // nothing.
  bool was_super = IsSuperAdmin(id);
  // Without new roles in the body the account keeps its standing, so the disable check below can
  // use this value either way.
  bool super_after = was_super;
  std::vector<int64_t> role_ids;
  if (body->has_roles) {
    auto roles = resolveRoleIDs(body->role_ids, body->role_codes);
    if (!roles.ok()) return writeErr(w, 400, roles.err.message());
    if (roles.value.empty()) return writeErr(w, 400, "at least one role required");
    if (!adminMayGrantRoles(caller, roles.value)) return WriteCannotGrant(w);
    super_after = roleIDsContainSuper(roles.value);
    // With a count of 1 the account may not give up the role; with 2 one other is left and it may.
    if (was_super && !super_after && CountSuperAdmins() <= 1)
      return writeErr(w, 409, "cannot remove the last super admin");
    role_ids = std::move(roles.value);
  }
  bool disable = body->status && *body->status == 0;
  // Looks at the standing after the change. An account losing the super role in this same request
  // has already met its own check above.
  if (disable && super_after) {
    // Enabled super-administrators other than this account.
    int64_t others = CountSuperAdmins() - (was_super && ToInt64(*account, "status") == 1 ? 1 : 0);
    // If this account is the only enabled one, 1 - 1 = 0 and the request is refused. If it is
    // already disabled it is not in the count, so 1 - 0 = 1 lets it pass.
    if (others < 1) return writeErr(w, 409, "cannot disable the last super admin");
  }
  // The whole new list is checked, not just the additions, so a project the caller lacks is
  // refused even if it was there before.
  if (body->project_slugs && !adminMayAssignProjects(caller, *body->project_slugs)) return writeCannotAssign(w);

  int64_t now = timeutil::NowUnix();
  // An absent display_name keeps the stored one.
  if (body->display_name)
    (void)db->UpdatePrepared("UPDATE " + p + "admins SET display_name = ?, updated_at = ? WHERE id = ?",
                             {Trim(*body->display_name), now, id});
  if (body->has_roles)
    if (Error err = replaceAdminRoles(id, role_ids)) return writeDBError(w, "assign roles", err);
  if (body->status) {
    // Disabling also ends the account's sessions, so that enabling it
    // again does not bring them back.
    std::string set = disable ? std::string("status = 0, ") + kEndSessionsSQL : std::string("status = 1");
    (void)db->UpdatePrepared("UPDATE " + p + "admins SET " + set + ", updated_at = ? WHERE id = ?", {now, id});
  }
  if (body->project_slugs) replaceAdminProjectMembers(id, *body->project_slugs);
  // Needed for a change of status alone, since the replace functions make this call only when they
  // run.
  InvalidateAdminACL(id);
  writeAdminLog(r, "users_update:" + ToString(*account, "username"));
  getAdminUserAPI(w, r, id);
}

// Role and membership rows are deleted before the account row, so stopping between the statements
// leaves no links to an account that is gone.
void deleteAdminUserAPI(http::Response& w, const http::Request& r, int64_t id) {
  DatabasePtr db = GetDB();
  std::string p = db->Prefix();
  auto account = FindAccount(db, id);
  if (!account) return writeErr(w, 404, "user not found");
  int64_t caller = currentAdminID(r);
  // Comes before the rights check because a super administrator would pass that one, even for
  // their own account.
  if (id == caller) return writeErr(w, 409, "cannot delete yourself");
  if (!adminMayManageAccount(caller, id)) return writeCannotManage(w);
  // Asks for a count of at least two, so one is still left after the delete.
  if (IsSuperAdmin(id) && CountSuperAdmins() < 2) return writeErr(w, 409, "cannot delete the last super admin");
  (void)db->DeletePrepared("DELETE FROM " + p + "admin_roles WHERE admin_id = ?", {id});
  (void)db->DeletePrepared("DELETE FROM " + p + "project_members WHERE admin_id = ?", {id});
  (void)db->DeletePrepared("DELETE FROM " + p + "admins WHERE id = ?", {id});
  InvalidateAdminACL(id);
  // The name comes from the row read before the delete; it could not be looked up any more at this
  // point.
  writeAdminLog(r, "users_delete:" + ToString(*account, "username"));
  writeOK(w, std::string_view("ok"));
}

void resetAdminUserPasswordAPI(http::Response& w, const http::Request& r, int64_t id) {
  auto parsed = json::Parse(r.body);
  if (!parsed.ok() || !parsed.value.is_object()) return writeErr(w, 400, "invalid json");
  std::string password;
  Error type_err;
  json::GetString(parsed.value, "password", &password, &type_err);
  // Only a type error is caught here. A password that is still empty afterwards falls to the
  // length check.
  if (type_err) return writeErr(w, 400, "invalid json");
  if (password.size() < 6) return writeErr(w, 400, "password must be at least 6 characters");
  DatabasePtr db = GetDB();
  auto account = FindAccount(db, id);
  if (!account) return writeErr(w, 404, "user not found");
  // Setting a password gives control of the account, so it takes the same right as changing its
  // roles or projects.
  if (!adminMayManageAccount(currentAdminID(r), id)) return writeCannotManage(w);
  auto hashed = HashPassword(password);
  if (!hashed.ok()) return writeErr(w, 400, PasswordValidationMessage(http::Context(r).lang, hashed.err));
  // A new password ends the account's sessions.
  auto updated = db->UpdatePrepared("UPDATE " + db->Prefix() + "admins SET password_hash = ?, updated_at = ?, " +
                                        kEndSessionsSQL + " WHERE id = ?",
                                    {hashed.value, timeutil::NowUnix(), id});
  // The write has to be checked: a plain "ok" after a failure would let the caller pass on a
  // password that does not work.
  if (updated.err) return writeDBError(w, "reset password", updated.err);
  writeAdminLog(r, "users_password_reset:" + ToString(*account, "username"));
  writeOK(w, std::string_view("ok"));
}

void handleAdminUserProjectsAPI(http::Response& w, const http::Request& r, int64_t id) {
  // The session comes before the account lookup, so anonymous callers
  // learn nothing about which ids exist.
  if (!requireAdmin(w, r)) return;
  DatabasePtr db = GetDB();
  if (!FindAccount(db, id)) return writeErr(w, 404, "user not found");
  Json data = Json::object();
  if (r.method == "GET") {
    // Reading and writing need different permissions, so the check sits in each method's branch
    // and not at the top.
    if (!requirePerm(w, r, "users.read")) return;
    Json slugs = Json::array();
    for (const std::string& s : listMemberProjectSlugs(id)) slugs.push_back(s);
    data["project_slugs"] = slugs;
    return writeOK(w, data, "ok");
  }
  if (r.method == "PUT") {
    if (!requirePerm(w, r, "users.write")) return;
    auto parsed = json::Parse(r.body);
    if (!parsed.ok() || !parsed.value.is_object()) return writeErr(w, 400, "invalid json");
    // An absent or null project_slugs leaves this list empty, and the replace below then removes
    // the memberships. The account update differs: there an absent list changes nothing.
    std::vector<std::string> slugs;
    if (const Json* v = json::Find(parsed.value, "project_slugs"); v && !v->is_null())
      if (!ReadStringList(*v, &slugs)) return writeErr(w, 400, "invalid json");
    int64_t caller = currentAdminID(r);
    // Two separate questions: this one covers the projects and permissions the account has now,
    // the next one the projects it would get.
    if (!adminMayManageAccount(caller, id)) return writeCannotManage(w);
    if (!adminMayAssignProjects(caller, slugs)) return writeCannotAssign(w);
    replaceAdminProjectMembers(id, slugs);
    InvalidateAdminACL(id);
    writeAdminLog(r, "users_projects:" + std::to_string(id));
    Json out = Json::array();
    // Read back because the replace drops blanks, repeats and unknown slugs: [" a ", "a", "nope"]
    // answers ["a"] when only a exists.
    for (const std::string& s : listMemberProjectSlugs(id)) out.push_back(s);
    data["project_slugs"] = out;
    return writeOK(w, data, "ok");
  }
  writeErr(w, 405, "GET or PUT only");
}

}  // namespace

// Without a database, or when the query fails, the answer is an empty array, the same as for an
// account without roles.
Json listAdminRolesDetail(int64_t admin_id) {
  Json out = Json::array();
  DatabasePtr db = GetDB();
  if (!db) return out;
  std::string p = db->Prefix();
  // The inner join leaves out a link whose role row no longer exists.
  auto rows = db->GetAllPrepared("SELECT r.id AS id, r.code AS code, r.name AS name, r.is_system AS is_system FROM " + p +
                                     "admin_roles ar JOIN " + p +
                                     "roles r ON ar.role_id = r.id WHERE ar.admin_id = ? ORDER BY r.id ASC",
                                 {admin_id});
  if (rows.err) return out;
  for (const Row& row : rows.value) {
    Json role = Json::object();
    role["id"] = ToInt64(row, "id");
    role["code"] = ToString(row, "code");
    role["name"] = ToString(row, "name");
    role["is_system"] = ToInt64(row, "is_system");
    out.push_back(std::move(role));
  }
  return out;
}

// Lists the rows of project_members by slug and knows nothing of permissions that open further
// projects. adminMayManageAccount therefore checks the account's permissions separately.
std::vector<std::string> listMemberProjectSlugs(int64_t admin_id) {
  std::vector<std::string> out;
  DatabasePtr db = GetDB();
  if (!db) return out;
  std::string p = db->Prefix();
  auto rows = db->GetAllPrepared("SELECT pr.slug AS slug FROM " + p + "project_members m JOIN " + p +
                                     "projects pr ON pr.id = m.project_id WHERE m.admin_id = ? ORDER BY pr.slug ASC",
                                 {admin_id});
  if (rows.err) return out;
  for (const Row& row : rows.value) out.push_back(ToString(row, "slug"));
  return out;
}

// Merges both lists into distinct ids, first the given ids and then the codes, each in its order.
// Ids {2, 2, 0} with a code whose role is 2 give {2}. One unknown role fails the whole call, so a
// caller never works with part of a list.
Result<std::vector<int64_t>> resolveRoleIDs(const std::vector<int64_t>& role_ids,
                                            const std::vector<std::string>& role_codes) {
  std::vector<int64_t> out;
  DatabasePtr db = GetDB();
  if (!db) return Error("invalid role");
  std::string p = db->Prefix();
  auto add = [&](int64_t id) {
    // The test matters for codes, which may name a role already added by its id.
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  for (int64_t id : role_ids) {
    // Zero and negative ids are skipped, not refused, and a repeated id does not cost a second
    // query.
    if (id <= 0 || std::find(out.begin(), out.end(), id) != out.end()) continue;
    auto found = db->GetOnePrepared("SELECT id FROM " + p + "roles WHERE id = ?", {id});
    if (found.err || !found.value) return Error("invalid role");
    add(id);
  }
  for (const std::string& raw : role_codes) {
    std::string code = Trim(raw);
    // A list of blanks resolves to nothing without an error, so callers check for an empty result
    // themselves.
    if (code.empty()) continue;
    // The database may compare without regard to case; the code must match exactly.
    auto exact = db->GetRowPrepared("SELECT id, code FROM " + p + "roles WHERE code = ?", {code});
    if (exact.err || !exact.value || ToString(*exact.value, "code") != code) return Error("invalid role");
    add(ToInt64(*exact.value, "id"));
  }
  return out;
}

// Goes by the role's code and not by a fixed id. An empty list gives false.
bool roleIDsContainSuper(const std::vector<int64_t>& role_ids) {
  DatabasePtr db = GetDB();
  if (!db) return false;
  for (int64_t id : role_ids) {
    auto code = db->GetOnePrepared("SELECT code FROM " + db->Prefix() + "roles WHERE id = ?", {id});
    if (!code.err && code.value && ToString(*code.value) == "super_admin") return true;
  }
  return false;
}

// Expects known, distinct ids, as resolveRoleIDs returns them. The old links go first, so the list
// is the full new set and an empty one leaves the account without roles.
Error replaceAdminRoles(int64_t admin_id, const std::vector<int64_t>& role_ids) {
  DatabasePtr db = GetDB();
  if (!db) return Error("database not ready");
  std::string p = db->Prefix();
  (void)db->DeletePrepared("DELETE FROM " + p + "admin_roles WHERE admin_id = ?", {admin_id});
  int64_t now = timeutil::NowUnix();
  for (int64_t role_id : role_ids) {
    auto res = db->InsertPrepared("INSERT INTO " + p + "admin_roles (admin_id, role_id, created_at) VALUES (?, ?, ?)",
                                  {admin_id, role_id, now});
    // Stops at the first failed insert and hands the error to the caller, who reports it.
    if (res.err) return res.err;
  }
  InvalidateAdminACL(admin_id);
  return Error();
}

// The list is the full new set: memberships not named in it are gone afterwards. It does no rights
// check, so callers must ask adminMayAssignProjects first.
void replaceAdminProjectMembers(int64_t admin_id, const std::vector<std::string>& slugs) {
  DatabasePtr db = GetDB();
  if (!db) return;
  std::string p = db->Prefix();
  (void)db->DeletePrepared("DELETE FROM " + p + "project_members WHERE admin_id = ?", {admin_id});
  std::string insert = InsertIgnoreSQL(p + "project_members", {"admin_id", "project_id", "created_at"});
  int64_t now = timeutil::NowUnix();
  std::vector<std::string> seen;
  for (const std::string& raw : slugs) {
    std::string slug = Trim(raw);
    // Compared after trimming, so " a" and "a" count as one slug.
    if (slug.empty() || std::find(seen.begin(), seen.end(), slug) != seen.end()) continue;
    seen.push_back(slug);
    int64_t project_id = ResolveProjectIDBySlug(slug);
    // Unknown slugs are passed over without an error. adminMayAssignProjects skips the same ones,
    // and the two must stay in step, or a slug could be stored that was never checked.
    if (project_id <= 0) continue;
    (void)db->Exec(insert, {admin_id, project_id, now});
  }
  InvalidateAdminACL(admin_id);
}

// Returns what a role grants as a set of codes, for comparison with what a caller holds.
std::set<std::string> rolePermissionSet(int64_t role_id) {
  std::set<std::string> out;
  DatabasePtr db = GetDB();
  if (!db) return out;
  auto code = db->GetOnePrepared("SELECT code FROM " + db->Prefix() + "roles WHERE id = ?", {role_id});
  if (!code.err && code.value && ToString(*code.value) == "super_admin") {
    // The super role's set comes from the full list of permissions, not from rows stored for the
    // role.
    for (const PermMeta& m : AllPermissions()) out.insert(m.code);
    // The marker is added on top of the permissions, so that holding each ordinary code is still
    // not enough to match this set.
    out.insert("super_admin");
    return out;
  }
  for (const std::string& c : listRolePermissions(role_id)) out.insert(c);
  return out;
}

bool adminHoldsAll(int64_t caller_id, const std::set<std::string>& codes) {
  if (IsSuperAdmin(caller_id)) return true;
  // Only a super administrator may match the marker, and those have already returned above.
  if (codes.count("super_admin")) return false;
  std::set<std::string> held = AdminPermMap(caller_id);
  // std::includes needs both ranges sorted, which std::set provides. Holding {a, b, c} covers {a,
  // c} but not {a, d}; an empty set of codes is covered by anyone.
  return std::includes(held.begin(), held.end(), codes.begin(), codes.end());
}

// Each role must be covered by the caller's own permissions; one that is not refuses the whole
// list. An empty list passes, so callers that need a role check for that first.
bool adminMayGrantRoles(int64_t caller_id, const std::vector<int64_t>& role_ids) {
  if (IsSuperAdmin(caller_id)) return true;
  for (int64_t id : role_ids)
    if (!adminHoldsAll(caller_id, rolePermissionSet(id))) return false;
  return true;
}

bool adminMayAssignProjects(int64_t caller_id, const std::vector<std::string>& slugs) {
  AccessibleProjects mine = AccessibleProjectSlugs(caller_id);
  if (mine.all) return true;
  for (const std::string& raw : slugs) {
    std::string slug = Trim(raw);
    // Blank and unknown slugs are passed over because the replace stores nothing for them, so they
    // grant nothing.
    if (slug.empty() || ResolveProjectIDBySlug(slug) <= 0) continue;
    // A caller with {a, b} may assign {a} but not {a, c}.
    if (std::find(mine.slugs.begin(), mine.slugs.end(), slug) == mine.slugs.end()) return false;
  }
  return true;
}

bool adminMayManageAccount(int64_t caller_id, int64_t target_id) {
  if (IsSuperAdmin(caller_id)) return true;
  // Refused outright, before permissions are compared, so the outcome does not depend on what the
  // caller holds.
  if (IsSuperAdmin(target_id)) return false;
  // An account with every project holds "projects.scope_all", which a
  // caller limited to some projects lacks.
  if (!adminHoldsAll(caller_id, AdminPermMap(target_id))) return false;
  // Puts the account's present projects through the assign rule: if the caller could not hand them
  // out, the caller may not manage their holder.
  return adminMayAssignProjects(caller_id, listMemberProjectSlugs(target_id));
}

// Counts code points, not bytes, so a single two-byte letter counts as one. A text of exactly max
// passes.
bool tooLong(std::string_view text, size_t max) { return utf8::CountCodePoints(text) > max; }

std::string tooLongMessage(std::string_view what, size_t max) {
  return std::string(what) + " too long (at most " + std::to_string(max) + " characters)";
}

// Returns "" for an acceptable name and otherwise the message to show. It does not trim, and since
// white space is refused anywhere in a name, a caller has to trim first.
std::string adminUsernameRefusal(std::string_view username) {
  if (tooLong(username, kMaxUsernameChars)) return tooLongMessage("user name", kMaxUsernameChars);
  // Must come before the loop, which decodes character by character and relies on well-formed
  // text.
  if (!utf8::Valid(username)) return kUsernameCharsRefused;
  for (size_t i = 0; i < username.size();) {
    size_t len = 1;
    char32_t cp = utf8::Decode(username, i, &len);
    // A name shows in pages, logs and sign-in forms: nothing in it may
    // look like markup, a quote ending a value, or space that hides.
    if (utf8::IsSpace(cp) || utf8::IsControl(cp) || cp == 0xFEFF || cp == '<' || cp == '>' || cp == '"' ||
        cp == '\'' || cp == '\\')
      return kUsernameCharsRefused;
    // Moves by the length of the character just read: for a one-byte letter followed by a two-byte
    // one, i goes 0, 1, 3.
    i += len;
  }
  return "";
}

void writeCannotManage(http::Response& w) {
  writeErr(w, 403, "cannot change an account that holds permissions or projects you lack");
}

void writeCannotAssign(http::Response& w) { writeErr(w, 403, "cannot assign a project you are not a member of"); }

// The details go to the log only; the client gets a fixed text that shows nothing of the query or
// the tables.
void writeDBError(http::Response& w, std::string_view what, const Error& err) {
  Logf("[admin] {}: {}", what, err.message());
  writeErr(w, 500, "database error");
}

void renderAdminUsers(http::Response& w, const http::Request& r) {
  if (!requirePerm(w, r, "users.read")) return;
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.users");
  td.AdminActive = "users";
  attachAdminPageShell(r, td);
  int64_t caller = currentAdminID(r);
  // Choices of the account dialog: the roles (with whether this
  // administrator may hand each out) and the projects.
  Json roles = Json::array();
  Json projects = Json::array();
  // Without a database the page is still rendered, with empty role and project choices.
  if (DatabasePtr db = GetDB()) {
    std::string p = db->Prefix();
    auto rows = db->GetAllPrepared("SELECT id, code, name FROM " + p + "roles ORDER BY is_system DESC, id ASC");
    if (!rows.err)
      for (const Row& row : rows.value) {
        Json role = Json::object();
        role["id"] = ToInt64(row, "id");
        role["code"] = ToString(row, "code");
        role["name"] = ToString(row, "name");
        // Asks the same function that create and update use, so the dialog's flag agrees with what
        // the API would accept for this role.
        role["grantable"] = adminMayGrantRoles(caller, {ToInt64(row, "id")});
        roles.push_back(std::move(role));
      }
    auto prows = db->GetAllPrepared("SELECT id, slug, alias FROM " + p + "projects ORDER BY sort_order ASC, slug ASC");
    // Only the projects this administrator may hand out.
    if (!prows.err)
      for (const Row& row : filterProjectsByAdminAccess(caller, prows.value)) {
        Json pr = Json::object();
        pr["slug"] = ToString(row, "slug");
        pr["alias"] = ToString(row, "alias");
        projects.push_back(std::move(pr));
      }
  }
  td.Extra["role_options"] = roles;
  td.Extra["builtin_roles"] = BuiltinRoleTexts(td.Lang);
  td.Extra["project_options"] = projects;
  // Only tells the template what to offer. The API checks users.write itself on each write.
  td.Extra["can_write"] = Can(caller, "users.write");
  td.Extra["self_id"] = caller;
  RenderTemplateR(w, r, "admin_users.html", std::move(td));
}

void HandleAdminMeAPI(http::Response& w, const http::Request& r) {
  if (!requireAdmin(w, r)) return;
  auto admin = GetCurrentAdmin(r);
  // GetCurrentAdmin is also empty when its lookup fails, so the result is tested before it is
  // dereferenced.
  if (!admin) return writeErr(w, 401, "unauthorized");
  writeOK(w, buildAdminMePayload(*admin), "ok");
}

// The permission depends on the method, so it is checked within each branch; other methods get 405
// without a permission check.
void HandleAdminUsersAPI(http::Response& w, const http::Request& r) {
  if (r.method == "GET") {
    if (!requirePerm(w, r, "users.read")) return;
    return listAdminUsersAPI(w, r);
  }
  if (r.method == "POST") {
    if (!requirePerm(w, r, "users.write")) return;
    return createAdminUserAPI(w, r);
  }
  writeErr(w, 405, "GET or POST only");
}

void HandleAdminUserItemAPI(http::Response& w, const http::Request& r) {
  // The min keeps substr from throwing when the path is shorter than the prefix; rest is then
  // empty and ends as an invalid id.
  std::string rest = TrimChars(r.path.substr(std::min(r.path.size(), std::string("/api/admin/users/").size())), "/");
  // For "7/password" the cut leaves "7/", which ParseID reads as 7. A bare "password" leaves
  // nothing and is refused as an invalid id. The suffixes are tested before the plain id because
  // "7/password" is not a number as a whole.
  if (EndsWith(rest, "/password") || rest == "password") {
    int64_t id = ParseID(rest.substr(0, rest.size() - std::string("password").size()));
    if (id < 1) return writeErr(w, 400, "invalid id");
    if (r.method != "POST") return writeErr(w, 405, "POST only");
    if (!requirePerm(w, r, "users.write")) return;
    return resetAdminUserPasswordAPI(w, r, id);
  }
  if (EndsWith(rest, "/projects") || rest == "projects") {
    int64_t id = ParseID(rest.substr(0, rest.size() - std::string("projects").size()));
    if (id < 1) return writeErr(w, 400, "invalid id");
    // No permission check here, unlike the other branches: the handler does its own, since GET and
    // PUT need different ones.
    return handleAdminUserProjectsAPI(w, r, id);
  }
  int64_t id = ParseID(rest);
  if (id < 1) return writeErr(w, 400, "invalid id");
  if (r.method == "GET") {
    if (!requirePerm(w, r, "users.read")) return;
    return getAdminUserAPI(w, r, id);
  }
  // PUT acts like PATCH: members absent from the body are kept, not reset.
  if (r.method == "PUT" || r.method == "PATCH") {
    if (!requirePerm(w, r, "users.write")) return;
    return updateAdminUserAPI(w, r, id);
  }
  if (r.method == "DELETE") {
    if (!requirePerm(w, r, "users.write")) return;
    return deleteAdminUserAPI(w, r, id);
  }
  writeErr(w, 405, "GET, PUT, PATCH or DELETE only");
}

}  // namespace lm
