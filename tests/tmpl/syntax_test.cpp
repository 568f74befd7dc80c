// Template syntax and built-in functions: a table of template, data and the
// output (or the error) they give.
#include <gtest/gtest.h>

#include "helpers.h"

namespace lm::tmpl {
namespace {

using testing::Render;

// Drives the engine through a table in which each row is a template, its JSON data and either the
// exact output or a fragment of the error. One loop parses the data, renders the row through
// Render and picks the check by whether an error fragment is given. Two further tests cover what
// the table leaves open: that output written before an execution error is kept, and the exact
// file, line and column in a message. New syntax or a new built-in normally needs just another
// row.
struct Case {
  const char* name;
  const char* tmpl;
  // JSON text, parsed anew for each row, so it has to be valid even where the template uses no
  // data; such rows pass "{}".
  const char* data;
  // A success row must set this, because it is compared as a string; error rows put nullptr here
  // to reach the next field.
  const char* want;     // expected output when err is null
  // The default makes a row with four values a success row.
  const char* err = nullptr;  // expected fragment of the error
};

// Shared by many rows, so changing a value here shifts several expected outputs. Obj lists its
// keys out of order on purpose of the range and %v rows, which expect a, b, c. Big is the largest
// unsigned 64-bit integer, beyond the signed range, so printing, eq and lt must handle it without
// wrapping to a negative number. Nope is deliberately absent: rows use it to show that a missing
// member is empty rather than an error.
const char* kData = R"({
  "Name": "Ada", "Zero": 0, "Empty": "", "Yes": true, "No": false, "N": 3, "F": 2.5, "Neg": -7,
  "List": ["a", "b", "c"], "None": [], "Obj": {"b": 2, "a": 1, "c": 3}, "Nested": {"Inner": {"X": "deep"}},
  "Items": [{"T": "one", "On": true}, {"T": "two", "On": false}, {"T": "three", "On": true}],
  "NullV": null, "Big": 18446744073709551615
})";

