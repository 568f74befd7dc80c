#include <gtest/gtest.h>

#include <string>

#include "render/favicon.h"
#include "render/image_codec.h"

namespace lm {
namespace {

std::string ICO(std::initializer_list<std::pair<int, int>> entries, int count = -1) {
  if (count < 0) count = static_cast<int>(entries.size());
  std::string d("\0\0\1\0", 4);
  d.push_back(static_cast<char>(count & 0xff));
  d.push_back(static_cast<char>(count >> 8));
  for (auto [w, h] : entries) {
    std::string e(16, '\0');
    e[0] = static_cast<char>(w);
    e[1] = static_cast<char>(h);
    d += e;
  }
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
  le24(w - 1);
  le24(h - 1);
  return d;
}

TEST(FaviconValidation, Table) {
  std::string lossy = "RIFF" + std::string(4, '\0') + "WEBPVP8 " + std::string(30, '\0');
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
    EXPECT_EQ(faviconWebName(c.ref), c.name) << c.ref;
    EXPECT_EQ(FaviconAbsPath(c.ref), *c.name ? std::string("cache/favicon/") + c.name : "") << c.ref;
  }
  EXPECT_EQ(FaviconMIMEForPath("/cache/favicon/FAVICON_1.PNG"), "image/png");
  EXPECT_EQ(FaviconMIMEForPath("a.JPEG"), "image/jpeg");
  EXPECT_EQ(FaviconMIMEForPath("a.ico"), "image/x-icon");
  EXPECT_EQ(FaviconMIMEForPath("a.bin"), "image/x-icon");
  EXPECT_EQ(detectFaviconExt(PNGOf(16, 16)), ".png");
  EXPECT_EQ(detectFaviconExt("abc"), ".ico");
  EXPECT_TRUE(IsFaviconBytes(std::string("\xFF\xD8\xFF\xE0", 4)));
  EXPECT_FALSE(IsFaviconBytes(std::string("\xFF\xD8", 2)));
}

}  // namespace
}  // namespace lm
