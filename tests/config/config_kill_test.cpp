// config.json killed (SIGKILL) in the middle of a loop of saves, ten
// times over: the file always parses, keeps its 0600 mode and holds the
// last save that was answered or the one in flight, and the real server
// starts on it every round.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "config/config.h"
#include "core/json.h"
#include "support/site.h"

namespace lm::test {
namespace {

constexpr int kRounds = 10;

// In a child process: saves config.json over and over from `dir`, each
// time with mysql.user "u<n>", and writes n to `answered` once the save
// returned. Never returns.
[[noreturn]] void SaveLoop(const std::string& dir, int answered) {
  if (::chdir(dir.c_str()) != 0) _exit(2);
  ResetConfigStoreForTest();
  if (!LoadConfig("config.json").ok()) _exit(3);
  // A large member makes every write take a while.
  const std::string filler(2 << 20, 'p');
  for (int n = 0;; ++n) {
    Error err = UpdateConfig([&](Config& c) {
      c.database.mysql.user = "u" + std::to_string(n);
      c.database.mysql.password = filler;
      return Error();
    });
    if (err) _exit(4);
    if (::write(answered, &n, sizeof n) != sizeof n) _exit(5);
  }
}

TEST(ConfigKill, KilledWhileSavingLeavesAFileTheSiteStartsOn) {
  SiteOptions opts;
  InstalledSite site(std::move(opts));
  ASSERT_TRUE(site.ready());
  const std::string file = site.dir().Sub("config.json");
  int last_answered = -1;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      SaveLoop(site.path(), fds[1]);
    }
    ::close(fds[1]);
    // Once the loop has answered a save, the kill lands at another moment
    // of it each round.
    struct pollfd first = {fds[0], POLLIN, 0};
    const bool answering = ::poll(&first, 1, 30000) == 1;
    if (answering) std::this_thread::sleep_for(std::chrono::milliseconds(5 + 13 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save loop stopped by itself: " << WEXITSTATUS(status);
    ASSERT_TRUE(answering) << "the save loop answered nothing";
    int n = -1, got = 0;
    while (::read(fds[0], &n, sizeof n) == sizeof n) {
      last_answered = n;
      ++got;
    }
    ::close(fds[0]);
    EXPECT_GT(got, 0);

    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto parsed = json::Parse(site.dir().Read("config.json"));
    ASSERT_TRUE(parsed.ok()) << parsed.err.message() << " (" << st.st_size << " bytes)";
    std::string user = parsed.value["database"]["mysql"]["user"].get<std::string>();
    EXPECT_TRUE(user == "u" + std::to_string(last_answered) || user == "u" + std::to_string(last_answered + 1))
        << user << ", last answered u" << last_answered;
    EXPECT_EQ(parsed.value["server"]["host"], "127.0.0.1");
    EXPECT_EQ(parsed.value["server"]["port"], site.port());

    ASSERT_TRUE(site.Start()) << site.proc()->Stderr();
    EXPECT_EQ(Get(site.port(), "/").status, 200);
    site.Stop();
  }
}

}  // namespace
}  // namespace lm::test
