// The public site while its MariaDB server is stopped, then frozen
// (SIGSTOP), on a server of the test's own: a hidden project stays hidden,
// what needs data (the portal and the project pages included) answers 503
// with Retry-After instead of passing for empty content, what needs no
// query answers at once (pages kept from before the outage included), and
// the site recovers by itself when the server is back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/strings.h"
#include "site_server.h"
#include "own_db_site.h"
#include "support/site.h"

namespace lm {
namespace {

using test::HttpCall;
using test::HttpReply;
using test::SiteServerTest;

// Liveness bounds, far above what a healthy answer takes: a request that
// queues behind a hung database (minutes before) runs into them.
constexpr int kDataTimeoutSec = 15;
constexpr int kNoQueryTimeoutSec = 5;

constexpr const char* kEntry = "/tools/2024-05-01-release.md";

struct Probe {
  std::string method, path, body;
  int want;            // the status expected while the database is out
  bool needs_db;       // false: must answer without waiting for the database
  bool signed_in = false;  // sent with the administrator's session
};

// What the site answers while the database cannot: every kind of page and
// API once.
std::vector<Probe> OutageProbes(int64_t entry_id, const std::string& captcha_key) {
  std::string id = std::to_string(entry_id);
  Json login = {{"username", "admin"}, {"password", "whatever-1"}, {"captcha", test::kCaptchaCode},
                {"captcha_key", captcha_key}};
  return {
      {"GET", "/secret/", "", 404, true},
      {"GET", "/secret/stats", "", 404, true},
      {"GET", "/secret/2024-07-01-hidden.md", "", 404, true},
      {"GET", "/secret/img/x.png", "", 404, true},
      // Not kept before the outage (an entry never asked for): built from
      // rows only the database has, so 503. Junk in a query leaves the page
      // kept before.
      {"GET", "/tools/2024-05-20-patch.md?lang=zh-cn", "", 503, true},
      {"GET", std::string(kEntry) + "?during=outage", "", 200, false},
      // Never a list of empty projects, nor the folders in its place: the
      // portal is made from the cards kept for the current content.
      {"GET", "/?during=outage", "", 200, false},
      {"GET", "/tools/?ym=2024-05", "", 503, true},
      {"GET", "/tools/?during=outage", "", 200, true},
      // A name without a folder may still be a visible row: the database
      // would have to say.
      {"GET", "/no-such-project", "", 503, true},
      {"GET", "/tools/stats", "", 503, true},
      {"GET", "/stats", "", 503, true},
      {"GET", "/sitemap.xml?lang=zh-cn", "", 503, true},
      {"GET", "/sitemap.xml?during=outage", "", 200, false},
      {"GET", "/llms.txt", "", 503, true},
      {"GET", "/search?q=release", "", 503, true},
      // Never an empty list in place of the announcements.
      {"GET", "/announcements?during=outage", "", 503, true},
      {"GET", "/api/search?q=release", "", 503, true},
      {"POST", "/api/page/view", R"({"path": "/tools/2024-05-01-release.md"})", 503, true},
      {"GET", "/api/entries/" + id + "/comments", "", 503, true},
      {"POST", "/api/entries/" + id + "/react", "kind=like", 503, true},
      {"POST", "/api/admin/login", json::Compact(login), 503, true},
      // A session the database cannot check is neither signed out nor refused.
      {"GET", "/api/admin/users", "", 503, true, true},
      {"GET", "/admin/users", "", 503, true, true},
      {"GET", "/static/css/lumeret.css", "", 200, false},
      {"GET", "/no-such-project/notes.md", "", 404, false},
      {"GET", "/tools/no-such-entry.md", "", 404, false},
      {"GET", "/admin/login", "", 200, false},
      {"GET", "/help", "", 200, false},
      {"GET", "/terms", "", 200, false},
      {"GET", "/robots.txt", "", 200, false},
      // Kept while the database answered: the whole page, at once.
      {"GET", kEntry, "", 200, false},
      {"GET", "/", "", 200, false},
      // Kept too, once the failed lookup of its row has said so.
      {"GET", "/tools/", "", 200, true},
      {"GET", "/sitemap.xml", "", 200, false},
  };
}

struct Answer {
  HttpReply reply;
  double seconds = 0;
};

Answer Send(int port, const Probe& p, const test::CookieJar& jar) {
  HttpCall call;
  call.method = p.method;
  call.path = p.path;
  call.body = p.body;
  if (p.signed_in) call.headers.emplace_back("Cookie", jar.Header());
  if (!p.body.empty())
    call.content_type = p.body[0] == '{' ? "application/json" : "application/x-www-form-urlencoded";
  call.read_timeout_sec = p.needs_db ? kDataTimeoutSec : kNoQueryTimeoutSec;
  auto start = std::chrono::steady_clock::now();
  Answer a;
  a.reply = test::Http(port, call);
  a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return a;
}

void ExpectOutageAnswer(const Probe& p, const Answer& a) {
  const HttpReply& r = a.reply;
  ASSERT_EQ(r.status, p.want) << p.method << " " << p.path << " after " << a.seconds << " s: " << r.body.substr(0, 300);
  if (p.want != 503) return;
  EXPECT_EQ(r.Header("retry-after"), "5") << p.path;
  EXPECT_EQ(r.Header("cache-control"), "") << p.path;
  if (StartsWith(p.path, "/api/")) {
    Json body = test::BodyJSON(r);
    EXPECT_EQ(body["success"], false) << p.path;
    EXPECT_EQ(body["error_code"], 503) << p.path;
    if (p.path == "/api/admin/login") {
      EXPECT_NE(r.body.find("unavailable"), std::string::npos) << r.body;
    }
  } else {
    EXPECT_NE(r.body.find("503"), std::string::npos) << p.path;
  }
}

// A site on a MariaDB server of its own, which the test stops and freezes.
class DatabaseOutage : public test::OwnDatabaseSiteTest {
 protected:
  void WriteTree() {
    Doc("tools/project.md", "---\ntitle: Tool Kit\n---\nAll the tools.\n");
    Doc("tools/2024-05-01-release.md", "---\ntitle: Tools v1.0.0\n---\nStable release.\n");
    Doc("tools/2024-05-20-patch.md", "---\ntitle: Tools v1.0.1\n---\nPatch release.\n");
    Doc("secret/2024-07-01-hidden.md", "---\ntitle: Hidden v1\n---\nSecret release.\n");
    dir.Write("docbase_en/secret/img/x.png", "\x89PNG\r\n\x1a\nx");
    dir.Write("cache/projects/secret.json", R"({"slug": "secret", "visible": false})");
  }