// Outputs are final text, after escaping. The js row first turns the quote into \' and then has
// that quote escaped for HTML, giving \&#39;. Some rows fix finer rules: print puts a space
// between two operands only when neither is a string, so 1 2 "a" 3 "b" "c" gives 1 2a3bc; and
// returns its first falsy operand, so and 1 0 2 gives 0; a character literal prints as its code,
// 97 for 'a'. The short-circuit row would fail with an index error if and evaluated its second
// operand.
const Case kCases[] = {
    {"plain text", "hello", "{}", "hello"},
    {"field", "{{.Name}}", kData, "Ada"},
    {"nested field", "{{.Nested.Inner.X}}", kData, "deep"},
    {"missing member is empty", "[{{.Nope}}][{{.Nope.Deeper}}]", kData, "[][]"},
    {"null prints nothing", "[{{.NullV}}]", kData, "[]"},
    {"numbers", "{{.N}} {{.F}} {{.Neg}} {{.Big}}", kData, "3 2.5 -7 18446744073709551615"},
    {"booleans", "{{.Yes}} {{.No}}", kData, "true false"},
    {"literals", "{{\"s\"}} {{`raw\\n`}} {{42}} {{-1.5}} {{0x1F}} {{1e3}} {{true}} {{'a'}}", "{}",
     "s raw\\n 42 -1.5 31 1000 true 97"},
    {"string escapes", "{{\"a\\tb\\u00e9\\x41\"}}", "{}", "a\tb\xC3\xA9" "A"},
    {"root variable", "{{with .Nested}}{{$.Name}}{{end}}", kData, "Ada"},
    {"comment", "a{{/* note */}}b", "{}", "ab"},
    {"trim markers", "a  {{- .Name -}}  b", kData, "aAdab"},
    {"trimmed comment", "a \n {{- /* c */ -}} \n b", "{}", "ab"},
    {"if true", "{{if .Yes}}y{{end}}", kData, "y"},
    {"if else", "{{if .No}}y{{else}}n{{end}}", kData, "n"},
    {"else if", "{{if .No}}1{{else if .Zero}}2{{else if .N}}3{{else}}4{{end}}", kData, "3"},
    {"falsy values", "{{if .Zero}}x{{end}}{{if .Empty}}x{{end}}{{if .None}}x{{end}}{{if .NullV}}x{{end}}{{if .Nope}}x{{end}}",
     kData, ""},
    {"empty object is false", "{{if .E}}x{{else}}empty{{end}}", R"({"E":{}})", "empty"},
    {"with", "{{with .Nested.Inner}}{{.X}}{{end}}", kData, "deep"},
    {"with else", "{{with .Nope}}x{{else}}none{{end}}", kData, "none"},
    {"else with", "{{with .Nope}}x{{else with .Name}}{{.}}{{end}}", kData, "Ada"},
    {"range array", "{{range .List}}[{{.}}]{{end}}", kData, "[a][b][c]"},
    {"range index and value", "{{range $i, $v := .List}}{{$i}}={{$v}};{{end}}", kData, "0=a;1=b;2=c;"},
    {"range one variable is the element", "{{range $v := .List}}{{$v}}{{end}}", kData, "abc"},
    {"range object in key order", "{{range $k, $v := .Obj}}{{$k}}{{$v}} {{end}}", kData, "a1 b2 c3 "},
    {"range else", "{{range .None}}x{{else}}empty{{end}}", kData, "empty"},
    {"range over missing", "{{range .Nope}}x{{else}}empty{{end}}", kData, "empty"},
    {"range over integer", "{{range $i := 3}}{{$i}}{{end}}", "{}", "012"},
    {"break and continue", "{{range .List}}{{if eq . \"b\"}}{{continue}}{{end}}{{if eq . \"c\"}}{{break}}{{end}}{{.}}{{end}}",
     kData, "a"},
    {"range fields of items", "{{range .Items}}{{if .On}}{{.T}} {{end}}{{end}}", kData, "one three "},
    {"fields of items whose members differ in order",
     "{{range .M}}{{.T}}{{.On}};{{end}}", R"({"M":[{"T":"a","On":1},{"On":2,"T":"b"},{"On":3},{"X":0,"T":"d","On":4}]})",
     "a1;b2;3;d4;"},
    {"variables", "{{$x := .Name}}{{$x}}{{$x = \"B\"}}{{$x}}", kData, "AdaB"},
    {"variable scope ends with its block", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "{}", "21"},
    {"assignment reaches outer variable", "{{$x := 1}}{{range .List}}{{$x = .}}{{end}}{{$x}}", kData, "c"},
    {"variable field", "{{$n := .Nested}}{{$n.Inner.X}}", kData, "deep"},
    {"pipeline", "{{.Name | printf \"%s!\" | printf \"<%s>\"}}", kData, "&lt;Ada!&gt;"},
    {"parenthesised", "{{printf \"%d-%d\" (len .List) (len (slice .List 1))}}", kData, "3-2"},
    {"field of parenthesised", "{{(index .Items 1).T}}", kData, "two"},
    {"and or", "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"x\"}} {{or 0 false}}", "{}", "0 2 x false"},
    {"and short-circuits", "{{and .No (index .List 99)}}", kData, "false"},
    {"not", "{{not .Yes}} {{not .Empty}}", kData, "false true"},
    {"eq with several operands", "{{eq .N 1 2 3}} {{eq .Name \"Bob\" \"Eve\"}}", kData, "true false"},
    {"eq across number kinds", "{{eq 3 3.0}} {{eq .Big 18446744073709551615}} {{eq .Nope nil}} {{eq .Nope \"x\"}}", kData,
     "true true true false"},
    {"ne lt le gt ge", "{{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2}} {{lt -1 .Big}}", kData,
     "true true true true false true"},
    {"len", "{{len .List}} {{len .Obj}} {{len .Name}} {{len .Nope}}", kData, "3 3 3 0"},
    {"index", "{{index .List 2}} {{index .Obj \"b\"}} {{index .Items 0 \"T\"}} [{{index .Obj \"zz\"}}]", kData,
     "c 2 one []"},
    {"slice", "{{slice .Name 1}} {{slice .Name 0 2}} {{slice .List 1 2}}", kData, "da Ad [b]"},
    {"print", "{{print 1 2 \"a\" 3 \"b\" \"c\"}}", "{}", "1 2a3bc"},
    {"println", "{{println 1 \"a\"}}", "{}", "1 a\n"},
    {"printf verbs", "{{printf \"%s|%d|%v|%q|%f|%.2f|%5d|%-4s|%05d|%x|%t|%%\" \"a\" 7 .List \"q\\\"\" 1.5 3.14159 42 \"ab\" 42 255 true}}",
     kData, "a|7|[a b c]|&#34;q\\&#34;&#34;|1.500000|3.14|   42|ab  |00042|ff|true|%"},
    {"printf integers", "{{printf \"%d|%d|%d|%d|%+d|% d|%-d|%#d\" 0 -42 .Big .Min 5 5 -5 5}}",
     R"({"Big": 18446744073709551615, "Min": -9223372036854775808})",
     "0|-42|18446744073709551615|-9223372036854775808|+5| 5|-5|5"},
    {"printf width in runes", "{{printf \"%4s|\" \"\xC3\xA9\"}}", "{}", "   \xC3\xA9|"},
    {"printf precision truncates", "{{printf \"%.2s\" \"abc\"}}", "{}", "ab"},
    {"printf missing and extra", "{{printf \"%d %d\" 1}} {{printf \"%d\" 1 2}}", "{}",
     "1 %!d(MISSING) 1%!(EXTRA int=2)"},
    {"printf object", "{{printf \"%v\" .Obj}}", kData, "map[a:1 b:2 c:3]"},
    {"urlquery", "{{urlquery \"a b&c=d/é\"}}", "{}", "a+b%26c%3Dd%2F%C3%A9"},
    {"html is not escaped twice", "{{html \"<b>\"}} {{\"<b>\" | html}}", "{}", "&lt;b&gt; &lt;b&gt;"},
    {"js", "{{js \"it's <x>\"}}", "{}", "it\\&#39;s \\u003Cx\\u003E"},
    {"define and template", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .Name}}{{template \"x\"}}", kData,
     "[Ada][]"},
    {"block default", "{{block \"b\" .}}<b>{{.Name}}</b>{{end}}", kData, "<b>Ada</b>"},
    {"template sees its own variables", "{{define \"v\"}}{{$}}{{end}}{{$x := 1}}{{template \"v\" \"arg\"}}", "{}",
     "arg"},
    {"recursive template", "{{define \"tree\"}}({{.N}}{{range .C}}{{template \"tree\" .}}{{end}}){{end}}{{template \"tree\" .}}",
     R"({"N":1,"C":[{"N":2,"C":[{"N":3}]},{"N":4}]})", "(1(2(3))(4))"},

    // Errors.
    {"unknown function", "{{nope 1}}", "{}", nullptr, "function \"nope\" not defined"},
    {"undefined variable", "{{$x}}", "{}", nullptr, "undefined variable \"$x\""},
    {"assignment to undeclared", "{{$x = 1}}", "{}", nullptr, "undefined variable \"$x\""},
    {"unclosed action", "a {{.Name", "{}", nullptr, "unclosed action"},
    {"missing end", "{{if .X}}a", "{}", nullptr, "has no {{end}}"},
    {"stray end", "a{{end}}", "{}", nullptr, "unexpected {{end}}"},
    {"stray else", "{{else}}", "{}", nullptr, "unexpected {{else}}"},
    {"break outside range", "{{break}}", "{}", nullptr, "outside {{range}}"},
    {"argument to a field", "{{.Name 1}}", "{}", nullptr, "non-function"},
    {"pipe into a field", "{{1 | .Name}}", "{}", nullptr, "only a function"},
    {"unterminated string", "{{\"abc}}", "{}", nullptr, "unterminated quoted string"},
    {"bad number", "{{12ab}}", "{}", nullptr, "bad number syntax"},
    {"nested define", "{{if 1}}{{define \"x\"}}{{end}}{{end}}", "{}", nullptr, "top level"},
    {"no such template", "{{template \"missing\"}}", "{}", nullptr, "no such template \"missing\""},
    {"missing space", "{{printf \"%s\"\"x\"}}", "{}", nullptr, "missing space"},
    {"field of a string", "{{.Name.X}}", kData, nullptr, "can't evaluate field X"},
    {"index out of range", "a{{index .List 5}}", kData, nullptr, "index out of range: 5"},
    {"comparison of strings and numbers", "{{lt 1 \"a\"}}", "{}", nullptr, "incompatible types"},
    {"range over a string", "{{range .Name}}{{end}}", kData, nullptr, "can't iterate"},
    {"endless recursion", "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\"}}", "{}", nullptr,
     "maximum template call depth"},
};

