/*
 * Answers requests for the site icon by trying sources in order and stopping at the first usable
 * one. The upload is read whole into memory and checked by size and leading bytes before anything
 * is sent, so a bad upload falls through to the next source instead of failing the request.
 */
#include "site/favicon_route.h"

#include "core/fs.h"
#include "core/path.h"
#include "http/fileserver.h"
#include "render/favicon.h"
#include "site/handlers.h"
#include "site/not_found.h"

namespace lm {

namespace {
// Uploads are refused above kFaviconMaxBytes; a larger file is not ours.
constexpr size_t kFaviconReadLimit = 4 * kFaviconMaxBytes;
}  // namespace

CustomFavicon loadCustomFavicon() {
  CustomFavicon icon;
  std::string url = EffectiveFaviconURL();
  std::string file = FaviconAbsPath(url);
  if (file.empty()) return icon;
  // Reading one byte past the limit tells a file of exactly the limit, which is kept, from a
  // longer one, which is dropped, without loading a huge file.
  auto data = fs::ReadFilePrefix(file, kFaviconReadLimit + 1);
  if (!data.ok() || data.value.empty() || data.value.size() > kFaviconReadLimit || !IsFaviconBytes(data.value))
    return icon;
  icon.bytes = std::move(data.value);
  icon.content_type = FaviconMIMEForPath(url);
  icon.found = true;
  return icon;
}

void writeFaviconBytes(http::Response& w, const http::Request& r, const std::string& bytes,
                       const std::string& content_type) {
  w.header.Set("Content-Type", content_type);
  w.header.Set("X-Content-Type-Options", "nosniff");
  w.header.Set("Cache-Control", "public, max-age=86400");
  w.WriteHeader(200);
  if (r.method != "HEAD") w.body = bytes;
}

void HandleFavicon(http::Response& w, const http::Request& r) {
  // Other methods are turned away before any file is read.
  if (r.method != "GET" && r.method != "HEAD") {
    w.header.Set("Allow", "GET, HEAD");
    return http::WriteText(w, 405, "method not allowed");
  }
  CustomFavicon icon = loadCustomFavicon();
  if (icon.found) return writeFaviconBytes(w, r, icon.bytes, icon.content_type);
  std::string fallback = path::Abs("favicon.ico");
  if (fs::IsFile(fallback)) {
    w.header.Set("Cache-Control", "public, max-age=86400");
    return http::ServeFile(w, r, fallback);
  }
  NotFoundHandler(w, r);
}

}  // namespace lm
