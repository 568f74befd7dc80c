/*
 * Keeps one in-memory copy of the compliance texts, filled from a JSON file on first use and
 * replaced after each successful save. A read goes through ensureComplianceLoaded and returns a
 * copy taken under the shared lock, so callers hold no lock and no reference into g_compliance. A
 * save fills blanks, cleans the bodies, validates, writes the file atomically and then reloads
 * from disk, so memory holds what the file yields. For the second brand the file is neither read
 * nor written: reads give the packaged defaults with Enabled false, and saves fail.
 */
#include "config/compliance_settings.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>

#include "config/brand.h"
#include "config/config.h"
#include "config/i18n.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/html_sanitize.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

namespace {

constexpr const char* kComplianceFile = "cache/compliance_settings.json";

// The memory copy: loaded on first use, replaced after each save.
struct ComplianceMem {
  std::shared_mutex mu;  // guards loaded and settings
  // Separate from settings because defaults are a valid loaded result: a missing file also sets
  // this to true, so it is not looked for again on each read.
  bool loaded = false;
  ComplianceSettings settings;
};
ComplianceMem g_compliance;

// Looks up the text in the site's default language, not a visitor's. A blank result, or one equal
// to the key itself, counts as untranslated and gives the fallback.
std::string complianceT(const char* key, const char* fallback) {
  std::string t = utf8::TrimSpace(TLang(GetI18n().DefaultLang(), key));
  return !t.empty() && t != key ? t : fallback;
}

std::string FilePath() { return ResolveUnderConfigDir(kComplianceFile); }

// Replaces only fields that are blank after trimming; a field with text keeps its outer spaces,
// and Enabled is left alone. With "  " as GDPRTitle the packaged title goes in, while " My title "
// stays as it is.
void withDefaultsFilled(ComplianceSettings& s) {
  ComplianceSettings d = packagedComplianceDefaults();
  auto fill = [](std::string& v, const std::string& def) {
    if (utf8::TrimSpace(v).empty()) v = def;
  };
  fill(s.GDPRLink, d.GDPRLink);
  fill(s.GDPRTitle, d.GDPRTitle);
  fill(s.GDPRBody, d.GDPRBody);
  fill(s.CCPALink, d.CCPALink);
  fill(s.CCPATitle, d.CCPATitle);
  fill(s.CCPABody, d.CCPABody);
  fill(s.CookieTitle, d.CookieTitle);
  fill(s.CookieBody, d.CookieBody);
}

ComplianceSettings loadComplianceFromDisk() {
  ComplianceSettings d = packagedComplianceDefaults();
  // Returns before touching the disk, so a settings file left in the folder cannot switch the
  // feature on for the second brand.
  if (IsZqLumeret()) return d;
  auto raw = fs::ReadFile(FilePath());
  if (raw.err) return d;
  auto doc = json::Parse(raw.value);
  if (doc.err || !doc.value.is_object()) return d;
  // Starts from an empty record, not from d: members missing in the file stay blank here and are
  // filled after cleaning.
  ComplianceSettings s;
  Error bad;
  const Json& j = doc.value;
  json::GetBool(j, "enabled", &s.Enabled, &bad);
  json::GetString(j, "gdpr_link", &s.GDPRLink, &bad);
  json::GetString(j, "gdpr_title", &s.GDPRTitle, &bad);
  json::GetString(j, "gdpr_body", &s.GDPRBody, &bad);
  json::GetString(j, "ccpa_link", &s.CCPALink, &bad);
  json::GetString(j, "ccpa_title", &s.CCPATitle, &bad);
  json::GetString(j, "ccpa_body", &s.CCPABody, &bad);
  json::GetString(j, "cookie_title", &s.CookieTitle, &bad);
  json::GetString(j, "cookie_body", &s.CookieBody, &bad);
  // One member of the wrong type discards the whole file, "enabled" included, so the result is the
  // defaults with the feature off rather than a mix.
  if (bad) return d;
  // A file written by hand or by an older version was never cleaned: the
  // bodies go through the same cleaner as when they are saved.
  s.GDPRBody = SanitizePublicPageHTML(utf8::TrimSpace(s.GDPRBody));
  s.CCPABody = SanitizePublicPageHTML(utf8::TrimSpace(s.CCPABody));
  // Runs after the cleaning, so a body that the cleaner reduces to nothing gets the packaged text
  // instead of staying empty.
  withDefaultsFilled(s);
  return s;
}

// Loads once with a double check. The file is read without the lock, so several first readers may
// each load it, but only one result is kept.
void ensureComplianceLoaded() {
  {
    std::shared_lock lock(g_compliance.mu);
    if (g_compliance.loaded) return;
  }
  ComplianceSettings s = loadComplianceFromDisk();
  std::unique_lock lock(g_compliance.mu);
  // Another thread may have loaded or saved since the first check. Its copy stays and this one is
  // dropped; otherwise a slow first read could put back the texts from before a save.
  if (g_compliance.loaded) return;
  g_compliance.settings = std::move(s);
  g_compliance.loaded = true;
}

// Unlike ensureComplianceLoaded, replaces the copy even when one is loaded. The disk read comes
// before the exclusive lock, so readers wait only for the move.
void reloadComplianceMem() {
  ComplianceSettings s = loadComplianceFromDisk();
  std::unique_lock lock(g_compliance.mu);
  g_compliance.settings = std::move(s);
  g_compliance.loaded = true;
}

// Counts code points of the trimmed text, so the limit is the same in every script: 80 Chinese
// characters pass a limit of 80 although they take 240 bytes. The value itself is not trimmed.
Error validateComplianceField(const std::string& v, size_t max_chars) {
  std::string t = utf8::TrimSpace(v);
  if (t.empty()) return Error("内容不能为空");
  if (utf8::CountCodePoints(t) > max_chars) return Error("内容过长");
  return Error();
}

Error validateComplianceBody(const std::string& v) {
  std::string t = utf8::TrimSpace(v);
  if (t.empty()) return Error("正文不能为空");
  // Bodies are limited in bytes, not characters: 32768 bytes hold about 10922 characters of three
  // bytes each. Markup counts too.
  if (t.size() > 32768) return Error("正文过长");
  return Error();
}

}  // namespace