TEST(TmplSyntax, Table) {
  for (const Case& c : kCases) {
    // Adds the row's name to each failure below, since the line number is the same for the whole
    // table.
    SCOPED_TRACE(c.name);
    // No functions are passed, so a row can call only what the engine builds in.
    auto r = Render(c.tmpl, Json::parse(c.data));
    // Parse and execution errors arrive in the same field, so a row does not say at which stage it
    // fails.
    if (c.err) {
      // Searching for a fragment leaves the position and the rest of the wording free. A template
      // that wrongly succeeds fails here too, since its empty error contains no fragment. Output
      // is shown but not checked: the index row, for instance, may already have written its "a".
      EXPECT_NE(r.err.find(c.err), std::string::npos) << "error: " << r.err << "\noutput: " << r.out;
    } else {
      // Checked ahead of the output so that an unexpected error is reported by its message, and
      // not just as a wrong result. Neither check is fatal, so the remaining rows still run.
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, c.want);
    }
  }
}

TEST(TmplSyntax, ExecutionErrorKeepsOutputUpToIt) {
  // L has a single element, so index 9 parses well and fails only during execution, after the
  // leading text has been produced.
  auto r = Render("before {{index .L 9}} after", Json::parse(R"({"L":[1]})"));
  EXPECT_EQ(r.out, "before ");
  // "before " fills columns 1 to 7 and "{{" takes 8 and 9, so the index call starts at column 10.
  // The message names the position, the template being executed and the function that failed.
  EXPECT_NE(r.err.find("t:1:10: executing \"t\": error calling index: index out of range: 9"), std::string::npos) << r.err;
}

TEST(TmplSyntax, ParseErrorNamesFileLineAndColumn) {
  std::shared_ptr<const Set> set;
  // Only the second file is faulty, and its error sits on its second line, so a position counted
  // from the start of the set or of the first file would not match. Each source has a path
  // different from its name, to tell which one the message uses.
  Error err = Set::Parse({{"a.html", "ok\n", "/themes/a.html"}, {"b.html", "line one\n  x {{ .A | nope }}\n", "/admin/b.html"}},
                         {}, &set);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "/admin/b.html:2:13: function \"nope\" not defined");
}

}  // namespace
}  // namespace lm::tmpl
