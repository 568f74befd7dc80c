// The data-rights texts (GDPR, CCPA) and the cookie banner: the settings
// file "cache/compliance_settings.json" beside config.json with packaged
// defaults, read once and kept until saved. The second brand has no such
// feature (render/compliance.h shows them).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace lm {

struct ComplianceSettings {
  bool Enabled = false;
  std::string GDPRLink;
  std::string GDPRTitle;
  std::string GDPRBody;
  std::string CCPALink;
  std::string CCPATitle;
  std::string CCPABody;
  std::string CookieTitle;
  std::string CookieBody;
  Json ToJson() const;  // "enabled", "gdpr_link", ... "cookie_body"
};

ComplianceSettings packagedComplianceDefaults();
ComplianceSettings LoadComplianceSettings();
ComplianceSettings ParseComplianceSettingsFromForm(bool enabled, std::string_view gdpr_link, std::string_view gdpr_title,
                                                   std::string_view gdpr_body, std::string_view ccpa_link,
                                                   std::string_view ccpa_title, std::string_view ccpa_body,
                                                   std::string_view cookie_title, std::string_view cookie_body);
// Blanks from the defaults, bodies trimmed and cleaned, lengths checked
// ("内容不能为空", "内容过长", "正文不能为空", "正文过长"), written, reloaded.
Error SaveComplianceSettings(const ComplianceSettings& s);
Error SaveComplianceSettings(bool enabled, std::string_view gdpr_link, std::string_view gdpr_title,
                             std::string_view gdpr_body, std::string_view ccpa_link, std::string_view ccpa_title,
                             std::string_view ccpa_body, std::string_view cookie_title, std::string_view cookie_body);

#ifdef LUMERET_TEST_HOOKS
void ResetComplianceForTest();  // the next read loads the file again
#endif

}  // namespace lm
