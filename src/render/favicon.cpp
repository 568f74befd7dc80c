/*
 * Checks uploaded icon bytes, measures them and stores them in the cache directory under a name
 * taken from the clock. ValidateFaviconImage goes from cheap tests to costly ones: length, SVG,
 * signature, then dimensions. SaveFaviconFile repeats only the empty test, so validation has to
 * come before it. A stored file is known by its web reference, which faviconWebName reduces to a
 * bare file name before a path is built for reading or removal.
 */
#include "render/favicon.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/sniff.h"
#include "render/image_codec.h"

namespace lm {

namespace {

constexpr const char* kFaviconDir = "./cache/favicon";
constexpr const char* kFaviconPrefix = "/cache/favicon/";

// The length is given because the signature holds zero bytes; a plain literal would end at the
// first one.
bool IsICO(std::string_view d) { return d.size() >= 6 && d.substr(0, 4) == std::string_view("\0\0\1\0", 4); }
bool IsPNG(std::string_view d) { return d.size() >= 8 && d.substr(0, 4) == "\x89PNG"; }
bool IsJPEG(std::string_view d) {
  return d.size() >= 4 && static_cast<unsigned char>(d[0]) == 0xFF && static_cast<unsigned char>(d[1]) == 0xD8;
}
bool IsGIF(std::string_view d) { return d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a"); }
bool IsWEBP(std::string_view d) { return d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP"; }

// Little-endian reads without a bounds check, so callers test the length first. The bytes 0, 1, 0
// give 256.
uint32_t LE24(const unsigned char* p) { return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
uint32_t LE16(const unsigned char* p) { return p[0] | (uint32_t(p[1]) << 8); }
uint32_t LE32(const unsigned char* p) { return LE24(p) | (uint32_t(p[3]) << 24); }

// A bitmap image of an icon (a header without the file header, then the
// palette, the colour rows and the transparency mask): readable when the
// header is one of the usual forms and everything it announces lies
// inside the entry.
bool IcoBitmapReadable(std::string_view img) {
  const auto* p = reinterpret_cast<const unsigned char*>(img.data());
  if (img.size() < 40) return false;
  // Kept in 64 bits, like the sizes below, so that adding them up cannot wrap whatever the header
  // announces.
  uint64_t header = LE32(p);
  auto width = static_cast<int32_t>(LE32(p + 4));
  auto height = static_cast<int32_t>(LE32(p + 8));
  uint32_t planes = LE16(p + 12), bpp = LE16(p + 14), compression = LE32(p + 16), used = LE32(p + 32);
  if (header < 40 || header > img.size() || width < 1 || width > 256 || height < 1 || height > 512 || planes != 1)
    return false;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
  if (compression != 0 && compression != 3) return false;  // uncompressed or bit fields only
  // The height counts the colour rows and the mask rows together.
  uint64_t rows = height % 2 == 0 ? static_cast<uint64_t>(height) / 2 : static_cast<uint64_t>(height);
  uint64_t palette = 0;
  if (bpp <= 8) {
    // A count of 0 means the full palette: 4 bits per pixel give 16 colours of 4 bytes, 64 bytes
    // in all.
    uint64_t most = uint64_t(1) << bpp;
    if (used > most) return false;
    palette = (used == 0 ? most : used) * 4;
  }
  // With bit fields, a 40-byte header is followed by three 4-byte masks; longer headers hold them
  // inside.
  uint64_t masks = compression == 3 && header == 40 ? 12 : 0;
  // Rows are padded to 4 bytes. A 32-pixel-wide image at 24 bits takes 96 bytes a row and its mask
  // 4, so 32 rows need 3072 and 128 bytes besides the 40-byte header.
  uint64_t colour = (static_cast<uint64_t>(width) * bpp + 31) / 32 * 4 * rows;
  uint64_t mask = (static_cast<uint64_t>(width) + 31) / 32 * 4 * rows;
  uint64_t need = header + palette + masks + colour;
  // 32-bit images carry their transparency in the pixels; some leave the mask out.
  if (bpp < 32) need += mask;
  return need <= img.size();
}

// An icon image decodes: an embedded PNG as PNG, anything else as a bitmap.
bool IcoImageDecodes(std::string_view img) {
  if (img.size() >= 8 && img.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return DecodePNG(img).ok();
  return IcoBitmapReadable(img);
}

// One bad entry refuses the whole file. The largest width and the largest height are kept
// separately, so entries of 16×32 and 32×16 give 32×32.
Result<FaviconSize> icoImageDimensions(std::string_view d) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  if (d.size() < 6) return Error("invalid ICO file");
  int count = p[4] | (p[5] << 8);
  // The directory is 6 bytes plus 16 for each entry, so a file with two icons must have at least
  // 38 bytes before any entry is read.
  if (count < 1 || count > 32 || d.size() < 6 + 16 * static_cast<size_t>(count)) return Error("invalid ICO file");
  const size_t directory_end = 6 + 16 * static_cast<size_t>(count);
  FaviconSize s;
  for (int i = 0; i < count; ++i) {
    const unsigned char* e = p + 6 + 16 * i;
    // Each entry's image lies inside the file, after the directory, and
    // decodes: a directory alone says nothing of what a browser will show.
    uint64_t size = LE32(e + 8), offset = LE32(e + 12);
    // The offset is compared with the file size before the subtraction, which would otherwise wrap
    // to a huge value and let a bad entry pass.
    if (size == 0 || offset < directory_end || offset > d.size() || size > d.size() - offset)
      return Error("invalid ICO file");
    if (!IcoImageDecodes(d.substr(static_cast<size_t>(offset), static_cast<size_t>(size))))
      return Error("invalid ICO file");
    // One byte cannot hold 256, so the format writes it as 0.
    s.width = std::max(s.width, e[0] == 0 ? 256 : int(e[0]));
    s.height = std::max(s.height, e[1] == 0 ? 256 : int(e[1]));
  }
  return s;
}

Result<FaviconSize> webpImageDimensions(std::string_view d) {
  if (d.size() < 30 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WEBP") return Error("not webp");
  size_t at = d.find("VP8X");
  if (at == std::string_view::npos || d.size() - at < 18) return Error("no VP8X");
  // Skips the chunk's tag and length. Four bytes of flags follow, then width and height in three
  // bytes each, stored less one: 255 means 256 pixels. These fields end 18 bytes after the tag
  // begins, hence the length test.
  const auto* data = reinterpret_cast<const unsigned char*>(d.data()) + at + 8;
  return FaviconSize{static_cast<int>(LE24(data + 4) + 1), static_cast<int>(LE24(data + 7) + 1)};
}

bool ValidFaviconExt(std::string_view name) {
  std::string lower = ToLowerASCII(name);
  for (const char* e : {".ico", ".png", ".jpg", ".jpeg", ".gif", ".webp"})
    if (EndsWith(lower, e)) return true;
  return false;
}

}  // namespace

bool IsFaviconBytes(std::string_view d) {
  if (d.size() < 4) return false;
  return IsICO(d) || IsPNG(d) || IsJPEG(d) || IsGIF(d) || IsWEBP(d);
}

// The stored extension comes from the bytes, not from an uploaded name, and FaviconMIMEForPath
// later derives the served type from it.
std::string detectFaviconExt(std::string_view d) {
  if (d.size() >= 4) {
    if (IsICO(d)) return ".ico";
    if (IsPNG(d)) return ".png";
    if (IsJPEG(d)) return ".jpg";
    if (IsGIF(d)) return ".gif";
    if (IsWEBP(d)) return ".webp";
  }
  return ".ico";
}

bool looksLikeSVG(std::string_view d) {
  if (d.empty()) return false;
  if (Contains(ToLowerASCII(http::DetectContentType(d)), "svg")) return true;
  // Catches markup that the content sniffer gives another type, for instance when a prolog or
  // comment comes before the tag.
  return Contains(ToLowerASCII(d.substr(0, std::min<size_t>(512, d.size()))), "<svg");
}

Result<FaviconSize> faviconImageDimensions(std::string_view d) {
  // Icons go first because DecodeImageConfig knows only PNG, JPEG and GIF; WebP is tried when that
  // fails.
  if (IsICO(d)) return icoImageDimensions(d);
  if (auto cfg = DecodeImageConfig(d); cfg.ok()) return FaviconSize{cfg.value.width, cfg.value.height};
  auto webp = webpImageDimensions(d);
  if (webp.ok()) return webp;
  return Error("unable to detect favicon size");
}

std::string FaviconError::Message() const {
  if (Code == "svg") return "SVG is not allowed; use ICO, PNG, JPG, GIF or WEBP";
  if (Code == "empty") return "uploaded file is empty";
  if (Code == "format") return "only ICO, PNG, JPG, GIF and WEBP are allowed";
  if (Code == "too_large") return fmt::format("favicon must be smaller than {} KB", kFaviconMaxBytes / 1024);
  if (Code == "too_small")
    return fmt::format("favicon is too small (min {}×{} px, got {}×{})", kFaviconMinSide, kFaviconMinSide, Width, Height);
  if (Code == "too_large_dim")
    return fmt::format("favicon is too large (max {}×{} px, got {}×{})", kFaviconMaxSide, kFaviconMaxSide, Width, Height);
  return "unable to detect favicon size; use ICO, PNG, JPG, GIF or WEBP";
}

// Returns nothing when the image is accepted. Both sides must lie within the limits, and the
// minimum is tested first: 16×300 is too large, while 10×300 is reported as too small.
std::optional<FaviconError> ValidateFaviconImage(std::string_view d) {
  if (d.empty()) return FaviconError{"empty"};
  if (d.size() > kFaviconMaxBytes) return FaviconError{"too_large"};
  // Must come before the signature test, which would refuse an SVG too but with the general format
  // message.
  if (looksLikeSVG(d)) return FaviconError{"svg"};
  if (!IsFaviconBytes(d)) return FaviconError{"format"};
  auto size = faviconImageDimensions(d);
  if (size.err) return FaviconError{"decode"};
  int w = size.value.width, h = size.value.height;
  if (w < kFaviconMinSide || h < kFaviconMinSide) return FaviconError{"too_small", w, h};
  if (w > kFaviconMaxSide || h > kFaviconMaxSide) return FaviconError{"too_large_dim", w, h};
  return std::nullopt;
}

std::string faviconWebName(std::string_view ref) {
  std::string s = Trim(ref);
  if (!StartsWith(s, kFaviconPrefix)) return "";
  std::string name = s.substr(std::strlen(kFaviconPrefix));
  // Keeps the name inside the favicon directory, a rule that RemoveFaviconFile relies on. Any ".."
  // is refused, even within a name such as "a..b.png".
  if (name.empty() || Contains(name, "/") || Contains(name, "\\") || Contains(name, "..")) return "";
  if (!ValidFaviconExt(name)) return "";
  return name;
}

std::string FaviconAbsPath(std::string_view ref) {
  std::string name = faviconWebName(ref);
  return name.empty() ? "" : "cache/favicon/" + name;
}

std::string FaviconMIMEForPath(std::string_view p) {
  std::string ext = ToLowerASCII(path::Ext(Trim(p)));
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "image/x-icon";
}

Result<std::string> SaveFaviconFile(std::string_view d) {
  if (d.empty()) return Error("uploaded file is empty");
  if (Error e = fs::MkdirAll(kFaviconDir, 0755)) return Error::Wrap("failed to create favicon directory", e);
  // A clock-based name gives a new upload its own file, so saving does not replace the icon still
  // in the settings.
  std::string name = "favicon_" + std::to_string(timeutil::NowUnixNano()) + detectFaviconExt(d);
  if (Error e = fs::WriteFileAtomic(path::Join(kFaviconDir, name), d, 0644))
    return Error::Wrap("failed to save favicon", e);
  return std::string(kFaviconPrefix) + name;
}

// An invalid reference yields an empty path and removes nothing. The outcome of the removal is not
// reported.
void RemoveFaviconFile(std::string_view ref) {
  std::string p = FaviconAbsPath(ref);
  if (!p.empty()) fs::Remove(p);
}

}  // namespace lm
