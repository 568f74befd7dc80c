// The site pages editor page and its JSON API.
#include "manage/site_pages_admin.h"

#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/brand.h"
#include "config/compliance_settings.h"
#include "config/custom_pages.h"
#include "config/footer_nav.h"
#include "config/i18n.h"
#include "config/public_pages.h"
#include "core/log.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "http/url.h"
#include "manage/handlers.h"
#include "manage/projects.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "store/permissions.h"

namespace lm {

namespace {

// Runs the site pages editor: a POST is dispatched by its action to the page, navigation or
// compliance stores, while a GET and the rendered page gather the current state. The POST code
// returns a SitePagesReply and never touches the response; the HTTP handler turns that reply into
// an answer and a log record. The body's shape is checked once before dispatch, and the later
// helpers read members relying on that check. The content language picks the texts being edited,
// whereas the interface language picks the labels around them.
constexpr const char* kInvalidLanguage = "invalid language folder";

std::string previewURL(const std::string& stem, const std::string& lang) {
  return PublicPageRoute(stem) + "?lang=" + http::QueryEscape(lang);
}

Json pageContentJson(const PageContent& c) {
  Json o = Json::object();
  for (const auto& [k, v] : c) o[k] = v;
  return o;
}

// Reads the navigation store at each call, so after a save the answer shows what the store holds
// and not what was posted.
Json navItemsJson() {
  Json list = Json::array();
  for (const SitePageNavItem& it : LoadSitePagesNav()) list.push_back(it.ToJson());
  return list;
}

Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The body's shape: the named members, when present, must have their types.
bool bodyShapeOK(const Json& b) {
  // "compliance_enabled" is left out on purpose of the type check, because jsonTruthy takes a
  // value of any type. Members not named in this function are ignored.
  for (const char* k : {"action", "page", "content_lang", "custom_stem", "custom_label", "compliance_gdpr_link",
                        "compliance_gdpr_title", "compliance_gdpr_body", "compliance_ccpa_link", "compliance_ccpa_title",
                        "compliance_ccpa_body", "compliance_cookie_title", "compliance_cookie_body"}) {
    // A null passes here and is later read as blank by text().
    auto it = b.find(k);
    if (it != b.end() && !it->is_null() && !it->is_string()) return false;
  }
  // A null inside "values" is refused, unlike a null member of the body: the save step calls
  // get<std::string>() on each value, which throws for any other type.
  if (auto it = b.find("values"); it != b.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    for (const auto& [k, v] : it->items())
      if (!v.is_string()) return false;
  }
  // Only the outer shape is tested, that each item is an object; the members inside are left to
  // SitePageNavItem::FromJson.
  if (auto it = b.find("items"); it != b.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& item : *it)
      if (!item.is_object()) return false;
  }
  return true;
}

// Absent, null and blank members all come back as "", so callers cannot tell a member left out
// from one that was cleared.
std::string text(const Json& b, const char* key) {
  auto it = b.find(key);
  return it != b.end() && it->is_string() ? it->get<std::string>() : "";
}

// The empty cause is what makes the HTTP handler answer with this status and message.
SitePagesReply fail(int status, std::string message) { return {status, std::move(message), nullptr, "", Error()}; }
// A store's refusal: its validation messages reach the administrator as
// they are; a full disk is answered by writeSaveFailure.
SitePagesReply refused(int status, const Error& err) {
  SitePagesReply r = fail(status, err.message());
  // The handler tests the cause before the status, so once it is set here the status and message
  // given above no longer decide the answer.
  if (err.Is(Error::kNoSpace)) r.cause = err;
  return r;
}

// The caller passes has_overlay because a save or a reset already settles it, true after the one
// and false after the other; the GET handler asks the store instead.
Json pageData(const std::string& stem, const std::string& lang, bool has_overlay) {
  Json d = Json::object();
  d["page"] = stem;
  d["content_lang"] = lang;
  d["values"] = pageContentJson(EffectivePublicPageContent(lang, stem));
  d["has_overlay"] = has_overlay;
  d["preview_url"] = previewURL(stem, lang);
  return d;
}

SitePagesReply saveCompliance(const Json& b) {
  if (IsZqLumeret()) return fail(400, "intl compliance is not available on this edition");
  // The flag is handed on as a pointer, null when absent, which jsonTruthy reads as off. The form
  // is taken whole: a text member missing from the body is passed as blank and does not keep its
  // earlier value.
  auto it = b.find("compliance_enabled");
  ComplianceSettings s = ParseComplianceSettingsFromForm(
      jsonTruthy(it == b.end() ? nullptr : &*it), text(b, "compliance_gdpr_link"), text(b, "compliance_gdpr_title"),
      text(b, "compliance_gdpr_body"), text(b, "compliance_ccpa_link"), text(b, "compliance_ccpa_title"),
      text(b, "compliance_ccpa_body"), text(b, "compliance_cookie_title"), text(b, "compliance_cookie_body"));
  if (Error err = SaveComplianceSettings(s)) return refused(400, err);
  // The answer is loaded back from the store, so the editor sees the settings as they now stand.
  return {200, "compliance_saved", Json{{"compliance", LoadComplianceSettings().ToJson()}},
          "site-pages-compliance-save", {}};
}

SitePagesReply saveNav(const Json& b, std::string_view ui_lang) {
  // A missing or null "items" leaves the list empty, and that empty list is still handed to the
  // store.
  std::vector<SitePageNavItem> items;
  if (auto it = b.find("items"); it != b.end() && it->is_array())
    for (const Json& item : *it) items.push_back(SitePageNavItem::FromJson(item));
  if (Error err = SaveSitePagesNav(items)) return refused(400, err);
  Json d = Json::object();
  d["nav_items"] = navItemsJson();
  d["nav_defaults"] = adminSitePagesNavDefaults(ui_lang);
  return {200, "nav_saved", d, "site-pages-nav-save", {}};
}

SitePagesReply createCustom(const Json& b, const std::string& lang) {
  std::string stem = Trim(text(b, "custom_stem"));
  // The name is validated before it is compared with the projects, and both tests come before the
  // store is asked to create anything.
  if (Error err = ValidateCustomPublicPageStem(stem)) return fail(400, err.message());
  // "/" + stem would serve the page from then on, and the project there
  // could no longer be reached.
  if (!projectNamedLike(stem).empty()) return fail(400, "page stem is a project slug");
  if (Error err = CreateCustomPublicPage(stem, Trim(text(b, "custom_label")), lang)) return refused(400, err);
  // The store gets the stem as typed, while the answer, the redirect and the log record use its
  // lower-case form: an accepted "Team" is reported as "team".
  std::string lower = ToLowerASCII(stem);
  Json d = Json::object();
  d["page"] = lower;
  d["content_lang"] = lang;
  d["redirect"] = "/admin/site-pages?page=" + http::QueryEscape(lower) + "&content_lang=" + http::QueryEscape(lang) +
                  "#sd-sitepages-public";
  return {200, "custom_created", d, "site-pages-custom-create:" + lower, {}};
}

}  // namespace

