// The program's entry: turns the working directory into a running server.
#include <unistd.h>

#include <string>

#include "core/log.h"
#include "http/router.h"
#include "http/server.h"
#include "render/assets.h"
#include "render/templates.h"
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

  // [startup:brand] SetOfficialBrand(GetProductCode(), GetBrandURL())

  if (!IsInstalled()) {
    LogLine("not installed — open /install");
    // [startup:not-installed] InitI18n("./language", GetDefaultLocale()); InitTemplates
  } else {
    // [startup:config] LoadConfig("config.json") or Fatalf("load config: {}")
    Fatalf("load config: {}", "read config: the configuration store is not built yet");
    // [startup:db] InitDB(cfg) or Fatalf("init db: {}")
    // [startup:i18n] InitI18n(language.path, language.default)
    // [startup:schema] EnsureSchema; EnsureSchemaMigrationsReady
    // [startup:switch] SetLanguageSwitchAllowed(language.allow_switch)
    InitTemplatesOrLog("");
    // [startup:folders] document root and data/ip2region
    // [startup:ipgeo] InitIPGeo
    // [startup:scheduler] StartReindexScheduler
    // [startup:im-notify] EnsureIMNotifySettings
  }

  http::Mux mux;
  RegisterRoutes(mux);
  SetAssetVersion(kVersion);

  // [startup:address] host and port from the live configuration, else a
  // second LoadConfig, else 0.0.0.0:7799
  http::ServerOptions opts;
  opts.host = "0.0.0.0";
  opts.port = 7799;
  http::Server server;
  Error err = server.Listen(opts, BuildFrontHandler(mux));
  if (err) Fatalf("{}", err.message());
  Logf("Lumeret {} [lumeret] listening on http://{}:{}", kVersion, opts.host, opts.port);
  // [startup:log] "brand=%s locale=%s" and the document/database line
  if (!server.Serve()) Fatalf("http: server stopped");
  return 0;
}
