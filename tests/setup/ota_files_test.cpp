// Upgrade-package names, versions, the folder listing, the update-service
// address rules and the package lookups against a fake service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/json.h"
#include "core/strings.h"
#include "http/client.h"
#include "setup/hub_client.h"
#include "setup/ota.h"
#include "support/fake_update_service.h"
#include "support/testenv.h"

namespace lm {
namespace {

// Covers three layers in turn: name and version helpers that need no files, a folder scan and
// digest check on a temporary directory, and address checks and lookups against a fake hub. The
// HubLookups fixture passes the fake's address through an environment variable, and its replies
// are keyed by path. A lookup sees whatever reply was set last for its path, so each test sets a
// reply before it calls the lookup and replaces it to reach the next error.
TEST(OTAFiles, NamesVersionsAndSafePaths) {
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"lumeret-3.62.0.zip", true},        {"lumeret-3.62.0.zip.part", true}, {"dir/sub\\lumeret-3.62.0.zip", true},
      {"lumeret-3.62.zip", false},         {"lumeret-3.62.0-beta.zip", false}, {"other-3.62.0.zip", false},
      {"", false},                         {"..", false},                      {"lumeret-3.62.0.zip/..", false},
  };
  // Only the last path component counts, and both slash kinds separate:
  // "dir/sub\lumeret-3.62.0.zip" passes on its base name, while "lumeret-3.62.0.zip/.." fails
  // because its base is "..". A two-part version and a "-beta" suffix are refused as well.
  for (const auto& c : cases) EXPECT_EQ(otaAllowedBasename(c.name), c.allowed) << c.name;
  // Folders in the given name are dropped before joining, so the result sits directly in /srv/app.
  // A refused name yields an error and not a path.
  EXPECT_EQ(otaSafeJoin("/srv/app", "a/b/lumeret-1.2.3.zip").value, "/srv/app/lumeret-1.2.3.zip");
  EXPECT_EQ(otaSafeJoin("/srv/app", "../x.zip").err.message(), "invalid argument");
  EXPECT_EQ(parseOTAVersionFromName("lumeret-3.62.0.zip.part"), "3.62.0");
  EXPECT_EQ(parseOTAVersionFromName("other-3.62.0.zip"), "");
  // Parts compare as numbers, so 10 beats 9 where plain text order would put "3.9.9" last.
  EXPECT_EQ(otaSemVerCompare("3.10.0", "3.9.9"), 1);
  // A missing part counts as zero.
  EXPECT_EQ(otaSemVerCompare("3.62", "3.62.0"), 0);
  EXPECT_EQ(otaSemVerCompare("v3.62.1", "3.62.0"), 1);
  // The text after the dash is ignored, so a release candidate equals its release.
  EXPECT_EQ(otaSemVerCompare("3.62.0-rc1", "3.62.0"), 0);
  // An empty version, with or without the "v", gives a single part of 0 and not an empty vector.
  EXPECT_EQ(otaSemVerParts(""), std::vector<int64_t>{0});
  EXPECT_EQ(otaSemVerParts("v"), std::vector<int64_t>{0});
}

TEST(OTAFiles, ListingOrdersByVersionThenCompleteFirst) {
  test::TempDir dir;
  dir.Write("lumeret-3.9.9.zip", "a");
  dir.Write("lumeret-3.10.0.zip.part", "bb");
  dir.Write("lumeret-3.10.0.zip", "ccc");
  dir.Write("notes.txt", "x");
  // Writing inside it makes the package-like name a directory. The scan must skip it along with
  // notes.txt, which leaves three entries.
  dir.Write("lumeret-4.0.0.zip/inner", "folder named like a package");
  auto list = scanOTAFiles(dir.path());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value.size(), 3u);
  EXPECT_EQ(list.value[0].Filename, "lumeret-3.10.0.zip");
  EXPECT_EQ(list.value[1].Filename, "lumeret-3.10.0.zip.part");
  EXPECT_TRUE(list.value[1].IsPartial);
  EXPECT_EQ(list.value[2].Filename, "lumeret-3.9.9.zip");
  EXPECT_EQ(list.value[2].SizeBytes, 1);
  Json j = otaFileEntryJSON(list.value[0]);
  // With no expected digest known for the file the key is left out altogether, while verify_state
  // is present as an empty string.
  EXPECT_FALSE(j.contains("expected_sha"));
  EXPECT_EQ(j["verify_state"], "");

  // The expected digest is passed in upper case, so the match depends on a comparison that ignores
  // case.
  auto v = verifyOTAFileSHA256(dir.Sub("lumeret-3.9.9.zip"), ToUpperASCII(crypto::SHA256Hex("a")));
  EXPECT_TRUE(v.match);
  // A file that cannot be read is a mismatch with an empty digest.
  auto missing = verifyOTAFileSHA256(dir.Sub("nope.zip"), "00");
  EXPECT_FALSE(missing.match);
  EXPECT_EQ(missing.digest, "");
}

