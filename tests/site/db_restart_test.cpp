// The public site under a steady load while its MariaDB server is stopped,
// killed, and restarted at once, on a server of the test's own: entry and
// project pages, reactions, comments and searches answer normally again
// soon after the server is back, and none of them hangs on the connections
// the server lost.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "own_db_site.h"
#include "support/site.h"

namespace lm {
namespace {

using Clock = std::chrono::steady_clock;
using test::HttpCall;
using test::HttpReply;

// What the site is to meet once the database is back: every request
// answers normally from then on. The assertions allow a loaded machine
// more (kSlack); the times measured are printed.
constexpr std::chrono::milliseconds kBack{1000};
constexpr std::chrono::milliseconds kSlack{2000};

struct Sent {
  std::string kind;
  Clock::time_point start, end;
  int status = 0;
};

class DatabaseRestart : public test::OwnDatabaseSiteTest {};

TEST_P(DatabaseRestart, PagesReactionsAndCommentsAnswerSoonAfterTheServerIsBack) {
  Doc("tools/project.md", "---\ntitle: Tool Kit\n---\nAll the tools.\n");
  Doc("tools/2024-05-01-release.md", "---\ntitle: Tools v1.0.0\n---\nStable release.\n");
  Doc("tools/2024-05-20-patch.md", "---\ntitle: Tools v1.0.1\n---\nPatch release.\n");
  Index(R"({"token": {"secret": "restart-test-secret-0123456789"}})");
  auto entry = db->GetOnePrepared("SELECT id FROM " + p + "entries WHERE rel_path = ?", {"2024-05-01-release.md"});
  ASSERT_TRUE(entry.ok() && entry.value) << entry.err.message();
  const std::string id = std::to_string(ToInt64(*entry.value));
  db->Close();  // the test's own handle plays no part in what follows
  ASSERT_TRUE(StartServer());
  ASSERT_EQ(Get("/tools/2024-05-01-release.md").status, 200);

  // The load: each client in turn asks for a page never kept, reacts as a
  // new visitor, reads the comments and searches.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Sent> sent;
  std::atomic<int> n{0};
  auto client = [&] {
    while (!stop) {
      const int i = ++n;
      HttpCall call;
      // A visitor address each, below the per-client limits.
      call.from = "127.1." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
      call.read_timeout_sec = 20;
      std::string kind;
      switch (i % 5) {
        case 0:
          kind = "entry page";
          call.path = "/tools/2024-05-01-release.md?load=" + std::to_string(i);
          break;
        case 1:
          kind = "project page";
          call.path = "/tools/?load=" + std::to_string(i);
          break;
        case 2:
          kind = "reaction";
          call.method = "POST";
          call.path = "/api/entries/" + id + "/react";
          call.body = "kind=like";
          call.content_type = "application/x-www-form-urlencoded";
          call.headers = {{"User-Agent", "browser-" + std::to_string(i)}};
          break;
        case 3:
          kind = "comments";
          call.path = "/api/entries/" + id + "/comments?load=" + std::to_string(i);
          break;
        default:
          kind = "search";
          call.path = "/api/search?q=release&load=" + std::to_string(i);
          break;
      }
      Sent s;
      s.kind = kind;
      s.start = Clock::now();
      HttpReply r = test::Http(port, call);
      s.end = Clock::now();
      s.status = r.status;
      {
        std::lock_guard lock(mu);
        sent.push_back(s);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) clients.emplace_back(client);

  struct Outage {
    const char* name;
    bool kill;
    std::chrono::milliseconds down;
    Clock::time_point went, back;  // the server went down, and answered again
  };
  std::vector<Outage> outages = {{"stopped", false, std::chrono::milliseconds(2000), {}, {}},
                                 {"killed", true, std::chrono::milliseconds(2000), {}, {}},
                                 {"restarted", false, std::chrono::milliseconds(0), {}, {}}};
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (Outage& o : outages) {
    o.went = Clock::now();
    if (o.kill) {
      own.Kill();
    } else {
      own.Stop();
    }
    std::this_thread::sleep_for(o.down);
    std::string why;
    ASSERT_TRUE(own.Start(&why)) << why;
    o.back = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
  }
  stop = true;
  for (auto& t : clients) t.join();

  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (size_t k = 0; k < outages.size(); ++k) {
    const Outage& o = outages[k];
    const Clock::time_point until = k + 1 < outages.size() ? outages[k + 1].went : Clock::now();
    // The last answer to a request sent while the server was out, the
    // last failed answer of each kind sent once it was back, and the
    // slowest of those.
    std::map<std::string, Clock::duration> last_failed;
    Clock::duration out_answered{}, slowest{};
    int after = 0;
    for (const Sent& s : sent) {
      // Those of this outage, answered before the next one began.
      if (s.start < o.went || s.end >= until) continue;
      if (s.start < o.back) {
        out_answered = std::max(out_answered, s.end - o.back);
        continue;
      }
      slowest = std::max(slowest, s.end - s.start);
      if (s.status != 200) last_failed[s.kind] = std::max(last_failed[s.kind], s.end - o.back);
      if (s.start >= o.back + kBack + kSlack) {
        ++after;
        EXPECT_EQ(s.status, 200) << o.name << ": " << s.kind << " sent " << ms(s.start - o.back)
                                 << " ms after the server was back";
      }
    }
    std::printf("[%s] sent while it was out: all answered by %lld ms after it was back; sent after: slowest %lld ms\n",
                o.name, static_cast<long long>(ms(out_answered)), static_cast<long long>(ms(slowest)));
    for (const auto& [kind, at] : last_failed)
      std::printf("[%s] %s: last failed answer %lld ms after the server was back\n", o.name, kind.c_str(),
                  static_cast<long long>(ms(at)));
    EXPECT_LT(out_answered, kBack + kSlack) << o.name;
    EXPECT_LT(slowest, kBack + kSlack) << o.name;
    for (const auto& [kind, at] : last_failed) EXPECT_LT(at, kBack + kSlack) << o.name << ": " << kind;
    EXPECT_GT(after, 20) << o.name << ": too few requests once the server was back";
  }
}

INSTANTIATE_TEST_SUITE_P(MySQL, DatabaseRestart, testing::Values(test::Backend::kMySQL), test::BackendName);

}  // namespace
}  // namespace lm
