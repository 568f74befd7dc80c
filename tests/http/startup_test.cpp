// The program itself, started in an empty working directory.
#include <gtest/gtest.h>

#include <string>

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
  auto unavailable = test::Get(7799, "/api/search");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.Header("Retry-After"), "5");
}

// Before install, one member of config.json of the wrong type: every other
// member stands (the listener's address above all), the log names the one
// that failed, and an unreadable host never widens the bind.
TEST(Startup, AMistypedMemberBeforeInstallKeepsTheOthers) {
  struct Case {
    std::string name;
    std::string server;    // members of "server" after host and port
    std::string database;  // the "database" block
    std::string member;    // named in the log
  } cases[] = {
      {"number for text", "", R"({"mysql": {"port": 54253}})", "database.mysql.port"},
      {"text for a number", R"(, "max_request_size": "big")", "{}", "server.max_request_size"},
      {"a list for a block", "", R"({"sqlite3": []})", "database.sqlite3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const int port = test::FreePort();
    dir.Write("config.json", R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) + c.server +
                                 R"(}, "database": )" + c.database + "}");
    test::ServerProcess proc(dir.path());
    ASSERT_TRUE(proc.Start());
    ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
    EXPECT_TRUE(proc.WaitForLog("listening on http://127.0.0.1:" + std::to_string(port))) << proc.Stderr();
    EXPECT_TRUE(proc.WaitForLog(c.member)) << proc.Stderr();
    EXPECT_EQ(test::Get(port, "/").Header("Location"), "/install");
    proc.Kill();
  }
  // A host that cannot be read: loopback only, never every address.
  test::TempDir dir;
  const int port = test::FreePort();
  dir.Write("config.json",
            R"({"server": {"host": 127, "port": )" + std::to_string(port) + R"(}, "database": {"mysql": {"port": 54253}}})");
  test::ServerProcess proc(dir.path());
  ASSERT_TRUE(proc.Start());
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("listening on http://127.0.0.1:" + std::to_string(port))) << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("server.host")) << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("database.mysql.port")) << proc.Stderr();  // each member that failed
}

}  // namespace
}  // namespace lm
