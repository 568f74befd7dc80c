// The program's entry: turns the working directory into a running server.
#include <unistd.h>

#include <string>

#include "core/log.h"
#include "http/router.h"
#include "http/server.h"
#include "setup/handlers.h"

namespace {

constexpr const char* kVersion = "3.61.5";

// Descriptors inherited from a parent (after the self-restart: the old
// process's connections) must not stay open here.
void CloseInheritedDescriptors() {
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) ::close(fd);
}

}  // namespace

int main() {
  using namespace lm;
  CloseInheritedDescriptors();

  bool installed = IsInstalled();
  if (!installed) {
    LogLine("not installed — open /install");
  } else {
    Fatalf("load config: {}", "read config: the configuration store is not built yet");
  }

  http::Mux mux;
  RegisterRoutes(mux);

  http::ServerOptions opts;
  opts.host = "0.0.0.0";
  opts.port = 7799;
  http::Server server;
  Error err = server.Listen(opts, BuildFrontHandler(mux));
  if (err) Fatalf("{}", err.message());
  Logf("Lumeret {} [lumeret] listening on http://{}:{}", kVersion, opts.host, opts.port);
  if (!server.Serve()) Fatalf("http: server stopped");
  return 0;
}
