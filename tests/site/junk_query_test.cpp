// Kept pages over the real program when queries carry parameters the page
// does not read: such queries share the page's one kept copy (served from
// memory, the process not growing), and what they carry never shows in it;
// the parameters a page reads ("ym" on a project page, "lang", the
// search's "q" and "page") still give pages of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "site_server.h"

namespace lm {
namespace {

using test::HttpReply;

class JunkQueries : public test::SiteServerTest {};

TEST_P(JunkQueries, ShareOneKeptPageWhileReadParametersGetTheirOwn) {
  Doc("tools/project.md", "---\ntitle: Tool Kit\n---\nAll the tools.\n");
  Doc("tools/2024-05-01-release.md", "---\ntitle: Tools v1.0.0\n---\nStable release.\n");
  Doc("tools/2024-06-20-patch.md", "---\ntitle: Tools v1.0.1\n---\nPatch release.\n");
  Index(R"({"language": {"default": "en", "allow_switch": true}})");
  ASSERT_TRUE(StartServer());
  const std::string entry = "/tools/2024-05-01-release.md";

  // Made from a query of junk: nothing of it reaches the kept page (the
  // language links copy the query they were made from).
  HttpReply made = Get(entry + "?ref_junk=mail7&z=0");
  ASSERT_EQ(made.status, 200);
  ASSERT_NE(made.body.find("Tools v1.0.0"), std::string::npos);
  ASSERT_NE(made.body.find("?lang=zh-cn"), std::string::npos);
  EXPECT_EQ(made.body.find("ref_junk"), std::string::npos);
  EXPECT_EQ(made.body.find("mail7"), std::string::npos);
  ASSERT_EQ(Get("/tools/?from=feed").status, 200);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Get(entry).status, 200);

  // Renamed behind the program's back: a page made from now on shows the
  // new title, a kept one the old.
  Exec("UPDATE " + p + "entries SET title = ? WHERE rel_path = ?",
       {std::string("Renamed Release"), std::string("2024-05-01-release.md")});

  const pid_t pid = server->pid();
  const long before = test::ProcStatusKiB(pid, "VmRSS");
  int kept = 0;
  for (int i = 1; i <= 2000; ++i) {
    std::string n = std::to_string(i);
    HttpReply r = Get(entry + "?z=" + n + "&utm_campaign=c" + n + "&lang=x" + n);
    if (r.status == 200 && r.body.find("Tools v1.0.0") != std::string::npos &&
        r.body.find("Renamed Release") == std::string::npos && r.body.find("c" + n) == std::string::npos)
      ++kept;
  }
  const long grown = test::ProcStatusKiB(pid, "VmRSS") - before;
  std::printf("[junk queries] 2000 served, the process grew by %ld KiB\n", grown);
  EXPECT_EQ(kept, 2000) << "junk queries answered from the kept page";
  EXPECT_LT(grown, 6 << 10) << "the process grew by " << grown << " KiB";

  // Parameters the pages read make pages of their own: in the language
  // asked for (from the entry's rows read before, which the program keeps
  // like its pages), or for a filter not listed before, so with the new
  // title.
  HttpReply zh = Get(entry + "?lang=zh-cn");
  ASSERT_EQ(zh.status, 200);
  EXPECT_NE(zh.body.find(R"(<html lang="zh-CN")"), std::string::npos);
  struct Case {
    std::string target;
    bool fresh;  // made now, so with the new title
  } cases[] = {
      {"/tools/?ym=2024-05", true},
      {"/tools/?utm_source=feed", false},
      {"/tools/?ym=", false},
  };
  for (const Case& c : cases) {
    HttpReply r = Get(c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body.find("Renamed Release") != std::string::npos, c.fresh) << c.target;
  }
  HttpReply stable = Get("/search?q=Stable"), patch = Get("/search?q=Patch"), later = Get("/search?q=Stable&page=2");
  ASSERT_EQ(stable.status, 200);
  EXPECT_NE(stable.body.find("2024-05-01-release.md"), std::string::npos);
  EXPECT_EQ(stable.body.find("2024-06-20-patch.md"), std::string::npos);
  EXPECT_NE(patch.body.find("2024-06-20-patch.md"), std::string::npos);
  EXPECT_EQ(later.body.find("2024-05-01-release.md"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(SQLite, JunkQueries, testing::Values(test::Backend::kSQLite), test::BackendName);

}  // namespace
}  // namespace lm
