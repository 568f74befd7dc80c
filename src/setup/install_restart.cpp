// The one self-restart after a web install: the program image is replaced
// in place (same process id, terminal and supervisor) by a fresh run of the
// same program with the same arguments in the same directory.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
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

// The process's arguments as it was started, program name first.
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
  return args;
}

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Every descriptor from 3 up is closed by the coming exec (connections, the
// listener, database files); should the exec fail, they all still work.
void CloseFromThreeOnExec() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  auto list = fs::ListDir("/proc/self/fd");
  if (list.ok()) {
    for (const auto& e : list.value) {
      auto fd = ParseInt64(e.name);
      if (fd && *fd >= 3) ::fcntl(static_cast<int>(*fd), F_SETFD, ::fcntl(static_cast<int>(*fd), F_GETFD) | FD_CLOEXEC);
    }
    return;
  }
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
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

Error execInPlace(const std::string& exe, const std::vector<std::string>& argv_in, const std::string& dir) {
  std::vector<std::string> argv_s = argv_in;
  if (argv_s.empty()) argv_s.push_back(exe);
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (int e = path::ChangeDir(dir)) return Error("chdir " + dir + ": " + std::strerror(e));
  CloseFromThreeOnExec();
  // The new image starts with the signals this thread blocks blocked:
  // none, so that Ctrl-C and a supervisor's stop still reach it.
  sigset_t none, old;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &old);
  ::execve(exe.c_str(), argv.data(), environ);
  int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return Error("exec " + exe + ": " + std::strerror(e));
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
    if (args.empty()) args.push_back(exe);
    g_restart_scheduled = true;
    // The install reply is written while this thread waits.
    std::thread([args, dir] {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      // Listeners and connections are close-on-exec: the new image binds the
      // port afresh, and a failed exec leaves this one serving.
      LogLine("[install] self-restart scheduled; exiting for clean rebinding");
      // /proc/self/exe is the running program even when its file was
      // replaced or renamed since the start.
      Error err = execInPlace("/proc/self/exe", args, dir);
      Logf("[install] self-restart spawn failed: {}", err.message());
    }).detach();
  });
  return g_restart_scheduled;
}

#ifdef LUMERET_TEST_HOOKS
void SetInstallRestartHookForTest(bool (*hook)()) { g_restart_hook = hook; }
#endif

}  // namespace lm
