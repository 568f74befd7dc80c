/*
 * Checks how a Markdown document is split into front matter and body, and how titles and plain
 * text are drawn from it. ParseFrontMatter comes first, and the title and plain-text tests also
 * feed it documents with a header, which must not leak into the result. The tests work on strings
 * alone and need no files or configuration.
 */
#include <gtest/gtest.h>

#include "index/frontmatter.h"

namespace lm {
namespace {

TEST(ParseFrontMatter, FieldsAndBody) {
  // The byte order mark and the CRLF after the opening dashes must not hide the header. Each line
  // splits at its first colon, which keeps the colons of the url value, and a line without a colon
  // is skipped.
  const std::string doc =
      "\xEF\xBB\xBF---\r\n"
      "Title: 'It's here'\n"
      "summary: \"Short\"\n"
      "description: Long text\n"
      "tags: [api, cli , web]\n"
      "categories: [release]\n"
      "author: Ann\n"
      "no colon line\n"
      "url: https://example.com/a?b=c:d\n"
      "date: 2024-01-01\n"
      "published_at: 2024/05/01\n"
      "demo: https://d.example.com; example.org/x\n"
      "demo_url: https://d.example.com\n"
      "unknown: ignored\n"
      "---\n"
      "# Heading\nbody\n";
  FrontMatter fm = ParseFrontMatter(doc);
  EXPECT_EQ(fm.Title, "It's here");
  EXPECT_EQ(fm.Summary, "Short");
  EXPECT_EQ(fm.Description, "Long text");
  // Only the brackets are removed; the spacing inside the list stays as written.
  EXPECT_EQ(fm.Tags, "api, cli , web");
  EXPECT_EQ(fm.Categories, "release");
  EXPECT_EQ(fm.Author, "Ann");
  EXPECT_EQ(fm.Website, "https://example.com/a?b=c:d");
  // The published_at value replaces the earlier date and keeps its slashes.
  EXPECT_EQ(fm.Date, "2024/05/01");
  EXPECT_EQ(fm.Demos, (std::vector<std::string>{"https://d.example.com", "https://example.org/x"}));
  EXPECT_EQ(fm.Demo, "https://d.example.com\nhttps://example.org/x");
  EXPECT_EQ(fm.Body, "# Heading\nbody\n");
}

// A header needs an opening line of exactly three dashes and ends at the first later line that
// starts with three dashes. If either is missing, the whole text is the body and no field is set.
TEST(ParseFrontMatter, HeaderShapes) {
  struct Case {
    const char* name;
    std::string doc;
    std::string title;
    std::string body;
  } cases[] = {
      {"no front matter", "# T\ntext", "", "# T\ntext"},
      {"closing dashes at the very end", "---\ntitle: A\n---", "A", ""},
      {"text after the closing dashes begins the body", "---\ntitle: A\n---more\nx", "A", "more\nx"},
      {"empty header", "---\n\n---\nbody", "", "body"},
      {"opening line not alone", "--- \ntitle: A\n---\nb", "", "--- \ntitle: A\n---\nb"},
      {"never closed", "---\ntitle: A\nbody", "", "---\ntitle: A\nbody"},
      {"shortest header wins", "---\ntitle: A\n---\nx\n---\ny", "A", "x\n---\ny"},
      {"later key wins", "---\ntitle: A\nTITLE: B\n---\n", "B", ""},
  };
  for (const auto& c : cases) {
    FrontMatter fm = ParseFrontMatter(c.doc);
    EXPECT_EQ(fm.Title, c.title) << c.name;
    EXPECT_EQ(fm.Body, c.body) << c.name;
  }
}

// The front matter title comes first, then the first level-one heading, then the fallback.
TEST(ExtractTitle, Sources) {
  EXPECT_EQ(ExtractTitle("---\ntitle: FM\n---\n# H1\n", "fb"), "FM");
  EXPECT_EQ(ExtractTitle("intro\n#   Spaced Title  \n", "fb"), "Spaced Title");
  EXPECT_EQ(ExtractTitle("## Only level two\n### three", "fb"), "fb");
  // The space after the hash may be a line break, so a bare hash takes the next line as its title.
  EXPECT_EQ(ExtractTitle("#\nNext line\n", "fb"), "Next line");
}

// Fenced code and images vanish with their content, while links and inline code keep their text.
// Each run of white space, the ideographic space U+3000 included, becomes one space.
TEST(StripMarkdown, PlainText) {
  struct Case {
    std::string doc;
    std::string text;
  } cases[] = {
      {"---\ntitle: x\n---\n# Title\n\nSome **bold** and *it* `code`.", "Title Some bold and it code."},
      {"before\n```go\nfunc main() {}\n```\nafter", "before after"},
      {"![alt](a.png) see [the docs](https://e.com)", "see the docs"},
      {"| a | b |", "a b"},
      {"tag #one\n\n\n  spaced\tout", "tag one spaced out"},
      {"全角\u3000空格", "全角 空格"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripMarkdown(c.doc), c.text) << c.doc;
}

// The title is trimmed and compared without regard to case, accented letters included. The blank
// lines around a removed heading go with it. CRLF becomes LF even when no heading is removed, as
// the empty title shows.
TEST(StripLeadingH1IfMatch, Cases) {
  struct Case {
    const char* name;
    std::string body;
    std::string title;
    std::string out;
  } cases[] = {
      {"matching heading removed", "\n# Release 1.0\n\nText", "Release 1.0", "Text"},
      {"case differs", "# RELEASE ÉTÉ\r\nText", " release été ", "Text"},
      {"different heading kept", "# Other\nText", "Release", "# Other\nText"},
      {"indented heading kept", "  # Release\nText", "Release", "  # Release\nText"},
      {"level two kept", "## Release\nText", "Release", "## Release\nText"},
      {"empty title", "# A\r\nB", "", "# A\nB"},
      {"only the first non-blank line", "Text\n# Release", "Release", "Text\n# Release"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripLeadingH1IfMatch(c.body, c.title), c.out) << c.name;
}

}  // namespace
}  // namespace lm
