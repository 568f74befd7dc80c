/*
 * Checks the path from an image reference to a small cached JPEG. A reference is turned into a
 * thumbnail link or resolved to a local file, the requested size is rounded up to one of a few
 * boxes, and the shrunken copy is stored in cache/thumbs under a name that changes with the
 * source's time. The remaining tests cover what limits that folder: purging by source, caps on
 * count and bytes, and a callback that may refuse new work.
 */
#include <gtest/gtest.h>

#include <set>
#include <utime.h>

#include "core/fs.h"
#include "render/image_codec.h"
#include "render/thumbs.h"
#include "support/site_env.h"

namespace lm {
namespace {

using test::SiteEnv;

// One flat colour with a strong red channel, so a test can tell from a single pixel whether the
// colour survived. Alpha 0 keeps the red value but makes the image fully transparent.
std::string PNGOf(int w, int h, uint8_t alpha = 255) {
  RGBAImage img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = 200, p[1] = 40, p[2] = 40, p[3] = alpha;
    }
  return EncodePNG(img).value;
}

TEST(ThumbNames, KnownSource) {
  // The literal pins the naming scheme: if it changed, copies already on disk would no longer be
  // found. Outer spaces and letter case of the reference do not alter the name.
  EXPECT_EQ(ThumbFileName("/cache/covers/demo.png", 144, 90, 86400), "f6c52046592107fc_1859a2c6789bc005c475.jpg");
  EXPECT_EQ(ThumbFileName(" /CACHE/covers/DEMO.png ", 144, 90, 86400), "f6c52046592107fc_1859a2c6789bc005c475.jpg");
}

TEST(ThumbLinks, Table) {
  struct Case {
    const char* ref;
    int w, h;
    const char* want;
  } cases[] = {
      {"", 0, 0, ""},
      {"HTTPS://x.example/a.png", 0, 0, "HTTPS://x.example/a.png"},
      {"/cache/covers/demo.png", 0, 0, "/api/thumb?h=90&src=%2Fcache%2Fcovers%2Fdemo.png&w=144"},
      {"./cache/covers/a.png", 0, 0, "/api/thumb?h=90&src=%2Fcache%2Fcovers%2Fa.png&w=144"},
      {"cache\\covers\\a.svg", 0, 0, "/cache/covers/a.svg"},
      {"/x/a.WEBP", 0, 0, "/x/a.WEBP"},
      {"/a.png", 5000, 3, "/api/thumb?h=16&src=%2Fa.png&w=960"},
  };
  // Remote references and types that get no thumbnail come back without the API link, though
  // slashes are still tidied, as with the .svg. Size 0 x 0 becomes 144 x 90, and 5000 x 3 is
  // clamped to 960 x 16.
  for (const auto& c : cases) EXPECT_EQ(ThumbURL(c.ref, c.w, c.h), c.want) << c.ref;
}

// Three sources in the three places the resolver looks: covers, docbase and static. The cache
// limits are shared by the whole process, so they are reset on both sides of a test and the small
// ones of CopiesAreBounded cannot leak.
class Thumbs : public SiteEnv {
 protected:
  void SetUp() override {
    SiteEnv::SetUp();
    dir_.Write("cache/covers/demo.png", PNGOf(400, 200));
    dir_.Write("docbase/img/a.png", PNGOf(20, 20));
    dir_.Write("static/img/logo.png", PNGOf(20, 20));
    SetThumbCacheLimits({});
  }
  void TearDown() override {
    SetThumbCacheLimits({});
    SiteEnv::TearDown();
  }
  RGBAImage Decode(const std::string& path) {
    auto data = fs::ReadFile(path);
    EXPECT_TRUE(data.ok());
    // The format is read from the bytes, because the .jpg name would prove nothing.
    EXPECT_EQ(SniffImageFormat(data.value), ImageFormat::kJPEG) << path;
    auto img = DecodeJPEG(data.value);
    EXPECT_TRUE(img.ok()) << img.err.message();
    return img.value;
  }
  // A folder that does not exist yet counts as 0 copies, so this also works before the first
  // thumbnail is made.
  size_t CopiesInFolder() {
    auto list = fs::ListDir("cache/thumbs");
    return list.ok() ? list.value.size() : 0;
  }
};

TEST_F(Thumbs, LocalSources) {
  struct Case {
    const char* ref;
    const char* want;  // path, or the error
  } cases[] = {
      {"  ", "empty src"},
      {"//host/a.png", "remote src not allowed"},
      {"https://x.example/a.png", "remote src not allowed"},
      {"/cache/covers/a.bmp", "unsupported image type"},
      {"/static/../config.json", "unsupported image type"},
      {"/img/a..b.png", "invalid path"},
      {"/static/../img/a.png", "docbase/img/a.png"},
      {"/img/missing.png", "image not found"},
      {"/cache/covers/demo.png?v=3", "cache/covers/demo.png"},
      {"/cache/covers/deep/er/demo.png", "cache/covers/demo.png"},
      {"./static/img/logo.png", "static/img/logo.png"},
      {"img\\a.png", "docbase/img/a.png"},
  };
  for (const auto& c : cases) {
    auto r = ResolveLocalImagePathIn(c.ref, "");
    EXPECT_EQ(r.ok() ? r.value : r.err.message(), c.want) << c.ref;
  }
}

TEST_F(Thumbs, ShrinkOnlyJPEGCopies) {
  struct Case {
    const char* ref;
    int w, h;
    int want_w, want_h;
  } cases[] = {
      {"/cache/covers/demo.png", 144, 90, 144, 72},
      {"/cache/covers/demo.png", 0, 0, 64, 32},  // a box of 0 is 16 x 16, made at the smallest box
      {"/img/a.png", 144, 90, 20, 20},           // smaller than the box: not enlarged
  };
  // The smaller ratio decides. For 400 x 200 in 144 x 90 the ratios are 0.36 and 0.45, so the copy
  // is 144 x 72; in the 64 x 64 box 0.16 gives 64 x 32.
  for (const auto& c : cases) {
    auto t = EnsureThumb(c.ref, c.w, c.h);
    ASSERT_TRUE(t.ok()) << c.ref << ": " << t.err.message();
    // rfind with position 0 is a prefix test.
    EXPECT_EQ(t.value.url.rfind("/cache/thumbs/", 0), 0u);
    RGBAImage img = Decode(t.value.path);
    EXPECT_EQ(img.width, c.want_w) << c.ref;
    EXPECT_EQ(img.height, c.want_h) << c.ref;
  }
  // 1000 x 10 shrinks by 0.144, which leaves a height of 1.44; the copy still needs one whole row.
  dir_.Write("cache/covers/wide.png", PNGOf(1000, 10));
  auto wide = EnsureThumb("/cache/covers/wide.png", 144, 90);
  ASSERT_TRUE(wide.ok());
  RGBAImage w = Decode(wide.value.path);
  EXPECT_EQ(w.width, 144);
  EXPECT_EQ(w.height, 1);
  EXPECT_EQ(EnsureThumb("/img/missing.png", 10, 10).err.message(), "image not found");
}

TEST_F(Thumbs, TransparentPartsTurnBlack) {
  dir_.Write("cache/covers/clear.png", PNGOf(10, 10, 0));
  auto t = EnsureThumb("/cache/covers/clear.png", 144, 90);
  ASSERT_TRUE(t.ok());
  RGBAImage img = Decode(t.value.path);
  // JPEG has no alpha, so the hidden red of 200 must not reappear. The limit is 10 and not 0
  // because the compression is lossy.
  EXPECT_LT(img.at(5, 5)[0], 10);
}

TEST_F(Thumbs, NewSourceTimeNewNameAndPurge) {
  auto a = EnsureThumb("/cache/covers/demo.png", 144, 90);
  ASSERT_TRUE(a.ok());
  auto again = EnsureThumb("/cache/covers/demo.png", 144, 90);
  EXPECT_EQ(again.value.path, a.value.path);
  // A different modification time gives the copy a new name, so an outdated thumbnail is not
  // served for a changed source. The old copy stays on disk until it is purged.
  utimbuf t{1700000000, 1700000000};
  ASSERT_EQ(utime("cache/covers/demo.png", &t), 0);
  auto b = EnsureThumb("/cache/covers/demo.png", 144, 90);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b.value.path, a.value.path);
  EXPECT_TRUE(fs::Exists(a.value.path));
  ASSERT_TRUE(EnsureThumb("/img/a.png", 50, 50).ok());
  // Two copies of demo.png, one for each source time, and one of a.png. The purge then has to take
  // both of the first two.
  EXPECT_EQ(CopiesInFolder(), 3u);
  PurgeThumbsForSrc("/cache/covers/demo.png");
  EXPECT_EQ(CopiesInFolder(), 1u);
}