bool jsonTruthy(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string s = ToLowerASCII(Trim(v->get<std::string>()));
    if (s.empty() || s == "0" || s == "false" || s == "off" || s == "no") return false;
    if (s == "1" || s == "true" || s == "on" || s == "yes") return true;
    // Other texts are read as numbers: "2" and "0.5" are true, "0.0" is false, and a text that is
    // no number gives no value and so false.
    auto n = ParseDouble(s);
    return n && *n != 0;
  }
  return false;
}

std::optional<std::string> siteContentLanguage(std::string_view raw) {
  std::string t = Trim(raw);
  std::string lang = t.empty() ? GetI18n().DefaultLang() : normalizeLang(t);
  // The typed text is tested as well as its normalised form, so odd text is refused even if
  // normalizeLang would turn it into a plain code. A blank request skips the second test, but the
  // default language must still be plain.
  if (!IsPlainLangCode(lang) || (!t.empty() && !IsPlainLangCode(t))) return std::nullopt;
  // Comes after the code test so that only a plain code is looked up under the language root. The
  // default language needs an installed pack too.
  if (!LanguagePackExists(I18nRoot(), lang)) return std::nullopt;
  return lang;
}

Json adminSitePageTabItems(std::string_view lang) {
  Json list = Json::array();
  for (const std::string& stem : AllEditablePublicPageStems()) {
    // A custom page has one label of its own for every interface language; a built-in one is
    // looked up by its stem, "terms" giving the key "admin.site_pages_tab_terms".
    bool custom = IsCustomPublicPageStem(stem);
    std::string label = custom ? CustomPublicPageLabel(stem) : TLang(lang, "admin.site_pages_tab_" + stem);
    Json item{{"stem", stem}, {"label", label}};
    // A project folder added after the page: the page keeps its address.
    if (custom) {
      // The member is added only when a project matches, so its absence means that no project
      // shares the address.
      if (std::string project = projectNamedLike(stem); !project.empty()) item["shadows_project"] = project;
    }
    list.push_back(std::move(item));
  }
  return list;
}

