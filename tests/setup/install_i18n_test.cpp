// Install language bundles, their APIs, and the product agreement files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/brand.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/strings.h"
#include "setup/handlers.h"
#include "setup_fixture.h"

namespace lm::test {
namespace {

// A working directory with only the language folders a test writes.
class InstallLangTest : public SetupDirTest {
 protected:
  // Set in the constructor because gtest runs it before SetUp, so the flag is already in place
  // when the base class prepares the directory.
  InstallLangTest() { copy_supplied_ = false; }
  // Writes both files of a language folder. The install texts alone decide whether the folder
  // counts as an install language; common.json makes it look like a full pack.
  void Bundle(const std::string& folder, const std::string& json) {
    dir.Write("language/" + folder + "/common.json", "{}");
    dir.Write("language/" + folder + "/install.json", json);
  }
};

// Codes are trimmed, lower-cased and given hyphens. English variants collapse to "en" and Chinese
// ones to "zh-cn", but other regions stay, so "pt-BR" becomes "pt-br". Dots, slashes or percent
// signs give an empty result, which keeps request input from forming a path.
TEST(InstallLangFolder, MapsCodesAndRefusesWhatIsNoPlainCode) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"en", "en"},       {" EN-US ", "en"},     {"en-gb", "en"},   {"en_us", "en"},     {"zh", "zh-cn"},
      {"ZH_CN", "zh-cn"}, {"zh-Hans", "zh-cn"},  {"fr", "fr"},      {"pt-BR", "pt-br"},  {"", ""},
      {"../etc", ""},     {"en/../../x", ""},    {"a/b", ""},       {"..", ""},          {"%2e%2e", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(InstallLangFolder(c.in), c.want) << c.in;
}

TEST_F(InstallLangTest, ListsMappedFoldersThatHoldABundle) {
  Bundle("fr", R"({"lang.label":"Français"})");
  Bundle("EN-US", R"({"lang.label":"English US"})");
  dir.Write("language/de/common.json", "{}");  // a site pack without install texts
  // "EN-US" maps to "en", which holds no bundle.
  EXPECT_EQ(ListInstallLanguages(), std::vector<std::string>({"fr"}));
  // The second call sees the new folder, so the list is not kept from the first. "EN-US" now maps
  // to a folder that has a bundle, yet "en" is listed once.
  Bundle("en", R"({"lang.label":"English"})");
  EXPECT_EQ(ListInstallLanguages(), std::vector<std::string>({"en", "fr"}));
}

// The query wins over the cookie, and a value without a bundle passes the choice on. In row two
// "xx" has no bundle, so the cookie's "fr" is taken; in row four "zz" fails as well and the
// default "en" is left.
TEST_F(InstallLangTest, RequestLanguageFallsThroughQueryCookieDefaultFirst) {
  Bundle("fr", "{}");
  Bundle("en", "{}");
  struct Case {
    const char* target;
    const char* cookie;
    const char* want;
  } cases[] = {
      {"/install?lang=fr", "lm_install_lang=en", "fr"},
      {"/install?lang=xx", "lm_install_lang=fr", "fr"},
      {"/install?lang=../fr", "", "en"},  // the brand's default
      {"/install", "lm_install_lang=zz", "en"},
  };
  for (const Case& c : cases) {
    http::Request r = http::Request::Make("GET", c.target);
    // An empty cookie in a row means that the header is not sent at all, not that it is sent
    // empty.
    if (*c.cookie) r.header.Set("Cookie", c.cookie);
    EXPECT_EQ(ResolveInstallLang(r), c.want) << c.target << " " << c.cookie;
  }
  // Without the default language's bundle: the first on disk, then "zh-cn".
  ASSERT_TRUE(fs::RemoveAll(dir.Sub("language/en")).ok());
  EXPECT_EQ(ResolveInstallLang(http::Request::Make("GET", "/install")), "fr");
  ASSERT_TRUE(fs::RemoveAll(dir.Sub("language/fr")).ok());
  // With no bundle left on disk the function still names a language, so its result does not prove
  // that a bundle exists.
  EXPECT_EQ(ResolveInstallLang(http::Request::Make("GET", "/install")), "zh-cn");
}

// The "en" bundle holds a blank text and a padded one, and "fr" holds a number, so each kind of
// irregular value is met once.
TEST_F(InstallLangTest, BundlesFallBackAreCachedAndRefuseNonStrings) {
  Bundle("en", R"({"lang.label":"English","a":"  ","b":" text "})");
  Bundle("fr", R"({"lang.label":"Français","n":1})");
  auto en = LoadInstallBundle("xx");  // no bundle: the first install language
  ASSERT_TRUE(en.ok()) << en.err.message();
  EXPECT_EQ(en.value->at("lang.label"), "English");
  // A blank text counts as missing and gives the fallback. A padded one is used after trimming, so
  // " text " comes back as "text".
  EXPECT_EQ(InstallTr("en", "a", "fb"), "fb");
  EXPECT_EQ(InstallTr("en", "b", "fb"), "text");
  EXPECT_EQ(InstallTr("en", "missing", "fb"), "fb");

  // One value that is not a string spoils the whole bundle: "n" is a number, so even the valid
  // label in the same file yields the fallback.
  auto fr = LoadInstallBundle("fr");
  EXPECT_FALSE(fr.ok());
  EXPECT_EQ(InstallTr("fr", "lang.label", "fb"), "fb");

  // A changed file is read again only by a new process.
  dir.Write("language/en/install.json", R"({"lang.label":"Changed"})");
  // The file now says "Changed", but the bundle loaded at the top of the test still answers.
  EXPECT_EQ(InstallTr("en", "lang.label", ""), "English");
}

TEST_F(InstallLangTest, BundleAPIServesSetsCookieAndRefuses) {
  // With no bundle at all there is nothing to fall back to, so this is a 404 and not an empty
  // object.
  auto none = Call(HandleInstallI18n, "GET", "/api/install/i18n?lang=en");
  EXPECT_EQ(none.status(), 404);
  EXPECT_NE(none.body.find("install language pack not found"), std::string::npos);

  Bundle("en", R"({"lang.label":"English","x":"<b>"})");
  Bundle("zh-cn", R"({"lang.label":"简体中文"})");
  // The request says "zh" but the cookie stores the folder name "zh-cn". Its lifetime of 31536000
  // seconds is 365 days of 86400 seconds.
  auto w = Call(HandleInstallI18n, "GET", "/api/install/i18n?lang=zh");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "{\"lang.label\":\"简体中文\"}\n");
  EXPECT_EQ(w.header.Get("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(w.header.Get("Set-Cookie"), "lm_install_lang=zh-cn; Path=/; Max-Age=31536000; SameSite=Lax");

  // A value that is no language code names no folder: no cookie, the first
  // bundle, and nothing outside the language folder is read.
  dir.Write("secret/install.json", R"({"lang.label":"leak"})");
  auto bad = Call(HandleInstallI18n, "GET", "/api/install/i18n?lang=../secret");
  ASSERT_EQ(bad.status(), 200);
  EXPECT_EQ(bad.header.Get("Set-Cookie"), "");
  EXPECT_NE(bad.body.find("\\u003cb\\u003e"), std::string::npos) << bad.body;
  EXPECT_EQ(bad.body.find("leak"), std::string::npos);

  EXPECT_EQ(Call(HandleInstallI18n, "POST", "/api/install/i18n").status(), 405);
}

TEST_F(InstallLangTest, LanguagesAPIListsCodesWithLabels) {
  Bundle("en", R"({"lang.label":"English"})");
  Bundle("fr", R"({"lang.label":"  "})");
  // The cookie names "fr", which has a bundle, so it is reported as the default ahead of the
  // brand's "en". The blank label of "fr" is replaced by its code.
  auto w = Call(HandleInstallLanguages, "GET", "/api/install/languages", "", {{"Cookie", "lm_install_lang=fr"}});
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body,
            "{\"success\":true,\"data\":{\"languages\":[{\"code\":\"en\",\"label\":\"English\"},{\"code\":\"fr\","
            "\"label\":\"fr\"}],\"default\":\"fr\"}}\n");
  EXPECT_EQ(Call(HandleInstallLanguages, "PUT", "/api/install/languages").status(), 405);
}

TEST_F(InstallLangTest, AgreementFileByLanguageAndBrand) {
  // The product code is global to the process, so it has to be put back or later tests would run
  // under the last brand. The checks below are all non-fatal, so the call at the end is reached.
  auto restore = [] { SetBuildProductCodeForTest("lumeret"); };
  dir.Write("install/product_agreement.md", "zh");
  struct Case {
    const char* brand;
    const char* lang;
    bool en_file, zq_file, zq_en_file;
    const char* want;
  } cases[] = {
      {"lumeret", "en", true, true, true, "./install/product_agreement_en.md"},
      {"lumeret", " EN ", true, false, false, "./install/product_agreement_en.md"},
      {"lumeret", "en-US", true, false, false, "./install/product_agreement.md"},
      {"lumeret", "en", false, false, false, "./install/product_agreement.md"},
      {"zqlumeret", "en", true, true, true, "./install/product_agreement_zqlumeret_en.md"},
      {"zqlumeret", "en", true, true, false, "./install/product_agreement_zqlumeret.md"},
      {"zqlumeret", "zh-cn", true, true, true, "./install/product_agreement_zqlumeret.md"},
      {"zqlumeret", "en", true, false, false, "./install/product_agreement_en.md"},
  };
  // Each row puts the three optional files into exactly the state its flags give, writing or
  // removing them, so rows do not depend on each other. The plain product_agreement.md stays
  // throughout as the last resort.
  for (const Case& c : cases) {
    SetBuildProductCodeForTest(c.brand);
    for (auto [on, name] : {std::pair{c.en_file, "product_agreement_en.md"},
                            std::pair{c.zq_file, "product_agreement_zqlumeret.md"},
                            std::pair{c.zq_en_file, "product_agreement_zqlumeret_en.md"}}) {
      if (on)
        dir.Write(std::string("install/") + name, name);
      else
        (void)fs::Remove(dir.Sub(std::string("install/") + name));
    }
    // The brand's file goes before the language: for zqlumeret in English without its English
    // file, the brand's general file is taken, not the English one of the other brand. "EN" is
    // trimmed and lower-cased, but "en-US" is not mapped and gets the plain file.
    EXPECT_EQ(InstallAgreementPath(c.lang), c.want) << c.brand << " " << c.lang;
  }
  restore();
}

TEST(AgreementHTML, HeadingsBecomeElementsOtherTextIsEscapedInPre) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"Plain <text> & \"more\"\r\nline 2", "<pre class=\"product-agreement-pre\">Plain &lt;text&gt; &amp; &#34;more&#34;\nline 2</pre>"},
      {"## Word", "<h2>Word</h2>"},
      {"  # A <b>  \nbody <i>x</i>\n### C", "<h1>A &lt;b&gt;</h1>\nbody <i>x</i>\n<h3>C</h3>"},
      {"#NoSpace\ntext", "<pre class=\"product-agreement-pre\">#NoSpace\ntext</pre>"},
      {"<p>given html</p>", "<p>given html</p>"},
  };
  // A heading needs a blank after its marks, so "#NoSpace" is plain text. Text without headings is
  // escaped inside pre with CRLF turned into LF. Once a heading is found, only the heading text is
  // escaped and the other lines pass as they are; text that is already HTML also passes unchanged.
  for (const Case& c : cases) EXPECT_EQ(FormatProductAgreementHTML(c.in), c.want) << c.in;
}

