// The document-base rules without HTTP: names, path cleaning, the mapping
// into the document root (links included), the write rules and file state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "manage/docbase.h"
#include "support/site_env.h"

namespace lm {
namespace {

// Checks the document-base functions by calling them directly against files in the fixture's
// directory, with no server involved. SetUp loads a configuration whose root is docs and puts one
// project file inside that root and one file beside it, so that a test can tell an accepted path
// from one that escapes. Path cases go through Resolve, which folds a Refusal into a plain status
// number, while write and stat cases call their functions themselves and often look at the disk
// afterwards. The last test drops the configuration that SetUp loaded.
class DocbaseRules : public test::SiteEnv {
 protected:
  void SetUp() override {
    SiteEnv::SetUp();
    LoadConfigJSON(R"({"document":{"root":"docs"}})");
    // The text is exactly 8 bytes long, and the fingerprint and stat tests depend on that size.
    dir_.Write("docs/tools/project.md", "# Tools\n");
    // Lies beside docs and not below it, so a link to it leaves the document root.
    dir_.Write("outside/secret.md", "secret\n");
  }
  // status of the refusal, 0 when accepted
  int Resolve(const std::string& project, const std::string& path, bool required, DocbaseTarget* t = nullptr) {
    // Callers that need just the status pass no target, but the function still needs somewhere to
    // put its result.
    DocbaseTarget tmp;
    Refusal e = resolveDocbaseTarget(project, path, required, t ? t : &tmp);
    return e ? e.status : 0;
  }
};

TEST(DocbaseNames, ProjectNamesAndPathCleaning) {
  // The slug is judged as given, so the space in " tools" fails here, while resolveDocbaseTarget
  // trims the project name first and accepts " tools ". The longest accepted name has 64
  // characters.
  struct Slug {
    std::string slug;
    bool ok;
  } slugs[] = {{"a.b", true},          {"Tools.next", true},  {".hidden", false}, {"-x", false},
               {"_x", false},          {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
               {"a b", false},         {"a/b", false},        {"caf\xc3\xa9", false}, {" tools", false}, {"", false}};
  for (const auto& c : slugs) EXPECT_EQ(isSafeAdminProjectSlug(c.slug), c.ok) << c.slug;

  // Backslashes turn into slashes, repeated slashes collapse, outer blanks and slashes go, and "."
  // segments vanish. A path made of nothing else cleans to the empty string, which stands for the
  // project folder.
  struct Rel {
    std::string in, out;
  } rels[] = {{"\\docs\\\\intro.md", "docs/intro.md"}, {"  /docs//intro.md  ", "docs/intro.md"}, {"/", ""},
              {".", ""},                            {"", ""},                                   {"a/./b/", "a/b"}};
  for (const auto& c : rels) EXPECT_EQ(cleanDocbaseRel(c.in), c.out) << c.in;

  // The value is trimmed and compared without regard to case. Words outside the accepted set, "on"
  // among them, count as no.
  for (const char* yes : {"1", "true", " YES ", "True"}) EXPECT_TRUE(parseDocbaseOverwrite(yes)) << yes;
  for (const char* no : {"", "0", "no", "on"}) EXPECT_FALSE(parseDocbaseOverwrite(no)) << no;

  // The extension comes back in lower case with its dot. A name that starts with its only dot is
  // all extension, and a dot in a folder name does not count, so "a.b/c" has none.
  EXPECT_EQ(docbaseExt("Guide.MD"), ".md");
  EXPECT_EQ(docbaseExt(".md"), ".md");
  EXPECT_EQ(docbaseExt("README"), "");
  EXPECT_EQ(docbaseExt("a.b/c"), "");
}

TEST_F(DocbaseRules, PathsThatLeaveTheProjectOrBreakHeadersAreRefused) {
  // The required flag decides what an empty path means: the project folder itself when false, a
  // refusal when true. Two dots are refused wherever they stand, so "a/../b.md" fails although it
  // would end up inside the project, and so does the harmless-looking name "notes..md".
  struct Case {
    std::string project, path;
    bool required;
    int status;
  } cases[] = {
      {"tools", "docs/intro.md", true, 0},
      {" tools ", "", false, 0},
      {"tools", "", true, 422},           // path required
      {"tools", "notes..md", true, 422},  // ".." anywhere
      {"tools", "../x.md", true, 422},
      {"tools", "a/../b.md", true, 422},
      {"tools", "a\r\nb.md", true, 422},
      {"tools", "say\"hi\".md", true, 422},
      {"tools", "tab\there.md", true, 422},
      {"tools", "bad\xff.md", true, 422},
      {"../tools", "x.md", true, 422},  // invalid project
      {".git", "config", true, 422},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.project, c.path, c.required), c.status) << c.project << " " << c.path;

  DocbaseTarget t;
  // Nothing exists at this path, so resolving does not need the file to be there. The absolute
  // path holds "docs" twice, once as the root and once as a folder inside the project.
  ASSERT_EQ(Resolve(" tools ", "\\docs\\intro.md", true, &t), 0);
  EXPECT_EQ(t.project, "tools");
  EXPECT_EQ(t.rel, "docs/intro.md");
  EXPECT_EQ(t.abs, dir_.Sub("docs/tools/docs/intro.md"));
}

TEST_F(DocbaseRules, LinksNeverLeadOutOfTheRoot) {
  ASSERT_EQ(::symlink(dir_.Sub("outside").c_str(), dir_.Sub("docs/tools/out").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Sub("outside/secret.md").c_str(), dir_.Sub("docs/tools/secret.md").c_str()), 0);
  // To an existence test that follows links this looks like a missing file, and creating it would
  // make the file at the link's target. It therefore has to be refused and not treated as a new
  // name.
  ASSERT_EQ(::symlink("/nonexistent/target", dir_.Sub("docs/tools/dangling.md").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Sub("docs/tools").c_str(), dir_.Sub("docs/tools/self").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Sub("outside").c_str(), dir_.Sub("docs/linked").c_str()), 0);

  // Through a linked folder: existing files, new files and new folders.
  EXPECT_EQ(Resolve("tools", "out/secret.md", true), 422);
  // Neither "new" nor "deep.md" exists, so the link has to be noticed in the part of the path that
  // does exist.
  EXPECT_EQ(Resolve("tools", "out/new/deep.md", true), 422);
  EXPECT_EQ(Resolve("tools", "out", true), 422);
  EXPECT_EQ(Resolve("tools", "secret.md", true), 422);
  EXPECT_EQ(Resolve("tools", "dangling.md", true), 422);
  EXPECT_EQ(Resolve("linked", "secret.md", true), 422);
  EXPECT_EQ(Resolve("linked", "", false), 422);
  // A link that stays inside the root is followed.
  EXPECT_EQ(Resolve("tools", "self/project.md", true), 0);

  // Overwriting is allowed here, so the 422 comes from the link and not from the rule about
  // existing files.
  Refusal w = writeDocbaseFileBytes("tools", "out/x.md", "x", true);
  EXPECT_EQ(w.status, 422);
  EXPECT_FALSE(fs::Exists(dir_.Sub("outside/x.md")));
  w = writeDocbaseFileBytes("tools", "dangling.md", "x", true);
  EXPECT_EQ(w.status, 422);
  DocbaseStat s;
  // Stat obeys the same link rule, so it reports no size or fingerprint for a file outside the
  // root.
  EXPECT_EQ(docbaseStatPath("tools", "secret.md", &s).status, 422);
}

TEST_F(DocbaseRules, LinksNeverLeadIntoAnotherProject) {
  dir_.Write("docs/beta/2024-06-01-b.md", "b\n");
  // A relative link is read from the folder that holds it, so "../beta" and the "beta" below both
  // reach docs/beta. Both targets lie inside the document root, and a check against the root alone
  // would let them pass.
  ASSERT_EQ(::symlink("../beta", dir_.Sub("docs/tools/bl").c_str()), 0);
  ASSERT_EQ(::symlink("beta", dir_.Sub("docs/alias").c_str()), 0);
  EXPECT_EQ(Resolve("tools", "bl/2024-06-01-b.md", true), 422);
  EXPECT_EQ(Resolve("tools", "bl/new.md", true), 422);
  EXPECT_EQ(Resolve("tools", "bl", true), 422);
  EXPECT_EQ(Resolve("alias", "2024-06-01-b.md", true), 422);
  EXPECT_EQ(Resolve("alias", "", false), 422);
  // The same file resolves under its own project, which shows that the refusals above are due to
  // the links.
  EXPECT_EQ(Resolve("beta", "2024-06-01-b.md", true), 0);
  // A project that has no folder yet resolves; its folder is made on write.
  EXPECT_EQ(Resolve("fresh", "a.md", true), 0);
  EXPECT_FALSE(writeDocbaseFileBytes("fresh", "a.md", "a", false));
  EXPECT_EQ(dir_.Read("docs/fresh/a.md"), "a");
}

TEST_F(DocbaseRules, NameLengthsAndDepth) {
  // The name limit counts bytes in one segment and the path limit counts the whole. The row with
  // 250 + 1 + 261 is 512 long, so the name limit alone refuses it. The row with 250 + 1 + 250 + 1
  // + 10 is also 512 and passes, and one more character makes 513.
  struct Case {
    std::string path;
    std::string message;  // "" resolves
  } cases[] = {
      {std::string(255, 'n'), ""},
      {std::string(256, 'n'), "name too long (at most 255 bytes)"},
      {"d/" + std::string(300, 'n') + ".md", "name too long (at most 255 bytes)"},
      {std::string(250, 'a') + "/" + std::string(261, 'b'), "name too long (at most 255 bytes)"},
      {std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(10, 'c'), ""},  // 512 characters
      {std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(11, 'c'), "path too long (at most 512 characters)"},
  };
  for (const Case& c : cases) {
    DocbaseTarget t;
    Refusal e = resolveDocbaseTarget("tools", c.path, true, &t);
    EXPECT_EQ(e ? e.message : "", c.message) << c.path.size();
  }
  // The flag says whether the path names a folder. For a file the last segment is not counted, so
  // "a/b/c/d/x.md" has 4 levels, as has the folder "a/b/c/d".
  EXPECT_FALSE(docbaseDepthAllowed("a/b/c/d/x.md", false));
  EXPECT_EQ(docbaseDepthAllowed("a/b/c/d/e/x.md", false).message, "path too deep (at most 4 folder levels)");
  EXPECT_FALSE(docbaseDepthAllowed("a/b/c/d", true));
  EXPECT_EQ(docbaseDepthAllowed("a/b/c/d/e", true).status, 422);
}

#ifdef LUMERET_TEST_HOOKS
TEST_F(DocbaseRules, FingerprintsAreReadOncePerChange) {
  std::string abs = dir_.Sub("docs/tools/project.md");
  // The counter keeps running, so the test compares differences from this starting value.
  size_t reads = DocbaseHashReadsForTest();
  EXPECT_EQ(docbaseFileHash(abs, 8), crypto::SHA256Hex("# Tools\n"));
  EXPECT_EQ(docbaseFileHash(abs, 8), crypto::SHA256Hex("# Tools\n"));
  DocbaseStat s;
  // Stat uses the fingerprint already held, so three requests together cost one read.
  ASSERT_FALSE(docbaseStatPath("tools", "project.md", &s));
  EXPECT_EQ(DocbaseHashReadsForTest() - reads, 1u);
  // The new text is also 8 bytes long, so the size alone cannot reveal the change.
  dir_.Write("docs/tools/project.md", "# Tool2\n");
  EXPECT_EQ(docbaseFileHash(abs, 8), crypto::SHA256Hex("# Tool2\n"));
  EXPECT_EQ(DocbaseHashReadsForTest() - reads, 2u);
}
#endif

TEST_F(DocbaseRules, WriteRules) {
  // The rows run in order and build on one another: "new/deep/a.md" creates the folders that the
  // last two rows try to write to. Text files may hold 2097152 bytes (2 * 1024 * 1024) and
  // pictures 5242880 (5 * 1024 * 1024), and one byte more gives 413.
  struct Case {
    std::string path;
    size_t size;
    bool overwrite;
    int status;
  } cases[] = {
      {"README", 1, false, 422},  // extension not allowed
      {".env", 1, false, 422},
      {"notes.html", 1, false, 422},
      {"Guide.MD", 1, false, 0},
      {"big.md", 2097152, false, 0},
      {"bigger.md", 2097153, false, 413},
      {"pic.png", 5242880, false, 0},
      {"pic.svg", 5242881, false, 413},
      {"empty.txt", 0, false, 0},
      {"new/deep/a.md", 3, false, 0},
      {"project.md", 3, false, 409},  // file exists
      {"project.md", 3, true, 0},
      {"new", 3, true, 422},       // no extension
      {"new/deep", 3, true, 422},  // a folder, no extension either
  };
  for (const auto& c : cases) {
    Refusal e = writeDocbaseFileBytes("tools", c.path, std::string(c.size, 'x'), c.overwrite);
    EXPECT_EQ(e ? e.status : 0, c.status) << c.path << ": " << e.message;
  }
  EXPECT_EQ(dir_.Read("docs/tools/project.md"), "xxx");
  EXPECT_TRUE(fs::IsDir(dir_.Sub("docs/tools/new/deep")));
  // The folder's name ends in an allowed extension, so it passes that rule and reaches the
  // directory check, which refuses it even with overwrite set.
  dir_.Write("docs/tools/folder.md/keep.txt", "k");
  Refusal dir = writeDocbaseFileBytes("tools", "folder.md", "x", true);
  EXPECT_EQ(dir.status, 409);
  EXPECT_EQ(dir.message, "path is a directory");
  // Nothing but the targets themselves: no temporary file stays behind.
  auto listing = fs::ListDir(dir_.Sub("docs/tools"));
  ASSERT_TRUE(listing.ok());
  for (const auto& e : listing.value) EXPECT_EQ(e.name.find(".tmp"), std::string::npos) << e.name;
}

TEST_F(DocbaseRules, StatOfFilesFoldersAndMissingPaths) {
  dir_.Write("docs/tools/empty.md", "");
  // One byte over the text limit: stat still reports the size but leaves the fingerprint empty.
  dir_.Write("docs/tools/large.txt", std::string(2097153, 'a'));
  DocbaseStat s;
  ASSERT_FALSE(docbaseStatPath("tools", "project.md", &s));
  EXPECT_TRUE(s.exists);
  EXPECT_EQ(s.type, "file");
  EXPECT_EQ(s.size, 8);
  EXPECT_EQ(s.hash, crypto::SHA256Hex("# Tools\n"));
  // Compares the exact text, key order included. The modification time differs from run to run, so
  // it is taken from the result.
  EXPECT_EQ(s.ToJson().dump(), R"({"exists":true,"size":8,"mtime":)" + std::to_string(s.mtime) + R"(,"hash":")" + s.hash +
                                   R"(","type":"file","path":"project.md"})");

