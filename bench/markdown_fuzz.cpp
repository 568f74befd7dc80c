// libFuzzer entry for the Markdown renderer: never crash, and the HTML
// never carries a script element or a script address, whatever the body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/strings.h"
#include "index/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::string html = lm::ToLowerASCII(lm::RenderMarkdownBody(body, "/proj/sub"));
  for (const char* bad : {"<script", "<iframe", "=\"javascript:", "=\"vbscript:", "=\"data:text"})
    if (html.find(bad) != std::string::npos) std::abort();
  return 0;
}