TEST_F(InstallLangTest, SuppliedFilesCarryEveryKeyInBothLanguagesAndEveryAgreement) {
  // The repository's own bundles: the same keys, none empty.
  auto en = fs::ReadFile(SourceDir() + "/language/en/install.json");
  auto zh = fs::ReadFile(SourceDir() + "/language/zh-cn/install.json");
  ASSERT_TRUE(en.ok() && zh.ok());
  auto je = json::Parse(en.value), jz = json::Parse(zh.value);
  ASSERT_TRUE(je.ok() && jz.ok());
  // The check for the key comes first and is fatal, because indexing a missing key on the mutable
  // Chinese object would insert a null and get() would then throw.
  for (const auto& [k, v] : je.value.items()) {
    ASSERT_TRUE(jz.value.contains(k)) << k;
    EXPECT_FALSE(Trim(v.get<std::string>()).empty()) << k;
    EXPECT_FALSE(Trim(jz.value[k].get<std::string>()).empty()) << k;
  }
  // All English keys are already known to be in the Chinese bundle, so equal sizes mean that the
  // two key sets are the same.
  EXPECT_EQ(je.value.size(), jz.value.size());
  for (const char* f : {"product_agreement.md", "product_agreement_en.md", "product_agreement_zqlumeret.md",
                        "product_agreement_zqlumeret_en.md"}) {
    auto text = fs::ReadFile(SourceDir() + "/install/" + f);
    ASSERT_TRUE(text.ok()) << f;
    // An agreement has to open with a first-level heading; without any heading the result would
    // start with the pre element.
    EXPECT_TRUE(StartsWith(FormatProductAgreementHTML(text.value), "<h1>")) << f;
  }
}

}  // namespace
}  // namespace lm::test
