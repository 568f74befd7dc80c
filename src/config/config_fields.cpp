// One table per block of config.json and the settings files, rows in file
// order: a new setting is its field and its row here.
#include "config/config_fields.h"

#include "config/brand.h"
#include "core/netaddr.h"

namespace lm::codec {

namespace {

using Strings = std::vector<std::string>;
using Texts = std::map<std::string, std::string>;
constexpr Written kIfSet = Written::kIfSet;

// Takes the first table by value and appends to that copy, so the shared tables stay as they are.
// Rows of the first come before rows of the second, which sets the order in the file.
template <typename T>
Table<T> Concat(Table<T> a, const Table<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Like the other tables here, this one is a function-local static: built on first use, so a table
// can call another while it is being built, and alive until exit. Block rows keep references to
// the tables they are given, so returning a table by value would leave those references dangling.
const Table<ServerConfig>& ServerFields() {
  using S = ServerConfig;
  // page_cache_bytes is compared with its default and not with 0, because 0 is a setting of its
  // own: it is written and survives a reload. Under kIfSet a 0 would be left out and come back as
  // the default.
  static const Table<S> t = {
      Member("host", &S::host, "0.0.0.0"),
      Member("port", &S::port, 7799),
      Member("max_request_size", &S::max_request_size, 67108864),
      Member("trusted_proxies", &S::trusted_proxies, DefaultTrustedProxies),
      // The listener's tuning is written only where set (0 keeps the
      // built-in value), so files that never had it stay as they were.
      Member("io_threads", &S::io_threads, kIfSet),
      Member("handler_threads", &S::handler_threads, kIfSet),
      Member("handler_queue", &S::handler_queue, kIfSet),
      Member("head_timeout_sec", &S::head_timeout_sec, kIfSet),
      Member("idle_timeout_sec", &S::idle_timeout_sec, kIfSet),
      Member("body_timeout_sec", &S::body_timeout_sec, kIfSet),
      Member("body_min_rate", &S::body_min_rate, kIfSet),
      Member("max_head_bytes", &S::max_head_bytes, kIfSet),
      Member("max_small_body", &S::max_small_body, kIfSet),
      Member("max_connections", &S::max_connections, kIfSet),
      Member("max_connections_per_client", &S::max_connections_per_client, kIfSet),
      Member("max_body_bytes", &S::max_body_bytes, kIfSet),
      Member("shutdown_grace_sec", &S::shutdown_grace_sec, kIfSet),
      Member("page_cache_bytes", &S::page_cache_bytes, kDefaultPageCacheBytes, Written::kIfNotDefault),
  };
  return t;
}

namespace {

// NormalizeDatabaseConfig replaces pool sizes below 1 with the values here, so these defaults must
// themselves be at least 1.
const Table<SQLiteDBConfig>& SQLiteFields() {
  using S = SQLiteDBConfig;
  static const Table<S> t = {
      Member("database", &S::database, DefaultSQLitePath),
      Member("max_open_conns", &S::max_open_conns, 1),
      Member("max_idle_conns", &S::max_idle_conns, 1),
  };
  return t;
}

// User and password have no default and are written even when empty, so a saved file shows where
// they go. The collation is left out only when empty; holding its default does not suppress it.
const Table<MySQLDBConfig>& MySQLFields() {
  using M = MySQLDBConfig;
  static const Table<M> t = {
      Member("host", &M::host, "127.0.0.1"),
      Member("port", &M::port, "3306"),
      Member("user", &M::user),
      Member("password", &M::password),
      Member("database", &M::database, DefaultMySQLDatabase),
      Member("charset", &M::charset, "utf8mb4"),
      Member("collation", &M::collation, "utf8mb4_unicode_ci", kIfSet),
      Member("max_open_conns", &M::max_open_conns, 10),
      Member("max_idle_conns", &M::max_idle_conns, 5),
  };
  return t;
}

}  // namespace

// These rows must stay without defaults. NormalizeDatabaseConfig calls their fill to clear the
// flat members once they are folded in, and kIfSet then keeps them out of the saved file. With a
// default here, a cleared member would come back and be written.
const Table<DatabaseConfig>& LegacyDatabaseFields() {
  using D = DatabaseConfig;
  static const Table<D> t = {
      Member("host", &D::host, kIfSet),         Member("port", &D::port, kIfSet),
      Member("user", &D::user, kIfSet),         Member("password", &D::password, kIfSet),
      Member("database", &D::database, kIfSet), Member("charset", &D::charset, kIfSet),
      Member("collation", &D::collation, kIfSet), Member("max_open_conns", &D::max_open_conns, kIfSet),
      Member("max_idle_conns", &D::max_idle_conns, kIfSet),
  };
  return t;
}

// The flat rows repeat keys of the nested blocks, but at the level of the database object itself:
// "host" beside "type" is the old form, and "host" inside "mysql" the current one.
const Table<DatabaseConfig>& DatabaseFields() {
  using D = DatabaseConfig;
  static const Table<D> t = Concat<D>(
      {
          Member("type", &D::type, "sqlite3"),
          Member("prefix", &D::prefix, "lm_"),
          Block("sqlite3", &D::sqlite3, SQLiteFields()),
          Block("mysql", &D::mysql, MySQLFields()),
      },
      LegacyDatabaseFields());
  return t;
}

const Table<TokenConfig>& TokenFields() {
  using T = TokenConfig;
  static const Table<T> t = {
      Member("secret", &T::secret, "unset_token_value"),
      Member("expire", &T::expire, 86400),
  };
  return t;
}

// name and logo are given the function itself, not its result, so each fill asks for the logo text
// of the brand in force then. A call here would freeze the text from when the table was built. The
// table serves both config.json, where it is read but not written, and the site settings, where it
// is written too.
const Table<AppConfig>& AppFields() {
  using A = AppConfig;
  static const Table<A> t = {
      Member("name", &A::name, DefaultSiteLogoText),
      Member("logo_type", &A::logo_type, "text"),
      Member("logo", &A::logo, DefaultSiteLogoText),
      Member("logo_icon", &A::logo_icon, "bx-news"),
      Member("logo_icon_color", &A::logo_icon_color, "#2563eb"),
      Member("logo_icon_shape", &A::logo_icon_shape, "square"),
      Member("logo_icon_size", &A::logo_icon_size, 28),
      Member("logo_font_size", &A::logo_font_size, 16),
      Member("logo_text_color", &A::logo_text_color),
      Member("favicon_url", &A::favicon_url, kIfSet),
      Member("favicon_revision", &A::favicon_revision, kIfSet),
      Member("description", &A::description, kDefaultDescription),
      Member("keywords", &A::keywords),
      Member("debug", &A::debug, true),
      Member("trust_forwarded_host", &A::trust_forwarded_host, kIfSet),
      Member("footer_show_dev_version", &A::footer_show_dev_version, kIfSet),
  };
  return t;
}

const Table<AdminConfig>& AdminFields() {
  using A = AdminConfig;
  static const Table<A> t = {
      Member("username", &A::username, "admin"),
      Member("site_url", &A::site_url, kIfSet),
  };
  return t;
}

// The root default is the function NormalizeDocumentRoot falls back on, so a missing root and a
// rejected one end up the same. ConfigFields writes just the root row of this table, while
// SiteSettingsFields writes them all.
const Table<DocumentConfig>& DocumentFields() {
  using D = DocumentConfig;
  static const Table<D> t = {
      Member("root", &D::root, DefaultDocumentRoot),
      Member("max_depth", &D::max_depth, 4),
      Member("allowed_extensions", &D::allowed_extensions, Strings{".md", ".markdown"}),
      Member("blocked_extensions", &D::blocked_extensions,
             Strings{".sh", ".bash", ".bat", ".cmd", ".ps1", ".exe", ".dll", ".env", ".key", ".pem"}),
      Member("max_file_size", &D::max_file_size, 10485760),
      Member("allowed_media_extensions", &D::allowed_media_extensions,
             Strings{".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp", ".ico", ".pdf"}),
  };
  return t;
}

// path has no default, and normalizeTemplateConfig looks at it only while themes_dir is blank. The
// two maps start with an entry for the "default" theme and are merged by key: a file holding
// {"dark": "red"} for theme_colors leaves {"dark": "red", "default": "blue"}.
const Table<TemplateConfig>& TemplateFields() {
  using T = TemplateConfig;
  static const Table<T> t = {
      Member("path", &T::path, kIfSet),
      Member("themes_dir", &T::themes_dir, "./template/themes"),
      Member("admin_path", &T::admin_path, "./template/admin"),
      Member("frontend_theme", &T::frontend_theme, "default"),
      Member("theme_color", &T::theme_color, "blue", kIfSet),
      Member("theme_colors", &T::theme_colors, Texts{{"default", "blue"}}, kIfSet),
      Member("cover_style", &T::cover_style, "accent", kIfSet),
      Member("cover_styles", &T::cover_styles, Texts{{"default", "accent"}}, kIfSet),
  };
  return t;
}

// The default language is passed as a function, so a brand that sets its language after this table
// is built still has its say at the next fill.
const Table<LanguageConfig>& LanguageFields() {
  using L = LanguageConfig;
  static const Table<L> t = {
      Member("default", &L::default_, BrandDefaultLocale),
      Member("path", &L::path, "./language"),
      Member("allow_switch", &L::allow_switch, false),
  };
  return t;
}

// NormalizeRankWeights takes its replacements from these rows, so each must be above 0. A change
// here also changes the ranking of sites whose stored weight is 0 or missing.
const Table<RankWeights>& RankWeightFields() {
  using W = RankWeights;
  static const Table<W> t = {
      Member("view", &W::view, 1),
      Member("like", &W::like, 8),
      Member("want", &W::want, 25),
      Member("comment", &W::comment, 20),
  };
  return t;
}

const Table<EngageConfig>& EngageFields() {
  using E = EngageConfig;
  // comments_enabled is an optional flag, and kIfSet compares it with the unset state: an explicit
  // false is written, and only an unset flag is left out. This keeps "off" apart from "not
  // chosen", which IsCommentsEnabled reads as on.
  static const Table<E> t = {
      Member("comments_enabled", &E::comments_enabled, kIfSet),
      Member("comment_policy", &E::comment_policy, "pending"),
      Block("rank_weights", &E::rank_weights, RankWeightFields()),
  };
  return t;
}

const Table<ShareConfig>& ShareFields() {
  using S = ShareConfig;
  static const Table<S> t = {
      Member("bar_enabled", &S::bar_enabled, true, kIfSet),
      Member("platforms", &S::platforms, defaultSharePlatformsMap, kIfSet),
  };
  return t;
}

// Without defaults, a fill resets both members to the empty value of their type; both are written
// even then.
const Table<ReindexScheduleConfig>& ReindexScheduleFields() {
  using R = ReindexScheduleConfig;
  static const Table<R> t = {
      Member("enabled", &R::enabled),
      Member("time", &R::time),
  };
  return t;
}

// The same constants are used by EnsureIPGeoDefaults, which is needed besides these defaults
// because a file may set a path to an empty string.
const Table<IPGeoConfig>& IPGeoFields() {
  using G = IPGeoConfig;
  static const Table<G> t = {
      Member("v4_xdb_path", &G::v4_xdb_path, kIPGeoV4),
      Member("v6_xdb_path", &G::v6_xdb_path, kIPGeoV6),
  };
  return t;
}

// The block is optional, so these rows write nothing while it is absent. Once it exists, the rows
// without kIfSet appear even when empty and the others only when they hold something.
const Table<OAuth2Config>& OAuth2Fields() {
  using O = OAuth2Config;
  static const Table<O> t = {
      Member("enabled", &O::enabled),
      Member("mode", &O::mode, kIfSet),
      Member("provider", &O::provider, kIfSet),
      Member("client_id", &O::client_id),
      Member("client_secret", &O::client_secret),
      Member("authorize_url", &O::authorize_url),
      Member("token_url", &O::token_url),
      Member("userinfo_url", &O::userinfo_url),
      Member("redirect_uri", &O::redirect_uri),
      Member("scopes", &O::scopes, kIfSet),
      Member("logout_url", &O::logout_url, kIfSet),
      Member("disable_local_login", &O::disable_local_login, kIfSet),
      Member("cookie_secure", &O::cookie_secure, kIfSet),
      Member("admin_allow_emails", &O::admin_allow_emails, kIfSet),
      Member("admin_allow_subjects", &O::admin_allow_subjects, kIfSet),
      Member("admin_allow_map", &O::admin_allow_map, kIfSet),
  };
  return t;
}

// The record keeps 0 ("take the default"); GetClientLimits fills and caps.
const Table<ClientLimitsConfig>& ClientLimitsFields() {
  using L = ClientLimitsConfig;
  // Since no row has kIfSet, a block that is present is saved with its zeros, which
  // GetClientLimits reads as "take the default".
  static const Table<L> t = {
      Member("window_seconds", &L::window_seconds), Member("reactions", &L::reactions),
      Member("page_views", &L::page_views),         Member("comments", &L::comments),
      Member("captchas", &L::captchas),             Member("thumbnails", &L::thumbnails),
  };
  return t;
}

// A link read from a file is not filled from this table first, so a member missing there keeps the
// initial value of the struct. A default added to a row here would not reach such links.
const Table<TopNavLink>& TopNavLinkFields() {
  using L = TopNavLink;
  static const Table<L> t = {
      Member("text", &L::text),        Member("url", &L::url),         Member("icon", &L::icon, kIfSet),
      Member("order", &L::order),      Member("visible", &L::visible), Member("target", &L::target),
  };
  return t;
}

// Under ProjectsBlock a project is found by its map key; the slug member is a separate value, left
// out when empty and not derived from that key.
const Table<ProjectOverride>& ProjectFields() {
  using P = ProjectOverride;
  static const Table<P> t = {
      Member("slug", &P::slug, kIfSet),
      Member("alias", &P::alias),
      Member("summary", &P::summary),
      Member("icon", &P::icon),
      Member("cover", &P::cover),
      Member("website", &P::website),
      Member("demo", &P::demo),
      Member("demos", &P::demos, kIfSet),
      Member("badge", &P::badge),
      Member("badge_color", &P::badge_color),
      Member("badge_position", &P::badge_position),
      Member("announcement", &P::announcement),
      Member("announcement_enabled", &P::announcement_enabled),  // null when unset
      Member("order", &P::order),
      Member("visible", &P::visible),  // null when unset
  };
  return t;
}

namespace {

// An older file with flat database members: they must not lose against the
// built-in endpoint defaults, so the block is read over an empty one and
// NormalizeDatabaseConfig folds them in and fills the rest.
Field<Config> DatabaseBlock() {
  // The stock row supplies the key, the write and the fill; only the read is replaced.
  Field<Config> f = Block("database", &Config::database, DatabaseFields());
  f.read = [](Reader& r, Config& c) {
    r.Obj("database", [&](Reader& in) {
      for (const Field<DatabaseConfig>& legacy : LegacyDatabaseFields())
        if (json::Find(in.object(), legacy.key)) {
          c.database = DatabaseConfig{};
          break;
        }
      // Flat and nested members are read in one pass, after the reset. When a file holds both, the
      // nested one wins later, in the normalising step.
      ReadFields(DatabaseFields(), in, c.database);
    });
  };
  return f;
}

}  // namespace

// Blocks marked kNever are still read and filled, so an older file keeps its site-level settings
// in the record, but the next save drops them from config.json.
const Table<Config>& ConfigFields() {
  using C = Config;
  constexpr Written kNever = Written::kNever;
  // Static because the document row keeps a reference to it for writing; a local table would be
  // gone by the first save. Only matches keys exactly and skips unknown ones silently, so renaming
  // the "root" row would leave the saved block empty.
  static const Table<DocumentConfig> root_only = Only(DocumentFields(), {"root"});
  static const Table<C> t = {
      Block("server", &C::server, ServerFields()),
      DatabaseBlock(),
      Block("token", &C::token, TokenFields()),
      Block("app", &C::app, AppFields(), kNever),
      Block("admin", &C::admin, AdminFields()),
      Block("document", &C::document, DocumentFields(), root_only),
      Block("template", &C::template_, TemplateFields(), kNever),
      Block("language", &C::language, LanguageFields(), kNever),
      Block("engage", &C::engage, EngageFields(), kNever),
      Block("share", &C::share, ShareFields(), kNever),
      Block("reindex_schedule", &C::reindex_schedule, ReindexScheduleFields(), kNever),
      Block("ipgeo", &C::ipgeo, IPGeoFields()),
      OptionalBlock("oauth2", &C::oauth2, OAuth2Fields()),
      OptionalBlock("client_limits", &C::client_limits, ClientLimitsFields()),
  };
  return t;
}

namespace {

// A list given as an array replaces the stored one.
Field<SiteSettings> TopNavBlock() {
  return {"top_nav",
          [](Reader& r, SiteSettings& s) {
            r.Obj("top_nav", [&](Reader& nav) {
              const Json* links = json::Find(nav.object(), "links");
              // Only a real array clears the stored links. An absent, null or mistyped member
              // leaves them alone, and an empty array removes them all. Without the clearing, each
              // read would append to the links already there.
              if (links && links->is_array()) s.top_nav.links.clear();
              nav.ObjList("links", [&](Reader& item) {
                TopNavLink l;
                ReadFields(TopNavLinkFields(), item, l);
                s.top_nav.links.push_back(std::move(l));
              });
            });
          },
          [](Json& o, const SiteSettings& s) {
            // Starts as an array so that an empty list is written as [] and not as null.
            Json links = Json::array();
            // Links are written in the order they are stored; their order member is not used for
            // sorting.
            for (const TopNavLink& l : s.top_nav.links) links.push_back(WriteFields(TopNavLinkFields(), l));
            // The inner braces make a key and value pair, so the result is an object; with a
            // single pair of braces it would be an array of two elements.
            o["top_nav"] = Json{{"links", std::move(links)}};
          },
          [](SiteSettings& s) { s.top_nav = {}; }};
}

// Legacy per-project settings, by slug.
Field<SiteSettings> ProjectsBlock() {
  return {"projects",
          [](Reader& r, SiteSettings& s) {
            r.ObjMap("projects", [&](const std::string& slug, Reader& p) {
              ReadFields(ProjectFields(), p, s.projects[slug]);
            });
          },
          [](Json& o, const SiteSettings& s) {
            // Starts as an object so that a site without projects gets {} and not null.
            Json projects = Json::object();
            for (const auto& [slug, p] : s.projects) projects[slug] = WriteFields(ProjectFields(), p);
            o["projects"] = std::move(projects);
          },
          [](SiteSettings& s) { s.projects.clear(); }};
}

}  // namespace

// Uses the same row tables as ConfigFields, so a new app or share setting is accepted by both
// files at once, but here the blocks are also written, the document block in full. Top links and
// projects exist in this table alone.
const Table<SiteSettings>& SiteSettingsFields() {
  using S = SiteSettings;
  static const Table<S> t = {
      Block("app", &S::app, AppFields()),
      Block("document", &S::document, DocumentFields()),
      Block("language", &S::language, LanguageFields()),
      Block("template", &S::template_, TemplateFields()),
      Block("engage", &S::engage, EngageFields()),
      Block("share", &S::share, ShareFields()),
      TopNavBlock(),
      ProjectsBlock(),
      Block("reindex_schedule", &S::reindex_schedule, ReindexScheduleFields()),
  };
  return t;
}

}  // namespace lm::codec
