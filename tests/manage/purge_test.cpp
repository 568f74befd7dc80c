// The purge of a missing project over the running server: what it refuses,
// what it removes (rows, statistics, settings file, covers) and what stays.
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "manage/content_support.h"

namespace lm::test {
namespace {

// Sets up a site with two indexed projects, "gone" and "gonelike", hangs comments, reactions, page
// views, a settings file and covers on the first, and then sends purge requests over HTTP. SetUp
// leaves both folders in place, so a test that wants a purge to succeed calls LoseFolder first,
// which deletes the folder and reindexes until the row reads missing. Results are judged twice: by
// the counts in the reply and by direct queries and file checks. The ids and the entry path stored
// by SetUp link the seeded rows to those later checks.
int64_t Count(const DatabasePtr& db, const std::string& sql, const Args& args = {}) {
  auto v = db->GetOnePrepared(sql, args);
  // A failed query or a missing row gives -1, so an expectation of 0 rows cannot pass because the
  // statement itself broke.
  return v.ok() && v.value ? ToInt64(*v.value) : -1;
}

class Purge : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    // Everything below dereferences site, so setup stops here when the base class has not provided
    // one.
    if (!site) return;
    root = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
    // Two projects indexed from their folders, then "gone" loses its folder.
    site->dir().Write("docbase_en/gone/project.md", "# Gone\n");
    // With project.md these two updates make three entries for the project, the number the purge
    // reports later.
    site->dir().Write("docbase_en/gone/2026-01-05-one.md", "# One\n\nFirst.\n");
    site->dir().Write("docbase_en/gone/2026-01-06-two.md", "# Two\n\nSecond.\n");
    // The slug starts with "gone", so a deletion that matched by prefix instead of the exact slug
    // would take this project's rows and cover too.
    site->dir().Write("docbase_en/gonelike/project.md", "# Similar name\n");
    site->dir().Write("docbase_en/gonelike/2026-01-07-x.md", "# X\n");
    // The project and entry rows queried next exist only after the indexer has processed the
    // folders.
    Reindex();
    auto gone_id = site->db()->GetOnePrepared("SELECT id FROM lm_projects WHERE slug = 'gone'");
    ASSERT_TRUE(gone_id.ok() && gone_id.value);
    gone = ToInt64(*gone_id.value);
    auto other_id = site->db()->GetOnePrepared("SELECT id FROM lm_projects WHERE slug = 'gonelike'");
    other = ToInt64(*other_id.value);
    const DatabasePtr& db = site->db();
    // The type filter leaves out the project.md entry, hence two rows and not three. Ordering by
    // id keeps the choice of e1 and e2 stable.
    auto entries = db->GetAllPrepared("SELECT id, url_path FROM lm_entries WHERE project_id = ? AND entry_type = 'update' "
                                      "ORDER BY id",
                                      {gone});
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries.value.size(), 2u);
    int64_t e1 = ToInt64(entries.value[0], "id"), e2 = ToInt64(entries.value[1], "id");
    // The column holds the path without its leading slash, while the page statistics below are
    // keyed with one.
    entry_path = "/" + ToString(entries.value[0], "url_path");
    int64_t now = timeutil::NowUnix();
    // One approved and one pending comment, on different entries: the purge must count 2, so a
    // deletion limited to published comments would show.
    for (auto [e, status] : {std::pair{e1, "approved"}, std::pair{e2, "pending"}})
      ASSERT_FALSE(db->Exec("INSERT INTO lm_comments (entry_id, nickname, content, status, ip_hash, created_at, updated_at) "
                            "VALUES (?, 'n', 'c', ?, 'abcdef0123456789', ?, ?)",
                            {e, status, now, now}));
    // The visitor keys v0, v1 and v2 make these three separate reactions to the same entry.
    for (int i = 0; i < 3; ++i)
      ASSERT_FALSE(db->Exec("INSERT INTO lm_reactions (entry_id, kind, visitor_key, created_at) VALUES (?, 'like', ?, ?)",
                            {e1, "v" + std::to_string(i), now}));
    // Page views of the project page and an entry, and of the other project.
    for (const std::string& p : {std::string("/gone"), entry_path, std::string("/gonelike")})
      ASSERT_FALSE(db->Exec("INSERT INTO lm_page_stats (url_path, page_kind, view_count, updated_at) VALUES (?, 'entry', 5, 0)",
                            {p}));
    site->dir().Write("cache/projects/gone.json", R"({"alias":"Gone"})");
    // Only the png is recorded in the project row further down. The webp has no reference there,
    // so its removal shows that the purge goes beyond the recorded cover.
    site->dir().Write("cache/covers/gone.png", "cover");
    site->dir().Write("cache/covers/gone.webp", "cover");
    site->dir().Write("cache/covers/gonelike.png", "cover");
    ASSERT_FALSE(db->Exec("UPDATE lm_projects SET cover = '/cache/covers/gone.png' WHERE id = ?", {gone}));
  }
  void Reindex() { ReindexAndWait(port(), root, "all"); }
  // The order matters: the folder must be gone before the reindex, because that run is what sets
  // the status to missing. The entry rows survive it, which leaves the purge something to delete.
  void LoseFolder() {
    ASSERT_FALSE(fs::RemoveAll(site->dir().Sub("docbase_en/gone")));
    Reindex();
    auto st = site->db()->GetOnePrepared("SELECT index_status FROM lm_projects WHERE id = ?", {gone});
    ASSERT_EQ(ToString(*st.value), "missing");
  }
  // The slug is put into the query string as it is, so callers must pass it already
  // percent-encoded.
  HttpReply Del(const CookieJar& jar, const std::string& slug) {
    return Call(port(), jar, "DELETE", "/api/admin/projects?slug=" + slug);
  }
  CookieJar root;
  int64_t gone = 0, other = 0;
  std::string entry_path;
};

