// Renders a realistic page: a layout with navigation and footer, a list of
// 100 entries through nested defines, a dozen escaped values per entry in
// text, attribute, URL, JavaScript and CSS contexts, and a per-render
// function map as every page render uses.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

#include "tmpl/tmpl.h"

namespace {

using lm::tmpl::Json;

// Cannot be rendered alone: it calls "content", which only the page text defines. "nav" and
// "footer" are both handed the whole page as dot, so keys such as TopNavLinks, Query and Year have
// to sit at the top level of the data. The script at the end puts Lang in unquoted and
// CurrentProject inside quotes, two different JavaScript positions for the escaper.
const char* kLayout = R"~({{define "nav"}}<nav class="top">
  <a class="logo" href="/"><i class="bx {{.LogoIcon}}" style="color: {{.LogoIconColor}}"></i>{{.LogoText}}</a>
  <ul>{{range .TopNavLinks}}
    <li><a href="{{.URL}}"{{if .External}} target="_blank" rel="noopener"{{end}}>{{.Label}}</a></li>{{end}}
  </ul>
  <form action="/search" method="get"><input type="search" name="q" value="{{.Query}}" placeholder="{{T "search.placeholder"}}"></form>
</nav>{{end}}
{{define "footer"}}<footer>
  <ul>{{range .FooterNavLinks}}<li><a href="{{.URL}}">{{.Label}}</a></li>{{end}}</ul>
  <p>&copy; {{.Year}} {{.SiteName}}{{if .FooterShowDevVersion}} &middot; {{.FooterProduct}} {{.Version}}{{end}}</p>
</footer>{{end}}
<!DOCTYPE html>
<html lang="{{.LangTag}}">
<head>
<meta charset="utf-8">
<title>{{.Title}} - {{.SiteName}}</title>
<meta name="description" content="{{.Description}}">
<meta name="keywords" content="{{.Keywords}}">
<link rel="canonical" href="{{.CanonicalURL}}">
<link rel="stylesheet" href="{{.StaticDir}}/css/site.css?v={{.Version}}">
<style>:root { --accent: {{.ThemeColor}}; }</style>
{{range .JSONLDScripts}}<script type="application/ld+json">{{.}}</script>
{{end}}</head>
<body class="theme-{{.FrontendTheme}}">
{{template "nav" .}}
<main>{{template "content" .}}</main>
{{template "footer" .}}
<script>window.LM = {lang: {{.Lang}}, count: {{len .Entries}}, project: "{{.CurrentProject}}"};</script>
</body>
</html>
)~";

// Everything but the last action is a define, so executing this text goes straight into
// layout.html, which comes back for "content". Each "entry" gets $e as its dot and sees only that
// entry's keys, not the page's; "tags" gets the bare array. The ~ in the raw string delimiter is
// needed here: the onclick attribute contains a parenthesis followed by a quote, which would end a
// plain raw literal.
const char* kHome = R"~({{define "tags"}}{{range .}}<a class="tag" href="/tags/{{urlquery .}}">#{{.}}</a> {{end}}{{end}}
{{define "entry"}}<li class="entry entry-{{.Type}}" id="e-{{.ID}}" data-url="{{.URL}}">
  <h2><a href="{{.URL}}" title="{{.Title}}">{{.Title}}</a> <span class="ver">{{.Version}}</span></h2>
  <time datetime="{{.DateISO}}">{{.Date}}</time>
  <p class="summary">{{.Summary}}</p>
  <div class="tags">{{template "tags" .Tags}}</div>
  <img class="avatar" src="{{.Avatar}}" alt="{{.Author}}"> <span class="author">{{.Author}}</span>
  <span class="project" style="color: {{.Color}}">{{.Project}}</span>
  <button type="button" onclick="lmLike({{.ID}}, {{.Title}})">{{T "entry.like"}} {{.Likes}}</button>
</li>
{{end}}
{{define "content"}}<h1>{{.Title}}</h1>
<ul class="entries">
{{range $i, $e := .Entries}}{{template "entry" $e}}{{else}}<li>{{T "home.empty"}}</li>{{end}}</ul>{{end}}
{{template "layout.html" .}})~";

