// "/favicon.ico" and "/api/thumb" over the real server.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/strings.h"
#include "render/image_codec.h"
#include "site/sample_site.h"
#include "support/images.h"

namespace lm {
namespace {

using test::JSONOf;

class MediaTest : public test::SampleSiteTest {};

TEST_P(MediaTest, FaviconUploadThenFileThenNotFound) {
  const std::string icon = test::GradientPNG(32, 32);
  IndexSample(R"({"app": {"name": "Acme", "favicon_url": "/cache/favicon/favicon_1.png"}})");
  dir.Write("cache/favicon/favicon_1.png", icon);
  const std::string ico = std::string("\x00\x00\x01\x00", 4) + " fallback icon";
  dir.Write("favicon.ico", ico);
  ASSERT_TRUE(StartServer());

  auto uploaded = Get("/favicon.ico");
  EXPECT_EQ(uploaded.status, 200);
  EXPECT_EQ(uploaded.body, icon);
  EXPECT_EQ(uploaded.Header("Content-Type"), "image/png");
  EXPECT_EQ(uploaded.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(uploaded.Header("Cache-Control"), "public, max-age=86400");
  test::HttpCall head;
  head.method = "HEAD";
  head.path = "/favicon.ico";
  auto headed = test::Http(port, head);
  EXPECT_EQ(headed.status, 200);
  EXPECT_EQ(headed.Header("Content-Type"), "image/png");
  EXPECT_TRUE(headed.body.empty());
  test::HttpCall post = head;
  post.method = "POST";
  auto refused = test::Http(port, post);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.Header("Allow"), "GET, HEAD");
  EXPECT_EQ(refused.body, "method not allowed\n");

  // An upload that is not an image gives way to ./favicon.ico.
  dir.Write("cache/favicon/favicon_1.png", "not an image at all");
  auto fallback = Get("/favicon.ico");
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.body, ico);
  EXPECT_EQ(fallback.Header("Cache-Control"), "public, max-age=86400");
  EXPECT_FALSE(fallback.Header("Last-Modified").empty());

  // The flag images of the language packs beside it.
  auto flag = Get("/language/en-US/us.svg");
  EXPECT_EQ(flag.status, 200);
  EXPECT_EQ(flag.Header("Content-Type"), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(Get("/language/en/us.png").status, 403);
  EXPECT_EQ(Get("/language/xx/us.svg").status, 404);

  ASSERT_FALSE(fs::Remove(dir.Sub("favicon.ico")));
  auto missing = Get("/favicon.ico");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("<html"), std::string::npos) << "the themed page";
}

// The supplied files hold a default icon: no site answers 404 for it.
TEST_P(MediaTest, DefaultIconComesWithTheSite) {
  IndexSample();
  ASSERT_TRUE(StartServer());
  auto shipped = fs::ReadFile(test::SourceDir() + "/favicon.ico");
  ASSERT_TRUE(shipped.ok()) << "favicon.ico in the source tree";
  auto icon = Get("/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, shipped.value);
  EXPECT_TRUE(StartsWith(icon.body, std::string("\x00\x00\x01\x00", 4)));
  EXPECT_NE(icon.Header("Content-Type").find("icon"), std::string::npos) << icon.Header("Content-Type");
  EXPECT_NE(Get("/").body.find("href=\"/favicon.ico\""), std::string::npos);
  // Every picture of the file decodes and is square (16, 32 and 48 pixels).
  uint16_t count = static_cast<uint8_t>(icon.body[4]) | static_cast<uint8_t>(icon.body[5]) << 8;
  EXPECT_EQ(count, 3);
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* e = reinterpret_cast<const unsigned char*>(icon.body.data()) + 6 + 16 * i;
    uint32_t size = e[8] | e[9] << 8 | e[10] << 16 | static_cast<uint32_t>(e[11]) << 24;
    uint32_t at = e[12] | e[13] << 8 | e[14] << 16 | static_cast<uint32_t>(e[15]) << 24;
    ASSERT_LE(at + size, icon.body.size());
    auto img = DecodePNG(icon.body.substr(at, size));
    ASSERT_TRUE(img.ok()) << i;
    EXPECT_EQ(img.value.width, e[0]);
    EXPECT_EQ(img.value.height, e[1]);
  }
}

TEST_P(MediaTest, ThumbnailsOfLocalImages) {
  IndexSample();
  dir.Write("cache/covers/wide.png", test::GradientPNG(400, 200));
  ASSERT_TRUE(StartServer());

  auto first = Get("/api/thumb?src=/cache/covers/wide.png");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(first.Header("Cache-Control"), "public, max-age=86400");
  EXPECT_TRUE(EndsWith(first.Header("Last-Modified"), " GMT")) << first.Header("Last-Modified");
  auto size = DecodeImageConfig(first.body);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size.value.width, 144) << "fits the default 144 x 90 box";
  EXPECT_EQ(size.value.height, 72);
  auto files = fs::ListDir(dir.Sub("cache/thumbs"));
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files.value.size(), 1u);
  EXPECT_EQ(Get("/api/thumb?src=/cache/covers/wide.png&w=0&h=-1").body, first.body) << "the cached copy";
  EXPECT_EQ(fs::ListDir(dir.Sub("cache/thumbs")).value.size(), 1u);
  auto sized = DecodeImageConfig(Get("/api/thumb?src=cache/covers/wide.png&w=100&h=100").body);
  EXPECT_EQ(sized.value.width, 100);

  struct Case {
    std::string query;
    int status;
    std::string expect;  // message, or the redirect target
  } cases[] = {
      {"", 400, "src required"},
      {"src=%20", 400, "src required"},
      {"src=https://img.example/a.png", 404, "thumb unavailable"},
      {"src=/cache/covers/missing.png", 302, "/cache/covers/missing.png"},
      {"src=cache/covers/missing.png", 302, "/cache/covers/missing.png"},
  };
  for (const auto& c : cases) {
    auto reply = Get("/api/thumb?" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query << ": " << reply.body;
    if (c.status == 302)
      EXPECT_EQ(reply.Header("Location"), c.expect) << c.query;
    else
      EXPECT_EQ(JSONOf(reply)["message"], c.expect) << c.query;
  }
  test::HttpCall post;
  post.method = "POST";
  post.path = "/api/thumb?src=/cache/covers/wide.png";
  auto refused = test::Http(port, post);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(JSONOf(refused)["message"], "GET only");
}

// No database work here: one backend is enough.
INSTANTIATE_TEST_SUITE_P(SQLite, MediaTest, testing::Values(test::Backend::kSQLite), test::BackendName);

}  // namespace
}  // namespace lm
