// Sets of files, function registries, per-render overrides and trusted
// values inside the data.
#include <gtest/gtest.h>

#include <thread>

#include "helpers.h"
#include "support/testenv.h"

namespace lm::tmpl {
namespace {

using testing::Render;

// Checks what surrounds a single template: how files combine into a set, which function a call
// reaches, how sinks and threads behave, and which data values skip escaping. Tests that need the
// set itself parse with MustParse and usually execute with MustRun; others do both through Render.
// MustParse records a failure without ending the test and hands back whatever pointer it has, so
// callers assert the set before they dereference it. The set is shared and const, and overrides go
// in with each execution, so one set serves renders with different functions.
std::shared_ptr<const Set> MustParse(const std::vector<Source>& src, const FuncMap& funcs = {}) {
  std::shared_ptr<const Set> set;
  Error err = Set::Parse(src, funcs, &set);
  EXPECT_FALSE(err) << err.message();
  return set;
}

// An error is recorded but not fatal, and the text written before it is still returned, so the
// caller's own comparison shows how far the execution came.
std::string MustRun(const Set& set, const std::string& name, const Json& data, const FuncMap* ovr = nullptr) {
  std::string out;
  Error err = set.Execute(name, data, ovr, out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

TEST(TmplSet, LaterFilesReplaceEarlierDefinitions) {
  // Admin files first, then the theme: the theme's 404.html and its
  // "footer" replace the admin ones, also where admin templates call them.
  auto set = MustParse({
      {"layout.html", R"({{define "footer"}}admin footer{{end}}<main>{{template "body" .}}</main>{{template "footer"}})", ""},
      {"404.html", "admin 404", ""},
      {"home.html", R"({{define "body"}}home {{.}}{{end}}{{template "layout.html" "x"}})", ""},
      {"404.html", "theme 404 {{template \"footer\"}}", ""},
      {"theme_parts.html", R"({{define "footer"}}theme footer{{end}})", ""},
  });
  ASSERT_TRUE(set);
  EXPECT_EQ(MustRun(*set, "404.html", Json()), "theme 404 theme footer");
  // The path is home.html, then layout.html with "x" as its dot, then body, which prints "home x".
  // The footer call sits in an admin file but resolves to the theme's definition, since names are
  // looked up across the whole set.
  EXPECT_EQ(MustRun(*set, "home.html", Json()), "<main>home x</main>theme footer");
  EXPECT_TRUE(set->Has("footer"));
  // Files and {{define}} blocks share one namespace, listed in sorted order, and the replaced
  // 404.html appears once.
  EXPECT_EQ(set->Names(), (std::vector<std::string>{"404.html", "body", "footer", "home.html", "layout.html", "theme_parts.html"}));
  std::string out;
  Error err = set->Execute("missing.html", Json(), nullptr, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no template named \"missing.html\"");
}

TEST(TmplSet, ParseFilesNamesTemplatesByBaseName) {
  lm::test::TempDir dir;
  std::string admin = dir.Sub("admin"), theme = dir.Sub("theme");
  dir.Write("admin/page.html", "admin {{.}}");
  dir.Write("theme/page.html", "theme {{.}}");
  dir.Write("theme/bad.html", "\n{{if}}");
  std::shared_ptr<const Set> set;
  // Both paths have the base name page.html, so the later one, from the theme, replaces the first.
  ASSERT_FALSE(Set::ParseFiles({admin + "/page.html", theme + "/page.html"}, {}, &set));
  EXPECT_EQ(MustRun(*set, "page.html", "<x>"), "theme &lt;x&gt;");

  Error err = Set::ParseFiles({admin + "/page.html", theme + "/bad.html"}, {}, &set);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, which makes this a prefix test: the full
  // path must lead the message, while the wording after the position stays open.
  EXPECT_EQ(err.message().rfind(theme + "/bad.html:2:5: ", 0), 0u) << err.message();
  err = Set::ParseFiles({dir.path() + "/none.html"}, {}, &set);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("none.html"), std::string::npos);
}

FuncMap BaseFuncs() {
  FuncMap f;
  // args.at(0) throws when the call has no argument, so templates must pass T one string.
  f["T"] = [](const std::vector<Json>& args, Json& out) {
    out = "en:" + args.at(0).get<std::string>();
    return Error();
  };
  f["upper"] = [](const std::vector<Json>& args, Json& out) {
    std::string s = args.empty() ? "" : args[0].get<std::string>();
    // std::toupper is undefined for negative values, which a plain char holding a non-ASCII byte
    // may have; the cast to unsigned char avoids that.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out = s;
    return Error();
  };
  f["safeHTML"] = [](const std::vector<Json>& args, Json& out) {
    out = TrustedHTML(args.at(0).get<std::string>());
    return Error();
  };
  f["fail"] = [](const std::vector<Json>&, Json&) { return Error("boom"); };
  f["dict"] = [](const std::vector<Json>& args, Json& out) {
    out = Json::object();
    // Takes the arguments as key and value pairs. The bound i + 1 drops an odd last argument, and
    // a key that is no string drops its pair: "a" 1 2 "skip" "b" "<" gives {"a":1,"b":"<"}.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
      if (args[i].is_string()) out[args[i].get<std::string>()] = args[i + 1];
    }
    return Error();
  };
  f["count"] = [](const std::vector<Json>& args, Json& out) {
    out = static_cast<int64_t>(args.size());
    return Error();
  };
  // Returns its own argument list as JSON, so a case can compare exactly what a call received. The
  // result is marked as trusted HTML because the quotes in the dump would otherwise be escaped.
  // For (args) "b" the inner call yields the text [] and the outer one ["[]","b"].
  f["args"] = [](const std::vector<Json>& args, Json& out) {
    Json seen = Json::array();  // what an inner call made as its text
    for (const Json& a : args) seen.push_back(IsTrusted(a) ? Json(TrustedText(a)) : a);
    out = TrustedHTML(seen.dump());
    return Error();
  };
  return f;
}

TEST(TmplSet, RegisteredFunctions) {
  struct Case {
    const char* name;
    const char* tmpl;
    const char* want;
  };
  // Each want pins down how arguments are gathered. In {{count count 1 2}} the inner count is
  // called with nothing and its result is one argument beside 1 and 2, hence 3. The range row
  // repeats two calls in a loop to show that no argument carries over from one call to the next.
  const Case cases[] = {
      {"call with an argument", R"({{T "hello"}})", "en:hello"},
      {"piped value is the last argument", R"({{"abc" | upper}})", "ABC"},
      {"niladic call as an argument", R"({{count count 1 2}})", "3"},
      {"trusted result", R"({{safeHTML "<b>x</b>"}})", "<b>x</b>"},
      {"structured result", R"({{with dict "a" 1 2 "skip" "b" "<"}}{{.a}}{{.b}}{{end}})", "1&lt;"},
      {"fields of a result", R"({{(dict "k" (dict "v" "deep")).k.v}})", "deep"},
      {"literal arguments of every kind", R"({{args "s" 1 -2 1.5 true nil}})", R"(["s",1,-2,1.5,true,null])"},
      {"no arguments", R"({{args}}|{{args | args}})", R"([]|["[]"])"},
      {"piped value after literal arguments", R"({{"p" | args 1 "q"}})", R"([1,"q","p"])"},
      {"calls nested in calls", R"({{args (args "a" (count 1 2)) 3 (args (args) "b")}})",
       R"(["[\"a\",2]",3,"[\"[]\",\"b\"]"])"},
      {"the same call over and over", R"({{range 3}}{{args "x" .}}{{args "y"}}{{end}})",
       R"(["x",0]["y"]["x",1]["y"]["x",2]["y"])"},
  };
  auto funcs = BaseFuncs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Render(c.tmpl, Json::object(), funcs);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.want);
  }
  auto r = Render("a{{fail}}b", Json::object(), funcs);
  EXPECT_EQ(r.out, "a");
  // The column points at the function name: "a" is column 1, "{{" is 2 and 3, and fail starts at
  // 4. The "a" written before the error stays in the output.
  EXPECT_EQ(r.err, "t:1:4: executing \"t\": error calling fail: boom");
  r = Render("{{len 1 2}}", Json::object(), funcs);
  EXPECT_NE(r.err.find("wrong number of arguments"), std::string::npos) << r.err;
  // A function replacing a built-in.
  FuncMap lenOverride;
  // A registered function wins over the built-in of the same name, and the built-in's argument
  // rules go with it.
  lenOverride["len"] = [](const std::vector<Json>&, Json& out) {
    out = "custom";
    return Error();
  };
  EXPECT_EQ(Render("{{len 1}}", Json::object(), lenOverride).out, "custom");
}

