// The file manager's APIs over the running server: roots, listings, reads
// in both forms, saves, uploads, deletes, folders and batches, the
// permission rules of project-bound administrators, links out of the root
// and the action log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/strings.h"
#include "http/url.h"
#include "manage/content_support.h"

namespace lm::test {
namespace {

// Blanks as %20: the test client would send a "+" on as "%2B".
std::string Q(const std::string& s) { return http::PathEscape(s); }

// Fixture for the tests below. SetUp lays out project folders that differ in one respect each and
// signs in two administrators, and the tests then talk to the running server over HTTP and compare
// its replies with what is really on disk. The tests write, delete and link inside this tree, so
// they rely on finding it as SetUp leaves it.
class Docbase : public SiteTest {
 protected:
  // The tree is built so that a refusal can be traced to one cause: alpha and beta have a folder
  // and a project row, gamma has a folder without a row, and outside/ lies next to the document
  // root, as a target for links that leave it.
  void SetUp() override {
    SiteTest::SetUp();
    // The base class may leave the site unset, and the lines below would then dereference a null
    // pointer.
    if (!site) return;
    site->dir().Write("docbase_en/alpha/project.md", "# Alpha\n");
    site->dir().Write("docbase_en/alpha/.hidden.md", "h\n");
    site->dir().Write("docbase_en/alpha/docs/intro.md", "Intro\n");
    site->dir().Write("docbase_en/beta/project.md", "# Beta\n");
    site->dir().Write("docbase_en/gamma/project.md", "# Gamma, not indexed\n");
    // These two folders are on disk but must not show up among the roots;
    // RootsAreTheReachableProjectFolders compares the whole list.
    site->dir().Write("docbase_en/_drafts/x.md", "x");
    site->dir().Write("docbase_en/.git/HEAD", "ref");
    site->dir().Write("outside/secret.md", "top secret\n");
    // CreateProject adds the row and returns its id, which AddMember needs to bind an
    // administrator to the project.
    alpha = site->CreateProject("alpha");
    beta = site->CreateProject("beta");
    root = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
    // The role holds read, write and delete, so a 403 for this member on beta or gamma comes from
    // the project binding and not from a lacking permission.
    site->CreateRole("files", {"docbase.read", "docbase.write", "docbase.delete", "projects.view"});
    int64_t m = site->CreateAdmin("member", "Member-Pw-123", {"files"});
    site->AddMember(m, alpha);
    member = SignedIn(port(), "member", "Member-Pw-123");
  }
  // Builds the query for the reading APIs (tree, file, stat). Project and path are escaped here,
  // while `more` is appended as it stands and so has to start with "&", as in "&format=json". The
  // name hides the free test::Get inside the fixture.
  HttpReply Get(const CookieJar& jar, const std::string& api, const std::string& project, const std::string& path,
                const std::string& more = "") {
    return Call(port(), jar, "GET", "/api/admin/docbase/" + api + "?project=" + Q(project) + "&path=" + Q(path) + more);
  }
  // Posts the body as JSON and returns the reply unchecked, so that callers can expect refusals
  // too. Without "overwrite": true in the body, an existing file is answered with 409.
  HttpReply Save(const CookieJar& jar, const Json& body) {
    return Call(port(), jar, "POST", "/api/admin/docbase/file", body.dump());
  }
  // Row ids from CreateProject; 0 until SetUp has run.
  int64_t alpha = 0, beta = 0;
  // Sessions of the super administrator and of the administrator bound to alpha.
  CookieJar root, member;
};

TEST_P(Docbase, RootsAreTheReachableProjectFolders) {
  Json all = BodyJSON(Call(port(), root, "GET", "/api/admin/docbase/roots"));
  EXPECT_EQ(all["message"], "ok");
  EXPECT_EQ(all["data"]["root"], "docbase_en");
  std::vector<std::string> names;
  for (const Json& e : all["data"]["roots"]) {
    names.push_back(e["name"]);
    EXPECT_EQ(e["type"], "dir");
    EXPECT_EQ(e["rel_path"], e["name"]);
    EXPECT_GT(e["mtime"].get<int64_t>(), 0);
  }
  // Comparing vectors pins the order as well as the set. gamma is listed for the super
  // administrator although it has no row, and _drafts and .git are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // The member's list holds alpha alone: beta has a row but no membership, and gamma has no row at
  // all.
  Json mine = BodyJSON(Call(port(), member, "GET", "/api/admin/docbase/roots"))["data"]["roots"];
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["name"], "alpha");
  // An empty cookie jar carries no session, which gives 401 and not the 403 of a signed-in
  // administrator without rights.
  EXPECT_EQ(Call(port(), CookieJar(), "GET", "/api/admin/docbase/roots").status, 401);
  EXPECT_EQ(BodyJSON(Call(port(), root, "POST", "/api/admin/docbase/roots", "{}"))["message"], "GET only");
  // A missing document root is an empty list.
  ASSERT_FALSE(fs::RemoveAll(site->dir().Sub("docbase_en")));
  // The whole data object is compared, so this also pins that the "root" key seen above is absent
  // when the folder is missing.
  Json none = BodyJSON(Call(port(), root, "GET", "/api/admin/docbase/roots"));
  EXPECT_EQ(none["data"], (Json{{"roots", Json::array()}}));
}

TEST_P(Docbase, TreeListsOneLevelWithHashes) {
  HttpReply r = Get(root, "tree", "alpha", "");
  ASSERT_EQ(r.status, 200) << r.body;
  Json d = BodyJSON(r)["data"];
  EXPECT_EQ(d["project"], "alpha");
  EXPECT_EQ(d["path"], "");
  // Keyed by name, so the checks do not depend on the order of the listing.
  std::map<std::string, Json> by;
  for (const Json& e : d["entries"]) by[e["name"]] = e;
  // The three are .hidden.md, docs and project.md: inside a project a dot file is listed, and
  // docs/intro.md is not, since the listing stops at one level.
  ASSERT_EQ(by.size(), 3u) << d.dump();
  EXPECT_EQ(by["docs"]["type"], "dir");
  // A folder reports size 0 and has no hash key at all, so a client has to test for the key before
  // reading it.
  EXPECT_EQ(by["docs"]["size"], 0);
  EXPECT_FALSE(by["docs"].contains("hash"));
  EXPECT_EQ(by["project.md"]["hash"], crypto::SHA256Hex("# Alpha\n"));
  EXPECT_EQ(by[".hidden.md"]["rel_path"], ".hidden.md");
  // Slashes around the path are dropped, so "/docs/" comes back as "docs". The entries' rel_path
  // counts from the project folder and not from the folder listed.
  Json sub = BodyJSON(Get(root, "tree", "alpha", "/docs/"))["data"];
  EXPECT_EQ(sub["path"], "docs");
  EXPECT_EQ(sub["entries"][0]["rel_path"], "docs/intro.md");

  EXPECT_EQ(BodyJSON(Get(root, "tree", "alpha", "project.md"))["message"], "path is not a directory");
  HttpReply gone = Get(root, "tree", "alpha", "nope");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(BodyJSON(gone)["message"], "path not found");
  // beta exists and this administrator may open it, yet reaching it by ".." from alpha is refused:
  // the path is judged against the project it was asked for.
  HttpReply esc = Get(root, "tree", "alpha", "../beta");
  EXPECT_EQ(esc.status, 422);
  EXPECT_EQ(BodyJSON(esc)["message"], "path escapes document root");
  EXPECT_EQ(BodyJSON(Get(root, "tree", "-x", ""))["message"], "invalid project");
}

TEST_P(Docbase, ReadsInJSONAndRawForm) {
  site->dir().Write("docbase_en/alpha/empty.md", "");
  // The byte E9 opens a three-byte sequence in UTF-8, and the newline after it cannot continue
  // one. The content is therefore not valid UTF-8, and the JSON form has to fall back to base64.
  site->dir().Write("docbase_en/alpha/latin.txt", std::string("caf\xe9\n"));
  site->dir().Write("docbase_en/alpha/img/logo.png", TinyPNG());
  site->dir().Write("docbase_en/alpha/img/r\xc3\xa9sum\xc3\xa9 1.pdf", "%PDF-1.4");
  // 2097153 is 2 MiB (2097152) plus one byte, the smallest size past the limit for the JSON form.
  site->dir().Write("docbase_en/alpha/huge.md", std::string(2097153, 'x'));

  // The format value is given in capitals here and in small letters further down; both select the
  // JSON form.
  Json empty = BodyJSON(Get(root, "file", "alpha", "empty.md", "&format=JSON"))["data"];
  EXPECT_EQ(empty["content"], "");
  EXPECT_EQ(empty["encoding"], "utf-8");
  EXPECT_EQ(empty["hash"], crypto::SHA256Hex(""));
  // No format parameter this time: the Accept header alone selects the JSON form.
  Json latin = BodyJSON(Call(port(), root, "GET", "/api/admin/docbase/file?project=alpha&path=latin.txt", "",
                             {{"Accept", "application/json"}}))["data"];
  EXPECT_EQ(latin["encoding"], "base64");
  EXPECT_EQ(latin["content"], crypto::Base64Encode("caf\xe9\n"));
  // Beyond the write limit only the raw form reads it.
  HttpReply big = Get(root, "file", "alpha", "huge.md", "&format=json");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(BodyJSON(big)["message"], "file too large");
  HttpReply big_raw = Get(root, "file", "alpha", "huge.md");
  // Stops the test on failure, because the size check below would otherwise run against the body
  // of an error reply.
  ASSERT_EQ(big_raw.status, 200);
  EXPECT_EQ(big_raw.body.size(), 2097153u);
  // Past the limit the raw reply carries no hash, so a client cannot count on this header for big
  // files; project.md below does get one.
  EXPECT_EQ(big_raw.Header("x-docbase-hash"), "");

  HttpReply md = Get(root, "file", "alpha", "project.md");
  ASSERT_EQ(md.status, 200);
  EXPECT_EQ(md.body, "# Alpha\n");
  EXPECT_EQ(md.Header("content-type"), "text/markdown; charset=utf-8");
  // "# Alpha\n" is 8 bytes, the newline included.
  EXPECT_EQ(md.Header("content-length"), "8");
  EXPECT_EQ(md.Header("x-docbase-hash"), crypto::SHA256Hex("# Alpha\n"));
  EXPECT_FALSE(md.Header("x-docbase-mtime").empty());
  // Markdown is sent without a disposition, whereas the image and the PDF below are sent as
  // attachments.
  EXPECT_EQ(md.Header("content-disposition"), "");
  HttpReply png = Get(root, "file", "alpha", "img/logo.png");
  EXPECT_EQ(png.Header("content-type"), "image/png");
  EXPECT_EQ(png.body, TinyPNG());
  EXPECT_EQ(png.Header("content-disposition"), "attachment; filename=\"logo.png\"; filename*=UTF-8''logo.png");
  // Each "é" takes two bytes in UTF-8, and the plain filename puts an underscore for each byte:
  // "résumé 1.pdf" becomes "r__sum__ 1.pdf". The filename* part is there to carry the real name.
  HttpReply pdf = Get(root, "file", "alpha", "img/r\xc3\xa9sum\xc3\xa9 1.pdf");
  EXPECT_EQ(pdf.Header("content-type"), "application/octet-stream");
  // The test client decodes %XX in header values; the encoding itself is
  // pinned in tests/http/disposition_test.cpp.
  EXPECT_TRUE(StartsWith(pdf.Header("content-disposition"), "attachment; filename=\"r__sum__ 1.pdf\"; filename*=UTF-8''"))
      << pdf.Header("content-disposition");

  EXPECT_EQ(BodyJSON(Get(root, "file", "alpha", "docs"))["message"], "path is a directory");
  EXPECT_EQ(BodyJSON(Get(root, "file", "alpha", "none.md"))["message"], "file not found");
  EXPECT_EQ(BodyJSON(Get(root, "file", "alpha", ""))["message"], "path required");
  EXPECT_EQ(BodyJSON(Call(port(), root, "PUT", "/api/admin/docbase/file"))["message"], "GET, POST or DELETE only");
}

TEST_P(Docbase, SavesAndUploads) {
  HttpReply saved = Save(root, {{"project", "alpha"}, {"path", "2026-03-01-launch.md"}, {"content", "# Launch\n"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json s = BodyJSON(saved);
  EXPECT_EQ(s["message"], "saved");
  EXPECT_EQ(s["data"]["hash"], crypto::SHA256Hex("# Launch\n"));
  EXPECT_EQ(s["data"]["path"], "2026-03-01-launch.md");
  EXPECT_EQ(site->dir().Read("docbase_en/alpha/2026-03-01-launch.md"), "# Launch\n");
  // The action log names the project and the path below it, joined by a slash.
  EXPECT_TRUE(Logged(*site, "docbase_write:alpha/2026-03-01-launch.md"));

  // The file exists from the save above and the body does not ask to overwrite, so the answer is
  // 409; the same path with overwrite set succeeds next.
  HttpReply again = Save(root, {{"project", "alpha"}, {"path", "2026-03-01-launch.md"}, {"content", "x"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(BodyJSON(again)["message"], "file exists");
  ASSERT_EQ(Save(root, {{"project", "alpha"}, {"path", "2026-03-01-launch.md"}, {"content", "v2"}, {"overwrite", true}}).status,
            200);
  EXPECT_EQ(site->dir().Read("docbase_en/alpha/2026-03-01-launch.md"), "v2");

  // One row per refusal. 400 stands for a body that cannot be read as the expected JSON, which
  // includes a number where content must be a string; 422 stands for a readable body whose target
  // is not acceptable. The row for "docs" names an existing folder and still gets the extension
  // message.
  struct Bad {
    std::string body;
    int status;
    std::string message;
  } bad[] = {
      {"{broken", 400, "invalid json"},
      {R"({"project":"alpha","path":"a.md","content":5})", 400, "invalid json"},
      {R"({"project":"alpha","path":"a.exe","content":"x"})", 422, "extension not allowed"},
      {R"({"project":"alpha","path":"","content":"x"})", 422, "path required"},
      {R"({"project":"alpha","path":"docs","content":"x","overwrite":true})", 422, "extension not allowed"},
      {R"({"project":"alpha","path":"../beta/x.md","content":"x"})", 422, "path escapes document root"},
  };
  for (const auto& c : bad) {
    HttpReply r = Call(port(), root, "POST", "/api/admin/docbase/file", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.body;
  }
  // A JSON body over its own cap is refused as too large, the cap named
  // (3 MiB of content, as a browser would send a big file).
  std::string over = R"({"project":"alpha","path":"big.md","content":")" + std::string(3 << 20, 'a') + "\"}";
  // 3 MiB is 3145728 bytes, well over the cap of 2162688, which is 2 MiB plus 64 KiB (2097152 +
  // 65536). The cap covers the whole body, so it has to lie above the 2 MiB allowed for the
  // content.
  HttpReply too_large = Call(port(), root, "POST", "/api/admin/docbase/file", over);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(BodyJSON(too_large)["message"], "request too large (at most 2162688 bytes)");
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/alpha/big.md")));

  // An SVG may be written; the site serves it only sandboxed.
  ASSERT_EQ(Save(root, {{"project", "alpha"}, {"path", "img/logo.svg"}, {"content", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>"}}).status,
            200);
  // Qualified, since the fixture's own Get would be found first and asks the file manager; this
  // request goes to the public page.
  HttpReply svg = test::Get(port(), "/alpha/img/logo.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_NE(svg.Header("content-security-policy").find("sandbox"), std::string::npos) << svg.Header("content-security-policy");

  // Uploads: the path decides, the file's own name only picks the limit.
  HttpReply up = PostMultipart(port(), root, "/api/admin/docbase/file",
                               {{"project", "alpha"}, {"path", "img/a.png"}, {"file", TinyPNG(5242880 - TinyPNG().size()), "a.png"}});
  // The padding brings the image to exactly 5242880 bytes (5 MiB), the largest size accepted. The
  // size in the reply confirms the sum.
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(BodyJSON(up)["data"]["size"], 5242880);
  // One byte more than the accepted upload is refused.
  HttpReply too = PostMultipart(port(), root, "/api/admin/docbase/file",
                                {{"project", "alpha"}, {"path", "img/b.png"}, {"file", std::string(5242881, 'x'), "b.png"}});
  EXPECT_EQ(too.status, 413);
  EXPECT_EQ(BodyJSON(too)["message"], "file too large");
  // The path has no extension, and the one of the uploaded file's own name is not borrowed for it.
  HttpReply noext = PostMultipart(port(), root, "/api/admin/docbase/file",
                                  {{"project", "alpha"}, {"path", "notes"}, {"file", TinyPNG(), "a.png"}});
  EXPECT_EQ(BodyJSON(noext)["message"], "extension not allowed");
  HttpReply nofile = PostMultipart(port(), root, "/api/admin/docbase/file", {{"project", "alpha"}, {"path", "x.md"}});
  EXPECT_EQ(nofile.status, 400);
  EXPECT_EQ(BodyJSON(nofile)["message"], "file required");
  // 5505100 bytes is 262220 past the 5 MiB allowed for one file. At that size the request itself
  // is refused, with "upload too large" in place of "file too large".
  HttpReply huge = PostMultipart(port(), root, "/api/admin/docbase/file",
                                 {{"project", "alpha"}, {"path", "c.png"}, {"file", std::string(5505100, 'x'), "c.png"}});
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(BodyJSON(huge)["message"], "upload too large");
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/alpha/c.png")));
}

TEST_P(Docbase, DeletesFoldersAndBatches) {
  // Sends the delete with the given flags appended as they stand, so each has to bring its own
  // "&".
  auto del = [&](const std::string& path, const std::string& flags) {
    return Call(port(), root, "DELETE", "/api/admin/docbase/file?project=alpha&path=" + Q(path) + flags);
  };
  EXPECT_EQ(BodyJSON(del("docs/intro.md", ""))["message"], "confirm=1 required");
  // A folder needs a second flag besides confirm, so that a delete meant for one file cannot take
  // a whole tree with it.
  EXPECT_EQ(BodyJSON(del("docs", "&confirm=1"))["message"], "recursive=1&confirm=1 required for directory delete");
  // An empty path would mean the project folder itself, which this API does not delete even when
  // confirmed.
  EXPECT_EQ(BodyJSON(del("", "&confirm=1"))["message"], "path required");
  EXPECT_EQ(del("none.md", "&confirm=1").status, 404);
  HttpReply one = del(".hidden.md", "&confirm=1");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(BodyJSON(one)["data"], (Json{{"project", "alpha"}, {"path", ".hidden.md"}, {"deleted", true}}));
  EXPECT_TRUE(Logged(*site, "docbase_delete:alpha/.hidden.md"));
  // The flags also take "true", in small or capital letters, in place of 1. A folder is logged as
  // docbase_rmdir, apart from the docbase_delete of a file.
  ASSERT_EQ(del("docs", "&confirm=TRUE&recursive=true").status, 200);
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/alpha/docs")));
  EXPECT_TRUE(Logged(*site, "docbase_rmdir:alpha/docs"));

  auto mkdir = [&](const std::string& body) { return Call(port(), root, "POST", "/api/admin/docbase/mkdir", body); };
  // notes does not exist yet: missing parents are made unless the body says otherwise, and the log
  // gets the full path.
  HttpReply made = mkdir(R"({"project":"alpha","path":"notes/2026"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(BodyJSON(made)["message"], "created");
  EXPECT_EQ(BodyJSON(made)["data"]["existed"], false);
  EXPECT_TRUE(Logged(*site, "docbase_mkdir:alpha/notes/2026"));
  HttpReply existed = mkdir(R"({"project":"alpha","path":"notes"})");
  EXPECT_EQ(BodyJSON(existed)["message"], "ok");
  EXPECT_EQ(BodyJSON(existed)["data"]["existed"], true);
  // Nothing was made, so nothing is logged. The earlier entry for alpha/notes/2026 must not count
  // as a match here, so this relies on Logged comparing more than a prefix.
  EXPECT_FALSE(Logged(*site, "docbase_mkdir:alpha/notes"));
  // With parents switched off the missing x is not made, and the failing call of the file system
  // comes back as 500.
  EXPECT_EQ(mkdir(R"({"project":"alpha","path":"x/y","parents":false})").status, 500);
  EXPECT_EQ(BodyJSON(mkdir(R"({"project":"alpha","path":"project.md"})"))["message"], "path exists as file");
  // An array is valid JSON but not the object the API expects, and it gets the same message as
  // broken JSON.
  EXPECT_EQ(BodyJSON(mkdir("[1]"))["message"], "invalid json");

  // Four kinds of path in one request: a file, one that climbs out, a folder and one that does not
  // exist. None of them fails the batch.
  Json paths = Json::array({"project.md", "../x", "notes", "missing.md"});
  // The blanks around the project name are dropped before it is looked up.
  HttpReply b = Call(port(), root, "POST", "/api/admin/docbase/batch", Json{{"project", " alpha "}, {"paths", paths}}.dump());
  ASSERT_EQ(b.status, 200) << b.body;
  Json items = BodyJSON(b)["data"]["items"];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["hash"], crypto::SHA256Hex("# Alpha\n"));
  // A path that climbs out is reported like a missing file, with its leading ".." removed, and not
  // as a 422 for the whole request. Items come back in the order of the paths asked for.
  EXPECT_EQ(items[1], (Json{{"exists", false}, {"size", 0}, {"mtime", 0}, {"path", "x"}}));
  EXPECT_EQ(items[2]["type"], "dir");
  EXPECT_EQ(items[3]["exists"], false);
  Json many = Json::array();
  // 500 paths is the most a batch takes; one more is refused with 422 below. That the files do not
  // exist has no part in it.
  for (int i = 0; i < 500; ++i) many.push_back("f" + std::to_string(i) + ".md");
  EXPECT_EQ(Call(port(), root, "POST", "/api/admin/docbase/batch", Json{{"project", "alpha"}, {"paths", many}}.dump()).status,
            200);
  many.push_back("one-more.md");
  HttpReply tooMany =
      Call(port(), root, "POST", "/api/admin/docbase/batch", Json{{"project", "alpha"}, {"paths", many}}.dump());
  EXPECT_EQ(tooMany.status, 422);
  EXPECT_EQ(BodyJSON(tooMany)["message"], "too many paths");
  EXPECT_EQ(BodyJSON(Call(port(), root, "POST", "/api/admin/docbase/batch", R"({"project":"../a","paths":[]})"))["message"],
            "invalid project");
  // For stat an empty path means the project folder itself, unlike reading and deleting, where it
  // is refused.
  Json stat = BodyJSON(Get(root, "stat", "alpha", ""));
  EXPECT_EQ(stat["data"]["type"], "dir");
  EXPECT_EQ(stat["message"], "ok");
}

TEST_P(Docbase, ProjectBoundAdministratorStaysInItsProjects) {
  // The member's rights are shown to work on alpha first, so the 403s that follow cannot come from
  // a broken login or role. mine.md is used again at the end.
  ASSERT_EQ(Get(member, "tree", "alpha", "").status, 200);
  ASSERT_EQ(Save(member, {{"project", "alpha"}, {"path", "mine.md"}, {"content", "m"}}).status, 200);
  // Another project, and a folder without a row, are out of reach.
  for (const std::string other : {"beta", "gamma"}) {
    EXPECT_EQ(Get(member, "tree", other, "").status, 403) << other;
    EXPECT_EQ(Get(member, "file", other, "project.md").status, 403) << other;
    EXPECT_EQ(Get(member, "stat", other, "project.md").status, 403) << other;
    HttpReply w = Save(member, {{"project", other}, {"path", "x.md"}, {"content", "x"}});
    EXPECT_EQ(w.status, 403) << other;
    EXPECT_EQ(BodyJSON(w)["message"], "forbidden");
    EXPECT_EQ(Call(port(), member, "DELETE", "/api/admin/docbase/file?project=" + other + "&path=project.md&confirm=1").status,
              403);
    EXPECT_EQ(Call(port(), member, "POST", "/api/admin/docbase/mkdir", Json{{"project", other}, {"path", "d"}}.dump()).status,
              403);
    EXPECT_EQ(
        Call(port(), member, "POST", "/api/admin/docbase/batch", Json{{"project", other}, {"paths", Json::array({"project.md"})}}.dump())
            .status,
        403);
    // An upload arrives as multipart and not as JSON, so the project binding has to hold for this
    // form of the request as well.
    EXPECT_EQ(PostMultipart(port(), member, "/api/admin/docbase/file",
                            {{"project", other}, {"path", "u.md"}, {"file", "u", "u.md"}})
                  .status,
              403);
  }
  // The statuses alone would not show that a refused call had left the disk untouched.
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/beta/x.md")));
  EXPECT_TRUE(fs::Exists(site->dir().Sub("docbase_en/beta/project.md")));
  // A super administrator reaches the folder that has no row yet.
  EXPECT_EQ(Get(root, "tree", "gamma", "").status, 200);
  // Without the delete permission nothing is deleted, even in its own project.
  site->CreateRole("reader", {"docbase.read"});
  // Bound to alpha like the member, so that the missing permission is the one reason for the
  // refusals below.
  int64_t r = site->CreateAdmin("reader", "Reader-Pw-123", {"reader"});
  site->AddMember(r, alpha);
  CookieJar reader = SignedIn(port(), "reader", "Reader-Pw-123");
  EXPECT_EQ(Call(port(), reader, "DELETE", "/api/admin/docbase/file?project=alpha&path=mine.md&confirm=1").status, 403);
  // The role grants reading alone, so an overwrite is refused too, and mine.md must still hold
  // what the member wrote.
  EXPECT_EQ(Save(reader, {{"project", "alpha"}, {"path", "mine.md"}, {"content", "r"}, {"overwrite", true}}).status, 403);
  EXPECT_EQ(site->dir().Read("docbase_en/alpha/mine.md"), "m");
}

TEST_P(Docbase, LinksOutOfTheRootAreRefusedEverywhere) {
  // Three kinds of link: to a folder outside the root, to a file outside it, and to a file of the
  // same project. Only the last may be followed.
  ASSERT_EQ(::symlink(site->dir().Sub("outside").c_str(), site->dir().Sub("docbase_en/alpha/out").c_str()), 0);
  ASSERT_EQ(::symlink(site->dir().Sub("outside/secret.md").c_str(), site->dir().Sub("docbase_en/alpha/s.md").c_str()), 0);
  ASSERT_EQ(::symlink(site->dir().Sub("docbase_en/alpha/docs/intro.md").c_str(),
                      site->dir().Sub("docbase_en/alpha/inside.md").c_str()),
            0);
  for (const std::string p : {"out/secret.md", "s.md"}) {
    HttpReply raw = Get(root, "file", "alpha", p);
    EXPECT_EQ(raw.status, 422) << p;
    EXPECT_EQ(raw.body.find("top secret"), std::string::npos);
    EXPECT_EQ(Get(root, "file", "alpha", p, "&format=json").status, 422) << p;
    EXPECT_EQ(Get(root, "stat", "alpha", p).status, 422) << p;
    EXPECT_EQ(Save(root, {{"project", "alpha"}, {"path", p}, {"content", "pwned"}, {"overwrite", true}}).status, 422) << p;
    EXPECT_EQ(Call(port(), root, "DELETE", "/api/admin/docbase/file?project=alpha&path=" + Q(p) + "&confirm=1").status, 422)
        << p;
  }
  // new.md does not exist, so there is no target to resolve; the check has to look at the folder
  // the file would be made in.
  EXPECT_EQ(Save(root, {{"project", "alpha"}, {"path", "out/new.md"}, {"content", "x"}}).status, 422);
  EXPECT_EQ(Call(port(), root, "POST", "/api/admin/docbase/mkdir", R"({"project":"alpha","path":"out/sub"})").status, 422);
  EXPECT_EQ(Get(root, "tree", "alpha", "out").status, 422);
  // Read after the overwrites and deletes through both links, this shows that none of them reached
  // the file behind the link.
  EXPECT_EQ(site->dir().Read("outside/secret.md"), "top secret\n");
  EXPECT_FALSE(fs::Exists(site->dir().Sub("outside/new.md")));
  EXPECT_FALSE(fs::Exists(site->dir().Sub("outside/sub")));
  // The listing leaves out links that lead outside and keeps those inside.
  Json entries = BodyJSON(Get(root, "tree", "alpha", ""))["data"]["entries"];
  std::vector<std::string> names;
  for (const Json& e : entries) names.push_back(e["name"]);
  EXPECT_EQ(std::count(names.begin(), names.end(), "out"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "s.md"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "inside.md"), 1);
  EXPECT_EQ(Get(root, "file", "alpha", "inside.md").body, "Intro\n");
}

TEST_P(Docbase, LinksIntoAnotherProjectAreRefusedEverywhere) {
  site->dir().Write("docbase_en/beta/2024-06-01-b.md", "beta's own\n");
  // Placed on disk, or by the project's own git tree: alpha/bl -> ../beta.
  ASSERT_EQ(::symlink("../beta", site->dir().Sub("docbase_en/alpha/bl").c_str()), 0);
  // A relative link is resolved from the folder that holds it, so from docbase_en/alpha this leads
  // to docbase_en/beta. The target stays inside the document root, so a check against the root
  // alone would let it pass.
  ASSERT_EQ(::symlink("../beta/2024-06-01-b.md", site->dir().Sub("docbase_en/alpha/b.md").c_str()), 0);
  // The super administrator may open beta directly, and is refused here all the same: the rule
  // concerns the path through alpha, not the rights of the caller.
  for (const CookieJar* jar : {&member, &root}) {
    for (const std::string p : {"bl/2024-06-01-b.md", "b.md"}) {
      HttpReply raw = Get(*jar, "file", "alpha", p);
      EXPECT_EQ(raw.status, 422) << p;
      EXPECT_EQ(raw.body.find("beta's own"), std::string::npos) << p;
      EXPECT_EQ(Get(*jar, "file", "alpha", p, "&format=json").status, 422) << p;
      EXPECT_EQ(Get(*jar, "stat", "alpha", p).status, 422) << p;
      EXPECT_EQ(Save(*jar, {{"project", "alpha"}, {"path", p}, {"content", "x"}, {"overwrite", true}}).status, 422) << p;
      EXPECT_EQ(Call(port(), *jar, "DELETE", "/api/admin/docbase/file?project=alpha&path=" + Q(p) + "&confirm=1").status,
                422)
          << p;
    }
    EXPECT_EQ(Save(*jar, {{"project", "alpha"}, {"path", "bl/planted.md"}, {"content", "x"}}).status, 422);
    EXPECT_EQ(PostMultipart(port(), *jar, "/api/admin/docbase/file",
                            {{"project", "alpha"}, {"path", "bl/up.md"}, {"file", "u", "up.md"}})
                  .status,
              422);
    EXPECT_EQ(Call(port(), *jar, "POST", "/api/admin/docbase/mkdir", R"({"project":"alpha","path":"bl/sub"})").status, 422);
    // Deleting the link recursively could empty beta's folder if the link were followed; the check
    // after the loop that beta is still a folder belongs to this.
    EXPECT_EQ(Call(port(), *jar, "DELETE", "/api/admin/docbase/file?project=alpha&path=bl&confirm=1&recursive=1").status,
              422);
    EXPECT_EQ(Get(*jar, "tree", "alpha", "bl").status, 422);
    Json items = BodyJSON(Call(port(), *jar, "POST", "/api/admin/docbase/batch",
                               Json{{"project", "alpha"}, {"paths", Json::array({"bl/2024-06-01-b.md"})}}.dump()))["data"]["items"];
    // The batch tells of a file behind such a link as if it were missing, while the other calls
    // answer 422.
    EXPECT_EQ(items[0]["exists"], false);
    std::vector<std::string> names;
    // Held in a variable for the whole loop: operator[] yields a reference into the value, and
    // before C++23 a range-for does not keep a temporary behind such a reference alive.
    Json listing = BodyJSON(Get(*jar, "tree", "alpha", ""));
    for (const Json& e : listing["data"]["entries"]) names.push_back(e["name"]);
    EXPECT_EQ(std::count(names.begin(), names.end(), "bl"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "b.md"), 0);
  }
  EXPECT_EQ(site->dir().Read("docbase_en/beta/2024-06-01-b.md"), "beta's own\n");
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/beta/planted.md")));
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/beta/up.md")));
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/beta/sub")));
  EXPECT_TRUE(fs::IsDir(site->dir().Sub("docbase_en/beta")));
  // A project folder that is itself a link lends its name to nothing.
  ASSERT_EQ(::symlink("beta", site->dir().Sub("docbase_en/delta").c_str()), 0);
  // delta gets a project row, so the refusals below come from its folder being a link and not from
  // an unknown project.
  site->CreateProject("delta");
  EXPECT_EQ(Get(root, "tree", "delta", "").status, 422);
  EXPECT_EQ(Get(root, "file", "delta", "2024-06-01-b.md").status, 422);
  EXPECT_EQ(Save(root, {{"project", "delta"}, {"path", "d.md"}, {"content", "x"}}).status, 422);
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/beta/d.md")));
}

TEST_P(Docbase, NamesPastTheLimitsAnswer422WithoutTheMachinesPaths) {
  // 303 bytes with the extension, past the 255 allowed for one name.
  const std::string long_name = std::string(300, 'n') + ".md";
  // 605 characters in all (200 + 1 + 200 + 1 + 203), past the 512 allowed for a path, while no
  // single name is longer than 203; so the rule for the path answers and not the one for names.
  const std::string long_path = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + ".md";
  const std::string deep = "a/b/c/d/e/x.md";  // five folders: more than the indexer reads
  std::string very_deep;
  // 200 folders of two characters and "x.md" make 404 characters, still under 512, so the depth
  // rule is the one that refuses this path.
  for (int i = 0; i < 200; ++i) very_deep += "d/";
  very_deep += "x.md";
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {long_name, "name too long (at most 255 bytes)"},
      {"docs/" + long_name, "name too long (at most 255 bytes)"},
      {long_path, "path too long (at most 512 characters)"},
  };
  for (const Case& c : cases) {
    // The same path goes through reading, stat, listing, both ways of writing, mkdir and delete,
    // which must all give the same status and message.
    std::vector<HttpReply> replies = {
        Get(root, "file", "alpha", c.path),
        Get(root, "file", "alpha", c.path, "&format=json"),
        Get(root, "stat", "alpha", c.path),
        Get(root, "tree", "alpha", c.path),
        Save(root, {{"project", "alpha"}, {"path", c.path}, {"content", "x"}}),
        PostMultipart(port(), root, "/api/admin/docbase/file", {{"project", "alpha"}, {"path", c.path}, {"file", "u", "u.md"}}),
        Call(port(), root, "POST", "/api/admin/docbase/mkdir", Json{{"project", "alpha"}, {"path", c.path}}.dump()),
        Call(port(), root, "DELETE", "/api/admin/docbase/file?project=alpha&path=" + Q(c.path) + "&confirm=1"),
    };
    for (const HttpReply& r : replies) {
      EXPECT_EQ(r.status, 422) << c.path.size() << " " << r.body;
      EXPECT_EQ(BodyJSON(r)["message"], c.message) << r.body;
      EXPECT_EQ(r.body.find(site->path()), std::string::npos) << r.body;
    }
  }
  // Writes and folders deeper than the indexer reads are refused; at its
  // depth they are made.
  for (const std::string& p : {deep, very_deep}) {
    HttpReply w = Save(root, {{"project", "alpha"}, {"path", p}, {"content", "x"}});
    EXPECT_EQ(w.status, 422) << p;
    EXPECT_EQ(BodyJSON(w)["message"], "path too deep (at most 4 folder levels)") << p;
  }
  // For mkdir the last part counts as a folder too, so a/b/c/d/e is five levels; for a save only
  // the folders above the file count.
  EXPECT_EQ(BodyJSON(Call(port(), root, "POST", "/api/admin/docbase/mkdir", R"({"project":"alpha","path":"a/b/c/d/e"})"))["message"],
            "path too deep (at most 4 folder levels)");
  // The refusal has to come before any folder is made: a half-built a/b/c would be left behind
  // otherwise.
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/alpha/a")));
  // Four folders above the file, the deepest that is accepted; a/b/c/e in the next call is four
  // levels as well.
  EXPECT_EQ(Save(root, {{"project", "alpha"}, {"path", "a/b/c/d/x.md"}, {"content", "x"}}).status, 200);
  EXPECT_EQ(Call(port(), root, "POST", "/api/admin/docbase/mkdir", R"({"project":"alpha","path":"a/b/c/e"})").status, 200);
  // A failure of the file system itself names the path below the root only.
  HttpReply failed = Call(port(), root, "POST", "/api/admin/docbase/mkdir", R"({"project":"alpha","path":"x/y","parents":false})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.find(site->path()), std::string::npos) << failed.body;
  // The message may show the project and the path below it, which the caller sent, but not where
  // the site is installed.
  EXPECT_NE(failed.body.find("alpha/x/y"), std::string::npos) << failed.body;
}

TEST_P(Docbase, ListingHashesFollowTheFiles) {
  const std::string rel = "docbase_en/alpha/docs/intro.md";
  // Asks for a fresh listing on each call and returns the hash of the named entry, or an empty
  // string when the entry is missing or has no hash.
  auto hash_of = [&](const std::string& name) {
    Json listing = BodyJSON(Get(root, "tree", "alpha", "docs"));
    for (const Json& e : listing["data"]["entries"])
      if (e["name"] == name) return e.value("hash", std::string());
    return std::string();
  };
  EXPECT_EQ(hash_of("intro.md"), crypto::SHA256Hex("Intro\n"));
  // Asked a second time with the file unchanged: a repeated listing has to give the same hash as
  // the first.
  EXPECT_EQ(hash_of("intro.md"), crypto::SHA256Hex("Intro\n"));
  // Rewritten in place with the same size and its old modification time:
  // the listing still tells the new content.
  struct stat before;
  // The times must be taken before the write below, which changes them.
  ASSERT_EQ(::stat(site->dir().Sub(rel).c_str(), &before), 0);
  // "Outro\n" and "Intro\n" are both 6 bytes, so the size does not give the change away.
  site->dir().Write(rel, "Outro\n");
  // utimensat expects the access time first and the modification time second.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  // With the old modification time put back, size and mtime are as before. The inode's change time
  // cannot be set this way and still moves, so hashes kept from one listing to the next must not
  // be matched by size and mtime alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, site->dir().Sub(rel).c_str(), times, 0), 0);
  EXPECT_EQ(hash_of("intro.md"), crypto::SHA256Hex("Outro\n"));
  EXPECT_EQ(BodyJSON(Get(root, "stat", "alpha", "docs/intro.md"))["data"]["hash"], crypto::SHA256Hex("Outro\n"));
}

TEST_P(Docbase, HardLinksAreRefusedToProjectBoundAdministrators) {
  site->dir().Write("docbase_en/beta/2024-06-01-secret.md", "beta's own\n");
  // Placed on disk: a second name inside alpha for beta's file.
  ASSERT_EQ(::link(site->dir().Sub("docbase_en/beta/2024-06-01-secret.md").c_str(),
                   site->dir().Sub("docbase_en/alpha/2024-06-01-hl.md").c_str()),
            0);
  const std::string p = "2024-06-01-hl.md";
  for (HttpReply r : {Get(member, "file", "alpha", p), Get(member, "file", "alpha", p, "&format=json"),
                      Get(member, "stat", "alpha", p)}) {
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], "file has other hard links");
    EXPECT_EQ(r.body.find("beta's own"), std::string::npos);
  }
  Json listing = BodyJSON(Get(member, "tree", "alpha", ""));
  // The listing leaves the file out for the member, in line with the refusals above.
  for (const Json& e : listing["data"]["entries"]) EXPECT_NE(e["name"], p);
  Json items = BodyJSON(Call(port(), member, "POST", "/api/admin/docbase/batch",
                             Json{{"project", "alpha"}, {"paths", Json::array({p})}}.dump()))["data"]["items"];
  // As with symbolic links, the batch reports the file as missing and does not fail.
  EXPECT_EQ(items[0]["exists"], false);
  // A file of one name stays readable, and a super administrator (who
  // reaches every project) reads the linked one too.
  EXPECT_EQ(Get(member, "file", "alpha", "project.md").status, 200);
  HttpReply all = Get(root, "file", "alpha", p);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, "beta's own\n");
}

TEST_P(Docbase, NamesThatHideOrImitateAnotherAreRefused) {
  // Format characters (Unicode Cf): a right-to-left override, a zero-width space.
  const std::string rlo = "\xE2\x80\xAE", zwsp = "\xE2\x80\x8B";
  // The last case has the character in a folder name, so the check has to cover every part of the
  // path and not just the file's name.
  for (const std::string& name : {"a" + rlo + "dm.exe.md", "x" + zwsp + ".md", "d" + zwsp + "/x.md"}) {
    HttpReply w = Save(root, {{"project", "alpha"}, {"path", name}, {"content", "x"}});
    EXPECT_EQ(w.status, 422) << name;
    EXPECT_EQ(BodyJSON(w)["message"], "name holds an invisible or format character") << name;
    HttpReply up = PostMultipart(port(), root, "/api/admin/docbase/file",
                                 {{"project", "alpha"}, {"path", name}, {"file", "u", "u.md"}});
    EXPECT_EQ(up.status, 422) << name;
  }
  // Making a folder goes through another API than saving, and has to apply the same rule to names.
  HttpReply dir = Call(port(), root, "POST", "/api/admin/docbase/mkdir", Json{{"project", "alpha"}, {"path", "d" + zwsp}}.dump());
  EXPECT_EQ(dir.status, 422);
  EXPECT_EQ(BodyJSON(dir)["message"], "name holds an invisible or format character");
  Json listing = BodyJSON(Get(root, "tree", "alpha", ""));
  EXPECT_EQ(listing["data"]["entries"].size(), 3u) << listing.dump();  // .hidden.md, docs, project.md

  // "é" composed (NFC) and decomposed (NFD) are one name.
  const std::string nfc = "caf\xC3\xA9", nfd = "cafe\xCC\x81";
  // The composed form is one code point, the bytes C3 A9; the decomposed form is a plain "e"
  // followed by the combining accent CC 81. On disk these are different names, so the file system
  // alone would not report the clash.
  ASSERT_EQ(Save(root, {{"project", "alpha"}, {"path", nfc + ".md"}, {"content", "composed"}}).status, 200);
  // The message names the file that is already there, since the two names look alike on the
  // screen.
  HttpReply twin = Save(root, {{"project", "alpha"}, {"path", nfd + ".md"}, {"content", "decomposed"}});
  EXPECT_EQ(twin.status, 409);
  EXPECT_EQ(BodyJSON(twin)["message"], "\"" + nfc + ".md\" already exists (the same name in another Unicode form)");
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/alpha/" + nfd + ".md")));
  // The same bytes again are the same file.
  EXPECT_EQ(Save(root, {{"project", "alpha"}, {"path", nfc + ".md"}, {"content", "v2"}, {"overwrite", true}}).status, 200);
  // This folder does not clash with the file saved above, whose name ends in ".md". The decomposed
  // form now exists as a folder, so the roles of the two forms are swapped for the checks below.
  ASSERT_EQ(Call(port(), root, "POST", "/api/admin/docbase/mkdir", Json{{"project", "alpha"}, {"path", nfd}}.dump()).status, 200);
  HttpReply dir_twin = Call(port(), root, "POST", "/api/admin/docbase/mkdir", Json{{"project", "alpha"}, {"path", nfc}}.dump());
  EXPECT_EQ(dir_twin.status, 409) << dir_twin.body;
  // The clash is in a folder on the way to the file and not in the file's own name, so each part
  // of the path has to be compared with what exists.
  HttpReply into_twin = Save(root, {{"project", "alpha"}, {"path", nfc + "/x.md"}, {"content", "x"}});
  EXPECT_EQ(into_twin.status, 409);
  EXPECT_EQ(BodyJSON(into_twin)["message"], "\"" + nfd + "\" already exists (the same name in another Unicode form)");
  EXPECT_EQ(Save(root, {{"project", "alpha"}, {"path", nfd + "/x.md"}, {"content", "x"}}).status, 200);
}

TEST_P(Docbase, AFolderBelowAFileIsAConflict) {
  // img does not exist yet; the upload makes it. A picture then stands where the calls below need
  // a folder.
  ASSERT_EQ(PostMultipart(port(), root, "/api/admin/docbase/file",
                          {{"project", "alpha"}, {"path", "img/pic.png"}, {"file", TinyPNG(), "pic.png"}})
                .status,
            200);
  // The file is met both as the direct parent and one level higher, through mkdir, save and
  // upload. The mkdir replies come first because replies[0] is compared in full below.
  std::vector<HttpReply> replies = {
      Call(port(), root, "POST", "/api/admin/docbase/mkdir", R"({"project":"alpha","path":"img/pic.png/sub"})"),
      Call(port(), root, "POST", "/api/admin/docbase/mkdir", R"({"project":"alpha","path":"img/pic.png/sub","parents":false})"),
      Save(root, {{"project", "alpha"}, {"path", "img/pic.png/sub/x.md"}, {"content", "x"}}),
      Save(root, {{"project", "alpha"}, {"path", "img/pic.png/x.md"}, {"content", "x"}}),
      PostMultipart(port(), root, "/api/admin/docbase/file",
                    {{"project", "alpha"}, {"path", "img/pic.png/u.png"}, {"file", TinyPNG(), "u.png"}}),
  };
  for (const HttpReply& r : replies) {
    EXPECT_EQ(r.status, 409) << r.body;
    std::string message = BodyJSON(r)["message"];
    EXPECT_NE(message.find("alpha/img/pic.png"), std::string::npos) << message;
    // Compared in lower case, so the check does not depend on how the wording is capitalised.
    EXPECT_NE(ToLowerASCII(message).find("not a directory"), std::string::npos) << message;
    EXPECT_EQ(message.find(site->path()), std::string::npos) << message;
  }
  EXPECT_EQ(BodyJSON(replies[0])["message"], "mkdir alpha/img/pic.png: not a directory");
  // The file that stood in the way must not have been replaced by a folder.
  EXPECT_TRUE(fs::IsFile(site->dir().Sub("docbase_en/alpha/img/pic.png")));
}

// TEST_P cases run only when their suite is instantiated, so without this line none of the tests
// above would run.
LM_SITE_SUITE(Docbase);

}  // namespace
}  // namespace lm::test
