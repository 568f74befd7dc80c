/*
 * Checks the width a picture gets when scaled to the 32-pixel header height, given just its URL.
 * The test writes PNG files and bare WebP headers into a temporary directory, makes that the
 * working directory and asks LogoDisplayWidth about each URL. A width of 0 means the URL is not
 * accepted or the picture cannot be measured.
 */
#include "render/logo_size.h"

#include <gtest/gtest.h>

#include <string>

#include "render/image_codec.h"
#include "support/testenv.h"

namespace lm {
namespace {

std::string PNGOf(int w, int h) { return EncodePNG(RGBAImage(w, h)).value; }

std::string LE(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// The header of an extended WebP file with a canvas of w by h.
std::string WebPX(int w, int h) {
  // Four zero bytes come first, then each side minus one in 24 bits: 300 by 100 is stored as 299
  // and 99.
  std::string chunk = std::string(4, '\0') + LE(w - 1, 3) + LE(h - 1, 3);
  return "RIFF" + LE(4 + 8 + chunk.size(), 4) + "WEBP" + "VP8X" + LE(chunk.size(), 4) + chunk;
}

// The header of a lossless WebP file of w by h.
std::string WebPL(int w, int h) {
  // After the signature byte, each side is stored minus one in 14 bits, the width in the low ones.
  std::string chunk = "\x2f" + LE((w - 1) | ((h - 1) << 14), 4);
  return "RIFF" + LE(4 + 8 + chunk.size(), 4) + "WEBP" + "VP8L" + LE(chunk.size(), 4) + chunk;
}

TEST(LogoSize, WidthAtTheHeaderHeightOfTheSitesOwnPictures) {
  test::TempDir dir;
  dir.Write("cache/logo/wide.png", PNGOf(200, 50));
  dir.Write("cache/logo/tall.png", PNGOf(10, 40));
  dir.Write("cache/logo/x.webp", WebPX(300, 100));
  dir.Write("cache/logo/l.webp", WebPL(64, 64));
  dir.Write("cache/logo/broken.png", "not a picture");
  dir.Write("static/img/mark.png", PNGOf(32, 32));
  dir.Write("data/secret.png", PNGOf(32, 32));
  test::ScopedChdir cd(dir.path());

  // The width is w * 32 / h: 200 by 50 gives 128, and 10 by 40 gives 8.
  struct Case {
    const char* url;
    int width;
  } cases[] = {
      {"/cache/logo/wide.png", 128},
      {"/cache/logo/wide.png?v=3", 128},
      {"/cache/logo/tall.png", 8},
      {"/cache/logo/x.webp", 96},
      {"/cache/logo/l.webp", 32},
      {"/static/img/mark.png", 32},
      {"/cache/logo/broken.png", 0},
      {"/cache/logo/missing.png", 0},
      {"/cache/logo/../../data/secret.png", 0},
      {"/data/secret.png", 0},
      {"https://cdn.example/logo.png", 0},
      {"cache/logo/wide.png", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LogoDisplayWidth(c.url), c.width) << c.url;

  // A new picture under the same name is measured again.
  dir.Write("cache/logo/wide.png", PNGOf(64, 64));
  EXPECT_EQ(LogoDisplayWidth("/cache/logo/wide.png"), 32);
}

}  // namespace
}  // namespace lm
