// Damaged pictures never decode into memory the decoder did not write:
// every damaged file decodes to the same pixels (or the same refusal)
// whatever the heap held before.
#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <string>
#include <vector>

#include "render/image_codec.h"
#include "support/images.h"

namespace lm {
namespace {

// Fresh allocations filled with ~fill, freed memory with fill (glibc). The
// fills used below are small colour indexes of the test GIF's map.
struct HeapFill {
  explicit HeapFill(int fill) { mallopt(M_PERTURB, fill); }
  ~HeapFill() { mallopt(M_PERTURB, 0); }
};

std::string Outcome(const std::string& data, int fill) {
  HeapFill heap(fill);
  // Leaves freed, filled blocks of many sizes for the decoder to reuse.
  for (size_t n = 64; n <= (1u << 20); n *= 2) std::free(std::malloc(n));
  auto img = DecodeImage(data, ImageFormat::kUnknown);
  if (!img.ok()) return "error";
  std::string pix(img.value.pix.begin(), img.value.pix.end());
  return std::to_string(img.value.width) + "x" + std::to_string(img.value.height) + " #" +
         std::to_string(std::hash<std::string>{}(pix));
}

TEST(ImageDamage, DecodesTheSameWhateverTheHeapHeld) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"gif", test::GradientGIF(120, 90)},
      {"gif interlaced", test::GradientGIF(120, 90, true)},
      {"png", test::GradientPNG(120, 90)},
      {"jpeg", test::GradientJPEG(120, 90)},
  };
  for (const auto& c : cases) {
    ASSERT_NE(Outcome(c.data, 0xfe), "error") << c.name;
    std::vector<std::string> damaged;
    for (size_t keep = 16; keep < c.data.size(); keep += 1 + c.data.size() / 40) damaged.push_back(c.data.substr(0, keep));
    for (size_t at = 20; at < c.data.size(); at += 1 + c.data.size() / 25) {
      std::string flipped = c.data;
      flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
      damaged.push_back(flipped);
    }
    for (size_t i = 0; i < damaged.size(); ++i)
      EXPECT_EQ(Outcome(damaged[i], 0xfe), Outcome(damaged[i], 0xf1)) << c.name << " damage #" << i;
  }
}

TEST(ImageDamage, ATruncatedGIFFrameIsRefused) {
  std::string gif = test::GradientGIF(64, 64);
  ASSERT_TRUE(DecodeGIF(gif).ok());
  auto cut = DecodeGIF(gif.substr(0, gif.size() / 2));
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.err.message().find("truncated frame"), std::string::npos) << cut.err.message();
  // Without its trailer the frame is whole.
  EXPECT_TRUE(DecodeGIF(gif.substr(0, gif.size() - 1)).ok());
}

}  // namespace
}  // namespace lm
