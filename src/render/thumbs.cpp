/*
 * Serves scaled JPEG copies of the site's own pictures, made on first demand and reused from a
 * cache folder. ThumbURL builds the address that asks for a copy; EnsureThumb resolves the
 * reference to a file, rounds the box, derives the copy's name and, when no usable copy exists,
 * decodes, scales, encodes and renames it into place. The name starts with a hash of the
 * reference, which is how the per-source limit and PurgeThumbsForSrc find all copies of one
 * picture. g_thumbs holds the slots, names in progress and limits; its mutex is released while a
 * picture is being processed.
 */
#include "render/thumbs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/cpus.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/guards.h"
#include "http/url.h"

namespace lm {

namespace {

constexpr const char* kThumbDir = "./cache/thumbs";

// Thumbnail generation: a few at a time, never two of one copy.
struct ThumbGenerator {
  // Not recursive: code that runs while it is held must not call SetThumbCacheLimits or
  // EnsureThumb.
  std::mutex mu;  // guards everything below and the pruning of the folder
  ThumbCacheLimits limits;
  int busy = 0;                       // copies being made
  // A name stays here from the moment its slot is taken until the copy is done or has failed; a
  // second request for it is told "busy" instead of decoding the same picture again.
  std::set<std::string> making;       // their names
};
ThumbGenerator g_thumbs;

// Decoding a large picture takes a core and tens of megabytes: half the
// cores at most, so that pages are never short of either.
int ThumbSlots() {
  // Worked out once per process: 1 CPU gives 1 slot, 6 give 3, and 16 are capped at 4.
  static const int n = std::clamp(UsableCPUs() / 2, 1, 4);
  return n;
}

// By area: the first that holds a box is the one its copy is made for.
constexpr ThumbBox kThumbBoxes[] = {{64, 64},   {144, 90},  {128, 128}, {256, 256},
                                    {480, 270}, {600, 380}, {480, 480}, {960, 960}};

// The upper end equals the largest entry of kThumbBoxes, so every clamped size fits at least that
// one. Raising one means raising the other.
int ClampBox(int v) { return std::clamp(v, 16, 960); }

// Looks at the last path segment only, so "a.b/pic" has no extension; "IMG.JPG" gives ".jpg".
std::string LowerExt(std::string_view p) {
  std::string base = path::Base(p);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : ToLowerASCII(base.substr(dot));
}

std::string NormRef(std::string_view ref) { return ToLowerASCII(Trim(ref)); }

}  // namespace

// Remote addresses come back unchanged. "pics\a.png" becomes "/pics/a.png" and, with sizes of 0,
// is asked for at 144 by 90.
std::string ThumbURL(std::string_view ref, int width, int height) {
  std::string s = ReplaceAll(Trim(ref), "\\", "/");
  if (s.empty()) return "";
  if (HasPrefixFoldASCII(s, "http://") || HasPrefixFoldASCII(s, "https://")) return s;
  if (!StartsWith(s, "/")) {
    if (StartsWith(s, "./")) s = s.substr(2);
    s = "/" + s;
  }
  if (height <= 0) height = 90;
  if (width <= 0) width = 144;
  width = ClampBox(width);
  height = ClampBox(height);
  std::string ext = LowerExt(s);
  // These go out as they are: ResolveLocalImagePathIn accepts neither type, so a thumbnail address
  // for them would only fail.
  if (ext == ".svg" || ext == ".webp") return s;
  http::Values q;
  q.Set("h", std::to_string(height));
  q.Set("src", s);
  q.Set("w", std::to_string(width));
  return "/api/thumb?" + q.Encode();
}

namespace {

// The cleaned, rooted path of a local reference; "" for a remote one.
std::string LocalRefPath(std::string_view ref) {
  std::string s = ReplaceAll(Trim(ref), "\\", "/");
  // Cut before the path is used, so that "a.png?v=3" leads to the file "a.png".
  if (size_t cut = s.find_first_of("?#"); cut != std::string::npos) s.resize(cut);
  // "//host/a.png" is remote too; since backslashes were turned before, the same address written
  // with them is caught as well.
  if (HasPrefixFoldASCII(s, "http://") || HasPrefixFoldASCII(s, "https://") || StartsWith(s, "//")) return "";
  if (StartsWith(s, "./")) s = s.substr(2);
  if (!StartsWith(s, "/")) s = "/" + s;
  return NormalizeURLPath(s);
}

// The same three prefixes have their own branches in ResolveLocalImagePathIn; a new one must be
// added in both places, or ThumbDocRootPath would report it as a document path.
bool UploadOrStaticPath(std::string_view p) {
  return StartsWith(p, "/cache/covers/") || StartsWith(p, "/cache/logo/") || StartsWith(p, "/static/");
}

}  // namespace

std::string ThumbLocalPath(std::string_view ref) { return Trim(ref).empty() ? "" : LocalRefPath(ref); }

std::string ThumbDocRootPath(std::string_view ref) {
  std::string p = ThumbLocalPath(ref);
  return p.empty() || UploadOrStaticPath(p) ? "" : p.substr(1);
}

// Every branch builds a path relative to the working directory unless the document root is
// absolute. The file must exist and must not be a folder.
Result<std::string> ResolveLocalImagePathIn(std::string_view ref, std::string_view document_root) {
  if (Trim(ref).empty()) return Error("empty src");
  std::string p = LocalRefPath(ref);
  if (p.empty()) return Error("remote src not allowed");
  // Any ".." is refused, even inside a name such as "a..b.png".
  if (Contains(p, "..")) return Error("invalid path");
  std::string ext = LowerExt(p);
  if (ext != ".jpg" && ext != ".jpeg" && ext != ".png" && ext != ".gif") return Error("unsupported image type");

  std::string file;
  if (StartsWith(p, "/cache/covers/")) {
    // Only the last segment is used, so "/cache/covers/x/a.png" leads to "cache/covers/a.png".
    file = path::Join("cache/covers", path::Base(p));
  } else if (StartsWith(p, "/cache/logo/")) {
    file = path::Join("cache/logo", path::Base(p));
  } else if (StartsWith(p, "/static/")) {
    std::string rest = p.substr(8);
    if (!IsSafeStaticRelativePath(rest)) return Error("invalid static path");
    file = path::Join("static", rest);
  } else {
    std::string root = Trim(document_root);
    if (root.empty()) root = "docbase";
    std::string rel = p.substr(1);
    if (rel.empty() || Contains(rel, "..")) return Error("invalid docbase path");
    file = path::Join(root, rel);
    // The root is compared with a slash at its end; without it "/srv/docbase2/a.png" would count
    // as lying inside "/srv/docbase". A root of "/" already ends in one.
    std::string abs_root = path::Abs(root), abs_file = path::Abs(file);
    if (abs_file != abs_root && !StartsWith(abs_file, abs_root == "/" ? "/" : abs_root + "/"))
      return Error("path escape");
  }
  fs::FileInfo fi = fs::Stat(file);
  if (!fi.exists || fi.is_dir) return Error("image not found");
  return file;
}

// The first 8 bytes of the digest, 16 hex digits. NormRef lowers the case and trims first, so
// references that differ only in that share the prefix.
std::string thumbSrcHash(std::string_view ref) { return crypto::HexEncode(crypto::SHA1(NormRef(ref)).substr(0, 8)); }

std::string ThumbFileName(std::string_view ref, int width, int height, int64_t mtime) {
  // The modification time is part of the key, so a changed picture gets a new name and its old
  // copies are no longer asked for. They stay on disk until the limits or a purge remove them.
  std::string key = fmt::format("{}|{}|{}|{}", NormRef(ref), width, height, mtime);
  return thumbSrcHash(ref) + "_" + crypto::HexEncode(crypto::SHA1(key).substr(0, 10)) + ".jpg";
}

// Removes nothing itself; the new limits take effect when the next copy is made.
void SetThumbCacheLimits(const ThumbCacheLimits& limits) {
  std::lock_guard lock(g_thumbs.mu);
  g_thumbs.limits = limits;
}

Result<RGBAImage> decodeImageFile(const std::string& file) {
  auto data = fs::ReadFile(file);
  if (data.err) return data.err;
  std::string ext = LowerExt(file);
  ImageFormat fmt = ImageFormat::kUnknown;
  if (ext == ".gif") fmt = ImageFormat::kGIF;
  else if (ext == ".jpg" || ext == ".jpeg") fmt = ImageFormat::kJPEG;
  else if (ext == ".png") fmt = ImageFormat::kPNG;
  return DecodeImage(data.value, fmt);
}

namespace {

struct RGBA16 {
  uint32_t r, g, b, a;
};

// 16-bit channels premultiplied by alpha.
RGBA16 Premul16(const RGBAImage& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  uint32_t a = p[3];
  // Multiplying by 0x101 spreads 0..255 over 0..65535. A channel of 255 at alpha 128 gives 65535 *
  // 128 / 255 = 32896; the largest product, 65535 * 255, fits in 32 bits.
  auto ch = [a](uint32_t c) { return (c * 0x101) * a / 0xff; };
  return {ch(p[0]), ch(p[1]), ch(p[2]), a * 0x101};
}

RGBA16 sampleBilinear(const RGBAImage& src, double x, double y) {
  int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  // At the right and bottom edges the neighbour is the last pixel itself, so nothing is read
  // outside the picture.
  int x1 = std::min(x0 + 1, src.width - 1), y1 = std::min(y0 + 1, src.height - 1);
  x0 = std::clamp(x0, 0, x1);
  y0 = std::clamp(y0, 0, y1);
  double fx = x - x0, fy = y - y0;
  RGBA16 c00 = Premul16(src, x0, y0), c10 = Premul16(src, x1, y0);
  RGBA16 c01 = Premul16(src, x0, y1), c11 = Premul16(src, x1, y1);
  auto mix = [&](uint32_t v00, uint32_t v10, uint32_t v01, uint32_t v11) {
    // Weights the four neighbours by distance: with fy 0 and fx 0.25, values of 1000 and 2000 give
    // 1250. As colours are already multiplied by alpha, transparent pixels do not bleed their
    // hidden colour into the edge.
    double v = (v11 * fx + v01 * (1 - fx)) * fy + (v10 * fx + v00 * (1 - fx)) * (1 - fy);
    return static_cast<uint32_t>(v);
  };
  return {mix(c00.r, c10.r, c01.r, c11.r), mix(c00.g, c10.g, c01.g, c11.g), mix(c00.b, c10.b, c01.b, c11.b),
          mix(c00.a, c10.a, c01.a, c11.a)};
}

void Store(RGBAImage& dst, int x, int y, RGBA16 c) {
  uint8_t* p = dst.at(x, y);
  // Keeps the high byte, so 32896 becomes 128. The colours stay multiplied by alpha, and a fully
  // transparent pixel is stored as black.
  p[0] = static_cast<uint8_t>(c.r >> 8), p[1] = static_cast<uint8_t>(c.g >> 8);
  p[2] = static_cast<uint8_t>(c.b >> 8), p[3] = static_cast<uint8_t>(c.a >> 8);
}

}  // namespace

RGBAImage resizeProportional(const RGBAImage& src, int max_w, int max_h) {
  int w = src.width, h = src.height;
  // Pictures are never enlarged. One that already fits still goes through Premul16 and Store, so
  // transparency looks the same as in a scaled copy.
  if (w <= 0 || h <= 0 || (max_w >= w && max_h >= h)) {
    RGBAImage out(std::max(w, 0), std::max(h, 0));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) Store(out, x, y, Premul16(src, x, y));
    return out;
  }
  // The smaller ratio wins so that both sides fit: 1000 by 500 in a 480 by 270 box gives 0.48 and
  // 0.54, hence 480 by 240. The minimum of 1 below saves very narrow pictures, whose short side
  // would round to 0.
  double scale = std::min(static_cast<double>(max_w) / w, static_cast<double>(max_h) / h);
  int nw = std::max(1, static_cast<int>(std::lround(w * scale)));
  int nh = std::max(1, static_cast<int>(std::lround(h * scale)));
  RGBAImage out(nw, nh);
  for (int y = 0; y < nh; ++y) {
    double sy = static_cast<double>(y) * h / nh;
    for (int x = 0; x < nw; ++x) Store(out, x, y, sampleBilinear(src, static_cast<double>(x) * w / nw, sy));
  }
  return out;
}

