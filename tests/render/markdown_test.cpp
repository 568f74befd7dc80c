/*
 * Feeds Markdown text and a base path to RenderMarkdownBody and compares the HTML it returns byte
 * for byte. One table drives one test, so a new rule is covered by adding a row. The rows cover
 * block structure (fences, lists, headings, rules, tables), inline marks, how link addresses are
 * resolved or refused, and escaping. Some rows are about how these meet, such as an image inside a
 * link or a heading that ends a table.
 */
#include <gtest/gtest.h>

#include "render/markdown.h"

namespace lm {
namespace {

struct MarkdownCase {
  const char* name;
  std::string source;
  // Prefix for relative addresses: with /proj/sub, img/a.png becomes /proj/sub/img/a.png. Dot-dot
  // steps stop at the site root, so ../../../etc/passwd from /proj gives /etc/passwd, and an empty
  // base counts as the root. Addresses with an accepted scheme or a leading slash do not use it.
  const char* base;
  // The whole expected output, including the line break after each block; a source that leaves
  // nothing to show expects an empty string.
  std::string html;
};

TEST(RenderMarkdownBody, Cases) {
  // Some results follow from rules that are easy to miss. A link address ends at the first closing
  // parenthesis, so the script-like link leaves one behind as text. A table needs two bars in its
  // header line, so a | b stays a paragraph while | a | can start a table. A fence may close in
  // the middle of a line, and the rest of that line starts a new paragraph. The forged-token row
  // is split into two adjacent literals because \x01 followed directly by 0 would be read as one
  // longer hex escape.
  const MarkdownCase cases[] = {
      {"fence escapes once and keeps the last line break", "```go\nif a < b {}\n```\n", "/p",
       "<pre><code class=\"language-go\">if a &lt; b {}\n</code></pre>\n"},
      {"fence without language", "```\n<a>\n```", "/p", "<pre><code class=\"language-\">&lt;a&gt;\n</code></pre>\n"},
      {"fence closing mid-line", "text\n```sh\nrm x```after", "/p",
       "<p>text</p>\n<pre><code class=\"language-sh\">rm x</code></pre>\n<p>after</p>\n"},
      {"unclosed fence stays text", "```js\nx", "/p", "<p>```js<br>x</p>\n"},
      {"code span escapes once", "use `<b>` tag", "/p", "<p>use <code>&lt;b&gt;</code> tag</p>\n"},
      {"code span is not bolded", "`a*b*c` and *d*", "/p", "<p><code>a*b*c</code> and <em>d</em></p>\n"},
      {"raw html is text", "<script>alert(1)</script>", "/p", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n"},
      {"ampersand and quotes", "a & 'b' \"c\"", "/p", "<p>a &amp; &#39;b&#39; &#34;c&#34;</p>\n"},
      {"script-like link in mixed case", "[x](JaVaScRiPt:alert(1))", "/p", "<p><a href=\"#\">x</a>)</p>\n"},
      {"data and vbscript links", "[a]( data:text/html,x) [b](VBScript:x)", "/p",
       "<p><a href=\"#\">a</a> <a href=\"#\">b</a></p>\n"},
      {"relative image in a subfolder", "![logo](img/a.png)", "/proj/sub",
       "<p><img src=\"/proj/sub/img/a.png\" alt=\"logo\"></p>\n"},
      {"dot-dot never leaves the root", "[up](../../../etc/passwd)", "/proj", "<p><a href=\"/etc/passwd\">up</a></p>\n"},
      {"absolute, rooted and mailto links unchanged",
       "[a](HTTPS://e.com/x) [b](/docs/y) [c](MAILTO:me@e.com)", "/p",
       "<p><a href=\"HTTPS://e.com/x\">a</a> <a href=\"/docs/y\">b</a> <a href=\"MAILTO:me@e.com\">c</a></p>\n"},
      {"empty base path", "[a](b.md#top)", "", "<p><a href=\"/b.md#top\">a</a></p>\n"},
      {"quote in an address is escaped", "[t](a\"b)", "/proj", "<p><a href=\"/proj/a&#34;b\">t</a></p>\n"},
      {"query escaped in href", "[`x`](http://e.com/?a=1&b=2)", "/p",
       "<p><a href=\"http://e.com/?a=1&amp;b=2\"><code>x</code></a></p>\n"},
      {"image inside a link", "[![b](x.svg)](https://e.com)", "/p",
       "<p><a href=\"https://e.com\"><img src=\"/p/x.svg\" alt=\"b\"></a></p>\n"},
      {"bold around a link", "**[x](https://e.com)**", "/p",
       "<p><strong><a href=\"https://e.com\">x</a></strong></p>\n"},
      {"lines join with br, blank line ends paragraph", "line one\nline two\n\nnext", "/p",
       "<p>line one<br>line two</p>\n<p>next</p>\n"},
      {"bullets then numbered", "- a\n* b\n1. c\n22. d", "/p",
       "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<ol>\n<li>c</li>\n<li>d</li>\n</ol>\n"},
      {"indented items are one flat list", "- a\n   - b\n\t- c", "/p", "<ul>\n<li>a</li>\n<li>b</li>\n<li>c</li>\n</ul>\n"},
      {"paragraph after list", "- a\ntext", "/p", "<ul>\n<li>a</li>\n</ul>\n<p>text</p>\n"},
      {"headings and inline", "# One\n## Two *x*\n###### Six", "/p",
       "<h1>One</h1>\n<h2>Two <em>x</em></h2>\n<h6>Six</h6>\n"},
      {"seven hashes is a paragraph", "####### x", "/p", "<p>####### x</p>\n"},
      {"rule closes a paragraph", "a | b\n---", "/p", "<p>a | b</p>\n<hr>\n"},
      {"bold and italic", "**bold** and *it*", "/p", "<p><strong>bold</strong> and <em>it</em></p>\n"},
      {"table with alignments",
       "| a | b | c | d |\n|:--|--:|:-:|---|\n| 1 | 2 | 3 | 4 |", "/p",
       "<div class=\"lm-table-scroll\" tabindex=\"0\">\n<table>\n<thead>\n<tr><th style=\"text-align:left\">a</th><th style=\"text-align:right\">b</th>"
       "<th style=\"text-align:center\">c</th><th>d</th></tr>\n</thead>\n<tbody>\n"
       "<tr><td style=\"text-align:left\">1</td><td style=\"text-align:right\">2</td>"
       "<td style=\"text-align:center\">3</td><td>4</td></tr>\n</tbody>\n</table>\n</div>\n"},
      {"separator cell of only a colon is no table", "| a | b |\n| : | -- |", "/p",
       "<p>| a | b |<br>| : | -- |</p>\n"},
      {"table without body rows", "| a |\n| --- |", "/p",
       "<div class=\"lm-table-scroll\" tabindex=\"0\">\n<table>\n<thead>\n<tr><th>a</th></tr>\n</thead>\n</table>\n</div>\n"},
      {"wider body row widens the header", "| a |\n|---|\n| 1 | 2 |", "/p",
       "<div class=\"lm-table-scroll\" tabindex=\"0\">\n<table>\n<thead>\n<tr><th>a</th><th></th></tr>\n</thead>\n<tbody>\n"
       "<tr><td>1</td><td>2</td></tr>\n</tbody>\n</table>\n</div>\n"},
      {"table ends at a heading row", "a | b | c\n--|--|--\nx | [l](u) | z\n# | h | i", "/p",
       "<div class=\"lm-table-scroll\" tabindex=\"0\">\n<table>\n<thead>\n<tr><th>a</th><th>b</th><th>c</th></tr>\n</thead>\n<tbody>\n"
       "<tr><td>x</td><td><a href=\"/p/u\">l</a></td><td>z</td></tr>\n</tbody>\n</table>\n</div>\n<h1>| h | i</h1>\n"},
      {"single bar never starts a table", "a | b\n--- | ---", "/p", "<p>a | b<br>--- | ---</p>\n"},
      {"author-typed placeholder is dropped", "@@BLOCK7@@", "/p", ""},
      {"forged token bytes are removed", "`c` x\x01" "0\x02y", "/p", "<p><code>c</code> x0y</p>\n"},
      {"CRLF line ends", "a\r\nb\r\n\r\nc", "/p", "<p>a<br>b</p>\n<p>c</p>\n"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the row name tells which one
    // failed.
    EXPECT_EQ(RenderMarkdownBody(c.source, c.base), c.html) << c.name;
  }
}

}  // namespace
}  // namespace lm