  // The entry page answers again, within a deadline that only a site that
  // never recovers misses. Each try comes from a new visitor, whose marks
  // on the page only the database can tell.
  bool Recovers() {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 150; ++i) {
      if (Get(kEntry, {{"User-Agent", "recovering/" + std::to_string(++tries_)}}).status == 200) {
        std::printf("[recovered] after %.2f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  int tries_ = 0;
};

TEST_P(DatabaseOutage, StoppedThenFrozenServer) {
  WriteTree();
  Index(R"({"token": {"secret": "outage-test-secret-0123456789"}})");
  auto entry = db->GetOnePrepared("SELECT id FROM " + p + "entries WHERE rel_path = ?", {"2024-05-01-release.md"});
  ASSERT_TRUE(entry.ok() && entry.value) << entry.err.message();
  int64_t entry_id = ToInt64(*entry.value);
  Exec("INSERT INTO " + p + "admins (username, password_hash, display_name, status) VALUES (?, ?, 'Chief', 1)",
       {std::string("chief"), crypto::BcryptHash("outage-pass-1", 4)});
  db->Close();  // the test's own handle plays no part in what follows
  ::setenv("LUMERET_TEST_CAPTCHA_CODE", test::kCaptchaCode, 1);
  bool started = StartServer();
  ::unsetenv("LUMERET_TEST_CAPTCHA_CODE");
  ASSERT_TRUE(started);
  test::CookieJar jar = test::SignedIn(port, "chief", "outage-pass-1");
  ASSERT_EQ(test::Call(port, jar, "GET", "/api/admin/users").status, 200);

  // Up: the hidden project is hidden, the rest is there.
  ASSERT_EQ(Get("/secret/").status, 404);
  ASSERT_EQ(Get(kEntry).status, 200);
  ASSERT_EQ(Get("/").status, 200);
  ASSERT_EQ(Get("/tools/").status, 200);
  HttpReply map = Get("/sitemap.xml");
  ASSERT_EQ(map.status, 200);
  ASSERT_NE(map.body.find("/tools/2024-05-20-patch.md"), std::string::npos);

  // Stopped: the probes one after the other.
  own.Stop();
  for (const Probe& p : OutageProbes(entry_id, test::FreshCaptchaKey(port))) {
    Answer a = Send(port, p, jar);
    std::printf("[stopped] %-4s %-40s %3d %6.2f s\n", p.method.c_str(), p.path.substr(0, 40).c_str(), a.reply.status,
                a.seconds);
    ExpectOutageAnswer(p, a);
  }
  // The portal kept from before: the projects, without the hidden one.
  HttpReply home = Get("/");
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("/tools/"), std::string::npos);
  EXPECT_EQ(home.body.find("/secret/"), std::string::npos);
  std::string why;
  ASSERT_TRUE(own.Start(&why)) << why;
  EXPECT_TRUE(Recovers()) << "not back after the server restarted";
  EXPECT_EQ(Get("/sitemap.xml").body, map.body);

  // Frozen: the same probes all at once, as visitors would send them, then
  // once more while the pool fails fast. A burst first leaves the pool
  // with several open connections, which the frozen server then holds.
  {
    std::vector<std::thread> burst;
    for (int i = 0; i < 12; ++i)
      burst.emplace_back([&, i] { EXPECT_EQ(Get(kEntry, {{"User-Agent", "burst/" + std::to_string(i)}}).status, 200); });
    for (auto& t : burst) t.join();
  }
  own.Freeze();
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<Probe> probes = OutageProbes(entry_id, test::FreshCaptchaKey(port));
    std::vector<Answer> answers(probes.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < probes.size(); ++i)
      threads.emplace_back([&, i] { answers[i] = Send(port, probes[i], jar); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < probes.size(); ++i) {
      std::printf("[frozen wave %d] %-4s %-40s %3d %6.2f s\n", wave + 1, probes[i].method.c_str(),
                  probes[i].path.substr(0, 40).c_str(), answers[i].reply.status, answers[i].seconds);
      ExpectOutageAnswer(probes[i], answers[i]);
    }
  }
  own.Thaw();
  EXPECT_TRUE(Recovers()) << "not back after the server thawed";
  EXPECT_EQ(Get("/secret/").status, 404);
}

// The pages that read nothing else build their frame (the navigation's
// announcements) from what is kept: the list the last write read again,
// or the one read at start-up. A frozen server never holds them up.
TEST_P(DatabaseOutage, PagesThatReadLittleAnswerAtOnceFromWhatIsKept) {
  WriteTree();
  Index(R"({"token": {"secret": "outage-test-secret-0123456789"}})");
  Exec("INSERT INTO " + p + "announcements (show_in_nav, sort_order, status, title, body, published_at, created_at, "
       "updated_at, created_by) VALUES (1, 0, 1, 'Maintenance window', '<p>Sunday</p>', 1, 1, 1, 1)");
  Exec("INSERT INTO " + p + "admins (username, password_hash, display_name, status) VALUES (?, ?, 'Chief', 1)",
       {std::string("chief"), crypto::BcryptHash("outage-pass-1", 4)});
  db->Close();
  ::setenv("LUMERET_TEST_CAPTCHA_CODE", test::kCaptchaCode, 1);
  bool started = StartServer();
  ::unsetenv("LUMERET_TEST_CAPTCHA_CODE");
  ASSERT_TRUE(started);
  test::CookieJar jar = test::SignedIn(port, "chief", "outage-pass-1");

  struct Page {
    const char* path;
    int status;
    bool navigation;  // shows the public navigation
  };
  const Page pages[] = {{"/admin/login", 200, false},
                        {"/help", 200, true},
                        {"/terms", 200, true},
                        {"/no-such-project/notes.md", 404, true}};
  // All at once, each within the bound of a page that needs no query, and
  // the public ones with the announcements named.
  auto expect_at_once = [&](const char* when, const std::vector<std::string>& titles) {
    std::vector<Answer> answers(std::size(pages));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(pages); ++i)
      threads.emplace_back([&, i] { answers[i] = Send(port, Probe{"GET", pages[i].path, "", pages[i].status, false}, jar); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < std::size(pages); ++i) {
      std::printf("[%s] %-30s %3d %6.2f s\n", when, pages[i].path, answers[i].reply.status, answers[i].seconds);
      ASSERT_EQ(answers[i].reply.status, pages[i].status) << when << " " << pages[i].path << " after "
                                                          << answers[i].seconds << " s";
      if (!pages[i].navigation) continue;
      for (const std::string& t : titles)
        EXPECT_NE(answers[i].reply.body.find(t), std::string::npos) << when << " " << pages[i].path << ": " << t;
    }
  };

  // A new announcement: its writer reads the navigation again, so the
  // pages know it without asking the database themselves.
  std::string form = "action=save&id=0&title=Release+day&body=%3Cp%3ESoon%3C%2Fp%3E&status=1&show_in_nav=1";
  ASSERT_EQ(test::PostForm(port, "/admin/announcements", form, jar.Headers()).status, 303);
  own.Freeze();
  expect_at_once("frozen after a write", {"Maintenance window", "Release day"});
  Answer listed = Send(port, Probe{"GET", "/announcements?frozen=1", "", 503, true}, jar);
  ExpectOutageAnswer(Probe{"GET", "/announcements?frozen=1", "", 503, true}, listed);
  own.Thaw();
  EXPECT_TRUE(Recovers()) << "not back after the server thawed";

  // A fresh process reads them once at start-up, before it serves.
  server.reset();
  ASSERT_TRUE(StartServer());
  own.Freeze();
  expect_at_once("frozen after a restart", {"Maintenance window", "Release day"});
  own.Thaw();
  EXPECT_TRUE(Recovers()) << "not back after the server thawed";
}

INSTANTIATE_TEST_SUITE_P(MySQL, DatabaseOutage, testing::Values(test::Backend::kMySQL), test::BackendName);

}  // namespace
}  // namespace lm
