// "/favicon.ico" and "/api/thumb" over the real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/strings.h"
#include "render/image_codec.h"
#include "site/sample_site.h"
#include "support/images.h"

namespace lm {
namespace {

using test::JSONOf;

// Runs the real server on the indexed sample site and checks its icon and thumbnail replies. Each
// test indexes the site, puts the pictures it needs under cache/ and then starts the server, whose
// replies are compared with those files or decoded to check their size. The thumbnail tests also
// list cache/thumbs, since the copies made there are reused by later requests. Tests about load
// and allowances send from different loopback addresses, so that the server sees separate clients.
class MediaTest : public test::SampleSiteTest {};

TEST_P(MediaTest, FaviconUploadThenFileThenNotFound) {
  const std::string icon = test::GradientPNG(32, 32);
  IndexSample(R"({"app": {"name": "Acme", "favicon_url": "/cache/favicon/favicon_1.png"}})");
  dir.Write("cache/favicon/favicon_1.png", icon);
  // The explicit length 4 is needed because the bytes begin with a NUL: built from the bare
  // literal, the string would be empty.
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
  // Copied from the HEAD request so that only the method differs; the 405 is then due to the
  // method and not to the path.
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

  // fs::Remove returns an error value, so false means the file is gone. The upload is still not an
  // image at this point, which leaves neither source for the icon and makes the 404 below
  // meaningful.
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
    // Directory entries follow a 6-byte header and take 16 bytes each, so the third one (i = 2)
    // starts at byte 38.
    const unsigned char* e = reinterpret_cast<const unsigned char*>(icon.body.data()) + 6 + 16 * i;
    // Both numbers are little-endian: bytes 8 to 11 give the picture's length and bytes 12 to 15
    // its offset from the start of the file. The top byte is widened before the shift so that it
    // cannot reach the sign bit of an int.
    uint32_t size = e[8] | e[9] << 8 | e[10] << 16 | static_cast<uint32_t>(e[11]) << 24;
    uint32_t at = e[12] | e[13] << 8 | e[14] << 16 | static_cast<uint32_t>(e[15]) << 24;
    // Checked with ASSERT before the cut, since substr throws when the offset is past the end and
    // silently shortens a picture that runs over it.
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
  // The tighter side decides the scale: 144/400 is 0.36 and 90/200 is 0.45, so 400 x 200 shrinks
  // by 0.36 to 144 x 72.
  EXPECT_EQ(size.value.width, 144) << "fits the default 144 x 90 box";
  EXPECT_EQ(size.value.height, 72);
  auto files = fs::ListDir(dir.Sub("cache/thumbs"));
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files.value.size(), 1u);
  // Zero and negative sizes count as not given, so this asks for the default box again. The file
  // count after it shows that no second copy was written.
  EXPECT_EQ(Get("/api/thumb?src=/cache/covers/wide.png&w=0&h=-1").body, first.body) << "the cached copy";
  EXPECT_EQ(fs::ListDir(dir.Sub("cache/thumbs")).value.size(), 1u);
  // Sizes round up to the few boxes copies are made for: 100 x 100 to 128 x 128.
  auto sized = DecodeImageConfig(Get("/api/thumb?src=cache/covers/wide.png&w=100&h=100").body);
  EXPECT_EQ(sized.value.width, 128);
  // 120 x 128 and 100 x 100 both round up to the 128 x 128 box, so the two requests must give
  // identical bytes.
  EXPECT_EQ(Get("/api/thumb?src=cache/covers/wide.png&w=120&h=128").body,
            Get("/api/thumb?src=cache/covers/wide.png&w=100&h=100").body);

  // A source that is blank once decoded counts as missing. A remote address gets a 404, while a
  // local path with no picture behind it is redirected to itself, with a leading slash added where
  // the query had none.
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
    if (c.status == 302) {
      EXPECT_EQ(reply.Header("Location"), c.expect) << c.query;
    } else {
      EXPECT_EQ(JSONOf(reply)["message"], c.expect) << c.query;
    }
  }
  test::HttpCall post;
  post.method = "POST";
  post.path = "/api/thumb?src=/cache/covers/wide.png";
  auto refused = test::Http(port, post);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(JSONOf(refused)["message"], "GET only");
}

// Sends a GET from the given loopback address. Limits are counted per client address, so the
// choice of address decides whose allowance a request uses.
test::HttpReply GetFrom(int port, const std::string& from, const std::string& path) {
  test::HttpCall c;
  c.path = path;
  c.from = from;
  return test::Http(port, c);
}

