/*
 * Checks how AssetURL appends a version to a static file's address: the file's modification time
 * where there is a regular file, otherwise the version given to SetAssetVersion. Paths are
 * resolved against the working directory, so the tests enter a temporary one and set file times by
 * hand. Looked-up times are kept for a while, and that period and the version are process-wide
 * state that the tests change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "render/assets.h"
#include "support/testenv.h"

namespace lm {
namespace {

TEST(AssetURL, VersionsByFileTimeElseAssetVersion) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  dir.Write("static/css/site.css", "body{}");
  dir.Write("rel/app.js", "x");
  utimbuf t{1700000000, 1700000000};
  ASSERT_EQ(utime(dir.Sub("static/css/site.css").c_str(), &t), 0);
  // A fixed time makes the expected query exact; the folder created next shows that a directory
  // does not count as a file.
  ASSERT_EQ(utime(dir.Sub("rel/app.js").c_str(), &t), 0);
  ::mkdir(dir.Sub("static/folder.css").c_str(), 0755);
  // The surrounding spaces are trimmed: the fallback reads v=3.61.5.
  SetAssetVersion(" 3.61.5 ");

  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  ", ""},
      {"/static/css/site.css", "/static/css/site.css?v=1700000000"},
      {"/static/css/site.css?x=1", "/static/css/site.css?x=1&v=1700000000"},
      {"rel/app.js", "rel/app.js?v=1700000000"},
      {"/static/missing.css", "/static/missing.css?v=3.61.5"},
      {"/static/folder.css", "/static/folder.css?v=3.61.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(AssetURL(c.in), c.want) << c.in;
}

TEST(AssetURL, ChangedFileShowsOnceItsTimeIsLookedAtAgain) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  dir.Write("static/a.css", "a");
  utimbuf t1{1700000000, 1700000000}, t2{1700000100, 1700000100};
  ASSERT_EQ(utime(dir.Sub("static/a.css").c_str(), &t1), 0);
  EXPECT_EQ(AssetURL("/static/a.css"), "/static/a.css?v=1700000000");
  ASSERT_EQ(utime(dir.Sub("static/a.css").c_str(), &t2), 0);
  EXPECT_EQ(AssetURL("/static/a.css"), "/static/a.css?v=1700000000");  // within the second
  // With a period of zero the next call reads the file time again, and the removal below is
  // noticed at once.
  SetAssetTimesTTLForTest(std::chrono::milliseconds(0));
  EXPECT_EQ(AssetURL("/static/a.css"), "/static/a.css?v=1700000100");
  ::unlink(dir.Sub("static/a.css").c_str());
  SetAssetVersion("9.9");
  EXPECT_EQ(AssetURL("/static/a.css"), "/static/a.css?v=9.9");
  // Puts caching back before the last check. The same URL just answered 9.9 here, so times
  // remembered by URL alone could give that answer in the other directory too.
  SetAssetTimesTTLForTest(std::chrono::milliseconds(1000));

  // Another working directory is another file.
  test::TempDir other;
  test::ScopedChdir cd2(other.path());
  other.Write("static/a.css", "b");
  ASSERT_EQ(utime(other.Sub("static/a.css").c_str(), &t2), 0);
  EXPECT_EQ(AssetURL("/static/a.css"), "/static/a.css?v=1700000100");
}

}  // namespace
}  // namespace lm
