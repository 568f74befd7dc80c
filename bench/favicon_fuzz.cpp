// libFuzzer entry for the favicon check: the ICO, PNG, JPEG, GIF and WebP
// readers behind upload validation and the served icon. Never crash; what
// passes validation is an icon by its bytes too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/favicon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool icon = lm::IsFaviconBytes(in);
  (void)lm::detectFaviconExt(in);
  (void)lm::looksLikeSVG(in);
  (void)lm::faviconImageDimensions(in);
  if (!lm::ValidateFaviconImage(in).has_value() && !icon) std::abort();
  return 0;
}
