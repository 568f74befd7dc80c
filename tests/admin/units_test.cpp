// The pieces of admin access that need no server: path and target rules,
// the action log's file format and marking, tickets, the OAuth2 rate
// table and claims, cookie names, role codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "admin/accounts.h"
#include "admin/admin_log.h"
#include "admin/dispatcher.h"
#include "admin/login.h"
#include "admin/login_throttle.h"
#include "admin/oauth.h"
#include "admin/web_sso.h"
#include "config/i18n.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "manage/admin_stats_series.h"
#include "support/testenv.h"

namespace lm {
namespace {

// Each expected value follows from two steps: cut the leading "/admin", then drop at most one
// trailing slash. "/admin/users//" becomes "/users//" and then "/users/", so the second slash
// survives. "/admin" and "/admin/" both give "/", not an empty string, and letter case is kept.
TEST(AdminSubPath, StripsPrefixAndOneSlash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/admin", "/"},           {"/admin/", "/"},
      {"/admin/users/", "/users"}, {"/admin/users//", "/users/"},
      {"/admin/Login", "/Login"}, {"/admin/oauth/start", "/oauth/start"},
  };
  for (const auto& c : cases) EXPECT_EQ(adminSubPath(c.in), c.want) << c.in;
}

// The value ends up in a redirect, so whatever is not a plain path under /admin falls back to
// "/admin" instead of failing. A missing leading slash is added and a query is kept. Other sites,
// other paths, "..", blanks and control characters fall back; a line break could otherwise start a
// new header line.
TEST(WebSSO, SanitizeNext) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/admin"},
      {"  ", "/admin"},
      {"admin/users", "/admin/users"},
      {"/admin/settings?tab=a", "/admin/settings?tab=a"},
      {"/projects", "/admin"},
      {"https://evil.example/admin", "/admin"},
      {"/admin/../etc", "/admin"},
      {"/admin/x y", "/admin"},
      {"/admin/x\ty", "/admin"},
      {"/admin\r\nSet-Cookie: a=b", "/admin"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeAdminNext(c.in), c.want) << c.in;
}

TEST(WebSSO, TicketWorksOnceAndExpires) {
  auto issued = issueWebSSOTicket(7, "root", "admin/users");
  ASSERT_TRUE(issued.ok());
  // 24 bytes written as lower-case hex make 48 characters; the next check pins the alphabet.
  EXPECT_EQ(issued.value.ticket.size(), 48u);
  EXPECT_EQ(issued.value.ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The target is cleaned when the ticket is issued, so the caller's "admin/users" already carries
  // its leading slash here and again when the ticket is consumed.
  EXPECT_EQ(issued.value.next, "/admin/users");
  EXPECT_EQ(issued.value.expire_at, timeutil::NowUnix() + 90);

  // Consuming hands back the identity stored at issue and uses the ticket up, so the same string
  // finds nothing the second time.
  auto first = consumeWebSSOTicket(issued.value.ticket);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->UID, 7);
  EXPECT_EQ(first->Username, "root");
  EXPECT_EQ(first->Next, "/admin/users");
  EXPECT_FALSE(consumeWebSSOTicket(issued.value.ticket).has_value()) << "a ticket works once";
  EXPECT_FALSE(consumeWebSSOTicket("").has_value());

  // Expiring now still works; one second past it does not.
  auto edge = issueWebSSOTicket(1, "a", "");
  // Shifting the stored tickets stands in for waiting. A ticket issued with 90 seconds to live now
  // expires at the present second, which pins the comparison as inclusive.
  ShiftWebSSOTicketsForTest(-90);
  EXPECT_TRUE(consumeWebSSOTicket(edge.value.ticket).has_value());
  auto late = issueWebSSOTicket(1, "a", "");
  // The edge ticket is already used up, so this shift matters to the new ticket alone: 90 - 91
  // leaves it one second past its end.
  ShiftWebSSOTicketsForTest(-91);
  EXPECT_FALSE(consumeWebSSOTicket(late.value.ticket).has_value());
}

