/*
 * Picks a request's language from the query, then the cookie, then the default, and writes the
 * cookie that remembers a choice. Reading and writing share the same cookie name, normalization
 * and pack check, so a language taken from the query is stored under the code it was resolved to.
 * The name depends on the path, which keeps the back office's choice apart from the site's.
 */
#include "http/request_lang.h"

#include "config/i18n.h"
#include "core/strings.h"

namespace lm {

std::string LanguageCookieName(const http::Request& r) {
  // The back office's JSON answers in the back office's language too.
  const bool back_office = StartsWith(r.path, "/admin") || r.path == "/api/admin" || StartsWith(r.path, "/api/admin/");
  return back_office ? kAdminLangCookie : kLangCookie;
}

namespace {

std::string resolveLanguageWithCookie(const http::Request& r, const std::string& cookie_name) {
  I18n& i18n = GetI18n();
  const std::string& dir = i18n.LangDir();
  std::string q = Trim(r.QueryValue("lang"));
  if (!q.empty()) {
    std::string n = normalizeLang(q);
    // A language without a pack is no error; the next source is tried.
    if (LanguagePackExists(dir, n)) {
      (void)i18n.LoadLanguage(n);
      return n;
    }
  }
  // Switching governs only the cookie here: a "lang" query still works for its own request when
  // switching is off, but ApplyLangQueryCookie then stores nothing.
  if (i18n.AllowSwitch() && !Trim(cookie_name).empty()) {
    if (auto v = r.CookieValue(cookie_name)) {
      std::string n = normalizeLang(*v);
      if (LanguagePackExists(dir, n)) {
        (void)i18n.LoadLanguage(n);
        return n;
      }
    }
  }
  std::string d = i18n.DefaultLang();
  (void)i18n.LoadLanguage(d);
  return d;
}

}  // namespace

std::string ResolveLanguage(const http::Request* r) {
  // Without a request the default is returned and no pack is loaded here.
  if (!r) return GetI18n().DefaultLang();
  return resolveLanguageWithCookie(*r, LanguageCookieName(*r));
}

void ApplyLangQueryCookie(http::Response& w, const http::Request& r) {
  I18n& i18n = GetI18n();
  if (!i18n.AllowSwitch()) return;
  std::string q = Trim(r.QueryValue("lang"));
  if (q.empty()) return;
  std::string n = normalizeLang(q);
  if (!LanguagePackExists(i18n.LangDir(), n)) return;
  SetNamedLanguageCookie(w, LanguageCookieName(r), n);
}

void SetNamedLanguageCookie(http::Response& w, std::string_view name, std::string_view code) {
  http::Cookie c;
  c.name = Trim(name);
  if (c.name.empty()) c.name = kLangCookie;
  c.value = normalizeLang(code);
  // The root path makes browsers send the cookie for every page, not just those beside the one
  // that set it.
  c.path = "/";
  c.max_age = 31536000;
  c.same_site = http::SameSite::kLax;
  w.SetCookie(c);
}

void SetLanguageCookie(http::Response& w, std::string_view code) { SetNamedLanguageCookie(w, kLangCookie, code); }

}  // namespace lm
