// The delayed relaunch: the program runs again with its arguments, in its
// directory, with nothing but the standard streams inherited.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

#include "core/fs.h"
#include "core/strings.h"
#include "setup/install.h"
#include "support/testenv.h"

namespace lm::test {
namespace {

bool WaitForFile(const std::string& path, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = fs::ReadFile(path);
    if (r.ok() && Contains(r.value, "done")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SelfRestart, RelaunchRunsTheProgramWithItsArgumentsInItsDirectory) {
  TempDir dir;
  std::string prog = dir.Sub("prog.sh");
  std::string out = dir.Sub("out.txt");
  dir.Write("prog.sh",
            "#!/bin/sh\n"
            // The descriptor list is taken first, before the shell opens
            // pipes or redirections of its own.
            "ls /proc/$$/fd > " + dir.Sub("fds.txt") + "\n"
            "{ pwd; for a in \"$@\"; do echo \"arg[$a]\"; done; echo done; } > " + out + "\n");
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  mkdir(dir.Sub("work").c_str(), 0755);

  // An open descriptor without close-on-exec must not reach the program.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto started = std::chrono::steady_clock::now();
  Error err = startDelayedSelf(prog, {"one two", "$HOME", "'q'"}, dir.Sub("work"));
  ::close(leaked);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(WaitForFile(out, 5000));
  // The shell waits a second before it runs the program.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  std::string text = dir.Read("out.txt");
  EXPECT_EQ(text.substr(0, text.find('\n')), dir.Sub("work"));
  EXPECT_NE(text.find("arg[one two]\narg[$HOME]\narg['q']\n"), std::string::npos) << text;
  // The standard streams and the shell's own (which it keeps at 10 and up).
  std::string fds = dir.Read("fds.txt");
  for (const std::string& fd : Fields(fds)) {
    int n = std::stoi(fd);
    EXPECT_TRUE(n <= 2 || n >= 10) << fds;
  }
}

TEST(SelfRestart, AMissingDirectoryIsReportedNotStarted) {
  Error err = startDelayedSelf("/bin/true", {}, "/nonexistent/lumeret-dir");
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.message(), "chdir /nonexistent/lumeret-dir: ")) << err.message();
}

TEST(SelfRestart, TheExecutablePathIsKnownSoTheProcessMayRestart) {
  char buf[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", buf), nullptr);
  EXPECT_EQ(installExecutablePath(), buf);
  EXPECT_TRUE(CanInstallSelfRestart());
}

}  // namespace
}  // namespace lm::test
