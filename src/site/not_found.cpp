/*
 * Puts the 404 texts in the request's language over its base template data and renders the result
 * through the theme's template.
 */
#include "site/not_found.h"

#include "config/config.h"
#include "config/i18n.h"
#include "core/strings.h"
#include "render/page_model.h"
#include "render/templates.h"

namespace lm {

void NotFoundHandler(http::Response& w, const http::Request& r) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "error.404_title");
  td.Description = TLang(td.Lang, "error.404_message");
  td.ErrorPath = r.path;
  // Without a config, or with a blank name in it, the SiteName from the base data stays.
  if (ConfigPtr cfg = GetConfig(); cfg && !Trim(cfg->app.name).empty()) td.SiteName = cfg->app.name;
  // A missing page is never worth indexing.
  td.Robots = "noindex, follow";
  RenderTemplateRWithStatus(w, r, "404.html", 404, std::move(td));
}

}  // namespace lm
