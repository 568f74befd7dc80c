// Flag images of the language packs below "/language/".
#include <gtest/gtest.h>

#include "support/testenv.h"

namespace lm {
namespace {

// Starts the real program in a temporary folder and asks it for flag images over HTTP. The
// supplied files and a config.json naming a free port must be in place before the process starts,
// and requests wait until that port listens. A pack's SVG comes with its type and a one-day cache
// lifetime, and a table then checks the status for other methods, extensions and paths.
TEST(LanguageFlags, ServedFromThePackFolderAndNothingElse) {
  test::TempDir dir;
  test::CopySuppliedFiles(dir.path());
  // This nested file really exists, so its 403 below comes from the shape of the path; a missing
  // pack or flag gives 404.
  dir.Write("language/en/sub/us.svg", "<svg/>");
  int port = test::FreePort();
  dir.Write("config.json", R"({"server": {"port": )" + std::to_string(port) + "}}");
  test::ServerProcess proc(dir.path());
  ASSERT_TRUE(proc.Start());
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();

  auto flag = test::Get(port, "/language/en/us.svg");
  EXPECT_EQ(flag.status, 200);
  EXPECT_EQ(flag.Header("Content-Type"), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(flag.Header("Cache-Control"), "public, max-age=86400");
  EXPECT_NE(flag.body.find("<svg"), std::string::npos);
  EXPECT_EQ(test::Get(port, "/language/en-US/us.svg").body, flag.body);
  EXPECT_EQ(test::Get(port, "/language/zh/cn.svg").status, 200);

  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"HEAD", "/language/en/us.svg", 200},   {"POST", "/language/en/us.svg", 405},
      {"GET", "/language/en/us.png", 403},    {"GET", "/language/en/sub/us.svg", 403},
      {"GET", "/language/xx/us.svg", 404},    {"GET", "/language/en/none.svg", 404},
      {"GET", "/language/en/common.json", 403}, {"GET", "/language/en%5Cx/us.svg", 403},
      {"GET", "/language/en", 403},
  };
  for (const auto& c : cases) {
    test::HttpCall call;
    call.method = c.method;
    call.path = c.path;
    EXPECT_EQ(test::Http(port, call).status, c.status) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace lm
