/*
 * Feeds markup snippets to SanitizePublicPageHTML and compares the whole returned string with the
 * expected one. Because the match is exact, the rows pin the serialized form (attribute quotes,
 * entities, closing tags) as well as what is removed. A change to either shows up as a failure of
 * the row it touches.
 */
#include <gtest/gtest.h>

#include "core/html_sanitize.h"

namespace lm {
namespace {

// An element meets one of three fates in these rows: dropped with its content (script, style,
// iframe, svg), unwrapped so that its children stay (form, custom-box), or kept with its
// attributes filtered. A refused URL leaves its attribute in place with "#" as the value, while
// event handlers and a style that loads a URL vanish.
TEST(SanitizePublicPageHTML, AllowListCleaning) {
  struct Case {
    const char* name;
    const char* in;
    // The last row follows from HTML parsing: outside SVG and MathML a CDATA opener starts a
    // comment that ends at the first ">". So "<![CDATA[<p>" is dropped, "y" stays, the stray
    // "</p>" yields an empty paragraph and "]]>c" is text.
    const char* want;
  } cases[] = {
      {"blank", "  \n ", ""},
      {"plain markup kept", "<p>Hello <strong>world</strong> &amp; <a href=\"/help\">help</a></p>",
       "<p>Hello <strong>world</strong> &amp; <a href=\"/help\">help</a></p>"},
      {"inline script removed", "<p>a</p><script>alert(1)</script><p>b</p>", "<p>a</p><p>b</p>"},
      {"javascript href becomes #", "<a href=\"javascript:alert(1)\">x</a>", "<a href=\"#\">x</a>"},
      {"unquoted javascript href", "<a href=javascript:alert(1)>x</a>", "<a href=\"#\">x</a>"},
      {"entity-encoded scheme", "<a href=\"&#106;avascript&colon;alert(1)\">x</a>", "<a href=\"#\">x</a>"},
      {"tab inside scheme", "<a href=\"java\tscript:alert(1)\">x</a>", "<a href=\"#\">x</a>"},
      {"data html href", "<a href='data:text/html;base64,AAAA'>x</a>", "<a href=\"#\">x</a>"},
      {"slash-separated attributes", "<img/src=\"x\"/onerror=alert(1)>", "<img src=\"x\">"},
      {"unquoted value swallows the slash", "<img/src=x/onerror=alert(1)>", "<img src=\"x/onerror=alert(1)\">"},
      {"event attributes dropped", "<p onclick=\"x()\" class=\"lead\" onmouseover=y>t</p>", "<p class=\"lead\">t</p>"},
      {"style element removed", "<style>body{display:none}</style><p>t</p>", "<p>t</p>"},
      {"iframe and object removed", "<iframe src=\"https://x.example\">f</iframe><object data=\"x\">o</object>ok", "ok"},
      {"svg removed with content", "<svg onload=alert(1)><circle r=\"4\"/></svg>t", "t"},
      {"form unwrapped, controls dropped", "<form action=\"/x\"><input name=\"a\">label</form>", "label"},
      {"unknown element unwrapped", "<custom-box>inner <b>bold</b></custom-box>", "inner <b>bold</b>"},
      {"comments dropped", "a<!-- secret -->b", "ab"},
      {"meta and base removed", "<meta http-equiv=\"refresh\" content=\"0;url=x\"><base href=\"//x\">t", "t"},
      {"safe schemes kept", "<a href=\"mailto:a@b.example\">m</a><a href=\"https://x.example/?a=1&amp;b=2\">w</a>",
       "<a href=\"mailto:a@b.example\">m</a><a href=\"https://x.example/?a=1&amp;b=2\">w</a>"},
      {"image data url kept", "<img src=\"data:image/png;base64,AAAA\" alt=\"i\">",
       "<img src=\"data:image/png;base64,AAAA\" alt=\"i\">"},
      {"svg data url refused", "<img src=\"data:image/svg+xml,<svg onload=alert(1)>\">", "<img src=\"#\">"},
      {"style attribute loading urls dropped", "<p style=\"background:url(javascript:x)\">t</p><p style=\"color:red\">u</p>",
       "<p>t</p><p style=\"color:red\">u</p>"},
      {"blank target gets noopener", "<a href=\"/x\" target=\"_blank\">x</a>",
       "<a href=\"/x\" target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
      {"unclosed tags closed", "<p>one<p>two", "<p>one</p><p>two</p>"},
      {"section ids kept", "<section id=\"data-rights\"><h2>T</h2></section>", "<section id=\"data-rights\"><h2>T</h2></section>"},
      // The parser itself used to abort on this one.
      {"cdata in math in a table", "<table><math><mi><![CDATA[x]]>>", "<table></table>"},
      {"cdata outside foreign content is a comment", "a<![CDATA[x]]>b<![CDATA[<p>y</p>]]>c", "aby<p></p>]]&gt;c"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(SanitizePublicPageHTML(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace lm
