// Single sign-on tickets and the action log with its viewer, over the server.
#include <nlohmann/json.hpp>

#include "support/site.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/url.h"

namespace lm::test {
namespace {

// Signing in during SetUp matters beyond the session: it writes the first entry of the action log,
// which LogFileAndViewer counts on.
class LogAndSSO : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    if (!site) return;
    jar = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  }
  // Issues a ticket; returns the data member of the reply.
  Json Ticket(const std::string& body, const std::string& query = "") {
    // The status check does not stop the test, since a function that returns a value cannot use
    // the fatal assertions. With an empty body, Call sends no content type either.
    HttpReply r = Call(port(), jar, "POST", "/api/admin/web-sso" + query, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return BodyJSON(r)["data"];
  }
  // The log file is named after the local date in the form YYYY-MM-DD.log, so the name is built
  // from local time and not UTC.
  std::string Today() const { return timeutil::FormatLocal(timeutil::NowUnix(), "%Y-%m-%d") + ".log"; }
  CookieJar jar;
};

TEST_P(LogAndSSO, TicketsSignInOnce) {
  // Without a session, GET gets 405 while POST gets 401, so the method is checked before the
  // session.
  HttpReply get = Get(port(), "/api/admin/web-sso");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(BodyJSON(get)["message"], "POST only");
  EXPECT_EQ(PostJSON(port(), "/api/admin/web-sso", "{}").status, 401);

  // The target is given without its leading slash and comes back with one. In the link it is
  // escaped, so "/admin/users" reads %2Fadmin%2Fusers.
  Json t = Ticket(R"({"next":"admin/users"})");
  EXPECT_EQ(t["next"], "/admin/users");
  EXPECT_EQ(t["ticket"].get<std::string>().size(), 48u);
  EXPECT_EQ(t["path"], "/admin/web-sso?ticket=" + t["ticket"].get<std::string>() + "&next=%2Fadmin%2Fusers");
  EXPECT_GE(t["expire_at"].get<int64_t>(), timeutil::NowUnix() + 89);

  const std::string link = t["path"];
  // A POST to the link must not spend the ticket, because the GET that follows uses the same link
  // and has to succeed.
  HttpReply post = PostForm(port(), link, "");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");

  HttpReply first = Get(port(), link);
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.Header("location"), "/admin/users");
  // A separate, empty jar shows that the link's cookies alone carry the session, without help from
  // the fixture's sign-in.
  CookieJar other;
  other.Absorb(first);
  HttpReply me = Call(port(), other, "GET", "/api/admin/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(BodyJSON(me)["data"]["username"], "admin");
  // A used ticket leads to the sign-in page like a visit without a session, and sets no cookies.
  HttpReply second = Get(port(), link);
  EXPECT_EQ(second.status, 302);
  EXPECT_EQ(second.Header("location"), "/admin/login");
  EXPECT_TRUE(second.Headers("set-cookie").empty());
}

TEST_P(LogAndSSO, TicketTargets) {
  struct Case {
    // In order: the body and query that request the ticket, the next value put on the link, and
    // the expected redirect. In the last case "/projects" lies outside /admin, so the ticket falls
    // back to /admin. That would let the link's own value count, but "/admin/../x" is refused as
    // well and /admin remains.
    std::string body, query, open_next, want;
  } cases[] = {
      {"{}", "", "/admin/settings", "/admin/settings"},        // ticket for /admin: the link's next counts
      {R"({"next":"/admin/users"})", "", "/admin/settings", "/admin/users"},  // its own target wins
      {"", "?next=%2Fadmin%2Fstats", "", "/admin/stats"},     // next from the query of the API
      {R"({"next":"https://evil.example/x"})", "", "//evil", "/admin"},
      {R"({"next":"/projects"})", "", "/admin/../x", "/admin"},
  };
  for (const auto& c : cases) {
    // Each case needs its own ticket because opening the link uses it up. The link is built by
    // hand, not taken from `path`, so that its next value can differ from the ticket's or be left
    // out.
    Json t = Ticket(c.body, c.query);
    std::string link = "/admin/web-sso?ticket=" + t["ticket"].get<std::string>();
    if (!c.open_next.empty()) link += "&next=" + http::QueryEscape(c.open_next);
    HttpReply r = Get(port(), link);
    EXPECT_EQ(r.status, 302) << c.body;
    EXPECT_EQ(r.Header("location"), c.want) << c.body << c.query;
  }
}

// The steps run in a fixed order because the log is checked by position: sign-in from SetUp,
// ticket issued, ticket used, failed sign-in.
TEST_P(LogAndSSO, LogFileAndViewer) {
  Json t = Ticket(R"({"next":"/admin"})");
  ASSERT_EQ(Get(port(), "/admin/web-sso?ticket=" + t["ticket"].get<std::string>() + "&next=%2Fadmin").status, 302);
  CookieJar failed;
  ApiSignIn(port(), failed, "admin", "wrong-password");

  std::string text = site->dir().Read("cache/admin_log/" + Today());
  // The file holds one JSON object per line. Trimming removes the final newline, which would
  // otherwise produce an empty last element that cannot be parsed.
  std::vector<std::string> lines = Split(Trim(text), "\n");
  std::vector<std::string> acts;
  for (const std::string& line : lines) acts.push_back(json::Parse(line).value["act"]);
  EXPECT_EQ(Join(acts, ","), "login,web_sso_ticket,web_sso_login,login_failed");
  // The ticket never reaches the file in the clear.
  EXPECT_EQ(text.find(t["ticket"].get<std::string>()), std::string::npos) << text;
  Json sso = json::Parse(lines[2]).value;
  // Only the ticket's value is masked. The rest of the query stays in its escaped form.
  EXPECT_EQ(sso["query"], "ticket=***&next=%2Fadmin");
  EXPECT_EQ(sso["username"], "admin");
  EXPECT_EQ(sso["path"], "/admin/web-sso");
  // A failed sign-in names the user name that was tried.
  EXPECT_EQ(json::Parse(lines[3]).value["username"], "admin");

  HttpReply view = Call(port(), jar, "GET", "/admin/logs?format=json");
  ASSERT_EQ(view.status, 200);
  Json data = BodyJSON(view)["data"];
  EXPECT_EQ(BodyJSON(view)["message"], "ok");
  EXPECT_EQ(data["current_file"], Today());
  ASSERT_EQ(data["files"].size(), 1u);
  EXPECT_EQ(data["files"][0]["active"], true);
  EXPECT_EQ(data["logs"].size(), 4u);
  EXPECT_EQ(data["suspicious_count"], 1);
  // Newest entries come first. The comparison allows equality because entries written in the same
  // second share a timestamp.
  EXPECT_EQ(data["logs"][0]["ts"].get<int64_t>() >= data["logs"][3]["ts"].get<int64_t>(), true);

  // The first name decodes to ../../config.json, which from cache/admin_log is the site's real
  // configuration file. The second ends like a log file but is not a dated name, and the third has
  // another extension. None of them may yield entries.
  for (const char* bad : {"..%2F..%2Fconfig.json", "..log", "x.txt"}) {
    Json d = BodyJSON(Call(port(), jar, "GET", std::string("/admin/admin-log?format=json&file=") + bad))["data"];
    EXPECT_EQ(d["logs"].size(), 0u) << bad;
  }
  // Without format=json the viewer answers with a page, which must list the ticket sign-in and
  // mark at least one entry as flagged.
  HttpReply page = Call(port(), jar, "GET", "/admin/admin-log");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("web_sso_login"), std::string::npos);
  EXPECT_NE(page.body.find("class=\"is-flagged\""), std::string::npos);
}

LM_SITE_SUITE(LogAndSSO);

}  // namespace
}  // namespace lm::test
