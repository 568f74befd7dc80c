// The configuration record: the thirteen blocks of config.json and the site
// settings, with their JSON member names as field names. Built by
// DefaultConfig, loaded by LoadConfig, read everywhere through GetConfig.
//
// Optional flags (absent / true / false) are std::optional<bool>.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lm {

struct ServerConfig {
  std::string host;
  int64_t port = 0;
  int64_t max_request_size = 0;
  // Addresses or CIDR ranges of reverse proxies whose forwarding headers
  // are believed (default loopback).
  std::vector<std::string> trusted_proxies;
};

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
  std::string ProviderOrDefault() const;
  std::string ScopesOrDefault() const;
  bool EmailAllowed(const std::string& email) const;
  bool SubjectAllowed(const std::string& subject) const;
  std::string MapUsername(const std::string& email) const;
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

  // The block when OAuth2 sign-in is ready, else nullptr.
  const OAuth2Config* OAuth2Ready() const;
};

// A published record is never changed: readers hold an immutable snapshot.
using ConfigPtr = std::shared_ptr<const Config>;

}  // namespace lm
