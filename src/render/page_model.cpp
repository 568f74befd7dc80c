/*
 * Builds the data that page templates read, in three stages: the site-wide part per language, what
 * one request adds, and the conversion to JSON. BuildFor collects the first from settings and
 * stores, and SiteModelFor keeps it for a short time and hands out copies that callers may change.
 * BaseTemplateDataFromRequest adds the language switcher to its copy and then runs the admin hook.
 * ToJson copies the finished model, or moves the bulk out when the model is a temporary. Requests
 * share the model cache and the hook pointer.
 */
#include "render/page_model.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include "config/brand.h"
#include "config/config.h"
#include "config/i18n.h"
#include "config/site_settings.h"
#include "core/content_generation.h"
#include "core/kept_by_key.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/utf8.h"
#include "http/message.h"
#include "http/request_context.h"
#include "http/request_lang.h"
#include "render/compliance.h"
#include "render/favicon.h"
#include "render/logo_size.h"
#include "render/templates.h"
#include "render/themes.h"
#include "store/announcements.h"
#include "tmpl/tmpl.h"

namespace lm {

// Left out when buildLangSwitchURL rebuilds the query of the current page; names are compared
// exactly, with case.
const std::vector<std::string> langSwitchDroppedParams = {"ok", "err", "n", "skip", "id", "login", "flash"};

namespace {

// Null until a hook is set. It is atomic so that requests can read it while another thread sets
// it.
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
  j["Solid"] = p.Solid;
  j["SolidHover"] = p.SolidHover;
  return j;
}

// Steps shared by the default-language and the request model.
TemplateData BuildFor(const std::string& lang) {
  // The order of the steps matters where a field is built from an earlier one: FrontendTplDir
  // needs FrontendTheme, LogoText needs SiteName, and the footer links need Lang.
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
  // tm_year counts from 1900, so 100 stands for 2000.
  td.Year = timeutil::LocalTm(timeutil::NowUnix()).tm_year + 1900;
  td.Lang = lang;
  td.LangTag = HTMLLangAttr(lang);

  // When the colour setting yields a palette, ThemeColor stops being the ID and takes the
  // palette's accent. The palette is therefore built from the ID before the field is overwritten.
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

  // These values stand when no config is loaded; with one, the block below sets each of them
  // again.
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
    // Zero or less counts as not set and takes the default. Other values are clamped, so an icon
    // size of 10 becomes 16 and one of 100 becomes 48.
    td.LogoIconSize = app.logo_icon_size <= 0 ? 28 : std::clamp<int64_t>(app.logo_icon_size, 16, 48);
    td.LogoFontSize = app.logo_font_size <= 0 ? 16 : std::clamp<int64_t>(app.logo_font_size, 12, 36);
    // The logo setting has two readings: the picture's address when the type is "image", otherwise
    // the source of the text logo. An image type with an empty setting takes the text branch as
    // well.
    std::string logo = Trim(app.logo);
    if (td.LogoType == "image" && !logo.empty()) {
      td.LogoURL = logo;
      td.LogoWidth = LogoDisplayWidth(logo);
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

  // Lang must be set by now, since it picks both the links and the label of the added one.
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

// The site-wide part of the model per language, built once per content
// generation. A model older than kModelMaxAgeMs is built again too, for
// what changes without a writer in this process (theme files edited on
// disk, the turn of the year).
constexpr int64_t kModelMaxAgeMs = 2000;
constexpr size_t kModelCacheLangs = 64;

// Stored as const and replaced as a whole, never edited. gen and built_ms decide whether td may
// still be handed out.
struct KeptModel {
  uint64_t gen = 0;
  int64_t built_ms = 0;
  TemplateData td;
};

KeptByKey<KeptModel> g_models(kModelCacheLangs);  // by language

// No lock is held across the lookup and the build, so callers that miss at the same moment may
// each build a model. Each of them returns the one it built.
TemplateData SiteModelFor(const std::string& lang) {
  // If content changes during the build, the model is stored under the older number and the next
  // call builds it again. Reading the number afterwards could mark old content as current.
  const uint64_t gen = ContentGeneration();  // read before the content
  // Ages are taken from a steady clock, so setting the system time does not stretch or shorten
  // them. A model aged exactly 2000 ms is already too old.
  const int64_t now = timeutil::SteadyMilli();
  if (auto kept = g_models.Find(lang); kept && kept->gen == gen && now - kept->built_ms < kModelMaxAgeMs)
    return kept->td;
  auto kept = std::make_shared<const KeptModel>(KeptModel{gen, now, BuildFor(lang)});
  g_models.Put(lang, kept);
  return kept->td;
}

}  // namespace

namespace {

// The model's JSON; with kMove the row maps and Extra, the bulk of a page
// model, are moved out of td instead of copied.
template <bool kMove>
Json ModelJson(std::conditional_t<kMove, TemplateData&, const TemplateData&> td) {
  // A lent box goes in as a borrowed value: the render reads it in place.
  auto Box = [](auto& b) -> Json {
    // The loan has to be tested before the box is dereferenced: on a non-const box, operator* goes
    // through Own(), which would copy the lent value.
    if (const Json* lent = b.lent()) return tmpl::Borrowed(*lent);
    if constexpr (kMove) {
      // Leaves a null value in the box, so the model's rows cannot be used again after a moving
      // conversion.
      return std::move(*b);
    } else {
      // The const operator* reads the value in place, without going through Own().
      return *std::as_const(b);
    }
  };
  // A field added to TemplateData reaches the page only if it is appended here too. The key is the
  // name a template has to use.
  Json j = Json::object();
  json::ReserveMembers(j, 93);
  json::AppendNew(j, "Title", td.Title);
  json::AppendNew(j, "SiteName", td.SiteName);
  json::AppendNew(j, "SiteDescription", td.SiteDescription);
  json::AppendNew(j, "Description", td.Description);
  json::AppendNew(j, "Keywords", td.Keywords);
  json::AppendNew(j, "ProductName", td.ProductName);
  json::AppendNew(j, "ProductDisplay", td.ProductDisplay);
  json::AppendNew(j, "BrandTeam", td.BrandTeam);
  json::AppendNew(j, "BrandURL", td.BrandURL);
  json::AppendNew(j, "ProductDetailURL", td.ProductDetailURL);
  json::AppendNew(j, "BrandHost", td.BrandHost);
  json::AppendNew(j, "GeneratorMeta", td.GeneratorMeta);
  json::AppendNew(j, "CopyrightMeta", td.CopyrightMeta);
  json::AppendNew(j, "FooterProduct", td.FooterProduct);

  json::AppendNew(j, "FooterShowDevVersion", td.FooterShowDevVersion);
  json::AppendNew(j, "ShowFooterCompliance", td.ShowFooterCompliance);
  json::AppendNew(j, "ShowCookieConsent", td.ShowCookieConsent);
  json::AppendNew(j, "ComplianceGDPRLink", td.ComplianceGDPRLink);
  json::AppendNew(j, "ComplianceCCPALink", td.ComplianceCCPALink);
  json::AppendNew(j, "CookieConsentTitle", td.CookieConsentTitle);
  json::AppendNew(j, "CookieConsentBody", td.CookieConsentBody);
  Json footer = Json::array();
  // In nlohmann json, a brace list whose entries are all pairs led by a string becomes an object,
  // so each link is an object with named members and not an array of arrays. The other row lists
  // below are built the same way.
  for (const auto& l : td.FooterNavLinks)
    footer.push_back(Json{{"Stem", l.Stem}, {"Label", l.Label}, {"URL", l.URL}, {"External", l.External}});
  json::AppendNew(j, "FooterNavLinks", std::move(footer));
  Json anns = Json::array();
  for (const auto& a : td.NavPublicAnnouncements)
    anns.push_back(Json{{"ID", a.ID}, {"Title", a.Title}, {"NavTextColor", a.NavTextColor}});
  json::AppendNew(j, "NavPublicAnnouncements", std::move(anns));

  json::AppendNew(j, "Version", td.Version);
  json::AppendNew(j, "ProductCode", td.ProductCode);
  json::AppendNew(j, "AdminBrandTitle", td.AdminBrandTitle);
  json::AppendNew(j, "Year", td.Year);
  json::AppendNew(j, "LogoType", td.LogoType);
  json::AppendNew(j, "LogoText", td.LogoText);
  json::AppendNew(j, "LogoURL", td.LogoURL);
  json::AppendNew(j, "LogoWidth", td.LogoWidth);
  json::AppendNew(j, "LogoIcon", td.LogoIcon);
  json::AppendNew(j, "LogoIconColor", td.LogoIconColor);
  json::AppendNew(j, "LogoIconShape", td.LogoIconShape);
  json::AppendNew(j, "LogoIconSize", td.LogoIconSize);
  json::AppendNew(j, "LogoFontSize", td.LogoFontSize);
  json::AppendNew(j, "LogoTextColor", td.LogoTextColor);

  json::AppendNew(j, "FaviconHref", td.FaviconHref);
  json::AppendNew(j, "FaviconType", td.FaviconType);
  json::AppendNew(j, "FaviconURL", td.FaviconURL);
  json::AppendNew(j, "FaviconCustom", td.FaviconCustom);

  json::AppendNew(j, "Lang", td.Lang);
  json::AppendNew(j, "LangTag", td.LangTag);
  json::AppendNew(j, "FrontendTplDir", td.FrontendTplDir);
  json::AppendNew(j, "AdminTplDir", td.AdminTplDir);
  json::AppendNew(j, "FrontendTheme", td.FrontendTheme);
  json::AppendNew(j, "ThemeColor", td.ThemeColor);
  json::AppendNew(j, "ThemeColorCustom", td.ThemeColorCustom);
  json::AppendNew(j, "ThemeAccent", PaletteJson(td.ThemeAccent));
  json::AppendNew(j, "CoverStyle", td.CoverStyle);
  json::AppendNew(j, "StaticDir", td.StaticDir);

  // The body is HTML already, so it is wrapped as markup and not appended as a plain string.
  // Whoever fills ContentHTML has to do the escaping.
  json::AppendNew(j, "ContentHTML", tmpl::TrustedHTML(td.ContentHTML));
  Json top = Json::array();
  for (const auto& l : td.TopNavLinks)
    top.push_back(Json{{"Text", l.Text}, {"URL", l.URL}, {"Icon", l.Icon}, {"Order", l.Order}, {"Visible", l.Visible},
                       {"Target", l.Target}});
  json::AppendNew(j, "TopNavLinks", std::move(top));
  json::AppendNew(j, "AdminActive", td.AdminActive);
  json::AppendNew(j, "IsAdmin", td.IsAdmin);
  json::AppendNew(j, "AdminUsername", td.AdminUsername);
  // Starts as an object, not null, so a user with no permissions still gets "{}" here.
  Json perms = Json::object();
  for (const auto& [k, v] : td.AdminPerms) perms[k] = v;
  json::AppendNew(j, "AdminPerms", std::move(perms));
  json::AppendNew(j, "Projects", Box(td.Projects));
  json::AppendNew(j, "Entries", Box(td.Entries));
  json::AppendNew(j, "Entry", Box(td.Entry));
  json::AppendNew(j, "Project", Box(td.Project));
  json::AppendNew(j, "CurrentProject", td.CurrentProject);

  json::AppendNew(j, "SiteURL", td.SiteURL);
  json::AppendNew(j, "CanonicalURL", td.CanonicalURL);
  json::AppendNew(j, "FullURL", td.FullURL);
  json::AppendNew(j, "OGType", td.OGType);
  json::AppendNew(j, "OGImage", td.OGImage);
  json::AppendNew(j, "OGImageAlt", td.OGImageAlt);
  json::AppendNew(j, "AuthorName", td.AuthorName);
  json::AppendNew(j, "PublishedAt", td.PublishedAt);
  json::AppendNew(j, "PublishedAtISO", td.PublishedAtISO);
  json::AppendNew(j, "UpdatedAt", td.UpdatedAt);
  json::AppendNew(j, "UpdatedAtISO", td.UpdatedAtISO);
  json::AppendNew(j, "PrevDocURL", td.PrevDocURL);
  json::AppendNew(j, "NextDocURL", td.NextDocURL);
  json::AppendNew(j, "Robots", td.Robots);
  // Each breadcrumb is a map of its own and becomes one object; the order of the trail is kept by
  // the array.
  Json crumbs = Json::array();
  for (const auto& c : td.Breadcrumbs) {
    Json o = Json::object();
    for (const auto& [k, v] : c) o[k] = v;
    crumbs.push_back(std::move(o));
  }
  json::AppendNew(j, "Breadcrumbs", std::move(crumbs));
  Json ld = Json::array();
  // These are script code, so they are wrapped as such and not added as plain strings. The code
  // must be complete and correctly encoded before it gets into the model.
  for (const auto& s : td.JSONLDScripts) ld.push_back(tmpl::TrustedJS(s));
  json::AppendNew(j, "JSONLDScripts", std::move(ld));

  json::AppendNew(j, "LikeCount", td.LikeCount);
  json::AppendNew(j, "UsefulCount", td.UsefulCount);
  json::AppendNew(j, "ViewCount", td.ViewCount);
  json::AppendNew(j, "IsLiked", td.IsLiked);
  json::AppendNew(j, "IsUseful", td.IsUseful);
  json::AppendNew(j, "Query", td.Query);
  json::AppendNew(j, "Results", Box(td.Results));
  json::AppendNew(j, "Error", td.Error);
  json::AppendNew(j, "Message", td.Message);
  json::AppendNew(j, "ErrorPath", td.ErrorPath);

  json::AppendNew(j, "LangSwitcherShow", td.LangSwitcherShow);
  json::AppendNew(j, "LangSwitcherCurrent", td.LangSwitcherCurrent);
  json::AppendNew(j, "LangSwitcherCurrentLabel", td.LangSwitcherCurrentLabel);
  json::AppendNew(j, "LangSwitcherCurrentFlagIconURL", td.LangSwitcherCurrentFlagIconURL);
  json::AppendNew(j, "LangSwitcherCookieName", td.LangSwitcherCookieName);
  Json opts = Json::array();
  for (const auto& o : td.LangSwitcherOptions)
    opts.push_back(Json{{"Folder", o.Folder}, {"Label", o.Label}, {"FlagIconURL", o.FlagIconURL}, {"URL", o.URL},
                        {"Active", o.Active}});
  json::AppendNew(j, "LangSwitcherOptions", std::move(opts));

  // A null Extra goes in as an empty object, so a page that adds nothing still offers an object to
  // look members up in.
  json::AppendNew(j, "Extra", td.Extra->is_null() ? Json::object() : Box(td.Extra));
  return j;
}

}  // namespace

// Chosen for a named model, which stays complete and can be converted again.
Json TemplateData::ToJson() const& { return ModelJson<false>(*this); }

// Chosen for a temporary or for std::move(td). The boxed rows and Extra are gone from the model
// afterwards, while plain fields such as Title are still copied.
Json TemplateData::ToJson() && { return ModelJson<true>(*this); }

// For use without a request: the default language, no language switcher and no admin hook.
TemplateData BaseTemplateData() { return SiteModelFor(GetI18n().DefaultLang()); }

TemplateData BaseTemplateDataFromRequest(const http::Request& r) {
  TemplateData td = SiteModelFor(http::Context(r).lang);
  // The switcher reads td.Lang, which the site model has already set from the request's language.
  // The hook runs last, so it sees the complete model and can override what was set before it.
  AttachLangSwitcher(&r, td);
  ApplyAdminShellHook(r, td);
  return td;
}

// Puts the link behind the one whose stem is "help", or in front of the list when there is none:
// "about, help, terms" becomes "about, help, announcements, terms". The input list is not changed.
std::vector<FooterNavLink> injectAnnouncementsFooterLink(std::string_view lang, const std::vector<FooterNavLink>& links) {
  const std::string key = "footer.link_announcements";
  std::string label = utf8::TrimSpace(TLang(lang, key));
  // An empty label, or the key itself coming back, counts as a missing translation and gets the
  // English word.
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

namespace {
// One limit for both functions below, so that warming asks for as many rows as a page shows.
constexpr int kNavAnnouncements = 10;
}  // namespace

// An empty list leaves the model's announcements as they are; otherwise they are replaced. Entries
// with a blank title are skipped after the limit was applied, so fewer than ten may be shown.
void attachPublicNavAnnouncements(TemplateData& td) {
  std::vector<AnnouncementSummary> list = KeptAnnouncementsNav(kNavAnnouncements);
  if (list.empty()) return;
  td.NavPublicAnnouncements.clear();
  for (const auto& a : list) {
    std::string title = utf8::TrimSpace(a.Title);
    if (!title.empty()) td.NavPublicAnnouncements.push_back({a.ID, title, a.NavTextColor});
  }
}

// Called for its effect on the store alone, which is why the result is dropped.
void warmNavAnnouncements() { (void)ListAnnouncementsNav(kNavAnnouncements); }

// LangTag is derived from Lang and does not follow it by itself, so this has to be called after
// code changes Lang.
void ensureHTMLLangTag(TemplateData& td) {
  if (td.Lang.empty()) td.Lang = GetI18n().DefaultLang();
  td.LangTag = HTMLLangAttr(td.Lang);
}

// Builds the address of the current page in another language. The query is kept apart from the
// dropped names: "/docs?page=2&ok=1" with code "en" keeps page=2, loses ok and gains lang=en.
// Without a request the link leads to the home page.
std::string buildLangSwitchURL(const http::Request* r, std::string_view code) {
  if (!r) return "/?lang=" + std::string(code);
  http::Values q;
  for (const auto& [k, v] : r->Query().items()) {
    if (std::find(langSwitchDroppedParams.begin(), langSwitchDroppedParams.end(), k) != langSwitchDroppedParams.end())
      continue;
    q.Add(k, v);
  }
  // Set and not Add, because the copied query may already hold a lang value that the new one has
  // to replace.
  q.Set("lang", std::string(code));
  // A path such as "//evil.example/x" (or "/\evil.example") would make the
  // link leave the site: keep a single leading "/".
  std::string p = r->path;
  // Slashes and backslashes at the start are all removed before one slash is put back: "//a/b"
  // becomes "/a/b". An empty path, or one made of slashes alone, becomes "/".
  size_t lead = p.find_first_not_of("/\\");
  p = "/" + (lead == std::string::npos ? std::string() : p.substr(lead));
  return p + "?" + q.Encode();
}

// The switcher is hidden first and shown again only when at least two languages can be offered, so
// each early return leaves it off. On those paths the other switcher fields may still be unset.
void AttachLangSwitcher(const http::Request* r, TemplateData& td) {
  td.LangSwitcherShow = false;
  // A flag that is off is read again from the config before giving up, so switching the setting on
  // there takes effect with the next page.
  if (!IsLanguageSwitchAllowed()) {
    SetLanguageSwitchAllowed(IsLanguageSwitchAllowedInConfig());
    if (!IsLanguageSwitchAllowed()) return;
  }
  // Paths that start with "/admin" use a cookie of their own, so the admin language is remembered
  // apart from the public one. A null request counts as public.
  td.LangSwitcherCookieName = r && StartsWith(r->path, "/admin") ? kAdminLangCookie : kLangCookie;
  std::vector<std::string> packs = ListLanguagePacks(I18nRoot());
  if (packs.size() < 2) return;
  // The current language and each pack's code both pass through normalizeLang, so a difference in
  // spelling does not keep the active option from being marked.
  std::string current = normalizeLang(td.Lang.empty() ? GetI18n().DefaultLang() : td.Lang);
  std::vector<LangSwitcherOption> options;
  for (const auto& p : packs) {
    std::string code = normalizeLang(p);
    if (Trim(p).empty() || code.empty()) continue;
    options.push_back({code, LanguagePackNativeName(code), LangPackFlagIconURL(code), buildLangSwitchURL(r, code),
                       code == current});
  }
  // Counted again, because packs with a blank or unusable name were skipped in the loop.
  if (options.size() < 2) return;
  td.LangSwitcherShow = true;
  td.LangSwitcherCurrent = current;
  td.LangSwitcherCurrentLabel = LanguagePackNativeName(current);
  td.LangSwitcherCurrentFlagIconURL = LangPackFlagIconURL(current);
  td.LangSwitcherOptions = std::move(options);
}

// Replaces the hook set before, and null switches it off. Requests that have already loaded the
// old pointer still call it.
void SetAdminShellHook(AdminShellHook hook) { g_admin_shell_hook.store(hook); }

void ApplyAdminShellHook(const http::Request& r, TemplateData& td) {
  // The pointer is loaded once into a local, so it cannot turn null between the test and the call.
  if (AdminShellHook hook = g_admin_shell_hook.load()) hook(r, td);
}

}  // namespace lm