// Only the values of secret names are replaced; names, order and the other pairs stay as they were
// sent. PWD shows that case is ignored, "flag" that a name without "=" passes through, and
// "token=" that even an empty value is masked, so the log does not tell whether one was given.
TEST(AdminLog, MasksSecretQueryValues) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"a=1&b=2", "a=1&b=2"},
      {"ticket=abc&next=%2Fadmin", "ticket=***&next=%2Fadmin"},
      {"code=xyz&state=s1", "code=***&state=***"},
      {"old_password=x&PWD=y&client_secret=z", "old_password=***&PWD=***&client_secret=***"},
      {"access_token=t&pass=p&q=keep", "access_token=***&pass=***&q=keep"},
      {"%74oken=t", "%74oken=***"},  // the name is matched decoded
      {"flag&token=", "flag&token=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskAdminLogQuery(c.in), c.want) << c.in;
}

// One matching rule in the act, path, query or user agent is enough. Deleting a user is marked
// while updating one is not, and a failed sign-in is marked while a good one is not. The agent is
// matched ignoring case, as NMAP shows.
TEST(AdminLog, SuspiciousRules) {
  struct Case {
    const char* act;
    const char* path;
    const char* query;
    const char* ua;
    bool want;
  } cases[] = {
      {"login", "/api/admin/login", "", "Mozilla", false},
      {"login_failed", "/api/admin/login", "", "Mozilla", true},
      {"users_delete:bob", "/api/admin/users/3", "", "", true},
      {"users_update:bob", "/api/admin/users/3", "", "", false},
      {"settings-save", "/admin/../x", "", "", true},
      {"x", "/p", "q=1 UNION SELECT 2", "", true},
      {"x", "/p", "a=%3Cscript", "", false},  // stored undecoded: no "<script"
      {"x", "/p", "a=<script>", "", true},
      {"x", "/p", "", "NMAP scripting engine", true},
      {"x", "/.env", "", "", true},
      {"x", "/admin/config.json", "", "", true},
      {"index", "/admin", "page=2", "curl/8", false},
  };
  for (const auto& c : cases) {
    AdminLogRecord r;
    r.act = c.act;
    r.path = c.path;
    r.query = c.query;
    r.user_agent = c.ua;
    EXPECT_EQ(isSuspiciousAdminLog(r), c.want) << c.act << " " << c.path << " " << c.query << " " << c.ua;
  }
}

// The log functions work on cache/admin_log under the current directory, so each test moves into a
// folder of its own. The order of the members matters: cd is built from dir's path, and it is
// destroyed before dir because members go in reverse order.
class AdminLogFiles : public testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedChdir cd{dir.path()};
};

