// "/api/admin/project-cover-upload": a project's cover picture. The upload
// leaves the project's settings alone; the page then saves the returned
// address as the cover through the projects API.
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/project_settings.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "http/sniff.h"
#include "manage/handlers.h"
#include "manage/project_covers.h"
#include "store/permissions.h"

namespace lm {

void HandleAdminProjectCoverUploadAPI(http::Response& w, const http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  // The page sends whole multipart forms; anything else is a broken upload, answered as too large.
  if (r.body_too_large || !r.multipart) return writeErr(w, 400, "image too large (max 3MB)");
  std::string slug = Trim(r.PostFormValue("slug"));
  if (!isSafeProjectSlug(slug)) return writeErr(w, 400, "invalid project slug");
  if (!requireProjectPerm(w, r, "projects.edit", ResolveProjectIDBySlug(slug), slug)) return;
  std::string previous = Trim(r.PostFormValue("old_cover"));
  const http::UploadedFile* file = r.File("cover");
  if (!file) return writeErr(w, 400, "please select a cover image");
  std::string ext = ToLowerASCII(path::Ext(file->filename));
  // SVG stays out: a cover is also shown through thumbnails and pages that
  // take it for a bitmap.
  if (!isCoverImageExt(ext)) return writeErr(w, 400, "only PNG, JPG, GIF, WebP allowed");
  if (file->data.empty()) return writeErr(w, 400, "uploaded file is empty");
  if (static_cast<int64_t>(file->data.size()) > kCoverFileLimit) return writeErr(w, 400, "image too large (max 3MB)");
  if (!StartsWith(http::DetectContentType(std::string_view(file->data).substr(0, 512)), "image/"))
    return writeErr(w, 400, "only image files allowed");
  std::string url;
  if (Refusal e = storeProjectCover(slug, ext, file->data, previous, &url))
    return writeRefusal(w, r, "[covers] upload", e, 500);
  Json data = Json::object();
  data["cover"] = url;
  data["url"] = url;
  data["replaced"] = true;
  data["old_removed"] = true;
  writeOK(w, data, "ok");
}

}  // namespace lm
