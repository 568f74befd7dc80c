// The program on an installed site: the IP-geolocation step of start-up.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/site.h"
#include "support/xdb_builder.h"

namespace lm {
namespace {

TEST(IPGeoStartup, NoDatabaseFilesLogsTheWarnings) {
  test::InstalledSite site;
  ASSERT_TRUE(site.ready());
  ASSERT_TRUE(site.Start());
  auto* proc = site.proc();
  EXPECT_TRUE(proc->WaitForLog("listening on http://")) << proc->Stderr();
  // Reading stderr once the listening line has appeared relies on the geolocation step having
  // logged before the server listens.
  std::string err = proc->Stderr();
  EXPECT_NE(err.find("warn: [ipgeo] ip2region v4 xdb 未找到，IPv4 归属地不可用: " + site.path() +
                     "/data/ip2region/ip2region_v4.xdb ("),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("warn: [ipgeo] ip2region v6 xdb 未找到，IPv6 归属地不可用: " + site.path() +
                     "/data/ip2region/ip2region_v6.xdb ("),
            std::string::npos);
  EXPECT_NE(err.find("warn: [ipgeo] ip2region v4/v6 均未加载，归属地解析不可用（可将 xdb 放到 data/ip2region/ 后重启）"),
            std::string::npos);
  // Nothing in this test creates the folder, yet it must exist after start, since the warning
  // tells the operator to put files there.
  EXPECT_TRUE(fs::IsDir(site.path() + "/data/ip2region"));
}

TEST(IPGeoStartup, LoadsGeneratedFilesAtStart) {
  test::SiteOptions opts;
  // The ready line is debug output, so the setting has to be in place before the program starts.
  opts.extra_config = R"({"app": {"debug": true}})";
  test::InstalledSite site(opts);
  ASSERT_TRUE(site.ready());
  // Both files must be written before Start, because the databases are loaded during start-up.
  site.dir().Write("data/ip2region/ip2region_v4.xdb", test::SampleV4Xdb());
  site.dir().Write("data/ip2region/ip2region_v6.xdb", test::SampleV6Xdb());
  ASSERT_TRUE(site.Start());
  auto* proc = site.proc();
  EXPECT_TRUE(proc->WaitForLog("listening on http://")) << proc->Stderr();
  EXPECT_TRUE(proc->WaitForLog("[ipgeo] ip2region v4+v6 ready: v4=" + site.path() +
                               "/data/ip2region/ip2region_v4.xdb v6=" + site.path() +
                               "/data/ip2region/ip2region_v6.xdb"))
      << proc->Stderr();
  EXPECT_EQ(proc->Stderr().find("warn: [ipgeo]"), std::string::npos);
  // Twenty searchers per version, each with a handle of its own.
  EXPECT_EQ(test::HandlesOn(proc->pid(), site.path() + "/data/ip2region/ip2region_v4.xdb"), 20);
  // An exact count also catches a handle left open after loading.
  EXPECT_EQ(test::HandlesOn(proc->pid(), site.path() + "/data/ip2region/ip2region_v6.xdb"), 20);
}

TEST(IPGeoStartup, BrokenFileIsLoggedAndTheSiteStillServes) {
  test::InstalledSite site;
  ASSERT_TRUE(site.ready());
  // These 15 bytes are fewer than the 256 of a header, so loading fails on the read, before a
  // version is looked at.
  site.dir().Write("data/ip2region/ip2region_v4.xdb", "not an xdb file");
  ASSERT_TRUE(site.Start());
  auto* proc = site.proc();
  EXPECT_TRUE(proc->WaitForLog("[ipgeo] init: failed to create v4 config: loading header: incomplete read"))
      << proc->Stderr();
  // A database that fails to load does not stop start-up: the login page must still answer.
  EXPECT_EQ(test::Get(site.port(), "/admin/login").status, 200);
}

}  // namespace
}  // namespace lm
