// The real server with its cache folder and its document root each on a
// small file system filled to the last byte: saves and uploads answer 507
// with a text that says the disk is full (the machine's file names stay in
// the log), the old content stays, and a reindex that could not write its
// files reports them as errors. Skipped where the test may not mount.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "manage/content_support.h"

namespace lm::test {
namespace {

constexpr const char* kFullEN = "The server's disk is full, so nothing was saved. Free some space on the server and try again.";
constexpr const char* kFullZH = "服务器磁盘已满，未能保存。请在服务器上释放空间后重试。";

// Fills the file system of `dir` until a write fails for lack of space.
bool Fill(const std::string& dir) {
  FILE* f = std::fopen((dir + "/filler.bin").c_str(), "wb");
  if (!f) return false;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  while (std::fwrite("f", 1, 1, f) == 1) {
  }
  bool full = errno == ENOSPC;
  std::fclose(f);
  return full;
}

class DiskFull : public testing::Test {
 protected:
  void SetUp() override {
    site = SignInSite();
    ASSERT_TRUE(site->ready());
    for (const char* p : {"alpha", "beta", "gamma"}) {
      site->dir().Write(std::string("docbase_en/") + p + "/project.md", std::string("# ") + p + "\n");
      site->dir().Write(std::string("docbase_en/") + p + "/2026-11-05-first.md", "# First\n\nNotes.\n");
    }
    site->dir().Write("docbase_en/alpha/notes.md", "kept\n");
    site->CreateProject("alpha");
    // Each folder moves onto a file system of its own, 1 MiB large.
    for (const char* name : {"cache", "docbase_en"}) {
      std::string dir = site->dir().Sub(name), kept = dir + ".kept";
      std::filesystem::rename(dir, kept);
      std::filesystem::create_directory(dir);
      if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
        std::filesystem::remove(dir);
        std::filesystem::rename(kept, dir);
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
      }
      mounted.push_back(dir);
      std::filesystem::copy(kept, dir, std::filesystem::copy_options::recursive);
    }
    ASSERT_TRUE(site->Start()) << site->proc()->Stderr();
    root = SignedIn(site->port(), "admin", InstalledSite::kAdminPassword);
    for (const std::string& dir : mounted) ASSERT_TRUE(Fill(dir)) << dir;
  }
  void TearDown() override {
    if (site) site->Stop();
    for (const std::string& dir : mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
  // A 507 that says the disk is full and names no file of the machine.
  void ExpectFull(const HttpReply& r, const std::string& text = kFullEN) {
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], text) << r.body;
    EXPECT_EQ(r.body.find(".tmp"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(site->path()), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("cache/"), std::string::npos) << r.body;
  }

  std::unique_ptr<InstalledSite> site;
  std::vector<std::string> mounted;
  CookieJar root;
};

TEST_F(DiskFull, SavesAnswer507AndKeepTheOldContent) {
  const int port = site->port();
  const std::string settings_before = site->dir().Read("cache/site_settings.json");
  ExpectFull(Call(port, root, "POST", "/api/admin/docbase/file",
                  Json{{"project", "alpha"}, {"path", "notes.md"}, {"content", std::string(20000, 'n')}, {"overwrite", true}}
                      .dump()));
  ExpectFull(Call(port, root, "POST", "/api/admin/docbase/file",
                  Json{{"project", "alpha"}, {"path", "2026-12-01-new.md"}, {"content", "# New\n"}}.dump()));
  ExpectFull(PostMultipart(port, root, "/api/admin/docbase/file",
                           {{"project", "alpha"}, {"path", "img/df-full.png"}, {"file", TinyPNG(9000), "df-full.png", "image/png"}}));
  ExpectFull(Call(port, root, "POST", "/api/admin/settings", Json{{"app", {{"name", "Renamed"}}}}.dump()));
  ExpectFull(Call(port, root, "POST", "/api/admin/nav",
                  Json{{"top_nav", {{"links", Json::array({{{"text", "Docs"}, {"url", "https://example.com/"}, {"visible", true}}})}}}}
                      .dump()));
  Json page = {{"action", "save_nav"},
               {"items", Json::array({{{"stem", "terms"}, {"enabled", true}, {"label", "Terms"}, {"sort", 1}}})}};
  ExpectFull(Call(port, root, "POST", "/api/admin/site-pages", page.dump()));
  // The reply speaks the request's language.
  ExpectFull(Call(port, root, "POST", "/api/admin/settings?lang=zh-cn", Json{{"app", {{"name", "Renamed"}}}}.dump()),
             kFullZH);

  EXPECT_EQ(site->dir().Read("docbase_en/alpha/notes.md"), "kept\n");
  EXPECT_FALSE(fs::Exists(site->dir().Sub("docbase_en/alpha/2026-12-01-new.md")));
  EXPECT_EQ(site->dir().Read("cache/site_settings.json"), settings_before);
  // The detail is in the log.
  EXPECT_NE(site->proc()->Stderr().find("No space left on device"), std::string::npos) << site->proc()->Stderr();
}

TEST_F(DiskFull, AReindexThatCouldNotWriteReportsErrors) {
  Json done = ReindexAndWait(site->port(), root, "all");
  EXPECT_EQ(done["data"]["status"], "error") << done.dump();
  // Each project's settings file could not be written.
  EXPECT_GE(done["data"]["errors"].get<int64_t>(), 3) << done.dump();
  EXPECT_EQ(json::AsString(done["data"]["message"]).find("errors 0"), std::string::npos) << done.dump();
}

}  // namespace
}  // namespace lm::test
