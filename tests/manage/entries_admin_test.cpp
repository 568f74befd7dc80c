// Entries administration over the running server: the list with its
// limits, order and scope, the page, and badges that survive reindexing.
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/strings.h"
#include "manage/content_support.h"

namespace lm::test {
namespace {

// Sends requests to a running site to test the entries list, the admin page and the saving of
// badges, and reads the database where a reply does not show enough. SetUp signs in the main
// administrator and creates two projects, so that limits by membership can be tested against both.
// The list test puts rows straight into the table through Entry, without files or indexing. The
// badge test writes real files and reindexes instead, because it has to show that a later reindex
// keeps what was saved.
class Entries : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    // The base class may leave no site, and the lines below dereference it.
    if (!site) return;
    root = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
    alpha = site->CreateProject("alpha", "Alpha");
    beta = site->CreateProject("beta", "Beta");
  }
  // The date is a number such as 20260201 for 2026-02-01. A row with status 0 does not show up in
  // the list.
  int64_t Entry(int64_t project, const std::string& slug, const std::string& rel, const std::string& title, int64_t date,
                int status = 1) {
    auto id = site->db()->InsertPrepared(
        "INSERT INTO lm_entries (project_id, rel_path, url_path, title, summary, tags, categories, entry_type, entry_date, "
        "status, created_at, updated_at) VALUES (?, ?, ?, ?, '', '', '', 'update', ?, ?, 0, 0)",
        {project, rel, slug + "/" + rel, title, date, status});
    EXPECT_TRUE(id.ok()) << id.err.message();
    return id.value;
  }
  Json List(const CookieJar& jar, const std::string& query = "") {
    return BodyJSON(Call(port(), jar, "GET", "/api/admin/entries" + query));
  }
  CookieJar root;
  int64_t alpha = 0, beta = 0;
};

TEST_P(Entries, ListLimitsOrderAndScope) {
  // Enough rows to go past the default limit of 100.
  for (int i = 0; i < 120; ++i) Entry(alpha, "alpha", "2026-02-01-e" + std::to_string(i) + ".md", "E", 20260201);
  int64_t older = Entry(alpha, "alpha", "2025-01-01-v1.md", "Release v1.9.0", 20250101);
  int64_t newer = Entry(alpha, "alpha", "2025-01-01-v2.md", "Release v1.10.0", 20250101);
  Entry(alpha, "alpha", "2025-01-01-gone.md", "Gone", 20250101, 0);
  int64_t b1 = Entry(beta, "beta", "2026-03-01-b.md", "Beta news", 20260301);

  // The list can reach 120 + 2 + 1 = 123 rows, as the one with status 0 is left out. Text, zero
  // and negative limits fall back to 100, while 500 and 100000 simply return all there is.
  struct Limit {
    std::string query;
    size_t want;
  } limits[] = {{"", 100}, {"?limit=abc", 100}, {"?limit=0", 100}, {"?limit=-3", 100}, {"?limit=500", 123},
                {"?limit=100000", 123}, {"?limit=2", 2}};
  for (const auto& l : limits) EXPECT_EQ(List(root, l.query)["data"]["entries"].size(), l.want) << l.query;
  Json all = List(root, "?limit=500")["data"];
  EXPECT_EQ(all["badge_colors"]["blue"], "#2563eb");
  EXPECT_EQ(all["entries"][0]["id"], b1);
  EXPECT_EQ(all["entries"][0]["url"], "/beta/2026-03-01-b.md");
  EXPECT_EQ(all["entries"][0]["entry_date_display"], "2026-03-01");
  EXPECT_EQ(all["entries"][0]["project_alias"], "Beta");
  // One day: the higher version first, whatever the ids say.
  Json tail = List(root, "?project=alpha&limit=500")["data"]["entries"];
  ASSERT_EQ(tail.size(), 122u);
  // Versions are compared by number, so 1.10.0 comes before 1.9.0. Compared as text they would
  // stand the other way round, because "9" sorts after "1". Both have the oldest date and so fill
  // the last two places, after the 120 others.
  EXPECT_EQ(tail[120]["id"], newer);
  EXPECT_EQ(tail[121]["id"], older);

  site->CreateRole("viewer", {"entries.view"});
  int64_t v = site->CreateAdmin("viewer", "Viewer-Pw-123", {"viewer"});
  // Membership in beta cuts the list from 123 rows to one.
  site->AddMember(v, beta);
  CookieJar viewer = SignedIn(port(), "viewer", "Viewer-Pw-123");
  Json mine = List(viewer, "?limit=500")["data"]["entries"];
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["project_slug"], "beta");
  // Naming a project outside one's membership is refused, not answered with an empty list. The
  // page below refuses in the same way, but in plain text.
  EXPECT_EQ(Call(port(), viewer, "GET", "/api/admin/entries?project=alpha").status, 403);
  HttpReply page = Call(port(), viewer, "GET", "/admin/entries?project=alpha");
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, "Forbidden\n");
  HttpReply own = Call(port(), viewer, "GET", "/admin/entries");
  ASSERT_EQ(own.status, 200);
  Json rows = ScriptJSON(own.body, "lm-entries-data");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["entry_type_label"], "Update");
  EXPECT_EQ(Call(port(), CookieJar(), "GET", "/api/admin/entries").status, 401);
  EXPECT_EQ(BodyJSON(Call(port(), root, "DELETE", "/api/admin/entries"))["message"], "GET or POST only");
  // The page asks for 200.
  EXPECT_EQ(ScriptJSON(Call(port(), root, "GET", "/admin/entries").body, "lm-entries-data").size(), 123u);
}