// Four calls leave two lines. A blank act is stored as "index", the two reindex acts are not
// logged (one of them even with a query attached), and " login " is trimmed and stored under the
// name passed in.
TEST_F(AdminLogFiles, WritesOneRecordPerLineInTheDaysFile) {
  http::Request r = http::Request::Make("POST", "/api/admin/x?token=abc&page=2");
  r.header.Set("User-Agent", "UA/1");
  writeAdminLog(r, "   ");
  writeAdminLog(r, "reindex/schedule");
  writeAdminLog(r, "reindex/progress?x");
  writeAdminLogAs(r, " login ", "root");
  std::string day = timeutil::FormatLocal(timeutil::NowUnix(), "%Y-%m-%d");
  std::string text = dir.Read("cache/admin_log/" + day + ".log");
  std::vector<std::string> lines = Split(Trim(text), "\n");
  ASSERT_EQ(lines.size(), 2u) << text;
  auto first = json::Parse(lines[0]);
  ASSERT_TRUE(first.ok());
  // The keys are compared in the order they stand in the line. The expected list is not
  // alphabetical, so this also pins the field order the writer uses.
  std::vector<std::string> keys;
  for (auto it = first.value.begin(); it != first.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(Join(keys, ","), "time,ts,username,ip,act,method,path,user_agent,query,is_suspicious");
  EXPECT_EQ(first.value["act"], "index");
  // writeAdminLog takes the name from the request; this one carries no sign-in, so the record says
  // "guest".
  EXPECT_EQ(first.value["username"], "guest");
  EXPECT_EQ(first.value["ip"], "127.0.0.1");
  EXPECT_EQ(first.value["method"], "POST");
  EXPECT_EQ(first.value["path"], "/api/admin/x");
  EXPECT_EQ(first.value["user_agent"], "UA/1");
  EXPECT_EQ(first.value["query"], "token=***&page=2");
  EXPECT_EQ(first.value["is_suspicious"], false);
  auto second = json::Parse(lines[1]);
  EXPECT_EQ(second.value["act"], "login");
  EXPECT_EQ(second.value["username"], "root");
}

// Records run from ts 1000 to 1699, so the newest 500 are 1699 down to 1200, returned newest
// first. The bad lines stand before record 350, inside the kept range: 350 good records follow
// them and 150 come from before them, so a reader that stopped there would fall short of 500.
TEST_F(AdminLogFiles, LoaderKeepsTheNewest500AndSkipsBadLines) {
  std::string body;
  for (int i = 0; i < 700; ++i) {
    if (i == 350) body += "not json\n\n   \n[1,2]\n";
    // The records carry no is_suspicious member, so the loader has to work the mark out from the
    // act. Only the last record has an act that earns it.
    Json rec = {{"time", "t"}, {"ts", 1000 + i}, {"username", "u"}, {"act", i == 699 ? "users_delete:x" : "a"}};
    body += json::Compact(rec) + "\n";
  }
  dir.Write("cache/admin_log/2026-03-07.log", body);
  dir.Write("cache/admin_log/2026-03-08.log", "");
  dir.Write("cache/admin_log/notes.txt", "x");
  auto records = loadAdminLogFile("2026-03-07.log");
  ASSERT_EQ(records.size(), 500u);
  EXPECT_EQ(records.front().ts, 1699);
  EXPECT_TRUE(records.front().is_suspicious);
  EXPECT_EQ(records.back().ts, 1200);
  EXPECT_FALSE(records.back().is_suspicious);

  // A folder part is dropped; a climbing or foreign name gives nothing.
  EXPECT_EQ(loadAdminLogFile("../admin_log/2026-03-07.log").size(), 500u);
  // The first two names contain "..", notes.txt exists but is not a .log file, and the last two
  // name no file to read. Each gives an empty list, not an error.
  for (const char* bad : {"..log", "2026-03-07..log", "notes.txt", "", "missing.log"})
    EXPECT_TRUE(loadAdminLogFile(bad).empty()) << bad;

  // Files come newest name first, and the empty one is listed too. notes.txt is left out. The
  // argument only decides which entry is marked active.
  auto files = listAdminLogFiles("2026-03-07.log");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "2026-03-08.log");
  EXPECT_FALSE(files[0].active);
  EXPECT_EQ(files[1].name, "2026-03-07.log");
  EXPECT_TRUE(files[1].active);
  EXPECT_EQ(files[1].size, static_cast<int64_t>(body.size()));
}

TEST_F(AdminLogFiles, LineOverTheBufferEndsReading) {
  std::string body = json::Compact(Json{{"ts", 1}, {"act", "a"}}) + "\n";
  // This line is ten bytes over 1 MiB. Unlike a line that does not parse, which is skipped, it
  // ends the reading: the record before it is kept and the good one after it is not returned.
  body += std::string((1 << 20) + 10, 'x') + "\n";
  body += json::Compact(Json{{"ts", 2}, {"act", "b"}}) + "\n";
  dir.Write("cache/admin_log/2026-01-01.log", body);
  auto records = loadAdminLogFile("2026-01-01.log");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].act, "a");
}