namespace {

struct CachedCopy {
  std::string name;
  int64_t mtime_ns;
  int64_t size;
};

// Removes the oldest copies beyond the per-source and total limits; the
// copy just made is kept. Runs under g_thumbs.mu.
void EnforceLimitsLocked(const std::string& src_hash, const std::string& keep) {
  auto list = fs::ListDir(kThumbDir);
  if (list.err) return;
  std::vector<CachedCopy> all;
  for (const auto& e : list.value) {
    if (e.is_dir || !EndsWith(e.name, ".jpg")) continue;
    fs::FileInfo fi = fs::Stat(path::Join(kThumbDir, e.name));
    if (fi.exists && fi.is_regular) all.push_back({e.name, fi.mtime_ns, fi.size});
  }
  // Oldest first, which both passes below rely on; the name settles equal times so that the order
  // is fixed.
  std::sort(all.begin(), all.end(), [](const CachedCopy& a, const CachedCopy& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.name < b.name;
  });
  std::vector<bool> removed(all.size(), false);
  std::string prefix = src_hash + "_";
  size_t same = 0;
  for (const auto& c : all)
    if (StartsWith(c.name, prefix)) ++same;
  // `same` counts the new copy too, although it is passed over for removal: with a limit of 3 and
  // five copies, the two oldest others go.
  for (size_t i = 0; i < all.size() && same > g_thumbs.limits.max_per_source; ++i) {
    if (!StartsWith(all[i].name, prefix) || all[i].name == keep) continue;
    fs::Remove(path::Join(kThumbDir, all[i].name));
    removed[i] = true;
    --same;
  }
  // Added up after the first pass, so what that pass removed does not cost further copies.
  int64_t total = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (!removed[i]) total += all[i].size;
  for (size_t i = 0; i < all.size() && total > g_thumbs.limits.max_total_bytes; ++i) {
    if (removed[i] || all[i].name == keep) continue;
    fs::Remove(path::Join(kThumbDir, all[i].name));
    total -= all[i].size;
  }
}

// An empty file is not taken as a copy, so the next request makes it anew.
bool UsableCopy(const std::string& file) {
  fs::FileInfo fi = fs::Stat(file);
  return fi.exists && fi.is_regular && fi.size > 0;
}

// Decodes, scales and writes one copy: the temporary file, then a rename.
Error MakeCopy(const std::string& source, ThumbBox box, const std::string& file) {
  if (Error e = fs::MkdirAll(kThumbDir, 0755)) return e;
  auto img = decodeImageFile(source);
  if (img.err) return img.err;
  RGBAImage scaled = resizeProportional(img.value, box.width, box.height);
  auto jpeg = EncodeJPEG(scaled, 82);
  if (jpeg.err) return jpeg.err;
  // Opened only after decoding and encoding succeeded, so a bad picture leaves no file behind.
  // Requests look for the final name, which appears by the rename once everything is written.
  std::string tmp = fs::TempPathFor(file);
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error("open " + tmp + ": " + std::strerror(errno));
  const char* p = jpeg.value.data();
  size_t left = jpeg.value.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before close, which may change errno.
      Error e("write " + tmp + ": " + std::strerror(errno));
      ::close(fd);
      fs::Remove(tmp);
      return e;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  if (Error e = fs::Rename(tmp, file)) {
    fs::Remove(tmp);
    return e;
  }
  return Error();
}

}  // namespace

