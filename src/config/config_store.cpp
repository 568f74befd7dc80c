// The live configuration and config.json.
#include <shared_mutex>

#include "config/config.h"
#include "config/config_codec.h"
#include "config/config_store_internal.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/netaddr.h"
#include "core/path.h"
#include "core/strings.h"

namespace lm {

namespace {

// The live record and the remembered path of config.json.
struct Live {
  std::shared_mutex mu;            // guards cfg and path (not the record's fields)
  ConfigPtr cfg;                   // never changed in place
  std::string path = "config.json";  // the path the last LoadConfig was given
};
// Built on first use, so it is ready even for a call during static initialisation. Code that needs
// both SettingsMutex and this record's mu takes SettingsMutex first.
Live& State() {
  static Live l;
  return l;
}

std::string RememberedPath() {
  std::shared_lock lock(State().mu);
  return State().path;
}

// Judges the file's own bytes, not the live record: LoadConfig fills missing paths in memory, so a
// record can be complete while its file is not. One blank path is enough for false.
bool IPGeoComplete(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed.ok()) return false;
  IPGeoConfig g;
  if (codec::DecodeIPGeo(parsed.value, g)) return false;
  return !Trim(g.v4_xdb_path).empty() && !Trim(g.v6_xdb_path).empty();
}

// config.json holds the token secret and the database and OAuth
// credentials: a copy that others may read (placed by hand, unpacked from
// an archive) is made private, also when nothing in it is rewritten.
void KeepConfigPrivate(const std::string& p) {
  fs::FileInfo info = fs::Stat(p);
  mode_t mode = info.mode & 0777;
  // For mode 0644, 0644 & 077 leaves 044, so the file goes on to be changed; for 0600 it leaves 0
  // and nothing is done.
  if (!info.is_regular || (mode & 077) == 0) return;
  if (Error err = fs::Chmod(p, 0600)) {
    Logf("[config] {} is readable by others (mode {:04o}): {}", p, mode, err.message());
    return;
  }
  Logf("[config] {} was readable by others (mode {:04o}); set to 0600", p, mode);
}

// The normalisation LoadConfig applies to a freshly decoded record.
void NormalizeLoaded(Config& c) {
  const Config def = DefaultConfig();
  c.document.root = NormalizeDocumentRoot(c.document.root);
  // Zero and negative depths count as unset, as empty strings do below.
  if (c.document.max_depth <= 0) c.document.max_depth = def.document.max_depth;
  normalizeTemplateConfig(c.template_);
  if (c.language.path.empty()) c.language.path = def.language.path;
  if (c.language.default_.empty()) c.language.default_ = def.language.default_;
  if (c.engage.comment_policy.empty()) c.engage.comment_policy = def.engage.comment_policy;
  c.engage.rank_weights = NormalizeRankWeights(c.engage.rank_weights);
  NormalizeDatabaseConfig(c.database);
}

}  // namespace

namespace config_internal {

std::mutex& SettingsMutex() {
  static std::mutex mu;
  return mu;
}

void Publish(ConfigPtr cfg) {
  if (!cfg) return;
  // A refused proxy list is logged but does not keep the record from going live.
  if (Error err = SetTrustedProxies(cfg->server.trusted_proxies)) Logf("[config] trusted proxies: {}", err.message());
  std::unique_lock lock(State().mu);
  State().cfg = std::move(cfg);
  // The bump runs without the lock and after the swap, so whoever reacts to the new generation
  // reads the new record.
  lock.unlock();
  BumpContentGeneration();
}

// Normalises and fills defaults before validating, so the values checked are the values written.
// The file is written before the record is published: if validation or the write fails, the live
// record stays as it was.
Error SaveConfigLocked(Config cfg) {
  NormalizeDatabaseConfig(cfg.database);
  cfg.document.root = NormalizeDocumentRoot(cfg.document.root);
  EnsureIPGeoDefaults(cfg);
  if (Error err = ValidateConfig(cfg)) return err;
  std::string bytes = json::Indent(codec::EncodeDeploymentSeed(cfg), 4);
  // The file holds the token secret and database and OAuth credentials.
  if (Error err = fs::WriteFileAtomic(RememberedPath(), bytes, 0600)) return err;
  Publish(std::make_shared<const Config>(std::move(cfg)));
  return Error();
}

}  // namespace config_internal

using config_internal::Publish;
using config_internal::SaveConfigLocked;
using config_internal::SettingsMutex;

// Hands out a shared snapshot that a later Publish replaces but never alters. It is null until the
// first Publish, so callers must check it.
ConfigPtr GetConfig() {
  std::shared_lock lock(State().mu);
  return State().cfg;
}

std::string ConfigFilePath() {
  std::string p = RememberedPath();
  return Trim(p).empty() ? "config.json" : p;
}

