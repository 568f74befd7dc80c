/*
 * Turns a logo URL into a path below the working directory, reads the start of that file for its
 * pixel size and scales the width to the header height. The result, even a 0 for an unreadable
 * size, is kept by path with the file's size and modification time, so a changed file is measured
 * again.
 */
#include "render/logo_size.h"

#include <cmath>
#include <memory>
#include <string>

#include "core/fs.h"
#include "core/kept_by_key.h"
#include "core/path.h"
#include "core/strings.h"
#include "render/image_codec.h"

namespace lm {

namespace {

// A JPEG's size can follow a long metadata block.
constexpr size_t kHeaderBytes = 64 << 10;
// The logo is one file; a few entries cover a change of logo or two.
constexpr size_t kMaxRemembered = 8;

// Little-endian, read from the last byte down: bytes 0x20 0x03 give 0x03, then 0x0320 = 800. The
// caller checks that the range lies within d.
uint32_t LE(std::string_view d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

// The canvas of a WebP file (lossy, lossless or extended).
ImageSize WebPSize(std::string_view d) {
  // 25 bytes are just enough for the lossless case (offset 21 plus 4); the other two read up to
  // byte 29, hence the second check below.
  if (d.size() < 25 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WEBP") return {};
  std::string_view chunk = d.substr(12, 4);
  if (chunk == "VP8L" && static_cast<unsigned char>(d[20]) == 0x2f) {
    uint32_t b = LE(d, 21, 4);
    return {static_cast<int>((b & 0x3fff) + 1), static_cast<int>(((b >> 14) & 0x3fff) + 1)};
  }
  if (d.size() < 30) return {};
  if (chunk == "VP8 ") return {static_cast<int>(LE(d, 26, 2) & 0x3fff), static_cast<int>(LE(d, 28, 2) & 0x3fff)};
  if (chunk == "VP8X") return {static_cast<int>(LE(d, 24, 3) + 1), static_cast<int>(LE(d, 27, 3) + 1)};
  return {};
}

struct Remembered {
  int64_t size = 0, mtime_ns = 0;
  int width = 0;
};

}  // namespace

int LogoDisplayWidth(std::string_view url) {
  std::string p(Trim(url.substr(0, url.find_first_of("?#"))));
  if (!StartsWith(p, "/") || Contains(p, "..")) return 0;
  p = path::Clean(p);
  if (!StartsWith(p, "/cache/logo/") && !StartsWith(p, "/static/")) return 0;
  const std::string disk = "." + p;
  fs::FileInfo fi = fs::Stat(disk);
  if (!fi.is_regular) return 0;

  static KeptByKey<Remembered> known(kMaxRemembered);
  if (auto kept = known.Find(disk); kept && kept->size == fi.size && kept->mtime_ns == fi.mtime_ns) return kept->width;
  int width = 0;
  if (auto head = fs::ReadFilePrefix(disk, kHeaderBytes); head.ok()) {
    ImageSize sz;
    if (auto decoded = DecodeImageConfig(head.value); decoded.ok()) sz = decoded.value;
    if (sz.width <= 0 || sz.height <= 0) sz = WebPSize(head.value);
    // A 400 by 100 picture gives 400 * 32 / 100 = 128. The floor of 1 keeps a very narrow picture
    // apart from 0, which means unknown.
    if (sz.width > 0 && sz.height > 0)
      width = std::max(1, static_cast<int>(std::lround(static_cast<double>(sz.width) * kHeaderLogoHeight / sz.height)));
  }
  known.Put(disk, std::make_shared<const Remembered>(Remembered{fi.size, fi.mtime_ns, width}));
  return width;
}

}  // namespace lm
