// Contextual escaping: where a value lands decides how it is escaped, and
// what cannot be decided is refused.
#include <gtest/gtest.h>

#include "helpers.h"

namespace lm::tmpl {
namespace {

using testing::Render;

// One row of the table: a template, the data it is rendered with, and either the exact output or a
// part of the error. The strings are plain pointers, so rows must point at literals, which outlive
// the function that builds the table.
struct Case {
  const char* name;
  const char* tmpl;
  Json data;
  // Null in rows that expect an error. A row without err must set it, since comparing a
  // std::string with a null pointer is undefined.
  const char* want;
  // Part of the expected message. When it is set, the output is not compared and appears only in
  // the failure text.
  const char* err = nullptr;
};

// Builds the data object of a row. Starting from Json::object() makes D({}) an empty object, which
// the rows about missing names and the refusals rely on. If a key is given twice, the later value
// wins.
Json D(std::initializer_list<std::pair<const char*, Json>> kv) {
  Json o = Json::object();
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

// Rows are grouped by the place where the value lands. Several render one value in more than one
// place, to show that the place and not the value picks the escaping: "javascript:<x>" becomes "#"
// in an href, escaped text in an element and a quoted string in a script. A missing name also
// depends on its place: nothing in a quoted URL, null in a script, and "" for an unquoted
// attribute, where printing nothing would let title= take the following href=/x as its value.
std::vector<Case> Cases() {
  const char* attack = "</script><script>alert(1)//";
  // Spacing in the expected text matters. Numbers, true and null are printed in a script with a
  // space on both sides, so that they cannot join a neighbouring token, while strings, arrays and
  // objects get none. An empty value in a regular expression gives (?:), because // would start a
  // comment. In a URL, literal text such as /p/ settles that there is no scheme, and a later
  // "javascript:" is then only escaped. Text in just one branch does not settle it, so /a/
  // followed by such a value gives /a/#.
  return {
      // The table of the issue.
      {"javascript URL becomes #", R"~(<a href="{{.U}}">x</a>)~", D({{"U", "javascript:alert(1)"}}), R"~(<a href="#">x</a>)~"},
      {"mixed-case URL with a leading space becomes #", R"~(<a href="{{.U}}">)~", D({{"U", " JaVaScRiPt:alert(1)"}}),
       R"~(<a href="#">)~"},
      {"text is HTML-escaped", "<p>{{.T}}</p>", D({{"T", "<script>alert('x')&\"</script>"}}),
       "<p>&lt;script&gt;alert(&#39;x&#39;)&amp;&#34;&lt;/script&gt;</p>"},
      {"script value stays one string literal", "<script>var x = {{.S}};</script>", D({{"S", attack}}),
       R"~(<script>var x = "\u003c/script\u003e\u003cscript\u003ealert(1)//";</script>)~"},
      {"event attribute value is quoted safely", R"~(<button onclick="f({{.S}})">)~", D({{"S", "\");alert(1)//"}}),
       R"~(<button onclick="f(&#34;\&#34;);alert(1)//&#34;)">)~"},
      {"unsafe CSS value is dropped", R"~(<p style="color: {{.C}}">)~", D({{"C", "red;background:url(javascript:x)"}}),
       R"~(<p style="color: ">)~"},
      {"trusted HTML is inserted once", "<div>{{.H}}</div>", D({{"H", TrustedHTML("<b>a &amp; b</b>")}}),
       "<div><b>a &amp; b</b></div>"},

      // URLs.
      {"safe URL keeps its text", R"~(<a href="{{.U}}">)~", D({{"U", "https://x.org/?a=1&b=\"2\""}}),
       R"~(<a href="https://x.org/?a=1&amp;b=&#34;2&#34;">)~"},
      {"mailto and relative URLs pass", R"~(<a href="{{.A}}"><a href="{{.B}}"><a href="{{.C}}">)~",
       D({{"A", "mailto:a@b.c"}, {"B", "/p/x?y=1#z"}, {"C", "page:2"}}),
       R"~(<a href="mailto:a@b.c"><a href="/p/x?y=1#z"><a href="#">)~"},
      {"data URL becomes #", R"~(<img src="{{.U}}">)~", D({{"U", "data:text/html,<script>alert(1)</script>"}}),
       R"~(<img src="#">)~"},
      {"tab inside the scheme is seen through", R"~(<a href="{{.U}}">)~", D({{"U", "java\tscript:alert(1)"}}),
       R"~(<a href="#">)~"},
      {"value after the scheme is only escaped", R"~(<a href="/p/{{.U}}">)~", D({{"U", "javascript:x\"y"}}),
       R"~(<a href="/p/javascript:x&#34;y">)~"},
      {"second value before the scheme is checked too", R"~(<a href="{{.A}}{{.B}}">)~",
       D({{"A", "java"}, {"B", "script:alert(1)"}}), R"~(<a href="java#">)~"},
      {"colon after a leading value is refused", R"~(<a href="{{.A}}:x">)~", D({}), nullptr, "scheme undecidable"},
      {"colon written as an entity is refused too", R"~(<a href="{{.A}}&#58;x">)~", D({}), nullptr, "scheme undecidable"},
      {"trusted URL skips the check", R"~(<a href="{{.U}}">)~", D({{"U", TrustedURL("javascript:void(0)")}}),
       R"~(<a href="javascript:void(0)">)~"},
      {"unquoted URL attribute", "<a href={{.U}}>x</a>", D({{"U", "/a b"}}), "<a href=/a&#32;b>x</a>"},
      {"unquoted javascript URL", "<a href={{.U}}>", D({{"U", "javascript:x"}}), "<a href=#>"},
      {"srcset candidates are checked", R"~(<img srcset="{{.S}}"><img srcset="{{.T}}">)~",
       D({{"S", "a.jpg 1x, javascript:x 2x"}, {"T", "a.jpg 1x, https://c/b.jpg 2x"}}),
       R"~(<img srcset="#"><img srcset="a.jpg 1x, https://c/b.jpg 2x">)~"},
      {"srcset with literal descriptors", R"~(<img srcset="{{.A}} 1x, {{.B}} 2x">)~",
       D({{"A", "/a.png"}, {"B", "javascript:x"}}), R"~(<img srcset="/a.png 1x, # 2x">)~"},
      {"data- attribute naming a URL", R"~(<div data-img-url="{{.U}}" data-src="{{.U}}" data-x="{{.U}}">)~",
       D({{"U", "javascript:x"}}), R"~(<div data-img-url="#" data-src="#" data-x="javascript:x">)~"},
      {"missing URL is empty", R"~(<a href="{{.Nope}}">)~", D({}), R"~(<a href="">)~"},

      // Attributes.
      {"double-quoted attribute", R"~(<input value="{{.V}}">)~", D({{"V", "\"><script>&'"}}),
       R"~(<input value="&#34;&gt;&lt;script&gt;&amp;&#39;">)~"},
      {"single-quoted attribute", "<input value='{{.V}}'>", D({{"V", "'x'"}}), "<input value='&#39;x&#39;'>"},
      {"unquoted attribute", "<input value={{.V}}>", D({{"V", "a b=c`d"}}), "<input value=a&#32;b&#61;c&#96;d>"},
      {"empty unquoted value keeps the next attribute", "<a title={{.T}} href=/x>", D({}), R"~(<a title="" href=/x>)~"},
      {"trusted HTML in an attribute loses its tags", R"~(<a title="{{.H}}">)~",
       D({{"H", TrustedHTML("<b>a &amp; \"b\"</b>")}}), R"~(<a title="a &amp; &#34;b&#34;">)~"},
      {"srcdoc escapes for the inner document", R"~(<iframe srcdoc="{{.H}}"></iframe>)~", D({{"H", "<script>"}}),
       R"~(<iframe srcdoc="&amp;lt;script&amp;gt;"></iframe>)~"},
      {"conditional attribute inside a tag", R"~(<option value="x"{{if .Sel}} selected{{end}}>)~", D({{"Sel", true}}),
       R"~(<option value="x" selected>)~"},
      {"conditional attribute right after the tag name", R"~(<option{{if .Sel}} selected{{end}}>)~",
       D({{"Sel", true}}), "<option selected>"},
      {"tag name split by a branch", "<scr{{if .X}}{{end}}ipt>{{.Y}}", D({}), nullptr, "splits a tag name"},
      {"value where an attribute name is expected", "<div {{.A}}>", D({{"A", "onclick=x"}}), nullptr,
       "attribute name is expected"},
      {"value inside an attribute name", "<div cl{{.A}}>", D({}), nullptr, "cannot be printed"},
      {"control action splitting an attribute name", R"~(<a {{if .X}}o{{end}}nclick="{{.Y}}">)~", D({}), nullptr,
       "splits an attribute name"},
      {"attribute named in one branch only", R"~(<a {{if .X}}href{{end}}="{{.Y}}">)~", D({}), nullptr,
       "end in different contexts"},
      {"value as a tag name", "<{{.A}}>", D({{"A", "script"}}), nullptr, "cannot stand here"},

      // RCDATA and raw text.
      {"title", "<title>{{.T}}</title>", D({{"T", "</title><script>"}}), "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"trusted HTML in a title cannot close it", "<title>{{.T}}</title>", D({{"T", TrustedHTML("a&amp;b</title>")}}),
       "<title>a&amp;b&lt;/title&gt;</title>"},
      {"textarea", "<textarea>{{.T}}</textarea><p>{{.T}}</p>", D({{"T", "</textarea>"}}),
       "<textarea>&lt;/textarea&gt;</textarea><p>&lt;/textarea&gt;</p>"},
      {"script of a non-JS type is text", R"~(<script type="text/template">{{.X}}</script>)~", D({{"X", "<b>'"}}),
       R"~(<script type="text/template">&lt;b&gt;&#39;</script>)~"},
      {"script type from an action is refused", R"~(<script type="{{.T}}"></script>)~", D({}), nullptr,
       "cannot stand here"},

      // JavaScript.
      {"JS values", "<script>f({{.N}},{{.B}},{{.Nope}},{{.O}},{{.L}});</script>",
       D({{"N", 5}, {"B", true}, {"O", Json::parse(R"~({"b":"<",  "a":[1.5]})~")}, {"L", Json::array({"x"})}}),
       R"~(<script>f( 5 , true , null ,{"a":[1.5],"b":"\u003c"},["x"]);</script>)~"},
      {"line and paragraph separators", "<script>var s = {{.S}};</script>", D({{"S", "a\u2028b\u2029"}}),
       R"~(<script>var s = "a\u2028b\u2029";</script>)~"},
      {"trusted JS is inserted as it is", "<script>{{.J}}</script>", D({{"J", TrustedJS("init({a:1});")}}),
       "<script>init({a:1});</script>"},
      {"JSON-LD with trusted JS", R"~(<script type="application/ld+json">{{.LD}}</script>)~",
       D({{"LD", TrustedJS(R"~({"@type":"Article"})~")}}), R"~(<script type="application/ld+json">{"@type":"Article"}</script>)~"},
      {"JSON-LD with a value", R"~(<script type="application/ld+json">{"name": {{.N}}}</script>)~", D({{"N", attack}}),
       R"~(<script type="application/ld+json">{"name": "\u003c/script\u003e\u003cscript\u003ealert(1)//"}</script>)~"},
      {"inside a JS string", R"~(<script>var s = "{{.S}}";</script>)~", D({{"S", "\"</script>\\"}}),
       R"~(<script>var s = "\u0022\u003c\/script\u003e\\";</script>)~"},
      {"inside a single-quoted string in an attribute", R"~(<a onclick="f('{{.S}}')">)~", D({{"S", "');alert(1)//"}}),
       R"~(<a onclick="f('\u0027);alert(1)\/\/')">)~"},
      {"entity-encoded quotes in an attribute open a string", R"~(<a onclick="f(&quot;{{.S}}&quot;)">)~",
       D({{"S", "x\"y"}}), R"~(<a onclick="f(&quot;x\u0022y&quot;)">)~"},
      {"inside a template literal", "<script>var t = `a{{.S}}`;</script>", D({{"S", "${alert(1)}`"}}),
       "<script>var t = `a\\u0024{alert(1)}\\u0060`;</script>"},
      {"inside a template-literal substitution", "<script>var t = `a${ {{.N}} }b{{.S}}`;</script>",
       D({{"N", "x"}, {"S", "`"}}), "<script>var t = `a${ \"x\" }b\\u0060`;</script>"},
      {"inside a regular expression", "<script>var r = /{{.R}}/; var e = /{{.E}}/;</script>",
       D({{"R", "a.b/c"}, {"E", ""}}), R"~(<script>var r = /a\.b\/c/; var e = /(?:)/;</script>)~"},
      {"division after a value", "<script>var x = {{.A}} / {{.B}};</script>", D({{"A", 1}, {"B", 2}}),
       "<script>var x =  1  /  2 ;</script>"},
      {"unquoted event attribute", "<button onclick=f({{.S}})>", D({{"S", "a b"}}),
       "<button onclick=f(&#34;a&#32;b&#34;)>"},
      {"JS line comment", "<script>// {{.X}}\n</script>", D({}), nullptr, "inside a comment"},
      {"JS block comment", "<script>/* {{.X}} */</script>", D({}), nullptr, "inside a comment"},
      {"ambiguous slash", "<script>{{if .X}}a{{else}}({{end}}/x/</script>", D({}), nullptr, "division or a regular"},

      // CSS.
      {"safe CSS values pass", R"~(<p style="color: {{.C}}; width: {{.W}}">)~", D({{"C", "#fff"}, {"W", "50%"}}),
       R"~(<p style="color: #fff; width: 50%">)~"},
      {"trusted CSS", R"~(<p style="{{.C}}">)~", D({{"C", TrustedCSS("background:url(\"a.png\")")}}),
       R"~(<p style="background:url(&#34;a.png&#34;)">)~"},
      {"style element", "<style>p { color: {{.C}} } a { color: {{.D}} }</style>",
       D({{"C", "red"}, {"D", "red}</style><script>"}}), "<style>p { color: red } a { color:  }</style>"},

      // Comments, branches, loops.
      {"HTML comment", "<!-- {{.X}} -->", D({}), nullptr, "inside a comment"},
      {"branches ending in different contexts", R"~(<a {{if .X}}href="{{else}}title="{{end}}x">)~", D({}), nullptr,
       "end in different contexts"},
      {"branches in one context", R"~(<a href="{{if .X}}/a{{else}}{{.U}}{{end}}">)~",
       D({{"U", "javascript:x"}}), R"~(<a href="#">)~"},
      {"unsettled branch makes later values checked", R"~(<a href="{{if .X}}/a/{{end}}{{.U}}">)~",
       D({{"X", true}, {"U", "javascript:x"}}), R"~(<a href="/a/#">)~"},
      {"range body must keep its context", R"~({{range .L}}<a href="{{.}}{{end}}">)~", D({}), nullptr,
       "end in different contexts"},
      {"range over attributes", R"~(<p>{{range .L}}<a href="{{.}}">x</a>{{end}}</p>)~",
       D({{"L", Json::array({"/a", "javascript:b"})}}), R"~(<p><a href="/a">x</a><a href="#">x</a></p>)~"},

      // Templates inherit the caller's context.
      {"one template called from two contexts",
       R"~({{define "u"}}{{.}}{{end}}<a href="{{template "u" .U}}">{{template "u" .U}}</a><script>var u = {{template "u" .U}};</script>)~",
       D({{"U", "javascript:<x>"}}), R"~(<a href="#">javascript:&lt;x&gt;</a><script>var u = "javascript:\u003cx\u003e";</script>)~"},
      {"template that opens an attribute", R"~({{define "open"}}<a href="{{end}}{{template "open"}}{{.U}}">)~",
       D({{"U", "javascript:x"}}), R"~(<a href="#">)~"},
      {"template whose output changes the caller's context",
       R"~({{define "s"}}<script>{{end}}{{template "s"}}var a = {{.A}};</script>)~", D({{"A", "<"}}),
       R"~(<script>var a = "\u003c";</script>)~"},
  };
}

// Renders each row and checks it in one of two ways. The checks are EXPECT rather than ASSERT, so
// one failing row does not hide those after it, and the trace names the row.
TEST(TmplEscape, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto r = Render(c.tmpl, c.data);
    if (c.err) {
      // An empty error fails here too, since the expected part is not found in it.
      EXPECT_NE(r.err.find(c.err), std::string::npos) << "error: " << r.err << "\noutput: " << r.out;
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, c.want);
    }
  }
}

// Long values are scanned many bytes at a time: each byte that is escaped,
// and bytes close to them, at every place of a value of some length, in
// element text and in an attribute.
TEST(TmplEscape, EveryPlaceInALongValue) {
  // The same replacement is expected in element text and in the attribute, so quotes are escaped
  // in text as well. A zero byte is not dropped but becomes U+FFFD, three bytes in UTF-8.
  const std::pair<char, const char*> escaped[] = {
      {'&', "&amp;"}, {'\'', "&#39;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}, {'\0', "\xEF\xBF\xBD"}};
  // One bit off an escaped byte, and the escaped bytes with the high bit set
  // (inside a character of two bytes).
  const char* kept[] = {"%", "$", "#", "!", "=", "?", ";", ":", ".", "\x01", "\x7F", "\xC2\xA6", "\xC2\xBC", "\xC2\xA2"};
  struct Place {
    const char* tmpl;
    // The literal output before and after the value.
    std::string open, close;
  };
  const Place places[] = {{"<p>{{.V}}</p>", "<p>", "</p>"}, {R"(<p title="{{.V}}">)", "<p title=\"", "\">"}};
  for (const auto& [tmpl, open, close] : places) {
    // The lengths lie around multiples of 16: one below, exact and one above, then 2 * 16 + 1 and
    // 4 * 16 + 6. Values thus end before, on and after such a boundary. Together they give 152
    // places for each template.
    for (size_t len : {1, 15, 16, 17, 33, 70}) {
      for (size_t at = 0; at < len; at++) {
        for (const auto& [c, entity] : escaped) {
          std::string v(len, 'x');
          v[at] = c;
          // The distance between the two changes with at: for length 16, at 5 puts the second at
          // 15 and at 6 puts it at 12. As at / 2 is at most half of len - 1, the index cannot drop
          // below zero. Both may fall on one place, as with length 1.
          v[len - 1 - (at % 5 == 0 ? 0 : at / 2)] = c;  // a second one in the same value
          std::string want;
          // Built from the finished value, so it is right whether c occurs once or twice. The
          // filler x is not an escaped byte and passes through.
          for (char b : v) want += b == c ? std::string(entity) : std::string(1, b);
          auto r = Render(tmpl, Json{{"V", v}});
          // ASSERT ends the test at the first mismatch, since one mistake could otherwise be
          // reported for thousands of renderings.
          ASSERT_EQ(r.err, "");
          // The byte is printed as a number because a zero byte would not be readable in the
          // message.
          ASSERT_EQ(r.out, open + want + close) << tmpl << " length " << len << " at " << at << " byte " << int(c);
        }
        // For example "%" is 0x25, one bit off the apostrophe 0x27, and 0xA6 is "&" (0x26) with
        // the high bit set. A scan that ignored a bit would escape these by mistake or break the
        // two-byte character.
        for (const char* k : kept) {
          std::string v(len, 'y');
          // One filler byte gives way to the whole of k, so a two-byte character makes the value
          // len + 1 bytes long and shifts what follows by one.
          v.replace(at, 1, k);
          auto r = Render(tmpl, Json{{"V", v}});
          ASSERT_EQ(r.out, open + v + close) << tmpl << " length " << len << " at " << at << " kept " << k;
        }
      }
    }
  }
}

// "open" stops inside an href value. That is allowed when a caller finishes the attribute, as
// page.html does, so parsing succeeds and the page renders. Run on its own, the template would
// leave an unfinished tag, and this is refused only when it is executed.
TEST(TmplEscape, DefineEndingOutsideTextCannotBeExecutedDirectly) {
  std::shared_ptr<const Set> set;
  ASSERT_FALSE(Set::Parse({{"page.html", R"~({{define "open"}}<a href="{{end}}{{template "open"}}/x">)~", ""}}, {}, &set));
  std::string out;
  EXPECT_FALSE(set->Execute("page.html", Json::object(), nullptr, out));
  EXPECT_EQ(out, R"~(<a href="/x">)~");
  Error err = set->Execute("open", Json::object(), nullptr, out);
  // Stops here when no error came back, before its message is read.
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("ends in a non-text context"), std::string::npos) << err.message();
}

// A refusal that depends only on the template is reported by Set::Parse, before there is data. The
// third field of the entry supplies the path in the message, not the name "page.html".
TEST(TmplEscape, RefusalInAFileFailsTheParseWithItsPosition) {
  std::shared_ptr<const Set> set;
  Error err = Set::Parse({{"page.html", "<p>\n<div {{.A}}></div>", "theme/page.html"}}, {}, &set);
  ASSERT_TRUE(err);
  // rfind from position 0 matches only at the start, so this is a prefix check. Line and column
  // count from 1: in the second line the braces are columns 6 and 7, and the reported column 8 is
  // the dot of .A.
  EXPECT_EQ(err.message().rfind("theme/page.html:2:8: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace lm::tmpl
