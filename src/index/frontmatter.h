// Front matter: the "key: value" header between two "---" lines at the top
// of a Markdown document, and the text helpers built on it (title, plain
// text, body without a repeated title heading).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lm {

struct FrontMatter {
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string Summary;      // "summary"
  std::string Tags;         // "tags", "[", "]" and blanks trimmed from both ends
  std::string Categories;   // "category" / "categories", trimmed like Tags
  std::string Author;       // "author"
  std::string Date;         // "date" / "published" / "published_at", as written
  std::string Website;      // "url" / "website" / "home_url" / "homepage", as written
  std::string Demo;         // Demos in stored form, one link a line
  std::vector<std::string> Demos;  // "demo" / "demos" / "demo_url" / "demo_link", merged
  std::string Body;         // text after the header; the whole text without one
};

// Never fails; a document without a header gives empty fields and the
// whole text (byte-order mark removed) as Body.
FrontMatter ParseFrontMatter(std::string_view text);

// The front matter's title, else the first level-1 heading, else fallback.
std::string ExtractTitle(std::string_view text, std::string_view fallback);
std::string ExtractTitle(const FrontMatter& fm, std::string_view fallback);

// Plain text of the body: code blocks and images dropped, links, spans and
// headings reduced to their text, words joined by single blanks.
std::string StripMarkdown(std::string_view text);
std::string StripMarkdownBody(std::string_view body);

// The body with CR LF as LF and, when the first non-blank line is a level-1
// heading equal to the title (ignoring case), that line removed.
std::string StripLeadingH1IfMatch(std::string_view body, std::string_view title);

}  // namespace lm