TEST(TmplSet, PerRenderOverridesReplaceBaseFunctions) {
  auto set = MustParse({{"p.html", R"({{T "title"}}|{{upper "x"}})", ""}}, BaseFuncs());
  ASSERT_TRUE(set);
  FuncMap zh;
  zh["T"] = [](const std::vector<Json>& args, Json& out) {
    out = "zh:" + args.at(0).get<std::string>();
    return Error();
  };
  // No template calls this name and the base functions lack it; an override map may hold such
  // entries without failing the render.
  zh["unknown"] = [](const std::vector<Json>&, Json&) { return Error("never called"); };
  // Only T is overridden, so upper still comes from the functions given at parse time.
  EXPECT_EQ(MustRun(*set, "p.html", Json(), &zh), "zh:title|X");
  // The set itself is untouched by an override.
  EXPECT_EQ(MustRun(*set, "p.html", Json()), "en:title|X");
}

TEST(TmplSet, SinkThatRefusesOutputStopsTheExecution) {
  struct Refusing : Sink {
    int writes = 0;
    void Write(std::string_view) override {
      writes++;
      // The exception must not escape Execute: it has to come back as an Error that carries this
      // text.
      throw std::runtime_error("client went away");
    }
  };
  // Three elements of 40000 characters leave plenty to write after the first refusal, so a count
  // of exactly 1 shows that the sink is not called again.
  std::string big(40000, 'x');
  auto set = MustParse({{"p.html", "{{range .}}{{.}}{{end}}", ""}});
  ASSERT_TRUE(set);
  Refusing sink;
  Error err = set->Execute("p.html", Json::array({big, big, big}), nullptr, sink);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("client went away"), std::string::npos) << err.message();
  EXPECT_EQ(sink.writes, 1);
}

