// The page model handed to every HTML template, and its site-wide filling
// (site and brand texts, theme and colours, favicon, logo, navigation,
// announcements, compliance banner, page language and language switcher).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/footer_nav.h"
#include "core/json.h"
#include "render/json_box.h"
#include "render/palette.h"

namespace lm {

namespace http {
class Request;
}

struct NavPublicAnnouncement {
  int64_t ID = 0;
  std::string Title;
  std::string NavTextColor;  // a hex colour or empty
};

struct TopNavItem {
  std::string Text;
  std::string URL;
  std::string Icon;
  int64_t Order = 0;
  bool Visible = false;
  std::string Target;
};

struct LangSwitcherOption {
  std::string Folder;  // the pack code
  std::string Label;   // the pack's native name
  std::string FlagIconURL;
  std::string URL;
  bool Active = false;
};

// Templates see it as JSON (ToJson) with these names as member names;
// ContentHTML is trusted HTML and JSONLDScripts trusted JavaScript there.
struct TemplateData {
  // Site and brand
  std::string Title;
  std::string SiteName;
  std::string SiteDescription;
  std::string Description;
  std::string Keywords;
  std::string ProductName;
  std::string ProductDisplay;
  std::string BrandTeam;
  std::string BrandURL;
  std::string ProductDetailURL;
  std::string BrandHost;
  std::string GeneratorMeta;
  std::string CopyrightMeta;
  std::string FooterProduct;

  // Footer and compliance
  bool FooterShowDevVersion = true;
  bool ShowFooterCompliance = false;
  bool ShowCookieConsent = false;
  std::string ComplianceGDPRLink;
  std::string ComplianceCCPALink;
  std::string CookieConsentTitle;
  std::string CookieConsentBody;
  std::vector<FooterNavLink> FooterNavLinks;
  std::vector<NavPublicAnnouncement> NavPublicAnnouncements;

  // Version and logo
  std::string Version;
  std::string ProductCode;
  std::string AdminBrandTitle;
  int Year = 0;
  std::string LogoType;
  std::string LogoText;
  std::string LogoURL;
  int64_t LogoWidth = 0;  // of an image logo at the header's height; 0 unknown
  std::string LogoIcon;
  std::string LogoIconColor;
  std::string LogoIconShape;
  int64_t LogoIconSize = 0;
  int64_t LogoFontSize = 0;
  std::string LogoTextColor;

  // Favicon
  std::string FaviconHref;
  std::string FaviconType;
  std::string FaviconURL;
  bool FaviconCustom = false;

  // Language and theme
  std::string Lang;
  std::string LangTag;
  std::string FrontendTplDir;
  std::string AdminTplDir;
  std::string FrontendTheme;
  std::string ThemeColor;
  bool ThemeColorCustom = false;
  ThemeAccentPalette ThemeAccent;
  std::string CoverStyle;
  std::string StaticDir = "/static";

  // Page content and administrator
  std::string ContentHTML;  // trusted: the handler has prepared it
  std::vector<TopNavItem> TopNavLinks;
  std::string AdminActive;
  bool IsAdmin = false;
  std::string AdminUsername;
  std::map<std::string, bool> AdminPerms;
  JsonBox Projects = JsonBox::Array();  // list of row maps
  JsonBox Entries = JsonBox::Array();   // list of row maps
  JsonBox Entry = JsonBox::Object();    // row map
  JsonBox Project = JsonBox::Object();  // row map
  std::string CurrentProject;

  // SEO
  std::string SiteURL;
  std::string CanonicalURL;
  std::string FullURL;
  std::string OGType;
  std::string OGImage;
  std::string OGImageAlt;  // what OGImage shows, for its alt text
  std::string AuthorName;
  std::string PublishedAt;
  std::string PublishedAtISO;
  std::string UpdatedAt;
  std::string UpdatedAtISO;
  std::string PrevDocURL;
  std::string NextDocURL;
  std::string Robots;
  std::vector<std::map<std::string, std::string>> Breadcrumbs;
  std::vector<std::string> JSONLDScripts;  // trusted JavaScript

  // Counters, search and messages
  int64_t LikeCount = 0;
  int64_t UsefulCount = 0;
  int64_t ViewCount = 0;
  bool IsLiked = false;
  bool IsUseful = false;
  std::string Query;
  JsonBox Results = JsonBox::Array();  // list of row maps
  std::string Error;
  std::string Message;
  std::string ErrorPath;

  // Language switcher
  bool LangSwitcherShow = false;
  std::string LangSwitcherCurrent;
  std::string LangSwitcherCurrentLabel;
  std::string LangSwitcherCurrentFlagIconURL;
  std::string LangSwitcherCookieName;
  std::vector<LangSwitcherOption> LangSwitcherOptions;

  // Page-specific values (trusted values from tmpl may be stored inside).
  JsonBox Extra = JsonBox::Object();

  Json ToJson() const&;
  // Moves the row maps and Extra out: the model is spent afterwards.
  Json ToJson() &&;
};

// Query parameters left out of language-switch links.
extern const std::vector<std::string> langSwitchDroppedParams;

// The site-wide model in the default language.
TemplateData BaseTemplateData();
// The model of a request: its language, footer links and switcher. Never fails.
TemplateData BaseTemplateDataFromRequest(const http::Request& r);
// Fills the switcher fields (r may be null).
void AttachLangSwitcher(const http::Request* r, TemplateData& td);
// The link of one switcher option; never starts with "//".
std::string buildLangSwitchURL(const http::Request* r, std::string_view code);
std::vector<FooterNavLink> injectAnnouncementsFooterLink(std::string_view lang, const std::vector<FooterNavLink>& links);
// The navigation's announcements from what is kept: a page never waits for
// the database for its frame.
void attachPublicNavAnnouncements(TemplateData& td);
// Reads those announcements from the live database, waiting for it: at
// start-up, so that the first pages show them.
void warmNavAnnouncements();
void ensureHTMLLangTag(TemplateData& td);

// Where the signed-in administrator's toolbar data is added to a page
// model: the admin access code installs the function at start-up
// (attachAdminShell); until then pages carry no toolbar.
using AdminShellHook = void (*)(const http::Request& r, TemplateData& td);
void SetAdminShellHook(AdminShellHook hook);
void ApplyAdminShellHook(const http::Request& r, TemplateData& td);

}  // namespace lm
