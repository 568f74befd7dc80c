// libFuzzer entry for the thumbnail path: the source reference (text up to
// the first NUL) is mapped and linked, the rest is decoded, scaled to a box
// chosen by its first bytes and written as JPEG. Never crash; a reference
// that maps to a file never leaves the folders it may name.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/strings.h"
#include "render/thumbs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string ref = in.substr(0, nul);
  std::string image = nul == std::string::npos ? "" : in.substr(nul + 1);
  (void)lm::ThumbURL(ref, static_cast<int>(size) - 100, 90);
  (void)lm::ThumbFileName(ref, 144, 90, 1);
  auto local = lm::ResolveLocalImagePathIn(ref, "docbase");
  if (local.ok() && !lm::StartsWith(local.value, "docbase/") && !lm::StartsWith(local.value, "static/") &&
      !lm::StartsWith(local.value, "cache/covers/") && !lm::StartsWith(local.value, "cache/logo/"))
    std::abort();
  std::string rel = lm::ThumbDocRootPath(ref);
  if (lm::StartsWith(rel, "/") || rel == ".." || lm::StartsWith(rel, "../") || lm::Contains(rel, "/../")) std::abort();
  if (image.size() < 2) return 0;
  int w = 16 + static_cast<unsigned char>(image[0]) * 4, h = 16 + static_cast<unsigned char>(image[1]) * 4;
  auto img = lm::DecodeImage(image.substr(2), lm::ImageFormat::kUnknown);
  if (!img.ok()) return 0;
  lm::RGBAImage small = lm::resizeProportional(img.value, w, h);
  if (small.width > std::max(w, img.value.width) || small.height > std::max(h, img.value.height)) std::abort();
  (void)lm::EncodeJPEG(small, 82);
  return 0;
}
