/*
 * Answers GET and HEAD for a language pack's SVG flag: the path is cut into a pack code and a file
 * name, resolved under the i18n root and sent with a day of public caching; a refused path gets
 * 403, a missing pack or file 404.
 */
#include "config/i18n.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/fileserver.h"
#include "http/guards.h"
#include "site/handlers.h"

namespace lm {

void ServeLanguagePackAsset(http::Response& w, const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    http::WriteText(w, 405, "Method Not Allowed");
    return;
  }
  if (!IsLanguagePackFlagSVGPath(r.path)) {
    http::WriteText(w, 403, "Forbidden");
    return;
  }
  // For the route "/language/de/flag.svg" this leaves "de/flag.svg"; without a slash, npos + 1
  // wraps to 0 and both parts come from the whole of it.
  std::string rest(r.RoutePath().substr(std::string_view("/language/").size()));
  size_t slash = rest.find('/');
  std::string code = normalizeLang(rest.substr(0, slash));
  std::string file = path::Base(rest.substr(slash + 1));
  if (code.empty() || file.empty() || ToLowerASCII(path::Ext(file)) != ".svg") {
    http::WriteText(w, 403, "Forbidden");
    return;
  }
  std::string root = I18nRoot();
  if (HasDotSegment(r.path) || !LanguagePackExists(root, code)) {
    http::WriteText(w, 404, "404 page not found");
    return;
  }
  auto abs = ResolveUnderRoot(root, code + "/" + file);
  if (!abs.ok()) {
    http::WriteText(w, 403, "Forbidden");
    return;
  }
  if (!fs::IsFile(abs.value)) {
    http::WriteText(w, 404, "404 page not found");
    return;
  }
  w.header.Set("Content-Type", "image/svg+xml; charset=utf-8");
  w.header.Set("Cache-Control", "public, max-age=86400");
  http::ServeFile(w, r, abs.value, "image/svg+xml; charset=utf-8");
}

}  // namespace lm
