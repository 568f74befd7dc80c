// Counting page views over the real server: the marker cookie, the visitor
// cookie, the repeat window, the daily traffic rows and the clean-up, on
// SQLite and on MariaDB.
#include <gtest/gtest.h>

#include "core/strings.h"
#include "core/timeutil.h"
#include "site/sample_site.h"
#include "site/traffic.h"

namespace lm {
namespace {

using test::JSONOf;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Drives the page view endpoint over HTTP and then checks both sides of the result: the reply with
// its cookies, and the rows the server wrote to the database. Each test posts paths with View,
// picks cookies out of the reply with CookieOf, and sums the day's counters with Traffic. The
// client is told apart by its User-Agent and cookies, so tests vary these headers to look like new
// or returning browsers. Counters are checked under two scopes, 0 and the id of the tools project,
// which SetUp reads after installing.
class PageViewsTest : public test::SampleSiteTest {
 protected:
  void SetUp() override {
    SampleSiteTest::SetUp();
    // A skip in the base SetUp ends only that function, so without this check the installation
    // would still run here.
    if (IsSkipped()) return;
    Install();
    project_id = Count("SELECT id FROM lm_projects WHERE slug = 'tools'");
  }
  test::HttpReply View(const std::string& path, const Headers& headers) {
    return test::PostJSON(port, "/api/page/view", json::Compact(Json{{"path", path}}), headers);
  }
  // Returns the whole Set-Cookie line, attributes included, or "" when there is none. A name
  // ending in "_" matches as a prefix, so "lm_view_" finds a marker whose suffix differs by page;
  // other names must be followed by "=".
  static std::string CookieOf(const test::HttpReply& r, const std::string& name) {
    for (const std::string& c : r.Headers("set-cookie"))
      if (StartsWith(c, name + "=") || (name.back() == '_' && StartsWith(c, name))) return c;
    return "";
  }
  // The column name is joined into the SQL because a placeholder can bind only values. COALESCE
  // turns the NULL sum of no rows into 0, so an uncounted day reads as zero.
  int64_t Traffic(const char* column, int64_t scope) {
    return Count(std::string("SELECT COALESCE(SUM(") + column +
                           "), 0) FROM lm_traffic_daily WHERE stat_date = ? AND project_id = ?",
                       {timeutil::TodayInt(), scope});
  }

