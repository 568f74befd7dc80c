#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "index/doc_files.h"
#include "support/testenv.h"

namespace lm {
namespace {

// The name-by-name walk resolves what the whole resolution does, links
// (of files and of folders, inside and out), missing names and "." included.
TEST(DocFiles, RealPathBelowResolvesAsRealPathOf) {
  test::TempDir dir;
  const std::string base = RealPathOf(dir.path());
  ASSERT_FALSE(base.empty());
  ASSERT_EQ(::mkdir((base + "/p").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base + "/p/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base + "/q").c_str(), 0755), 0);
  ASSERT_FALSE(fs::WriteFile(base + "/p/a.md", "a", 0644));
  ASSERT_FALSE(fs::WriteFile(base + "/p/sub/b.md", "b", 0644));
  ASSERT_FALSE(fs::WriteFile(base + "/q/c.md", "c", 0644));
  ASSERT_EQ(::symlink("../q/c.md", (base + "/p/link.md").c_str()), 0);
  ASSERT_EQ(::symlink("../q", (base + "/p/qdir").c_str()), 0);
  ASSERT_EQ(::symlink("sub/b.md", (base + "/p/near.md").c_str()), 0);
  ASSERT_EQ(::symlink("gone.md", (base + "/p/dangling.md").c_str()), 0);

  const char* cases[] = {"p/a.md",      "p/sub/b.md",     "p/./sub/b.md", "p/link.md",  "p/qdir/c.md",
                         "p/near.md",   "p/dangling.md",  "p/missing.md", "p/a.md/x",   "p/sub",
                         "p/sub/../a.md", "q/c.md",       "p"};
  for (const char* rel : cases) {
    EXPECT_EQ(RealPathBelow(base, rel), RealPathOf(base + "/" + rel)) << rel;
  }
  EXPECT_EQ(RealPathBelow(base, "p/link.md"), base + "/q/c.md");
  EXPECT_EQ(RealPathBelow(base, "p/missing.md"), "");

  // The walk's last lstat stands for the path's stat only when no link was
  // on the way: a caller may then skip its own.
  ASSERT_FALSE(fs::WriteFile(base + "/p/sub/b.md", "longer text", 0644));
  struct Last {
    const char* rel;
    bool given;
  } lasts[] = {{"p/sub/b.md", true}, {"p/sub", true},        {"p/link.md", false},
               {"p/qdir/c.md", false}, {"p/missing.md", false}, {"p/sub/../a.md", false}};
  for (const Last& c : lasts) {
    fs::FileInfo last;
    last.exists = true;  // the walk must clear what it does not fill
    RealPathBelow(base, c.rel, &last);
    EXPECT_EQ(last.exists, c.given) << c.rel;
    if (!c.given) continue;
    fs::FileInfo st = fs::Stat(base + "/" + c.rel);
    EXPECT_EQ(last.size, st.size) << c.rel;
    EXPECT_EQ(last.mtime_ns, st.mtime_ns) << c.rel;
    EXPECT_EQ(last.is_regular, st.is_regular) << c.rel;
    EXPECT_FALSE(last.is_symlink) << c.rel;
  }
}

}  // namespace
}  // namespace lm