TEST_P(Purge, RefusesWhatIsNotAMissingProject) {
  // The cases run from malformed slugs (400) through an unknown one (404) to a project that exists
  // but is not missing (409). "caf%C3%A9" decodes to a name with a non-ASCII letter.
  struct Case {
    std::string slug;
    int status;
    std::string message;
  } cases[] = {
      {"-gone", 400, "invalid slug"},
      {std::string(65, 'a'), 400, "invalid slug"},
      {"caf%C3%A9", 400, "invalid slug"},
      {"", 400, "invalid slug"},
      {"ghost", 404, "project not found"},
      {"gone", 409, "Only a missing project (its folder is gone and the index marked it missing) can be purged."},
  };
  for (const auto& c : cases) {
    HttpReply r = Del(root, c.slug);
    EXPECT_EQ(r.status, c.status) << c.slug;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.slug;
  }
  // Marked missing while its folder is back.
  ASSERT_FALSE(site->db()->Exec("UPDATE lm_projects SET index_status = 'missing' WHERE id = ?", {gone}));
  // The status alone does not permit a purge: the folder is looked up again at request time, and
  // here it was never removed.
  HttpReply back = Del(root, "gone");
  EXPECT_EQ(back.status, 409);
  EXPECT_EQ(BodyJSON(back)["message"], "The project's folder exists again; reindex it instead of purging.");
  // The project page and its two updates are still there, so the refusals above deleted nothing.
  EXPECT_EQ(Count(site->db(), "SELECT COUNT(*) FROM lm_entries WHERE project_id = ?", {gone}), 3);
  EXPECT_TRUE(fs::Exists(site->dir().Sub("cache/projects/gone.json")));
}

