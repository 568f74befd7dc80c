/*
 * Turns the stored data-rights settings into footer and cookie values for templates and into two
 * sections at the end of the privacy page. ApplyComplianceToPrivacyBody strips before it appends,
 * so sections already in the page are not doubled. When the brand check holds or Enabled is off,
 * the view keeps its defaults and the page only loses its old sections.
 */
#include "render/compliance.h"

#include <re2/re2.h>

#include "config/brand.h"
#include "core/html.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

CompliancePublicView CompliancePublicViewForTemplate() {
  CompliancePublicView v;
  if (IsZqLumeret()) return v;
  ComplianceSettings s = LoadComplianceSettings();
  if (!s.Enabled) return v;
  v.ShowFooterCompliance = v.ShowCookieConsent = true;
  v.GDPRLink = s.GDPRLink;
  v.CCPALink = s.CCPALink;
  v.CookieTitle = s.CookieTitle;
  v.CookieBody = s.CookieBody;
  return v;
}

std::string StripCompliancePrivacySections(std::string_view html) {
  // The flags ignore case and let the dot cross line breaks. The lazy match ends at the first
  // closing tag, so text after a section stays.
  static const RE2 kDataRights(R"((?is)<section\b[^>]*\bid\s*=\s*["']data-rights["'][^>]*>.*?</section\s*>)");
  static const RE2 kCCPA(R"((?is)<section\b[^>]*\bid\s*=\s*["']ccpa["'][^>]*>.*?</section\s*>)");
  std::string out(html);
  RE2::GlobalReplace(&out, kDataRights, "");
  RE2::GlobalReplace(&out, kCCPA, "");
  return Trim(out);
}

std::string BuildCompliancePrivacySectionsHTML(const ComplianceSettings& s) {
  return "<section id=\"data-rights\"><h2>" + HTMLEscape(utf8::TrimSpace(s.GDPRTitle)) + "</h2>" +
         utf8::TrimSpace(s.GDPRBody) + "</section><section id=\"ccpa\"><h2>" +
         HTMLEscape(utf8::TrimSpace(s.CCPATitle)) + "</h2>" + utf8::TrimSpace(s.CCPABody) + "</section>";
}

std::string ApplyComplianceToPrivacyBody(std::string_view html) {
  std::string page = StripCompliancePrivacySections(html);
  if (IsZqLumeret()) return page;
  ComplianceSettings s = LoadComplianceSettings();
  if (!s.Enabled) return page;
  std::string sections = BuildCompliancePrivacySectionsHTML(s);
  if (sections.empty()) return page;
  return page.empty() ? sections : page + "\n" + sections;
}

}  // namespace lm
