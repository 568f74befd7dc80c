// Thumbnails: the link pages use, the mapping of an image reference to a
// local file, and the cached JPEG copies in ./cache/thumbs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "render/image_codec.h"

namespace lm {

// The link to show for an image at a box (defaults 144 x 90, clamped to
// 16..960): remote and .svg/.webp addresses as they are, else
// "/api/thumb?h=..&src=..&w=..".
std::string ThumbURL(std::string_view ref, int width, int height);

// The local file of a reference ("cache/covers/a.png", a static file or a
// file of the document root), or one of: "empty src", "remote src not
// allowed", "invalid path", "unsupported image type", "invalid static
// path", "invalid docbase path", "path escape", "image not found".
Result<std::string> ResolveLocalImagePath(std::string_view ref);
// The same with the document root given (blank means "docbase").
Result<std::string> ResolveLocalImagePathIn(std::string_view ref, std::string_view document_root);
// The cleaned, rooted URL path a local reference names ("" for a remote or
// empty one), and that path below the document root without its leading
// "/" ("" unless the reference names a file of the document root).
std::string ThumbLocalPath(std::string_view ref);
std::string ThumbDocRootPath(std::string_view ref);

struct ThumbFile {
  std::string path;  // ./cache/thumbs/<name>
  std::string url;   // /cache/thumbs/<name>
};

// The boxes copies are made for. A requested box rounds up to the first
// of them that holds it (the boxes the page templates ask for, between
// square steps), so one source has at most eight copies at once however
// many sizes are asked for.
struct ThumbBox {
  int width, height;
};
ThumbBox RoundThumbBox(int width, int height);

// The cached copy of a reference at a box (rounded as above), made once
// (JPEG, quality 82). Making one is bounded: at most half the cores make
// copies at once, one copy is made by one request at a time, and
// `may_make` (when given) is asked before a copy is made. A copy that
// cannot be made now is the error "thumbnail busy", never a wait.
Result<ThumbFile> EnsureThumb(std::string_view ref, int width, int height,
                              const std::function<bool()>& may_make = {});
// Deletes every cached copy of a reference; failures are ignored.
void PurgeThumbsForSrc(std::string_view ref);

// <source hash>_<key hash>.jpg for a reference, box and modification time.
std::string ThumbFileName(std::string_view ref, int width, int height, int64_t mtime);
std::string thumbSrcHash(std::string_view ref);

// Because boxes come from visitors, the copies of one source and the whole
// folder are bounded: beyond either limit the oldest copies are removed
// after a new one is made.
struct ThumbCacheLimits {
  size_t max_per_source = 8;
  int64_t max_total_bytes = 256LL << 20;
};
void SetThumbCacheLimits(const ThumbCacheLimits& limits);

Result<RGBAImage> decodeImageFile(const std::string& path);
// Shrinks to fit the box (never enlarges); the result holds colours
// premultiplied by alpha, as written to a JPEG (transparent parts black).
RGBAImage resizeProportional(const RGBAImage& src, int max_w, int max_h);

}  // namespace lm
