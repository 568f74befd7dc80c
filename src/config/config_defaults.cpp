// The record's built-in defaults (from the member tables), its normalisers
// and the small accessors.
#include <mutex>

#include "config/brand.h"
#include "config/config.h"
#include "config/config_fields.h"
#include "config/site_settings.h"
#include "core/fs.h"
#include "core/netaddr.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

namespace {

using codec::kDefaultDescription;
using codec::kIPGeoV4;
using codec::kIPGeoV6;
constexpr const char* kDefaultKeywords = "changelog, developer blog, release notes, Lumeret";

// Whitespace alone counts as missing, so a setting of "  " is filled in below just like an absent
// one.
bool Blank(std::string_view s) { return TrimView(s).empty(); }

// The store's brand default language, guarded by its mutex. Function-local
// so that it exists whenever the brand first sets it.
struct BrandLocale {
  std::mutex mu;
  std::string value = "en";
};
BrandLocale& Locale() {
  static BrandLocale l;
  return l;
}

}  // namespace

std::string BrandDefaultLocale() {
  (void)IsZqLumeret();  // the brand sets the store's language on first use
  // The lock comes after the brand call because the brand's first use stores its language here
  // through SetBrandDefaultLocale, which takes the same mutex. std::mutex is not recursive, so
  // holding it across that call would deadlock.
  std::lock_guard lock(Locale().mu);
  std::string l = Trim(Locale().value);
  return l.empty() ? "en" : l;
}

void SetBrandDefaultLocale(std::string_view locale) {
  std::string l = Trim(locale);
  // A blank locale keeps the current one, so the stored value stays non-empty.
  if (l.empty()) return;
  std::lock_guard lock(Locale().mu);
  Locale().value = l;
}

// Walks the member tables, so rows whose default is a function are worked out on each call and
// follow the brand in force at that moment. The optional blocks (oauth2, client_limits) come out
// absent.
Config DefaultConfig() {
  Config c;
  codec::FillFields(codec::ConfigFields(), c);
  return c;
}

// Returns a relative path with forward slashes and no slash at either end, or the default root
// when the input cannot be brought to that form. For example "./docs\notes/" becomes "docs/notes".
std::string NormalizeDocumentRoot(std::string_view root) {
  std::string def = DefaultDocumentRoot();
  std::string v = Trim(root);
  if (v.empty() || v[0] == '/') return def;
  v = ReplaceAll(v, "\\", "/");
  // The leading slash is tested again because a backslash has just become one: "\docs" is now
  // "/docs". The colon test turns away drive paths such as "C:/docs".
  if (v[0] == '/' || (v.size() >= 2 && v[1] == ':')) return def;
  while (StartsWith(v, "./")) v.erase(0, 2);
  v = TrimChars(v, "/");
  if (v.empty() || v == ".") return def;
  // One bad segment rejects the whole path instead of being dropped: "docs/../etc" and "docs//a"
  // both give the default root.
  for (const auto& seg : Split(v, "/"))
    if (seg.empty() || seg == "..") return def;
  return v;
}

// The order matters: nested values win, then the flat members of older files, then the built-in
// defaults. Filling the defaults first would leave no blank for a flat value to land in. A second
// call changes nothing, since the flat members are empty by then.
void NormalizeDatabaseConfig(DatabaseConfig& d) {
  const DatabaseConfig def = codec::Defaults(codec::DatabaseFields());
  if (Blank(d.prefix)) d.prefix = def.prefix;
  std::string type = ToLowerASCII(Trim(d.type));
  // Anything other than "mysql" selects sqlite3, a misspelt or empty type included.
  d.type = type == "mysql" ? "mysql" : "sqlite3";
  bool mysql = d.type == "mysql";

  // The flat database name is taken as the SQLite file unless the type is mysql and a flat host is
  // given; in that case it names the MySQL database further down.
  if (Blank(d.sqlite3.database) && !Blank(d.database) && (!mysql || d.host.empty())) d.sqlite3.database = d.database;
  // Flat pool sizes belong to the selected engine alone. With type mysql and a flat max_open_conns
  // of 20, the mysql block gets 20 if it has none of its own, while sqlite3 gets its default of 1.
  if (d.sqlite3.max_open_conns < 1) d.sqlite3.max_open_conns = (!mysql && d.max_open_conns >= 1) ? d.max_open_conns : def.sqlite3.max_open_conns;
  if (d.sqlite3.max_idle_conns < 1) d.sqlite3.max_idle_conns = (!mysql && d.max_idle_conns >= 1) ? d.max_idle_conns : def.sqlite3.max_idle_conns;
  if (Blank(d.sqlite3.database)) d.sqlite3.database = def.sqlite3.database;

  if (Blank(d.mysql.host) && !Blank(d.host)) d.mysql.host = d.host;
  if (Blank(d.mysql.port) && !Blank(d.port)) d.mysql.port = d.port;
  if (Blank(d.mysql.user) && !Blank(d.user)) d.mysql.user = d.user;
  // The password is compared with empty() and not Blank(), so one made of spaces is kept as given.
  if (d.mysql.password.empty() && !d.password.empty()) d.mysql.password = d.password;
  if (Blank(d.mysql.database) && !Blank(d.host) && !Blank(d.database)) d.mysql.database = d.database;
  if (Blank(d.mysql.charset)) d.mysql.charset = !Blank(d.charset) ? d.charset : def.mysql.charset;
  if (Blank(d.mysql.collation)) d.mysql.collation = !Blank(d.collation) ? d.collation : def.mysql.collation;
  if (d.mysql.max_open_conns < 1) d.mysql.max_open_conns = (mysql && d.max_open_conns >= 1) ? d.max_open_conns : def.mysql.max_open_conns;
  if (d.mysql.max_idle_conns < 1) d.mysql.max_idle_conns = (mysql && d.max_idle_conns >= 1) ? d.max_idle_conns : def.mysql.max_idle_conns;
  if (Blank(d.mysql.host)) d.mysql.host = def.mysql.host;
  if (Blank(d.mysql.port)) d.mysql.port = def.mysql.port;
  if (Blank(d.mysql.database)) d.mysql.database = def.mysql.database;

  // Legacy flat members are folded in above and never kept.
  for (const auto& legacy : codec::LegacyDatabaseFields()) legacy.fill(d);
}