TEST_P(Purge, RemovesEverythingOfTheProjectAndNothingElse) {
  LoseFolder();
  // A project-bound administrator of the project, and one of another.
  site->CreateRole("purger", {"projects.view", "projects.purge"});
  // Both accounts hold the same purge permission and differ only in project membership, so the 403
  // below can only come from the project scope.
  int64_t m = site->CreateAdmin("member", "Member-Pw-123", {"purger"});
  site->AddMember(m, gone);
  int64_t o = site->CreateAdmin("outsider", "Outsider-Pw-123", {"purger"});
  site->AddMember(o, other);
  CookieJar member = SignedIn(port(), "member", "Member-Pw-123");
  CookieJar outsider = SignedIn(port(), "outsider", "Outsider-Pw-123");
  EXPECT_EQ(BodyJSON(Call(port(), member, "GET", "/api/admin/projects"))["data"]["projects"].size(), 1u);

  HttpReply refused = Del(outsider, "gone");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Count(site->db(), "SELECT COUNT(*) FROM lm_projects WHERE id = ?", {gone}), 1);

  // The POST form of the purge. The padded, upper-case action and the padded slug must be trimmed
  // and matched without regard to case.
  HttpReply r = Call(port(), member, "POST", "/api/admin/projects", R"({"action":"  PURGE ","slug":" gone "})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json d = BodyJSON(r);
  EXPECT_EQ(d["message"], "Project purged.");
  EXPECT_EQ(d["data"]["slug"], "gone");
  EXPECT_EQ(d["data"]["entries"], 3);
  EXPECT_EQ(d["data"]["comments"], 2);
  EXPECT_EQ(d["data"]["reactions"], 3);
  // The views of "/gone" and of the first entry; the "/gonelike" row is not counted.
  EXPECT_EQ(d["data"]["page_stats"], 2);
  // Only a lower bound, since the number of job rows depends on how the reindex runs record
  // themselves.
  EXPECT_GE(d["data"]["index_jobs"].get<int64_t>(), 1);
  // The pruned entries lost their full-text rows already.
  EXPECT_EQ(d["data"]["fts"], 0);
  EXPECT_TRUE(Logged(*site, "project_purge:gone"));

  const DatabasePtr& db = site->db();
  // Each string completes the "lm_" table prefix and binds the project id to its placeholder.
  for (const std::string table : {"projects WHERE id = ?", "entries WHERE project_id = ?",
                                   "project_members WHERE project_id = ?", "traffic_daily WHERE project_id = ?"})
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM lm_" + table, {gone}), 0) << table;
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM lm_index_jobs WHERE project_slug = 'gone'"), 0);
  // No filter is needed here or for the reactions, as SetUp attached both solely to entries of the
  // purged project.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM lm_comments"), 0);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM lm_reactions"), 0);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM lm_page_stats WHERE url_path = ? OR url_path = '/gone'", {entry_path}), 0);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM lm_page_stats WHERE url_path = '/gonelike'"), 1);
  EXPECT_GT(Count(db, "SELECT COUNT(*) FROM lm_entries WHERE project_id = ?", {other}), 0);
  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/projects/gone.json")));
  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/covers/gone.png")));
  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/covers/gone.webp")));
  EXPECT_TRUE(fs::Exists(site->dir().Sub("cache/covers/gonelike.png")));
  // The member lost the project from its scope without signing in again.
  EXPECT_EQ(BodyJSON(Call(port(), member, "GET", "/api/admin/projects"))["data"]["projects"].size(), 0u);
  // With the row deleted the slug is unknown, so a repeated purge answers 404 and not 409.
  EXPECT_EQ(Del(root, "gone").status, 404);
}

TEST_P(Purge, RunsAgainAfterAFailedStep) {
  LoseFolder();
  // A missing table stops the last step: the project stays listed as
  // missing, and once the table is back the purge completes.
  const DatabasePtr& db = site->db();
  // Renaming the table makes statements on it fail while keeping its rows for the second attempt.
  ASSERT_FALSE(db->Exec("ALTER TABLE lm_index_jobs RENAME TO lm_index_jobs_away"));
  HttpReply failed = Del(root, "gone");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(BodyJSON(failed)["message"], "database error");
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM lm_projects WHERE id = ?", {gone}), 1);
  // The entries are still complete and the settings file still exists, so a failure in the
  // database work leaves neither half deleted.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM lm_entries WHERE project_id = ?", {gone}), 3);
  EXPECT_TRUE(fs::Exists(site->dir().Sub("cache/projects/gone.json")));
  Json missing = BodyJSON(Call(port(), root, "GET", "/api/admin/projects"))["data"]["projects"];
  bool listed = false;
  for (const Json& p : missing) listed |= p["slug"] == "gone" && p["is_missing"] == true;
  EXPECT_TRUE(listed);
  ASSERT_FALSE(db->Exec("ALTER TABLE lm_index_jobs_away RENAME TO lm_index_jobs"));
  HttpReply done = Del(root, "gone");
  ASSERT_EQ(done.status, 200) << done.body;
  // The full count again: the failed attempt had not used up any entries.
  EXPECT_EQ(BodyJSON(done)["data"]["entries"], 3);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM lm_projects WHERE id = ?", {gone}), 0);
}

LM_SITE_SUITE(Purge);

}  // namespace
}  // namespace lm::test
