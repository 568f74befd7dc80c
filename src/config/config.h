// The configuration record: the thirteen blocks of config.json and the site
// settings, with their JSON member names as field names. Built by
// DefaultConfig, loaded by LoadConfig, read everywhere through GetConfig.
// Each block's members, built-in defaults and saving rules are its table in
// config_fields.cpp.
//
// Optional flags (absent / true / false) are std::optional<bool>.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lm {

struct ServerConfig {
  std::string host;
  int64_t port = 0;
  int64_t max_request_size = 0;
  // Addresses or CIDR ranges of reverse proxies whose forwarding headers
  // are believed (default loopback).
  std::vector<std::string> trusted_proxies;
  // The listener's tuning; 0 keeps the built-in value (README, "Configuration").
  int64_t io_threads = 0;
  int64_t handler_threads = 0;
  int64_t handler_queue = 0;  // requests waiting for a handler; past it 503
  int64_t head_timeout_sec = 0;
  int64_t idle_timeout_sec = 0;
  int64_t body_timeout_sec = 0;
  int64_t body_min_rate = 0;  // bytes per second beyond body_timeout_sec
  int64_t max_head_bytes = 0;
  int64_t max_small_body = 0;  // bodies of GET, HEAD, OPTIONS, DELETE, ...
  int64_t max_connections = 0;
  int64_t max_connections_per_client = 0;
  int64_t max_body_bytes = 0;  // request bodies held at once, server-wide
  int64_t shutdown_grace_sec = 0;
  // Bytes the rendered-page cache may hold; 0 turns it off.
  int64_t page_cache_bytes = 0;
};
inline constexpr int64_t kDefaultPageCacheBytes = 128 << 20;

struct SQLiteDBConfig {
  std::string database;
  int64_t max_open_conns = 0;
  int64_t max_idle_conns = 0;
};

struct MySQLDBConfig {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;
  std::string charset;
  std::string collation;  // left out of a saved file when empty
  int64_t max_open_conns = 0;
  int64_t max_idle_conns = 0;
};

struct DatabaseConfig {
  std::string type;
  std::string prefix;
  SQLiteDBConfig sqlite3;
  MySQLDBConfig mysql;
  // Legacy flat members: read only to be folded into the two endpoint
  // blocks by NormalizeDatabaseConfig, then cleared.
  std::string host, port, user, password, database, charset, collation;
  int64_t max_open_conns = 0;
  int64_t max_idle_conns = 0;

  std::string ActiveDatabaseType() const;  // "mysql" or "sqlite3"
  std::string SQLitePath() const;
  bool MySQLConfigured() const;
};

struct TokenConfig {
  std::string secret;
  int64_t expire = 0;
};

struct AppConfig {
  std::string name;
  std::string logo_type;
  std::string logo;
  std::string logo_icon;
  std::string logo_icon_color;
  std::string logo_icon_shape;
  int64_t logo_icon_size = 0;
  int64_t logo_font_size = 0;
  std::string logo_text_color;
  std::string favicon_url;       // left out when empty
  int64_t favicon_revision = 0;  // left out when 0
  std::string description;
  std::string keywords;
  bool debug = false;
  bool trust_forwarded_host = false;            // left out when false
  std::optional<bool> footer_show_dev_version;  // left out when absent

  bool IsFooterShowDevVersion() const { return footer_show_dev_version.value_or(true); }
};

struct AdminConfig {
  std::string username;
  std::string site_url;  // left out when empty
};

struct DocumentConfig {
  std::string root;
  int64_t max_depth = 0;
  std::vector<std::string> allowed_extensions;
  std::vector<std::string> blocked_extensions;
  int64_t max_file_size = 0;
  std::vector<std::string> allowed_media_extensions;
};

