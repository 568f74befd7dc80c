// "/api/thumb": scaled JPEG copies of local cover and content images.
#include "core/fs.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/envelope.h"
#include "http/fileserver.h"
#include "http/guards.h"
#include "site/client_limits.h"
#include "render/thumbs.h"
#include "site/doc_paths.h"
#include "site/handlers.h"
#include "site/portal.h"
#include "site/search_page.h"

namespace lm {

namespace {

// A thumbnail shows what its source shows: an image of the document root
// only when its media file is public (no dot name, no hidden project, its
// real path under the real root); dot names are refused for every source.
bool ThumbSourceRefused(std::string_view src) {
  std::string p = ThumbLocalPath(src);
  if (p.empty()) return false;  // remote: never made
  if (HasDotSegment(p)) return true;
  std::string rel = ThumbDocRootPath(src);
  if (rel.empty()) return false;  // an upload or a static file
  size_t slash = rel.find('/');
  std::string slug = rel.substr(0, slash);
  std::string rest = slash == std::string::npos ? "" : rel.substr(slash + 1);
  // Before the file is looked at: whether it exists is private too.
  if (publicProjectHidden(slug)) return true;
  return !resolvePublicDocFile(slug, rest).ok();
}

// A redirect target the browser keeps on this site: a rooted path without
// control characters or blanks.
bool CleanLocalPath(std::string_view p) {
  if (!StartsWith(p, "/") || StartsWith(p, "//")) return false;
  for (unsigned char c : p)
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

}  // namespace

void HandleThumbAPI(http::Response& w, const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return writeErr(w, 405, "GET only");
  std::string src = Trim(r.QueryValue("src"));
  if (src.empty()) return writeErr(w, 400, "src required");
  int width = atoiDefault(r.QueryValue("w"), 0);
  int height = atoiDefault(r.QueryValue("h"), 0);
  if (width <= 0) width = 144;
  if (height <= 0) height = 90;
  if (ThumbSourceRefused(src)) return writeErr(w, 404, "thumb unavailable");

  // A copy that has to be made counts against the client's allowance;
  // past it, or while the thumbnail workers are all busy, the browser gets
  // the full-size image instead of waiting.
  auto thumb = EnsureThumb(src, width, height, [&r] { return TakeClientAllowance(r, ClientAction::kThumbnail) == 0; });
  if (!thumb.ok()) {
    // The full-size local image is better than nothing.
    std::string full = projectCoverDisplayURL(src);
    if (CleanLocalPath(full)) return http::Redirect(w, r, full, 302);
    return writeErr(w, 404, "thumb unavailable");
  }
  fs::FileInfo info = fs::Stat(thumb.value.path);
  if (!info.exists || !info.is_regular) return writeErr(w, 500, "thumb missing");
  w.header.Set("Cache-Control", "public, max-age=86400");
  w.header.Set("Last-Modified", timeutil::FormatHTTPDate(info.mtime));
  http::ServeFile(w, r, thumb.value.path);
}

}  // namespace lm
