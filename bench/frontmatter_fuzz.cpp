// libFuzzer entry for the front-matter parser and the title and plain-text
// helpers of a document: never crash.
#include <cstdint>
#include <string>

#include "index/frontmatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  lm::FrontMatter fm = lm::ParseFrontMatter(text);
  std::string title = lm::ExtractTitle(fm, "fallback");
  (void)lm::ExtractTitle(text, "fallback");
  (void)lm::StripLeadingH1IfMatch(fm.Body, title);
  (void)lm::StripMarkdown(text);
  (void)lm::StripMarkdownBody(fm.Body);
  return 0;
}
