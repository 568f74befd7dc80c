// libFuzzer entry for the HTML cleaner: never crash, and what it writes
// back holds no script, frame or SVG element (text "<" is always escaped).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/html_sanitize.h"
#include "core/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out = lm::ToLowerASCII(lm::SanitizePublicPageHTML(in));
  for (const char* bad : {"<script", "<iframe", "<svg", "<object", "<embed", "<style"})
    if (out.find(bad) != std::string::npos) std::abort();
  (void)lm::UnescapeHTMLText(in);
  return 0;
}
