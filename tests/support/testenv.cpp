/*
 * Gives the tests their ground: temporary directories, log capture, an HTTP client built on
 * libcurl, the server run inside the test process or as a child, and ports that parallel test
 * processes do not take from each other. Requests go through Http, which reports a failed transfer
 * as status 0. ServerProcess sends the child's output to a file and reads it back to learn when
 * the server is up. The current directory, the log sink and the held port locks belong to the
 * whole process.
 */
#include "support/testenv.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/server.h"
#include "routes.h"

namespace lm::test {

std::string SourceDir() { return LUMERET_SOURCE_DIR; }
std::string BinaryPath() { return LUMERET_BINARY; }

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/lmtest-XXXXXX";
  char* p = mkdtemp(tmpl);
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() { fs::RemoveAll(path_); }

void TempDir::Write(const std::string& rel, const std::string& content) const {
  std::string full = Sub(rel);
  // Parent folders are made on the way: "cache/install.lock" first creates "cache".
  fs::MkdirAll(path::Dir(full));
  fs::WriteFile(full, content);
}

std::string TempDir::Read(const std::string& rel) const {
  auto r = fs::ReadFile(Sub(rel));
  return r.value;
}

ScopedChdir::ScopedChdir(const std::string& dir) {
  // The working directory is shared by all threads of the process, and nested objects must end in
  // reverse order for the first directory to come back.
  old_ = path::WorkingDir();
  if (path::ChangeDir(dir) != 0) throw std::runtime_error("chdir " + dir);
}

ScopedChdir::~ScopedChdir() { (void)path::ChangeDir(old_); }

void CopySuppliedFiles(const std::string& dir) {
  // cp goes on past a name that does not exist, and its messages and exit status are dropped, so
  // an incomplete source tree shows only in the tests that use the files.
  std::string cmd = "cd '" + SourceDir() + "' && cp -r template language static install migrations favicon.ico '" + dir + "/' 2>/dev/null";
  (void)std::system(cmd.c_str());
}

namespace {
// Guards both the pointer and the lines, since a server's threads may log while the test reads.
std::mutex g_cap_mu;
std::vector<std::string>* g_cap = nullptr;
void CaptureSink(std::string_view line, void*) {
  std::lock_guard<std::mutex> lock(g_cap_mu);
  if (g_cap) g_cap->emplace_back(line);
}
}  // namespace

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(g_cap_mu);
  // There is one buffer for the process, so only one LogCapture may live at a time.
  g_cap = new std::vector<std::string>();
  SetLogSink(CaptureSink, nullptr);
}

