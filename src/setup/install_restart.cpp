// The one self-restart after a web install: the program runs again with its
// arguments in its working directory, from a shell that first waits for this
// process to exit and release the listening port.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/server.h"
#include "setup/install.h"

extern char** environ;

namespace lm {

namespace {

// Set once by the first ScheduleInstallSelfRestart that gets past the
// executable test; read afterwards only.
std::once_flag g_restart_once;
bool g_restart_scheduled = false;

#ifdef LUMERET_TEST_HOOKS
bool (*g_restart_hook)() = nullptr;
#endif

std::vector<std::string> ProcessArguments() {
  std::vector<std::string> args;
  auto raw = fs::ReadFile("/proc/self/cmdline");
  if (!raw.ok()) return args;
  std::string cur;
  for (char c : raw.value) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

std::string FindShell() {
  const char* env = std::getenv("PATH");
  for (const std::string& dir : Split(env && *env ? env : "/usr/bin:/bin", ":")) {
    if (dir.empty()) continue;
    std::string p = dir + "/sh";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "/bin/sh";
}

// Closes every descriptor from 3 up except `keep` (async-signal-safe).
void CloseDescriptorsExcept(int keep) {
#ifdef SYS_close_range
  if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
  if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd)
    if (fd != keep) ::close(fd);
}

}  // namespace

std::string installExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  // A program file replaced while running (an upgrade) reads as "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (EndsWith(exe, kDeleted)) {
    std::string plain = exe.substr(0, exe.size() - kDeleted.size());
    if (fs::IsFile(plain)) exe = plain;
  }
  return exe;
}

bool CanInstallSelfRestart() { return !installExecutablePath().empty(); }

Error startDelayedSelf(const std::string& exe, const std::vector<std::string>& args, const std::string& dir) {
  std::string shell = FindShell();
  std::vector<std::string> argv_s = {"sh", "-c", "sleep 1; exec \"$0\" \"$@\"", exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child reports a failed chdir or exec through this pipe; a clean
  // exec closes it (close-on-exec), which the parent reads as success.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Error(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Only the standard streams go on: no connection, listener or database
    // file of this process reaches the new one.
    CloseDescriptorsExcept(fds[1]);
    int stage = 0;
    if (::chdir(dir.c_str()) == 0) {
      stage = 1;
      ::execve(shell.c_str(), argv.data(), environ);
    }
    int report[2] = {stage, errno};
    ssize_t ignored = ::write(fds[1], report, sizeof report);
    (void)ignored;
    ::_exit(127);
  }
  ::close(fds[1]);
  int report[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(fds[0], report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n <= 0) return Error();  // exec-ed
  ::waitpid(pid, nullptr, 0);
  if (report[0] == 0) return Error("chdir " + dir + ": " + std::strerror(report[1]));
  return Error("exec " + shell + ": " + std::strerror(report[1]));
}

bool ScheduleInstallSelfRestart() {
#ifdef LUMERET_TEST_HOOKS
  if (g_restart_hook) return g_restart_hook();
#endif
  if (!CanInstallSelfRestart()) {
    LogLine("[install] self-restart skipped: the program's path cannot be determined; restart the service by hand");
    return false;
  }
  std::call_once(g_restart_once, [] {
    std::string exe = installExecutablePath();
    if (exe.empty()) {
      Logf("[install] self-restart: {}", "cannot determine the program's path");
      return;
    }
    char resolved[PATH_MAX];
    if (::realpath(exe.c_str(), resolved) != nullptr && resolved[0] != '\0') exe = resolved;
    std::string dir = path::WorkingDir();
    if (dir.empty()) dir = ".";
    std::vector<std::string> args = ProcessArguments();
    g_restart_scheduled = true;
    std::thread([exe, args, dir] {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      // The new process binds the port as soon as it starts.
      http::CloseListeners();
      if (Error err = startDelayedSelf(exe, args, dir)) {
        Logf("[install] self-restart spawn failed: {}", err.message());
        return;
      }
      LogLine("[install] self-restart scheduled; exiting for clean rebinding");
      ::_exit(0);
    }).detach();
  });
  return g_restart_scheduled;
}

#ifdef LUMERET_TEST_HOOKS
void SetInstallRestartHookForTest(bool (*hook)()) { g_restart_hook = hook; }
#endif

}  // namespace lm
