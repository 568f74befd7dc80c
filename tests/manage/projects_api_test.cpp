// Projects over the running server: creation, the settings save and list,
// the projects page with its tabs, and cover uploads.
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/strings.h"
#include "manage/content_support.h"

namespace lm::test {
namespace {

// Drives the projects API, the projects page and the cover upload through requests to a running
// site, then compares the replies with the three places where state ends up: the project folder,
// the row in lm_projects and the files under cache. Create and Save wrap the two main requests,
// ProjectRow reads the stored row back, and Scoped makes administrators with limited permissions
// and membership. Creating makes a folder and a row, saving writes the row and a settings file,
// and an update reaches the public page after a reindex. The last test follows that whole path.
class Projects : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    if (!site) return;
    root = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  }
  // Takes raw text where Save takes a JSON value, so that broken bodies can be sent.
  HttpReply Create(const CookieJar& jar, const std::string& body) {
    return Call(port(), jar, "POST", "/api/admin/projects/create", body);
  }
  HttpReply Save(const CookieJar& jar, const Json& body) { return Call(port(), jar, "POST", "/api/admin/projects", body.dump()); }
  Row ProjectRow(const std::string& slug) {
    auto row = site->db()->GetRowPrepared("SELECT * FROM lm_projects WHERE slug = ?", {slug});
    EXPECT_TRUE(row.ok() && row.value) << slug;
    // A missing row has already failed the expectation above. The empty row keeps later field
    // checks from dereferencing nothing.
    return row.ok() && row.value ? *row.value : Row{};
  }
  // An administrator with these permissions, member of the given projects.
  CookieJar Scoped(const std::string& name, const std::vector<std::string>& perms, const std::vector<int64_t>& projects) {
    // The role is named after the administrator, so a test needs a different name for each one it
    // makes. An empty project list leaves the administrator bound to no project.
    site->CreateRole(name + "_role", perms);
    int64_t id = site->CreateAdmin(name, "Scoped-Pw-123", {name + "_role"});
    for (int64_t p : projects) site->AddMember(id, p);
    return SignedIn(port(), name, "Scoped-Pw-123");
  }
  CookieJar root;
};

