/*
 * Covers the privacy and cookie texts from cache/compliance_settings.json: loading with defaults,
 * validation on save, and their way into the template data and the privacy page. A save is
 * followed by reads through LoadComplianceSettings, BaseTemplateData and
 * ApplyComplianceToPrivacyBody, which must show the new state at once. Without the file, with the
 * switch off or under the second product code, no cookie notice is shown.
 */
#include <gtest/gtest.h>

#include "config/brand.h"
#include "render/compliance.h"
#include "render/page_model.h"
#include "support/site_env.h"

namespace lm {
namespace {

using test::SiteEnv;

class Compliance : public SiteEnv {
 protected:
  void SetUp() override {
    SiteEnv::SetUp();
    LoadConfigJSON("{}");
    InitLanguages();
  }
};

TEST_F(Compliance, OffWithoutFile) {
  CompliancePublicView v = CompliancePublicViewForTemplate();
  EXPECT_FALSE(v.ShowFooterCompliance);
  EXPECT_FALSE(v.ShowCookieConsent);
  EXPECT_EQ(v.CookieTitle, "");
  // While off, a body without sections of its own passes through unchanged.
  EXPECT_EQ(ApplyComplianceToPrivacyBody("<p>Policy</p>"), "<p>Policy</p>");
  TemplateData td = BaseTemplateData();
  EXPECT_FALSE(td.ShowCookieConsent);
}

TEST_F(Compliance, EnabledFileWithBlankTextsUsesDefaults) {
  // The file starts with a UTF-8 byte order mark, which must not stop the parsing, and a link of
  // two spaces counts as blank.
  dir_.Write("cache/compliance_settings.json", "\xEF\xBB\xBF{\"enabled\": true, \"gdpr_link\": \"  \"}");
  TemplateData td = BaseTemplateData();
  EXPECT_TRUE(td.ShowFooterCompliance);
  EXPECT_TRUE(td.ShowCookieConsent);
  EXPECT_EQ(td.ComplianceGDPRLink, "Data rights & GDPR");
  EXPECT_EQ(td.ComplianceCCPALink, "California privacy (CCPA)");
  EXPECT_EQ(td.CookieConsentTitle, "Cookies & privacy");
  // The old section has upper-case tags, single quotes and another attribute before the id, and
  // must still be found and replaced, not doubled.
  std::string body = ApplyComplianceToPrivacyBody(
      "<p>Policy</p><SECTION class='x' id='data-rights'>\n<h2>Old</h2></section>");
  EXPECT_EQ(body,
            "<p>Policy</p>\n<section id=\"data-rights\"><h2>Your rights (GDPR)</h2><p>You may access or update your "
            "profile data. Contact the site operator to request account deletion where applicable law allows.</p>"
            "</section><section id=\"ccpa\"><h2>California privacy (CCPA)</h2><p>We do not sell personal "
            "information. California residents may contact us to exercise applicable rights.</p></section>");
  // With an empty body the sections come first, without the newline that otherwise separates them
  // from the text.
  EXPECT_EQ(ApplyComplianceToPrivacyBody("").rfind("<section id=\"data-rights\">", 0), 0u);
}

TEST_F(Compliance, StripsOwnSectionsWhileOff) {
  // Only the sections with the known ids go; the one with id "other" and the space before it stay.
  EXPECT_EQ(StripCompliancePrivacySections("<p>a</p><section id=\"ccpa\">x</section> <section id=\"other\">y</section>"),
            "<p>a</p> <section id=\"other\">y</section>");
}

TEST_F(Compliance, SaveValidatesAndReloads) {
  std::string zh80;
  // Three bytes each in UTF-8: 80 of them are 240 bytes and pass, 81 characters fail, so the limit
  // counts characters and not bytes.
  for (int i = 0; i < 80; ++i) zh80 += "权";
  // An empty err means the save succeeds. A body of nothing but a script is refused as empty, and
  // 3 + 32762 + 4 bytes make the 32769 that are too long.
  struct Case {
    const char* name;
    ComplianceSettings s;
    const char* err;
  } cases[] = {
      {"script-only body", {true, "L", "T", "<script>x()</script>", "C", "CT", "<p>c</p>", "K", "KB"}, "正文不能为空"},
      {"80 chinese characters", {true, zh80, "T", "<p>g</p>", "C", "CT", "<p>c</p>", "K", "KB"}, ""},
      {"81 characters", {true, zh80 + "权", "T", "<p>g</p>", "C", "CT", "<p>c</p>", "K", "KB"}, "内容过长"},
      {"body of 32769 bytes", {true, "L", "T", "<p>" + std::string(32762, 'x') + "</p>", "C", "CT", "<p>c</p>", "K", "KB"},
       "正文过长"},
      {"cookie text too long", {true, "L", "T", "<p>g</p>", "C", "CT", "<p>c</p>", "K", std::string(961, 'k')}, "内容过长"},
  };
  for (const auto& c : cases) EXPECT_EQ(SaveComplianceSettings(c.s).message(), c.err) << c.name;

  // Markup is treated differently by field: the body loses its onclick attribute on saving, while
  // the title is plain text and is escaped when the section is built.
  ASSERT_FALSE(SaveComplianceSettings({true, "Rights", "Title <b>", "<p onclick=\"x()\">g</p>", "", "", "", "", ""}));
  ComplianceSettings now = LoadComplianceSettings();
  EXPECT_TRUE(now.Enabled);
  EXPECT_EQ(now.GDPRBody, "<p>g</p>");
  EXPECT_EQ(now.CCPALink, "California privacy (CCPA)");  // blanks from the defaults
  EXPECT_NE(ApplyComplianceToPrivacyBody("").find("<h2>Title &lt;b&gt;</h2>"), std::string::npos);
  EXPECT_TRUE(BaseTemplateData().ShowCookieConsent);

  // Blank texts are accepted while switched off too, and the link is trimmed from " L " to "L".
  ASSERT_FALSE(SaveComplianceSettings(ParseComplianceSettingsFromForm(false, " L ", "", "", "", "", "", "", "")));
  EXPECT_FALSE(BaseTemplateData().ShowCookieConsent);
  EXPECT_EQ(LoadComplianceSettings().GDPRLink, "L");
}

TEST_F(Compliance, SecondBrandHasNoCompliance) {
  dir_.Write("cache/compliance_settings.json", R"({"enabled": true})");
  // The product code is process-wide. The checks up to the reset are EXPECTs, so a failed one does
  // not skip it.
  SetBuildProductCodeForTest("zqlumeret");
  EXPECT_EQ(SaveComplianceSettings({true, "L", "T", "<p>g</p>", "C", "CT", "<p>c</p>", "K", "KB"}).message(),
            "intl compliance is not available on this edition");
  // The file on disk says enabled, but the product code takes precedence over it.
  EXPECT_FALSE(CompliancePublicViewForTemplate().ShowCookieConsent);
  EXPECT_EQ(ApplyComplianceToPrivacyBody("<p>a</p>"), "<p>a</p>");
  SetBuildProductCodeForTest("lumeret");
}

}  // namespace
}  // namespace lm
