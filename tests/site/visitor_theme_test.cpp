// The default theme's visitor pages: each renders with the hooks its
// scripts and readers rely on.
#include <gtest/gtest.h>

#include "core/html.h"
#include "core/strings.h"
#include "site/sample_site.h"

namespace lm {
namespace {

class VisitorThemeTest : public test::SampleSiteTest {};

// All cases run against one server and one indexed sample, so the inserts have to come before
// StartServer's first page request.
TEST_P(VisitorThemeTest, PagesCarryTheirHooks) {
  IndexSample();
  // This is the only announcement the test adds, and the cases below link to it and open it as
  // id=1, so another insert ahead of it would break them. Status 1 makes it published.
  Exec("INSERT INTO lm_announcements (show_in_nav, nav_text_color, sort_order, status, title, body, published_at, "
       "created_at, updated_at, created_by) VALUES (0, '', 0, 1, 'Maintenance', '<p>Saturday</p>', 1700000000, 0, 0, 1)");
  ASSERT_TRUE(StartServer());
  struct Case {
    std::string path;
    // Each part is looked up in the raw response, so a quote inside an attribute is written in its
    // escaped form, as in data-labels.
    std::vector<std::string> parts;
  } cases[] = {
      {"/stats",
       {"<canvas id=\"lm-chart-daily\" data-lm-chart=\"bar\" data-labels=\"[&#34;", "id=\"lm-chart-monthly\"",
        "/static/vendor/chart.js/chart.umd.js", "/static/js/stats.js", "data-lm-seg=\"lm-top-likes-30d\"",
        "/static/css/visitor.css"}},
      {"/tools/stats", {"Project statistics · Tools", "href=\"/tools/\""}},
      {"/search?q=quantum", {"3 results", "href=\"/tools/2024-05-01-v1-0.md\"", "<meta name=\"robots\" content=\"noindex, follow\">"}},
      {"/search", {"Find a change", "name=\"q\" value=\"\""}},
      {"/announcements", {"href=\"/announcements?id=1\"", "Maintenance"}},
      {"/announcements?id=1", {"<p>Saturday</p>", "href=\"/announcements\""}},
      {"/help", {"<h1>Help</h1>", "class=\"is-active\" href=\"/help\""}},
      {"/tools/2024-05-01-v1-0.md", {"/static/js/engage.js", "data-msgs=\"{", "data-guest=\"Guest\""}},
      {"/tools/", {"/static/js/engage.js", "data-view-path=\"/tools\""}},
  };
  for (const auto& c : cases) {
    auto reply = Get(c.path, {{"X-Forwarded-For", "192.0.2.50"}});
    EXPECT_EQ(reply.status, 200) << c.path;
    // EXPECT does not end the loop, so one run names each lost hook along with its page.
    for (const auto& part : c.parts) EXPECT_NE(reply.body.find(part), std::string::npos) << c.path << ": " << part;
  }
}

INSTANTIATE_TEST_SUITE_P(SQLite, VisitorThemeTest, testing::Values(test::Backend::kSQLite), test::BackendName);

}  // namespace
}  // namespace lm
