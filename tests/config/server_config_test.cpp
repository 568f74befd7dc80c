// The configuration as the running program uses it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "support/testenv.h"

namespace lm {
namespace {

// Runs the server as a separate process in a temporary folder and judges it from outside: by its
// port, log, exit code, replies and the files it leaves. A test writes config.json, and
// cache/install.lock for an installed site, before the start. It then waits until the port answers
// before it looks at the files, because start-up may complete or repair them.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  // The mask drops the file type bits. A failed stat gives 0, which matches none of the expected
  // modes.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The lock file marks the site as installed. The config starts at mode 0644, so a later 0600 shows
// that the server changed it.
std::string InstalledDir(const test::TempDir& dir, const std::string& config_json) {
  dir.Write("cache/install.lock", "installed\n");
  dir.Write("config.json", config_json);
  ::chmod(dir.Sub("config.json").c_str(), 0644);
  return dir.path();
}

TEST(ServerConfig, PortZeroListensOnTheDefaultPort) {
  test::PortLock lock(7799);
  // The default port is fixed, so this test cannot move to a free one as the others do; it is
  // skipped when the port is taken.
  if (test::PortTaken(7799))
    GTEST_SKIP() << "port 7799 is in use by another program (a running server?); this test needs it free";
  test::TempDir dir;
  // Port 0 stands for the default port here, not for one picked by the system, and an empty host
  // becomes 0.0.0.0.
  test::ServerProcess proc(InstalledDir(dir, R"({"server": {"host": "", "port": 0}})"));
  ASSERT_TRUE(proc.Start());
  ASSERT_TRUE(proc.WaitListening(7799)) << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("Lumeret 3.61.5 [lumeret] listening on http://0.0.0.0:7799")) << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("brand=Dornawe locale=en")) << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("document.root=docbase_en sqlite=./data/lumeret.db mysql.database=lumeret (one install "
                              "= one tree; do not point two brands at the same database)"))
      << proc.Stderr();
}

TEST(ServerConfig, NotInstalledSiteStillTakesThePortFromConfigJSON) {
  test::TempDir dir;
  int port = test::FreePort();
  // There is no install.lock in this folder, yet the host and port of the file must be used. The
  // front page then answers with a redirect.
  dir.Write("config.json", R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) + "}}");
  test::ServerProcess proc(dir.path());
  ASSERT_TRUE(proc.Start());
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("listening on http://127.0.0.1:" + std::to_string(port))) << proc.Stderr();
  EXPECT_EQ(test::Get(port, "/").status, 302);
}

TEST(ServerConfig, UnsafeDocumentRootBecomesTheBrandDefault) {
  // One root climbs out of the site folder and the other is absolute; both are replaced, and the
  // replacement is saved to config.json as well.
  for (const char* root : {"../x", "/srv/docs"}) {
    test::TempDir dir;
    int port = test::FreePort();
    std::string cfg = R"({"server": {"port": )" + std::to_string(port) + R"(}, "document": {"root": ")" + root + "\"}}";
    test::ServerProcess proc(InstalledDir(dir, cfg));
    ASSERT_TRUE(proc.Start());
    ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
    EXPECT_TRUE(IsDir(dir.Sub("docbase_en"))) << root;
    auto saved = json::Parse(dir.Read("config.json"));
    ASSERT_TRUE(saved.ok()) << root;
    EXPECT_EQ(saved.value["document"]["root"], "docbase_en") << root;
    EXPECT_EQ(ModeOf(dir.Sub("config.json")), 0600u) << root;
    // The space at the end closes the name, so a longer folder name beginning with docbase_en
    // would not match.
    EXPECT_TRUE(proc.WaitForLog("document.root=docbase_en ")) << proc.Stderr();
  }
}