// The member names must match those read in loadComplianceFromDisk; a name changed on one side
// only makes that field fall back to its default after the next reload.
Json ComplianceSettings::ToJson() const {
  Json j = Json::object();
  j["enabled"] = Enabled;
  j["gdpr_link"] = GDPRLink;
  j["gdpr_title"] = GDPRTitle;
  j["gdpr_body"] = GDPRBody;
  j["ccpa_link"] = CCPALink;
  j["ccpa_title"] = CCPATitle;
  j["ccpa_body"] = CCPABody;
  j["cookie_title"] = CookieTitle;
  j["cookie_body"] = CookieBody;
  return j;
}

// Enabled keeps its initial false. The two HTML bodies are fixed English text, while links, titles
// and the cookie text follow the default language at the time of the call.
ComplianceSettings packagedComplianceDefaults() {
  ComplianceSettings d;
  d.GDPRLink = complianceT("compliance.gdpr_link", "Data rights & GDPR");
  d.GDPRTitle = complianceT("compliance.gdpr_title", "Your rights (GDPR)");
  d.GDPRBody =
      "<p>You may access or update your profile data. Contact the site operator to request account deletion where "
      "applicable law allows.</p>";
  d.CCPALink = complianceT("compliance.ccpa_link", "California privacy (CCPA)");
  d.CCPATitle = complianceT("compliance.ccpa_title", "California privacy (CCPA)");
  d.CCPABody = "<p>We do not sell personal information. California residents may contact us to exercise applicable rights.</p>";
  d.CookieTitle = complianceT("compliance.cookie_title", "Cookies & privacy");
  d.CookieBody = complianceT("compliance.cookie_body",
                             "We use cookies for login, security, and essential features. You can accept all or use "
                             "only necessary cookies.");
  return d;
}

ComplianceSettings LoadComplianceSettings() {
  ensureComplianceLoaded();
  std::shared_lock lock(g_compliance.mu);
  return g_compliance.settings;
}