TEST(TmplSet, ConcurrentRendersWithTheirOwnOverrides) {
  auto set = MustParse({{"p.html", R"({{range .L}}<li title="{{T .}}">{{.}}</li>{{end}})", ""}}, BaseFuncs());
  ASSERT_TRUE(set);
  Json data = {{"L", Json::array({"a", "b", "c"})}};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread assigns its own element and the vector itself
  // never changes; that is why no lock is needed.
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; i++) {
    // The index is captured by value because the loop variable moves on while the thread runs.
    // Everything else is shared by reference and must outlive the joins below.
    threads.emplace_back([&, i] {
      FuncMap ovr;
      std::string tag = std::to_string(i);
      ovr["T"] = [tag](const std::vector<Json>& args, Json& out) {
        out = tag + args.at(0).get<std::string>();
        return Error();
      };
      for (int k = 0; k < 200; k++) {
        std::string out;
        if (set->Execute("p.html", data, &ovr, out)) return;
        outs[i] = out;
      }
    });
  }
  // Joining comes before the comparison, as outs may be read only after the writers have finished.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; i++) {
    std::string n = std::to_string(i);
    EXPECT_EQ(outs[i], "<li title=\"" + n + "a\">a</li><li title=\"" + n + "b\">b</li><li title=\"" + n + "c\">c</li>");
  }
}

TEST(TmplSet, TrustedValuesNestedInData) {
  Json data = Json::object();
  data["Title"] = "<T>";
  data["ContentHTML"] = TrustedHTML("<p>body &amp; soul</p>");
  data["JSONLDScripts"] = Json::array({TrustedJS(R"({"@type":"A"})"), TrustedJS(R"({"@type":"B"})")});
  data["Entry"] = {{"Body", TrustedHTML("<em>e</em>")}, {"Style", TrustedCSS("color:red")}};
  // Both links use the javascript scheme: the trusted one is kept as it is, the plain string is
  // replaced by "#".
  data["Links"] = Json::array({{{"URL", TrustedURL("javascript:void(0)")}}, {{"URL", "javascript:x"}}});
  const char* page = R"~(<title>{{.Title}}</title>{{.ContentHTML}}{{range .JSONLDScripts}}
<script type="application/ld+json">{{.}}</script>{{end}}
<div style="{{.Entry.Style}}">{{.Entry.Body}}</div>{{range .Links}}<a href="{{.URL}}"></a>{{end}}
<script>var data = {{.Entry}};</script>)~";
  auto r = Render(page, data);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"~(<title>&lt;T&gt;</title><p>body &amp; soul</p>