  // The same object is passed to call after call, so the checks below also show that a fingerprint
  // left from project.md does not linger.
  ASSERT_FALSE(docbaseStatPath("tools", "empty.md", &s));
  EXPECT_EQ(s.size, 0);
  EXPECT_FALSE(s.ToJson().contains("hash"));
  ASSERT_FALSE(docbaseStatPath("tools", "large.txt", &s));
  EXPECT_EQ(s.size, 2097153);
  EXPECT_TRUE(s.hash.empty());
  ASSERT_FALSE(docbaseStatPath("tools", "", &s));
  EXPECT_EQ(s.type, "dir");
  EXPECT_EQ(s.size, 0);
  EXPECT_FALSE(s.ToJson().contains("path"));
  // A missing path is an answer and not a refusal. The type and the fingerprint are left out, and
  // the path is given back in its cleaned form.
  ASSERT_FALSE(docbaseStatPath("tools", "/no/such.md", &s));
  EXPECT_EQ(s.ToJson().dump(), R"({"exists":false,"size":0,"mtime":0,"path":"no/such.md"})");
}

TEST_F(DocbaseRules, WithoutConfigurationNothingResolves) {
  // The project and its folder are still on disk, so both results below come from the missing
  // configuration. That gives 503, where a bad path gives 422.
  ResetConfigStoreForTest();
  EXPECT_EQ(Resolve("tools", "a.md", true), 503);
  EXPECT_FALSE(projectDocbaseDirExists("tools"));
}

}  // namespace
}  // namespace lm