// Only trims and copies. Blank fields stay blank and nothing is checked or cleaned here;
// SaveComplianceSettings does that.
ComplianceSettings ParseComplianceSettingsFromForm(bool enabled, std::string_view gdpr_link, std::string_view gdpr_title,
                                                   std::string_view gdpr_body, std::string_view ccpa_link,
                                                   std::string_view ccpa_title, std::string_view ccpa_body,
                                                   std::string_view cookie_title, std::string_view cookie_body) {
  ComplianceSettings s;
  s.Enabled = enabled;
  s.GDPRLink = utf8::TrimSpace(gdpr_link);
  s.GDPRTitle = utf8::TrimSpace(gdpr_title);
  s.GDPRBody = utf8::TrimSpace(gdpr_body);
  s.CCPALink = utf8::TrimSpace(ccpa_link);
  s.CCPATitle = utf8::TrimSpace(ccpa_title);
  s.CCPABody = utf8::TrimSpace(ccpa_body);
  s.CookieTitle = utf8::TrimSpace(cookie_title);
  s.CookieBody = utf8::TrimSpace(cookie_body);
  return s;
}

Error SaveComplianceSettings(const ComplianceSettings& in) {
  // Declared first and so destroyed last: the bump comes after the memory copy is replaced, and
  // also on each error return.
  BumpContentGenerationOnExit bump;
  if (IsZqLumeret()) return Error("intl compliance is not available on this edition");
  ComplianceSettings s = in;
  // Comes before the cleaning, the reverse of the load. A blank body is saved as the packaged
  // text, but one that the cleaner empties is refused with "正文不能为空" rather than silently replaced.
  withDefaultsFilled(s);
  s.GDPRBody = SanitizePublicPageHTML(utf8::TrimSpace(s.GDPRBody));
  s.CCPABody = SanitizePublicPageHTML(utf8::TrimSpace(s.CCPABody));
  // The checks see the cleaned bodies, so the byte limit applies to what will be stored. The first
  // failure returns before the file or memory is touched.
  if (Error e = validateComplianceField(s.GDPRLink, 80)) return e;
  if (Error e = validateComplianceField(s.GDPRTitle, 120)) return e;
  if (Error e = validateComplianceBody(s.GDPRBody)) return e;
  if (Error e = validateComplianceField(s.CCPALink, 80)) return e;
  if (Error e = validateComplianceField(s.CCPATitle, 120)) return e;
  if (Error e = validateComplianceBody(s.CCPABody)) return e;
  if (Error e = validateComplianceField(s.CookieTitle, 120)) return e;
  if (Error e = validateComplianceField(s.CookieBody, 960)) return e;
  std::string file = FilePath();
  if (Error e = fs::MkdirAll(path::Dir(file), 0755)) return e;
  if (Error e = fs::WriteFileAtomic(file, json::Indent(s.ToJson(), 2), 0644)) return e;
  // Reached only after a successful write, so a failed one leaves readers with the previous
  // settings.
  reloadComplianceMem();
  return Error();
}

Error SaveComplianceSettings(bool enabled, std::string_view gdpr_link, std::string_view gdpr_title,
                             std::string_view gdpr_body, std::string_view ccpa_link, std::string_view ccpa_title,
                             std::string_view ccpa_body, std::string_view cookie_title, std::string_view cookie_body) {
  ComplianceSettings s;
  s.Enabled = enabled;
  s.GDPRLink = gdpr_link;
  s.GDPRTitle = gdpr_title;
  s.GDPRBody = gdpr_body;
  s.CCPALink = ccpa_link;
  s.CCPATitle = ccpa_title;
  s.CCPABody = ccpa_body;
  s.CookieTitle = cookie_title;
  s.CookieBody = cookie_body;
  return SaveComplianceSettings(s);
}

#ifdef LUMERET_TEST_HOOKS
void ResetComplianceForTest() {
  // Created before the lock, so the bump runs after the mutex is released.
  BumpContentGenerationOnExit bump;
  std::unique_lock lock(g_compliance.mu);
  g_compliance.loaded = false;
  g_compliance.settings = ComplianceSettings();
}
#endif

}  // namespace lm
