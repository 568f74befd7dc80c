/*
 * Tests favicon checking on images built byte by byte, so that one field at a time can be wrong.
 * The helpers assemble icon files, bitmap entries and a WebP header; the table passes them to
 * ValidateFaviconImage and compares the error code and the reported size. The last test covers
 * which references name an uploaded icon and how types are told from names and from leading bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "render/favicon.h"
#include "render/image_codec.h"

namespace lm {
namespace {

// Declared ahead because ICO uses it for its default images.
std::string PNGOf(int w, int h);

// Writes the low bytes of v, lowest first, over bytes that must already exist in d; it does not
// lengthen the string.
void PutLE(std::string& d, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) d[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A bitmap image of an icon entry: header, palette (up to 8 bits per
// pixel), colour rows and mask.
std::string BitmapEntry(int w, int h, int bpp = 32) {
  std::string d(40, '\0');
  PutLE(d, 0, 40, 4);
  PutLE(d, 4, static_cast<uint32_t>(w), 4);
  // The header's height covers the colour rows and the mask together, hence twice the icon's
  // height.
  PutLE(d, 8, static_cast<uint32_t>(2 * h), 4);
  PutLE(d, 12, 1, 2);
  PutLE(d, 14, static_cast<uint32_t>(bpp), 2);
  // Four bytes per colour: 8 bits per pixel give 4 << 8 = 1024 bytes.
  if (bpp <= 8) d += std::string(static_cast<size_t>(4) << bpp, '\0');
  // Rows are padded to four bytes. A 32×32 image at 32 bits has 128 bytes a row, 4096 in all; its
  // one-bit mask below adds 4 bytes a row, 128 in all.
  d += std::string(static_cast<size_t>((w * bpp + 31) / 32 * 4 * h), '\x7f');
  d += std::string(static_cast<size_t>((w + 31) / 32 * 4 * h), '\0');
  return d;
}

// An icon file whose directory lists the entries (width, height; 0 means
// 256), each with an image of its own after the directory (a small PNG
// unless given).
std::string ICO(std::initializer_list<std::pair<int, int>> entries, int count = -1,
                std::vector<std::string> images = {}) {
  // A count given by the caller goes into the header as it is, so the header can claim 33 entries
  // while the directory holds one.
  if (count < 0) count = static_cast<int>(entries.size());
  // The length is explicit because the text starts with a zero byte and would otherwise be empty.
  std::string d("\0\0\1\0", 4);
  d.push_back(static_cast<char>(count & 0xff));
  d.push_back(static_cast<char>(count >> 8));
  // Images start after the 6-byte header and 16 bytes per entry, at 38 for two entries.
  size_t offset = 6 + 16 * entries.size();
  std::string data;
  size_t i = 0;
  for (auto [w, h] : entries) {
    std::string img = i < images.size() ? images[i] : PNGOf(2, 2);
    std::string e(16, '\0');
    e[0] = static_cast<char>(w);
    e[1] = static_cast<char>(h);
    PutLE(e, 8, static_cast<uint32_t>(img.size()), 4);
    PutLE(e, 12, static_cast<uint32_t>(offset + data.size()), 4);
    d += e;
    data += img;
    ++i;
  }
  return d + data;
}

// A directory entry of the given size and offset, and nothing else.
std::string ICOEntryAt(uint32_t size, uint32_t offset, size_t file_size = 22) {
  std::string d("\0\0\1\0\1\0", 6);
  std::string e(16, '\0');
  e[0] = 32;
  e[1] = 32;
  PutLE(e, 8, size, 4);
  // Neither value is checked here. Offset 0xFFFFFFF0 plus size 64 wraps to 48 in 32 bits, which
  // would look as if it lay inside a 200-byte file.
  PutLE(e, 12, offset, 4);
  d += e;
  // Pads with zeros and never cuts into the directory; the default of 22 bytes is the header and
  // one entry with no room for an image.
  d.resize(std::max(file_size, d.size()), '\0');
  return d;
}

std::string PNGOf(int w, int h) { return EncodePNG(RGBAImage(w, h)).value; }

std::string WebPVP8X(int w, int h) {
  std::string d = "RIFF";
  d += std::string(4, '\0');
  d += "WEBPVP8X";
  d += std::string(4, '\0');  // chunk size
  d += std::string(4, '\0');  // flags
  auto le24 = [&](int v) {
    d.push_back(static_cast<char>(v & 0xff));
    d.push_back(static_cast<char>((v >> 8) & 0xff));
    d.push_back(static_cast<char>((v >> 16) & 0xff));
  };
  // The format stores each side minus one in three bytes, lowest first: 64 is written as 63, 0, 0.
  le24(w - 1);
  le24(h - 1);
  return d;
}

TEST(FaviconValidation, Table) {
  // Has the WebP signature, but zeros where the frame header should be, so no size can be read.
  std::string lossy = "RIFF" + std::string(4, '\0') + "WEBPVP8 " + std::string(30, '\0');
  // w and h stay 0 unless the code is about dimensions. An icon is measured by its directory, not
  // its images: the default 2×2 PNG passes under a 32×32 entry. The largest entry decides, so 16
  // with 48 is fine and 8 alone is too small.
  struct Case {
    const char* name;
    std::string data;
    const char* code;  // "" passes
    int w = 0, h = 0;
  } cases[] = {
      {"empty", "", "empty"},
      {"exactly the limit", ICO({{32, 32}}) + std::string(kFaviconMaxBytes - ICO({{32, 32}}).size(), '\0'), ""},
      {"one byte over", std::string(kFaviconMaxBytes + 1, 'a'), "too_large"},
      {"svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "svg"},
      {"text", "hello, this is not an icon", "format"},
      {"ico 0x0 means 256", ICO({{0, 0}}), ""},
      {"ico count 0", ICO({}, 0), "decode"},
      {"ico count 33", ICO({{16, 16}}, 33), "decode"},
      {"ico largest entry", ICO({{16, 16}, {48, 48}}), ""},
      {"ico too small", ICO({{8, 8}}), "too_small", 8, 8},
      {"ico of bitmaps", ICO({{16, 16}, {32, 32}}, -1, {BitmapEntry(16, 16), BitmapEntry(32, 32, 8)}), ""},
      // The entries must name images that exist and decode.
      {"ico of 22 bytes pointing past its end", ICOEntryAt(40, 22), "decode"},
      {"ico entry past the end", ICOEntryAt(4000, 22, 200), "decode"},
      {"ico entry inside its directory", ICOEntryAt(16, 6, 200), "decode"},
      {"ico entry of no bytes", ICOEntryAt(0, 22, 200), "decode"},
      {"ico offset wrapping around", ICOEntryAt(64, 0xFFFFFFF0u, 200), "decode"},
      {"ico entry that is no image", ICO({{32, 32}}, -1, {std::string(200, 'x')}), "decode"},
      {"ico broken png", ICO({{32, 32}}, -1, {PNGOf(32, 32).substr(0, 40)}), "decode"},
      {"ico bitmap cut short", ICO({{32, 32}}, -1, {BitmapEntry(32, 32).substr(0, 300)}), "decode"},
      {"ico bitmap of 3 bits", ICO({{32, 32}}, -1, {BitmapEntry(32, 32, 3)}), "decode"},
      {"png 32", PNGOf(32, 32), ""},
      {"png 15x300 lower bound first", PNGOf(15, 300), "too_small", 15, 300},
      {"png 300x300", PNGOf(300, 300), "too_large_dim", 300, 300},
      {"webp extended", WebPVP8X(64, 64), ""},
      {"webp lossy", lossy, "decode"},
  };
  for (const auto& c : cases) {
    auto err = ValidateFaviconImage(c.data);
    if (!*c.code) {
      EXPECT_FALSE(err) << c.name << ": " << (err ? err->Code : "");
      continue;
    }
    // ASSERT, since the lines below dereference err.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Code, c.code) << c.name;
    EXPECT_EQ(err->Width, c.w) << c.name;
    EXPECT_EQ(err->Height, c.h) << c.name;
  }
  EXPECT_EQ((FaviconError{"too_large"}).Message(), "favicon must be smaller than 128 KB");
  EXPECT_EQ((FaviconError{"too_small", 15, 300}).Message(), "favicon is too small (min 16×16 px, got 15×300)");
}

TEST(FaviconFiles, ReferencesAndTypes) {
  struct Case {
    const char* ref;
    const char* name;
  } cases[] = {
      {"/cache/favicon/favicon_1.png", "favicon_1.png"}, {"/cache/favicon/FAVICON_1.PNG", "FAVICON_1.PNG"},
      {"/cache/favicon/../x.png", ""},                   {"/cache/favicon/a/b.png", ""},
      {"/cache/favicon/x.svg", ""},                      {"/cache/logo/x.png", ""},
      {"/cache/favicon/", ""},
  };
  for (const auto& c : cases) {
    // The name keeps its case, though the extension is matched without regard to it. Parent steps,
    // subfolders, other folders and other extensions give an empty name, and then an empty path.
    EXPECT_EQ(faviconWebName(c.ref), c.name) << c.ref;
    EXPECT_EQ(FaviconAbsPath(c.ref), *c.name ? std::string("cache/favicon/") + c.name : "") << c.ref;
  }
  EXPECT_EQ(FaviconMIMEForPath("/cache/favicon/FAVICON_1.PNG"), "image/png");
  EXPECT_EQ(FaviconMIMEForPath("a.JPEG"), "image/jpeg");
  EXPECT_EQ(FaviconMIMEForPath("a.ico"), "image/x-icon");
  // An unknown extension falls back to the icon type, as unknown bytes fall back to .ico below.
  EXPECT_EQ(FaviconMIMEForPath("a.bin"), "image/x-icon");
  EXPECT_EQ(detectFaviconExt(PNGOf(16, 16)), ".png");
  EXPECT_EQ(detectFaviconExt("abc"), ".ico");
  EXPECT_TRUE(IsFaviconBytes(std::string("\xFF\xD8\xFF\xE0", 4)));
  // Two bytes of the JPEG signature are not enough to be recognised.
  EXPECT_FALSE(IsFaviconBytes(std::string("\xFF\xD8", 2)));
}

}  // namespace
}  // namespace lm