TEST(ThumbBoxes, RequestedSizesRoundUpToAFewBoxes) {
  struct Case {
    int w, h;
    int want_w, want_h;
  } cases[] = {
      {0, 0, 64, 64},       {64, 64, 64, 64},     {65, 40, 144, 90},   {144, 90, 144, 90},
      {100, 100, 128, 128}, {144, 91, 256, 256},  {480, 270, 480, 270}, {600, 380, 600, 380},
      {500, 300, 600, 380}, {480, 400, 480, 480}, {961, 5000, 960, 960}, {700, 100, 960, 960},
  };
  std::set<std::pair<int, int>> boxes;
  // The chosen box is the one with the smallest area that holds both sides: 65 x 40 fits 128 x 128
  // too, but 144 x 90 is smaller. Requests beyond the largest box get 960 x 960.
  for (const auto& c : cases) {
    ThumbBox b = RoundThumbBox(c.w, c.h);
    EXPECT_EQ(b.width, c.want_w) << c.w << " x " << c.h;
    EXPECT_EQ(b.height, c.want_h) << c.w << " x " << c.h;
  }
  // Sweeping many sizes shows that a source can have no more than a handful of copies, whatever
  // sizes clients ask for.
  for (int w = 0; w <= 1000; w += 7)
    for (int h = 0; h <= 1000; h += 11) {
      ThumbBox b = RoundThumbBox(w, h);
      boxes.insert({b.width, b.height});
    }
  EXPECT_EQ(boxes.size(), 8u);
}