LogCapture::~LogCapture() {
  // The sink goes before the buffer. A CaptureSink call already under way waits for the lock or
  // finishes first; if it comes late, it finds g_cap null and drops its line.
  SetLogSink(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(g_cap_mu);
  delete g_cap;
  g_cap = nullptr;
}

std::vector<std::string> LogCapture::Lines() const {
  // Hands out a copy, so the caller can walk it without the lock while more lines arrive.
  std::lock_guard<std::mutex> lock(g_cap_mu);
  return g_cap ? *g_cap : std::vector<std::string>{};
}

bool LogCapture::Contains(const std::string& part) const { return Count(part) > 0; }

size_t LogCapture::Count(const std::string& part) const {
  size_t n = 0;
  // Counts lines, not occurrences: a line holding the text twice adds one.
  for (const auto& l : Lines())
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

std::string HttpReply::Header(const std::string& name) const {
  // AddHeader stores the names in lower case, so the name asked for is folded too. A missing
  // header and an empty one both give "".
  auto it = headers.find(ToLowerASCII(name));
  return it == headers.end() ? "" : it->second;
}

std::vector<std::string> HttpReply::Headers(const std::string& name) const {
  std::vector<std::string> out;
  auto range = headers.equal_range(ToLowerASCII(name));
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

namespace {

size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // curl aborts the transfer when a callback returns anything but the number of bytes it was
  // given.
  return size * n;
}

// Header lines of the last reply (a "100 Continue" before it starts over).
size_t AddHeader(char* data, size_t size, size_t n, void* out) {
  auto* reply = static_cast<HttpReply*>(out);
  std::string line(data, size * n);
  if (StartsWith(line, "HTTP/")) {
    reply->headers.clear();
  } else if (size_t colon = line.find(':'); colon != std::string::npos) {
    reply->headers.emplace(ToLowerASCII(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

}  // namespace

HttpReply Http(int port, const HttpCall& call) {
  static std::once_flag init;
  // Global initialisation must not run twice at once, and tests may call Http from several
  // threads.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpReply out;
  CURL* curl = curl_easy_init();
  if (!curl) return out;
  // Blanks, control bytes and non-ASCII bytes of the path go escaped, as a
  // browser sends them.
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  // Unsigned, so bytes from 0x80 up compare as large values and not as negative ones. "/a b"
  // becomes "/a%20b"; a '%' stays as it is, so a path escaped by the caller is not escaped twice.
  for (unsigned char c : call.path) {
    if (c <= 0x20 || c >= 0x7f) {
      url += fmt::format("%{:02X}", c);
    } else {
      url += static_cast<char>(c);
    }
  }
  curl_slist* headers = nullptr;
  // Only the headers the call names: no Expect, no default Content-Type.
  headers = curl_slist_append(headers, "Expect:");
  bool has_type = !call.content_type.empty();
  bool has_connection = false;
  for (const auto& [k, v] : call.headers) {
    if (EqualFoldASCII(k, "Content-Type")) has_type = true;
    if (EqualFoldASCII(k, "Connection")) has_connection = true;
    // In curl's list "Name;" sends a header with an empty value, whereas "Name:" would remove the
    // header.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!call.content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + call.content_type).c_str());
  // curl would otherwise label a body as a URL-encoded form, and a test could not send one without
  // a type.
  if (!has_type) headers = curl_slist_append(headers, "Content-Type:");
  // One request per connection, closed by the server after its reply, so
  // the many short calls of a test run leave no client ports waiting.
  if (!has_connection) headers = curl_slist_append(headers, "Connection: close");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty proxy overrides proxy settings from the environment, which could divert these local
  // calls.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Leaves "/../" in the path, so the server and not curl decides what it means.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(call.read_timeout_sec));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "lumeret-test");
  // The "host!" prefix makes curl read the text as an address or host name, not as the name of a
  // network interface.
  std::string from = "host!" + call.from;
  if (!call.from.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, from.c_str());
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // NOBODY tells curl that no body follows. With HEAD set merely as a custom method, it would wait
  // for the bytes Content-Length announces.
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (call.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    bool payload = call.method == "POST" || call.method == "PUT" || call.method == "PATCH";
    // These methods go through here even without a body, so that they send a length of zero.
    if (payload || !call.body.empty()) {
      // curl keeps this pointer and does not copy, so call.body must stay unchanged until the
      // transfer ends. The explicit size below lets the body contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
      // POSTFIELDS has switched the request to POST; this puts the method name back for a GET with
      // a body.
      if (call.method == "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
    }
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AddHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out);
  // Redirects are not followed, curl's default, so a test sees the 3xx reply itself.
  if (curl_easy_perform(curl) == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    out.status = static_cast<int>(status);
  } else {
    // Status 0 tells the test; the reason goes to its log.
    std::fprintf(stderr, "[test http] %s %s: %s\n", call.method.c_str(), call.path.c_str(), error);
    // Drops whatever part of a reply had arrived, so status 0 comes with no headers and no body.
    out = HttpReply();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

HttpReply Get(int port, const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpCall c;
  c.path = path;
  c.headers = headers;
  return Http(port, c);
}

HttpReply PostForm(int port, const std::string& path, const std::string& form,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpCall c;
  c.method = "POST";
  c.path = path;
  c.headers = headers;
  // Sent as it stands: the caller encodes the form.
  c.body = form;
  c.content_type = "application/x-www-form-urlencoded";
  return Http(port, c);
}

HttpReply PostJSON(int port, const std::string& path, const std::string& json,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpCall c;
  c.method = "POST";
  c.path = path;
  c.headers = headers;
  c.body = json;
  c.content_type = "application/json";
  return Http(port, c);
}

// Members are destroyed in reverse order, so the server goes before the mux its handler was built
// from.
struct InProcessServer::Impl {
  http::Mux mux;
  http::Server server;
  std::thread thread;
};

InProcessServer::InProcessServer() : impl_(std::make_unique<Impl>()) {
  RegisterRoutes(impl_->mux);
  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  // Port 0 lets the kernel choose. The real number is known only after Listen, hence the read from
  // the server below.
  opts.port = 0;
  opts.threads = 8;
  SetFrontInlineRules(opts);
  Error err = impl_->server.Listen(opts, BuildFrontHandler(impl_->mux));
  if (err) throw std::runtime_error(err.message());
  port_ = impl_->server.port();
  impl_->thread = std::thread([this] { impl_->server.Serve(); });
  // Wait until the listener answers.
  for (int i = 0; i < 200; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

InProcessServer::~InProcessServer() {
  // Stop has to come before the join, which waits for Serve to return; destroying a thread that is
  // still joinable would end the process.
  impl_->server.Stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

ServerProcess::ServerProcess(std::string dir) : dir_(std::move(dir)) { log_path_ = dir_ + "/.server-stderr.log"; }

ServerProcess::~ServerProcess() { Kill(); }

bool ServerProcess::Start() {
  // True from here means only that the fork worked. A failed chdir, limit or exec shows later as
  // exit code 127, through WaitListening or WaitExit.
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    if (::chdir(dir_.c_str()) != 0) _exit(127);
    // Set in the child, so the test's own environment stays as it was.
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    if (open_files_ > 0) {
      rlimit rl{static_cast<rlim_t>(open_files_), static_cast<rlim_t>(open_files_)};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(127);
    }
    // Truncating matters on a restart in the same directory: WaitListening looks for a line in
    // this file and must not find the one from the previous run.
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::dup2(fd, 1);
    }
    std::string bin = BinaryPath();
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return true;
}

bool ServerProcess::WaitListening(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    // A server that has already exited ends the wait at once. This reaps it, so a later WaitExit
    // returns -1 and not its code.
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    // The port answering is not enough: FreePort's port may have gone to
    // another test's server meanwhile, and then ours failed to bind. Ours
    // logs this line once it holds the port.
    if (ok && Stderr().find(" listening on http://") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServerProcess::WaitExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A death by signal is reported the way a shell does it: SIGKILL, number 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Also the answer on a timeout. The process then still runs and pid_ is kept, so Kill or another
  // wait still works.
  return -1;
}

void ServerProcess::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    // Makes a second call, such as the one from the destructor, do nothing.
    pid_ = -1;
  }
}

std::string ServerProcess::Stderr() const {
  auto r = fs::ReadFile(log_path_);
  return r.value;
}

bool ServerProcess::WaitForLog(const std::string& part, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Searches the log from the start of the run, so text written before this call matches at
    // once.
    if (Stderr().find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

long ProcStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (StartsWith(line, field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

int HandlesOn(pid_t pid, const std::string& file) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  auto entries = fs::ListDir(dir);
  if (!entries.ok()) return -1;
  int n = 0;
  for (const auto& e : entries.value) {
    char buf[PATH_MAX];
    ssize_t len = ::readlink((dir + "/" + e.name).c_str(), buf, sizeof buf);
    // readlink adds no terminating zero, hence the explicit length. The link holds the full path,
    // so file must be absolute, and a deleted file no longer matches because the kernel appends "
    // (deleted)".
    if (len > 0 && std::string(buf, static_cast<size_t>(len)) == file) ++n;
  }
  return n;
}

namespace {

// The lowest port the kernel hands out for outgoing connections and for
// binds to port 0.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  // Both stay 0 when the file cannot be read, and ReservedPort then gives up.
  int low = 0, high = 0;
  in >> low >> high;
  return low;
}

// A port the kernel gives to nobody by itself: below the ephemeral range,
// so that no client connection of a test running beside this one takes
// it before our server binds it; held by a lock file for the life of this
// process, so that no other test process picks it too. 0 when there is no
// such range.
int ReservedPort() {
  static std::mutex mu;
  static std::vector<int> held;  // lock files, open until the process ends
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const int low = EphemeralLow();
  constexpr int kSpan = 10000;
  // Keeps the lowest candidate at 1024 or above. With a range starting at 32768 the candidates are
  // 22768 to 32767.
  if (low < kSpan + 1024) return 0;
  std::lock_guard lock(mu);
  for (int tries = 0; tries < 200; ++tries) {
    int port = low - kSpan + static_cast<int>(rng() % kSpan);
    std::string p = "/tmp/lumeret-test-free-" + std::to_string(port) + ".lock";
    // Close-on-exec, or a server started by the test would inherit the lock and could keep it
    // after the test process ends.
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // Does not wait for a lock held elsewhere but tries another port. A second open of the same
    // file conflicts even within one process, so a port already in held is not handed out again.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || PortTaken(port)) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    return port;
  }
  return 0;
}

}  // namespace

int FreePort() {
  // The fallback below asks the kernel for a port and closes the socket again, so nothing holds
  // that port until the server binds it.
  if (int port = ReservedPort()) return port;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

PortLock::PortLock(int port) {
  std::string p = "/tmp/lumeret-test-port-" + std::to_string(port) + ".lock";
  fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Waits until the present holder lets go. The file name differs from the one in ReservedPort, so
  // the two kinds of lock do not exclude each other.
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

PortLock::~PortLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

bool PortTaken(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // As the server binds: sockets left in TIME_WAIT do not count.
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Binding to all addresses also collides with a listener on just one of them, such as 127.0.0.1.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Any other bind error counts as not taken. errno is read before close, which may change it.
  bool taken = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(s);
  return taken;
}

std::optional<MySQLEndpoint> TestMySQL() {
  const char* host = std::getenv("LUMERET_TEST_MYSQL_HOST");
  const char* port = std::getenv("LUMERET_TEST_MYSQL_PORT");
  // Host and port are both required, and an empty host counts as unset; user and password have
  // defaults.
  if (!host || !port || !*host) return std::nullopt;
  MySQLEndpoint e;
  e.host = host;
  e.port = port;
  const char* user = std::getenv("LUMERET_TEST_MYSQL_USER");
  const char* pass = std::getenv("LUMERET_TEST_MYSQL_PASSWORD");
  e.user = user ? user : "root";
  e.password = pass ? pass : "";
  return e;
}

}  // namespace lm::test
