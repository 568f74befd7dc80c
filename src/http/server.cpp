#include "http/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/sniff.h"

namespace lm::http {

std::string MuxPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string c = path::Clean(p[0] == '/' ? p : "/" + p);
  if (p.back() == '/' && c != "/") c.push_back('/');
  return c;
}

void Mux::Handle(std::string pattern, Handler h) { routes_.emplace_back(std::move(pattern), std::move(h)); }

const Handler* Mux::Match(const std::string& p) const {
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pat, h] : routes_) {
    bool ok = pat.back() == '/' ? StartsWith(p, pat) : p == pat;
    if (ok && pat.size() > best_len) {
      best = &h;
      best_len = pat.size();
    }
  }
  return best;
}

void Mux::Serve(Response& w, const Request& r) const {
  std::string clean = MuxPath(r.path);
  // A path with "." or ".." elements or repeated slashes is sent to its
  // clean form first, so handlers only ever see clean paths.
  if (clean != r.path && r.method != "CONNECT") {
    std::string target = EscapePath(clean);
    if (!r.raw_query.empty()) target += "?" + r.raw_query;
    Redirect(w, r, target, 301);
    return;
  }
  const Handler* h = Match(clean);
  if (!h) {
    WriteText(w, 404, "404 page not found");
    return;
  }
  (*h)(w, r);
}

namespace {
std::shared_mutex g_limits_mu;  // guards g_limits
std::map<std::string, size_t> g_limits;
}  // namespace

void SetBodyLimit(const std::string& exact_path, size_t bytes) {
  std::unique_lock lock(g_limits_mu);
  g_limits[exact_path] = bytes;
}

size_t BodyLimitFor(const std::string& p) {
  std::shared_lock lock(g_limits_mu);
  auto it = g_limits.find(p);
  return it == g_limits.end() ? kDefaultBodyLimit : it->second;
}