struct TemplateConfig {
  std::string path;  // left out when empty; kept equal to themes_dir
  std::string themes_dir;
  std::string admin_path;
  std::string frontend_theme;
  std::string theme_color;                         // left out when empty
  std::map<std::string, std::string> theme_colors;  // left out when empty
  std::string cover_style;                         // left out when empty
  std::map<std::string, std::string> cover_styles;  // left out when empty
};

struct LanguageConfig {
  std::string default_;  // JSON "default"
  std::string path;
  bool allow_switch = false;
};

struct RankWeights {
  double view = 0;
  double like = 0;
  double want = 0;
  double comment = 0;
};

struct EngageConfig {
  std::optional<bool> comments_enabled;  // left out when absent
  std::string comment_policy;
  RankWeights rank_weights;
};

struct ShareConfig {
  std::optional<bool> bar_enabled;        // left out when absent
  std::map<std::string, bool> platforms;  // left out when empty
};

struct ReindexScheduleConfig {
  bool enabled = false;
  std::string time;  // "HH:MM"
};

struct IPGeoConfig {
  std::string v4_xdb_path;
  std::string v6_xdb_path;
};

struct OAuth2Config {
  bool enabled = false;
  std::string mode;      // left out when empty
  std::string provider;  // left out when empty
  std::string client_id;
  std::string client_secret;
  std::string authorize_url;
  std::string token_url;
  std::string userinfo_url;
  std::string redirect_uri;
  std::string scopes;      // left out when empty
  std::string logout_url;  // left out when empty
  bool disable_local_login = false;  // left out when false
  bool cookie_secure = false;        // left out when false
  std::vector<std::string> admin_allow_emails;            // left out when empty
  std::vector<std::string> admin_allow_subjects;          // left out when empty
  std::map<std::string, std::string> admin_allow_map;     // left out when empty

  bool IsAdminOnly() const;
  // The flag, when the block is enabled (readiness is not asked).
  bool DisableLocalLoginEffective() const;
  std::string ProviderOrDefault() const;
  std::string ScopesOrDefault() const;
  bool EmailAllowed(const std::string& email) const;
  bool SubjectAllowed(const std::string& subject) const;
  std::string MapUsername(const std::string& email) const;
};

// What one client address may make the site count or hold within a window
// (JSON "client_limits"): far above what a person does, low enough that a
// script is stopped. A value of 0 or below takes its default; counts above
// 1000 and windows above a day are cut to those.
struct ClientLimitsConfig {
  int64_t window_seconds = 0;  // 600
  int64_t reactions = 0;       // 30 likes and "useful" marks
  int64_t page_views = 0;      // 120 counted views
  int64_t comments = 0;        // 5 comment posts
  int64_t captchas = 0;        // 40 captcha codes
  int64_t thumbnails = 0;      // 120 thumbnails made (copies already made are free)
};

struct Config {
  ServerConfig server;
  DatabaseConfig database;
  TokenConfig token;
  AppConfig app;
  AdminConfig admin;
  DocumentConfig document;
  TemplateConfig template_;  // JSON "template"
  LanguageConfig language;
  EngageConfig engage;
  ShareConfig share;
  ReindexScheduleConfig reindex_schedule;
  IPGeoConfig ipgeo;
  std::optional<OAuth2Config> oauth2;  // absent or present
  std::optional<ClientLimitsConfig> client_limits;  // left out when absent

  // The block when OAuth2 sign-in is ready, else nullptr.
  const OAuth2Config* OAuth2Ready() const;
};

// DisableLocalLoginEffective of a block that may be absent.
inline bool DisableLocalLoginEffective(const std::optional<OAuth2Config>& o) {
  return o && o->DisableLocalLoginEffective();
}

// A published record is never changed: readers hold an immutable snapshot.
using ConfigPtr = std::shared_ptr<const Config>;

// ---- Defaults and normalisers (in place on a caller-owned record) ----

