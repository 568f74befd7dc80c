// The language of a request: the "lang" query parameter, the language
// cookie of the path, or the default language.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace lm {

// "lm_admin_lang" for paths beginning "/admin" and for the back office's
// JSON APIs under "/api/admin/", else "lm_lang".
std::string LanguageCookieName(const http::Request& r);
// The "lang" query value when its pack exists, else (switching allowed) the
// cookie's when its pack exists, else the default language; its pack loaded.
std::string ResolveLanguage(const http::Request* r);
inline std::string ResolveLanguage(const http::Request& r) { return ResolveLanguage(&r); }
// With switching allowed and a "lang" query value naming a pack: sets the
// request path's language cookie to it.
void ApplyLangQueryCookie(http::Response& w, const http::Request& r);
// name (blank: "lm_lang") = normalizeLang(code); Path=/, one year, Lax.
void SetNamedLanguageCookie(http::Response& w, std::string_view name, std::string_view code);
void SetLanguageCookie(http::Response& w, std::string_view code);

}  // namespace lm
