// Shared test fixtures: temporary working directories, log capture, an
// HTTP client, the in-process server on loopback, the program as a child
// process, and the test MariaDB server's address.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lm::test {

// The repository root and the built program.
std::string SourceDir();
std::string BinaryPath();

// A fresh folder under /tmp, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) const;  // creates parents
  std::string Read(const std::string& rel) const;

 private:
  std::string path_;
};

// Changes the working directory for the scope.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();

 private:
  std::string old_;
};

// Copies the supplied run-time folders (template, language, static,
// install, migrations) of the repository into dir.
void CopySuppliedFiles(const std::string& dir);

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& part) const;
  size_t Count(const std::string& part) const;
};

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const;  // first, "" when absent
  std::vector<std::string> Headers(const std::string& name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;
  int read_timeout_sec = 30;  // a reply slower than this gives status 0
  // The client's own loopback address ("127.0.0.2"), so that one test can
  // be several clients; "" for the default.
  std::string from;
};

// One request to 127.0.0.1:port (status 0 when the connection failed).
HttpReply Http(int port, const HttpCall& call);
HttpReply Get(int port, const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {});
HttpReply PostForm(int port, const std::string& path, const std::string& form,
                   const std::vector<std::pair<std::string, std::string>>& headers = {});
HttpReply PostJSON(int port, const std::string& path, const std::string& json,
                   const std::vector<std::pair<std::string, std::string>>& headers = {});

// The process's route table served on a free loopback port, in a thread,
// with the current working directory as data root.
class InProcessServer {
 public:
  InProcessServer();
  ~InProcessServer();
  int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The program started in dir; its stderr goes to a file.
class ServerProcess {
 public:
  explicit ServerProcess(std::string dir);
  ~ServerProcess();
  // > 0: the program's descriptor limit, soft and hard (before Start).
  void LimitOpenFiles(int n) { open_files_ = n; }
  // Variables set in the program's environment only (before Start).
  void SetEnv(std::map<std::string, std::string> env) { env_ = std::move(env); }
  // Starts the program; false when it could not be spawned.
  bool Start();
  // Waits until the program has logged that it listens and the port accepts
  // connections (false on time-out or exit).
  bool WaitListening(int port, int timeout_ms = 10000);
  // Waits for the process to exit; its status, or -1 on time-out.
  int WaitExit(int timeout_ms = 10000);
  void Kill();
  std::string Stderr() const;
  bool WaitForLog(const std::string& part, int timeout_ms = 10000) const;
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  std::string log_path_;
  int open_files_ = 0;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

// A figure of "/proc/PID/status" in KiB ("VmRSS", "VmHWM"); -1 when it
// cannot be read.
long ProcStatusKiB(pid_t pid, const std::string& field);

// Open descriptors of process `pid` on `file`; -1 when they cannot be read.
int HandlesOn(pid_t pid, const std::string& file);

// A port that is free right now on 127.0.0.1 and kept for this process:
// no other test process and no outgoing connection gets it meanwhile.
int FreePort();

// Serialises the tests (of every test binary and checkout on this machine)
// that must listen on one fixed port, such as the default 7799.
class PortLock {
 public:
  explicit PortLock(int port);
  ~PortLock();

 private:
  int fd_ = -1;
};

// True when another program listens on `port` (on any address), so that a
// test needing it cannot listen there.
bool PortTaken(int port);

// The MariaDB server the test command started (LUMERET_TEST_MYSQL_*); none
// when the tests run without one.
struct MySQLEndpoint {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
};
std::optional<MySQLEndpoint> TestMySQL();

}  // namespace lm::test
