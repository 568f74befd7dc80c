// Hidden projects and private files over the real server: page views,
// comments, media files and thumbnails answer as for nothing at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/strings.h"
#include "site/sample_site.h"
#include "support/images.h"

namespace lm {
namespace {

using test::JSONOf;

// Builds a sample site on disk, runs the server on it and compares the answers for private paths
// with those for public ones. Documents go in before the index pass, and the pass runs before the
// server starts. Install does both steps at once; IndexSample and StartServer are called apart
// where links, settings or rows must change in between. Refusals are paired with a neighbouring
// success, so a server that refused everything would fail these tests too.
class PrivatePathsTest : public test::SampleSiteTest {};

TEST_P(PrivatePathsTest, HiddenProjectEntriesCountNoViewAndListNoComments) {
  Install();
  int64_t secret = EntryID("secret/2024-05-02-internal.md"), launch = EntryID("webapp/2024-05-10-launch.md");
  // Both comments are stored as approved, so the hidden one can only be missing from the answer
  // because of its project, not because it awaits moderation.
  const char* comment = "INSERT INTO lm_comments (entry_id, nickname, content, status, created_at) VALUES (?, 'n', ?, 'approved', 1)";
  Exec(comment, {secret, "hidden words"});
  Exec(comment, {launch, "public words"});

  // The last path names an entry that does not exist. Its answer must match that of the hidden
  // entry, with or without the leading slash, so a caller cannot tell hidden from absent.
  for (const char* path : {"/secret/2024-05-02-internal.md", "secret/2024-05-02-internal.md", "/secret/none.md"}) {
    auto reply = test::PostJSON(port, "/api/page/view", json::Compact(Json{{"path", path}}));
    EXPECT_EQ(reply.status, 404) << path << ": " << reply.body;
    EXPECT_EQ(JSONOf(reply)["message"], "page not found") << path;
    EXPECT_TRUE(reply.Headers("set-cookie").empty()) << path;
  }
  // These counts have to be read before the public view below, which is itself counted and would
  // leave rows in the tables.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_page_stats"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_traffic_daily"), 0);
  auto shown = test::PostJSON(port, "/api/page/view", R"({"path": "/webapp/2024-05-10-launch.md"})");
  EXPECT_EQ(shown.status, 200) << shown.body;

  auto hidden = Get("/api/entries/" + std::to_string(secret) + "/comments");
  EXPECT_EQ(hidden.status, 200);
  EXPECT_TRUE(JSONOf(hidden)["data"].is_null()) << hidden.body;
  EXPECT_EQ(hidden.body.find("hidden words"), std::string::npos);
  auto listed = JSONOf(Get("/api/entries/" + std::to_string(launch) + "/comments"))["data"];
  // Stops the test on a wrong size, since the next line reads the first element.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["content"], "public words");
}

TEST_P(PrivatePathsTest, ThumbnailsAndMediaFilesShareOneGuard) {
  const std::string png = test::GradientPNG(60, 40);
  Doc("tools/img/a.png", png);
  Doc("secret/a.png", png);
  Doc(".private/a.png", png);
  Doc("tools/.hidden/b.png", png);
  // Keeps only the first 300 bytes, so the file exists and begins as a GIF but yields no
  // thumbnail. The redirect table below relies on that.
  Doc("tools/broken.gif", test::GradientGIF(64, 64).substr(0, 300));
  dir.Write("outside/o.png", png);
  dir.Write("cache/covers/.c.png", png);
  dir.Write("template/.t.css", "body{}");
  IndexSample();
  // The links are made after the index pass, so the refusals below rest on the check made when a
  // file is requested. One link leads to a file and the other to a folder, both outside the
  // document root.
  ASSERT_EQ(::symlink(dir.Sub("outside/o.png").c_str(), dir.Sub("docbase_en/tools/link.png").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("outside").c_str(), dir.Sub("docbase_en/tools/ext").c_str()), 0);
  ASSERT_TRUE(StartServer());

  EXPECT_EQ(Get("/tools/img/a.png").status, 200);
  auto made = Get("/api/thumb?src=/tools/img/a.png");
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.Header("Content-Type"), "image/jpeg");

  // Every one of these is refused as a file and as a thumbnail source.
  for (const char* p : {"/secret/a.png", "/secret/missing.png", "/tools/link.png", "/tools/ext/o.png", "/.private/a.png",
                        "/tools/.hidden/b.png", "/cache/covers/.c.png"}) {
    EXPECT_EQ(Get(p).status, 404) << p;
    // A missing file in the hidden project gets this same 404, whereas a missing file in a visible
    // project is redirected in the table below. A redirect here would set the two kinds of path
    // apart.
    auto thumb = Get(std::string("/api/thumb?src=") + p);
    EXPECT_EQ(thumb.status, 404) << p << ": " << thumb.body;
    EXPECT_EQ(JSONOf(thumb)["message"], "thumb unavailable") << p;
    EXPECT_EQ(thumb.Header("Location"), "") << p;
  }
  for (const char* p : {"/.private/", "/.private", "/tools/.hidden/", "/template/.t.css", "/language/.x/us.svg"})
    EXPECT_EQ(Get(p).status, 404) << p;
  // The source has no leading slash and holds a dot segment, so it must be cleaned before the
  // hidden folder is looked for.
  EXPECT_EQ(Get("/api/thumb?src=tools/./.hidden/b.png").status, 404);
  // The single file is the thumbnail made for /tools/img/a.png above, so that request has to stay
  // ahead of this count.
  EXPECT_EQ(fs::ListDir(dir.Sub("cache/thumbs")).value.size(), 1u) << "nothing made for the refused sources";