Result<ConfigPtr> LoadConfig(const std::string& file) {
  std::lock_guard settings(SettingsMutex());
  std::string p = file.empty() ? "config.json" : file;
  {
    // Remembered before the read, so later saves go to this file even if loading it fails. The
    // block ends the lock before any file access.
    std::unique_lock lock(State().mu);
    State().path = p;
  }
  auto bytes = fs::ReadFile(p);
  if (!bytes.ok()) return Error::Wrap("read config", bytes.err);
  // Done before parsing, so a file that turns out to be malformed is made private too.
  KeepConfigPrivate(p);
  auto parsed = json::Parse(bytes.value);
  if (!parsed.ok()) return Error::Wrap("parse config", parsed.err);
  Config cfg = DefaultConfig();
  if (Error err = codec::DecodeConfig(parsed.value, cfg)) return Error::Wrap("parse config", err);
  NormalizeLoaded(cfg);
  if (Error err = ValidateConfig(cfg)) return Error::Wrap("invalid config", err);

  bool complete = IPGeoComplete(bytes.value);
  bool filled = EnsureIPGeoDefaults(cfg);
  // The Locked form is required: SettingsMutex is already held, and a std::mutex cannot be taken
  // twice by one thread.
  if (Error err = config_internal::EnsureSiteSettingsLocked(cfg)) return Error::Wrap("site settings", err);

  auto live = std::make_shared<const Config>(cfg);
  Publish(live);
  // The record is live by now, so a failed save is only logged and the load still succeeds. A
  // successful save publishes another record, which is why live is fetched again.
  if (filled || !complete) {
    if (Error err = SaveConfigLocked(cfg)) {
      Logf("Warning: persist ipgeo defaults on load failed: {}", err.message());
    } else {
      LogLine("info: [ipgeo] config.json 已补全默认 v4/v6 路径");
      live = GetConfig();
    }
  }
  return ConfigPtr(live);
}

// Reads without publishing, writing or remembering the path. A missing file gives plain defaults;
// one that exists but cannot be read or parsed gives defaults bound to loopback, since the address
// its owner wanted is unknown.
Config ReadConfigBeforeInstall(const std::string& file) {
  Config cfg = DefaultConfig();
  auto loopback = [&](const std::string& why) {
    Logf("[config] {}: {}; listening on 127.0.0.1 only until it is mended", file, why);
    cfg.server.host = "127.0.0.1";
    return cfg;
  };
  auto bytes = fs::ReadFile(file);
  if (!bytes.ok()) return bytes.err.Is(Error::kNotFound) ? cfg : loopback(bytes.err.message());
  auto parsed = json::Parse(bytes.value);
  if (!parsed.ok()) return loopback(parsed.err.message());
  if (!parsed.value.is_object()) return loopback("not a JSON object");
  std::vector<std::string> failed;
  if (!codec::DecodeConfig(parsed.value, cfg, &failed)) return cfg;
  for (const std::string& why : failed)
    Logf("[config] {}: {}; that member keeps its default, the others stand", file, why);
  const Json* server = json::Find(parsed.value, "server");
  const Json* host = server && server->is_object() ? json::Find(*server, "host") : nullptr;
  // An absent or null server or host counts as read, because nothing else was asked for. With
  // {"server": {"host": 5}} a host was given but is no string, so the result is loopback.
  bool host_read = !server || server->is_null() ||
                   (server->is_object() && (!host || host->is_null() || host->is_string()));
  if (!host_read) return loopback("server.host cannot be read");
  return cfg;
}

Error SaveConfig(const Config& cfg) {
  std::lock_guard settings(SettingsMutex());
  return SaveConfigLocked(cfg);
}

// The callback edits a copy, so its error leaves both file and live record untouched. It runs with
// SettingsMutex held and must not call LoadConfig, SaveConfig or UpdateConfig, which would lock it
// again.
Error UpdateConfig(const std::function<Error(Config&)>& change) {
  std::lock_guard settings(SettingsMutex());
  ConfigPtr live = GetConfig();
  if (!live) return Error("config not loaded");
  Config cfg = *live;
  if (Error err = change(cfg)) return err;
  return SaveConfigLocked(std::move(cfg));
}

bool diskIPGeoPathsComplete(const std::string& file) {
  std::string p = Trim(file).empty() ? ConfigFilePath() : file;
  auto bytes = fs::ReadFile(p);
  return bytes.ok() && IPGeoComplete(bytes.value);
}

void PersistIPGeoDefaultsIfNeeded() {
  std::lock_guard settings(SettingsMutex());
  ConfigPtr live = GetConfig();
  if (!live) return;
  Config cfg = *live;
  bool filled = EnsureIPGeoDefaults(cfg);
  // Both tests are needed: memory may already hold the defaults while the file still lacks them.
  if (!filled && diskIPGeoPathsComplete(ConfigFilePath())) return;
  if (Error err = SaveConfigLocked(std::move(cfg))) {
    Logf("Warning: persist ipgeo defaults failed: {}", err.message());
    return;
  }
  LogLine("info: [ipgeo] config.json 已补全默认 v4/v6 路径");
}

std::string ResolveUnderConfigDir(std::string_view rel) {
  std::string r = Trim(rel);
  if (r.empty()) return r;
  std::string abs = path::Abs(ConfigFilePath());
  if (abs.empty()) return r;
  // With the configuration at /srv/app/config.json, "data/a.xdb" becomes /srv/app/data/a.xdb,
  // whatever the working directory is.
  return path::Join(path::Dir(abs), r);
}

#ifdef LUMERET_TEST_HOOKS
void ResetConfigStoreForTest() {
  // Declared first so that it is destroyed last, after both locks are released.
  BumpContentGenerationOnExit bump;
  std::lock_guard settings(SettingsMutex());
  std::unique_lock lock(State().mu);
  State().cfg.reset();
  State().path = "config.json";
}
#endif

}  // namespace lm
