// The program itself, started in an empty working directory.
#include <gtest/gtest.h>

#include "support/testenv.h"

namespace lm {
namespace {

TEST(Startup, EmptyDirectoryIsNotInstalled) {
  test::PortLock lock(7799);
  if (test::PortTaken(7799))
    GTEST_SKIP() << "port 7799 is in use by another program (a running server?); this test needs it free";
  test::TempDir dir;
  test::ServerProcess proc(dir.path());
  ASSERT_TRUE(proc.Start());
  ASSERT_TRUE(proc.WaitListening(7799)) << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("not installed — open /install")) << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("listening on http://0.0.0.0:7799")) << proc.Stderr();
  auto home = test::Get(7799, "/");
  EXPECT_EQ(home.status, 302);
  EXPECT_EQ(home.Header("Location"), "/install");
  EXPECT_EQ(test::Get(7799, "/api/search").status, 503);
}

}  // namespace
}  // namespace lm
