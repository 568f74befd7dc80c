// Raster images in memory and the PNG, JPEG and GIF codecs (libpng,
// libjpeg-turbo, giflib) that captcha images, thumbnails and favicon checks
// share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lm {

// 8-bit RGBA, straight (not premultiplied) alpha, rows top to bottom.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // width * height * 4

  RGBAImage() = default;
  RGBAImage(int w, int h) : width(w), height(h), pix(static_cast<size_t>(w) * h * 4, 0) {}
  uint8_t* at(int x, int y) { return &pix[(static_cast<size_t>(y) * width + x) * 4]; }
  const uint8_t* at(int x, int y) const { return &pix[(static_cast<size_t>(y) * width + x) * 4]; }
};

enum class ImageFormat { kUnknown, kPNG, kJPEG, kGIF };

// By signature.
ImageFormat SniffImageFormat(std::string_view data);

// Decoding refuses pictures of more than kMaxDecodePixels pixels, so one
// crafted file cannot exhaust memory.
inline constexpr int64_t kMaxDecodePixels = 64LL * 1024 * 1024;
Result<RGBAImage> DecodePNG(std::string_view data);
Result<RGBAImage> DecodeJPEG(std::string_view data);
Result<RGBAImage> DecodeGIF(std::string_view data);  // first frame
Result<RGBAImage> DecodeImage(std::string_view data, ImageFormat format);

// Width and height from the header alone (PNG, JPEG, GIF).
struct ImageSize {
  int width = 0;
  int height = 0;
};
Result<ImageSize> DecodeImageConfig(std::string_view data);

Result<std::string> EncodePNG(const RGBAImage& img);
// Alpha is dropped: the colour channels are written as they are.
Result<std::string> EncodeJPEG(const RGBAImage& img, int quality);

}  // namespace lm