// Settles themes_dir first, from the older path member if need be, then the theme, then the colour
// and cover style. These last two are looked up by theme name, so frontend_theme must be filled
// before them.
void normalizeTemplateConfig(TemplateConfig& t) {
  const TemplateConfig def = codec::Defaults(codec::TemplateFields());
  if (Blank(t.themes_dir)) {
    if (Blank(t.path)) {
      t.themes_dir = def.themes_dir;
    } else {
      std::string p = path::Clean(Trim(t.path));
      std::string parent = path::Dir(p);
      // The path may name the themes directory itself or one theme in it: "template/themes" is
      // used as it is, and "template/themes/dark" gives its parent. For any other path a "themes"
      // directory beside it is used, but only if it exists on disk.
      if (path::Base(p) == "themes") {
        t.themes_dir = p;
      } else if (path::Base(parent) == "themes") {
        t.themes_dir = parent;
      } else {
        std::string guess = path::Join(parent, "themes");
        t.themes_dir = fs::IsDir(guess) ? guess : def.themes_dir;
      }
    }
  }
  if (Blank(t.admin_path)) t.admin_path = def.admin_path;
  if (Blank(t.frontend_theme)) t.frontend_theme = def.frontend_theme;
  if (Blank(t.theme_color)) {
    auto it = t.theme_colors.find(t.frontend_theme);
    // The value last kept for this theme is preferred to the built-in one; a blank entry counts as
    // none.
    std::string remembered = it == t.theme_colors.end() ? "" : Trim(it->second);
    t.theme_color = remembered.empty() ? def.theme_color : remembered;
  }
  if (Blank(t.cover_style)) {
    auto it = t.cover_styles.find(t.frontend_theme);
    std::string remembered = it == t.cover_styles.end() ? "" : Trim(it->second);
    t.cover_style = remembered.empty() ? def.cover_style : remembered;
  }
  // Both members name the same directory from here on, whatever path held before.
  t.path = t.themes_dir;
}

RankWeights NormalizeRankWeights(RankWeights w) {
  const RankWeights def = codec::Defaults(codec::RankWeightFields());
  // Written as a negated comparison so that NaN is replaced too. A weight of 0 also takes the
  // default, so 0 does not switch a factor off.
  if (!(w.view > 0)) w.view = def.view;
  if (!(w.like > 0)) w.like = def.like;
  if (!(w.want > 0)) w.want = def.want;
  if (!(w.comment > 0)) w.comment = def.comment;
  return w;
}

// Returns true when at least one path was filled in, which tells the caller that the record
// changed.
bool EnsureIPGeoDefaults(Config& cfg) {
  bool filled = false;
  if (Blank(cfg.ipgeo.v4_xdb_path)) {
    cfg.ipgeo.v4_xdb_path = kIPGeoV4;
    filled = true;
  }
  if (Blank(cfg.ipgeo.v6_xdb_path)) {
    cfg.ipgeo.v6_xdb_path = kIPGeoV6;
    filled = true;
  }
  return filled;
}

bool ValidTablePrefix(std::string_view p) {
  return p.size() <= 32 && IsASCIIWord(p);
}

// Stops at the first problem, the prefix before the proxies, and leaves the record unchanged.
Error ValidateConfig(const Config& cfg) {
  if (!ValidTablePrefix(cfg.database.prefix))
    return Error("invalid table prefix \"" + cfg.database.prefix + "\" (use 1 to 32 letters, digits or underscores)");
  for (const auto& item : cfg.server.trusted_proxies)
    if (!ValidProxyItem(item))
      return Error("invalid server.trusted_proxies item \"" + item + "\" (use an IP address or CIDR range)");
  return Error();
}