TEST(OAuthRate, ThirtyPerMinutePerKey) {
  // Times are passed in, so no test waits. The table outlives a single test, which is why the
  // tests use keys of their own and times far apart.
  const int64_t t0 = 5'000'000;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(adminOAuthRateAllowAt("k1", t0 + i)) << i;
  EXPECT_FALSE(adminOAuthRateAllowAt("k1", t0 + 30)) << "31st inside the window";
  EXPECT_TRUE(adminOAuthRateAllowAt("k2", t0 + 30)) << "keys count apart";
  // A request exactly 60 s after the oldest still counts that one.
  EXPECT_FALSE(adminOAuthRateAllowAt("k1", t0 + 60));
  // At 61 seconds the entry from t0 has left and the 29 from t0+1 to t0+29 remain, so one more
  // fits. The refusals at t0+30 and t0+60 must not have been counted, or this would be refused as
  // well.
  EXPECT_TRUE(adminOAuthRateAllowAt("k1", t0 + 61));
  // Blank keys share "unknown".
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(adminOAuthRateAllowAt(i % 2 ? "" : "unknown", t0 + i));
  // Empty strings and "unknown" made 15 requests each and filled one shared count of 30, and a key
  // of blanks joins the same count.
  EXPECT_FALSE(adminOAuthRateAllowAt("  ", t0 + 31));
}

// Every new key is let in even when the table is full, so room is made by dropping entries, not by
// turning newcomers away.
TEST(OAuthRate, TableStaysBounded) {
  const int64_t t0 = 9'000'000;
  for (size_t i = 0; i < kOAuthRateMaxKeys + 500; ++i)
    ASSERT_TRUE(adminOAuthRateAllowAt("ip-" + std::to_string(i), t0));
  EXPECT_LE(adminOAuthRateKeysForTest(), kOAuthRateMaxKeys);
  // Once their window has passed, idle keys leave at the next sweep.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(adminOAuthRateAllowAt("busy", t0 + 200));
  // At t0+200 the earlier keys have been idle for longer than the 60-second window, while "busy"
  // has used its 30 and is refused. The table may then hold no more than two keys.
  EXPECT_FALSE(adminOAuthRateAllowAt("busy", t0 + 201));
  EXPECT_LE(adminOAuthRateKeysForTest(), 2u);
}

// Three counts meet here: failures on the name from everywhere, on the name from one address, and
// the wait that follows. The first only switches the slowing on; the length of the wait comes from
// the address's own failures, one allowed per 60 seconds, two per 300, three per 900.
TEST(LoginThrottle, ANameUnderPressureSlowsOnlyItsFailingAddresses) {
  using std::chrono::seconds;
  LoginThrottle t;
  auto t0 = LoginThrottle::Clock::time_point(seconds(1'000'000));
  // Below the ceiling a name's failures from many addresses hold no one back.
  for (int a = 0; a < 99; ++a) t.RecordFailure("10.0." + std::to_string(a / 200) + "." + std::to_string(a % 200), "root", t0);
  EXPECT_EQ(t.RetryAfter("10.0.0.1", "root", t0), 0);
  t.RecordFailure("10.9.9.9", "root", t0);  // the hundredth
  // Past it, an address with its own failure waits longer with each one...
  EXPECT_EQ(t.RetryAfter("10.0.0.1", "root", t0), 60);
  EXPECT_EQ(t.RetryAfter("10.0.0.1", "root", t0 + seconds(61)), 0);
  t.RecordFailure("10.0.0.1", "root", t0 + seconds(61));
  // The wait runs from the older of the two failures: t0 + 300 - 130 = 170. Counted from the newer
  // one it would be 231.
  EXPECT_EQ(t.RetryAfter("10.0.0.1", "root", t0 + seconds(130)), 170);  // two within five minutes
  t.RecordFailure("10.0.0.1", "root", t0 + seconds(300));
  EXPECT_EQ(t.RetryAfter("10.0.0.1", "root", t0 + seconds(361)), 900 - 361);  // three within the window
  // ...while an address without failures of its own, and other names, go on.
  EXPECT_EQ(t.RetryAfter("10.50.0.1", "root", t0 + seconds(361)), 0);
  EXPECT_EQ(t.RetryAfter("10.0.0.1", "bob", t0 + seconds(361)), 0);
  // A success clears that address's count for the name.
  t.RecordSuccess("10.0.0.1", "ROOT");
  EXPECT_EQ(t.RetryAfter("10.0.0.1", "root", t0 + seconds(361)), 0);
  // Once the window has passed, the name is no longer under pressure.
  t.RecordFailure("10.0.0.2", "root", t0 + seconds(1000));
  EXPECT_EQ(t.RetryAfter("10.0.0.2", "root", t0 + seconds(1001)), 0);
}

