#include "render/page_model.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

#include "core/brand.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/site_settings.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/utf8.h"
#include "http/message.h"
#include "render/announcements.h"
#include "render/compliance.h"
#include "render/favicon.h"
#include "render/templates.h"
#include "render/themes.h"
#include "tmpl/tmpl.h"

namespace lm {

const std::vector<std::string> langSwitchDroppedParams = {"ok", "err", "n", "skip", "id", "login", "flash"};

namespace {

std::atomic<AdminShellHook> g_admin_shell_hook{nullptr};

Json PaletteJson(const ThemeAccentPalette& p) {
  Json j = Json::object();
  j["Accent"] = p.Accent;
  j["AccentHover"] = p.AccentHover;
  j["Primary"] = p.Primary;
  j["PrimaryDark"] = p.PrimaryDark;
  j["PrimaryLight"] = p.PrimaryLight;
  j["Soft"] = p.Soft;
  j["RGB"] = p.RGB;
  j["DarkAccent"] = p.DarkAccent;
  j["DarkHover"] = p.DarkHover;
  return j;
}

// Steps shared by the default-language and the request model.
TemplateData BuildFor(const std::string& lang) {
  TemplateData td;
  td.FooterShowDevVersion = true;
  td.StaticDir = "/static";

  td.FrontendTheme = ResolveFrontendThemeID(ActiveFrontendThemeID());
  td.ThemeColor = ActiveThemeColorID();
  td.CoverStyle = ActiveCoverStyleID();
  td.FrontendTplDir = ThemeURLPrefix(td.FrontendTheme);
  td.AdminTplDir = "/template/admin";

  td.SiteName = AppSiteName();
  td.SiteDescription = td.Description = AppSiteDescription();
  td.Keywords = AppSiteKeywords();
  td.LogoText = td.SiteName;

  td.ProductName = td.ProductDisplay = td.FooterProduct = GetProductDisplayName();
  td.BrandTeam = GetBrandTeam();
  td.BrandURL = GetOfficialLinkURL();
  td.ProductDetailURL = GetProductDetailURL();
  td.BrandHost = GetBrandHost();
  td.GeneratorMeta = GetGeneratorMeta();
  td.CopyrightMeta = GetCopyrightMeta();
  td.AdminBrandTitle = GetProductName();
  td.ProductCode = IsZqLumeret() ? "zqlumeret" : "lumeret";

  td.Version = "3.61.5";
  td.Year = timeutil::LocalTm(timeutil::NowUnix()).tm_year + 1900;
  td.Lang = lang;
  td.LangTag = HTMLLangAttr(lang);

  if (auto palette = BuildThemeAccentPalette(td.ThemeColor)) {
    td.ThemeColorCustom = true;
    td.ThemeAccent = *palette;
    td.ThemeColor = palette->Accent;
  }

  FaviconHead fav = FaviconHrefForHTML();
  td.FaviconHref = fav.href;
  td.FaviconType = fav.type;
  td.FaviconURL = EffectiveFaviconURL();
  td.FaviconCustom = !td.FaviconURL.empty();

  td.LogoType = "text";
  td.LogoIcon = "bx-news";
  td.LogoIconColor = "#2563eb";
  td.LogoIconShape = "square";
  td.LogoIconSize = 28;
  td.LogoFontSize = 16;
  if (ConfigPtr cfg = GetConfig()) {
    const AppConfig& app = cfg->app;
    td.LogoType = Trim(app.logo_type) == "image" ? "image" : "text";
    td.LogoIcon = NormalizeLogoIcon(app.logo_icon);
    td.LogoIconColor = NormalizeLogoIconColor(app.logo_icon_color);
    td.LogoIconShape = NormalizeLogoIconShape(app.logo_icon_shape);
    td.LogoTextColor = NormalizeLogoTextColor(app.logo_text_color);
    td.LogoIconSize = app.logo_icon_size <= 0 ? 28 : std::clamp<int64_t>(app.logo_icon_size, 16, 48);
    td.LogoFontSize = app.logo_font_size <= 0 ? 16 : std::clamp<int64_t>(app.logo_font_size, 12, 36);
    std::string logo = Trim(app.logo);
    if (td.LogoType == "image" && !logo.empty()) {
      td.LogoURL = logo;
      td.LogoText = td.SiteName;
    } else {
      td.LogoURL.clear();
      td.LogoText = ResolveDisplayLogoText(logo);
    }
    td.FooterShowDevVersion = app.IsFooterShowDevVersion();
    if (auto links = GetTopNavLinks()) {
      for (const auto& l : *links) td.TopNavLinks.push_back({l.text, l.url, l.icon, l.order, l.visible, l.target});
    }
  }

  td.FooterNavLinks = injectAnnouncementsFooterLink(td.Lang, ResolveFooterNavLinks(td.Lang));
  attachPublicNavAnnouncements(td);

  CompliancePublicView c = CompliancePublicViewForTemplate();
  td.ShowFooterCompliance = c.ShowFooterCompliance;
  td.ShowCookieConsent = c.ShowCookieConsent;
  td.ComplianceGDPRLink = c.GDPRLink;
  td.ComplianceCCPALink = c.CCPALink;
  td.CookieConsentTitle = c.CookieTitle;
  td.CookieConsentBody = c.CookieBody;
  return td;
}

}  // namespace

Json TemplateData::ToJson() const {
  Json j = Json::object();
  j["Title"] = Title;
  j["SiteName"] = SiteName;
  j["SiteDescription"] = SiteDescription;
  j["Description"] = Description;
  j["Keywords"] = Keywords;
  j["ProductName"] = ProductName;
  j["ProductDisplay"] = ProductDisplay;
  j["BrandTeam"] = BrandTeam;
  j["BrandURL"] = BrandURL;
  j["ProductDetailURL"] = ProductDetailURL;
  j["BrandHost"] = BrandHost;
  j["GeneratorMeta"] = GeneratorMeta;
  j["CopyrightMeta"] = CopyrightMeta;
  j["FooterProduct"] = FooterProduct;

  j["FooterShowDevVersion"] = FooterShowDevVersion;
  j["ShowFooterCompliance"] = ShowFooterCompliance;
  j["ShowCookieConsent"] = ShowCookieConsent;
  j["ComplianceGDPRLink"] = ComplianceGDPRLink;
  j["ComplianceCCPALink"] = ComplianceCCPALink;
  j["CookieConsentTitle"] = CookieConsentTitle;
  j["CookieConsentBody"] = CookieConsentBody;
  Json footer = Json::array();
  for (const auto& l : FooterNavLinks)
    footer.push_back(Json{{"Stem", l.Stem}, {"Label", l.Label}, {"URL", l.URL}, {"External", l.External}});
  j["FooterNavLinks"] = footer;
  Json anns = Json::array();
  for (const auto& a : NavPublicAnnouncements)
    anns.push_back(Json{{"ID", a.ID}, {"Title", a.Title}, {"NavTextColor", a.NavTextColor}});
  j["NavPublicAnnouncements"] = anns;

  j["Version"] = Version;
  j["ProductCode"] = ProductCode;
  j["AdminBrandTitle"] = AdminBrandTitle;
  j["Year"] = Year;
  j["LogoType"] = LogoType;
  j["LogoText"] = LogoText;
  j["LogoURL"] = LogoURL;
  j["LogoIcon"] = LogoIcon;
  j["LogoIconColor"] = LogoIconColor;
  j["LogoIconShape"] = LogoIconShape;
  j["LogoIconSize"] = LogoIconSize;
  j["LogoFontSize"] = LogoFontSize;
  j["LogoTextColor"] = LogoTextColor;

  j["FaviconHref"] = FaviconHref;
  j["FaviconType"] = FaviconType;
  j["FaviconURL"] = FaviconURL;
  j["FaviconCustom"] = FaviconCustom;

  j["Lang"] = Lang;
  j["LangTag"] = LangTag;
  j["FrontendTplDir"] = FrontendTplDir;
  j["AdminTplDir"] = AdminTplDir;
  j["FrontendTheme"] = FrontendTheme;
  j["ThemeColor"] = ThemeColor;
  j["ThemeColorCustom"] = ThemeColorCustom;
  j["ThemeAccent"] = PaletteJson(ThemeAccent);
  j["CoverStyle"] = CoverStyle;
  j["StaticDir"] = StaticDir;

  j["ContentHTML"] = tmpl::TrustedHTML(ContentHTML);
  Json top = Json::array();
  for (const auto& l : TopNavLinks)
    top.push_back(Json{{"Text", l.Text}, {"URL", l.URL}, {"Icon", l.Icon}, {"Order", l.Order}, {"Visible", l.Visible},
                       {"Target", l.Target}});
  j["TopNavLinks"] = top;
  j["AdminActive"] = AdminActive;
  j["IsAdmin"] = IsAdmin;
  j["AdminUsername"] = AdminUsername;
  Json perms = Json::object();
  for (const auto& [k, v] : AdminPerms) perms[k] = v;
  j["AdminPerms"] = perms;
  j["Projects"] = *Projects;
  j["Entries"] = *Entries;
  j["Entry"] = *Entry;
  j["Project"] = *Project;
  j["CurrentProject"] = CurrentProject;

  j["SiteURL"] = SiteURL;
  j["CanonicalURL"] = CanonicalURL;
  j["FullURL"] = FullURL;
  j["OGType"] = OGType;
  j["OGImage"] = OGImage;
  j["AuthorName"] = AuthorName;
  j["PublishedAt"] = PublishedAt;
  j["PublishedAtISO"] = PublishedAtISO;
  j["UpdatedAt"] = UpdatedAt;
  j["UpdatedAtISO"] = UpdatedAtISO;
  j["PrevDocURL"] = PrevDocURL;
  j["NextDocURL"] = NextDocURL;
  j["Robots"] = Robots;
  Json crumbs = Json::array();
  for (const auto& c : Breadcrumbs) {
    Json o = Json::object();
    for (const auto& [k, v] : c) o[k] = v;
    crumbs.push_back(o);
  }
  j["Breadcrumbs"] = crumbs;
  Json ld = Json::array();
  for (const auto& s : JSONLDScripts) ld.push_back(tmpl::TrustedJS(s));
  j["JSONLDScripts"] = ld;

  j["LikeCount"] = LikeCount;
  j["UsefulCount"] = UsefulCount;
  j["ViewCount"] = ViewCount;
  j["IsLiked"] = IsLiked;
  j["IsUseful"] = IsUseful;
  j["Query"] = Query;
  j["Results"] = *Results;
  j["Error"] = Error;
  j["Message"] = Message;
  j["ErrorPath"] = ErrorPath;

  j["LangSwitcherShow"] = LangSwitcherShow;
  j["LangSwitcherCurrent"] = LangSwitcherCurrent;
  j["LangSwitcherCurrentLabel"] = LangSwitcherCurrentLabel;
  j["LangSwitcherCurrentFlagIconURL"] = LangSwitcherCurrentFlagIconURL;
  j["LangSwitcherCookieName"] = LangSwitcherCookieName;
  Json opts = Json::array();
  for (const auto& o : LangSwitcherOptions)
    opts.push_back(Json{{"Folder", o.Folder}, {"Label", o.Label}, {"FlagIconURL", o.FlagIconURL}, {"URL", o.URL},
                        {"Active", o.Active}});
  j["LangSwitcherOptions"] = opts;

  j["Extra"] = Extra->is_null() ? Json::object() : *Extra;
  return j;
}

TemplateData BaseTemplateData() { return BuildFor(GetI18n().DefaultLang()); }

TemplateData BaseTemplateDataFromRequest(const http::Request& r) {
  TemplateData td = BuildFor(ResolveLanguage(r));
  AttachLangSwitcher(&r, td);
  ApplyAdminShellHook(r, td);
  return td;
}

std::vector<FooterNavLink> injectAnnouncementsFooterLink(std::string_view lang, const std::vector<FooterNavLink>& links) {
  const std::string key = "footer.link_announcements";
  std::string label = utf8::TrimSpace(TLang(lang, key));
  if (label.empty() || label == key) label = "Announcements";
  FooterNavLink ann{"announcements", label, "/announcements", false};
  std::vector<FooterNavLink> out;
  bool placed = false;
  for (const auto& l : links) {
    out.push_back(l);
    if (l.Stem == "help") {
      out.push_back(ann);
      placed = true;
    }
  }
  if (!placed) out.insert(out.begin(), ann);
  return out;
}

void attachPublicNavAnnouncements(TemplateData& td) {
  auto list = ListAnnouncementsNav(10);
  if (list.err || list.value.empty()) return;
  td.NavPublicAnnouncements.clear();
  for (const auto& a : list.value) {
    std::string title = utf8::TrimSpace(a.Title);
    if (!title.empty()) td.NavPublicAnnouncements.push_back({a.ID, title, a.NavTextColor});
  }
}

void ensureHTMLLangTag(TemplateData& td) {
  if (td.Lang.empty()) td.Lang = GetI18n().DefaultLang();
  td.LangTag = HTMLLangAttr(td.Lang);
}

std::string buildLangSwitchURL(const http::Request* r, std::string_view code) {
  if (!r) return "/?lang=" + std::string(code);
  http::Values q;
  for (const auto& [k, v] : r->Query().items()) {
    if (std::find(langSwitchDroppedParams.begin(), langSwitchDroppedParams.end(), k) != langSwitchDroppedParams.end())
      continue;
    q.Add(k, v);
  }
  q.Set("lang", std::string(code));
  // A path such as "//evil.example/x" (or "/\evil.example") would make the
  // link leave the site: keep a single leading "/".
  std::string p = r->path;
  size_t lead = p.find_first_not_of("/\\");
  p = "/" + (lead == std::string::npos ? std::string() : p.substr(lead));
  return p + "?" + q.Encode();
}

void AttachLangSwitcher(const http::Request* r, TemplateData& td) {
  td.LangSwitcherShow = false;
  if (!IsLanguageSwitchAllowed()) {
    SetLanguageSwitchAllowed(IsLanguageSwitchAllowedInConfig());
    if (!IsLanguageSwitchAllowed()) return;
  }
  td.LangSwitcherCookieName = r && StartsWith(r->path, "/admin") ? kAdminLangCookie : kLangCookie;
  std::vector<std::string> packs = ListLanguagePacks(I18nRoot());
  if (packs.size() < 2) return;
  std::string current = normalizeLang(td.Lang.empty() ? GetI18n().DefaultLang() : td.Lang);
  std::vector<LangSwitcherOption> options;
  for (const auto& p : packs) {
    std::string code = normalizeLang(p);
    if (Trim(p).empty() || code.empty()) continue;
    options.push_back({code, LanguagePackNativeName(code), LangPackFlagIconURL(code), buildLangSwitchURL(r, code),
                       code == current});
  }
  if (options.size() < 2) return;
  td.LangSwitcherShow = true;
  td.LangSwitcherCurrent = current;
  td.LangSwitcherCurrentLabel = LanguagePackNativeName(current);
  td.LangSwitcherCurrentFlagIconURL = LangPackFlagIconURL(current);
  td.LangSwitcherOptions = std::move(options);
}

std::string langFromRequest(const http::Request& r) {
  // The page model's language is ResolveLanguage of the request; no need
  // to build the whole model for it.
  std::string lang = ResolveLanguage(r);
  return lang.empty() ? GetDefaultLocale() : lang;
}

void SetAdminShellHook(AdminShellHook hook) { g_admin_shell_hook.store(hook); }

void ApplyAdminShellHook(const http::Request& r, TemplateData& td) {
  if (AdminShellHook hook = g_admin_shell_hook.load()) hook(r, td);
}

}  // namespace lm
