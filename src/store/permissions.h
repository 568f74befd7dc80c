// The permission catalogue and the access checks of the back office, with
// the per-administrator access cache.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/db.h"

namespace lm {

// One catalogue row; `label` is the translation key of its display name
// ("admin.perm." + code with "." as "_"), the group's is "admin.perm_group." + group.
struct PermMeta {
  std::string code;
  std::string domain;  // "site" or "project"
  std::string group;
  std::string label;
  Json ToJson() const;  // {"code", "domain", "group", "label"}
};

// The 34 codes in catalogue order (a fresh copy).
std::vector<PermMeta> AllPermissions();
// Display order of the ten groups.
const std::vector<std::string>& PermissionGroupOrder();
// The eleven codes bound to one project (exact match, no trimming).
bool IsProjectScopedPermission(std::string_view code);
bool IsKnownPermission(std::string_view code);

// The access record of one administrator.
struct adminACLCache {
  std::set<std::string> perms;  // union over the administrator's roles
  bool superAdmin = false;      // a role with the code "super_admin"
  bool scopeAll = false;        // superAdmin or "projects.scope_all"
  std::set<int64_t> projectIDs;
  std::set<std::string> projectSlug;
  int64_t loadedAt = 0;
};
using AdminACLPtr = std::shared_ptr<const adminACLCache>;

// The cached record (built from the live database on a miss). An id below 1
// gets an empty record. A record built while the database was missing or
// failed is returned but not cached, and an invalidation that arrives while
// a record is being built keeps that record out of the cache.
AdminACLPtr loadAdminACL(int64_t admin_id);
// The record read from db, without the cache.
AdminACLPtr loadAdminACLFromDB(const DatabasePtr& db, int64_t admin_id);
// Drops one administrator's record; an id of 0 or less clears the cache.
void InvalidateAdminACL(int64_t admin_id);

// Codes are trimmed. "password.self" holds for every id above 0; a
// super-administrator holds everything.
bool Can(int64_t admin_id, std::string_view code);
bool CanAny(int64_t admin_id, const std::vector<std::string>& codes);
bool CanOnDB(const DatabasePtr& db, int64_t admin_id, std::string_view code);
// Can, and for the project-bound codes also super-administrator, scope
// "all", or membership of the project by id (above 0) or trimmed slug.
bool CanProject(int64_t admin_id, std::string_view code, int64_t project_id, std::string_view project_slug);
bool HasScopeAll(int64_t admin_id);
bool IsSuperAdmin(int64_t admin_id);

struct AccessibleProjects {
  std::vector<int64_t> ids;
  std::vector<std::string> slugs;
  bool all = false;  // every project (ids and slugs then empty)
};
// Member projects of the administrator (ids ascending, slugs ascending);
// all for a super-administrator or scope "all"; nothing for an id below 1.
AccessibleProjects AccessibleProjectIDs(int64_t admin_id);
AccessibleProjects AccessibleProjectSlugs(int64_t admin_id);

// Every catalogue code for a super-administrator; else the held codes
// (catalogue order, unknown codes after them) with "password.self".
std::vector<std::string> AdminPermissionList(int64_t admin_id);
std::set<std::string> AdminPermMap(int64_t admin_id);

// Distinct administrators with status 1 that hold "super_admin"; 0 without
// a database or on a query error.
int64_t CountSuperAdmins();
int64_t CountSuperAdminsOn(const DatabasePtr& db);
// The id of the projects row with the trimmed slug; 0 when none.
int64_t ResolveProjectIDBySlug(std::string_view slug);

#ifdef LUMERET_TEST_HOOKS
// Called after a cache miss built a record and before it is stored.
void SetACLBuiltHookForTest(void (*hook)(int64_t admin_id));
#endif

}  // namespace lm