// Builds the one data object that both texts read; keys are matched by name, so a renamed template
// field has to be renamed here too.
Json PageData() {
  Json d = Json::object();
  d["Title"] = "Latest changes";
  d["SiteName"] = "Lumeret <Demo> & Co";
  d["Description"] = "Changelogs of \"every\" project we ship";
  d["Keywords"] = "changelog, releases, notes";
  d["CanonicalURL"] = "https://changes.example.org/";
  d["StaticDir"] = "/static";
  d["Version"] = "3.61.5";
  d["ThemeColor"] = "#2563eb";
  d["LangTag"] = "en";
  d["Lang"] = "en";
  d["FrontendTheme"] = "default";
  d["LogoIcon"] = "bx-news";
  d["LogoIconColor"] = "#2563eb";
  d["LogoText"] = "Lumeret";
  d["Query"] = "";
  d["Year"] = 2026;
  d["FooterShowDevVersion"] = true;
  d["FooterProduct"] = "Lumeret";
  d["CurrentProject"] = "";
  // One element, so the layout's range writes a single script tag. It is wrapped as TrustedJS,
  // unlike the plain strings around it, which are ordinary untrusted values.
  d["JSONLDScripts"] = Json::array({lm::tmpl::TrustedJS(R"({"@context":"https://schema.org","@type":"WebSite","name":"Lumeret"})")});
  Json nav = Json::array();
  for (const char* l : {"Home", "Projects", "Search", "About"}) {
    nav.push_back({{"Label", l}, {"URL", std::string("/") + l}, {"External", false}});
  }
  // The only link with External true, so the branch that adds target and rel runs once per page,
  // against four plain links.
  nav.push_back({{"Label", "GitHub"}, {"URL", "https://github.example/lumeret"}, {"External", true}});
  d["TopNavLinks"] = nav;
  d["FooterNavLinks"] = nav;
  Json entries = Json::array();
  // Values vary with i but are the same on every run, so page sizes stay comparable. For i = 8: ID
  // 1008, type "breaking" (8 % 3 = 2), URL /p/project-1/v1.8, 24 likes.
  for (int i = 0; i < 100; i++) {
    Json e = Json::object();
    std::string n = std::to_string(i);
    e["ID"] = 1000 + i;
    e["Type"] = i % 3 == 0 ? "feature" : i % 3 == 1 ? "fix" : "breaking";
    e["URL"] = "/p/project-" + std::to_string(i % 7) + "/v1." + n;
    // Angle brackets, ampersand and quotes make the escaper work in each place the title is used:
    // attribute, text and the onclick argument.
    e["Title"] = "Release 1." + n + ": faster <search> & \"smarter\" filters";
    e["Version"] = "v1." + n + ".0";
    e["DateISO"] = "2026-12-01T10:00:00Z";
    e["Date"] = "1 December 2026";
    e["Summary"] = "This release improves the indexer, fixes the feed's date handling when a project's brief "
                   "has no date, and adds keyboard shortcuts to the search page (press / to focus).";
    // The last tag has characters that urlquery must encode in the link and an ampersand to escape
    // in the text.
    e["Tags"] = Json::array({"search", "performance", "c++ & tools"});
    e["Avatar"] = "https://avatars.example/u/" + n + ".png";
    e["Author"] = "Dev O'Neil";
    e["Color"] = "#0ea5e9";
    e["Project"] = "Project " + std::to_string(i % 7);
    e["Likes"] = i * 3;
    entries.push_back(std::move(e));
  }
  d["Entries"] = entries;
  return d;
}

// Makes a T that returns the prefix and the key, so with "en" the call T "entry.like" gives
// "en:entry.like". The prefix is copied into the closure, which therefore does not depend on the
// caller's pointer. A missing or non-string argument gives just "en:".
lm::tmpl::FuncMap Funcs(const char* lang) {
  lm::tmpl::FuncMap f;
  std::string prefix = lang;
  f["T"] = [prefix](const std::vector<Json>& args, Json& out) {
    out = prefix + ":" + (args.empty() || !args[0].is_string() ? std::string() : args[0].get<std::string>());
    return lm::tmpl::Error();
  };
  return f;
}

// Parses both texts as one set, with the "base" version of T. A parse error ends the process, so
// callers use the result without a null check.
std::shared_ptr<const lm::tmpl::Set> ParsePage() {
  std::shared_ptr<const lm::tmpl::Set> set;
  lm::tmpl::Error err = lm::tmpl::Set::Parse({{"layout.html", kLayout, ""}, {"home.html", kHome, ""}}, Funcs("base"), &set);
  if (err) {
    std::fprintf(stderr, "parse: %s\n", err.message().c_str());
    std::exit(1);
  }
  return set;
}

// Set, data and function map are built before the loop, so only execution and the small
// bookkeeping around it are timed.
void BM_RenderPage(benchmark::State& state) {
  auto set = ParsePage();
  Json data = PageData();
  lm::tmpl::FuncMap perRender = Funcs("en");
  std::string out;
  int64_t bytes = 0;
  for (auto _ : state) {
    // Clearing rather than making a new string lets later iterations reuse the buffer the first
    // one grew.
    out.clear();
    lm::tmpl::Error err = set->Execute("home.html", data, &perRender, out);
    if (err) {
      state.SkipWithError(err.message().c_str());
      // SkipWithError does not leave a range-based loop by itself, hence the break.
      break;
    }
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
  // Size of the last page rendered, not a sum; the byte total above is what becomes the throughput
  // rate.
  state.counters["page_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RenderPage);

// Each iteration also pays for building the "base" function map and for releasing the parsed set.
void BM_ParseSet(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParsePage());
}
BENCHMARK(BM_ParseSet);

}  // namespace

// Has to stay outside the unnamed namespace, since it defines the program's main.
BENCHMARK_MAIN();