// Points the official hub at the fake service for one test. The variable is set before any lookup
// and removed afterwards, so later tests in the process do not inherit the address of a stopped
// service. As a member, hub exists before SetUp and until after TearDown.
class HubLookups : public testing::Test {
 protected:
  void SetUp() override { setenv("LUMERET_TEST_HUB_URL", hub.base().c_str(), 1); }
  void TearDown() override { unsetenv("LUMERET_TEST_HUB_URL"); }
  // Wraps the data in the success envelope and replaces the previous version reply.
  void Version(const Json& data) {
    hub.SetReply("/api/v1/version", 200, json::Compact(Json{{"success", true}, {"data", data}}));
  }
  // The fractional size is deliberate input: the lookup must cut 12.7 down to 12.
  Json Package(const std::string& sha) {
    return Json{{"package_url", hub.FileURL("lumeret-3.62.0.zip")}, {"package_sha256", sha}, {"package_size", 12.7}};
  }
  test::FakeUpdateService hub;
};

TEST_F(HubLookups, AddressesAndOfficialHosts) {
  // Repeated leading slashes shrink to one, the trailing space goes, and the parameter with a
  // blank value is left out of the query.
  EXPECT_EQ(officialHubAPIURL("//api/v1/notices ", {{"limit", "20"}, {"product", "lumeret"}, {"x", " "}}),
            hub.base() + "/api/v1/notices?limit=20&product=lumeret");
  auto hosts = officialOTAAllowedHosts();
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts[0], "127.0.0.1");
  // The official host is allowed wherever it points; other loopback names are not.
  EXPECT_TRUE(isAllowedOTAPackageURL("HTTPS://127.0.0.1:1/x.zip"));
  EXPECT_FALSE(isAllowedOTAPackageURL("http://localhost/x.zip"));
  EXPECT_FALSE(isAllowedOTAPackageURL("http://10.1.2.3/x.zip"));
  EXPECT_FALSE(isAllowedOTAPackageURL("http://[::1]/x.zip"));
  EXPECT_FALSE(isAllowedOTAPackageURL("ftp://93.184.216.34/x.zip"));
  // The .invalid domain is reserved and never resolves; a host without an address is refused.
  EXPECT_FALSE(isAllowedOTAPackageURL("http://no-such-host.invalid/x.zip"));
  // A literal address keeps this check independent of name resolution.
  EXPECT_TRUE(isAllowedOTAPackageURL("http://93.184.216.34/x.zip"));
  // A public IPv6 literal is allowed and pinned to itself, which the
  // client connects to as it is (nothing is connected to here).
  PackageURLCheck v6 = checkPackageURL("https://[2001:4860::8888]/x.zip");
  EXPECT_TRUE(v6.allowed);
  EXPECT_EQ(v6.pin_addrs, std::vector<std::string>{"2001:4860::8888"});
  auto entry = http::PinnedResolveEntry("https://[2001:4860::8888]/x.zip", v6.pin_addrs);
  EXPECT_TRUE(entry.ok()) << entry.err.message();
  // Empty without an error: a literal address has no name to map, so there is no entry to add.
  EXPECT_EQ(entry.value, "");
  // Unique-local, link-local and IPv4-mapped loopback forms are refused like plain loopback.
  for (const char* refused : {"http://[::1]:1/x.zip", "http://[fd00::1]/x.zip", "http://[fe80::1]/x.zip", "http://[::ffff:127.0.0.1]/x.zip"})
    EXPECT_FALSE(isAllowedOTAPackageURL(refused)) << refused;
  EXPECT_EQ(filepathBaseSafe(" a\\b/c.zip "), "c.zip");
  EXPECT_EQ(defaultOTAFilenameFromURL("http://h/dir/lumeret-1.0.0.zip?x=1"), "lumeret-1.0.0.zip");
}