// Uses the steady clock, so a change of the system time during the test cannot distort a measured
// duration.
double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One client asking for one large picture at many sizes on 48 connections
// used to hold every handler thread in a queue for the one decoder, so
// that pages of other clients took seconds.
TEST_P(MediaTest, AThumbnailFloodLeavesPagesFast) {
  IndexSample();
  dir.Write("cache/covers/big.png", test::GradientPNG(4000, 4000));
  ASSERT_TRUE(StartServer());
  // Each page and search once before, so that the samples are warm.
  int n = 0;
  // The growing n makes each target different while the page stays the same. Both lambdas share
  // this plain int, so they may be called from the main thread only, never from the flood.
  auto page = [&] { return GetFrom(port, "127.0.0.3", "/tools/2024-05-01-v1-0.md?n=" + std::to_string(++n)); };
  auto search = [&] { return GetFrom(port, "127.0.0.3", "/search?q=quantum&n=" + std::to_string(++n)); };
  ASSERT_EQ(page().status, 200);
  ASSERT_EQ(search().status, 200);

  // Atomic because all 48 flood threads add to them at once.
  std::atomic<int> made{0}, redirected{0}, other{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 48; ++i)
    flood.emplace_back([&, i] {
      for (int k = 0; k < 4; ++k) {
        // i * 4 + k runs from 0 to 191 without repeats, so the sizes go from 20 to 975 in steps of
        // 5 and no two requests ask for the same one.
        int size = 20 + (i * 4 + k) * 5;
        auto r = GetFrom(port, "127.0.0.2", "/api/thumb?src=/cache/covers/big.png&w=" + std::to_string(size) +
                                                "&h=" + std::to_string(size));
        if (r.status == 200) ++made;
        else if (r.status == 302 && r.Header("Location") == "/cache/covers/big.png") ++redirected;
        else ++other;
      }
    });
  std::vector<double> pages, searches;
  for (int i = 0; i < 5; ++i) {
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(page().status, 200);
    pages.push_back(SecondsSince(t));
    // The clock is restarted here so that the search sample does not include the page request
    // before it.
    t = std::chrono::steady_clock::now();
    EXPECT_EQ(search().status, 200);
    searches.push_back(SecondsSince(t));
  }
  // Joining first makes the counters final before they are compared, and a thread still joinable
  // when destroyed would end the process.
  for (auto& t : flood) t.join();
  std::sort(pages.begin(), pages.end());
  std::sort(searches.begin(), searches.end());
  // Index 2 is the middle of five sorted samples, so up to two slow outliers do not fail the test.
  EXPECT_LT(pages[2], 0.2) << "median page time during the flood";
  EXPECT_LT(searches[2], 0.2) << "median search time during the flood";
  // Each of the 192 requests must end as a thumbnail or as a redirect to the source picture. The
  // check on made rules out a server that passes by redirecting everything.
  EXPECT_EQ(made + redirected, 48 * 4);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(made.load(), 0);
  // However many sizes were asked for, one source has few copies.
  auto copies = fs::ListDir(dir.Sub("cache/thumbs"));
  ASSERT_TRUE(copies.ok());
  EXPECT_LE(copies.value.size(), 8u);
}

TEST_P(MediaTest, ThumbnailsMadeAreCountedPerClient) {
  // With an allowance of 2, the copies for 64 and 128 use it up, so the request for 256 is the
  // first one past it.
  IndexSample(R"({"client_limits": {"thumbnails": 2}})");
  dir.Write("cache/covers/a.png", test::GradientPNG(400, 200));
  ASSERT_TRUE(StartServer());
  const std::string src = "/api/thumb?src=/cache/covers/a.png";
  EXPECT_EQ(GetFrom(port, "127.0.0.2", src + "&w=64&h=64").status, 200);
  EXPECT_EQ(GetFrom(port, "127.0.0.2", src + "&w=128&h=128").status, 200);
  // A third copy to make: past the allowance, the full-size picture.
  auto past = GetFrom(port, "127.0.0.2", src + "&w=256&h=256");
  EXPECT_EQ(past.status, 302);
  EXPECT_EQ(past.Header("Location"), "/cache/covers/a.png");
  // Copies already made cost nothing; another client has its own allowance.
  EXPECT_EQ(GetFrom(port, "127.0.0.2", src + "&w=64&h=64").status, 200);
  // This order matters: the second client makes the 256 copy here, so the first client, refused
  // that size a moment ago, can then be given it from the cache.
  EXPECT_EQ(GetFrom(port, "127.0.0.3", src + "&w=256&h=256").status, 200);
  EXPECT_EQ(GetFrom(port, "127.0.0.2", src + "&w=256&h=256").status, 200);
}

TEST_P(MediaTest, TheFallbackRedirectEscapesItsPath) {
  IndexSample();
  ASSERT_TRUE(StartServer());
  // The source arrives fully escaped, slashes included. In the Location the slashes are plain
  // again, while the bytes outside ASCII stay escaped, as a header value needs.
  auto r = Get("/api/thumb?src=%2Fcache%2Fcovers%2F%E5%B0%81%E9%9D%A2.png");
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.Header("Location"), "/cache/covers/%E5%B0%81%E9%9D%A2.png");
}

// No database work here: one backend is enough.
INSTANTIATE_TEST_SUITE_P(SQLite, MediaTest, testing::Values(test::Backend::kSQLite), test::BackendName);

}  // namespace
}  // namespace lm
