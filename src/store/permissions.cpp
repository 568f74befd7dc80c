/*
 * Decides what an administrator may do, from one record per administrator that holds the
 * permissions of their roles and the projects they belong to. A check trims and tests its input,
 * gets the record through loadAdminACL, then ends in Decide or in a look at the scope and
 * membership fields. Records are built by two queries, shared read-only and kept in a process-wide
 * map under one lock. Nothing on this path looks at a record's age, so a change to roles, role
 * permissions or memberships has to be followed by InvalidateAdminACL, after the write.
 */
#include "store/permissions.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "core/log.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "store/projects.h"

namespace lm {

namespace {

struct CatalogueRow {
  const char* code;
  const char* domain;
  const char* group;
};

// The row order is visible to callers: AllPermissions and AdminPermissionList return codes in it.
// A code added here is bound to a project only if kProjectScoped lists it too, and a new group
// also needs a place in PermissionGroupOrder.
constexpr CatalogueRow kCatalogue[] = {
    {"dashboard.view", "site", "dashboard"},
    {"settings.read", "site", "site_config"},
    {"settings.write", "site", "site_config"},
    {"themes.read", "site", "site_config"},
    {"themes.write", "site", "site_config"},
    {"nav.read", "site", "site_config"},
    {"nav.write", "site", "site_config"},
    {"share.read", "site", "site_config"},
    {"share.write", "site", "site_config"},
    {"stats.view", "site", "analytics"},
    {"admin_log.view", "site", "analytics"},
    {"database.migrate", "site", "analytics"},
    {"users.read", "site", "accounts"},
    {"users.write", "site", "accounts"},
    {"roles.read", "site", "accounts"},
    {"roles.write", "site", "accounts"},
    {"password.self", "site", "accounts"},
    {"reindex.all", "site", "reindex"},
    {"reindex.schedule", "site", "reindex"},
    {"comments.settings", "site", "comments"},
    {"projects.scope_all", "project", "project_scope"},
    {"projects.scope_assigned", "project", "project_scope"},
    {"projects.view", "project", "projects"},
    {"projects.edit", "project", "projects"},
    {"projects.create", "project", "projects"},
    {"projects.purge", "project", "projects"},
    {"reindex.project", "project", "reindex"},
    {"entries.view", "project", "entries"},
    {"entries.edit", "project", "entries"},
    {"comments.view", "project", "comments"},
    {"comments.moderate", "project", "comments"},
    {"docbase.read", "project", "docbase"},
    {"docbase.write", "project", "docbase"},
    {"docbase.delete", "project", "docbase"},
};

// Three codes of the "project" domain are left out: projects.scope_all, projects.scope_assigned
// and projects.create. For those CanProject stops after Can and ignores the project it was given.
constexpr const char* kProjectScoped[] = {
    "docbase.read", "docbase.write",   "docbase.delete", "entries.view",      "entries.edit",    "projects.view",
    "projects.edit", "projects.purge", "comments.view",  "comments.moderate", "reindex.project",
};

// The access cache. gen counts invalidations: a record whose build began
// before the latest invalidation is not stored.
struct ACLCache {
  std::shared_mutex mu;  // guards records and gen
  // A caller's shared pointer outlives the entry, so erasing a record does not disturb a check
  // that is still reading it.
  std::map<int64_t, AdminACLPtr> records;
  uint64_t gen = 0;
};

// Made on first use, which the language keeps thread-safe, and never deleted, so a thread still
// running at exit does not meet a destroyed mutex.
ACLCache& Cache() {
  static ACLCache* c = new ACLCache();
  return *c;
}

// Builds the record; *complete is false when the database was missing or
// a query failed.
AdminACLPtr Build(const DatabasePtr& db, int64_t id, bool* complete) {
  auto rec = std::make_shared<adminACLCache>();
  rec->loadedAt = timeutil::NowUnix();
  *complete = db != nullptr;
  if (id < 1 || !db) return rec;
  std::string p = db->Prefix();
  // The LEFT JOIN keeps a role that has no permission rows. super_admin is seeded without any, so
  // an inner join would lose its row and with it the superAdmin flag. A role's code comes back
  // once for each of its permissions.
  auto roles = db->GetAllPrepared("SELECT r.code AS code, rp.permission AS permission FROM " + p + "admin_roles ar JOIN " +
                                      p + "roles r ON r.id = ar.role_id LEFT JOIN " + p +
                                      "role_permissions rp ON rp.role_id = r.id WHERE ar.admin_id = ?",
                                  {id});
  // A failure does not end the build: the second query still runs, and the caller gets what could
  // be read, marked as incomplete.
  if (roles.err) {
    Logf("[acl] load roles admin={}: {}", id, roles.err.message());
    *complete = false;
  }
  for (const Row& r : roles.value) {
    if (Trim(ToString(r, "code")) == "super_admin") rec->superAdmin = true;
    std::string perm = Trim(ToString(r, "permission"));
    if (!perm.empty()) rec->perms.insert(perm);
  }
  rec->scopeAll = rec->superAdmin || rec->perms.count("projects.scope_all") > 0;
  // LEFT JOIN again, so a membership whose projects row is gone still counts by its id.
  auto members = db->GetAllPrepared("SELECT pm.project_id AS project_id, pr.slug AS slug FROM " + p +
                                        "project_members pm LEFT JOIN " + p +
                                        "projects pr ON pr.id = pm.project_id WHERE pm.admin_id = ?",
                                    {id});
  if (members.err) {
    Logf("[acl] load members admin={}: {}", id, members.err.message());
    *complete = false;
  }
  for (const Row& r : members.value) {
    int64_t pid = ToInt64(r, "project_id");
    if (pid > 0) rec->projectIDs.insert(pid);
    std::string slug = Trim(ToString(r, "slug"));
    if (!slug.empty()) rec->projectSlug.insert(slug);
  }
  return rec;
}

#ifdef LUMERET_TEST_HOOKS
void (*g_built_hook)(int64_t) = nullptr;
#endif

// Expects a trimmed code. A super-administrator passes for any non-empty code, whether or not the
// catalogue has it.
bool Decide(const adminACLCache& rec, int64_t id, const std::string& code) {
  if (id <= 0 || code.empty()) return false;
  if (code == "password.self") return true;
  return rec.superAdmin || rec.perms.count(code) > 0;
}

}  // namespace

Json PermMeta::ToJson() const {
  Json j = Json::object();
  j["code"] = code;
  j["domain"] = domain;
  j["group"] = group;
  j["label"] = label;
  return j;
}

std::vector<PermMeta> AllPermissions() {
  std::vector<PermMeta> out;
  out.reserve(std::size(kCatalogue));
  for (const auto& c : kCatalogue) {
    // For example, docbase.read gets the label admin.perm.docbase_read.
    out.push_back(PermMeta{c.code, c.domain, c.group, "admin.perm." + ReplaceAll(c.code, ".", "_")});
  }
  return out;
}

// The order in which the groups first appear in kCatalogue, kept in step by hand. The groups
// reindex and comments each hold codes of both domains.
const std::vector<std::string>& PermissionGroupOrder() {
  static const std::vector<std::string> order = {"dashboard", "site_config", "analytics", "accounts", "reindex",
                                                 "comments",  "project_scope", "projects", "entries", "docbase"};
  return order;
}

bool IsProjectScopedPermission(std::string_view code) {
  for (const char* c : kProjectScoped) {
    if (code == c) return true;
  }
  return false;
}

bool IsKnownPermission(std::string_view code) {
  for (const auto& c : kCatalogue) {
    if (code == c.code) return true;
  }
  return false;
}

AdminACLPtr loadAdminACLFromDB(const DatabasePtr& db, int64_t admin_id) {
  bool complete = false;
  return Build(db, admin_id, &complete);
}

// Looks up under the shared lock, builds without a lock and stores under the exclusive one, so
// slow queries hold up no other check. Two threads that miss the same id may both build; the later
// store then replaces the earlier.
AdminACLPtr loadAdminACL(int64_t admin_id) {
  if (admin_id < 1) {
    auto rec = std::make_shared<adminACLCache>();
    rec->loadedAt = timeutil::NowUnix();
    return rec;
  }
  ACLCache& cache = Cache();
  uint64_t gen;
  {
    std::shared_lock lock(cache.mu);
    auto it = cache.records.find(admin_id);
    if (it != cache.records.end()) return it->second;
    // Read under the same lock as the lookup and before the first query. Say gen is 5 here and a
    // role change calls InvalidateAdminACL during the build, making it 6: the comparison below
    // then keeps the possibly outdated record out.
    gen = cache.gen;
  }
  bool complete = false;
  AdminACLPtr rec = Build(GetDB(), admin_id, &complete);
#ifdef LUMERET_TEST_HOOKS
  // Runs with no lock held, so the hook may itself call InvalidateAdminACL.
  if (g_built_hook) g_built_hook(admin_id);
#endif
  // A partial record in the cache would go on denying rights until the next invalidation; left
  // out, it is built anew at the next call.
  if (complete) {
    std::unique_lock lock(cache.mu);
    if (cache.gen == gen) cache.records[admin_id] = rec;
  }
  return rec;
}

void InvalidateAdminACL(int64_t admin_id) {
  ACLCache& cache = Cache();
  std::unique_lock lock(cache.mu);
  // Counted even when no record is stored for the id, because another thread may be building one
  // at this moment.
  ++cache.gen;
  if (admin_id > 0) {
    cache.records.erase(admin_id);
  } else {
    cache.records.clear();
  }
}

bool Can(int64_t admin_id, std::string_view code_in) {
  std::string code = Trim(code_in);
  if (admin_id <= 0 || code.empty()) return false;
  // Answered before the record is loaded, so it costs no query and holds without a database.
  if (code == "password.self") return true;
  return Decide(*loadAdminACL(admin_id), admin_id, code);
}

bool CanAny(int64_t admin_id, const std::vector<std::string>& codes) {
  for (const auto& c : codes) {
    if (Can(admin_id, c)) return true;
  }
  return false;
}

// The same tests as Can, but with the queries run on db at each call; the cache is neither read
// nor filled.
bool CanOnDB(const DatabasePtr& db, int64_t admin_id, std::string_view code_in) {
  std::string code = Trim(code_in);
  if (admin_id <= 0 || code.empty()) return false;
  if (code == "password.self") return true;
  return Decide(*loadAdminACLFromDB(db, admin_id), admin_id, code);
}

bool CanProject(int64_t admin_id, std::string_view code_in, int64_t project_id, std::string_view project_slug) {
  // Trimmed before both tests, because IsProjectScopedPermission compares exactly: a code with a
  // stray space would count as not bound to a project.
  std::string code = Trim(code_in);
  if (!Can(admin_id, code)) return false;
  if (!IsProjectScopedPermission(code)) return true;
  AdminACLPtr rec = loadAdminACL(admin_id);
  if (rec->superAdmin || rec->scopeAll) return true;
  // Either key is enough. With project_id 0 and the slug " docs ", the id test is skipped and
  // "docs" is looked up among the slugs.
  if (project_id > 0 && rec->projectIDs.count(project_id)) return true;
  std::string slug = Trim(project_slug);
  return !slug.empty() && rec->projectSlug.count(slug) > 0;
}

bool HasScopeAll(int64_t admin_id) {
  if (admin_id <= 0) return false;
  AdminACLPtr rec = loadAdminACL(admin_id);
  return rec->superAdmin || rec->scopeAll;
}

bool IsSuperAdmin(int64_t admin_id) { return admin_id > 0 && loadAdminACL(admin_id)->superAdmin; }

// Callers have to test all first: the list is empty when it is set, just as it is for an
// administrator without projects.
AccessibleProjects AccessibleProjectIDs(int64_t admin_id) {
  AccessibleProjects out;
  if (admin_id <= 0) return out;
  AdminACLPtr rec = loadAdminACL(admin_id);
  if (rec->superAdmin || rec->scopeAll) {
    out.all = true;
    return out;
  }
  out.ids.assign(rec->projectIDs.begin(), rec->projectIDs.end());
  return out;
}

AccessibleProjects AccessibleProjectSlugs(int64_t admin_id) {
  AccessibleProjects out;
  if (admin_id <= 0) return out;
  AdminACLPtr rec = loadAdminACL(admin_id);
  if (rec->superAdmin || rec->scopeAll) {
    out.all = true;
    return out;
  }
  out.slugs.assign(rec->projectSlug.begin(), rec->projectSlug.end());
  return out;
}

std::vector<std::string> AdminPermissionList(int64_t admin_id) {
  AdminACLPtr rec = loadAdminACL(admin_id);
  std::vector<std::string> out;
  if (rec->superAdmin) {
    for (const auto& c : kCatalogue) out.emplace_back(c.code);
    return out;
  }
  // Starts as a copy of the held codes and loses each one the catalogue lists; what remains
  // follows in sorted order. Holding zeta, entries.view and dashboard.view gives dashboard.view,
  // entries.view, zeta, password.self.
  std::set<std::string> rest = rec->perms;
  for (const auto& c : kCatalogue) {
    if (rest.erase(c.code)) out.emplace_back(c.code);
  }
  out.insert(out.end(), rest.begin(), rest.end());
  if (!rec->perms.count("password.self")) out.emplace_back("password.self");
  return out;
}

std::set<std::string> AdminPermMap(int64_t admin_id) {
  auto list = AdminPermissionList(admin_id);
  return std::set<std::string>(list.begin(), list.end());
}

#ifdef LUMERET_TEST_HOOKS
void SetACLBuiltHookForTest(void (*hook)(int64_t)) { g_built_hook = hook; }
#endif

int64_t CountSuperAdminsOn(const DatabasePtr& db) {
  if (!db) return 0;
  std::string p = db->Prefix();
  // DISTINCT counts administrators rather than join rows. The status column has to exist, which is
  // why EnsureRBACSchema adds it before the first count.
  auto v = db->GetOnePrepared("SELECT COUNT(DISTINCT a.id) FROM " + p + "admins a JOIN " + p +
                                  "admin_roles ar ON ar.admin_id = a.id JOIN " + p +
                                  "roles r ON r.id = ar.role_id WHERE a.status = 1 AND r.code = ?",
                              {"super_admin"});
  if (v.err || !v.value) return 0;
  return ToInt64(*v.value);
}

int64_t CountSuperAdmins() { return CountSuperAdminsOn(GetDB()); }

int64_t ResolveProjectIDBySlug(std::string_view slug_in) {
  std::string slug = Trim(slug_in);
  DatabasePtr db = GetDB();
  if (slug.empty() || !db) return 0;
  auto found = FindProjectBySlug(*db, db->Prefix(), slug);
  // A failed query gives 0 too, the same as an unknown slug.
  return found.ok() && found.value ? found.value->id : 0;
}

}  // namespace lm
