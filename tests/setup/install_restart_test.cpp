// The re-execution in place: the program runs again with its arguments, in
// its directory, in the same process, with nothing but the standard streams
// inherited.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

#include "core/fs.h"
#include "core/path.h"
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

TEST(SelfRestart, TheProgramReplacesTheProcessWithItsArgumentsInItsDirectory) {
  TempDir dir;
  std::string prog = dir.Sub("prog.sh");
  std::string out = dir.Sub("out.txt");
  dir.Write("prog.sh",
            "#!/bin/sh\n"
            // The descriptor list is taken first, before the shell opens
            // pipes or redirections of its own.
            "ls /proc/$$/fd > " + dir.Sub("fds.txt") + "\n"
            // Builtins only: the shell blocks signals around its own forks.
            "while read -r k v; do [ \"$k\" = SigBlk: ] && echo \"$v\" > " + dir.Sub("mask.txt") +
            "; done < /proc/$$/status\n"
            "{ echo \"pid[$$]\"; pwd; for a in \"$@\"; do echo \"arg[$a]\"; done; echo done; } > " + out + "\n");
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  mkdir(dir.Sub("work").c_str(), 0755);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Open descriptors without close-on-exec and a blocked signal must not
    // reach the new image.
    int leaked = ::open("/dev/null", O_RDONLY);
    int high = ::dup2(leaked, 40);
    (void)high;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    Error err = execInPlace(prog, {"prog", "one two", "$HOME", "'q'"}, dir.Sub("work"));
    (void)err;
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(WaitForFile(out, 5000));
  std::string text = dir.Read("out.txt");
  // The same process: the program's id is the child's.
  EXPECT_EQ(text.substr(0, text.find('\n')), "pid[" + std::to_string(child) + "]");
  EXPECT_NE(text.find("\n" + dir.Sub("work") + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("arg[one two]\narg[$HOME]\narg['q']\n"), std::string::npos) << text;
  // The standard streams and the shell's own (which it keeps at 10 and up).
  std::string fds = dir.Read("fds.txt");
  for (const std::string& fd : Fields(fds)) {
    int n = std::stoi(fd);
    EXPECT_TRUE(n <= 2 || (n >= 10 && n != 40)) << fds;
  }
  EXPECT_EQ(Trim(dir.Read("mask.txt")), "0000000000000000");
}

TEST(SelfRestart, FailuresAreReportedAndTheProcessGoesOn) {
  Error err = execInPlace("/bin/true", {"true"}, "/nonexistent/lumeret-dir");
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.message(), "chdir /nonexistent/lumeret-dir: ")) << err.message();
  std::string here = path::WorkingDir();
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  err = execInPlace("/nonexistent/lumeret-program", {"x"}, here);
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.message(), "exec /nonexistent/lumeret-program: ")) << err.message();
  // Descriptors stay usable after a failed exec.
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);
  ::close(fd);
}

TEST(SelfRestart, TheExecutablePathIsKnownSoTheProcessMayRestart) {
  char buf[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", buf), nullptr);
  EXPECT_EQ(installExecutablePath(), buf);
  EXPECT_TRUE(CanInstallSelfRestart());
}

}  // namespace
}  // namespace lm::test