Json adminSitePagesNavDefaults(std::string_view lang) {
  Json m = Json::object();
  // Only built-in pages follow the language asked for; custom pages give their stored label.
  for (const std::string& stem : AllEditablePublicPageStems())
    m[stem] = IsCustomPublicPageStem(stem) ? CustomPublicPageLabel(stem) : defaultFooterLabel(lang, stem);
  return m;
}

SitePagesReply handleSitePagesPost(const Json& b, std::string_view ui_lang) {
  // The object test has to come first, since bodyShapeOK looks members up by name.
  if (!b.is_object() || !bodyShapeOK(b)) return fail(400, "invalid json");
  std::string action = Trim(text(b, "action"));
  if (action.empty()) action = "save";
  // Compliance and navigation are handled before the content language is resolved, as neither uses
  // it; a bad "content_lang" therefore does not stop them.
  if (action == "save_compliance") return saveCompliance(b);
  if (action == "save_nav") return saveNav(b, ui_lang);
  // A refused language is held back at first. Creation reports it at once, while the other actions
  // report a bad page first, then an unknown action, and only then the language.
  auto lang = siteContentLanguage(text(b, "content_lang"));
  if (action == "create_custom") return lang ? createCustom(b, *lang) : fail(400, kInvalidLanguage);

  std::string page = Trim(text(b, "page"));
  if (page.empty() || !IsPublicPageOverlayStem(page)) return fail(400, "invalid page");
  if (action != "save" && action != "reset" && action != "delete_custom") return fail(400, "invalid action");
  if (!lang) return fail(400, kInvalidLanguage);
  if (action == "save") {
    PageContent values;
    // The values were found to be strings by bodyShapeOK. When the member is absent the map stays
    // empty and is saved as such.
    if (auto it = b.find("values"); it != b.end() && it->is_object())
      for (const auto& [k, v] : it->items()) values[k] = v.get<std::string>();
    if (Error err = SavePublicPageOverlay(*lang, page, values)) return refused(400, err);
    return {200, "saved", pageData(page, *lang, true), "site-pages-save:" + page + ":" + *lang, {}};
  }
  if (action == "reset") {
    // A reset removes the overlay of one language only. A custom page is removed as a whole by
    // delete_custom, whose store call takes no language.
    if (IsCustomPublicPageStem(page)) return fail(400, "use delete_custom for custom pages");
    if (Error err = DeletePublicPageOverlay(*lang, page)) return refused(500, err);
    return {200, "reset", pageData(page, *lang, false), "site-pages-reset:" + page + ":" + *lang, {}};
  }
  // Only delete_custom gets this far, the other actions having returned or been refused. The stem
  // must be a custom one, so built-in pages cannot be deleted this way.
  if (!IsCustomPublicPageStem(page)) return fail(400, "not a custom page");
  if (Error err = DeleteCustomPublicPage(page)) return refused(400, err);
  Json d = Json::object();
  // The deleted page can no longer be opened in the editor, so the redirect goes to "terms", the
  // page the editor also falls back to, and keeps the content language.
  d["redirect"] = "/admin/site-pages?page=terms&content_lang=" + http::QueryEscape(*lang) + "#sd-sitepages-public";
  return {200, "custom_deleted", d, "site-pages-custom-delete:" + page, {}};
}

