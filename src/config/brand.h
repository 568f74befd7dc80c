// Brand identity: the values one build serves with, chosen by the product
// code fixed at build time ("lumeret", or "zqlumeret" for the second brand).
// Everything here is fixed after start-up and read without locks.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace lm {

// The trimmed build product code equals "zqlumeret" in any letter case.
bool IsZqLumeret();
// "zqlumeret" or "lumeret", never the raw build value.
std::string GetProductCode();
std::string GetProductName();
// GetProductName, followed for the second brand by "(zqlumeret)".
std::string GetProductDisplayName();
std::string GetProductLabel();        // "Lumeret" or "ZqLumeret"
std::string GetSiteLogoText();        // the default site name and logo text
std::string GetReleaseBinaryName();   // the product code
std::string GetVersion();             // "3.61.5"
std::string GetReleaseDate();         // "20261118"

// The maker.
std::string GetBrandName();
std::string GetBrandTeam();
std::string GetBrandHost();
std::string GetBrandURL();  // without trailing "/"
// The URL with the query parameter "utm_source" set to the lower-cased source.
std::string AppendUTMSource(std::string_view url, std::string_view source);
std::string GetOfficialLinkURL();   // GetBrandURL with utm_source=product code
std::string GetProductDetailURL();  // the product's page on the maker's website
std::string GetDefaultLocale();     // "en", or "zh-cn" for the second brand; never empty
std::string GetGeneratorMeta();     // "Product (host)"
std::string GetCopyrightMeta();     // the credit line of pages
// product_code, product_name, brand_name, brand_team, brand_url,
// brand_host, default_locale, generator.
std::map<std::string, std::string> GetBrandInfoMap();
std::string IMConfigGuideURL();
std::string IMConfigGuideLabel();

// Configuration-store side. SetOfficialBrand is called once at start-up with
// GetProductCode and GetBrandURL; it also picks the update-service base.
void SetOfficialBrand(std::string_view product_code, std::string_view brand_url);
std::string OfficialHubPublicURL();  // without trailing "/"
// The store's brand test: "zqlumeret" or any code beginning with "zq".
bool isChinaProductCode(std::string_view code);
std::string DefaultDocumentRoot();    // "docbase_en" or "docbase"
std::string DefaultSQLitePath();      // "./data/lumeret.db" or "./data/zqlumeret.db"
std::string DefaultMySQLDatabase();   // "lumeret" or "zqlumeret"

#ifdef LUMERET_TEST_HOOKS
// Re-derives every brand value as if the program had been built with this
// product code (the other build values unchanged). Tests only.
void SetBuildProductCodeForTest(std::string_view code);
#endif

}  // namespace lm