  // A thumbnail that cannot be made sends the browser to the full image,
  // only ever at a clean local path.
  struct Case {
    std::string src;
    int status;
    std::string location;
  } cases[] = {
      {"/tools/missing.png", 302, "/tools/missing.png"},
      {"/tools/broken.gif", 302, "/tools/broken.gif"},
      {"/%09/evil.example/a.png", 404, ""},
      {"/%0d%0aSet-Cookie:%20a=b/a.png", 404, ""},
      {"/%20/evil.example/a.png", 404, ""},
      {"/tools/a%7f.png", 404, ""},
      {"/%5c/evil.example/a.png", 404, ""},
  };
  // The 404 rows decode to control characters, a space or a backslash. For instance, %09 between
  // two slashes is a tab, which browsers drop from a URL; the Location would then begin with two
  // slashes and name another host. %0d%0a is a line break, which would end the header line.
  for (const auto& c : cases) {
    auto reply = Get("/api/thumb?src=" + c.src);
    EXPECT_EQ(reply.status, c.status) << c.src << ": " << reply.body;
    EXPECT_EQ(reply.Header("Location"), c.location) << c.src;
    if (c.status == 404) {
      EXPECT_EQ(JSONOf(reply)["message"], "thumb unavailable") << c.src;
    }
  }
}

TEST_P(PrivatePathsTest, LinksIntoAnotherProjectLendItNoAddress) {
  const std::string png = test::GradientPNG(60, 40);
  Doc("secret/a.png", png);
  Doc("tools/img/a.png", png);
  // Gives the place of a link under the document root. The link targets are relative and resolve
  // from the link's own folder, so "../secret" in tools means docbase_en/secret.
  auto at = [&](const char* rel) { return dir.Sub(std::string("docbase_en/") + rel); };
  // Links from a visible project into the hidden one, and one that stays
  // inside its own project.
  ASSERT_EQ(::symlink("../secret", at("tools/peek").c_str()), 0);
  ASSERT_EQ(::symlink("../secret/2024-05-02-internal.md", at("tools/2024-06-02-copy.md").c_str()), 0);
  ASSERT_EQ(::symlink("../secret/a.png", at("tools/sec.png").c_str()), 0);
  ASSERT_EQ(::symlink("img/a.png", at("tools/latest.png").c_str()), 0);
  // Installing after the links are made lets the index pass meet them, which the count below
  // depends on.
  Install();

  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_entries WHERE url_path = 'tools/2024-06-02-copy.md'"), 0)
      << "the indexer follows no link into another project";
  EXPECT_EQ(Get("/tools/latest.png").status, 200);
  for (const char* p : {"/tools/2024-06-02-copy.md", "/tools/peek/2024-05-02-internal.md", "/tools/peek/a.png",
                        "/tools/sec.png"}) {
    auto reply = Get(p);
    EXPECT_EQ(reply.status, 404) << p;
    EXPECT_EQ(reply.body.find("quantum notes"), std::string::npos) << p;
    EXPECT_EQ(Get(std::string("/api/thumb?src=") + p).status, 404) << p;
  }

  // A row kept from before the link was judged (an older index) still
  // shows nothing of the other project's file.
  Exec("INSERT INTO lm_entries (project_id, url_path, rel_path, title, status, entry_date, created_at, updated_at) "
       "SELECT project_id, 'tools/2024-06-02-copy.md', '2024-06-02-copy.md', 'Copy', 1, 20240602, 1, 1 "
       "FROM lm_entries WHERE url_path = 'tools/2024-05-01-v1-0.md'");
  // The added row borrows its project id from a real tools entry, so it counts as part of a
  // visible project. The status is left open and only printed on failure; what matters is that the
  // hidden text stays out.
  auto kept = Get("/tools/2024-06-02-copy.md");
  EXPECT_EQ(kept.body.find("quantum notes"), std::string::npos) << kept.status;
}

// With no project rows at all (the tables emptied, or the database
// replaced by an empty one), the folders of the document root stand in for
// the projects; a folder whose settings file hides its project never does.
TEST_P(PrivatePathsTest, FolderFallbackNeverShowsAProjectItsSettingsFileHides) {
  Doc("secret/a.png", test::GradientPNG(60, 40));
  IndexSample();
  // Written after the index pass and before the server starts. With the project rows deleted, this
  // file is the only thing left that marks the folder as hidden.
  dir.Write("cache/projects/secret.json", R"({"slug": "secret", "visible": false})");
  Exec("DELETE FROM lm_entries");
  Exec("DELETE FROM lm_projects");
  ASSERT_TRUE(StartServer());

  auto home = Get("/");
  ASSERT_EQ(home.status, 200);
  // Shows that the fallback is really at work; on an empty portal the check for the hidden project
  // would pass without proving anything.
  EXPECT_NE(home.body.find("href=\"/tools/\""), std::string::npos) << "the folders stand in for the projects";
  EXPECT_EQ(home.body.find("/secret"), std::string::npos);
  EXPECT_EQ(Get("/tools/").status, 200);
  for (const char* p : {"/secret/", "/secret", "/secret/stats", "/secret/a.png", "/secret/2024-05-02-internal.md",
                        "/api/thumb?src=/secret/a.png"}) {
    auto reply = Get(p);
    EXPECT_EQ(reply.status, 404) << p;
    EXPECT_EQ(reply.body.find("Not public"), std::string::npos) << p;
  }
  for (const char* p : {"/sitemap.xml", "/llms.txt"}) {
    auto reply = Get(p);
    EXPECT_EQ(reply.status, 200) << p;
    EXPECT_EQ(reply.body.find("/secret"), std::string::npos) << p;
  }
}

// A request path that is not in clean form (dots, doubled slashes, dots and
// slashes sent encoded, backslashes) is judged as its clean path by every
// guard: what the clean path serves, it serves; what the clean path keeps
// private, it keeps private.
TEST_P(PrivatePathsTest, UncleanPathsAreJudgedAsTheirCleanPath) {
  Doc("tools/.git/config", "[core] secret-git");
  Doc(".env", "TOKEN=secret-env");
  Doc("tools/.notes/2024-07-01-draft.md", "---\ntitle: Draft\n---\nsecret-draft\n");
  dir.Write("language/en/flag.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  Install();

  struct Served {
    const char* path;
    const char* clean;
  } served[] = {
      {"//tools//", "/tools/"},
      {"/tools/./2024-05-01-v1-0.md", "/tools/2024-05-01-v1-0.md"},
      {"/webapp/../tools/2024-06-01-v1-1.md", "/tools/2024-06-01-v1-1.md"},
      {"/%2e/tools/%2E%2E/tools/2024-05-01-v1-0.md", "/tools/2024-05-01-v1-0.md"},
      {"/tools%2f2024-05-01-v1-0.md", "/tools/2024-05-01-v1-0.md"},
      {"/x/../tools/stats", "/tools/stats"},
      {"//about/.", "/about"},
      {"/announcements//", "/announcements"},
      {"/language/en/./flag.svg", "/language/en/flag.svg"},
      {"/api/./search?q=quantum", "/api/search?q=quantum"},
  };
  // Comparing bodies, not just statuses, shows that the same page came back. For example,
  // /%2e/tools/%2E%2E/tools/ decodes to /./tools/../tools/ and cleans to /tools/. The clean path
  // is asserted first, so two equal error pages cannot pass.
  for (const auto& c : served) {
    auto clean = Get(c.clean);
    ASSERT_EQ(clean.status, 200) << c.clean;
    auto reply = Get(c.path);
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.body, clean.body) << c.path;
  }

  // Each status is that of the clean path. /x/..%2f..%2fsecret/ decodes to /x/../../secret/, and
  // since a step above the root goes nowhere it becomes /secret/, a 404.
  // /cache/thumbs/../../data/x becomes /data/x, a 403. In this table 403 goes with paths that end
  // up in data, cache or language, and 404 with the rest.
  struct Refused {
    const char* path;
    int status;
  } refused[] = {
      {"/tools/../secret/", 404},
      {"/x/..%2f..%2fsecret/2024-05-02-internal.md", 404},
      {"/tools/%2e%2e/secret/README.md", 404},
      {"/tools/.git/config", 404},
      {"/tools/%2egit/config", 404},
      {"/tools/a/..%2f.git/config", 404},
      {"/tools/x%5c..%5c.git%5cconfig", 404},
      {"/tools/%5c.notes%5c2024-07-01-draft.md", 404},
      {"/tools/.notes/2024-07-01-draft.md", 404},
      {"/.env", 404},
      {"/tools/../.env", 404},
      {"/%2eenv", 404},
      {"/tools/../../config.json", 404},
      {"/config.json", 404},
      {"/tools/%2e%2e/%2e%2e/data/lumeret.db", 403},
      {"/static/%2e%2e/cache/site_settings.json", 403},
      {"//data//", 403},
      {"/cache/logo/..", 403},
      {"/language/en/../en/common.json", 403},
      {"/cache/thumbs/../../data/x", 403},
  };
  for (const auto& c : refused) {
    auto reply = Get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    // The 404 page repeats the requested path, so the markers must be words from file contents
    // that occur in none of the paths above. That is why the draft is traced by "secret-draft" and
    // not by its file name.
    for (const char* secret : {"secret-git", "secret-env", "secret-draft", "quantum notes", "Not public", "\"token\""})
      EXPECT_EQ(reply.body.find(secret), std::string::npos) << c.path << " shows " << secret;
  }
}

LM_SITE_SUITE(PrivatePathsTest);

}  // namespace
}  // namespace lm