  int64_t project_id = 0;
};

TEST_P(PageViewsTest, CountsOncePerBrowserWithinTheWindow) {
  const Headers a = {{"User-Agent", "browser-a"}};
  auto first = View("/tools/", a);
  ASSERT_EQ(first.status, 200) << first.body;
  Json data = JSONOf(first)["data"];
  EXPECT_EQ(json::Compact(data), R"({"path":"/tools","page_kind":"project","view_count":1,"skipped":false})");

  std::string marker = CookieOf(first, "lm_view_");
  ASSERT_FALSE(marker.empty()) << first.body;
  // The suffix is taken from the reply, so the test can send the marker back without working out
  // its 16 characters.
  std::string marker_name = marker.substr(0, marker.find('='));
  EXPECT_EQ(marker_name.size(), std::string("lm_view_").size() + 16);
  EXPECT_NE(marker.find("=1;"), std::string::npos) << marker;
  EXPECT_NE(marker.find("Max-Age=300"), std::string::npos) << marker;
  EXPECT_NE(marker.find("SameSite=Lax"), std::string::npos) << marker;
  EXPECT_EQ(marker.find("HttpOnly"), std::string::npos) << marker;
  std::string vid = CookieOf(first, "lm_vid");
  EXPECT_NE(vid.find("Max-Age=31536000"), std::string::npos) << vid;
  EXPECT_NE(vid.find("HttpOnly"), std::string::npos) << vid;
  EXPECT_NE(vid.find("SameSite=Lax"), std::string::npos) << vid;
  // "lm_vid=" is 7 characters, so the value starts at index 7 and its length is the position of
  // ";" less 7.
  std::string vid_value = vid.substr(7, vid.find(';') - 7);
  EXPECT_EQ(vid_value.size(), 32u) << vid;

  struct Case {
    const char* what;
    Headers headers;
    bool skipped;
    int64_t count;
    bool sets_marker;
  } cases[] = {
      {"marker cookie", {{"User-Agent", "browser-a"}, {"Cookie", marker_name + "=1"}}, true, 1, false},
      {"same client in the window", a, true, 1, true},
      {"another user agent", {{"User-Agent", "browser-b"}}, false, 2, true},
  };
  // The order matters, as each count builds on the view of "/tools/" above. The first two cases
  // leave it at 1, with or without the marker; only the new user agent raises it to 2. A repeat
  // without the marker is given one again.
  for (const auto& c : cases) {
    auto reply = View("/tools", c.headers);
    ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
    EXPECT_EQ(JSONOf(reply)["data"]["skipped"], c.skipped) << c.what;
    EXPECT_EQ(JSONOf(reply)["data"]["view_count"], c.count) << c.what;
    EXPECT_EQ(!CookieOf(reply, "lm_view_").empty(), c.sets_marker) << c.what;
  }

  // Both browsers came from one address: two visitors, one address.
  for (int64_t scope : {int64_t{0}, project_id}) {
    EXPECT_EQ(Traffic("pv", scope), 2) << scope;
    EXPECT_EQ(Traffic("uv", scope), 2) << scope;
    EXPECT_EQ(Traffic("ip_count", scope), 1) << scope;
  }
  // One visitor has two rows, one for scope 0 and one for the project. The key is hashed from the
  // id issued in the first reply, so that very view was already stored under the new cookie.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_traffic_day_visitors WHERE visitor_key = ?",
                        {trafficHash("v:" + vid_value)}),
            2);
}

// An id of the wrong length or alphabet is replaced by a fresh cookie, yet the view still counts.
TEST_P(PageViewsTest, VisitorCookieIsCheckedAndCountedLowerCase) {
  std::string upper(40, 'A');
  struct Case {
    std::string cookie;
    bool reissued;
  } cases[] = {
      {"lm_vid=abcdef1", true},                    // 7 characters
      {"lm_vid=" + std::string(65, 'a'), true},    // 65 characters
      {"lm_vid=abcdefg0123", true},                // not hexadecimal
      {"lm_vid=" + upper, false},                  // 40 upper-case hex digits
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new user agent for each case keeps the repeat window from skipping the later views of this
    // same page.
    auto reply = View("/tools/2024-05-01-v1-0.md", {{"User-Agent", "ua-" + std::to_string(n++)}, {"Cookie", c.cookie}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(JSONOf(reply)["data"]["page_kind"], "entry");
    EXPECT_EQ(JSONOf(reply)["data"]["skipped"], false);
    EXPECT_EQ(!CookieOf(reply, "lm_vid").empty(), c.reissued) << c.cookie;
  }
  // The stored key comes from the lower-case form, so the same id in either case is one visitor.
  // The 2 is again one row per scope.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_traffic_day_visitors WHERE visitor_key = ?",
                        {trafficHash("v:" + ToLowerASCII(upper))}),
            2);
  EXPECT_EQ(Count("SELECT view_count FROM lm_page_stats WHERE url_path = '/tools/2024-05-01-v1-0.md'"), 4);
  // Views of an entry also add to its project's traffic. The three replaced ids and the accepted
  // one make four visitors.
  EXPECT_EQ(Traffic("pv", project_id), 4);
  EXPECT_EQ(Traffic("uv", project_id), 4);
}