// Every built-in default.
Config DefaultConfig();
// A safe relative document root: empty, absolute, drive-letter, "." and
// climbing paths give DefaultDocumentRoot().
std::string NormalizeDocumentRoot(std::string_view root);
// Type, legacy flat members folded into the endpoint blocks, defaults.
void NormalizeDatabaseConfig(DatabaseConfig& db);
void normalizeTemplateConfig(TemplateConfig& t);
// Each weight not greater than 0 takes its default (1, 8, 25, 20).
RankWeights NormalizeRankWeights(RankWeights w);
// Fills blank IP-geolocation paths; true when it filled either.
bool EnsureIPGeoDefaults(Config& cfg);

// Table prefixes are ^[A-Za-z0-9_]{1,32}$ (they are written into SQL).
bool ValidTablePrefix(std::string_view prefix);
// The checks a record must pass before it is loaded or saved: the table
// prefix and the trusted proxies.
Error ValidateConfig(const Config& cfg);

// The store's brand default language ("en" until the brand sets it).
std::string BrandDefaultLocale();
void SetBrandDefaultLocale(std::string_view locale);

// ---- Accessors of given values ----

std::string DefaultSiteLogoText();
std::string ResolveDisplayLogoText(std::string_view text);
// Empty or one of this brand's built-in product names.
bool IsStockSiteLogo(std::string_view text);
// One of the other brand's built-in product names.
bool isOppositeBrandPackLogo(std::string_view text);

// ---- Accessors of the live record (defaults when none is loaded) ----

std::string AppSiteName();
std::string AppSiteKeywords();
std::string AppSiteDescription();
std::string CommentPolicy();  // "auto" or "pending"
bool IsCommentAuditEnabled();
bool IsCommentsEnabled();
RankWeights GetRankWeights();
// The client limits of the live record with every default filled in.
ClientLimitsConfig GetClientLimits();
// "allow_switch" of the live language block (false without a record). The
// translation object keeps its own flag (IsLanguageSwitchAllowed, i18n.h).
bool IsLanguageSwitchAllowedInConfig();

// ---- The store ----
//
// One live record, replaced whole under a reader-writer lock; readers keep
// the snapshot they got. Every writer (config.json and the settings files)
// runs under one settings mutex and publishes only after its files are
// written; publishing also applies server.trusted_proxies.

// The live record, nullptr before the first load or save.
ConfigPtr GetConfig();
// Reads config.json ("config.json" for an empty path, remembered for later
// saves) over the defaults, normalises it, lays the site settings over it
// and publishes it. "read config: ...", "parse config: ...", "site
// settings: ..."; on error nothing is published.
Result<ConfigPtr> LoadConfig(const std::string& path);
// What a site that is not installed listens with (no record is live until
// the install): config.json over the defaults, read when LoadConfig could
// not load it, and neither published nor written. A member that does not
// decode keeps its default and is logged by name, every other member
// stands; a host that cannot be read (its member, or a file that is no
// JSON object) is "127.0.0.1", never the wider default. A missing file
// gives the defaults.
Config ReadConfigBeforeInstall(const std::string& path);
// Writes the deployment blocks of the record to the remembered path (mode
// 0600, also for an existing file) and publishes the record.
Error SaveConfig(const Config& cfg);
// The one way to change deployment settings of the live record: under the
// settings mutex, copies the live record, applies `change` (its error stops
// everything), writes config.json and publishes. "config not loaded"
// without a live record.
Error UpdateConfig(const std::function<Error(Config&)>& change);
// Makes sure config.json holds both IP-geolocation paths (logged, never fails).
void PersistIPGeoDefaultsIfNeeded();
// The file on disk (blank: the remembered path) holds both IP-geolocation paths.
bool diskIPGeoPathsComplete(const std::string& path);
// The remembered path of config.json.
std::string ConfigFilePath();
// A relative path joined to the folder of config.json.
std::string ResolveUnderConfigDir(std::string_view rel);

#ifdef LUMERET_TEST_HOOKS
// Forgets the live record and the remembered path. Tests only.
void ResetConfigStoreForTest();
#endif

}  // namespace lm
