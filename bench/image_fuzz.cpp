// libFuzzer entry for the GIF, PNG and JPEG decoders: never crash, and a
// decoded picture has exactly width x height pixels.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/image_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)lm::DecodeImageConfig(in);
  for (auto format : {lm::ImageFormat::kUnknown, lm::ImageFormat::kGIF, lm::ImageFormat::kPNG, lm::ImageFormat::kJPEG}) {
    auto img = lm::DecodeImage(in, format);
    if (img.ok() && img.value.pix.size() != static_cast<size_t>(img.value.width) * img.value.height * 4) std::abort();
  }
  return 0;
}
