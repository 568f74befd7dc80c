// What the data-rights settings (config/compliance_settings.h) show: the
// page model's footer links and cookie banner, and the sections of the
// privacy page. The second brand shows none of it.
#pragma once

#include <string>
#include <string_view>

#include "config/compliance_settings.h"

namespace lm {

struct CompliancePublicView {
  bool ShowFooterCompliance = false;
  bool ShowCookieConsent = false;
  std::string GDPRLink;
  std::string CCPALink;
  std::string CookieTitle;
  std::string CookieBody;
};

CompliancePublicView CompliancePublicViewForTemplate();

// Earlier data-rights sections removed, this site's appended when enabled.
std::string ApplyComplianceToPrivacyBody(std::string_view html);
std::string StripCompliancePrivacySections(std::string_view html);
std::string BuildCompliancePrivacySectionsHTML(const ComplianceSettings& s);

}  // namespace lm
