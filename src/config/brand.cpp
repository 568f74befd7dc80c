/*
 * Answers which of two brands this build carries and supplies the names, links, locale and default
 * storage locations that follow from it. Two separate states feed the answers. The build constants
 * are adjusted once, on first use, and serve the names, links and locale; a mutex-guarded store
 * holds the product code handed over by SetOfficialBrand and serves the update-service base,
 * document root and database defaults. Until SetOfficialBrand runs, the store answers from the
 * build's own code, so callers that need the configured brand must ask after it.
 */
#include "config/brand.h"

#include <cstdlib>

#include <mutex>

#include "brand_build.h"
#include "config/config.h"
#include "core/strings.h"
#include "core/url.h"

namespace lm {

namespace {

constexpr const char* kSecondProductName = "澜柯日志系统";
// Compared with trimmed, lower-cased input, so it must itself stay lower-case to match.
constexpr const char* kSecondProductCode = "zqlumeret";
constexpr const char* kFirstProductCode = "lumeret";

// The brand values after the start-up adjustment; fixed afterwards.
struct BrandValues {
  std::string code;  // raw build value
  bool second = false;
  std::string product_name;
  std::string brand_name;
  std::string brand_team;
  std::string brand_url;
  std::string brand_host;
  std::string default_locale;
};

// Only an exact match after trimming and lower-casing selects the second brand: " ZqLumeret "
// does, "zqtest" does not. A blank value or a known first-brand default is then swapped, while a
// customised value stays as built.
BrandValues Derive(std::string_view build_code) {
  BrandValues v;
  v.code = std::string(build_code);
  v.second = ToLowerASCII(Trim(build_code)) == kSecondProductCode;
  v.product_name = LM_BUILD_PRODUCT_NAME;
  v.brand_name = LM_BUILD_BRAND_NAME;
  v.brand_team = LM_BUILD_BRAND_TEAM;
  v.brand_url = LM_BUILD_BRAND_URL;
  v.brand_host = LM_BUILD_BRAND_HOST;
  v.default_locale = LM_BUILD_DEFAULT_LOCALE;
  if (v.second) {
    // A second-brand build replaces the first brand's values it still holds.
    std::string name = Trim(v.product_name);
    if (name.empty() || name == "Lumeret" || name == "ZqLumeret") v.product_name = kSecondProductName;
    std::string brand = Trim(v.brand_name);
    if (brand.empty() || brand == "Dornawe") v.brand_name = "Kravix";
    std::string team = Trim(v.brand_team);
    // The first maker's build default "Dornawe" is replaced as well, so a
    // build that only changes the product code names one maker throughout.
    if (team.empty() || team == "Dornawe" || v.brand_team == "Dornawe Team") v.brand_team = "Kravix";
    std::string url = Trim(v.brand_url);
    if (url.empty() || url == LM_BUILD_FIRST_BRAND_URL) v.brand_url = LM_BUILD_SECOND_BRAND_URL;
    std::string host = Trim(v.brand_host);
    if (host.empty() || host == LM_BUILD_FIRST_BRAND_HOST) v.brand_host = LM_BUILD_SECOND_BRAND_HOST;
    std::string locale = Trim(v.default_locale);
    // "en" counts as the first brand's default here, so a second-brand build can't keep it and
    // ends up with "zh-cn".
    if (locale.empty() || locale == "en") v.default_locale = "zh-cn";
  }
  return v;
}

// The static initialiser runs once, even with concurrent first callers, and also passes the locale
// to the configuration. It works on the local b because calling Values(), or a getter that uses
// it, from inside the initialiser would re-enter an unfinished initialisation.
BrandValues& Values() {
  static BrandValues v = [] {
    BrandValues b = Derive(LM_BUILD_PRODUCT_CODE);
    std::string locale = Trim(b.default_locale);
    SetBrandDefaultLocale(locale.empty() ? (b.second ? "zh-cn" : "en") : locale);
    return b;
  }();
  return v;
}

// The configuration store's copy of the product code and the update-service
// base chosen from it; written by SetOfficialBrand at start-up.
struct StoreBrand {
  std::mutex mu;  // guards the members below
  std::string code = LM_BUILD_PRODUCT_CODE;
  // Empty until SetOfficialBrand fills it; OfficialHubPublicURL takes empty as the sign to choose
  // from the code instead.
  std::string hub_url;
};
StoreBrand& Store() {
  static StoreBrand s;
  return s;
}

// Takes the lock itself and returns a copy, so it must not be called while mu is held: the mutex
// is not recursive.
std::string StoreCode() {
  std::lock_guard lock(Store().mu);
  return Store().code;
}

// Returns the trimmed value, so a build value of blanks alone also yields the fallback.
std::string Or(std::string v, const char* fallback) {
  v = Trim(v);
  return v.empty() ? fallback : v;
}

}  // namespace

bool IsZqLumeret() { return Values().second; }

// Yields one of two fixed codes rather than the raw build value: a build code of "abc" gives
// "lumeret".
std::string GetProductCode() { return IsZqLumeret() ? kSecondProductCode : kFirstProductCode; }

std::string GetProductName() { return Or(Values().product_name, IsZqLumeret() ? kSecondProductName : "Lumeret"); }

std::string GetProductDisplayName() {
  std::string name = GetProductName();
  if (IsZqLumeret()) name += "(zqlumeret)";
  return name;
}

std::string GetProductLabel() { return IsZqLumeret() ? "ZqLumeret" : "Lumeret"; }

std::string GetSiteLogoText() { return IsZqLumeret() ? "澜柯日志(ZqLumeret)" : "Lumeret"; }

std::string GetReleaseBinaryName() { return GetProductCode(); }

std::string GetVersion() { return LM_BUILD_VERSION; }

std::string GetReleaseDate() { return LM_BUILD_RELEASE_DATE; }

std::string GetBrandName() { return Or(Values().brand_name, IsZqLumeret() ? "Kravix" : "Dornawe"); }

std::string GetBrandTeam() { return Or(Values().brand_team, IsZqLumeret() ? "Kravix" : "Dornawe Team"); }

std::string GetBrandHost() {
  return Or(Values().brand_host, IsZqLumeret() ? LM_BUILD_SECOND_BRAND_HOST : LM_BUILD_FIRST_BRAND_HOST);
}

std::string GetBrandURL() {
  std::string url = TrimRightChars(Trim(Values().brand_url), "/");
  // Tested after the slashes are cut, so a build value of "/" also falls back to the brand's own
  // URL.
  if (url.empty()) url = TrimRightChars(IsZqLumeret() ? LM_BUILD_SECOND_BRAND_URL : LM_BUILD_FIRST_BRAND_URL, "/");
  return url;
}

// A URL with scheme and host is parsed and its query rebuilt with the source in it; other text is
// extended by hand. With source "lumeret", "a/" becomes "a/?utm_source=lumeret" and "a?x=1"
// becomes "a?x=1&utm_source=lumeret". An empty source adds nothing and only cuts trailing slashes.
std::string AppendUTMSource(std::string_view raw_url, std::string_view raw_source) {
  std::string url = Trim(raw_url);
  std::string source = ToLowerASCII(Trim(raw_source));
  if (url.empty()) return "";
  if (source.empty()) return TrimRightChars(url, "/");
  auto u = url::ParseURL(url);
  if (u && !u->scheme.empty() && !u->host.empty() && !u->opaque) {
    url::Values q = url::ParseQuery(u->raw_query);
    q.Set("utm_source", source);
    u->raw_query = q.Encode();
    u->has_query = true;
    // A bare host gets "/" as its path, so the query follows a slash just as in the hand-built
    // form below.
    if (u->path.empty()) {
      u->path = "/";
      u->raw_path = "/";
    }
    return u->String();
  }
  url = TrimRightChars(url, "/");
  url += url.find('?') == std::string::npos ? "/?" : "&";
  return url + "utm_source=" + url::QueryEscape(source);
}

std::string GetOfficialLinkURL() { return AppendUTMSource(GetBrandURL(), GetProductCode()); }

std::string GetProductDetailURL() {
  // Reads the adjusted value directly instead of GetBrandURL, so a blank URL gives an empty result
  // rather than a link to the fallback site.
  std::string base = TrimRightChars(Trim(Values().brand_url), "/");
  std::string code = GetProductCode();
  if (base.empty() || code.empty()) return "";
  return AppendUTMSource(base + "/product-detail?id=" + url::QueryEscape(code), code);
}

std::string GetDefaultLocale() { return Or(Values().default_locale, IsZqLumeret() ? "zh-cn" : "en"); }

std::string GetGeneratorMeta() { return GetProductName() + " (" + GetBrandHost() + ")"; }

std::string GetCopyrightMeta() {
  return GetProductDisplayName() + " " + GetVersion() + " · " + GetBrandTeam() + " (" + GetBrandHost() + ")";
}

std::map<std::string, std::string> GetBrandInfoMap() {
  // product_name carries the display form with its suffix, and brand_url the link with utm_source
  // added, not the plain values.
  return {
      {"product_code", GetProductCode()}, {"product_name", GetProductDisplayName()},
      {"brand_name", GetBrandName()},     {"brand_team", GetBrandTeam()},
      {"brand_url", GetOfficialLinkURL()}, {"brand_host", GetBrandHost()},
      {"default_locale", GetDefaultLocale()}, {"generator", GetGeneratorMeta()},
  };
}

std::string IMConfigGuideURL() { return IsZqLumeret() ? LM_BUILD_SECOND_FORUM_GUIDE_URL : LM_BUILD_FORUM_URL; }

std::string IMConfigGuideLabel() { return IsZqLumeret() ? "配置教程" : "Setup guide"; }

// Wider than IsZqLumeret: any code starting with "zq" counts, so "zqtest" gets this brand's
// storage defaults and update service while the names remain the first brand's.
bool isChinaProductCode(std::string_view code) {
  std::string c = ToLowerASCII(Trim(code));
  return c == kSecondProductCode || StartsWith(c, "zq");
}

void SetOfficialBrand(std::string_view product_code, std::string_view brand_url) {
  std::string code = ToLowerASCII(Trim(product_code));
  std::string url = ToLowerASCII(TrimRightChars(Trim(brand_url), "/"));
  StoreBrand& s = Store();
  std::lock_guard lock(s.mu);
  // An empty code keeps the one already stored, at first the build's.
  if (!code.empty()) s.code = code;
  std::string second_host = ToLowerASCII(LM_BUILD_SECOND_BRAND_HOST);
  // The URL sways only the update service, not the stored code: "lumeret" with a URL containing
  // the second host gets the second service but still "docbase_en". An empty host is skipped
  // because it would be contained in every URL.
  bool second = isChinaProductCode(s.code) || (!second_host.empty() && Contains(url, second_host));
  s.hub_url = TrimRightChars(second ? LM_BUILD_SECOND_HUB_URL : LM_BUILD_HUB_URL, "/");
}

std::string OfficialHubPublicURL() {
#ifdef LUMERET_TEST_HOOKS
  // Test builds talk to a fake update service on a loopback port.
  if (const char* fake = std::getenv("LUMERET_TEST_HUB_URL"); fake) return TrimRightChars(fake, "/");
#endif
  {
    // The enclosing braces release the lock before StoreCode below takes the same mutex; holding
    // it longer would deadlock.
    std::lock_guard lock(Store().mu);
    if (!Store().hub_url.empty()) return Store().hub_url;
  }
  // Before SetOfficialBrand: the base of the build's own brand.
  return TrimRightChars(isChinaProductCode(StoreCode()) ? LM_BUILD_SECOND_HUB_URL : LM_BUILD_HUB_URL, "/");
}

std::string DefaultDocumentRoot() { return isChinaProductCode(StoreCode()) ? "docbase" : "docbase_en"; }

// The path depends on the stored code, so a change of code points an installation without an
// explicit path at a different database file.
std::string DefaultSQLitePath() {
  return isChinaProductCode(StoreCode()) ? "./data/zqlumeret.db" : "./data/lumeret.db";
}

std::string DefaultMySQLDatabase() { return isChinaProductCode(StoreCode()) ? kSecondProductCode : kFirstProductCode; }

#ifdef LUMERET_TEST_HOOKS
void SetBuildProductCodeForTest(std::string_view code) {
  // Replaces the shared values without a lock, so no other thread may be reading them. The locale
  // is passed on again because the initialiser in Values() won't run a second time.
  Values() = Derive(code);
  SetBrandDefaultLocale(GetDefaultLocale());
  std::lock_guard lock(Store().mu);
  Store().code = GetProductCode();  // as start-up hands it over
  Store().hub_url.clear();
}
#endif

}  // namespace lm
