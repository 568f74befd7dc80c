// Roles: the roles page and its JSON API.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "admin/accounts.h"
#include "admin/handlers.h"
#include "config/i18n.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/envelope.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "store/permissions.h"
#include "store/roles.h"

namespace lm {

namespace {

// Serves the roles page and the JSON API that lists, reads, creates, changes and deletes roles.
// The public handlers choose by HTTP method, require roles.read or roles.write, and pass on to the
// matching function. Writes follow one rule: a caller can neither hand out permissions they do not
// hold nor alter a role that grants them. Request bodies go through one parser and one length
// check, and create and update finish by reading the role back, so the client sees what was
// stored. In the parsed body, an unset optional means the field was absent or null.
struct RoleBody {
  std::string code;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> permissions;
};

// Returns nullopt for text that is not a JSON object or for a field of the wrong type.
// {"name":"Ops","permissions":null} gives the name "Ops", an empty code and no permissions value,
// whereas {"permissions":[1]} is refused.
std::optional<RoleBody> ParseRoleBody(const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  const Json& o = parsed.value;
  RoleBody b;
  for (auto [key, out] : {std::pair{"code", &b.code}, std::pair{"name", &b.name}}) {
    const Json* v = json::Find(o, key);
    // Absent and null both leave the string empty; whether that is acceptable is decided by the
    // caller, since an update needs no code.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *out = v->get<std::string>();
  }
  if (const Json* v = json::Find(o, "description"); v && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    b.description = v->get<std::string>();
  }
  if (const Json* v = json::Find(o, "permissions"); v && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    std::vector<std::string> codes;
    for (const Json& item : *v) {
      if (!item.is_string()) return std::nullopt;
      codes.push_back(item.get<std::string>());
    }
    // An empty array is stored as an empty list, distinct from an unset value: in an update the
    // first removes the permissions and the second leaves them alone.
    b.permissions = std::move(codes);
  }
  return b;
}

// Builds the JSON of one role from a row that must hold the seven columns read here. It runs two
// more queries, for permissions and for the user count, so listing 10 roles takes 21 queries.
Json RoleRecord(const DatabasePtr& db, const Row& row) {
  Json role = Json::object();
  int64_t id = ToInt64(row, "id");
  role["id"] = id;
  role["code"] = ToString(row, "code");
  role["name"] = ToString(row, "name");
  role["description"] = ToString(row, "description");
  role["is_system"] = ToInt64(row, "is_system");
  role["created_at"] = ToInt64(row, "created_at");
  role["updated_at"] = ToInt64(row, "updated_at");
  Json perms = Json::array();
  for (const std::string& c : listRolePermissions(id)) perms.push_back(c);
  role["permissions"] = perms;
  auto n = db->GetOnePrepared("SELECT COUNT(*) FROM " + db->Prefix() + "admin_roles WHERE role_id = ?", {id});
  // A failed count is shown as 0 instead of failing the whole record.
  role["user_count"] = n.err || !n.value ? 0 : ToInt64(*n.value);
  return role;
}

// A failed query is reported like a missing role. The row has just the three columns the update
// and delete checks need, so it is not enough for RoleRecord.
std::optional<Row> FindRole(const DatabasePtr& db, int64_t id) {
  auto row = db->GetRowPrepared("SELECT id, code, is_system FROM " + db->Prefix() + "roles WHERE id = ?", {id});
  if (row.err || !row.value) return std::nullopt;
  return *row.value;
}

std::set<std::string> AsSet(const std::vector<std::string>& codes) { return {codes.begin(), codes.end()}; }

void WriteCannotGrant(http::Response& w) { writeErr(w, 403, "cannot grant permissions you do not hold"); }

// The stored texts of a role within their lengths (an update passes no
// code); answers 400 otherwise.
bool CheckLengths(http::Response& w, std::string_view code, std::string_view name,
                  const std::optional<std::string>& description) {
  if (tooLong(code, kMaxRoleCodeChars)) {
    writeErr(w, 400, tooLongMessage("role code", kMaxRoleCodeChars));
    return false;
  }
  if (tooLong(name, kMaxRoleNameChars)) {
    writeErr(w, 400, tooLongMessage("role name", kMaxRoleNameChars));
    return false;
  }
  // Measured after trimming, because the trimmed text is what gets stored. Code and name arrive
  // already trimmed.
  if (description && tooLong(Trim(*description), kMaxDescriptionChars)) {
    writeErr(w, 400, tooLongMessage("description", kMaxDescriptionChars));
    return false;
  }
  return true;
}

// Also writes the reply of a create or an update, so its columns have to match what RoleRecord
// reads.
void getRoleAPI(http::Response& w, const http::Request& r, int64_t id) {
  DatabasePtr db = GetDB();
  auto row = db->GetRowPrepared("SELECT id, code, name, description, is_system, created_at, updated_at FROM " +
                                    db->Prefix() + "roles WHERE id = ?",
                                {id});
  if (row.err || !row.value) return writeErr(w, 404, "role not found");
  writeOK(w, RoleRecord(db, *row.value), "ok");
}

void listRolesAPI(http::Response& w, const http::Request& r) {
  DatabasePtr db = GetDB();
  // System roles come first, then the others in order of creation id.
  auto rows = db->GetAllPrepared("SELECT id, code, name, description, is_system, created_at, updated_at FROM " +
                                 db->Prefix() + "roles ORDER BY is_system DESC, id ASC");
  if (rows.err) return writeDBError(w, "list roles", rows.err);
  Json roles = Json::array();
  for (const Row& row : rows.value) roles.push_back(RoleRecord(db, row));
  // The permission catalog travels with the list, so a client can offer permissions that no role
  // uses yet.
  Json catalog = Json::array();
  for (const PermMeta& m : AllPermissions()) catalog.push_back(m.ToJson());
  Json data = Json::object();
  data["roles"] = roles;
  data["catalog"] = catalog;
  writeOK(w, data, "ok");
}

void createRoleAPI(http::Response& w, const http::Request& r) {
  auto body = ParseRoleBody(r.body);
  if (!body) return writeErr(w, 400, "invalid json");
  // Cleaned before the checks below, so they judge the stored form: " Super_Admin! " becomes
  // "super_admin" and is refused as reserved, and a code of punctuation alone becomes empty.
  std::string code = sanitizeRoleCode(body->code);
  std::string name = Trim(body->name);
  if (code.empty() || name.empty()) return writeErr(w, 400, "code and name required");
  if (code == "super_admin") return writeErr(w, 400, "reserved role code");
  if (!CheckLengths(w, code, name, body->description)) return;
  // Without a permissions field the role is created with none. Unknown codes are dropped here, so
  // the check below concerns only permissions that exist.
  std::vector<std::string> perms = normalizePermissionList(body->permissions.value_or(std::vector<std::string>{}));
  if (!adminHoldsAll(currentAdminID(r), AsSet(perms))) return WriteCannotGrant(w);
  DatabasePtr db = GetDB();
  int64_t now = timeutil::NowUnix();
  // is_system is fixed at 0, so the API cannot create a role that deleteRoleAPI would refuse to
  // remove as a system role.
  auto id = db->InsertPrepared("INSERT INTO " + db->Prefix() +
                                   "roles (code, name, description, is_system, created_at, updated_at) VALUES (?, ?, ?, 0, ?, ?)",
                               {code, name, Trim(body->description.value_or("")), now, now});
  if (id.err) {
    // Uniqueness is left to the database, which also settles two simultaneous requests for the
    // same code; no lookup beforehand could.
    if (id.err.Is(Error::kDuplicateKey)) return writeErr(w, 409, "role code already exists");
    return writeDBError(w, "create role", id.err);
  }
  replaceRolePermissions(id.value, perms);
  writeAdminLog(r, "roles_create:" + code);
  getRoleAPI(w, r, id.value);
}

// Changes the name, and optionally the description and permissions. The name is required for PATCH
// as well as PUT. A code in the body is ignored, and the stored one is used for the checks and the
// log.
void updateRoleAPI(http::Response& w, const http::Request& r, int64_t id) {
  DatabasePtr db = GetDB();
  auto role = FindRole(db, id);
  if (!role) return writeErr(w, 404, "role not found");
  auto body = ParseRoleBody(r.body);
  if (!body) return writeErr(w, 400, "invalid json");
  std::string name = Trim(body->name);
  if (name.empty()) return writeErr(w, 400, "name required");
  if (!CheckLengths(w, "", name, body->description)) return;
  std::string code = ToString(*role, "code");
  bool super_role = code == "super_admin";
  int64_t caller = currentAdminID(r);
  // Only a holder of everything a role grants may change it.
  if (!adminHoldsAll(caller, rolePermissionSet(id))) return WriteCannotGrant(w);
  std::vector<std::string> perms;
  // For super_admin a permissions list in the body is ignored without an error; its name and
  // description can still be changed.
  if (!super_role && body->permissions) {
    perms = normalizePermissionList(*body->permissions);
    // The earlier check covered what the role grants now, this one covers what it would grant.
    // Together they keep a caller from removing or adding a permission they lack.
    if (!adminHoldsAll(caller, AsSet(perms))) return WriteCannotGrant(w);
  }
  std::string p = db->Prefix();
  int64_t now = timeutil::NowUnix();
  // An absent description keeps the stored one.
  if (body->description)
    (void)db->UpdatePrepared("UPDATE " + p + "roles SET name = ?, description = ?, updated_at = ? WHERE id = ?",
                             {name, Trim(*body->description), now, id});
  else
    (void)db->UpdatePrepared("UPDATE " + p + "roles SET name = ?, updated_at = ? WHERE id = ?", {name, now, id});
  // The condition must stay the same as the one above that fills perms. If it were wider, the
  // empty list would wipe the role's permissions.
  if (!super_role && body->permissions) replaceRolePermissions(id, perms);
  writeAdminLog(r, "roles_update:" + code);
  // Comes after the permission rows are written, so that rights loaded from here on are read from
  // the new rows.
  InvalidateAdminACL(0);
  getRoleAPI(w, r, id);
}

// Refuses system roles, then roles still assigned to someone, then roles granting more than the
// caller holds. The permission rows are deleted before the role itself, while its id still refers
// to an existing role.
void deleteRoleAPI(http::Response& w, const http::Request& r, int64_t id) {
  DatabasePtr db = GetDB();
  auto role = FindRole(db, id);
  if (!role) return writeErr(w, 404, "role not found");
  if (ToInt64(*role, "is_system") == 1) return writeErr(w, 409, "cannot delete system role");
  std::string p = db->Prefix();
  auto n = db->GetOnePrepared("SELECT COUNT(*) FROM " + p + "admin_roles WHERE role_id = ?", {id});
  if (!n.err && n.value && ToInt64(*n.value) > 0) return writeErr(w, 409, "role still assigned to users");
  if (!adminHoldsAll(currentAdminID(r), rolePermissionSet(id))) return WriteCannotGrant(w);
  (void)db->DeletePrepared("DELETE FROM " + p + "role_permissions WHERE role_id = ?", {id});
  (void)db->DeletePrepared("DELETE FROM " + p + "roles WHERE id = ?", {id});
  writeAdminLog(r, "roles_delete:" + ToString(*role, "code"));
  writeOK(w, std::string_view("ok"));
}

}  // namespace

// Reduces a code to lower-case ASCII letters, digits, "_" and "-". Other characters are dropped,
// not replaced, so "Shop Admin!" becomes "shopadmin". The result may be empty, which createRoleAPI
// refuses.
std::string sanitizeRoleCode(std::string_view code) {
  std::string out;
  for (char c : ToLowerASCII(Trim(code)))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') out.push_back(c);
  return out;
}

// Trims the codes, drops blank and unknown ones without an error, and keeps the first of any
// duplicates in the order given.
std::vector<std::string> normalizePermissionList(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  for (const std::string& raw : codes) {
    std::string code = Trim(raw);
    if (code.empty() || !IsKnownPermission(code)) continue;
    // A linear search keeps the caller's order, which a set would lose; the list cannot outgrow
    // the number of known permissions.
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
  }
  return out;
}

// Returns the codes in alphabetical order. An empty list can mean a role without permissions, a
// missing database or a failed query.
std::vector<std::string> listRolePermissions(int64_t role_id) {
  std::vector<std::string> out;
  DatabasePtr db = GetDB();
  if (!db) return out;
  auto rows = db->GetAllPrepared(
      "SELECT permission FROM " + db->Prefix() + "role_permissions WHERE role_id = ? ORDER BY permission ASC", {role_id});
  if (rows.err) return out;
  for (const Row& row : rows.value) out.push_back(ToString(row, "permission"));
  return out;
}

// Deletes the role's rows, then inserts the new codes one by one, so an empty list leaves the role
// without permissions. It neither checks the codes nor the caller's right to grant them;
// createRoleAPI and updateRoleAPI do both beforehand.
void replaceRolePermissions(int64_t role_id, const std::vector<std::string>& codes) {
  DatabasePtr db = GetDB();
  if (!db) return;
  std::string p = db->Prefix();
  (void)db->DeletePrepared("DELETE FROM " + p + "role_permissions WHERE role_id = ?", {role_id});
  // The insert ignores rows that already exist, so a repeated code does no harm.
  std::string insert = InsertIgnoreSQL(p + "role_permissions", {"role_id", "permission"});
  for (const std::string& code : codes) (void)db->Exec(insert, {role_id, code});
}

// Prepares the roles page: the catalog with labels in the page's language, the group order, and
// what the viewer may do.
void renderAdminRoles(http::Response& w, const http::Request& r) {
  if (!requirePerm(w, r, "roles.read")) return;
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.roles");
  td.AdminActive = "roles";
  attachAdminPageShell(r, td);
  Json catalog = Json::array();
  for (const PermMeta& m : AllPermissions()) {
    Json e = Json::object();
    e["code"] = m.code;
    e["domain"] = m.domain;
    e["group"] = m.group;
    // The label key is built from the group, so a new permission group also needs a text under
    // "admin.perm_group." followed by its name.
    e["group_label"] = TLang(td.Lang, "admin.perm_group." + m.group);
    e["label"] = TLang(td.Lang, m.label);
    catalog.push_back(std::move(e));
  }
  Json order = Json::array();
  for (const std::string& g : PermissionGroupOrder()) order.push_back(g);
  td.Extra["perm_catalog"] = catalog;
  td.Extra["perm_group_order"] = order;
  int64_t caller = currentAdminID(r);
  td.Extra["can_write"] = Can(caller, "roles.write");
  // An object keyed by permission code, so the page can look up one code directly instead of
  // searching a list.
  Json held = Json::object();
  for (const std::string& c : AdminPermissionList(caller)) held[c] = true;
  td.Extra["held_perms"] = held;
  td.Extra["builtin_roles"] = BuiltinRoleTexts(td.Lang);
  RenderTemplateR(w, r, "admin_roles.html", std::move(td));
}

// Handles the collection: GET lists and POST creates. The permission is checked per method, so a
// holder of roles.read alone can list but not create.
void HandleAdminRolesAPI(http::Response& w, const http::Request& r) {
  if (r.method == "GET") {
    if (!requirePerm(w, r, "roles.read")) return;
    return listRolesAPI(w, r);
  }
  if (r.method == "POST") {
    if (!requirePerm(w, r, "roles.write")) return;
    return createRoleAPI(w, r);
  }
  writeErr(w, 405, "GET or POST only");
}

// Handles a single role, whose id is the rest of the path: "/api/admin/roles/12/" gives 12. PUT
// and PATCH are treated alike.
void HandleAdminRoleItemAPI(http::Response& w, const http::Request& r) {
  // The min() keeps substr within the path, since a start past the end would throw. A path shorter
  // than the prefix leaves an empty text, which ends as an invalid id.
  std::string rest = TrimChars(r.path.substr(std::min(r.path.size(), std::string("/api/admin/roles/").size())), "/");
  // Text that is not a number becomes 0 and is refused together with zero and negative ids, before
  // any permission check or query.
  int64_t id = ParseInt64(rest).value_or(0);
  if (id < 1) return writeErr(w, 400, "invalid id");
  if (r.method == "GET") {
    if (!requirePerm(w, r, "roles.read")) return;
    return getRoleAPI(w, r, id);
  }
  if (r.method == "PUT" || r.method == "PATCH") {
    if (!requirePerm(w, r, "roles.write")) return;
    return updateRoleAPI(w, r, id);
  }
  if (r.method == "DELETE") {
    if (!requirePerm(w, r, "roles.write")) return;
    return deleteRoleAPI(w, r, id);
  }
  writeErr(w, 405, "GET, PUT, PATCH or DELETE only");
}

}  // namespace lm