TEST(ServerConfig, SecondStartLeavesTheSettingsFilesByteIdentical) {
  test::TempDir dir;
  int port = test::FreePort();
  InstalledDir(dir, R"({"server": {"port": )" + std::to_string(port) + "}}");
  const char* files[] = {"config.json", "cache/site_settings.json", "cache/im_notify.json"};
  std::vector<std::string> first;
  {
    // The block ends this process object before the second start, which uses the same folder and
    // port. The first start may still add to the files, so they are recorded once it is listening.
    test::ServerProcess proc(dir.path());
    ASSERT_TRUE(proc.Start());
    ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
    for (const char* f : files) first.push_back(dir.Read(f));
  }
  EXPECT_EQ(ModeOf(dir.Sub("cache/im_notify.json")), 0600u);
  EXPECT_EQ(ModeOf(dir.Sub("cache/site_settings.json")), 0644u);
  test::ServerProcess proc(dir.path());
  ASSERT_TRUE(proc.Start());
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
  for (size_t i = 0; i < first.size(); ++i) {
    // Two empty texts would compare equal, so the files must have content as well.
    EXPECT_FALSE(first[i].empty()) << files[i];
    EXPECT_EQ(dir.Read(files[i]), first[i]) << files[i];
  }
}

TEST(ServerConfig, ReadableConfigIsMadePrivateAtStart) {
  test::TempDir dir;
  int port = test::FreePort();
  InstalledDir(dir, R"({"server": {"port": )" + std::to_string(port) + "}}");
  {
    // The first run completes the config. The second then has nothing to add, so a changed mode
    // cannot be a side effect of saving new content.
    test::ServerProcess proc(dir.path());
    ASSERT_TRUE(proc.Start());
    ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
  }
  // A file that start-up has nothing to add to, left readable by others.
  std::string saved = dir.Read("config.json");
  ASSERT_EQ(::chmod(dir.Sub("config.json").c_str(), 0644), 0);
  test::ServerProcess proc(dir.path());
  ASSERT_TRUE(proc.Start());
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
  EXPECT_EQ(ModeOf(dir.Sub("config.json")), 0600u);
  // Tightening the mode must leave the bytes as they were.
  EXPECT_EQ(dir.Read("config.json"), saved);
  EXPECT_TRUE(proc.WaitForLog("[config] config.json was readable by others (mode 0644); set to 0600")) << proc.Stderr();
}

// A site marked as installed must not start on defaults when its config is gone: the process ends
// with code 1 and names the failed read.
TEST(ServerConfig, InstalledSiteWithoutConfigJSONStops) {
  test::TempDir dir;
  dir.Write("cache/install.lock", "installed\n");
  test::ServerProcess proc(dir.path());
  ASSERT_TRUE(proc.Start());
  EXPECT_EQ(proc.WaitExit(), 1);
  EXPECT_NE(proc.Stderr().find("load config: read config: "), std::string::npos) << proc.Stderr();
}

TEST(ServerConfig, ConfiguredLanguageFolderAndDefaultLanguageAreUsed) {
  test::TempDir dir;
  int port = test::FreePort();
  dir.Write("packs/zh-cn/common.json", R"({"lang.pack.label": "中文"})");
  dir.Write("packs/zh-cn/cn.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  InstalledDir(dir, R"({"server": {"port": )" + std::to_string(port) + "}}");
  // Sets both the pack folder, relative to the site folder, and the default language. The pack
  // there has a single key, which is the count in the log line.
  dir.Write("cache/site_settings.json", R"({"language": {"path": "./packs", "default": "zh-cn"}})");
  test::ServerProcess proc(dir.path());
  ASSERT_TRUE(proc.Start());
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
  EXPECT_TRUE(proc.WaitForLog("[i18n] loaded zh-cn (1 keys)")) << proc.Stderr();
  // The address stays under /language/ although the folder on disk is called packs.
  EXPECT_EQ(test::Get(port, "/language/zh-cn/cn.svg").status, 200);
}

}  // namespace
}  // namespace lm
