// Random templates and data: parsing and executing never crash, and an
// untrusted marker string never reaches the output unescaped.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"

namespace lm::tmpl {
namespace {

// Glues random fragments and stray bytes into templates, parses them as sets of one or two files,
// and executes each name of the sets that parse against data carrying a marker string. Parse and
// execution errors are normal here; the test fails if the marker's tag turns up raw in the output,
// and what a failed execution wrote is checked too. A capped sink ends executions that write too
// much. A second test feeds in nesting thousands of levels deep, in templates and in data, where
// unbounded recursion could exhaust the stack.
const char* const kPieces[] = {
    "{{", "}}", "{{-", " -}}", "{{.A}}", "{{.B.C}}", "{{$}}", "{{.}}", "{{if .A}}", "{{if not .N}}", "{{else}}",
    "{{else if .B}}", "{{end}}", "{{range .L}}", "{{range $i, $v := .M}}", "{{$i}}", "{{$v}}", "{{break}}",
    "{{continue}}", "{{with .B}}", "{{template \"x\" .}}", "{{template \"y\" .L}}", "{{define \"x\"}}",
    "{{define \"y\"}}", "{{block \"z\" .}}", "{{$x := .A}}", "{{$x}}", "{{$x = 1}}", "{{/* c */}}", "{{printf \"%s %d %q\" .A .N .A}}",
    "{{printf \"%-5.2f|%x\" .F .A}}", "{{index .L 1}}", "{{slice .A 1}}", "{{len .M}}", "{{eq .N 1 2}}", "{{lt .N .F}}",
    "{{and .A .N}}", "{{or .Z .A}}", "{{html .A}}", "{{js .A}}", "{{urlquery .A}}", "{{print .L .M}}", "{{.T}}",
    "{{.J}}", "{{.U}}", "{{.S}}", "{{ (.B).C }}", "{{.A | printf \"%v\"}}", "(", ")", "|", "\"", "'", "`", "${", "}",
    "<", ">", "/", "=", " ", "\n", "<a href=\"", "<a href=", "<img srcset=\"", "\">", "'>", "<p title='", "<div ",
    " class=x", "<script>", "</script>", "<script type=\"text/template\">", "<script type=\"application/ld+json\">",
    "<style>", "</style>", "<title>", "</title>", "<textarea>", "</textarea>", "<!--", "-->", " onclick=\"",
    " style=\"", "var s = '", "var r = /", "/;", "// c\n", "/* c */", "x = `a", "`;", "&quot;", "&#58;", "javascript:",
    "<iframe srcdoc=\"", "data-url=\"",
};

Json RandomData(std::mt19937& rng) {
  const char* marker = "<xss>\"'`&</script>";
  Json d = Json::object();
  d["A"] = marker;
  // The cast comes before the subtraction because the generator's result is unsigned: a remainder
  // of 0 must give -2, not wrap round. N runs from -2 to 2, so it is falsy in some runs.
  d["N"] = static_cast<int64_t>(rng() % 5) - 2;
  d["F"] = 1.25;
  d["Z"] = "";
  d["B"] = {{"C", marker}};
  d["L"] = Json::array({marker, 2, Json::array({1, marker})});
  d["M"] = {{"k", marker}, {"a", 1}};
  d["T"] = TrustedHTML("<ok>");
  d["J"] = TrustedJS("ok()");
  d["U"] = TrustedURL("javascript:ok");
  d["S"] = TrustedCSS("color:red");
  // Replacing the root lets pieces such as {{.A}} run on a value that is no object. The null draw
  // comes second and wins over the array, so an object survives in 3/4 * 7/8 = 21/32 of the runs.
  if (rng() % 4 == 0) d = Json::array({marker});
  if (rng() % 8 == 0) d = nullptr;
  return d;
}

std::string RandomTemplate(std::mt19937& rng) {
  std::string t;
  int n = 1 + static_cast<int>(rng() % 24);
  for (int i = 0; i < n; i++) {
    if (rng() % 16 == 0) {
      t += static_cast<char>(rng() % 256);  // a random byte
    } else {
      t += kPieces[rng() % std::size(kPieces)];
    }
  }
  return t;
}

// Throws once an execution has written too much, which stops it.
class CappedSink : public Sink {
 public:
  void Write(std::string_view b) override {
    // Appending before the check keeps the chunk that crosses the cap, so the leak checks see it
    // as well.
    out.append(b);
    if (out.size() > (1u << 20)) throw std::length_error("output cap");
  }
  std::string out;
};

TEST(TmplFuzz, RandomTemplatesNeverCrashOrLeak) {
  std::mt19937 rng(20261215);
  int parsed = 0, executed = 0;
  FuncMap funcs;
  funcs["f"] = [](const std::vector<Json>& args, Json& out) {
    out = args.empty() ? Json() : args.back();
    return Error();
  };
  for (int iter = 0; iter < 30000; iter++) {
    std::string text = RandomTemplate(rng);
    std::shared_ptr<const Set> set;
    std::vector<Source> src = {{"t", text, ""}};
    if (rng() % 3 == 0) src.push_back({"t2", RandomTemplate(rng), ""});
    if (Set::Parse(src, funcs, &set)) continue;
    parsed++;
    for (const std::string& name : set->Names()) {
      CappedSink sink;
      Json data = RandomData(rng);
      // An Error that tests true means the execution stopped early; it just goes uncounted, and
      // the checks below still run.
      if (!set->Execute(name, data, nullptr, sink)) executed++;
      ASSERT_EQ(sink.out.find("<xss>"), std::string::npos) << "template: " << text << "\noutput: " << sink.out;
      ASSERT_EQ(sink.out.find("</script>\"'"), std::string::npos) << "template: " << text << "\noutput: " << sink.out;
    }
  }
  // The generator must reach the executor, or the test shows nothing.
  EXPECT_GT(parsed, 1000);
  EXPECT_GT(executed, 1000);
}

TEST(TmplFuzz, DeepNestingIsRefusedNotOverflowed) {
  std::string deep;
  for (int i = 0; i < 5000; i++) deep += "{{if .A}}";
  std::shared_ptr<const Set> set;
  Error err = Set::Parse({{"t", deep, ""}}, {}, &set);
  ASSERT_TRUE(err);
  // None of the blocks is closed, so this message also shows that the depth limit reports before a
  // missing {{end}} does.
  EXPECT_NE(err.message().find("nested too deeply"), std::string::npos);
  // The parentheses balance, which leaves their depth as the reason to refuse them.
  std::string parens = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  ASSERT_TRUE(Set::Parse({{"t", parens, ""}}, {}, &set));

  // Deeply nested data prints without exhausting the stack.
  Json d = Json::array();
  Json* cur = &d;
  for (int i = 0; i < 100000; i++) {
    cur->push_back(Json::array());
    // The pointer stays valid because each array gets just one element, so no later push_back
    // moves the child.
    cur = &(*cur)[0];
  }
  auto r = testing::Render("{{.}}<script>var x = {{.}};</script>", d);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace lm::tmpl
