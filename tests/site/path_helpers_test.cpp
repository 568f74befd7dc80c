// Entry ids of the engagement API paths, category lists and the themed 404.
#include <gtest/gtest.h>

#include "http/message.h"
#include "site/not_found.h"
#include "site/path_helpers.h"
#include "support/site_env.h"

namespace lm {
namespace {

// Runs two text parsers over tables of inputs, then calls the 404 handler directly on requests
// built in memory, with no server in between. The parsers need nothing but their argument. The
// handler relies on state set up beforehand, so its tests load the config, then the languages,
// then the templates, and only then pass it a request.
TEST(EntryIDFromPath, AcceptsOnlyPositiveDecimalIDs) {
  struct Case {
    const char* path;
    int64_t id;  // 0: an error
  } cases[] = {
      {"/api/entries/42/comments", 42},
      {"/api/entries/42/react", 42},
      {"42", 42},
      {"/42/", 42},
      {"/api/entries/9223372036854775807/react", INT64_MAX},
      {"/api/entries/0/react", 0},
      {"/api/entries/-3/react", 0},
      {"/api/entries/x/react", 0},
      {"/api/entries/4x/react", 0},
      {"/api/entries/ 4/react", 0},
      {"/api/entries//react", 0},
      {"/api/entries/9223372036854775808/react", 0},
      {"/api/entries/1/2/react", 0},
      {"", 0},
  };
  // Zero can mark a failing row because zero is itself refused as an id. The two largest numbers
  // straddle the int64_t limit: 9223372036854775807 parses, and one more must fail, not wrap or
  // clamp.
  for (const auto& c : cases) {
    auto r = parseEntryIDFromPath(c.path);
    if (c.id == 0) {
      EXPECT_FALSE(r.ok()) << c.path << " gave " << r.value;
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.err.message();
      EXPECT_EQ(r.value, c.id) << c.path;
    }
  }
}

TEST(SplitCategories, SplitsAtEverySeparatorAndUnquotes) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V want;
  } cases[] = {
      {R"(["release", "fix"])", V{"release", "fix"}},
      {"a; b|c", V{"a", "b", "c"}},
      {"   ", V{}},
      {"", V{}},
      {"[[a,,;|b]]", V{"a", "b"}},
      {"x, 'y' , x", V{"x", "y", "x"}},
      {R"(["", ''])", V{}},
      {"新功能, 修复", V{"新功能", "修复"}},
  };
  // Order and repeats count: "x, 'y' , x" gives x, y, x. Empty items are dropped, even quoted
  // ones.
  for (const auto& c : cases) EXPECT_EQ(splitCategories(c.text), c.want) << c.text;
}

class NotFoundPage : public test::SiteEnv {};

TEST_F(NotFoundPage, ThemedPageWithStatus404NamingThePath) {
  LoadConfigJSON(R"({"app": {"name": "Acme Changelogs"}, "language": {"default": "en"}})");
  InitLanguages();
  ASSERT_FALSE(InitTemplates(""));
  for (const char* method : {"GET", "POST", "HEAD"}) {
    auto r = http::Request::Make(method, "/nowhere/%3Cb%3Ex.txt");
    http::Response w;
    NotFoundHandler(w, r);
    EXPECT_EQ(w.status(), 404) << method;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(w.body.find("<title>Page not found · Acme Changelogs</title>"), std::string::npos) << w.body;
    // The path is shown decoded and then HTML-escaped, so %3Cb%3E reaches the page as text and
    // never as a tag.
    EXPECT_NE(w.body.find("/nowhere/&lt;b&gt;x.txt"), std::string::npos) << w.body;
    EXPECT_EQ(w.body.find("<b>x.txt"), std::string::npos);
    EXPECT_NE(w.body.find("noindex"), std::string::npos);
  }

  auto zh = http::Request::Make("GET", "/x?lang=zh-cn");
  http::Response w;
  NotFoundHandler(w, zh);
  EXPECT_EQ(w.status(), 404);
  EXPECT_NE(w.body.find("页面不存在"), std::string::npos);
}

TEST_F(NotFoundPage, WithoutTemplatesAnswers500) {
  dir_.Write("empty/admin/.keep", "");
  dir_.Write("empty/themes/.keep", "");
  LoadConfigJSON(R"({"template": {"admin_path": "./empty/admin", "themes_dir": "./empty/themes"}})");
  InitLanguages();
  // Finding no templates is no error to InitTemplates, so TemplatesLoaded has to be asked
  // separately.
  EXPECT_FALSE(InitTemplates(""));
  ASSERT_FALSE(TemplatesLoaded());
  auto r = http::Request::Make("GET", "/x");
  http::Response w;
  NotFoundHandler(w, r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(w.body.find("templates not loaded"), std::string::npos);
}

}  // namespace
}  // namespace lm
