// One slow search on MariaDB is not an outage: while a search runs past its
// time budget, or past the connection's read time-out, entry pages and the
// admin API answer other clients as usual, and the next search answers
// normally. A test hook makes the named searches sleep on the server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/json.h"
#include "site_server.h"
#include "support/site.h"

namespace lm {
namespace {

using test::HttpReply;

class SlowSearch : public test::SiteServerTest {};

TEST_P(SlowSearch, OtherRequestsAnswerAndTheNextSearchIsNormal) {
  Doc("tools/project.md", "---\ntitle: Tool Kit\n---\nAll the tools.\n");
  Doc("tools/2024-05-01-release.md", "---\ntitle: Tools v1.0.0\n---\nStable release.\n");
  Doc("tools/2024-05-20-patch.md", "---\ntitle: Tools v1.0.1\n---\nPatch release.\n");
  Index(R"({"token": {"secret": "slow-search-test-secret-0123456789"}})");
  Exec("INSERT INTO " + p + "admins (username, password_hash, display_name, status) VALUES (?, ?, 'Chief', 1)",
       {std::string("chief"), crypto::BcryptHash("slow-pass-1", 4)});
  db->Close();
  ::setenv("LUMERET_TEST_CAPTCHA_CODE", test::kCaptchaCode, 1);
  ::setenv("LUMERET_TEST_SLOW_SEARCH", "glacial", 1);
  ::setenv("LUMERET_TEST_SLOW_SEARCH_UNBUDGETED", "frozen", 1);
  bool started = StartServer();
  ::unsetenv("LUMERET_TEST_CAPTCHA_CODE");
  ::unsetenv("LUMERET_TEST_SLOW_SEARCH");
  ::unsetenv("LUMERET_TEST_SLOW_SEARCH_UNBUDGETED");
  ASSERT_TRUE(started);
  test::CookieJar jar = test::SignedIn(port, "chief", "slow-pass-1");
  ASSERT_EQ(test::Call(port, jar, "GET", "/api/admin/users").status, 200);

  struct Case {
    const char* name;
    const char* term;
    int status;          // the slow search's own answer
    double max_seconds;  // a generous bound on it
  } cases[] = {
      // Stopped by the server at the budget: an empty, capped result.
      {"past the statement budget", "glacial", 200, 4.0},
      // Lost at the read time-out: only this request fails.
      {"past the read time-out", "frozen", 503, 12.0},
  };
  int client = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    HttpReply slow;
    double seconds = 0;
    std::thread searcher([&] {
      auto start = std::chrono::steady_clock::now();
      slow = Get(std::string("/api/search?q=") + c.term, {{"X-Forwarded-For", "203.0.113." + std::to_string(++client)}});
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      done = true;
    });
    // Meanwhile, another client: entry pages never kept (each one is
    // built from the database) and the admin API.
    int pages = 0, admin = 0, tries = 0;
    while (!done && tries < 400) {
      HttpReply page = Get("/tools/2024-05-01-release.md?while=" + std::to_string(++tries));
      EXPECT_EQ(page.status, 200) << "entry page while the search is slow: " << page.body.substr(0, 200);
      pages += page.status == 200;
      HttpReply users = test::Call(port, jar, "GET", "/api/admin/users");
      EXPECT_EQ(users.status, 200) << "admin API while the search is slow: " << users.body.substr(0, 200);
      admin += users.status == 200;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    searcher.join();
    std::printf("[%s] slow search %d after %.2f s; meanwhile %d pages, %d admin calls\n", c.name, slow.status, seconds,
                pages, admin);
    EXPECT_GT(pages, 0);
    EXPECT_GT(admin, 0);
    EXPECT_EQ(slow.status, c.status) << slow.body.substr(0, 300);
    EXPECT_LT(seconds, c.max_seconds);
    if (c.status == 200) {
      Json body = test::BodyJSON(slow);
      EXPECT_EQ(body["data"]["total_capped"], true) << slow.body;
      EXPECT_TRUE(body["data"]["results"].empty()) << slow.body;
    }
    // Right after: the next search and page answer normally.
    HttpReply next = Get("/api/search?q=release", {{"X-Forwarded-For", "203.0.113." + std::to_string(++client)}});
    ASSERT_EQ(next.status, 200) << next.body.substr(0, 300);
    Json found = test::BodyJSON(next);
    EXPECT_EQ(found["data"]["total"], 2) << next.body;
    EXPECT_EQ(Get("/tools/2024-05-20-patch.md?after=" + std::to_string(client)).status, 200);
    EXPECT_EQ(test::Call(port, jar, "GET", "/api/admin/users").status, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(MySQL, SlowSearch, testing::Values(test::Backend::kMySQL), test::BackendName);

}  // namespace
}  // namespace lm
