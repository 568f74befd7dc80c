/*
 * Runs a private mariadbd as a child process on files in a temporary folder. Start prepares the
 * data folder, forks the server, polls it with a client program and gives root its password;
 * endpoint then tells the test where to connect. A positive pid_ marks a child not yet reaped, and
 * installed_ a data folder whose accounts are set. Stop or Kill has to come before another Start,
 * which overwrites pid_ and reuses the same data and port.
 */
#include "support/own_mariadb.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace lm::test {

namespace {

constexpr const char* kPassword = "lmown";

// Adds no escaping, so the text itself must hold no single quote.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

int Run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

OwnMariaDB::OwnMariaDB() { port_ = FreePort(); }

OwnMariaDB::~OwnMariaDB() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool OwnMariaDB::Available() {
  return Run("command -v mariadb-install-db >/dev/null 2>&1 && command -v mariadbd >/dev/null 2>&1") == 0;
}

bool OwnMariaDB::Start(std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason + " (see " + dir_.path() + "/error.log)";
    return false;
  };
  const std::string user = ::getuid() == 0 ? " --user=root" : "";
  const std::string data = dir_.Sub("data"), sock = dir_.Sub("mysqld.sock");
  // A server of its own temporary folder: one starting removes the
  // temporary tables it finds there, also another server's in use.
  const std::string tmp = dir_.Sub("tmp");
  ::mkdir(tmp.c_str(), 0700);
  // A restart skips this and finds the earlier data, so a test can look at recovery after Kill.
  if (!installed_) {
    if (Run("mariadb-install-db --no-defaults --datadir=" + Quoted(data) + " --tmpdir=" + Quoted(tmp) + user +
            " --auth-root-authentication-method=normal --skip-test-db >" + Quoted(dir_.Sub("install.log")) +
            " 2>&1") != 0)
      return fail("mariadb-install-db failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) return fail("fork failed");
  if (pid_ == 0) {
    std::vector<std::string> args = {"mariadbd",
                                     "--no-defaults",
                                     "--datadir=" + data,
                                     "--tmpdir=" + tmp,
                                     "--bind-address=127.0.0.1",
                                     "--port=" + std::to_string(port_),
                                     "--socket=" + sock,
                                     "--pid-file=" + dir_.Sub("mysqld.pid"),
                                     "--skip-name-resolve",
                                     "--innodb-buffer-pool-size=32M",
                                     "--innodb-flush-log-at-trx-commit=0",
                                     // Throwaway data: no fsync (a busy disk made each
                                     // CREATE TABLE wait seconds).
                                     "--innodb-flush-method=nosync",
                                     // A small redo log: these servers hold a few rows, and
                                     // several run at once beside the suite.
                                     "--innodb-log-file-size=16M",
                                     "--log-error=" + dir_.Sub("error.log")};
    // Has to come before argv is built: the pointers taken below would dangle if args grew
    // afterwards.
    if (::getuid() == 0) args.push_back("--user=root");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("mariadbd", argv.data());
    // Reached only when exec failed. _exit skips the exit handlers and buffered output inherited
    // from the test process.
    _exit(127);
  }
  const std::string admin = "mariadb-admin --no-defaults -S " + Quoted(sock) + " -uroot";
  bool up = false;
  // 150 rounds with pauses of 200 ms give about 30 seconds, plus the time the pings take.
  for (int i = 0; i < 150 && !up; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child is reaped, so its number may be reused; clearing pid_ keeps later signals from
      // an unrelated process.
      pid_ = -1;
      return fail("mariadbd exited");
    }
    // Root has no password until the block below has run once.
    up = Run(admin + (installed_ ? " -p" + std::string(kPassword) : "") + " ping >/dev/null 2>&1") == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!up) return fail("mariadbd did not answer");
  if (!installed_) {
    // Double quotes for the shell: the statement holds single quotes.
    std::string sql = "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1'; ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '" +
                      std::string(kPassword) + "'; GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION; " +
                      "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + kPassword + "'; FLUSH PRIVILEGES;";
    if (Run("mariadb --no-defaults -S " + Quoted(sock) + " -uroot -e \"" + sql + "\" >/dev/null 2>&1") != 0)
      return fail("granting the test account failed");
    installed_ = true;
  }
  return true;
}

void OwnMariaDB::Stop() {
  // After Freeze a SIGTERM would stay pending, and the wait would hang, if SIGCONT did not go
  // first.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void OwnMariaDB::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void OwnMariaDB::Freeze() {
  // The kernel still completes new TCP connections for a stopped listener, so clients see silence,
  // not a refusal.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void OwnMariaDB::Thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

MySQLEndpoint OwnMariaDB::endpoint() const { return {"127.0.0.1", std::to_string(port_), "root", kPassword}; }

}  // namespace lm::test
