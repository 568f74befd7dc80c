#include <gtest/gtest.h>
#include <sys/stat.h>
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
  ASSERT_EQ(utime(dir.Sub("rel/app.js").c_str(), &t), 0);
  ::mkdir(dir.Sub("static/folder.css").c_str(), 0755);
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

}  // namespace
}  // namespace lm