void HandleAdminSitePagesAPI(http::Response& w, const http::Request& r) {
  // The method is tested before the permission, so a PUT gets 405 whoever sends it.
  if (r.method != "GET" && r.method != "POST") return writeErr(w, 405, "GET/POST only");
  if (!requirePerm(w, r, r.method == "GET" ? "settings.read" : "settings.write")) return;
  std::string ui_lang = http::Context(r).lang;
  if (r.method == "POST") {
    auto body = json::Parse(r.body);
    if (!body.ok()) return writeErr(w, 400, "invalid json");
    SitePagesReply reply = handleSitePagesPost(body.value, ui_lang);
    // Must precede the status test: a reply with a cause also carries status 400 or 500 and would
    // otherwise be answered as an ordinary refusal.
    if (reply.cause) return writeSaveFailure(w, r, "[site-pages] save", reply.cause);
    if (reply.status != 200) return writeErr(w, reply.status, reply.message);
    // Reached only with status 200, so refused and failed requests leave no record from here.
    writeAdminLog(r, reply.log_action);
    return writeOK(w, reply.data, reply.message);
  }
  // The API insists on a valid page and language, where the rendered page falls back to defaults.
  std::string stem = Trim(r.QueryValue("page"));
  if (stem.empty() || !IsPublicPageOverlayStem(stem)) return writeErr(w, 400, "invalid page");
  auto lang = siteContentLanguage(r.QueryValue("content_lang"));
  if (!lang) return writeErr(w, 400, kInvalidLanguage);
  Json d = pageData(stem, *lang, PublicPageOverlayConfigured(*lang, stem));
  d["stems"] = stringList(AllEditablePublicPageStems());
  d["tab_items"] = adminSitePageTabItems(ui_lang);
  d["is_custom"] = IsCustomPublicPageStem(stem);
  // Always present here, blank for a built-in page or when no project matches, whereas a tab item
  // leaves the member out.
  d["shadows_project"] = IsCustomPublicPageStem(stem) ? projectNamedLike(stem) : "";
  d["nav_items"] = navItemsJson();
  d["nav_defaults"] = adminSitePagesNavDefaults(ui_lang);
  writeOK(w, d, "ok");
}

void renderAdminSitePages(http::Response& w, const http::Request& r) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.site_pages");
  td.AdminActive = "site-pages";
  attachAdminPageShell(r, td);
  std::string stem = Trim(r.QueryValue("page"));
  if (stem.empty() || !IsPublicPageOverlayStem(stem)) stem = "terms";
  // A content language without a pack edits the page language instead.
  std::string asked = Trim(r.QueryValue("content_lang"));
  // With no language asked for, the texts are edited in the language the page itself is shown in,
  // and not in the site's default.
  auto lang = siteContentLanguage(asked.empty() ? td.Lang : asked);
  std::string content_lang = lang ? *lang : normalizeLang(td.Lang);
  Json& x = *td.Extra;
  x["page_stem"] = stem;
  x["content_lang"] = content_lang;
  x["page_values"] = pageContentJson(EffectivePublicPageContent(content_lang, stem));
  x["has_overlay"] = PublicPageOverlayConfigured(content_lang, stem);
  x["preview_url"] = previewURL(stem, content_lang);
  x["tab_items"] = adminSitePageTabItems(td.Lang);
  x["is_custom"] = IsCustomPublicPageStem(stem);
  if (std::string project = IsCustomPublicPageStem(stem) ? projectNamedLike(stem) : ""; !project.empty()) {
    // "{path}" is filled in first and "{project}" second, in whatever order the translated
    // sentence places them.
    x["shadows_message"] = ReplaceAll(ReplaceAll(TLang(td.Lang, "admin.site_pages_page.shadows_project"), "{path}",
                                                 PublicPageRoute(stem)),
                                      "{project}", project);
  }
  Json packs = Json::array();
  for (const LanguagePackInfo& p : ListLanguagePackInfos("./language", content_lang)) packs.push_back(p.ToJson());
  x["language_packs"] = packs;
  x["nav_items"] = navItemsJson();
  x["nav_defaults"] = adminSitePagesNavDefaults(td.Lang);
  // This only tells the template what to offer; the API checks the permission again on each POST.
  x["can_write"] = Can(currentAdminID(r), "settings.write");
  // Follows the same edition test as saveCompliance, so the form is not offered where a save would
  // be refused. Without it none of these members exist in the template data.
  if (!IsZqLumeret()) {
    ComplianceSettings c = LoadComplianceSettings();
    x["show_compliance_admin"] = true;
    x["compliance_enabled"] = c.Enabled;
    x["compliance_gdpr_link"] = c.GDPRLink;
    x["compliance_gdpr_title"] = c.GDPRTitle;
    x["compliance_gdpr_body"] = c.GDPRBody;
    x["compliance_ccpa_link"] = c.CCPALink;
    x["compliance_ccpa_title"] = c.CCPATitle;
    x["compliance_ccpa_body"] = c.CCPABody;
    x["compliance_cookie_title"] = c.CookieTitle;
    x["compliance_cookie_body"] = c.CookieBody;
  }
  RenderTemplateR(w, r, "admin_site_pages.html", std::move(td));
}

}  // namespace lm