// This is the plain limit, with the name well below its overall ceiling: nine failures cost
// nothing, the tenth makes the address wait 900 seconds from the failures at t0.
TEST(LoginThrottle, TenFailuresFromAnAddressOrForANameFromItHoldBack) {
  using std::chrono::seconds;
  LoginThrottle t;
  auto t0 = LoginThrottle::Clock::time_point(seconds(2'000'000));
  for (int i = 0; i < 9; ++i) t.RecordFailure("192.0.2.1", "alice", t0);
  EXPECT_EQ(t.RetryAfter("192.0.2.1", "alice", t0), 0);
  t.RecordFailure("192.0.2.1", "alice", t0);
  EXPECT_EQ(t.RetryAfter("192.0.2.1", "alice", t0), 900);
  EXPECT_EQ(t.RetryAfter("192.0.2.1", "carol", t0), 900) << "the address, whatever the name";
  EXPECT_EQ(t.RetryAfter("192.0.2.2", "alice", t0), 0) << "the name, from elsewhere";
  EXPECT_EQ(t.RetryAfter("192.0.2.1", "alice", t0 + seconds(901)), 0);
  // One IPv6 subscriber counts as one address.
  for (int i = 0; i < 10; ++i) t.RecordFailure("2001:db8:1:2::" + std::to_string(i + 1), "alice", t0);
  // The ten failures came from ten different addresses sharing their first 64 bits. This address
  // never failed itself, yet it waits because the prefix is what is counted.
  EXPECT_GT(t.RetryAfter("2001:db8:1:2::ff", "alice", t0), 0);
}

TEST(OAuthClaims, TextForms) {
  struct Case {
    const char* body;
    const char* sub;
    const char* email;
    std::optional<bool> verified;
  } cases[] = {
      {R"({"sub":"abc","email":" A@B.c "})", "abc", "A@B.c", std::nullopt},
      {R"({"sub":1234567})", "1.234567e+06", "", std::nullopt},
      {R"({"sub":42,"email":null})", "42", "", std::nullopt},
      {R"({"sub":123456})", "123456", "", std::nullopt},
      {R"({"sub":0.00001})", "1e-05", "", std::nullopt},
      {R"({"sub":"s","email":"x@y","email_verified":false})", "s", "x@y", false},
      {R"({"sub":"s","email_verified":"false"})", "s", "", false},
      {R"({"sub":"s","email_verified":true})", "s", "", true},
  };
  for (const auto& c : cases) {
    auto got = adminOAuthParseClaims(c.body);
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.err.message();
    EXPECT_EQ(got.value.Sub, c.sub) << c.body;
    EXPECT_EQ(got.value.Email, c.email) << c.body;
    EXPECT_EQ(got.value.EmailVerified, c.verified) << c.body;
  }
  // A missing or empty sub, a body that is not an object and text that is not JSON all fail, so a
  // parsed result always names a subject.
  for (const char* bad : {R"({"email":"x"})", R"({"sub":""})", "[1]", "nope"})
    EXPECT_FALSE(adminOAuthParseClaims(bad).ok()) << bad;
  EXPECT_EQ(adminOAuthParseClaims(R"({"email":"x"})").err.message(), "missing sub");
}