TEST_P(Projects, CreateWritesTheFolderBriefAndRow) {
  EXPECT_EQ(Call(port(), CookieJar(), "POST", "/api/admin/projects/create", "{}").status, 401);
  EXPECT_EQ(BodyJSON(Call(port(), root, "GET", "/api/admin/projects/create"))["message"], "POST only");
  // Slug and alias are trimmed, but the slug keeps its capital letter. The brief is written
  // because init_project_md defaults to true, and db_row is true because the row is new.
  HttpReply made = Create(root, R"({"slug":" Tools.next ","alias":" Next Tools "})");
  ASSERT_EQ(made.status, 200) << made.body;
  Json d = BodyJSON(made);
  EXPECT_EQ(d["message"], "created");
  EXPECT_EQ(d["data"], (Json{{"slug", "Tools.next"}, {"alias", "Next Tools"}, {"init_project_md", true}, {"db_row", true}}));
  // The alias supplies both the title in the front matter and the heading.
  EXPECT_EQ(site->dir().Read("docbase_en/Tools.next/project.md"),
            "---\ntitle: Next Tools\ntype: project\n---\n\n# Next Tools\n\nProject changelog home. Add dated update files "
            "as `YYYY-MM-DD-slug.md`.\n");
  Row row = ProjectRow("Tools.next");
  EXPECT_EQ(ToString(row, "alias"), "Next Tools");
  EXPECT_EQ(ToString(row, "index_status"), "idle");
  EXPECT_EQ(ToString(row, "badge_position"), "top-left");
  EXPECT_EQ(ToInt64(row, "visible"), 1);
  // A new project starts at 0, while a save that leaves the order out stores 100.
  EXPECT_EQ(ToInt64(row, "sort_order"), 0);
  EXPECT_GT(ToInt64(row, "created_at"), 0);
  // Creating writes no settings file; that file first appears with a save.
  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/projects/Tools.next.json")));
  EXPECT_TRUE(Logged(*site, "project_create:Tools.next"));

  // A blank alias falls back to the slug. Turning the brief off still makes the folder.
  Json bare = BodyJSON(Create(root, R"({"slug":"bare","alias":"  ","init_project_md":false})"))["data"];
  EXPECT_EQ(bare["alias"], "bare");
  EXPECT_EQ(bare["init_project_md"], false);
  EXPECT_TRUE(fs::IsDir(site->dir().Sub("docbase_en/bare")));
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/bare/project.md")));

  // A plain file where the project's folder would go has a refusal of its own, separate from that
  // for an existing folder.
  site->dir().Write("docbase_en/afile", "x");
  // The first row relies on the project created above. A slug with a bad value gives 422, but one
  // of the wrong type, such as 7, fails while the body is read and gives 400.
  struct Bad {
    std::string body;
    int status;
    std::string message;
  } bad[] = {
      {R"({"slug":"Tools.next"})", 409, "project directory already exists"},
      {R"({"slug":"afile"})", 409, "path exists as file"},
      {R"({"slug":".x"})", 422, "invalid slug"},
      {R"({"slug":"-x"})", 422, "invalid slug"},
      {R"({"slug":"a/b"})", 422, "invalid slug"},
      {"{\"slug\":\"" + std::string(65, 'a') + "\"}", 422, "invalid slug"},
      {"{nope", 400, "invalid json"},
      {R"({"slug":7})", 400, "invalid json"},
  };
  for (const auto& c : bad) {
    HttpReply r = Create(root, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.body;
  }
}

TEST_P(Projects, CreateRefusesNamesThatOthersAnswerAndAliasesOfManyLines) {
  // The site's own routes would shadow the project's page.
  for (const char* slug : {"admin", "api", "cache", "static", "language", "install", "search", "template", "stats",
                           "about", "robots.txt", "Admin", "SEARCH"}) {
    HttpReply r = Create(root, Json{{"slug", slug}}.dump());
    EXPECT_EQ(r.status, 422) << slug;
    EXPECT_EQ(BodyJSON(r)["message"], "slug is taken by a site address") << slug;
    // The refusal has to come before the folder is made, or a rejected name would leave an empty
    // project on disk.
    EXPECT_FALSE(fs::Exists(site->dir().Sub(std::string("docbase_en/") + slug))) << slug;
  }
  // Names are compared whole, so one that merely begins with "admin" is free.
  EXPECT_EQ(Create(root, R"({"slug":"administration"})").status, 200);
  // A line break would add keys of its own to the starter brief.
  for (const char* alias : {"Nice\ntype: update\nvisible: false", "Tab\there", "CR\rhere", "Line\u2028break"}) {
    HttpReply r = Create(root, Json{{"slug", "multi"}, {"alias", alias}}.dump());
    EXPECT_EQ(r.status, 400) << alias;
    EXPECT_EQ(BodyJSON(r)["message"], "alias must be one line of text") << alias;
  }
  // The attempts above must leave neither folder nor row. A leftover folder would turn the valid
  // creation below into a 409.
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/multi")));
  EXPECT_FALSE(site->db()->GetOnePrepared("SELECT id FROM lm_projects WHERE slug = 'multi'").value);
  ASSERT_EQ(Create(root, R"({"slug":"multi","alias":"One line: fine"})").status, 200);
  // The colon inside the alias is written as it stands, without quotes, and the type key still
  // follows on its own line.
  EXPECT_NE(site->dir().Read("docbase_en/multi/project.md").find("title: One line: fine\ntype: project\n"),
            std::string::npos);
  // A custom site page answers "/" + its stem, in any letter case.
  ASSERT_EQ(Call(port(), root, "POST", "/api/admin/site-pages",
                 R"({"action":"create_custom","custom_stem":"roadmap","custom_label":"Roadmap","content_lang":"en"})")
                .status,
            200);
  // The answer is 409 and not the 422 given for built-in addresses, because this name is taken by
  // a page that was itself created.
  for (const char* slug : {"roadmap", "Roadmap"}) {
    HttpReply r = Create(root, Json{{"slug", slug}}.dump());
    EXPECT_EQ(r.status, 409) << slug;
    EXPECT_EQ(BodyJSON(r)["message"], "slug is a custom page stem") << slug;
  }
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/roadmap")));
}

TEST_P(Projects, CreateRevivesAKnownRowAndBindsAProjectBoundCreator) {
  // This makes the row but no folder, as an existing folder would make the creation below fail.
  // The update then gives the row the look of a project whose files are gone.
  int64_t old = site->CreateProject("revived", "Old");
  ASSERT_FALSE(site->db()->Exec(
      "UPDATE lm_projects SET visible = 0, index_status = 'missing', sort_order = 7, badge = 'LTS' WHERE id = ?", {old}));
  Json d = BodyJSON(Create(root, R"({"slug":"revived","alias":"New name"})"))["data"];
  // False because the row was already there and was updated. Alias, visibility and index status
  // are set anew, while the order and the badge keep their earlier values.
  EXPECT_EQ(d["db_row"], false);
  Row row = ProjectRow("revived");
  EXPECT_EQ(ToString(row, "alias"), "New name");
  EXPECT_EQ(ToInt64(row, "visible"), 1);
  EXPECT_EQ(ToString(row, "index_status"), "idle");
  EXPECT_EQ(ToInt64(row, "sort_order"), 7);
  EXPECT_EQ(ToString(row, "badge"), "LTS");

  // Bound to no project yet: what it creates becomes its own at once.
  CookieJar maker = Scoped("maker", {"projects.create", "projects.view", "docbase.read", "docbase.write"}, {});
  ASSERT_EQ(Create(maker, R"({"slug":"mine"})").status, 200);
  // Sent with the same session, so the new membership takes effect without signing in again.
  HttpReply w = Call(port(), maker, "POST", "/api/admin/docbase/file",
                     R"({"project":"mine","path":"2026-01-02-first.md","content":"# First\n"})");
  EXPECT_EQ(w.status, 200) << w.body;
  Json list = BodyJSON(Call(port(), maker, "GET", "/api/admin/projects"))["data"]["projects"];
  // The revived project exists too, but this administrator is not a member of it and so does not
  // see it.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["slug"], "mine");
  // It does not gain a revived project it never had.
  int64_t theirs = site->CreateProject("theirs");
  ASSERT_FALSE(site->db()->Exec("UPDATE lm_projects SET index_status = 'missing' WHERE id = ?", {theirs}));
  // The creation itself succeeds, but the row existed before, so no membership comes with it.
  // Otherwise the right to create would be enough to gain a known project just by naming it.
  ASSERT_EQ(Create(maker, R"({"slug":"theirs"})").status, 200);
  EXPECT_EQ(BodyJSON(Call(port(), maker, "GET", "/api/admin/projects"))["data"]["projects"].size(), 1u);
  // Without the permission nothing is made.
  CookieJar viewer = Scoped("viewer", {"projects.view"}, {});
  EXPECT_EQ(Create(viewer, R"({"slug":"nope"})").status, 403);
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/nope")));
}

TEST_P(Projects, SaveStoresTheFileAndTheRow) {
  int64_t id = site->CreateProject("tools", "Tools");
  site->dir().Write("docbase_en/tools/project.md", "# Tools\n");
  // A well-formed slug without a row is reported as not found. The malformed and blank slugs below
  // are reported as invalid.
  EXPECT_EQ(BodyJSON(Save(root, {{"slug", "ghost"}}))["message"], "project not found (reindex first)");
  EXPECT_EQ(BodyJSON(Save(root, {{"slug", "a/b"}}))["message"], "invalid slug");
  EXPECT_EQ(BodyJSON(Save(root, {{"slug", " "}}))["message"], "invalid slug");
  EXPECT_EQ(BodyJSON(Call(port(), root, "PUT", "/api/admin/projects", "{}"))["message"], "GET, POST or DELETE only");

  // Only slug and alias: everything else takes its default.
  HttpReply r = Save(root, {{"slug", "tools"}, {"alias", "   "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(BodyJSON(r)["message"], "Saved.");
  EXPECT_EQ(BodyJSON(r)["data"], (Json{{"slug", "tools"}}));
  Row row = ProjectRow("tools");
  EXPECT_EQ(ToString(row, "alias"), "tools");
  EXPECT_EQ(ToString(row, "icon"), "bx bx-code-alt");
  EXPECT_EQ(ToString(row, "badge_position"), "top-left");
  EXPECT_EQ(ToInt64(row, "sort_order"), 100);
  EXPECT_EQ(ToInt64(row, "visible"), 1);
  EXPECT_EQ(ToInt64(row, "announcement_enabled"), 0);
  EXPECT_TRUE(Logged(*site, "project_save:tools"));
  // A save stores the settings twice, in the row and in this file. The names differ: the file's
  // "order" is the column sort_order.
  auto file = json::Parse(site->dir().Read("cache/projects/tools.json"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value["slug"], "tools");
  EXPECT_EQ(file.value["order"], 100);

  Json demos = Json::array();
  // Twelve links are sent, and the checks below expect the first ten to be kept.
  for (int i = 0; i < 12; ++i) demos.push_back("https://demo" + std::to_string(i) + ".example.com");
  Json full = {{"slug", "tools"},       {"alias", "Tool Box"},        {"summary", " Sharp "},
               {"icon", "bx%20bx-star"}, {"cover", " ./img/c.png "},   {"website", "example.com/x"},
               {"demos", demos},         {"badge", " New "},           {"badge_color", "Green"},
               {"badge_position", "BR"}, {"announcement", " Moved! "}, {"announcement_enabled", true},
               {"order", 1},             {"visible", false}};
  ASSERT_EQ(Save(root, full).status, 200);
  row = ProjectRow("tools");
  EXPECT_EQ(ToString(row, "alias"), "Tool Box");
  EXPECT_EQ(ToString(row, "summary"), "Sharp");
  EXPECT_EQ(ToString(row, "icon"), "bx bx-star");
  EXPECT_EQ(ToString(row, "cover"), "img/c.png");
  EXPECT_EQ(ToString(row, "website"), "https://example.com/x");
  // The column holds the links separated by line feeds. The file has them as a list under "demos"
  // and repeats the first one under "demo".
  EXPECT_EQ(Split(ToString(row, "demo"), "\n").size(), 10u);
  EXPECT_EQ(ToString(row, "badge_color"), "Green");
  EXPECT_EQ(ToString(row, "badge_position"), "bottom-right");
  EXPECT_EQ(ToInt64(row, "announcement_enabled"), 1);
  EXPECT_EQ(ToInt64(row, "sort_order"), 1);
  EXPECT_EQ(ToInt64(row, "visible"), 0);
  file = json::Parse(site->dir().Read("cache/projects/tools.json"));
  EXPECT_EQ(file.value["demo"], "https://demo0.example.com");
  EXPECT_EQ(file.value["demos"].size(), 10u);

  // A demo list that holds nothing but blanks is refused, although an empty list is accepted
  // further down as a way to have no links.
  struct Bad {
    Json body;
    std::string message;
  } bad[] = {
      {{{"slug", "tools"}, {"website", "javascript:alert(1)"}}, "The website must be an http or https address."},
      {{{"slug", "tools"}, {"demos", Json::array({" "})}}, "None of the demo links is a valid http or https address."},
      {{{"slug", "tools"}, {"order", "seven"}}, "invalid json"},
  };
  for (const auto& c : bad) {
    HttpReply b = Save(root, c.body);
    EXPECT_EQ(b.status, 400) << c.body.dump();
    EXPECT_EQ(BodyJSON(b)["message"], c.message) << c.body.dump();
  }
  // A refused save changed nothing.
  EXPECT_EQ(ToString(ProjectRow("tools"), "alias"), "Tool Box");
  // A negative order falls back to 100, and a blank website clears the stored address where a
  // malformed one is refused.
  ASSERT_EQ(Save(root, {{"slug", "tools"}, {"order", -5}, {"website", "  "}, {"demos", Json::array()}}).status, 200);
  EXPECT_EQ(ToInt64(ProjectRow("tools"), "sort_order"), 100);
  EXPECT_EQ(ToString(ProjectRow("tools"), "website"), "");

  // The settings survive a reindex of the project.
  ASSERT_EQ(Save(root, {{"slug", "tools"}, {"badge", "Beta"}, {"badge_color", "red"}, {"order", 3}}).status, 200);
  // Indexing updates the same row, so it must leave the badge and the order as they were saved.
  ReindexAndWait(port(), root, "tools");
  row = ProjectRow("tools");
  EXPECT_EQ(ToString(row, "badge"), "Beta");
  EXPECT_EQ(ToInt64(row, "sort_order"), 3);
  (void)id;
}

TEST_P(Projects, ASaveWhoseLookupFailsIsUnavailableNotMissing) {
  site->CreateProject("tools", "Tools");
  // Renaming the table makes the lookup itself fail while the database stays reachable, which
  // differs from a lookup that finds no row.
  ASSERT_FALSE(site->db()->Exec("ALTER TABLE lm_projects RENAME TO lm_projects_away"));
  HttpReply r = Save(root, {{"slug", "tools"}, {"alias", "Renamed"}});
  // The table is put back before the checks, because ProjectRow below reads it.
  ASSERT_FALSE(site->db()->Exec("ALTER TABLE lm_projects_away RENAME TO lm_projects"));
  // The reply must not claim that the project is missing, since that is unknown. 503 with
  // Retry-After tells the caller to try again.
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Header("Retry-After"), "5");
  // The database's error text would carry the table name, so its absence shows that the text stays
  // out of the reply.
  EXPECT_EQ(r.body.find("lm_projects"), std::string::npos) << r.body;
  // A file written in spite of the failure would hold the new alias while the row still has the
  // old one.
  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/projects/tools.json")));
  EXPECT_EQ(ToString(ProjectRow("tools"), "alias"), "Tools");
  // With the table back the same save goes through.
  EXPECT_EQ(Save(root, {{"slug", "tools"}, {"alias", "Renamed"}}).status, 200);
}

TEST_P(Projects, ListAndPageShowOnlyReachableProjectsByTab) {
  int64_t a = site->CreateProject("alpha", "Alpha");
  int64_t b = site->CreateProject("beta");
  int64_t g = site->CreateProject("gone");
  // The status has blanks and a capital letter on purpose, as it is still recognised as missing.
  // The row says visible, yet the list has to report a missing project as hidden.
  ASSERT_FALSE(site->db()->Exec("UPDATE lm_projects SET index_status = ' Missing ', visible = 1 WHERE id = ?", {g}));
  // Two links on two lines give two demos, and the surplus blanks in the icon are collapsed.
  ASSERT_FALSE(site->db()->Exec("UPDATE lm_projects SET demo = ?, icon = ?, sort_order = 5 WHERE id = ?",
                                {"https://a.example\nhttps://b.example", "  bx   bx-rocket ", a}));
  // Values in the settings file win over the row, so beta is listed with this alias, hidden and at
  // position 7.
  site->dir().Write("cache/projects/beta.json", R"({"alias":"Beta Over","visible":false,"order":7})");

  Json list = BodyJSON(Call(port(), root, "GET", "/api/admin/projects"))["data"];
  EXPECT_EQ(list["badge_positions"], Json::array({"top-left", "top-right", "bottom-left", "bottom-right"}));
  EXPECT_EQ(list["badge_colors"]["green"], "#16a34a");
  ASSERT_EQ(list["projects"].size(), 3u);
  // Keyed by slug, so that the checks below do not depend on the order of the list.
  std::map<std::string, Json> by;
  for (const Json& p : list["projects"]) by[p["slug"]] = p;
  EXPECT_EQ(by["alpha"]["icon"], "bx bx-rocket");
  EXPECT_EQ(by["alpha"]["demo"], "https://a.example");
  EXPECT_EQ(by["alpha"]["demos"].size(), 2u);
  EXPECT_EQ(by["alpha"]["demos_json"], "[\"https://a.example\",\"https://b.example\"]");
  EXPECT_EQ(by["beta"]["alias"], "Beta Over");
  EXPECT_EQ(by["beta"]["visible"], false);
  EXPECT_EQ(by["beta"]["sort_order"], 7);
  EXPECT_EQ(by["gone"]["is_missing"], true);
  EXPECT_EQ(by["gone"]["visible"], false);
  EXPECT_EQ(by["gone"]["has_cover"], false);
  EXPECT_EQ(by["gone"]["cover_url"], "");
  EXPECT_EQ(by["gone"]["url"], "/gone/");

  // The tabs answer to several names in any letter case, and an unknown name shows all. Beta
  // counts as normal although it is hidden, because that split looks at the index status, which
  // gives 2 + 1 = 3.
  struct Tab {
    std::string query;
    std::string tab;
    size_t count;
  } tabs[] = {{"", "all", 3}, {"?tab=OK", "normal", 2}, {"?tab=Active", "normal", 2}, {"?tab=orphan", "missing", 1},
              {"?tab=LOST", "missing", 1}, {"?tab=whatever", "all", 3}};
  for (const auto& t : tabs) {
    HttpReply page = Call(port(), root, "GET", "/admin/projects" + t.query);
    ASSERT_EQ(page.status, 200) << t.query;
    Json cfg = ScriptJSON(page.body, "lm-projects-config");
    EXPECT_EQ(cfg["tab"], t.tab) << t.query;
    EXPECT_EQ(ScriptJSON(page.body, "lm-projects-data").size(), t.count) << t.query;
  }
  HttpReply page = Call(port(), root, "GET", "/admin/projects?tab=missing");
  EXPECT_NE(page.body.find("data-count=\"missing\">1<"), std::string::npos);
  // The counters cover all tabs whichever one is open: one row is listed here, but the total stays
  // 3.
  EXPECT_NE(page.body.find("data-count=\"all\">3<"), std::string::npos);
  Json rows = ScriptJSON(page.body, "lm-projects-data");
  EXPECT_EQ(rows[0]["status_label"], "Missing");
  EXPECT_EQ(rows[0]["badge_position_label"], "Top left");

  // A project-bound administrator sees and counts only its own.
  CookieJar scoped = Scoped("scoped", {"projects.view", "projects.edit"}, {b});
  Json mine = BodyJSON(Call(port(), scoped, "GET", "/api/admin/projects"))["data"]["projects"];
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["slug"], "beta");
  HttpReply theirs = Call(port(), scoped, "GET", "/admin/projects");
  EXPECT_NE(theirs.body.find("data-count=\"all\">1<"), std::string::npos);
  EXPECT_EQ(Save(scoped, {{"slug", "alpha"}, {"alias", "Taken"}}).status, 403);
  // The refusal has to come before either copy is written, so both the row and the settings file
  // are checked.
  EXPECT_EQ(ToString(ProjectRow("alpha"), "alias"), "Alpha");
  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/projects/alpha.json")));
  EXPECT_EQ(Save(scoped, {{"slug", "beta"}, {"alias", "Mine"}}).status, 200);
  CookieJar none = Scoped("none", {"dashboard.view"}, {});
  EXPECT_EQ(Call(port(), none, "GET", "/api/admin/projects").status, 403);
  EXPECT_EQ(Call(port(), none, "GET", "/admin/projects").status, 403);
}

TEST_P(Projects, CoverUploads) {
  site->CreateProject("tools");
  site->CreateProject("toolset");
  // The first two files belong to the project under other extensions and have to go. The other two
  // test the matching: "toolset.png" begins with the same letters, and "tools.next.png" even
  // begins with "tools." but belongs to a different slug.
  site->dir().Write("cache/covers/tools.png", "old png");
  site->dir().Write("cache/covers/tools.webp", "old webp");
  site->dir().Write("cache/covers/tools.next.png", "other project");
  site->dir().Write("cache/covers/toolset.png", "other project");
  auto up = [&](const CookieJar& jar, const std::string& slug, const std::string& name, const std::string& data,
                const std::string& old = "") {
    return PostMultipart(port(), jar, "/api/admin/project-cover-upload",
                         {{"slug", slug}, {"old_cover", old}, {"cover", data, name}});
  };
  // The extension is taken from the file name in lower case, so PNG data named "photo.JPG" is
  // stored unchanged as tools.jpg. The previous cover is recognised in spite of the "?v=3" after
  // its name.
  HttpReply r = up(root, "tools", "photo.JPG", TinyPNG(), "/cache/covers/tools.png?v=3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(BodyJSON(r)["data"], (Json{{"cover", "/cache/covers/tools.jpg"},
                                       {"url", "/cache/covers/tools.jpg"},
                                       {"replaced", true},
                                       {"old_removed", true}}));
  EXPECT_EQ(site->dir().Read("cache/covers/tools.jpg"), TinyPNG());
  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/covers/tools.png")));
  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/covers/tools.webp")));
  EXPECT_TRUE(fs::Exists(site->dir().Sub("cache/covers/tools.next.png")));
  EXPECT_TRUE(fs::Exists(site->dir().Sub("cache/covers/toolset.png")));
  // Served at its public address; the project's settings are untouched.
  HttpReply served = Get(port(), "/cache/covers/tools.jpg");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, TinyPNG());
  // The upload stores the file and nothing else; the cover setting remains empty until a save
  // names it.
  EXPECT_EQ(ToString(ProjectRow("tools"), "cover"), "");
  // Another project's file named as the previous cover stays.
  ASSERT_EQ(up(root, "tools", "x.png", TinyPNG(), "/cache/covers/toolset.png").status, 200);
  EXPECT_TRUE(fs::Exists(site->dir().Sub("cache/covers/toolset.png")));
  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/covers/tools.jpg")));

  // The name and the content are checked separately: "a.svg" fails by its extension, and plain
  // text named "a.png" fails by its data. The last row pads the picture to 3145729 bytes in all,
  // one more than 3 * 1024 * 1024.
  struct Bad {
    std::string slug, name, data;
    int status;
    std::string message;
  } bad[] = {
      {".hidden", "a.png", TinyPNG(), 400, "invalid project slug"},
      {"a/b", "a.png", TinyPNG(), 400, "invalid project slug"},
      {"tools", "a.svg", "<svg/>", 400, "only PNG, JPG, GIF, WebP allowed"},
      {"tools", "a.png", "just some text", 400, "only image files allowed"},
      {"tools", "a.png", "", 400, "uploaded file is empty"},
      {"tools", "a.png", TinyPNG(3145729 - TinyPNG().size()), 400, "image too large (max 3MB)"},
  };
  for (const auto& c : bad) {
    HttpReply b = up(root, c.slug, c.name, c.data);
    EXPECT_EQ(b.status, c.status) << c.name;
    EXPECT_EQ(BodyJSON(b)["message"], c.message) << c.name;
  }
  // Exactly 3145728 bytes is still accepted.
  EXPECT_EQ(up(root, "tools", "exact.png", TinyPNG(3145728 - TinyPNG().size())).status, 200);
  // A form without the file part gets a different message from one with an empty file.
  HttpReply none = PostMultipart(port(), root, "/api/admin/project-cover-upload", {{"slug", "tools"}});
  EXPECT_EQ(BodyJSON(none)["message"], "please select a cover image");
  // The role may edit projects, but the administrator is a member of none, so the upload is
  // refused.
  CookieJar other = Scoped("other", {"projects.view", "projects.edit"}, {});
  EXPECT_EQ(up(other, "tools", "y.png", TinyPNG()).status, 403);
  // The cover stored by the exact-size upload must outlast the refused one.
  EXPECT_TRUE(fs::Exists(site->dir().Sub("cache/covers/tools.png")));
}

// The editor's road: a new project, an update written in the file manager,
// a reindex, and the update on the public project page.
TEST_P(Projects, CreateWriteReindexPublish) {
  ASSERT_EQ(Create(root, R"({"slug":"rocket","alias":"Rocket"})").status, 200);
  // Inside the raw string the \n pairs are JSON escapes, so the server reads them as real line
  // breaks and finds the front matter.
  HttpReply w = Call(port(), root, "POST", "/api/admin/docbase/file",
                     R"({"project":"rocket","path":"2026-05-01-liftoff.md","content":"---\ntitle: Liftoff\n---\n\nWe flew.\n"})");
  ASSERT_EQ(w.status, 200) << w.body;
  // The written file does not become an entry until the project is indexed, so the page is asked
  // for after the run is done.
  Json p = ReindexAndWait(port(), root, "rocket");
  EXPECT_EQ(p["data"]["status"], "done") << p.dump();
  HttpReply page = Get(port(), "/rocket");
  ASSERT_EQ(page.status, 200);
  // The capital letter matters: the address contains "liftoff" in lower case, so a match here
  // comes from the title in the front matter.
  EXPECT_NE(page.body.find("Liftoff"), std::string::npos);
  EXPECT_NE(page.body.find("/rocket/2026-05-01-liftoff.md"), std::string::npos);
  HttpReply entry = Get(port(), "/rocket/2026-05-01-liftoff.md");
  EXPECT_EQ(entry.status, 200);
  EXPECT_NE(entry.body.find("We flew."), std::string::npos);
}

LM_SITE_SUITE(Projects);

}  // namespace
}  // namespace lm::test
