// Path guards: cleaning, the sensitive-path test, static extensions and
// ResolveUnderRoot.
#include <gtest/gtest.h>

#include "core/path.h"
#include "http/guards.h"
#include "support/testenv.h"

namespace lm {
namespace {

TEST(NormalizeURLPath, Cleans) {
  // Climbing past the root of a rooted path is dropped, so "/x/../../y" gives "/y". A path without
  // a leading slash keeps its "..": "../x" becomes "/../x", so callers cannot take the result to
  // be free of "..".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "/"}, {".", "/"}, {"a/b", "/a/b"}, {"/x/../../y", "/y"}, {"//", "/"}, {"/./", "/"}, {"../x", "/../x"},
               {"/a/./b//c/../", "/a/b"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeURLPath(c.in), c.want) << c.in;
}

TEST(IsBlockedSensitivePath, Table) {
  // Whole path parts are compared: "/database" is not "/data", and "logos" does not pass for the
  // open folder "logo". The path is cleaned first, so "//data" is still caught and
  // "/cache/../static/app.css" is judged as "/static/app.css".
  struct Case {
    const char* path;
    bool blocked;
  } cases[] = {
      {"/cache/logo/a.png", false}, {"/cache/thumbs", false},   {"/language/en/flag.svg", false},
      {"/cache", true},             {"/cache/", true},          {"/cache/site_settings.json", true},
      {"/data/x.db", true},         {"//data", true},           {"/language/en/common.json", true},
      {"/language", true},          {"/cache/../static/app.css", false}, {"/cache/logos/x.png", true},
      {"/static/app.css", false},   {"/database", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBlockedSensitivePath(c.path), c.blocked) << c.path;
}

TEST(IsLanguagePackFlagSVGPath, Table) {
  // The extension may be in either case, but the file must sit directly in one language folder,
  // and ".." does not count as such a folder.
  EXPECT_TRUE(IsLanguagePackFlagSVGPath("/language/en/flag.SVG"));
  EXPECT_FALSE(IsLanguagePackFlagSVGPath("/language/en/sub/flag.svg"));
  EXPECT_FALSE(IsLanguagePackFlagSVGPath("/language/flag.svg"));
  EXPECT_FALSE(IsLanguagePackFlagSVGPath("/language/../en/flag.svg"));
  EXPECT_FALSE(IsLanguagePackFlagSVGPath("/language/en/flag.png"));
}

TEST(IsSafeStaticRelativePath, Table) {
  // The extension decides, in either case, and a name that is nothing else, ".css", passes. A ".."
  // is refused even where the path would stay inside, as in "a/../b.css".
  struct Case {
    const char* rel;
    bool ok;
  } cases[] = {{"css/site.css", true}, {"/js/app.min.JS", true}, {"fonts/a.woff2", true}, {".css", true},
               {"", false},            {".", false},             {"a/../b.css", false},   {"page.html", false},
               {"dir/", false},        {"/", false},             {"noext", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSafeStaticRelativePath(c.rel), c.ok) << c.rel;
}

TEST(ResolveUnderRoot, StaysInsideRoot) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  // The root is relative, so it is resolved against the temporary directory. The folder is not
  // created here, so resolving works without it being on disk.
  std::string root = path::Abs("docbase_en");
  auto ok = ResolveUnderRoot("docbase_en", "alpha/2024-01-01-a.md");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value, root + "/alpha/2024-01-01-a.md");
  // A leading slash still means below the root, not the root of the disk, and an empty path gives
  // the root itself.
  EXPECT_EQ(ResolveUnderRoot("docbase_en", "/alpha").value, root + "/alpha");
  EXPECT_EQ(ResolveUnderRoot("docbase_en", "").value, root);
  // "a/../../x" enters a, returns to the root and then climbs above it. The check is strict:
  // "..notes" is refused for its first two dots although it could be an ordinary name.
  for (const char* bad : {"..\\x", "a/../../x", "..", "../", "..notes", "../../etc/passwd"}) {
    auto r = ResolveUnderRoot("docbase_en", bad);
    EXPECT_TRUE(r.err.Is(Error::kPathEscape)) << bad;
    EXPECT_EQ(r.err.message(), "path escapes document root") << bad;
  }
}

}  // namespace
}  // namespace lm
