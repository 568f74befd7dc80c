/*
 * Copies text into a string with the five HTML-special characters replaced by references; one
 * function appends to a caller's buffer, the other wraps it to return a fresh string.
 */
#include "core/html.h"

namespace lm {

void HTMLEscapeTo(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '\'': out.append("&#39;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      default: out.push_back(c);
    }
  }
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  HTMLEscapeTo(out, s);
  return out;
}

}  // namespace lm
