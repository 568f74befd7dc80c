// The permission catalogue and the access checks over the live database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/dbtest.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/schema.h"

namespace lm {
namespace {

using test::DBTest;

// Pins the size and order of the catalogue by sample positions, from index 0 to 33, the last of
// its 34 entries. An entry inserted in between shifts the later samples and fails here.
TEST(PermissionCatalogue, OrderDomainsAndLabels) {
  auto all = AllPermissions();
  ASSERT_EQ(all.size(), 34u);
  struct Row {
    size_t index;
    const char* code;
    const char* domain;
    const char* group;
    const char* label;
  } rows[] = {
      {0, "dashboard.view", "site", "dashboard", "admin.perm.dashboard_view"},
      {11, "database.migrate", "site", "analytics", "admin.perm.database_migrate"},
      {16, "password.self", "site", "accounts", "admin.perm.password_self"},
      {20, "projects.scope_all", "project", "project_scope", "admin.perm.projects_scope_all"},
      {26, "reindex.project", "project", "reindex", "admin.perm.reindex_project"},
      {33, "docbase.delete", "project", "docbase", "admin.perm.docbase_delete"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(all[r.index].code, r.code);
    EXPECT_EQ(all[r.index].domain, r.domain);
    EXPECT_EQ(all[r.index].group, r.group);
    EXPECT_EQ(all[r.index].label, r.label);
  }
  EXPECT_EQ(json::Compact(all[0].ToJson()),
            R"({"code":"dashboard.view","domain":"site","group":"dashboard","label":"admin.perm.dashboard_view"})");
  std::set<std::string> groups;
  int scoped = 0;
  for (const auto& p : all) {
    groups.insert(p.group);
    if (IsProjectScopedPermission(p.code)) ++scoped;
    EXPECT_TRUE(IsKnownPermission(p.code));
  }
  EXPECT_EQ(scoped, 11);
  // A group used in the catalogue but absent from PermissionGroupOrder makes the two sizes differ.
  EXPECT_EQ(groups.size(), PermissionGroupOrder().size());
  // The catalogue lookup takes the code exactly as given; the leading space makes it unknown,
  // whereas Can trims its argument.
  EXPECT_FALSE(IsKnownPermission(" dashboard.view"));
  EXPECT_FALSE(IsProjectScopedPermission("projects.create"));
  // Every seeded permission is a catalogue code.
  for (const auto& code : BuiltinRoleCodes()) {
    for (const auto& p : BuiltinRolePermissions(code)) EXPECT_TRUE(IsKnownPermission(p)) << p;
  }
}

// Runs the access checks on a live database with the installed schema, its seeded roles and two
// projects, alpha as 7 and beta as 8.
class Access : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MakeLive();
    if (HasFatalFailure()) return;
    InstallSchema();
    ASSERT_FALSE(db->Exec("INSERT INTO lm_projects (id, slug) VALUES (7, 'alpha'), (8, 'beta')"));
    // Each fresh database hands out administrator ids from the beginning again, so a record cached
    // by an earlier test could otherwise answer for a new administrator with the same id.
    InvalidateAdminACL(0);
  }
  void TearDown() override {
    InvalidateAdminACL(0);
    DBTest::TearDown();
  }
  // Returns the new administrator's id. The roles are bound by their code, and status 0 makes a
  // disabled account.
  int64_t Admin(const std::string& name, int status, const std::vector<std::string>& roles) {
    auto id = db->InsertPrepared("INSERT INTO lm_admins (username, password_hash, status) VALUES (?, 'x', ?)", {name, status});
    EXPECT_FALSE(id.err) << id.err.message();
    for (const auto& r : roles) EXPECT_FALSE(BindAdminRoleByCode(db, id.value, r));
    return id.value;
  }
  void Member(int64_t admin, int64_t project) {
    ASSERT_FALSE(db->Exec("INSERT INTO lm_project_members (admin_id, project_id) VALUES (?, ?)", {admin, project}));
    // The membership was written with plain SQL, which the cache does not notice. Without this
    // call, a record built earlier would go on answering without the new project.
    InvalidateAdminACL(admin);
  }
};
LM_DB_SUITE(Access);

// password.self comes with any real administrator, even one without roles, but id 0 is refused
// even that. Codes are trimmed, and an empty code is refused for a role holder too.
TEST_P(Access, CanBasics) {
  int64_t none = Admin("none", 1, {});
  int64_t site = Admin("site", 1, {"site_admin"});
  EXPECT_TRUE(Can(none, "  password.self "));
  EXPECT_FALSE(Can(none, "dashboard.view"));
  EXPECT_FALSE(Can(0, "dashboard.view"));
  EXPECT_FALSE(Can(0, "password.self"));
  EXPECT_FALSE(Can(site, ""));
  EXPECT_TRUE(Can(site, " settings.write "));
  EXPECT_FALSE(Can(site, "database.migrate"));
  EXPECT_TRUE(CanAny(site, {"database.migrate", "stats.view"}));
  EXPECT_FALSE(CanAny(none, {"database.migrate", "stats.view"}));
  EXPECT_TRUE(CanOnDB(db, site, "users.write"));
  EXPECT_FALSE(CanOnDB(db, none, "users.write"));
  // password.self is granted without reading the database, so a null handle does not matter.
  EXPECT_TRUE(CanOnDB(nullptr, none, "password.self"));
}

// A project check has two parts: the administrator must hold the permission, and a project-bound
// one also needs membership or scope over all projects. The member belongs to 7 only, so
// entries.edit passes for 7 and fails for 8, while dashboard.view passes for 8 because no project
// is involved.
TEST_P(Access, ProjectMembership) {
  int64_t m = Admin("member", 1, {"project_member"});
  Member(m, 7);
  struct Case {
    const char* code;
    int64_t id;
    const char* slug;
    bool want;
  } cases[] = {
      {"entries.edit", 7, "", true},
      {"entries.edit", 0, " alpha ", true},
      {" entries.edit ", 0, "alpha", true},  // trimmed like Can
      {"entries.edit", 8, "beta", false},
      {"docbase.write", 8, "", false},
      {"projects.create", 8, "beta", false},  // not held: Can alone decides
      {"dashboard.view", 8, "beta", true},    // not project-bound
      {"users.write", 7, "alpha", false},
  };
  // Rows with id 0 are matched by slug, so " alpha " is trimmed and finds project 7.
  for (const auto& c : cases) EXPECT_EQ(CanProject(m, c.code, c.id, c.slug), c.want) << c.code << " " << c.id << " " << c.slug;
  auto slugs = AccessibleProjectSlugs(m);
  EXPECT_FALSE(slugs.all);
  EXPECT_EQ(slugs.slugs, std::vector<std::string>{"alpha"});
  auto ids = AccessibleProjectIDs(m);
  EXPECT_EQ(ids.ids, std::vector<int64_t>{7});
  EXPECT_FALSE(HasScopeAll(m));

  int64_t editor = Admin("editor", 1, {"content_editor"});
  // The editor has no membership row; scope over all projects replaces it. It widens where a
  // permission applies but adds none, so projects.purge is still refused.
  EXPECT_TRUE(CanProject(editor, "entries.edit", 8, "beta")) << "scope all";
  EXPECT_FALSE(CanProject(editor, "projects.purge", 8, "beta")) << "not held";
  EXPECT_TRUE(HasScopeAll(editor));
  EXPECT_TRUE(AccessibleProjectSlugs(editor).all);
  // Id 0 must not come back as all, which callers would read as unlimited access.
  EXPECT_FALSE(AccessibleProjectSlugs(0).all);
}

TEST_P(Access, SuperAdminAndCounts) {
  int64_t boss = Admin("boss", 1, {"super_admin"});
  Admin("old_boss", 0, {"super_admin"});
  Admin("site", 1, {"site_admin"});
  EXPECT_TRUE(IsSuperAdmin(boss));
  // No project 99 exists, so the super administrator passes without membership and without the
  // project being found.
  EXPECT_TRUE(CanProject(boss, "projects.purge", 99, "nowhere"));
  auto list = AdminPermissionList(boss);
  ASSERT_EQ(list.size(), 34u);
  EXPECT_EQ(list.front(), "dashboard.view");
  EXPECT_EQ(list.back(), "docbase.delete");
  EXPECT_EQ(CountSuperAdmins(), 1) << "the disabled one does not count";
  // For id 0 the list still names password.self, though Can refuses it for that id; the list is no
  // substitute for the check.
  EXPECT_EQ(AdminPermissionList(0), std::vector<std::string>{"password.self"});
  // Id 3 is site, the third administrator created above in a fresh table. Its 32 permissions are
  // two fewer than the 34 of the super administrator, so adding an administrator before it would
  // break this line.
  EXPECT_EQ(AdminPermMap(3).size(), 32u);
  EXPECT_EQ(ResolveProjectIDBySlug(" alpha "), 7);
  // 0 means that no project was found, for an unknown slug as well as for an empty one.
  EXPECT_EQ(ResolveProjectIDBySlug("gamma"), 0);
  EXPECT_EQ(ResolveProjectIDBySlug(""), 0);
}

TEST_P(Access, CacheKeepsRecordUntilInvalidated) {
  int64_t site = Admin("site", 1, {"site_admin"});
  EXPECT_TRUE(Can(site, "stats.view"));
  // Takes the permission from the role directly in the table. Only the call of InvalidateAdminACL
  // below makes the change visible, so code that edits roles has to make that call too.
  ASSERT_FALSE(db->Exec("DELETE FROM lm_role_permissions WHERE permission = 'stats.view'"));
  EXPECT_TRUE(Can(site, "stats.view")) << "the cached record still answers";
  InvalidateAdminACL(site);
  EXPECT_FALSE(Can(site, "stats.view"));
}

// A record built while the database is missing grants only password.self
// and is not cached.
TEST_P(Access, RecordWithoutDatabaseIsNotCached) {
  int64_t site = Admin("site", 1, {"site_admin"});
  // Closes the live database before any record for site exists, so the next check must build one
  // without it.
  ASSERT_FALSE(CloseDB());
  EXPECT_TRUE(Can(site, "password.self"));
  EXPECT_FALSE(Can(site, "stats.view"));
  // Opens the same database again with its rows intact. Had the poorer record been cached, the
  // next check would still refuse stats.view.
  MakeLive();
  EXPECT_TRUE(Can(site, "stats.view")) << "no invalidation needed once the database is back";
}

// The hook is a plain function that receives the id of the record just built, so it can invalidate
// exactly that one.
void InvalidateWhileBuilding(int64_t id) { InvalidateAdminACL(id); }

// An invalidation that arrives while a record is being built wins.
TEST_P(Access, InvalidationDuringBuildWins) {
  int64_t site = Admin("site", 1, {"site_admin"});
  SetACLBuiltHookForTest(InvalidateWhileBuilding);
  // This call builds the record, and the hook invalidates it before it is kept. The caller still
  // gets the answer from the built record.
  EXPECT_TRUE(Can(site, "stats.view"));
  // The hook is removed before the next check, so that the rebuild is an ordinary one and later
  // tests are not affected.
  SetACLBuiltHookForTest(nullptr);
  // Deletes the role without invalidating, on purpose: a kept record would still grant stats.view,
  // so the refusal below proves that a new one was built.
  ASSERT_FALSE(db->Exec("DELETE FROM lm_admin_roles WHERE admin_id = ?", {site}));
  EXPECT_FALSE(Can(site, "stats.view")) << "the record built before the invalidation was not kept";
}

}  // namespace
}  // namespace lm