// ---- DatabaseConfig ----

std::string DatabaseConfig::ActiveDatabaseType() const {
  return ToLowerASCII(Trim(type)) == "mysql" ? "mysql" : "sqlite3";
}

// Has its own fallback, so a record that has not been normalised still yields a path.
std::string DatabaseConfig::SQLitePath() const {
  std::string p = Trim(sqlite3.database);
  return p.empty() ? "./data/lumeret.db" : p;
}

// The user row has no built-in default, so this stays false until a user is given. Host and
// password are not looked at.
bool DatabaseConfig::MySQLConfigured() const { return !Blank(mysql.user) && !Blank(mysql.database); }

// ---- Logo texts ----

std::string DefaultSiteLogoText() { return GetSiteLogoText(); }

std::string ResolveDisplayLogoText(std::string_view text) {
  std::string t = Trim(text);
  return t.empty() ? DefaultSiteLogoText() : t;
}

bool IsStockSiteLogo(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return true;
  if (!IsZqLumeret()) return EqualFoldASCII(t, "Lumeret");
  // The names below are compared with the lowered text, so a new entry must be written in lower
  // case.
  std::string l = utf8::ToLower(t);
  for (const char* stock : {"zqlumeret", "澜柯日志", "澜柯日志系统", "澜柯日志(zqlumeret)", "澜柯日志系统(zqlumeret)"})
    if (l == stock) return true;
  return false;
}

// Blank text gives false here but true in IsStockSiteLogo; AppSiteName asks both and so replaces a
// blank name as well.
bool isOppositeBrandPackLogo(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return false;
  if (IsZqLumeret()) return EqualFoldASCII(t, "Lumeret");
  for (const char* name : {"澜柯日志", "澜柯日志系统", "澜柯日志(ZqLumeret)", "澜柯日志系统(ZqLumeret)"})
    if (t == name) return true;
  std::string l = utf8::ToLower(t);
  for (const char* name : {"zqlumeret", "澜柯日志(zqlumeret)", "澜柯日志系统(zqlumeret)"})
    if (l == name) return true;
  return false;
}

// ---- Accessors of the live record ----

std::string AppSiteName() {
  ConfigPtr c = GetConfig();
  std::string name = c ? Trim(c->app.name) : "";
  if (IsStockSiteLogo(name) || isOppositeBrandPackLogo(name)) return DefaultSiteLogoText();
  return name;
}

std::string AppSiteKeywords() {
  ConfigPtr c = GetConfig();
  std::string k = c ? NormalizeKeywords(c->app.keywords) : "";
  return k.empty() ? kDefaultKeywords : k;
}

std::string AppSiteDescription() {
  ConfigPtr c = GetConfig();
  std::string d = c ? Trim(c->app.description) : "";
  return d.empty() ? kDefaultDescription : d;
}

std::string CommentPolicy() {
  ConfigPtr c = GetConfig();
  // The match is exact apart from surrounding spaces: "Auto", an empty value or a missing record
  // all mean "pending".
  return c && Trim(c->engage.comment_policy) == "auto" ? "auto" : "pending";
}

bool IsCommentAuditEnabled() { return CommentPolicy() != "auto"; }

bool IsCommentsEnabled() {
  ConfigPtr c = GetConfig();
  // A missing record and an unset flag both count as enabled; comments are off only after an
  // explicit false.
  return !c || c->engage.comments_enabled.value_or(true);
}

RankWeights GetRankWeights() {
  ConfigPtr c = GetConfig();
  return NormalizeRankWeights(c ? c->engage.rank_weights : RankWeights{});
}

ClientLimitsConfig GetClientLimits() {
  ConfigPtr c = GetConfig();
  // Works on a copy, so the live record keeps its zeros.
  ClientLimitsConfig l = c && c->client_limits ? *c->client_limits : ClientLimitsConfig{};
  // Each address keeps up to that many times in memory: the counts and the
  // window have ceilings.
  auto fill = [](int64_t& v, int64_t def, int64_t max) {
    if (v <= 0) v = def;
    if (v > max) v = max;
  };
  // A window of 0 becomes 600 and one of 100000 is cut to 86400; a reactions count of 5000 is cut
  // to 1000.
  fill(l.window_seconds, 600, 86400);
  fill(l.reactions, 30, 1000);
  fill(l.page_views, 120, 1000);
  fill(l.comments, 5, 1000);
  fill(l.captchas, 40, 1000);
  fill(l.thumbnails, 120, 1000);
  return l;
}

bool IsLanguageSwitchAllowedInConfig() {
  ConfigPtr c = GetConfig();
  // Without a record the answer is no, the reverse of IsCommentsEnabled.
  return c && c->language.allow_switch;
}

}  // namespace lm
