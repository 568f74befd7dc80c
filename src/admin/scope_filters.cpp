// Narrowing lists to the projects an administrator may see.
#include <algorithm>
#include <set>

#include "admin/access.h"
#include "core/strings.h"
#include "store/permissions.h"

namespace lm {

namespace {

// Cuts lists of rows down to what one administrator may see, and counts pending comments within
// the same limits. An administrator with full scope gets the rows back untouched. For others the
// rows are judged one by one, either against a Scope loaded once per call or, for comments, by a
// permission check on each row. A Scope with the all flag set leaves both sets empty, so the flag
// alone carries that grant.
struct Scope {
  bool all = false;
  std::set<std::string> slugs;
  std::set<int64_t> ids;
};

Scope LoadScope(int64_t admin_id) {
  Scope s;
  AccessibleProjects by_slug = AccessibleProjectSlugs(admin_id);
  if (by_slug.all) {
    s.all = true;
    return s;
  }
  s.slugs.insert(by_slug.slugs.begin(), by_slug.slugs.end());
  // Reached only for a limited scope: ids take a second lookup, which full access makes needless.
  AccessibleProjects by_id = AccessibleProjectIDs(admin_id);
  s.ids.insert(by_id.ids.begin(), by_id.ids.end());
  return s;
}

template <typename Keep>
Rows KeepIf(Rows rows, Keep keep) {
  // remove_if only moves the kept rows to the front, in their old order; erase then cuts off the
  // leftover tail.
  rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Row& row) { return !keep(row); }), rows.end());
  return rows;
}

// One match is enough. With ids {7}, a row whose id is 7 passes even if its slug is absent or not
// in the set; a row with neither column is dropped.
bool InScope(const Scope& s, const Row& row, const char* slug_col, const char* id_col) {
  if (auto it = row.find(slug_col); it != row.end() && s.slugs.count(ToString(it->second))) return true;
  if (auto it = row.find(id_col); it != row.end()) {
    int64_t id = ToInt64(it->second);
    if (id > 0 && s.ids.count(id)) return true;
  }
  return false;
}

}  // namespace

Rows filterProjectsByAdminAccess(int64_t admin_id, Rows rows) {
  if (HasScopeAll(admin_id)) return rows;
  Scope s = LoadScope(admin_id);
  if (s.all) return rows;
  return KeepIf(std::move(rows), [&](const Row& row) { return InScope(s, row, "slug", "id"); });
}

Rows filterIndexJobsByAdminAccess(int64_t admin_id, Rows rows) {
  if (HasScopeAll(admin_id) || Can(admin_id, "reindex.all")) return rows;
  Scope s = LoadScope(admin_id);
  return KeepIf(std::move(rows), [&](const Row& row) {
    // A job over all projects reaches beyond a limited administrator's scope, so it is hidden
    // whatever its slug says.
    if (ToLowerASCII(Trim(ToString(row, "scope"))) == "all") return false;
    std::string slug = ToString(row, "project_slug");
    if (slug.empty() || slug == "*") return false;
    return s.slugs.count(slug) > 0;
  });
}

Rows filterCommentsByAdminAccess(int64_t admin_id, Rows rows) {
  if (HasScopeAll(admin_id)) return rows;
  return KeepIf(std::move(rows), [&](const Row& row) {
    return CanProject(admin_id, "comments.view", ToInt64(row, "project_id"), ToString(row, "project_slug"));
  });
}

Rows filterEntriesByAdminAccess(int64_t admin_id, Rows rows) {
  if (HasScopeAll(admin_id)) return rows;
  Scope s = LoadScope(admin_id);
  if (s.all) return rows;
  return KeepIf(std::move(rows), [&](const Row& row) { return InScope(s, row, "project_slug", "project_id"); });
}

int64_t countPendingCommentsForAdmin(int64_t admin_id) {
  DatabasePtr db = GetDB();
  if (!db) return 0;
  std::string p = db->Prefix();
  if (HasScopeAll(admin_id)) {
    auto n = db->GetOnePrepared("SELECT COUNT(*) FROM " + p + "comments WHERE status = ?", {"pending"});
    return n.err || !n.value ? 0 : ToInt64(*n.value);
  }
  AccessibleProjects acc = AccessibleProjectSlugs(admin_id);
  // Without slugs the query would end in "IN ()", which common SQL dialects reject.
  if (acc.slugs.empty()) return 0;
  std::string marks;
  Args args{"pending"};
  for (const std::string& slug : acc.slugs) {
    // Two slugs give "?, ?". The status marker stands first in the query, so "pending" leads the
    // arguments.
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(slug);
  }
  auto n = db->GetOnePrepared("SELECT COUNT(*) FROM " + p + "comments c JOIN " + p + "entries e ON c.entry_id = e.id JOIN " +
                                  p + "projects pr ON e.project_id = pr.id WHERE c.status = ? AND pr.slug IN (" + marks +
                                  ")",
                              args);
  return n.err || !n.value ? 0 : ToInt64(*n.value);
}

}  // namespace lm
