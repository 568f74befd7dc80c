// Captcha, comments and reactions over the real server, on SQLite and on
// MariaDB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <vector>

#include "core/strings.h"
#include "site/sample_site.h"

namespace lm {
namespace {

using test::JSONOf;

// Posts forms to the captcha, comment and reaction endpoints and checks both the JSON replies and
// the rows they leave behind. Tests start a site with Site(), passing the engage settings they
// need, and find entries by path with EntryID. CaptchaKey fetches a key, which is sent along with
// the known answer kCaptchaCode to get a comment accepted. Rows and captcha keys persist within a
// test, so later steps often depend on what earlier ones stored or used up.
class EngageTest : public test::CaptchaSiteTest {
 protected:
  static std::string CaptchaKey(int port) {
    auto reply = test::Get(port, "/api/captcha");
    return json::AsString(JSONOf(reply)["data"]["key"]);
  }
};

// Reads the message from the JSON envelope, which refusals and successes share; the tests tell
// refusals apart by this text as well as by status.
std::string Msg(const test::HttpReply& r) { return json::AsString(JSONOf(r)["message"]); }

TEST_P(EngageTest, CaptchaHandsOutAKeyAndAnImage) {
  Site("{}");
  auto reply = test::Get(port, "/api/captcha");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json body = JSONOf(reply);
  EXPECT_EQ(body["message"], "ok");
  std::string key = json::AsString(body["data"]["key"]);
  // The length is checked on its own because the search for a foreign character below would also
  // pass on an empty key.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_TRUE(StartsWith(json::AsString(body["data"]["image"]), "data:image/png;base64,"));
  for (const char* method : {"POST", "HEAD"}) {
    test::HttpCall call;
    call.method = method;
    call.path = "/api/captcha";
    auto refused = test::Http(port, call);
    EXPECT_EQ(refused.status, 405) << method;
    // A reply to HEAD carries no body, so the message can be checked only for POST.
    if (std::string(method) == "POST") {
      EXPECT_EQ(Msg(refused), "GET only");
    }
  }
}

TEST_P(EngageTest, CommentRefusalsUnderThePendingPolicy) {
  Site(R"({"engage": {"comment_policy": "pending"}})");
  int64_t id = EntryID("tools/2024-05-01-v1-0.md");
  int64_t hidden = EntryID("secret/2024-05-02-internal.md");
  // Both ids must be real. If a lookup gave 0, the hidden entry's case below would be refused as
  // an invalid id and no longer show that hidden entries answer like missing ones.
  ASSERT_GT(id, 0);
  ASSERT_GT(hidden, 0);
  std::string path = "/api/entries/" + std::to_string(id) + "/comments";

  // None of these forms carries a captcha key, so the messages also show the order of the checks.
  // A filled website field, blank content ("+++" decodes to three spaces) and 2001 bytes are
  // refused before the captcha is looked at, and so is an unknown or hidden entry, which answers
  // 404 rather than "captcha required".
  struct Case {
    std::string path, form;
    int status;
    std::string message;
  } cases[] = {
      {"/api/entries/0/comments", "content=hi", 400, "invalid entry id"},
      {"/api/entries/x/comments", "content=hi", 400, "invalid entry id"},
      {path, "content=hi&website=http%3A%2F%2Fspam.example", 400, "failed to post comment"},
      {path, "content=+++", 400, "content required"},
      {path, "content=" + std::string(2001, 'a') + "&captcha=" + kCaptchaCode, 400, "content too long"},
      {path, "content=hi", 400, "captcha required"},
      {"/api/entries/999999/comments", "content=hi", 404, "entry not found"},
      {"/api/entries/" + std::to_string(hidden) + "/comments", "content=hi", 404, "entry not found"},
  };
  for (const auto& c : cases) {
    auto reply = test::PostForm(port, c.path, c.form);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.form.substr(0, 40) << ": " << reply.body;
    EXPECT_EQ(Msg(reply), c.message) << c.form.substr(0, 40);
  }

  // A refused length does not spend the code; a wrong answer does.
  std::string key = CaptchaKey(port);
  auto too_long = test::PostForm(port, path, "content=" + std::string(2001, 'a') + "&captcha_key=" + key + "&captcha=" + kCaptchaCode);
  EXPECT_EQ(Msg(too_long), "content too long");
  // The answer "incorrect" instead of "expired" proves that the key outlived the overlong post
  // before it.
  auto wrong = test::PostForm(port, path, "content=hi&captcha_key=" + key + "&captcha=ZZZZ");
  EXPECT_EQ(Msg(wrong), "captcha incorrect");
  // The right code comes too late: the key is gone after one wrong answer, so a retry needs a new
  // key.
  auto again = test::PostForm(port, path, "content=hi&captcha_key=" + key + "&captcha=" + std::string(kCaptchaCode));
  EXPECT_EQ(Msg(again), "captcha expired");

  test::HttpCall put;
  put.method = "PUT";
  put.path = path;
  EXPECT_EQ(Msg(test::Http(port, put)), "GET or POST only");
  // An invalid id is reported even for a method that is not allowed, so the id is checked before
  // the method here. The react route does it the other way round, as its GET further down shows.
  put.path = "/api/entries/-3/comments";
  EXPECT_EQ(Msg(test::Http(port, put)), "invalid entry id");

  // Exactly 2000 bytes (in lower-case, the answer's case does not matter)
  // is held for moderation: no count, not listed.
  key = CaptchaKey(port);
  auto held = test::PostForm(port, path, "content=" + std::string(2000, 'b') + "&captcha_key=" + key + "&captcha=ac3d");
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(JSONOf(held)["data"]["status"], "pending");
  EXPECT_GT(json::AsInt(JSONOf(held)["data"]["id"]), 0);
  EXPECT_EQ(Count("SELECT comment_count FROM lm_entries WHERE id = ?", {id}), 0);
  auto list = test::Get(port, path);
  EXPECT_EQ(list.status, 200);
  // With nothing approved the list is null, not an empty array, so a client has to accept both
  // forms.
  EXPECT_TRUE(JSONOf(list)["data"].is_null()) << list.body;
  // The row exists although the list hides it, and holds a 16-character hash in ip_hash.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_comments WHERE status = 'pending' AND LENGTH(ip_hash) = 16"), 1);
}

TEST_P(EngageTest, AutoPolicyPublishesAtOnce) {
  Site(R"({"engage": {"comment_policy": "auto"}})");
  int64_t id = EntryID("tools/2024-05-01-v1-0.md");
  std::string path = "/api/entries/" + std::to_string(id) + "/comments";

  std::string long_name;
  // Each "é" is two bytes in UTF-8, so the name is 70 code points and 140 bytes once decoded, over
  // the limit by either measure.
  for (int i = 0; i < 70; ++i) long_name += "%C3%A9";  // 70 times "é"
  int n = 0;
  // In turn a missing name, one padded with blanks ("+" decodes to a space) and one that is too
  // long; the list is checked in this same order.
  for (const std::string& nickname : {std::string(), std::string("+Ada+"), long_name}) {
    std::string key = CaptchaKey(port);
    auto reply = test::PostForm(port, path,
                                "nickname=" + nickname + "&content=Nice+release&captcha_key=" + key + "&captcha=" + kCaptchaCode);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(JSONOf(reply)["data"]["status"], "approved");
    // The counter rises by one with each post, since an approved comment counts at once, unlike a
    // pending one.
    EXPECT_EQ(Count("SELECT comment_count FROM lm_entries WHERE id = ?", {id}), ++n);
  }
  Json list = JSONOf(test::Get(port, path))["data"];
  ASSERT_EQ(list.size(), 3u) << list.dump();
  // An empty nickname is shown as "Guest", and comments are listed oldest first.
  EXPECT_EQ(list[0]["nickname"], "Guest");
  EXPECT_EQ(list[0]["content"], "Nice release");
  EXPECT_TRUE(list[0].contains("created_at"));
  EXPECT_EQ(list[1]["nickname"], "Ada");
  std::string capped = json::AsString(list[2]["nickname"]);
  // The cut falls between characters: 64 code points of two bytes make 128, so no "é" is split.
  EXPECT_EQ(capped.size(), 128u) << "64 two-byte code points";
}

TEST_P(EngageTest, CommentsSwitchedOff) {
  Site(R"({"engage": {"comments_enabled": false}})");
  int64_t id = EntryID("tools/2024-05-01-v1-0.md");
  // No captcha is sent, yet the answer is 403, so the switch is checked before the captcha.
  auto reply = test::PostForm(port, "/api/entries/" + std::to_string(id) + "/comments", "content=hi");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(Msg(reply), "comments disabled");
  // Switching comments off stops posting only; the list can still be read.
  EXPECT_EQ(test::Get(port, "/api/entries/" + std::to_string(id) + "/comments").status, 200);
}

TEST_P(EngageTest, ReactionsOncePerEntryKindAndVisitor) {
  Site("{}");
  int64_t id = EntryID("tools/2024-05-01-v1-0.md");
  int64_t hidden = EntryID("secret/2024-05-02-internal.md");
  std::string path = "/api/entries/" + std::to_string(id) + "/react";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers browser = {{"User-Agent", "browser-a"}};
  // The value is 40 hexadecimal digits, which is accepted as a visitor id, unlike the one below.
  const Headers with_id = {{"User-Agent", "browser-a"}, {"Cookie", "lm_vid=ABCDEF0123456789ABCDEF0123456789ABCDEF01"}};
  const Headers odd_id = {{"User-Agent", "browser-a"}, {"Cookie", "lm_vid=not-a-visitor-id"}};

  // The cases share one entry and run in order, so each count builds on those before: like gives
  // 1/0, the repeat changes nothing, useful gives 1/1, and the like under a visitor id gives 2/1.
  // Moving or adding a successful case changes the numbers after it. The kind must match exactly,
  // so "Like" and "like " with a trailing space are both refused.
  struct Case {
    std::string path, form;
    Headers headers;
    int status;
    std::string expect;  // the message, or the data as JSON
  } cases[] = {
      {path, "kind=like", browser, 200, R"({"like_count":1,"useful_count":0})"},
      {path, "kind=like", browser, 200, R"({"already":true})"},
      // A cookie that is not a visitor id is the same browser as before.
      {path, "kind=like", odd_id, 200, R"({"already":true})"},
      {path, "kind=useful", browser, 200, R"({"like_count":1,"useful_count":1})"},
      // Once it holds a visitor id the browser is a new visitor.
      {path, "kind=like", with_id, 200, R"({"like_count":2,"useful_count":1})"},
      {path, "kind=Like", browser, 400, "kind must be like or useful"},
      {path, "kind=like+", browser, 400, "kind must be like or useful"},
      {"/api/entries/abc/react", "kind=like", browser, 400, "invalid entry id"},
      {"/api/entries/999999/react", "kind=like", browser, 404, "entry not found"},
      {"/api/entries/" + std::to_string(hidden) + "/react", "kind=like", browser, 404, "entry not found"},
  };
  for (const auto& c : cases) {
    auto reply = test::PostForm(port, c.path, c.form, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.form << ": " << reply.body;
    Json body = JSONOf(reply);
    // Compact JSON is compared as a whole, so an extra or missing field in the data fails too.
    std::string got = c.status == 200 ? json::Compact(body["data"]) : json::AsString(body["message"]);
    EXPECT_EQ(got, c.expect) << c.path << " " << c.form;
  }
  // The id is invalid as well, but the method is refused first.
  auto get = test::Get(port, "/api/entries/x/react");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(Msg(get), "POST only");

  // Identical requests at the same moment count once.
  std::string other = "/api/entries/" + std::to_string(EntryID("tools/2024-06-01-v1-1.md")) + "/react";
  // std::launch::async gives each request its own thread; deferred calls would run one by one
  // inside get() and never overlap. The lambdas hold references to other and browser, which
  // outlive them because each future is waited for below.
  std::vector<std::future<test::HttpReply>> burst;
  for (int i = 0; i < 8; ++i)
    burst.push_back(std::async(std::launch::async, [&] { return test::PostForm(port, other, "kind=like", browser); }));
  int fresh = 0;
  for (auto& f : burst) {
    auto reply = f.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    // A repeat is still a 200, so only the missing "already" tells the one reaction that counted
    // from the other seven.
    if (!JSONOf(reply)["data"].contains("already")) ++fresh;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(Count("SELECT like_count FROM lm_entries WHERE url_path = 'tools/2024-06-01-v1-1.md'"), 1);
  // Three rows come from the cases above (like and useful from the browser, like under the visitor
  // id) and one from the burst; refused and repeated reactions leave none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_reactions"), 4);
}

LM_SITE_SUITE(EngageTest);

}  // namespace
}  // namespace lm