// A malformed path gives 400, while a well-formed one with no visible page gives 404. The last
// case shows that a missing leading slash is accepted.
TEST_P(PageViewsTest, RefusalsAndTargets) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"path": "/"})", 400, "invalid path"},
      {R"({"path": ""})", 400, "invalid path"},
      {"not json", 400, "invalid path"},
      {R"({"path": "/a..b/c"})", 400, "invalid path"},
      {json::Compact(Json{{"path", "/tools/" + std::string(520, 'x')}}), 400, "invalid path"},
      {R"({"path": "/tools/../x"})", 404, "page not found"},
      {R"({"path": "/help"})", 404, "page not found"},
      {R"({"path": "/secret"})", 404, "page not found"},
      {R"({"path": "/tools/none.md"})", 404, "page not found"},
      {R"({"path": "webapp/2024-05-10-launch.md"})", 200, "ok"},
  };
  for (const auto& c : cases) {
    auto reply = test::PostJSON(port, "/api/page/view", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 40) << ": " << reply.body;
    EXPECT_EQ(JSONOf(reply)["message"], c.message) << c.body.substr(0, 40);
  }
  // A form body works as well as JSON: the value decodes to "/webapp/" and comes back without its
  // trailing slash.
  auto form = test::PostForm(port, "/api/page/view", "path=%2Fwebapp%2F", {{"User-Agent", "form"}});
  EXPECT_EQ(JSONOf(form)["data"]["path"], "/webapp") << form.body;
  auto get = test::Get(port, "/api/page/view");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(JSONOf(get)["message"], "POST only");
}

TEST_P(PageViewsTest, AFailedCountWritesNothingAndCanBeRetried) {
  // The count is one insert-or-update statement: an insert trigger stops it.
  std::string block = mysql() ? "CREATE TRIGGER lm_block BEFORE INSERT ON lm_page_stats FOR EACH ROW "
                                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'blocked by test'"
                              : "CREATE TRIGGER lm_block BEFORE INSERT ON lm_page_stats "
                                "BEGIN SELECT RAISE(ABORT, 'blocked by test'); END";
  // Exec returns an error value, so false means the trigger was created.
  ASSERT_FALSE(db->Exec(block));
  const Headers a = {{"User-Agent", "retry"}};
  auto failed = View("/webapp", a);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(JSONOf(failed)["message"], "failed to record page view") << "no database text for visitors";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_page_stats"), 0) << "the row insert was rolled back";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_traffic_daily"), 0);
  EXPECT_NE(Stderr().find("blocked by test"), std::string::npos) << "logged instead";

  ASSERT_FALSE(db->Exec("DROP TRIGGER lm_block"));
  // The same client asks again at once. Had the failed attempt been remembered as a view, this one
  // would be skipped.
  auto retried = View("/webapp", a);
  EXPECT_EQ(JSONOf(retried)["data"]["skipped"], false) << retried.body;
  EXPECT_EQ(JSONOf(retried)["data"]["view_count"], 1);
  EXPECT_EQ(Traffic("pv", 0), 1);
}

TEST_P(PageViewsTest, FirstCountedViewCleansOldTrafficRows) {
  int today = timeutil::TodayInt();
  // These two days sit on either side of the limit: rows 40 days old stay, rows 41 days old go.
  int keep = timeutil::AddDaysToDateInt(today, -40), drop = timeutil::AddDaysToDateInt(today, -41);
  for (int d : {keep, drop}) {
    ASSERT_FALSE(db->Exec("INSERT INTO lm_traffic_daily (stat_date, project_id, pv) VALUES (?, 0, 5)", {d}));
    ASSERT_FALSE(db->Exec("INSERT INTO lm_traffic_day_visitors (stat_date, project_id, visitor_key) VALUES (?, 0, 'x')", {d}));
    ASSERT_FALSE(db->Exec("INSERT INTO lm_traffic_day_ips (stat_date, project_id, ip_hash) VALUES (?, 0, 'x')", {d}));
  }
  // This single counted view sets off the clean-up; nothing else in the test asks for it.
  ASSERT_EQ(View("/tools", {}).status, 200);
  for (const char* table : {"lm_traffic_daily", "lm_traffic_day_visitors", "lm_traffic_day_ips"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE stat_date = ?", {drop}), 0) << table;
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE stat_date = ?", {keep}), 1) << table;
  }
}

LM_SITE_SUITE(PageViewsTest);

}  // namespace
}  // namespace lm
