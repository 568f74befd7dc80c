// The process-wide template set (admin templates, then the active theme's,
// a theme file replacing an admin file of the same name) and page rendering
// as "text/html; charset=utf-8".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "render/page_model.h"

namespace lm {

namespace http {
class Request;
class Response;
}  // namespace http

// Remembers the (trimmed) fallback folder and loads the set. When the
// configured theme does not load, the set of "default" serves instead (no
// error): the failure is logged with the theme's name and kept as its
// UnloadedFrontendTheme until a load of it succeeds.
Error InitTemplates(std::string_view base_folder);
// Start-up's form: logs "init templates: ..." on failure.
void InitTemplatesOrLog(std::string_view base_folder);
// Rebuilds the set from the configured folders. A parse error is returned
// and the previous set stays; finding no files at all empties the set.
Error ReloadTemplates();
bool TemplatesLoaded();
// The loaded set holds a template of that name.
bool HasTemplate(std::string_view name);
// Every "*.html" file directly inside each folder, in name order, each
// path once; blank folders are skipped.
std::vector<std::string> collectHTMLFiles(const std::vector<std::string>& folders);

// Without a set: 500 "templates not loaded". Errors while the template runs
// are not reported; what was written stays.
void RenderTemplate(http::Response& w, std::string_view name, const TemplateData& data);
void RenderTemplate(http::Response& w, std::string_view name, const Json& data);
void RenderTemplateWithStatus(http::Response& w, std::string_view name, const TemplateData& data, int status);
// The request-aware forms every page handler uses: page language from the
// request when empty, language cookie of a "lang" query, switcher attached.
void RenderTemplateR(http::Response& w, const http::Request& r, std::string_view name, TemplateData data);
void RenderTemplateRWithStatus(http::Response& w, const http::Request& r, std::string_view name, int status,
                               TemplateData data);

struct AppliedAppearance {
  std::string theme;
  std::string color;
  std::string cover_style;
  Error err;
  std::string theme_not_loaded;  // set when `err` is the theme's own templates failing to load
};
// Resolves the choice, loads the theme's templates, and only then saves the
// choice and puts the new set in use. On any error the ids are empty and
// nothing changed: a theme that does not load stays unsaved.
AppliedAppearance ApplyFrontendAppearance(std::string_view theme, std::string_view color, std::string_view cover_style);

// The page language of a model (the default language when empty or none).
std::string langFromData(const TemplateData* data);

}  // namespace lm