<script type="application/ld+json">{"@type":"A"}</script>
<script type="application/ld+json">{"@type":"B"}</script>
<div style="color:red"><em>e</em></div><a href="javascript:void(0)"></a><a href="#"></a>
<script>var data = {"Body":"\u003cem\u003ee\u003c/em\u003e","Style":"color:red"};</script>)~");
}

TEST(TmplSet, OrdinaryJSONCannotImitateTrustedValues) {
  // Whatever shape outside JSON takes, it is text to the engine.
  const char* inputs[] = {
      R"({"V": {"bytes": [60, 98, 62], "subtype": 7812726458413580289}})",
      R"({"V": "<b>"})",
      R"({"V": ["<b>"]})",
  };
  for (const char* in : inputs) {
    // Parsing JSON text yields objects, arrays, strings, numbers, booleans and null, but no binary
    // value, so the first input stays an ordinary object despite its bytes and subtype members.
    Json data = Json::parse(in);
    EXPECT_FALSE(IsTrusted(data["V"]));
    // The error is left unchecked because .V.bytes fails when V is a string; what counts is that
    // no raw tag was written.
    auto r = Render("{{.V}}{{.V.bytes}}", data);
    EXPECT_EQ(r.out.find("<b>"), std::string::npos) << r.out;
  }
  // A binary value with a foreign subtype is not trusted either.
  Json bin = Json::binary({'<', 'b', '>'}, 1);
  EXPECT_EQ(TrustOf(bin), Trust::kNone);
  EXPECT_EQ(TrustOf(TrustedCSS("x")), Trust::kCSS);
  EXPECT_EQ(TrustedText(TrustedURL("/u")), "/u");
}

TEST(TmplSet, BorrowedValuesReadAsWhatTheyStandFor) {
  // Kept once, lent to renders: a member, an element, nested, indexed.
  const Json rows = Json::array({{{"name", "a<b"}, {"n", 1}}, {{"name", "c"}, {"n", 0}}});
  const Json one = {{"k", "v"}};
  const char* page =
      "{{len .Rows}}|{{range $i, $r := .Rows}}{{$i}}={{$r.name}}{{if $r.n}}+{{end}};{{end}}|{{(index .Rows 0).name}}|"
      "{{with index .List 1}}{{.k}}{{end}}|{{index .Obj \"in\" \"k\"}}|{{.Obj.in.k}}|{{count .Rows}}|{{.Obj}}|"
      "<script>var o = {{.Obj}};</script>";
  FuncMap funcs;
  funcs["count"] = [](const std::vector<Json>& a, Json& out) {
    // Tells from inside a function what it was handed: 2 for the rows as an array, -1 if the
    // argument still looked like something else.
    out = a.at(0).is_array() ? static_cast<int64_t>(a[0].size()) : -1;
    return Error();
  };
  // Places the rows as a direct member and the other value both as an array element and inside an
  // object, then renders the same page, so the copied and lent runs differ only in how the values
  // are held.
  auto with = [&](const Json& r, const Json& o) {
    Json data = Json::object();
    data["Rows"] = r;
    data["List"] = Json::array({"x", o});
    data["Obj"] = {{"in", o}};
    return Render(page, data, funcs);
  };
  auto copied = with(rows, one);
  // Both borrowed values are locals of the test and stay alive until this render is over.
  auto lent = with(Borrowed(rows), Borrowed(one));
  EXPECT_EQ(copied.err, "");
  EXPECT_EQ(lent.err, "");
  EXPECT_EQ(copied.out, "2|0=a&lt;b+;1=c;|a&lt;b|v|v|v|2|map[in:map[k:v]]|<script>var o = {\"in\":{\"k\":\"v\"}};</script>");
  EXPECT_EQ(lent.out, copied.out);
  // A borrowed value is no trusted text, and JSON text never yields one.
  EXPECT_EQ(TrustOf(Borrowed(rows)), Trust::kNone);
  Json parsed = Json::parse(R"({"V": {"bytes": [0, 0, 0, 0, 0, 0, 0, 0], "subtype": 7813028941944062208}})");
  // The member reads back as a plain number, so the look-alike object was not taken for a borrowed
  // value.
  EXPECT_EQ(Render("{{.V.subtype}}", parsed).out, "7813028941944062208");
}

}  // namespace
}  // namespace lm::tmpl
