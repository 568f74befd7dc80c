// The static site pages (help, terms, privacy, contact, about and the
// custom pages): their stems and routes, and their title and body from the
// language pack's page file with the administrator's overlay on top.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lm {

// Content keys "page.title" and "page.body" (HTML), plus whatever else the
// files hold.
using PageContent = std::map<std::string, std::string>;

inline constexpr const char* kPageTitleKey = "page.title";
inline constexpr const char* kPageBodyKey = "page.body";
inline constexpr size_t kPageTitleMaxChars = 120;
inline constexpr size_t kPageBodyMaxBytes = 65536;

// help, terms, privacy, contact, about.
extern const std::vector<std::string> builtinPublicPageStems;

// A built-in stem (trimmed, exact case) or a custom page (any case).
bool IsPublicPageOverlayStem(std::string_view stem);
// "/" + the trimmed stem for a page stem, else "".
std::string PublicPageRoute(std::string_view stem);
// ./cache/public_pages/<language>/<stem>.json
std::string PublicPageOverlayPath(std::string_view lang, std::string_view stem);

// The pack's page file with the overlay on top, blank title and body filled
// from the fallback language ("en", "zh-cn" for the second brand). Empty for
// a stem that is no page.
PageContent ApplyPublicPageOverlay(std::string_view lang, std::string_view stem);
// The same merge without the fallback (the editor's view).
PageContent EffectivePublicPageContent(std::string_view lang, std::string_view stem);
bool PublicPageOverlayConfigured(std::string_view lang, std::string_view stem);

// "page title too long" (over 120 characters), "page body too long" (over
// 65536 bytes), both after trimming.
Error ValidatePublicPageContent(const PageContent* content);
// Keeps only title and body (trimmed, the body cleaned); "invalid public
// page stem", "invalid language folder", the validation errors.
Error SavePublicPageOverlay(std::string_view lang, std::string_view stem, const PageContent& values);
// A missing overlay is no error.
Error DeletePublicPageOverlay(std::string_view lang, std::string_view stem);

}  // namespace lm