TEST_P(Entries, BadgesAreSavedAndSurviveReindexing) {
  site->dir().Write("docbase_en/alpha/project.md", "# Alpha\n");
  site->dir().Write("docbase_en/alpha/2026-04-01-launch.md", "# Launch\n\nIt shipped.\n");
  ReindexAndWait(port(), root, "alpha");
  auto found = site->db()->GetOnePrepared("SELECT id FROM lm_entries WHERE rel_path = '2026-04-01-launch.md'");
  ASSERT_TRUE(found.ok() && found.value);
  int64_t id = ToInt64(*found.value);

  // Takes the body as raw text, so that malformed JSON can be sent too.
  auto save = [&](const CookieJar& jar, const std::string& body) {
    return Call(port(), jar, "POST", "/api/admin/entries", body);
  };
  // Both values are trimmed. The colour is stored as typed, "Green", yet found in the palette
  // without regard to case, which gives #16a34a.
  HttpReply r = save(root, Json{{"id", id}, {"badge", " Hot "}, {"badge_color", " Green "}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  Json d = BodyJSON(r);
  EXPECT_EQ(d["message"], "Saved.");
  EXPECT_EQ(d["data"], (Json{{"id", id}, {"badge", "Hot"}, {"badge_color", "Green"}, {"badge_color_resolved", "#16a34a"}}));
  EXPECT_TRUE(Logged(*site, "entry_badge:" + std::to_string(id)));
  // An unknown colour name is accepted and resolves to the same value as blue.
  EXPECT_EQ(BodyJSON(save(root, Json{{"id", id}, {"badge", "X"}, {"badge_color", "zzz"}}.dump()))["data"]["badge_color_resolved"],
            "#2563eb");
  // Longer than the column: cut alike on both databases.
  Json cut = BodyJSON(save(root, Json{{"id", id}, {"badge", std::string(70, 'b')}, {"badge_color", "Green"}}.dump()))["data"];
  EXPECT_EQ(cut["badge"], std::string(64, 'b'));

  // An id of the wrong type fails while the body is read and so counts as invalid JSON. Zero is
  // read well and is refused as a value.
  struct Bad {
    std::string body;
    int status;
    std::string message;
  } bad[] = {{"{", 400, "invalid json"}, {R"({"id":0})", 400, "invalid id"}, {R"({"id":"x"})", 400, "invalid json"},
             {R"({"id":999999})", 404, "entry not found"}};
  for (const auto& c : bad) {
    HttpReply b = save(root, c.body);
    EXPECT_EQ(b.status, c.status) << c.body;
    EXPECT_EQ(BodyJSON(b)["message"], c.message) << c.body;
  }
  // Another project's administrator cannot.
  site->CreateRole("editor", {"entries.view", "entries.edit"});
  // The role includes entries.edit, so the 403 below comes from membership: the entry belongs to
  // alpha and this administrator to beta.
  int64_t e = site->CreateAdmin("editor", "Editor-Pw-123", {"editor"});
  site->AddMember(e, beta);
  EXPECT_EQ(save(SignedIn(port(), "editor", "Editor-Pw-123"), Json{{"id", id}, {"badge", "Mine"}}.dump()).status, 403);

  // The saves above left 64 letters as the badge, so a known value is set before the reindex.
  ASSERT_EQ(save(root, Json{{"id", id}, {"badge", "Hot"}, {"badge_color", "red"}}.dump()).status, 200);
  // The text changes, so the reindex has something to update in this entry.
  site->dir().Write("docbase_en/alpha/2026-04-01-launch.md", "# Launch\n\nIt shipped, again.\n");
  ReindexAndWait(port(), root, "alpha");
  // Looked up by the old id: the reindex has to update the row in place, as a deleted and
  // reinserted row would lose its badge.
  auto row = site->db()->GetRowPrepared("SELECT badge, badge_color, summary FROM lm_entries WHERE id = ?", {id});
  ASSERT_TRUE(row.ok() && row.value);
  EXPECT_EQ(ToString(*row.value, "badge"), "Hot");
  EXPECT_EQ(ToString(*row.value, "badge_color"), "red");
  // The cache file need not exist, but when it does the badge must not be in it.
  if (fs::Exists(site->dir().Sub("cache/projects/alpha.json"))) {
    EXPECT_FALSE(Contains(site->dir().Read("cache/projects/alpha.json"), "Hot"));
  }
  // The public project page shows it.
  HttpReply pub = Get(port(), "/alpha");
  ASSERT_EQ(pub.status, 200);
  EXPECT_NE(pub.body.find(">Hot</span>"), std::string::npos);
}

// Parameterised tests do not run until their suite is instantiated, so this line has to stay with
// the fixture.
LM_SITE_SUITE(Entries);

}  // namespace
}  // namespace lm::test
