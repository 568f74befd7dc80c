// libFuzzer entry for the Markdown renderer: never crash, and the HTML
// never carries a script element or a script address in a link or image,
// whatever the body says.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/strings.h"
#include "render/markdown.h"

namespace {

bool ScriptAddress(const std::string& html, const std::string& attr) {
  for (size_t at = html.find(attr); at != std::string::npos; at = html.find(attr, at + 1)) {
    size_t start = at + attr.size(), end = html.find('"', start);
    std::string v = html.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t lead = 0;
    while (lead < v.size() && static_cast<unsigned char>(v[lead]) <= 0x20) ++lead;
    v.erase(0, lead);
    for (const char* bad : {"javascript:", "vbscript:", "data:text"})
      if (lm::StartsWith(v, bad)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::string html = lm::ToLowerASCII(lm::RenderMarkdownBody(body, "/proj/sub"));
  if (html.find("<script") != std::string::npos || html.find("<iframe") != std::string::npos) std::abort();
  if (ScriptAddress(html, " href=\"") || ScriptAddress(html, " src=\"")) std::abort();
  return 0;
}
