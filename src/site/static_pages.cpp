/*
 * Answers a GET for a text page through the page cache, with a renderer that takes the page stem
 * from the path. The renderer loads title and body for the page's language, sanitizes the body and
 * then fits it to the compliance settings and the language menu. The search-engine fields are set
 * last, because the description is cut from the body as it will be shown.
 */
#include "site/static_pages.h"

#include <re2/re2.h>

#include "config/i18n.h"
#include "config/public_pages.h"
#include "core/html_sanitize.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "render/compliance.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "site/handlers.h"
#include "site/page_cache.h"
#include "site/seo.h"

namespace lm {

// Page texts that speak of the language menu mark themselves with
// data-needs="language-menu" (or "no-language-menu" for the words shown
// without it); the marks that do not fit the page are removed.
std::string FitLanguageMenuNotes(std::string_view html, bool menu_shown) {
  // The quote must stand directly before language-menu, so this pattern leaves the
  // "no-language-menu" marks alone. With (?is), case is ignored and a note may run over several
  // lines.
  static const RE2 kWith(R"((?is)<(?:span|p)\b[^>]*\bdata-needs\s*=\s*["']language-menu["'][^>]*>.*?</(?:span|p)\s*>)");
  static const RE2 kWithout(
      R"((?is)<(?:span|p)\b[^>]*\bdata-needs\s*=\s*["']no-language-menu["'][^>]*>.*?</(?:span|p)\s*>)");
  std::string out(html);
  RE2::GlobalReplace(&out, menu_shown ? kWithout : kWith, "");
  return out;
}

// Line breaks are replaced before the tags go, so "one<br>two" gives "one two" and not "onetwo".
std::string stripHTMLToText(std::string_view html) {
  std::string s = ReplaceAll(html, "<br>", " ");
  s = ReplaceAll(s, "<br/>", " ");
  s = ReplaceAll(s, "<br />", " ");
  std::string text;
  text.reserve(s.size());
  bool in_tag = false;
  for (char c : s) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      text.push_back(c);
    }
  }
  // Unicode white space, as a reader sees it.
  std::string out;
  // A space is held back until the next visible character, which drops it at both ends: " a \n b "
  // gives "a b".
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t cp = utf8::Decode(text, i, &len);
    if (utf8::IsSpace(cp)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

std::string descriptionFromHTML(std::string_view html) {
  std::string text = stripHTMLToText(html);
  // Counted in code points, so no character is split: 160 stay whole, 161 become 157 plus the
  // ellipsis.
  if (utf8::CountCodePoints(text) > 160) text = utf8::TruncateCodePoints(text, 157) + "\u2026";
  return text;
}

// Reads Lang, SiteName and ProductName from td, so these must be filled in beforehand.
void applyStaticPageSEO(TemplateData& td, const http::Request& r, std::string_view stem, std::string_view title,
                        std::string_view body_html) {
  std::string base = TrimRightChars(resolveRequestBaseURL(r), "/");
  std::string route = PublicPageRoute(stem);
  td.SiteURL = base;
  td.CanonicalURL = route;
  td.FullURL = base + route;
  td.OGType = "website";
  td.Robots = kRobotsStaticPage;
  td.LangTag = langToHTMLTag(td.Lang);
  std::string description = descriptionFromHTML(body_html);
  // A body without text, such as one holding just an image, is described by title and site name.
  if (utf8::TrimSpace(description).empty()) description = std::string(title) + " \u2014 " + td.SiteName;
  td.Description = description;
  td.Keywords = joinKeywords({td.SiteName, td.ProductName, std::string(title), std::string(stem)});
  td.Breadcrumbs = {
      {{"current", "0"}, {"position", "1"}, {"name", td.SiteName}, {"url", base + "/"}},
      {{"current", "1"}, {"position", "2"}, {"name", std::string(title)}, {"url", td.FullURL}},
  };
}

namespace {

void RenderStaticPage(http::Response& w, const http::Request& r) {
  std::string stem(r.RoutePath().substr(1));
  if (!IsPublicPageOverlayStem(stem)) return http::WriteText(w, 404, "404 page not found");

  TemplateData td = BaseTemplateDataFromRequest(r);
  PageContent content = ApplyPublicPageOverlay(td.Lang, stem);
  std::string title = utf8::TrimSpace(content[kPageTitleKey]);
  if (title.empty()) title = TLang(td.Lang, "footer.link_" + stem);
  std::string body = SanitizePublicPageHTML(content[kPageBodyKey]);
  if (stem == "privacy") body = ApplyComplianceToPrivacyBody(body);
  // The switcher is attached to a copy, just to learn whether the menu shows; td itself is not
  // changed by it.
  TemplateData probe = td;
  AttachLangSwitcher(&r, probe);
  body = FitLanguageMenuNotes(body, probe.LangSwitcherShow);

  td.Title = title;
  td.ContentHTML = body;
  td.Extra["page_stem"] = stem;
  applyStaticPageSEO(td, r, stem, title, body);
  RenderTemplateR(w, r, "static_page.html", std::move(td));
}

}  // namespace

void HandlePublicStaticPage(http::Response& w, const http::Request& r) {
  if (r.method != "GET") return http::WriteText(w, 404, "404 page not found");
  ServeCachedPage(w, r, "static", kNoEngagement, RenderStaticPage);
}

}  // namespace lm
