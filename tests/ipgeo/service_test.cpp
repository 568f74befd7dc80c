/*
 * Loads generated IP region databases and checks the service that comes out, down to the searchers
 * in its pools. The fixture tests write xdb files into a temporary directory, run InitIPGeo on it,
 * then compare CurrentIp2Region, the captured log and the returned Error, which tests false on
 * success. CurrentIp2Region outlives a single test, so the fixture clears it in teardown. The
 * remaining tests call path resolution, newConfig, NewSearcherPool and NewIp2Region directly and
 * check only what those return.
 */
#include "ipgeo/service.h"

#include <gtest/gtest.h>

#include <set>

#include "core/path.h"
#include "support/testenv.h"
#include "support/xdb_builder.h"

namespace lm::ipgeo {
namespace {

using test::LogCapture;
using test::ScopedChdir;
using test::TempDir;

// A failed ASSERT returns from this helper alone, so the calling test carries on afterwards. The
// null check comes first because the later lines dereference the pool.
void ExpectPool(const SearcherPool* pool, int version_id) {
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->size(), 20u);
  EXPECT_EQ(pool->capacity(), 21u);
  EXPECT_EQ(pool->config().ip_version.id, version_id);
  ASSERT_TRUE(pool->config().v_index);
  EXPECT_EQ(pool->config().v_index->size(), kVectorIndexLength);
  // A set drops duplicates, so two searchers sharing one handle would leave fewer than 20 entries.
  std::set<int> handles;
  for (const auto& s : pool->searchers()) {
    EXPECT_GE(s->handle(), 0);
    handles.insert(s->handle());
    EXPECT_EQ(s->vector_index().get(), pool->config().v_index.get());  // one shared index
    EXPECT_FALSE(s->content());
  }
  EXPECT_EQ(handles.size(), 20u);  // each searcher has a handle of its own
}

class IPGeoInit : public testing::Test {
 protected:
  // The change of directory must come before the call, so that the databases are looked for where
  // there are none. Finding neither file makes InitIPGeo drop the current service.
  void TearDown() override {
    // Leave no service behind for the next test.
    ScopedChdir cd(empty_.path());
    (void)InitIPGeo("", "", "");
  }
  TempDir dir_;
  // No test writes here. TearDown runs before the fixture's members are destroyed, so the
  // directory still exists when it is entered.
  TempDir empty_;
};

TEST_F(IPGeoInit, NeitherFileLogsWarningsAndClearsTheService) {
  dir_.Write("data/ip2region/ip2region_v4.xdb", test::SampleV4Xdb());
  // A service is loaded first, so its absence later shows that the second call removed it.
  ASSERT_FALSE(InitIPGeo(dir_.path(), "", ""));
  ASSERT_TRUE(CurrentIp2Region());

  TempDir none;
  LogCapture log;
  // Missing files are not an error: the call succeeds and reports them only through the log.
  EXPECT_FALSE(InitIPGeo(none.path(), "", ""));
  EXPECT_FALSE(CurrentIp2Region());
  // The expected text stops at the opening bracket, so the reason printed after it is not
  // compared.
  EXPECT_TRUE(log.Contains("warn: [ipgeo] ip2region v4 xdb 未找到，IPv4 归属地不可用: " + none.path() +
                           "/data/ip2region/ip2region_v4.xdb ("));
  EXPECT_TRUE(log.Contains("warn: [ipgeo] ip2region v6 xdb 未找到，IPv6 归属地不可用: " + none.path() +
                           "/data/ip2region/ip2region_v6.xdb ("));
  EXPECT_TRUE(log.Contains(
      "warn: [ipgeo] ip2region v4/v6 均未加载，归属地解析不可用（可将 xdb 放到 data/ip2region/ 后重启）"));
}

TEST_F(IPGeoInit, LoadsBothVersionsWithTwentySearchersEach) {
  dir_.Write("data/ip2region/ip2region_v4.xdb", test::SampleV4Xdb());
  dir_.Write("data/ip2region/ip2region_v6.xdb", test::SampleV6Xdb());
  LogCapture log;
  // A configured path of a single space counts as unset, so the v4 file is still found at its
  // default place.
  ASSERT_FALSE(InitIPGeo(dir_.path(), " ", ""));
  auto svc = CurrentIp2Region();
  ASSERT_TRUE(svc);
  ExpectPool(svc->v4_pool.get(), 4);
  ExpectPool(svc->v6_pool.get(), 6);
  EXPECT_FALSE(svc->v4_in_mem_searcher);
  EXPECT_FALSE(svc->v6_in_mem_searcher);
  EXPECT_EQ(log.Count("warn: [ipgeo]"), 0u);
  auto region = svc->v6_pool->searchers().front()->Search(test::IPBytes("2001:db8::7"));
  ASSERT_TRUE(region.ok());
  EXPECT_EQ(region.value, "Docs|V6Land|0|0|0");
}

// One missing database costs only its own warning. The combined warning is kept for when both are
// absent.
TEST_F(IPGeoInit, OnlyV6PresentLeavesV4Out) {
  dir_.Write("data/ip2region/ip2region_v6.xdb", test::SampleV6Xdb());
  LogCapture log;
  ASSERT_FALSE(InitIPGeo(dir_.path(), "", ""));
  auto svc = CurrentIp2Region();
  ASSERT_TRUE(svc);
  EXPECT_FALSE(svc->v4_pool);
  ExpectPool(svc->v6_pool.get(), 6);
  EXPECT_EQ(log.Count("ip2region v4 xdb 未找到"), 1u);
  EXPECT_EQ(log.Count("均未加载"), 0u);
}

// A file that exists but cannot be used is treated differently from a missing one: InitIPGeo
// returns an error and the service loaded earlier stays current.
TEST_F(IPGeoInit, BadPresentFileFailsAndKeepsThePreviousService) {
  dir_.Write("data/ip2region/ip2region_v4.xdb", test::SampleV4Xdb());
  ASSERT_FALSE(InitIPGeo(dir_.path(), "", ""));
  // Holding this pointer keeps the first service alive, so a replacement could not turn up at the
  // same address and pass the comparisons below.
  auto before = CurrentIp2Region();
  ASSERT_TRUE(before);

  dir_.Write("v6-as-v4.xdb", test::SampleV6Xdb());
  Error err = InitIPGeo(dir_.path(), "v6-as-v4.xdb", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to create v4 config: ip verison not match: xdb file " + dir_.path() +
                               "/v6-as-v4.xdb with ip version=IPv6, as IPv4 expected");
  EXPECT_EQ(CurrentIp2Region().get(), before.get());

  std::string corrupt = test::SampleV4Xdb();
  corrupt[0] = 1;  // structure version 1
  dir_.Write("corrupt.xdb", corrupt);
  err = InitIPGeo(dir_.path(), "corrupt.xdb", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to create v4 config: invalid version: 1");
  // 4000 bytes hold the whole 256-byte header, so the header checks pass and the failure comes
  // from the vector index, which needs 524288 bytes.
  dir_.Write("truncated.xdb", test::SampleV4Xdb().substr(0, 4000));
  err = InitIPGeo(dir_.path(), "truncated.xdb", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to create v4 config: incomplete read: readed bytes should be 524288");
  EXPECT_EQ(CurrentIp2Region().get(), before.get());
}

TEST_F(IPGeoInit, ReadyLinesOnlyWithDebug) {
  dir_.Write("data/ip2region/ip2region_v6.xdb", test::SampleV6Xdb());
  LogCapture log;
  ASSERT_FALSE(InitIPGeo(dir_.path(), "", ""));
  EXPECT_EQ(log.Count("ready"), 0u);  // no live configuration, so no debug
}

TEST(IPGeoPaths, Resolve) {
  // The configured path is trimmed, then cleaned: "  /abs//geo/./v4.xdb  " becomes
  // "/abs/geo/v4.xdb" and ignores the base, while "geo/v4.xdb" is joined to "/srv/site".
  struct Case {
    const char* base;
    const char* configured;
    const char* def;
    const char* want;
  } cases[] = {
      {"/srv/site", "  /abs//geo/./v4.xdb  ", "data/x", "/abs/geo/v4.xdb"},
      {"/srv/site", "geo/v4.xdb", "data/x", "/srv/site/geo/v4.xdb"},
      {"/srv/site", "", "data/ip2region/ip2region_v4.xdb", "/srv/site/data/ip2region/ip2region_v4.xdb"},
      {"", "./geo/../v4.xdb", "data/x", "v4.xdb"},
      {"/srv/site", " ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(resolveIPGeoXdbPath(c.base, c.configured, c.def), c.want);
  }
}

TEST(IPGeoConfig, ZeroSearchersFailsBeforeOpening) {
  // The path does not exist, so an error about the count shows that the count is checked before
  // the file is touched.
  auto c = newConfig(kVectorIndexCache, IPv4(), "/nonexistent/x.xdb", 0);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err.message(), "searchers=0, > 0 expected");
  Config none;
  auto p = NewSearcherPool(none);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.err.message(), "config.searchers must > 0");

  // Filling the Config by hand bypasses newConfig, so the missing file first shows when the pool
  // opens its first searcher.
  Config gone;
  gone.ip_version = IPv4();
  gone.xdb_path = "/nonexistent/x.xdb";
  gone.searchers = 3;
  auto q = NewSearcherPool(gone);
  ASSERT_FALSE(q.ok());
  // rfind with position 0 is a prefix test; the system's own error text follows and is not
  // compared.
  EXPECT_EQ(q.err.message().rfind("failed to create the 1th searcher: open /nonexistent/x.xdb: ", 0), 0u)
      << q.err.message();
  // The second argument is the v6 slot, and the message names v6 even though this config's version
  // is IPv4.
  auto svc = NewIp2Region(std::nullopt, gone);
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.err.message().rfind("failed to create v6 in-memeory searcher pool: failed to create the 1th", 0), 0u)
      << svc.err.message();
}

TEST(IPGeoConfig, ContentPolicyGivesOneInMemorySearcher) {
  TempDir dir;
  dir.Write("v4.xdb", test::SampleV4Xdb());
  // With this policy the whole file goes into c_buffer and no vector index is made, and
  // NewIp2Region then fills the in-memory searcher in place of a pool.
  auto c = newConfig(kContentCache, IPv4(), dir.Sub("v4.xdb"), 1);
  ASSERT_TRUE(c.ok()) << c.err.message();
  ASSERT_TRUE(c.value.c_buffer);
  EXPECT_FALSE(c.value.v_index);
  auto svc = NewIp2Region(c.value, std::nullopt);
  ASSERT_TRUE(svc.ok());
  ASSERT_TRUE(svc.value->v4_in_mem_searcher);
  EXPECT_FALSE(svc.value->v4_pool);
  auto region = svc.value->v4_in_mem_searcher->Search(test::IPBytes("1.2.3.9"));
  ASSERT_TRUE(region.ok());
  EXPECT_EQ(region.value, "Asia|Testland|North|Alpha|ISP-A");
}

}  // namespace
}  // namespace lm::ipgeo