// Rounding keeps the number of different copies small: 300 by 300 passes over the smaller boxes
// and 480 by 270, and gets 600 by 380.
ThumbBox RoundThumbBox(int width, int height) {
  width = ClampBox(width);
  height = ClampBox(height);
  for (ThumbBox b : kThumbBoxes)
    if (b.width >= width && b.height >= height) return b;
  return kThumbBoxes[std::size(kThumbBoxes) - 1];
}

Result<ThumbFile> EnsureThumb(std::string_view ref, int width, int height, const std::function<bool()>& may_make) {
  auto local = ResolveLocalImagePath(ref);
  if (local.err) return local.err;
  fs::FileInfo src = fs::Stat(local.value);
  if (!src.exists) return Error("stat " + local.value + ": no such file");
  ThumbBox box = RoundThumbBox(width, height);
  std::string name = ThumbFileName(ref, box.width, box.height, src.mtime);
  ThumbFile out{path::Join(kThumbDir, name), "/cache/thumbs/" + name};
  if (UsableCopy(out.path)) return out;

  {
    std::lock_guard lock(g_thumbs.mu);
    // Checked again under the lock, because another thread may have finished this copy after the
    // first look.
    if (UsableCopy(out.path)) return out;  // made meanwhile
    if (g_thumbs.busy >= ThumbSlots() || g_thumbs.making.count(name) > 0) return Error("thumbnail busy");
    // Asked last, so it is called only when a copy would really be made. It runs with the lock
    // held and must neither take it again nor be slow.
    if (may_make && !may_make()) return Error("thumbnail busy");
    ++g_thumbs.busy;
    g_thumbs.making.insert(name);
  }
  Error made = MakeCopy(local.value, box, out.path);
  std::lock_guard lock(g_thumbs.mu);
  // The slot and name are given back before the error is returned; otherwise a few broken pictures
  // would use up all slots and every later request would be "busy".
  --g_thumbs.busy;
  g_thumbs.making.erase(name);
  if (made) return made;
  EnforceLimitsLocked(thumbSrcHash(ref), name);
  return out;
}

void PurgeThumbsForSrc(std::string_view ref) {
  std::string s = ReplaceAll(Trim(ref), "\\", "/");
  if (s.empty()) return;
  // Matches the copies of every size and modification time, since those enter only the part of the
  // name after the underscore.
  std::string prefix = thumbSrcHash(s) + "_";
  auto list = fs::ListDir(kThumbDir);
  if (list.err) return;
  for (const auto& e : list.value)
    if (!e.is_dir && StartsWith(e.name, prefix)) fs::Remove(path::Join(kThumbDir, e.name));
}

}  // namespace lm
