/*
 * Brings the role tables up to date and fills them: the tables first, then the added admins
 * columns, the built-in roles with their permissions, and a super-administrator if no active one
 * is there. Later steps rely on earlier ones, and the whole is written to be run again on a filled
 * database. Writes are followed by an invalidation, because the access checks read cached records.
 * The roles' names and descriptions come from language keys that seeding and BuiltinRoleTexts
 * share.
 */
#include "store/roles.h"

#include "config/brand.h"
#include "config/i18n.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "store/permissions.h"
#include "store/schema.h"

namespace lm {

namespace {

// Holds 32 of the 34 catalogue codes; database.migrate and projects.scope_assigned are left out.
// SeedRoles skips a role that already has permission rows, so a code added to one of these lists
// does not reach databases where the role is filled.
const std::vector<std::string> kSiteAdminPerms = {
    "dashboard.view", "settings.read",    "settings.write",     "themes.read",    "themes.write",   "nav.read",
    "nav.write",      "share.read",       "share.write",        "stats.view",     "admin_log.view", "users.read",
    "users.write",    "roles.read",       "roles.write",        "password.self",  "projects.scope_all",
    "projects.view",  "projects.edit",    "projects.create",    "projects.purge", "reindex.project",
    "reindex.all",    "reindex.schedule", "entries.view",       "entries.edit",   "comments.view",
    "comments.moderate", "comments.settings", "docbase.read",   "docbase.write",  "docbase.delete",
};

// projects.scope_all opens every project to this role, with no project_members rows needed.
const std::vector<std::string> contentEditorPerms = {
    "dashboard.view", "password.self", "projects.scope_all", "projects.view",     "projects.edit", "reindex.project",
    "entries.view",   "entries.edit",  "comments.view",      "comments.moderate", "docbase.read",  "docbase.write",
};

// The same as contentEditorPerms, but with projects.scope_assigned in place of projects.scope_all.
// Without the latter CanProject asks for a membership, so this role alone opens no project.
const std::vector<std::string> projectMemberPerms = {
    "dashboard.view", "password.self", "projects.scope_assigned", "projects.view",     "projects.edit", "reindex.project",
    "entries.view",   "entries.edit",  "comments.view",           "comments.moderate", "docbase.read",  "docbase.write",
};

// Texts in the brand's default language, loaded when the packs were set up
// for another one.
std::string SeedText(const std::string& key) { return TLang(GetDefaultLocale(), key); }

// The unique pairs in role_permissions and admin_roles are what lets an insert-or-ignore skip an
// existing pair instead of doubling it. IF NOT EXISTS leaves a present table as it is, so a column
// added to these texts also needs an ALTER for older databases.
std::vector<std::string> RoleTableStatements(DBKind kind, const std::string& p) {
  // MySQL has no CREATE INDEX IF NOT EXISTS, so its keys stand inside CREATE TABLE. SQLite gets
  // separate index statements, placed after the tables they name.
  if (kind == DBKind::kMySQL) {
    std::string opt = kMySQLTableOptions;
    return {
        "CREATE TABLE IF NOT EXISTS " + p +
            "roles (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, code VARCHAR(64) NOT NULL, "
            "name VARCHAR(128) NOT NULL DEFAULT '', description VARCHAR(512) NOT NULL DEFAULT '', "
            "is_system TINYINT NOT NULL DEFAULT 0, created_at INT NOT NULL, updated_at INT NOT NULL, UNIQUE KEY uk_" +
            p + "roles_code (code))" + opt,
        "CREATE TABLE IF NOT EXISTS " + p +
            "role_permissions (role_id BIGINT NOT NULL, permission VARCHAR(64) NOT NULL, UNIQUE KEY uk_" + p +
            "role_permissions (role_id, permission))" + opt,
        "CREATE TABLE IF NOT EXISTS " + p +
            "admin_roles (admin_id BIGINT NOT NULL, role_id BIGINT NOT NULL, created_at INT NOT NULL DEFAULT 0, "
            "UNIQUE KEY uk_" +
            p + "admin_roles (admin_id, role_id), KEY idx_" + p + "admin_roles_admin (admin_id))" + opt,
        "CREATE TABLE IF NOT EXISTS " + p +
            "project_members (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, admin_id BIGINT NOT NULL, "
            "project_id BIGINT NOT NULL, created_at INT NOT NULL DEFAULT 0, UNIQUE KEY uk_" +
            p + "project_members (admin_id, project_id), KEY idx_" + p + "project_members_admin (admin_id), KEY idx_" +
            p + "project_members_project (project_id))" + opt,
    };
  }
  return {
      "CREATE TABLE IF NOT EXISTS " + p +
          "roles (id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL UNIQUE, name TEXT NOT NULL DEFAULT '', "
          "description TEXT NOT NULL DEFAULT '', is_system INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
          "updated_at INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS " + p +
          "role_permissions (role_id INTEGER NOT NULL, permission TEXT NOT NULL, UNIQUE (role_id, permission))",
      "CREATE TABLE IF NOT EXISTS " + p +
          "admin_roles (admin_id INTEGER NOT NULL, role_id INTEGER NOT NULL, created_at INTEGER NOT NULL DEFAULT 0, "
          "UNIQUE (admin_id, role_id))",
      "CREATE TABLE IF NOT EXISTS " + p +
          "project_members (id INTEGER PRIMARY KEY AUTOINCREMENT, admin_id INTEGER NOT NULL, "
          "project_id INTEGER NOT NULL, created_at INTEGER NOT NULL DEFAULT 0, UNIQUE (admin_id, project_id))",
      "CREATE INDEX IF NOT EXISTS idx_" + p + "project_members_admin ON " + p + "project_members(admin_id)",
      "CREATE INDEX IF NOT EXISTS idx_" + p + "project_members_project ON " + p + "project_members(project_id)",
      "CREATE INDEX IF NOT EXISTS idx_" + p + "admin_roles_admin ON " + p + "admin_roles(admin_id)",
  };
}

// The defaults fill the rows already there: status 1 makes existing administrators active, which
// CountSuperAdminsOn goes by. Where a column exists its statement fails as a duplicate, and
// EnsureRBACSchema passes over that error.
std::vector<std::string> AdminAlters(DBKind kind, const std::string& p) {
  bool my = kind == DBKind::kMySQL;
  return {
      "ALTER TABLE " + p + "admins ADD COLUMN display_name " +
          (my ? "VARCHAR(128) NOT NULL DEFAULT ''" : "TEXT NOT NULL DEFAULT ''"),
      "ALTER TABLE " + p + "admins ADD COLUMN status " + (my ? "TINYINT NOT NULL DEFAULT 1" : "INTEGER NOT NULL DEFAULT 1"),
      "ALTER TABLE " + p + "admins ADD COLUMN last_login_at " +
          (my ? "INT NOT NULL DEFAULT 0" : "INTEGER NOT NULL DEFAULT 0"),
      // Moved on by a password change or reset and by disabling the
      // account; sessions signed with an older value end.
      "ALTER TABLE " + p + "admins ADD COLUMN session_gen " +
          (my ? "BIGINT NOT NULL DEFAULT 0" : "INTEGER NOT NULL DEFAULT 0"),
  };
}

// For each built-in code, finds the row, refreshes its texts or inserts it, then writes the
// permissions if it has none. A failed insert ends the seeding, so the roles after it wait for a
// later run.
Error SeedRoles(const DatabasePtr& db) {
  (void)GetI18n().LoadLanguage(GetDefaultLocale());
  std::string p = db->Prefix();
  int64_t now = timeutil::NowUnix();
  std::string ignore_perm = InsertIgnoreSQLFor(db->Kind(), p + "role_permissions", {"role_id", "permission"});
  for (const std::string& code : BuiltinRoleCodes()) {
    std::string name = SeedText("admin.role_seed." + code + ".name");
    std::string desc = SeedText("admin.role_seed." + code + ".desc");
    int64_t role_id = 0;
    auto found = db->GetOnePrepared("SELECT id FROM " + p + "roles WHERE code = ?", {code});
    // A failed lookup leaves role_id at 0, like a missing row. If the row does exist, the unique
    // code refuses the insert below and that error is returned.
    if (!found.err && found.value) role_id = ToInt64(*found.value);
    // Name and description are overwritten at each run, so a changed default language reaches the
    // rows, and so would any edit of them be undone. The code and created_at stay.
    if (role_id > 0) {
      (void)db->UpdatePrepared("UPDATE " + p + "roles SET name = ?, description = ?, is_system = 1, updated_at = ? WHERE id = ?",
                               {name, desc, now, role_id});
    } else {
      auto id = db->InsertPrepared("INSERT INTO " + p +
                                       "roles (code, name, description, is_system, created_at, updated_at) VALUES (?, ?, ?, 1, ?, ?)",
                                   {code, name, desc, now, now});
      if (id.err) return id.err;
      role_id = id.value;
    }
    // The access record takes superAdmin from the role's code, so this role needs no permission
    // rows.
    if (code == "super_admin") continue;
    auto count = db->GetOnePrepared("SELECT COUNT(*) FROM " + p + "role_permissions WHERE role_id = ?", {role_id});
    // A single row is enough to leave the role alone, so permissions edited later survive the next
    // run. A role emptied completely gets the built-in list again.
    if (!count.err && count.value && ToInt64(*count.value) > 0) continue;
    for (const std::string& perm : BuiltinRolePermissions(code)) (void)db->Exec(ignore_perm, {role_id, perm});
  }
  return Error();
}

// Works in two stages when no active super-administrator exists: administrators without a role get
// super_admin, and if that bound nobody, one is picked. Say 1 is a project_member while 2 and 3
// have no role: 2 and 3 are bound and 1 stays as it is. Had 2 and 3 roles as well, 1 would be
// bound, provided its status is 1.
Error BindSuperRole(const DatabasePtr& db) {
  std::string p = db->Prefix();
  auto role = db->GetOnePrepared("SELECT id FROM " + p + "roles WHERE code = ?", {"super_admin"});
  if (role.err) return role.err;
  // Possible after a failed seeding, since EnsureRBACSchema goes on to this step all the same.
  if (!role.value) return Error();
  int64_t role_id = ToInt64(*role.value);
  // The usual way out: while an active holder is counted, a restart gives the role to nobody.
  if (CountSuperAdminsOn(db) > 0) return Error();

  auto admins = db->GetAllPrepared("SELECT id FROM " + p + "admins ORDER BY id ASC");
  if (admins.err) return admins.err;
  int64_t now = timeutil::NowUnix();
  std::string bind = InsertIgnoreSQLFor(db->Kind(), p + "admin_roles", {"admin_id", "role_id", "created_at"});
  int bound = 0;
  for (const Row& a : admins.value) {
    int64_t id = ToInt64(a, "id");
    auto n = db->GetOnePrepared("SELECT COUNT(*) FROM " + p + "admin_roles WHERE admin_id = ?", {id});
    if (!n.err && n.value && ToInt64(*n.value) > 0) continue;
    // An Error tests true when it is set, so the negation counts the statements that succeeded.
    if (!db->Exec(bind, {id, role_id, now})) ++bound;
  }
  if (bound == 0 && CountSuperAdminsOn(db) == 0) {
    // Takes the lowest id among the active, with a null status read as active.
    auto first = db->GetOnePrepared("SELECT id FROM " + p + "admins WHERE COALESCE(status,1) = 1 ORDER BY id ASC");
    // Used when nobody is active, and also when the status column could not be added: the query
    // above then fails, while this one does not name the column.
    if (first.err || !first.value) first = db->GetOnePrepared("SELECT id FROM " + p + "admins ORDER BY id ASC");
    if (!first.err && first.value) (void)db->Exec(bind, {ToInt64(*first.value), role_id, now});
  }
  return Error();
}

}  // namespace

// A code is also part of its language keys, such as admin.role_seed.site_admin.name, so a new one
// needs texts there, and a branch in BuiltinRolePermissions if it is to get permissions.
const std::vector<std::string>& BuiltinRoleCodes() {
  static const std::vector<std::string> codes = {"super_admin", "site_admin", "content_editor", "project_member"};
  return codes;
}

const std::vector<std::string>& BuiltinRolePermissions(std::string_view code) {
  // Static because a reference to it is returned; super_admin and unknown codes both get it.
  static const std::vector<std::string> none;
  if (code == "site_admin") return kSiteAdminPerms;
  if (code == "content_editor") return contentEditorPerms;
  if (code == "project_member") return projectMemberPerms;
  return none;
}

// The order matters: seeding needs the tables, and binding needs the seeded role and the status
// column. A failed step is logged and the next one is still tried.
void EnsureRBACSchema(const DatabasePtr& db) {
  if (!db) return;
  std::string p = db->Prefix();
  for (const std::string& sql : RoleTableStatements(db->Kind(), p)) {
    if (Error err = db->Exec(sql)) Logf("[schema] rbac: {}", err.message());
  }
  for (const std::string& sql : AdminAlters(db->Kind(), p)) {
    Error err = db->Exec(sql);
    if (err && !IsDuplicateColumnError(err)) Logf("[schema] admins alter: {}", err.message());
  }
  if (Error err = SeedRoles(db)) Logf("[schema] seed roles: {}", err.message());
  if (Error err = BindSuperRole(db)) Logf("[schema] bind super_admin: {}", err.message());
  // Comes last so that records built from the rows before seeding are dropped. The id 0 clears the
  // whole cache, as the seeded roles may belong to any administrator.
  InvalidateAdminACL(0);
}

Error BindAdminRoleByCode(const DatabasePtr& db, int64_t admin_id, std::string_view code) {
  if (!db || admin_id <= 0) return Error();
  std::string p = db->Prefix();
  auto role = db->GetOnePrepared("SELECT id FROM " + p + "roles WHERE code = ?", {std::string(code)});
  if (role.err) return role.err;
  if (!role.value) return Error();
  // An existing binding stays untouched, including its created_at.
  Error err = db->Exec(InsertIgnoreSQLFor(db->Kind(), p + "admin_roles", {"admin_id", "role_id", "created_at"}),
                       {admin_id, ToInt64(*role.value), timeutil::NowUnix()});
  // Has to follow the write: if the record were dropped first, a check in between could cache the
  // old roles again. It also runs after a failed insert, at the cost of one rebuild.
  InvalidateAdminACL(admin_id);
  return err;
}

// Reads the same keys as SeedRoles, so a text changed in a language pack shows here without
// touching the rows.
Json BuiltinRoleTexts(std::string_view lang) {
  Json out = Json::object();
  for (const std::string& code : BuiltinRoleCodes())
    out[code] = Json{{"name", TLang(lang, "admin.role_seed." + code + ".name")},
                     {"description", TLang(lang, "admin.role_seed." + code + ".desc")}};
  return out;
}

}  // namespace lm
