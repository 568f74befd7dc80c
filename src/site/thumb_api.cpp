// "/api/thumb": scaled JPEG copies of local cover and content images.
#include "core/fs.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/envelope.h"
#include "http/fileserver.h"
#include "render/thumbs.h"
#include "site/handlers.h"
#include "site/portal.h"
#include "site/search_page.h"

namespace lm {

void HandleThumbAPI(http::Response& w, const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return writeErr(w, 405, "GET only");
  std::string src = Trim(r.QueryValue("src"));
  if (src.empty()) return writeErr(w, 400, "src required");
  int width = atoiDefault(r.QueryValue("w"), 0);
  int height = atoiDefault(r.QueryValue("h"), 0);
  if (width <= 0) width = 144;
  if (height <= 0) height = 90;

  auto thumb = EnsureThumb(src, width, height);
  if (!thumb.ok()) {
    // The full-size local image is better than nothing.
    std::string full = projectCoverDisplayURL(src);
    if (StartsWith(full, "/") && !StartsWith(full, "//")) return http::Redirect(w, r, full, 302);
    return writeErr(w, 404, "thumb unavailable");
  }
  fs::FileInfo info = fs::Stat(thumb.value.path);
  if (!info.exists || !info.is_regular) return writeErr(w, 500, "thumb missing");
  w.header.Set("Cache-Control", "public, max-age=86400");
  w.header.Set("Last-Modified", timeutil::FormatHTTPDate(info.mtime));
  http::ServeFile(w, r, thumb.value.path);
}

}  // namespace lm
