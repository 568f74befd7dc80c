// The administrator part of a page model and the "me" payload.
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "render/page_model.h"
#include "store/permissions.h"

namespace lm {

namespace {

// Turns an administrator's rights into data for pages and for the account payload.
// buildAdminMePayload makes a separate JSON object from a row its caller already has, while
// attachAdminShell finds the administrator through the request's session and fills the page model.
// Both give the scope as "all" with an empty slug list or as "assigned" with the slugs, so a
// reader must look at project_scope before taking an empty list for no access.
Json StringList(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const std::string& s : items) a.push_back(s);
  return a;
}

}  // namespace

// A failed query gives the same empty list as an account without roles.
std::vector<std::string> listAdminRoleCodes(int64_t admin_id) {
  std::vector<std::string> out;
  DatabasePtr db = GetDB();
  if (!db || admin_id < 1) return out;
  std::string p = db->Prefix();
  auto rows = db->GetAllPrepared("SELECT r.code AS code FROM " + p + "admin_roles ar JOIN " + p +
                                     "roles r ON ar.role_id = r.id WHERE ar.admin_id = ? ORDER BY r.id ASC",
                                 {admin_id});
  if (rows.err) return out;
  for (const Row& row : rows.value) out.push_back(ToString(row, "code"));
  return out;
}

Json buildAdminMePayload(const AdminRow& row) {
  AccessibleProjects slugs = AccessibleProjectSlugs(row.id);
  Json me = Json::object();
  me["id"] = row.id;
  me["username"] = row.username;
  me["display_name"] = row.display_name;
  me["permissions"] = StringList(AdminPermissionList(row.id));
  me["project_scope"] = slugs.all ? "all" : "assigned";
  me["project_slugs"] = slugs.all ? Json::array() : StringList(slugs.slugs);
  me["roles"] = StringList(listAdminRoleCodes(row.id));
  me["is_super_admin"] = IsSuperAdmin(row.id);
  return me;
}

void attachAdminShell(const http::Request& r, TemplateData& td) {
  auto admin = GetCurrentAdmin(r);
  td.IsAdmin = admin.has_value();
  td.AdminUsername.clear();
  // Done before the early return, so Extra is no longer null for visitors without a session
  // either.
  if (td.Extra->is_null()) td.Extra = Json::object();
  if (!admin) {
    td.AdminPerms.clear();
    return;
  }
  int64_t id = admin->id;
  td.AdminUsername = admin->username;
  td.AdminPerms.clear();
  // Starts as an object, so an administrator without permissions yields {} and not null.
  Json perms = Json::object();
  // Fills both maps in one pass, which keeps the codes in AdminPerms and admin_perms the same.
  for (const std::string& code : AdminPermMap(id)) {
    td.AdminPerms[code] = true;
    perms[code] = true;
  }
  td.Extra["admin_perms"] = perms;
  AccessibleProjects slugs = AccessibleProjectSlugs(id);
  td.Extra["project_scope"] = slugs.all ? "all" : "assigned";
  td.Extra["project_slugs"] = slugs.all ? Json::array() : StringList(slugs.slugs);
  td.Extra["is_super_admin"] = IsSuperAdmin(id);
  td.Extra["can_reindex_all"] = Can(id, "reindex.all");
  td.Extra["can_reindex_project"] = Can(id, "reindex.project");
  td.Extra["can_reindex_schedule"] = Can(id, "reindex.schedule");
}

void attachAdminPageShell(const http::Request& r, TemplateData& td) {
  attachAdminShell(r, td);
  td.FooterShowDevVersion = true;
}

}  // namespace lm