struct Server::Impl {
  httplib::Server svr;
  Handler handler;
  int listen_fd = -1;
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() { Stop(); }

namespace {

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Request Translate(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.SetTarget(in.target.empty() ? in.path : in.target);
  r.proto = in.version;
  for (const auto& [k, v] : in.headers) r.header.Add(k, v);
  r.remote_addr = JoinHostPort(in.remote_addr, in.remote_port);
  return r;
}

void Emit(const Request& req, Response& ours, httplib::Response& out) {
  out.status = ours.status();
  std::string content_type;
  for (const auto& [k, v] : ours.header.fields()) {
    if (EqualFoldASCII(k, "Content-Type")) {
      content_type = v;
      continue;
    }
    if (EqualFoldASCII(k, "Content-Length")) continue;
    out.set_header(k, v);
  }
  if (ours.file) {
    auto fb = *ours.file;
    if (content_type.empty()) content_type = "application/octet-stream";
    FILE* f = std::fopen(fb.path.c_str(), "rb");
    if (!f) {
      out.status = 500;
      out.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
      return;
    }
    std::shared_ptr<FILE> file(f, [](FILE* p) { std::fclose(p); });
    out.set_content_provider(
        static_cast<size_t>(fb.length), content_type,
        [file, fb](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[65536];
          size_t want = std::min(length, sizeof buf);
          if (std::fseek(file.get(), static_cast<long>(fb.offset + static_cast<int64_t>(offset)), SEEK_SET) != 0) return false;
          size_t n = std::fread(buf, 1, want, file.get());
          if (n == 0) return false;
          return sink.write(buf, n);
        },
        [file](bool) {});
    return;
  }
  int st = ours.status();
  bool no_body = st == 304 || st == 204 || (st >= 100 && st < 200);
  if (no_body) {
    if (!content_type.empty()) out.set_header("Content-Type", content_type);
    return;
  }
  if (content_type.empty() && !ours.body.empty()) content_type = DetectContentType(ours.body);
  if (content_type.empty()) content_type = "text/plain; charset=utf-8";
  out.set_content(std::move(ours.body), content_type);
  (void)req;
}

// Runs the handler; an escaping exception becomes a logged 500.
Response Run(const Handler& h, const Request& r) {
  Response w;
  try {
    h(w, r);
  } catch (const std::exception& e) {
    Logf("http: panic serving {}: {}", r.path, e.what());
    w = Response();
    WriteText(w, 500, "Internal Server Error");
  }
  return w;
}

}  // namespace

Error Server::Listen(const ServerOptions& opts, Handler handler) {
  impl_->handler = std::move(handler);
  auto& svr = impl_->svr;
  int threads = opts.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  svr.set_keep_alive_timeout(opts.keep_alive_timeout_sec);
  svr.set_keep_alive_max_count(1000000);
  svr.set_read_timeout(opts.read_timeout_sec, 0);
  svr.set_write_timeout(24 * 3600, 0);
  svr.set_payload_max_length(256u << 20);
  svr.set_tcp_nodelay(true);
  int* listen_fd = &impl_->listen_fd;
  svr.set_socket_options([listen_fd](socket_t sock) {
    *listen_fd = sock;
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The program re-executes itself after a web install and must be able
    // to bind the same port again.
    fcntl(sock, F_SETFD, FD_CLOEXEC);
  });

  Handler* h = &impl_->handler;
  auto plain = [h](const httplib::Request& in, httplib::Response& out) {
    // We answer byte ranges ourselves; the library must not apply them
    // to every reply.
    const_cast<httplib::Request&>(in).ranges.clear();
    Request r = Translate(in);
    size_t cap = BodyLimitFor(MuxPath(r.path));
    if (in.body.size() > cap) {
      r.body = in.body.substr(0, cap);
      r.body_too_large = true;
    } else {
      r.body = in.body;
    }
    Response w = Run(*h, r);
    if (r.body_too_large) w.header.Set("Connection", "close");
    Emit(r, w, out);
  };
  auto with_body = [h](const httplib::Request& in, httplib::Response& out, const httplib::ContentReader& reader) {
    const_cast<httplib::Request&>(in).ranges.clear();
    Request r = Translate(in);
    size_t cap = BodyLimitFor(MuxPath(r.path));
    size_t total = 0;
    bool read_ok = true;
    auto keep = [&](const char* data, size_t len, std::string& sink) {
      if (total + len > cap) {
        size_t room = cap - total;
        sink.append(data, room);
        total = cap;
        r.body_too_large = true;
        return false;  // stop reading; the connection is closed after the reply
      }
      sink.append(data, len);
      total += len;
      return true;
    };
    if (in.is_multipart_form_data()) {
      r.multipart = true;
      std::vector<httplib::MultipartFormData> parts;
      read_ok = reader(
          [&](const httplib::MultipartFormData& f) {
            parts.push_back(f);
            return true;
          },
          [&](const char* data, size_t len) { return parts.empty() ? true : keep(data, len, parts.back().content); });
      for (auto& p : parts) {
        if (p.filename.empty() && p.content_type.empty()) {
          r.multipart_values.Add(p.name, p.content);
        } else {
          r.uploads.push_back(UploadedFile{p.name, p.filename, p.content_type, std::move(p.content)});
        }
      }
    } else {
      read_ok = reader([&](const char* data, size_t len) { return keep(data, len, r.body); });
    }
    Response w = Run(*h, r);
    if (r.body_too_large || !read_ok) w.header.Set("Connection", "close");
    Emit(r, w, out);
  };
  const char* any = "(.*)";
  svr.Get(any, plain);
  svr.Options(any, plain);
  svr.Post(any, with_body);
  svr.Put(any, with_body);
  svr.Patch(any, with_body);
  svr.Delete(any, with_body);

  if (opts.port == 0) {
    port_ = svr.bind_to_any_port(opts.host);
    if (port_ < 0) return Error("listen tcp " + opts.host + ":0: bind failed");
  } else {
    if (!svr.bind_to_port(opts.host, opts.port))
      return Error("listen tcp " + JoinHostPort(opts.host, opts.port) + ": bind: address already in use");
    port_ = opts.port;
  }
  // The library listens with a tiny backlog; a burst of new connections
  // would then wait for SYN retransmits. Linux lets us raise it in place.
  if (impl_->listen_fd >= 0) ::listen(impl_->listen_fd, SOMAXCONN);
  return Error();
}

bool Server::Serve() { return impl_->svr.listen_after_bind(); }

void Server::Stop() {
  if (impl_ && impl_->svr.is_running()) impl_->svr.stop();
}

}  // namespace lm::http