// A failed linking returns to the settings page at its binding section, a failed sign-in to the
// sign-in page. The code is query-encoded, so the "&" in "a b&c" cannot start a second parameter.
TEST(OAuthRedirects, ErrorAddresses) {
  EXPECT_EQ(adminOAuthErrRedirect("link", "oauth_denied"), "/admin/settings?oauth_err=oauth_denied#admin-oauth-bind");
  EXPECT_EQ(adminOAuthErrRedirect("login", "a b&c"), "/admin/login?err=a+b%26c");
}

// The names cover what a cookie value cannot carry as it stands: spaces, separators, quotes and
// non-ASCII text. "100%41" must not come back as "100A", nor "x+y" with a space, and "~x" begins
// with a character the encoded form itself may use.
TEST(AdminCookieName, AnyNameRoundTrips) {
  for (std::string name : {"admin", "a.b-c_d@e", "Ann Lee", "a;b,c=\"d\"", "名字", "100%41", "x+y", "~x"}) {
    std::string enc = encodeAdminCookieName(name);
    // Cookie-safe, and nothing the HTTP layer would percent-decode.
    EXPECT_EQ(enc.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~@"),
              std::string::npos)
        << enc;
    EXPECT_EQ(decodeAdminCookieName(enc).value_or("?"), name);
  }
  EXPECT_EQ(encodeAdminCookieName("admin"), "admin");
  // Malformed text gives no name at all, which a caller can tell apart from an empty name.
  EXPECT_FALSE(decodeAdminCookieName("~*").has_value());
}

// A role code is lower-cased and stripped of characters it may not hold. An inner space is
// dropped, not turned into a hyphen, so "Site Editor" and "Site-Editor" give different codes.
// Nothing usable gives an empty string, which callers must expect.
TEST(Roles, CodesAndPermissionLists) {
  EXPECT_EQ(sanitizeRoleCode("  Site-Editor!  "), "site-editor");
  EXPECT_EQ(sanitizeRoleCode("Site Editor"), "siteeditor");
  EXPECT_EQ(sanitizeRoleCode(" SUPER_ADMIN "), "super_admin");
  EXPECT_EQ(sanitizeRoleCode("!!!"), "");
  // Entries are trimmed, then blanks, repeats and unknown permissions are dropped. Six entries
  // leave two.
  EXPECT_EQ(normalizePermissionList({"stats.view", " stats.view", "", "no.such", "users.read", "Stats.View"}),
            (std::vector<std::string>{"stats.view", "users.read"}));
}

TEST(LoginCaptcha, MessagesByFailure) {
  test::TempDir dir;
  test::CopySuppliedFiles(dir.path());
  // The language files are looked up from the current directory, so the copy and the move into it
  // must come before LoadLanguage.
  test::ScopedChdir cd(dir.path());
  ASSERT_FALSE(GetI18n().LoadLanguage("en"));
  EXPECT_EQ(mapLoginCaptchaError("en", "captcha required"), "Please enter the verification code.");
  EXPECT_NE(mapLoginCaptchaError("en", "captcha expired"), mapLoginCaptchaError("en", "captcha incorrect"));
  // A reason the mapping does not know gets one shared message, so its raw text does not reach the
  // page.
  EXPECT_EQ(mapLoginCaptchaError("en", "???"), mapLoginCaptchaError("en", "other"));
}

TEST(ActiveProjects, MonthOrder) {
  std::map<std::string, monthProjAgg> m = {
      {"b", {"b", "B", 3, 2}}, {"a", {"a", "A", 3, 1}}, {"c", {"c", "c", 5, 9}}, {"d", {"d", "d", 3, 1}}};
  // The larger first number leads, so c comes first with 5. Among the three with 3, the smaller
  // second number wins, which puts b with 2 last; a and d tie on both and stand in slug order.
  auto sorted = sortedActiveProjectsForMonth(m);
  std::vector<std::string> order;
  for (const auto& a : sorted) order.push_back(a.slug);
  EXPECT_EQ(Join(order, ","), "c,a,d,b");
}

}  // namespace
}  // namespace lm
