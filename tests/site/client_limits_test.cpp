// Per client address limits of reactions, counted views, comment posts and
// captcha codes, over the real server on SQLite and on MariaDB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/strings.h"
#include "site/sample_site.h"
#include "support/site.h"

namespace lm {
namespace {

using test::JSONOf;
using Headers = std::vector<std::pair<std::string, std::string>>;

class ClientLimitsTest : public test::CaptchaSiteTest {
 protected:
  // A fresh browser (its own visitor cookie) behind the address.
  static Headers From(const std::string& ip, int n) {
    char vid[40];
    std::snprintf(vid, sizeof vid, "%032x", n + 1);
    return {{"X-Forwarded-For", ip}, {"Cookie", std::string("lm_vid=") + vid}, {"User-Agent", "ua-" + std::to_string(n)}};
  }
  // 429 with a Retry-After of 1 to 600 seconds and the visitor text.
  static void ExpectRefused(const test::HttpReply& r, const std::string& what) {
    EXPECT_EQ(r.status, 429) << what << ": " << r.body;
    int64_t after = ParseInt64(r.Header("retry-after")).value_or(0);
    EXPECT_GE(after, 1) << what;
    EXPECT_LE(after, 600) << what;
    EXPECT_NE(json::AsString(JSONOf(r)["message"]).find("Too many requests"), std::string::npos) << r.body;
  }
};

TEST_P(ClientLimitsTest, EachActionStopsAtItsLimitAndCountsNothingMore) {
  Site(R"({"engage": {"comment_policy": "auto"},
           "client_limits": {"window_seconds": 600, "reactions": 3, "page_views": 2, "comments": 2, "captchas": 4}})");
  // Start-up rewrites config.json (it fills the IP-geolocation paths): the
  // limits stay in it.
  std::string saved = dir.Read("config.json");
  ASSERT_NE(saved.find("v4_xdb_path"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"page_views\": 2"), std::string::npos) << saved;
  int64_t id = EntryID("tools/2024-05-01-v1-0.md");
  ASSERT_GT(id, 0);
  std::string react = "/api/entries/" + std::to_string(id) + "/react";
  const std::string a = "198.51.100.7", b = "203.0.113.9";

  // Reactions: every request a new visitor, as a script sends them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::PostForm(port, react, "kind=useful", From(a, i)).status, 200) << i;
  ExpectRefused(test::PostForm(port, react, "kind=useful", From(a, 3)), "reaction");
  ExpectRefused(test::PostForm(port, react, "kind=like", From(a, 4)), "reaction");
  EXPECT_EQ(Count("SELECT useful_count FROM lm_entries WHERE id = ?", {id}), 3);
  EXPECT_EQ(Count("SELECT like_count FROM lm_entries WHERE id = ?", {id}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_reactions WHERE entry_id = ?", {id}), 3);
  // Another address is not held back.
  EXPECT_EQ(test::PostForm(port, react, "kind=like", From(b, 0)).status, 200);
  EXPECT_EQ(Count("SELECT like_count FROM lm_entries WHERE id = ?", {id}), 1);

  // Counted views: a repeat that is skipped anyway uses up nothing.
  auto view = [&](const std::string& path, const Headers& h) {
    return test::PostJSON(port, "/api/page/view", json::Compact(Json{{"path", path}}), h);
  };
  EXPECT_EQ(view("/tools/", From(a, 0)).status, 200);
  EXPECT_EQ(json::AsBool(JSONOf(view("/tools/", From(a, 0)))["data"]["skipped"]), true);
  EXPECT_EQ(view("/webapp/", From(a, 1)).status, 200);
  ExpectRefused(view("/tools/2024-05-01-v1-0.md", From(a, 2)), "view");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_page_stats WHERE url_path = '/tools/2024-05-01-v1-0.md'"), 0);
  EXPECT_EQ(Count("SELECT COALESCE(SUM(pv), 0) FROM lm_traffic_daily WHERE project_id = 0"), 2);
  // The refused view was not claimed: once allowed, it counts.
  auto other = view("/tools/2024-05-01-v1-0.md", From(b, 2));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(json::AsBool(JSONOf(other)["data"]["skipped"]), false) << other.body;

  // Captchas: two here, two for the comments below, then no more.
  std::string keys[4];
  for (auto& k : keys) {
    auto r = test::Get(port, "/api/captcha", {{"X-Forwarded-For", a}});
    ASSERT_EQ(r.status, 200) << r.body;
    k = json::AsString(JSONOf(r)["data"]["key"]);
  }
  ExpectRefused(test::Get(port, "/api/captcha", {{"X-Forwarded-For", a}}), "captcha");
  EXPECT_EQ(test::Get(port, "/api/captcha", {{"X-Forwarded-For", b}}).status, 200);
  // The sign-in page hands out codes under the same allowance.
  auto login = test::Get(port, "/admin/login", {{"X-Forwarded-For", a}});
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(test::CaptchaKeyOf(login.body), "");
  EXPECT_NE(test::CaptchaKeyOf(test::Get(port, "/admin/login", {{"X-Forwarded-For", b}}).body), "");

  // Comments: the third post is refused before its captcha is spent.
  std::string comments = "/api/entries/" + std::to_string(id) + "/comments";
  for (int i = 0; i < 2; ++i) {
    auto r = test::PostForm(port, comments, "content=hi&captcha=" + std::string(kCaptchaCode) + "&captcha_key=" + keys[i],
                            {{"X-Forwarded-For", a}});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  ExpectRefused(test::PostForm(port, comments, "content=hi&captcha=" + std::string(kCaptchaCode) + "&captcha_key=" + keys[2],
                               {{"X-Forwarded-For", a}}),
                "comment");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_comments WHERE entry_id = ?", {id}), 2);
  EXPECT_EQ(Count("SELECT comment_count FROM lm_entries WHERE id = ?", {id}), 2);
  auto spared = test::PostForm(port, comments, "content=hi&captcha=" + std::string(kCaptchaCode) + "&captcha_key=" + keys[2],
                               {{"X-Forwarded-For", b}});
  EXPECT_EQ(spared.status, 200) << spared.body;
}

TEST_P(ClientLimitsTest, DefaultsStopAFloodOfUsefulMarks) {
  if (GetParam() == test::Backend::kMySQL) GTEST_SKIP() << "the defaults are one setting, not a query";
  Site("{}");
  int64_t id = EntryID("tools/2024-06-01-v1-1.md");
  std::string react = "/api/entries/" + std::to_string(id) + "/react";
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    auto r = test::PostForm(port, react, "kind=useful", From("192.0.2.1", i));
    if (r.status == 429) ++refused;
  }
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(Count("SELECT useful_count FROM lm_entries WHERE id = ?", {id}), 30);
  // IPv6 addresses of one /64 share their allowance.
  auto v6 = test::PostForm(port, react, "kind=like", From("2001:db8:1:2::1", 100));
  EXPECT_EQ(v6.status, 200);
  for (int i = 0; i < 29; ++i)
    test::PostForm(port, react, "kind=like", From("2001:db8:1:2:aaaa::" + std::to_string(i + 2), 101 + i));
  EXPECT_EQ(test::PostForm(port, react, "kind=like", From("2001:db8:1:2:ffff::1", 200)).status, 429);
  EXPECT_EQ(test::PostForm(port, react, "kind=like", From("2001:db8:1:3::1", 201)).status, 200);
}

LM_SITE_SUITE(ClientLimitsTest);

}  // namespace
}  // namespace lm