TEST_F(HubLookups, UpgradeLookupChecksInOrder) {
  // Upper case on purpose: the lookup returns the digest in lower case.
  std::string sha(64, 'A');
  Version(Package(sha));
  auto ok = fetchHubOTAPackage(false);
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.value.Filename, "lumeret-3.62.0.zip");
  EXPECT_EQ(ok.value.SHA256, std::string(64, 'a'));
  EXPECT_EQ(ok.value.Size, 12);

  struct Case {
    Json data;
    const char* want;
  } cases[] = {
      {Json{{"package_url", ""}}, "当前型号暂无可用升级包"},
      {[&] { Json d = Package(sha); d["package_product"] = "other"; return d; }(), "升级包产品型号不匹配"},
      {Package(std::string(63, 'a')), "官方未提供有效的 SHA256"},
      {[&] { Json d = Package(sha); d["package_filename"] = "x/other-3.62.0.zip"; return d; }(), "升级包文件名与本机型号不符"},
      {[&] { Json d = Package(sha); d["package_url"] = "http://10.0.0.1/lumeret-3.62.0.zip"; return d; }(),
       "升级包下载地址无效（须为公网 http/https，禁止内网地址）"},
  };
  // Each case after the first spoils one field of a valid package, so the message shows which
  // check refused it. The first has no digest either, yet reports the missing package, because the
  // address is looked at before the digest.
  for (const auto& c : cases) {
    Version(c.data);
    auto r = fetchHubOTAPackage(false);
    EXPECT_EQ(r.err.message(), c.want) << c.data.dump();
  }
  Json upper = Package(sha);
  upper["package_product"] = "LUMERET";
  Version(upper);
  EXPECT_TRUE(fetchHubOTAPackage(false).ok());
  // A reply with status 200 still fails when its success flag is false.
  hub.SetReply("/api/v1/version", 200, R"({"success":false,"data":{}})");
  EXPECT_EQ(fetchHubOTAPackage(false).err.message(), "版本接口响应无效");
  hub.SetReply("/api/v1/version", 404, "{}");
  EXPECT_EQ(fetchHubOTAPackage(false).err.message(), "版本接口返回 404");
}

TEST_F(HubLookups, IpgeoLookup) {
  hub.SetReply("/api/v1/ipgeo?kind=v4", 200, R"({"success":true,"data":null})");
  // The kind is trimmed and lowered before the request, since the fake's reply is stored under
  // kind=v4. Null data is a successful answer with no package, which callers must tell apart from
  // an error.
  auto none = fetchHubIpgeoPackage(" V4 ");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value.has_value());
  hub.SetReply("/api/v1/ipgeo?kind=v4", 200,
               json::Compact(Json{{"success", true},
                                  {"data", {{"kind", "V6"}, {"package_url", hub.FileURL("a.zip")}, {"sha256", " ABC "}}}}));
  auto pkg = fetchHubIpgeoPackage("v4");
  ASSERT_TRUE(pkg.ok() && pkg.value.has_value()) << pkg.err.message();
  // The kind in the reply wins over the one asked for. Kind and digest are normalised, and the
  // missing file name is taken from the address.
  EXPECT_EQ(pkg.value->Kind, "v6");
  EXPECT_EQ(pkg.value->SHA256, "abc");
  EXPECT_EQ(pkg.value->Filename, "a.zip");
  // A message of spaces counts as missing, so the default text is used.
  hub.SetReply("/api/v1/ipgeo?kind=v4", 200, R"({"success":false,"message":"  "})");
  EXPECT_EQ(fetchHubIpgeoPackage("v4").err.message(), "Hub 返回失败");
  // A size sent as text fails the parse; it is not converted to a number.
  hub.SetReply("/api/v1/ipgeo?kind=v4", 200, R"({"success":true,"data":{"size_bytes":"12"}})");
  EXPECT_EQ(fetchHubIpgeoPackage("v4").err.message(), "Hub 数据包解析失败");
  EXPECT_EQ(fetchHubIpgeoPackage("v5").err.message(), "kind 无效");
}

}  // namespace
}  // namespace lm
