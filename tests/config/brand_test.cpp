// Brand identity of the first brand (this build) and, through the test hook,
// of the second.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/brand.h"
#include "config/config.h"

namespace lm {
namespace {

// Switches the brand for one test and back afterwards.
class ScopedBrand {
 public:
  // The brand is process-wide state, so a test that switched it and did not switch back would
  // change the results of those after it. The destructor runs even when an ASSERT leaves the test
  // early. It sets the first brand, not the previous one, so these objects do not nest.
  explicit ScopedBrand(const char* code) { SetBuildProductCodeForTest(code); }
  ~ScopedBrand() { SetBuildProductCodeForTest("lumeret"); }
};

TEST(Brand, FirstBrandValues) {
  EXPECT_FALSE(IsZqLumeret());
  EXPECT_EQ(GetProductCode(), "lumeret");
  EXPECT_EQ(GetProductName(), "Lumeret");
  EXPECT_EQ(GetProductDisplayName(), "Lumeret");
  EXPECT_EQ(GetProductLabel(), "Lumeret");
  EXPECT_EQ(GetSiteLogoText(), "Lumeret");
  EXPECT_EQ(GetBrandName(), "Dornawe");
  EXPECT_EQ(GetBrandTeam(), "Dornawe");
  EXPECT_EQ(GetDefaultLocale(), "en");
  EXPECT_EQ(BrandDefaultLocale(), "en");
  EXPECT_EQ(GetReleaseBinaryName(), "lumeret");
  EXPECT_EQ(DefaultDocumentRoot(), "docbase_en");
  EXPECT_EQ(DefaultSQLitePath(), "./data/lumeret.db");
  EXPECT_EQ(DefaultMySQLDatabase(), "lumeret");
  EXPECT_EQ(GetGeneratorMeta(), "Lumeret (" + GetBrandHost() + ")");
  EXPECT_TRUE(GetBrandURL().rfind("https://", 0) == 0);
  // Other addresses are built by appending "/?..." or "/product-detail" to this one, so a trailing
  // slash here would double up in them.
  EXPECT_NE(GetBrandURL().back(), '/');
  EXPECT_EQ(GetOfficialLinkURL(), GetBrandURL() + "/?utm_source=lumeret");
  EXPECT_EQ(GetProductDetailURL(), GetBrandURL() + "/product-detail?id=lumeret&utm_source=lumeret");
  EXPECT_EQ(IMConfigGuideLabel(), "Setup guide");
}

TEST(Brand, SecondBrandValues) {
  // Blanks and capitals in the code are deliberate: it is trimmed and lower-cased before it is
  // compared.
  ScopedBrand brand(" ZQLUMERET ");
  EXPECT_TRUE(IsZqLumeret());
  EXPECT_EQ(GetProductCode(), "zqlumeret");
  EXPECT_EQ(GetProductName(), "澜柯日志系统");
  EXPECT_EQ(GetProductDisplayName(), "澜柯日志系统(zqlumeret)");
  EXPECT_EQ(GetProductLabel(), "ZqLumeret");
  EXPECT_EQ(GetSiteLogoText(), "澜柯日志(ZqLumeret)");
  EXPECT_EQ(GetBrandName(), "Kravix");
  EXPECT_EQ(GetBrandTeam(), "Kravix");
  EXPECT_EQ(GetDefaultLocale(), "zh-cn");
  EXPECT_EQ(BrandDefaultLocale(), "zh-cn");
  EXPECT_EQ(GetGeneratorMeta(), "澜柯日志系统 (" + GetBrandHost() + ")");
  EXPECT_EQ(DefaultDocumentRoot(), "docbase");
  EXPECT_EQ(DefaultSQLitePath(), "./data/zqlumeret.db");
  EXPECT_EQ(DefaultMySQLDatabase(), "zqlumeret");
  EXPECT_EQ(IMConfigGuideLabel(), "配置教程");
  // DefaultConfig reads the brand when it is called, so the switch above must come first for these
  // defaults to follow it.
  EXPECT_EQ(DefaultConfig().document.root, "docbase");
  EXPECT_EQ(DefaultConfig().language.default_, "zh-cn");
}

// Any other code falls back to the first brand, even one that starts with "zq". The store's test
// below is looser and takes the prefix alone.
TEST(Brand, OnlyTheExactCodeIsTheSecondBrand) {
  ScopedBrand brand("zqother");
  EXPECT_FALSE(IsZqLumeret());
  EXPECT_EQ(GetProductCode(), "lumeret");
  EXPECT_EQ(DefaultDocumentRoot(), "docbase_en");
}

TEST(Brand, StoreBrandTestAcceptsThePrefix) {
  struct Case {
    const char* code;
    bool want;
  } cases[] = {{"zqlumeret", true}, {" ZQLumeret ", true}, {"zqfoo", true}, {"lumeret", false}, {"", false},
               {"xzq", false}};
  for (const auto& c : cases) EXPECT_EQ(isChinaProductCode(c.code), c.want) << c.code;
}

TEST(Brand, OfficialHubFollowsCodeOrSecondMakerAddress) {
  // The brand's own addresses, not the loopback fake the test run points at.
  std::string fake = std::getenv("LUMERET_TEST_HUB_URL") ? std::getenv("LUMERET_TEST_HUB_URL") : "";
  // The old value was copied into a string first, because a pointer from getenv need not survive a
  // change to the environment.
  unsetenv("LUMERET_TEST_HUB_URL");
  SetOfficialBrand("zqlumeret", "");
  std::string second = OfficialHubPublicURL();
  SetOfficialBrand("lumeret", GetBrandURL());
  std::string first = OfficialHubPublicURL();
  EXPECT_NE(first, second);
  EXPECT_NE(first.back(), '/');
  // The code says first brand, but the maker's address decides. Its capitals and trailing slash
  // show that the host is compared in a normalised form.
  SetOfficialBrand("lumeret", "https://WWW.KRAVIX.EXAMPLE/");
  EXPECT_EQ(OfficialHubPublicURL(), second);
  // Both the official brand and the variable outlive this test, so they are put back for the tests
  // that follow.
  SetOfficialBrand("lumeret", GetBrandURL());
  if (!fake.empty()) setenv("LUMERET_TEST_HUB_URL", fake.c_str(), 1);
}

// Parameters come back sorted by name, so "b=2&a=1" turns into "a=1&b=2", and an existing
// utm_source is replaced, not repeated. The source is lower-cased. A bare host gains a "/" before
// the query; with an empty source nothing is added and trailing slashes are cut.
TEST(Brand, AppendUTMSource) {
  struct Case {
    const char* url;
    const char* source;
    const char* want;
  } cases[] = {
      {"https://x.example", "lumeret", "https://x.example/?utm_source=lumeret"},
      {"https://x.example/p?a=1&utm_source=x", "Lumeret", "https://x.example/p?a=1&utm_source=lumeret"},
      {"https://x.example/p?b=2&a=1", "lumeret", "https://x.example/p?a=1&b=2&utm_source=lumeret"},
      {"/about/", "lumeret", "/about/?utm_source=lumeret"},
      {"/about?x=1", "lumeret", "/about?x=1&utm_source=lumeret"},
      {"https://x.example///", "", "https://x.example"},
      {"  ", "lumeret", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AppendUTMSource(c.url, c.source), c.want) << c.url;
}

TEST(Brand, InfoMapHasExactlyTheEightKeys) {
  auto m = GetBrandInfoMap();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"brand_host", "brand_name", "brand_team", "brand_url", "default_locale",
                                            "generator", "product_code", "product_name"}));
  // This entry is the link carrying utm_source, not the bare brand address.
  EXPECT_EQ(m["brand_url"], GetOfficialLinkURL());
  EXPECT_EQ(m["product_name"], GetProductDisplayName());
}

}  // namespace
}  // namespace lm