// One of each box, in size order.
const std::pair<int, int> kBoxes[] = {{64, 64},   {144, 90},  {128, 128}, {256, 256},
                                      {480, 270}, {600, 380}, {480, 480}, {960, 960}};

TEST_F(Thumbs, CopiesAreBounded) {
  // With 1 GiB allowed, the count of 3 is the limit that bites.
  SetThumbCacheLimits({3, 1 << 30});
  for (auto [w, h] : kBoxes) ASSERT_TRUE(EnsureThumb("/cache/covers/demo.png", w, h).ok());
  EXPECT_EQ(CopiesInFolder(), 3u);
  // The newest stays: asking again for the last box finds its copy.
  auto last = EnsureThumb("/cache/covers/demo.png", 960, 960);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(fs::Exists(last.value.path));

  auto one = fs::Stat(last.value.path).size;
  // Now the count allows one copy for each box, so the byte limit decides: room for two copies as
  // large as the last one.
  SetThumbCacheLimits({8, one * 2});
  for (auto [w, h] : kBoxes) ASSERT_TRUE(EnsureThumb("/cache/covers/demo.png", w, h).ok());
  int64_t total = 0;
  for (const auto& e : fs::ListDir("cache/thumbs").value) total += fs::Stat("cache/thumbs/" + e.name).size;
  // The sum may pass the limit by up to 4096 bytes.
  EXPECT_LE(total, one * 2 + 4096);
  // The byte limit must not empty the folder.
  EXPECT_GE(CopiesInFolder(), 1u);
}

TEST_F(Thumbs, AskedBeforeMakingAndNeverWaitedFor) {
  int asked = 0;
  auto no = [&asked] {
    ++asked;
    return false;
  };
  // A refusal comes back at once as an error and leaves no file behind; the caller is not made to
  // wait for a free slot.
  auto refused = EnsureThumb("/cache/covers/demo.png", 144, 90, no);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err.message(), "thumbnail busy");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(CopiesInFolder(), 0u);
  ASSERT_TRUE(EnsureThumb("/cache/covers/demo.png", 144, 90).ok());
  // A copy that exists is not work: not asked.
  EXPECT_TRUE(EnsureThumb("/cache/covers/demo.png", 144, 90, no).ok());
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace lm
