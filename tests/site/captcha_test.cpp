/*
 * Follows a captcha from its key and code through the store that holds it to the picture shown to
 * the visitor. Store tests replace the clock, so expiry is reached by moving time forward and not
 * by waiting. Image tests decode the generated data URL back to pixels or draw into small
 * canvases, then look for ink at chosen points.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "core/crypto.h"
#include "render/captcha_image.h"
#include "render/image_codec.h"
#include "site/captcha_store.h"

namespace lm {
namespace {

// A clock that moves only when a test changes now. The returned function keeps a pointer to this
// object, so the clock must be declared before the store and outlive it.
struct FakeClock {
  CaptchaStore::Clock::time_point now = CaptchaStore::Clock::time_point(std::chrono::seconds(1000000));
  CaptchaStore::NowFn fn() {
    return [this] { return now; };
  }
};

TEST(CaptchaCodes, KeysAndCodes) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    std::string k = NewCaptchaKey();
    ASSERT_EQ(k.size(), 32u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 50u);
  for (int len : {0, -3, 4, 6}) {
    std::string code = GenerateCaptchaCode(len);
    // A length below 1 falls back to 4 characters.
    EXPECT_EQ(code.size(), len < 1 ? 4u : static_cast<size_t>(len));
    EXPECT_EQ(code.find_first_not_of(kCaptchaAlphabet), std::string::npos) << code;
  }
}

#ifdef LUMERET_TEST_HOOKS
// Child-process tests answer the captcha with a code they chose.
TEST(CaptchaCodes, FixedCodeForTests) {
  ::setenv("LUMERET_TEST_CAPTCHA_CODE", "ac3d", 1);
  // The chosen code is raised to upper case, as "ac3d" shows.
  EXPECT_EQ(GenerateCaptchaCode(4), "AC3D");
  ::unsetenv("LUMERET_TEST_CAPTCHA_CODE");
  EXPECT_NE(GenerateCaptchaCode(4), "");
}
#endif

TEST(CaptchaStoreTest, VerifyIsSingleUse) {
  FakeClock clock;
  CaptchaStore store(100, clock.fn());
  struct Step {
    const char* key;
    const char* answer;
    bool ok;
    const char* msg;
  };
  store.Set("k1", "AC3D", std::chrono::seconds(300));
  store.Set("k2", "XY34", std::chrono::seconds(300));
  // The steps share one store and must run in this order. A blank answer does not use up k1, so
  // the third step still succeeds, but a wrong answer does use up k2. Afterwards a used key and
  // one never issued give the same message.
  Step steps[] = {
      {"", "AC3D", false, "captcha required"},       {"k1", "   ", false, "captcha required"},
      {" k1 ", " ac3d ", true, ""},                   {"k1", "AC3D", false, "captcha expired"},
      {"k2", "XY35", false, "captcha incorrect"},     {"k2", "XY34", false, "captcha expired"},
      {"never-issued", "AAAA", false, "captcha expired"},
  };
  for (const auto& s : steps) {
    auto [ok, msg] = VerifyAndConsumeCaptcha(store, s.key, s.answer);
    EXPECT_EQ(ok, s.ok) << s.key << "/" << s.answer;
    EXPECT_EQ(msg, s.msg) << s.key << "/" << s.answer;
  }
  EXPECT_EQ(store.Size(), 0u);
}

TEST(CaptchaStoreTest, ExpiryIsInclusiveAndSweepRemoves) {
  FakeClock clock;
  CaptchaStore store(100, clock.fn());
  store.Set("a", "AAAA", std::chrono::seconds(300));
  store.Set("b", "BBBB", std::chrono::seconds(600));
  clock.now += std::chrono::seconds(300);
  EXPECT_EQ(store.Get("a").value_or(""), "AAAA");  // at its expiry instant
  clock.now += std::chrono::seconds(1);
  EXPECT_FALSE(store.Get("a"));
  EXPECT_EQ(store.Size(), 1u);  // the expired entry was removed by Get
  store.Set("c", "CCCC", std::chrono::seconds(1));
  // c was set at second 301 for one second, so it is past its expiry at 303, while b lasts until
  // 600.
  clock.now += std::chrono::seconds(2);
  store.Sweep();
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_EQ(store.Get("b").value_or(""), "BBBB");
  // A swept code looks the same to the visitor as an expired one.
  auto [ok, msg] = VerifyAndConsumeCaptcha(store, "c", "CCCC");
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg, "captcha expired");
}

TEST(CaptchaStoreTest, BoundedOldestFirst) {
  FakeClock clock;
  CaptchaStore store(3, clock.fn());
  for (const char* k : {"k1", "k2", "k3"}) store.Set(k, "AAAA", std::chrono::seconds(300));
  // Setting an existing key again replaces its code without raising the count. k2 is then the
  // oldest, so k4 pushes that one out.
  store.Set("k1", "BBBB", std::chrono::seconds(300));  // re-issued: now the newest
  store.Set("k4", "CCCC", std::chrono::seconds(300));
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_FALSE(store.Get("k2"));
  EXPECT_EQ(store.Get("k1").value_or(""), "BBBB");
  EXPECT_TRUE(store.Get("k3"));
  EXPECT_TRUE(store.Get("k4"));
}

TEST(CaptchaStoreTest, ManyAddressesCannotPushOutAnothersCode) {
  FakeClock clock;
  // Ten codes in total and at most four per address.
  CaptchaStore store(10, clock.fn(), 4);
  // One code from one address, and the oldest in the store: dropping purely by age would remove it
  // first.
  store.Set("admin-key", "ADMN", std::chrono::seconds(300), "198.51.100.7");
  // Fifteen more codes over five addresses: the store holds ten.
  for (int a = 0; a < 5; ++a)
    for (int i = 0; i < 3; ++i) {
      clock.now += std::chrono::seconds(1);
      store.Set("k" + std::to_string(a) + std::to_string(i), "AAAA", std::chrono::seconds(300), "203.0.113." + std::to_string(a));
    }
  // The tenth code is k22. When k30 arrives, three addresses hold three codes each, and k00 is the
  // oldest among them, so it goes while the single admin code stays.
  EXPECT_EQ(store.Size(), 10u);
  EXPECT_EQ(store.Get("admin-key").value_or(""), "ADMN");
  // Each eviction took the oldest code of an address holding most.
  EXPECT_FALSE(store.Get("k00"));
  EXPECT_TRUE(store.Get("k42"));
  // An address that keeps asking pushes out only its own codes.
  for (int i = 0; i < 6; ++i) store.Set("x" + std::to_string(i), "XXXX", std::chrono::seconds(300), "192.0.2.9");
  EXPECT_EQ(store.Get("admin-key").value_or(""), "ADMN");
  EXPECT_TRUE(store.Get("x5"));
}

TEST(CaptchaStoreTest, OneAddressHoldsItsShareAtMost) {
  FakeClock clock;
  CaptchaStore store(100, clock.fn(), 4);
  // The share of four applies although the store has room for a hundred: x4 and x5 push out x0 and
  // x1.
  for (int i = 0; i < 6; ++i) store.Set("x" + std::to_string(i), "XXXX", std::chrono::seconds(300), "192.0.2.9");
  store.Set("y", "YYYY", std::chrono::seconds(300), "192.0.2.10");
  EXPECT_EQ(store.Size(), 5u);
  EXPECT_FALSE(store.Get("x0"));
  EXPECT_FALSE(store.Get("x1"));
  for (const char* k : {"x2", "x3", "x4", "x5", "y"}) EXPECT_TRUE(store.Get(k)) << k;
  // Used up and expired codes leave their owner's share.
  EXPECT_TRUE(VerifyAndConsumeCaptcha(store, "x5", "XXXX").first);
  // With x5 used the address holds three codes, so x6 fits and x2 is not pushed out.
  store.Set("x6", "XXXX", std::chrono::seconds(300), "192.0.2.9");
  EXPECT_TRUE(store.Get("x2"));
  clock.now += std::chrono::seconds(400);
  store.Sweep();
  EXPECT_EQ(store.Size(), 0u);
  store.Set("again", "BBBB", std::chrono::seconds(300), "192.0.2.9");
  EXPECT_EQ(store.Size(), 1u);
}

// Uses EXPECT throughout because ASSERT returns without a value and cannot stand in a function
// that returns an image. After a failure it carries on with an empty string.
RGBAImage DecodeDataURL(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  auto raw = crypto::Base64Decode(url.substr(prefix.size()));
  EXPECT_TRUE(raw);
  auto img = DecodePNG(raw.value_or(""));
  EXPECT_TRUE(img.ok()) << img.err.message();
  return img.value;
}

// Pixels that are clearly ink, not background or noise.
int InkPixels(const RGBAImage& img, int x0, int x1) {
  // x1 itself is excluded, so neighbouring ranges share no column.
  int n = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = x0; x < x1; ++x) {
      const uint8_t* p = img.at(x, y);
      // Counts a nearly opaque pixel with at least one colour channel below 200, leaving out one
      // particular red and green pair.
      if (p[3] > 200 && (p[0] < 200 || p[1] < 200 || p[2] < 200) && !(p[0] == 203 && p[1] == 213)) ++n;
    }
  return n;
}

TEST(CaptchaImage, PngDataURLOfTheCanvas) {
  ASSERT_TRUE(CaptchaFontAvailable());
  auto url = GenerateCaptchaImage("AC3D");
  ASSERT_TRUE(url.ok());
  RGBAImage img = DecodeDataURL(url.value);
  EXPECT_EQ(img.width, 168);
  EXPECT_EQ(img.height, 52);
  // Four glyphs at a pitch of about 20 pixels from x = 42: ink in each cell.
  for (int i = 0; i < 4; ++i) EXPECT_GT(InkPixels(img, 42 + i * 20, 42 + i * 20 + 18), 20) << "glyph " << i;

  auto empty = GenerateCaptchaImage("");
  ASSERT_TRUE(empty.ok());
  RGBAImage bg = DecodeDataURL(empty.value);
  // An image without a code must count no ink at all, which shows that the counts above come from
  // the glyphs and not from the background.
  EXPECT_EQ(InkPixels(bg, 0, 168), 0);
}

TEST(CaptchaImage, BitmapGlyphsAndLines) {
  constexpr CaptchaColor ink{0x1e, 0x40, 0xaf, 255};
  RGBAImage img(20, 30);
  // A line whose ends coincide must still draw exactly one pixel.
  drawCaptchaLine(img, 3, 4, 3, 4, ink);
  int inked = 0;
  // Pixels are four bytes with alpha last, so starting at 3 and stepping by 4 visits the alpha
  // values alone.
  for (size_t i = 3; i < img.pix.size(); i += 4) inked += img.pix[i] != 0;
  EXPECT_EQ(inked, 1);

  // "t" draws the glyph of "T": the top row fully inked, the middle column below.
  RGBAImage t(15, 25);
  // At 5 pixels per cell a glyph of 3 by 5 cells fills the 15 by 25 canvas exactly. The points
  // below are the ends of the top row, the left cell under it and the foot of the middle column.
  drawCaptchaChar(t, 't', 0, 0, 5, ink);
  EXPECT_EQ(t.at(0, 0)[3], 255);
  EXPECT_EQ(t.at(14, 4)[3], 255);
  EXPECT_EQ(t.at(0, 5)[3], 0);
  EXPECT_EQ(t.at(7, 24)[3], 255);
  // Outside the alphabet: the hollow box, centre cell empty.
  RGBAImage box(15, 25);
  drawCaptchaChar(box, '#', 0, 0, 5, ink);
  // x = 7 and y = 12 fall in column 1, row 2, the middle of the 3 by 5 grid.
  EXPECT_EQ(box.at(7, 12)[3], 0);
  EXPECT_EQ(box.at(0, 12)[3], 255);
  // A glyph past the edge is cut, not wrapped.
  RGBAImage edge(10, 10);
  // From (5, 5) only the first cell fits into 10 by 10 pixels. Wrapped columns would show up as
  // ink at the left edge.
  drawCaptchaChar(edge, 'H', 5, 5, 5, ink);
  EXPECT_EQ(edge.at(0, 5)[3], 0);
  EXPECT_EQ(edge.at(5, 5)[3], 255);

  RGBAImage fb(168, 52);
  drawCaptchaTextFallback(fb, "HHHH", 168, 52);
  // The random start lies between 38 and 40, so 37 is left of every start and 40 falls in the left
  // stem of the first H each time.
  EXPECT_EQ(fb.at(37, 20)[3], 0);  // glyphs start at x = 38 (+0..2)
  EXPECT_EQ(fb.at(40, 20)[3], 255);
}

}  // namespace
}  // namespace lm
