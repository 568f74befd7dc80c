// The program's entry: turns the working directory into a running server.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin/access.h"
#include "config/brand.h"
#include "config/config.h"
#include "config/i18n.h"
#include "config/im_notify.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "http/server.h"
#include "index/indexer.h"
#include "index/reindex_scheduler.h"
#include "index/trigram_upkeep.h"
#include "render/assets.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "setup/handlers.h"
#include "site/page_cache.h"
#include "store/db.h"
#include "store/migrations.h"
#include "store/schema.h"
#include "routes.h"

namespace {

constexpr const char* kVersion = "3.61.5";

// What a process killed in the middle of a write left of it: temporary
// files beside config.json, in the settings, state and upload folders and
// in the document root. They are never content; a write of a process that
// still runs is left alone.
void RemoveLeftoverWrites(const std::string& document_root) {
  using lm::fs::RemoveLeftoverTempFiles;
  size_t n = RemoveLeftoverTempFiles(".", false) + RemoveLeftoverTempFiles("cache", true) +
             RemoveLeftoverTempFiles("data", true);
  if (!document_root.empty()) n += RemoveLeftoverTempFiles(document_root, true);
  if (n > 0) lm::Logf("[startup] removed {} temporary file(s) left by an interrupted write", n);
}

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

  SetOfficialBrand(IsZqLumeret() ? "zqlumeret" : "lumeret", GetBrandURL());

  if (!IsInstalled()) {
    LogLine("not installed — open /install");
    RemoveLeftoverWrites("");
    InitI18n("./language", GetDefaultLocale());
    InitTemplatesOrLog("");
  } else {
    auto loaded = LoadConfig("config.json");
    if (!loaded.ok()) Fatalf("load config: {}", loaded.err.message());
    const Config& cfg = *loaded.value;
    RemoveLeftoverWrites(cfg.document.root);
    auto opened = InitDB(cfg);
    if (!opened.ok()) Fatalf("init db: {}", opened.err.message());
    InitI18n(cfg.language.path.empty() ? "./language" : cfg.language.path,
             cfg.language.default_.empty() ? GetDefaultLocale() : cfg.language.default_);
    if (Error err = EnsureSchema(opened.value)) Logf("[schema] ensure: {}", err.message());
    if (Error err = EnsureSchemaMigrationsReady()) Logf("[schema] migrations ready: {}", err.message());
    // No job of this process has started yet: whatever says "running" was
    // cut off when an earlier process ended.
    auto interrupted = MarkInterruptedIndexRuns();
    if (!interrupted.ok())
      Logf("[indexer] interrupted jobs: {}", interrupted.err.message());
    else if (interrupted.value > 0)
      Logf("[indexer] {} job(s) cut off by the last stop marked as failed", interrupted.value);
    warmNavAnnouncements();  // pages build their frame from what is kept
    SetLanguageSwitchAllowed(cfg.language.allow_switch);
    InitTemplatesOrLog("");
    (void)fs::MkdirAll(cfg.document.root, 0755);
    (void)fs::MkdirAll("data/ip2region", 0755);
    if (Error err = InitIPGeo("", cfg.ipgeo.v4_xdb_path, cfg.ipgeo.v6_xdb_path)) Logf("[ipgeo] init: {}", err.message());
    StartReindexScheduler();
    if (Error err = EnsureIMNotifySettings()) Logf("[im-notify] settings: {}", err.message());
  }

  // Also after an install in this process: it waits for a database.
  StartTrigramUpkeep();
  SetAdminShellHook(attachAdminShell);
  SetSignedSessionCheck([](const http::Request& r) { return validateAuthCookies(r).has_value(); });
  http::Mux mux;
  RegisterRoutes(mux);
  SetAssetVersion(kVersion);

  ConfigPtr addr_cfg = GetConfig();
  if (!addr_cfg) {
    auto second = LoadConfig("config.json");
    addr_cfg = second.ok() ? second.value : std::make_shared<const Config>(ReadConfigBeforeInstall("config.json"));
  }
  http::ServerOptions opts;
  opts.host = addr_cfg && !addr_cfg->server.host.empty() ? addr_cfg->server.host : "0.0.0.0";
  opts.port = addr_cfg && addr_cfg->server.port > 0 ? static_cast<int>(addr_cfg->server.port) : 7799;
  if (addr_cfg && addr_cfg->server.port > 65535)
    Fatalf("listen tcp {}:{}: invalid port", opts.host, addr_cfg->server.port);
  if (addr_cfg) {
    const ServerConfig& sc = addr_cfg->server;
    // Unset or out-of-range values keep the built-in defaults.
    auto set = [](int& out, int64_t v) {
      if (v > 0 && v <= 1000000000) out = static_cast<int>(v);
    };
    set(opts.io_threads, sc.io_threads);
    set(opts.threads, sc.handler_threads);
    set(opts.queue, sc.handler_queue);
    set(opts.head_timeout_sec, sc.head_timeout_sec);
    set(opts.keep_alive_timeout_sec, sc.idle_timeout_sec);
    set(opts.body_timeout_sec, sc.body_timeout_sec);
    set(opts.body_min_rate, sc.body_min_rate);
    set(opts.max_head_bytes, sc.max_head_bytes);
    set(opts.max_small_body, sc.max_small_body);
    set(opts.max_connections, sc.max_connections);
    set(opts.max_connections_per_client, sc.max_connections_per_client);
    if (sc.max_body_bytes > 0) opts.max_body_bytes = sc.max_body_bytes;
    set(opts.shutdown_grace_sec, sc.shutdown_grace_sec);
  }
  opts.handle_sigterm = true;
  SetFrontInlineRules(opts);
  http::Server server;
  Error err = server.Listen(opts, BuildFrontHandler(mux));
  // The port is the one setting a new owner may have to change by hand.
  if (err && Contains(err.message(), ": bind: "))
    Fatalf("{} (another program may use port {}: set server.port in config.json, for example "
           "{{\"server\": {{\"port\": 7812}}}}, and start again)",
           err.message(), opts.port);
  if (err) Fatalf("{}", err.message());
  Logf("{} {} [{}] listening on http://{}:{}", GetProductName(), kVersion, GetProductCode(), opts.host, opts.port);
  Logf("brand={} locale={}", GetBrandTeam(), GetDefaultLocale());
  if (ConfigPtr live = GetConfig())
    Logf("document.root={} sqlite={} mysql.database={} (one install = one tree; do not point two brands at the same "
         "database)",
         live->document.root, live->database.sqlite3.database, live->database.mysql.database);
  if (!server.Serve()) Fatalf("http: server stopped");
  // Stopped by SIGTERM after the grace time: a request still running in a
  // handler thread must not hold the exit up.
  std::fflush(nullptr);
  std::_Exit(0);
}
