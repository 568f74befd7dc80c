#include "config/config_codec.h"

#include <nlohmann/json.hpp>

namespace lm::codec {

namespace {

// The members entered on the way to the one being read ("database",
// "mysql"), so that an error names the member by its whole path. Decoding
// runs in one thread from start to end.
thread_local std::vector<std::string> t_path;

struct PathScope {
  explicit PathScope(const char* key) { t_path.emplace_back(key); }
  ~PathScope() { t_path.pop_back(); }
};

// When set, every type error of the decoding is added here too.
thread_local std::vector<std::string>* t_every_error = nullptr;

// Keeps the first error in *err and notes each.
void Failed(Error* err, std::string message) {
  if (t_every_error) t_every_error->push_back(message);
  if (err && !*err) *err = Error(std::move(message));
}

std::string MemberPath(const char* key) {
  std::string out;
  for (const std::string& k : t_path) out += k + ".";
  return out + key;
}

// Reads members of one object into fields; the first type error is kept
// and the reading goes on, so every other member is read all the same.
class Reader {
 public:
  Reader(const Json& obj, Error* err) : obj_(obj), err_(err) {}

  void Str(const char* key, std::string& out) {
    Typed(key, "string", [&](Error* e) { json::GetString(obj_, key, &out, e); });
  }
  void Int(const char* key, int64_t& out) {
    Typed(key, "int64", [&](Error* e) { json::GetInt(obj_, key, &out, e); });
  }
  void Dbl(const char* key, double& out) {
    Typed(key, "float64", [&](Error* e) { json::GetDouble(obj_, key, &out, e); });
  }
  void Bool(const char* key, bool& out) {
    Typed(key, "bool", [&](Error* e) { json::GetBool(obj_, key, &out, e); });
  }
  void StrList(const char* key, std::vector<std::string>& out) {
    Typed(key, "[]string", [&](Error* e) { json::GetStringList(obj_, key, &out, e); });
  }

  void OptBool(const char* key, std::optional<bool>& out) {
    const Json* v = json::Find(obj_, key);
    if (!v) return;
    if (v->is_null()) {
      out.reset();
    } else if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      Fail(key, "bool");
    }
  }

  void StrMap(const char* key, std::map<std::string, std::string>& out) {
    const Json* v = Member(key, "map[string]string");
    if (!v) return;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it.value().is_null()) continue;
      if (!it.value().is_string()) return Fail(key, "string");
      out[it.key()] = it.value().get<std::string>();
    }
  }

  void BoolMap(const char* key, std::map<std::string, bool>& out) {
    const Json* v = Member(key, "map[string]bool");
    if (!v) return;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it.value().is_null()) continue;
      if (!it.value().is_boolean()) return Fail(key, "bool");
      out[it.key()] = it.value().get<bool>();
    }
  }

  // An object member handed to `f`; absent and null members are skipped.
  template <typename F>
  void Obj(const char* key, F f) {
    const Json* v = Member(key, "object");
    if (!v) return;
    PathScope in(key);
    f(*v);
  }

  // An array member of objects.
  template <typename F>
  void ObjList(const char* key, F f) {
    const Json* v = json::Find(obj_, key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) return Fail(key, "array");
    for (const auto& item : *v) {
      if (!item.is_object()) return Fail(key, "object");
      PathScope in(key);
      f(item);
    }
  }

  void Fail(const char* key, const char* want) {
    Failed(err_, "json: cannot unmarshal into field " + MemberPath(key) + " of type " + want);
  }

 private:
  template <typename Get>
  void Typed(const char* key, const char* want, Get get) {
    Error wrong;
    get(&wrong);
    if (wrong) Fail(key, want);
  }
  const Json* Member(const char* key, const char* want) {
    const Json* v = json::Find(obj_, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) {
      Fail(key, want);
      return nullptr;
    }
    return v;
  }

  const Json& obj_;
  Error* err_;
};

void DecodeServer(const Json& o, ServerConfig& s, Error* err) {
  Reader r(o, err);
  r.Str("host", s.host);
  r.Int("port", s.port);
  r.Int("max_request_size", s.max_request_size);
  r.StrList("trusted_proxies", s.trusted_proxies);
  r.Int("io_threads", s.io_threads);
  r.Int("handler_threads", s.handler_threads);
  r.Int("handler_queue", s.handler_queue);
  r.Int("head_timeout_sec", s.head_timeout_sec);
  r.Int("idle_timeout_sec", s.idle_timeout_sec);
  r.Int("body_timeout_sec", s.body_timeout_sec);
  r.Int("body_min_rate", s.body_min_rate);
  r.Int("max_head_bytes", s.max_head_bytes);
  r.Int("max_small_body", s.max_small_body);
  r.Int("max_connections", s.max_connections);
  r.Int("max_connections_per_client", s.max_connections_per_client);
  r.Int("max_body_bytes", s.max_body_bytes);
  r.Int("shutdown_grace_sec", s.shutdown_grace_sec);
  r.Int("page_cache_bytes", s.page_cache_bytes);
}

void DecodeDatabase(const Json& o, DatabaseConfig& d, Error* err) {
  Reader r(o, err);
  r.Str("type", d.type);
  r.Str("prefix", d.prefix);
  r.Obj("sqlite3", [&](const Json& v) {
    Reader s(v, err);
    s.Str("database", d.sqlite3.database);
    s.Int("max_open_conns", d.sqlite3.max_open_conns);
    s.Int("max_idle_conns", d.sqlite3.max_idle_conns);
  });
  r.Obj("mysql", [&](const Json& v) {
    Reader m(v, err);
    m.Str("host", d.mysql.host);
    m.Str("port", d.mysql.port);
    m.Str("user", d.mysql.user);
    m.Str("password", d.mysql.password);
    m.Str("database", d.mysql.database);
    m.Str("charset", d.mysql.charset);
    m.Str("collation", d.mysql.collation);
    m.Int("max_open_conns", d.mysql.max_open_conns);
    m.Int("max_idle_conns", d.mysql.max_idle_conns);
  });
  r.Str("host", d.host);
  r.Str("port", d.port);
  r.Str("user", d.user);
  r.Str("password", d.password);
  r.Str("database", d.database);
  r.Str("charset", d.charset);
  r.Str("collation", d.collation);
  r.Int("max_open_conns", d.max_open_conns);
  r.Int("max_idle_conns", d.max_idle_conns);
}

void DecodeApp(const Json& o, AppConfig& a, Error* err) {
  Reader r(o, err);
  r.Str("name", a.name);
  r.Str("logo_type", a.logo_type);
  r.Str("logo", a.logo);
  r.Str("logo_icon", a.logo_icon);
  r.Str("logo_icon_color", a.logo_icon_color);
  r.Str("logo_icon_shape", a.logo_icon_shape);
  r.Int("logo_icon_size", a.logo_icon_size);
  r.Int("logo_font_size", a.logo_font_size);
  r.Str("logo_text_color", a.logo_text_color);
  r.Str("favicon_url", a.favicon_url);
  r.Int("favicon_revision", a.favicon_revision);
  r.Str("description", a.description);
  r.Str("keywords", a.keywords);
  r.Bool("debug", a.debug);
  r.Bool("trust_forwarded_host", a.trust_forwarded_host);
  r.OptBool("footer_show_dev_version", a.footer_show_dev_version);
}

void DecodeDocument(const Json& o, DocumentConfig& d, Error* err) {
  Reader r(o, err);
  r.Str("root", d.root);
  r.Int("max_depth", d.max_depth);
  r.StrList("allowed_extensions", d.allowed_extensions);
  r.StrList("blocked_extensions", d.blocked_extensions);
  r.Int("max_file_size", d.max_file_size);
  r.StrList("allowed_media_extensions", d.allowed_media_extensions);
}

void DecodeTemplate(const Json& o, TemplateConfig& t, Error* err) {
  Reader r(o, err);
  r.Str("path", t.path);
  r.Str("themes_dir", t.themes_dir);
  r.Str("admin_path", t.admin_path);
  r.Str("frontend_theme", t.frontend_theme);
  r.Str("theme_color", t.theme_color);
  r.StrMap("theme_colors", t.theme_colors);
  r.Str("cover_style", t.cover_style);
  r.StrMap("cover_styles", t.cover_styles);
}

void DecodeLanguage(const Json& o, LanguageConfig& l, Error* err) {
  Reader r(o, err);
  r.Str("default", l.default_);
  r.Str("path", l.path);
  r.Bool("allow_switch", l.allow_switch);
}

void DecodeEngage(const Json& o, EngageConfig& e, Error* err) {
  Reader r(o, err);
  r.OptBool("comments_enabled", e.comments_enabled);
  r.Str("comment_policy", e.comment_policy);
  r.Obj("rank_weights", [&](const Json& v) {
    Reader w(v, err);
    w.Dbl("view", e.rank_weights.view);
    w.Dbl("like", e.rank_weights.like);
    w.Dbl("want", e.rank_weights.want);
    w.Dbl("comment", e.rank_weights.comment);
  });
}

void DecodeShare(const Json& o, ShareConfig& s, Error* err) {
  Reader r(o, err);
  r.OptBool("bar_enabled", s.bar_enabled);
  r.BoolMap("platforms", s.platforms);
}

void DecodeSchedule(const Json& o, ReindexScheduleConfig& s, Error* err) {
  Reader r(o, err);
  r.Bool("enabled", s.enabled);
  r.Str("time", s.time);
}

void DecodeIPGeoInto(const Json& o, IPGeoConfig& g, Error* err) {
  Reader r(o, err);
  r.Str("v4_xdb_path", g.v4_xdb_path);
  r.Str("v6_xdb_path", g.v6_xdb_path);
}

void DecodeOAuth2(const Json& o, OAuth2Config& a, Error* err) {
  Reader r(o, err);
  r.Bool("enabled", a.enabled);
  r.Str("mode", a.mode);
  r.Str("provider", a.provider);
  r.Str("client_id", a.client_id);
  r.Str("client_secret", a.client_secret);
  r.Str("authorize_url", a.authorize_url);
  r.Str("token_url", a.token_url);
  r.Str("userinfo_url", a.userinfo_url);
  r.Str("redirect_uri", a.redirect_uri);
  r.Str("scopes", a.scopes);
  r.Str("logout_url", a.logout_url);
  r.Bool("disable_local_login", a.disable_local_login);
  r.Bool("cookie_secure", a.cookie_secure);
  r.StrList("admin_allow_emails", a.admin_allow_emails);
  r.StrList("admin_allow_subjects", a.admin_allow_subjects);
  r.StrMap("admin_allow_map", a.admin_allow_map);
}

void DecodeProjectInto(const Json& o, ProjectOverride& p, Error* err) {
  Reader r(o, err);
  r.Str("slug", p.slug);
  r.Str("alias", p.alias);
  r.Str("summary", p.summary);
  r.Str("icon", p.icon);
  r.Str("cover", p.cover);
  r.Str("website", p.website);
  r.Str("demo", p.demo);
  r.StrList("demos", p.demos);
  r.Str("badge", p.badge);
  r.Str("badge_color", p.badge_color);
  r.Str("badge_position", p.badge_position);
  r.Str("announcement", p.announcement);
  r.OptBool("announcement_enabled", p.announcement_enabled);
  r.Int("order", p.order);
  r.OptBool("visible", p.visible);
}

Error NotObject() { return Error("json: cannot unmarshal non-object into a settings record"); }

Json StrList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

template <typename M>
Json SortedMap(const M& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;  // std::map: ascending keys
  return o;
}

Json OptBool(const std::optional<bool>& b) { return b ? Json(*b) : Json(nullptr); }

}  // namespace

Error DecodeConfig(const Json& obj, Config& cfg) {
  if (!obj.is_object()) return NotObject();
  Error err;
  Reader r(obj, &err);
  r.Obj("server", [&](const Json& v) { DecodeServer(v, cfg.server, &err); });
  r.Obj("database", [&](const Json& v) {
    // An older file with flat members: they must not lose against the
    // built-in endpoint defaults, so the block is read over an empty one
    // and NormalizeDatabaseConfig folds them in and fills the rest.
    for (const char* legacy : {"host", "port", "user", "password", "database", "charset", "collation",
                               "max_open_conns", "max_idle_conns"})
      if (json::Find(v, legacy)) {
        cfg.database = DatabaseConfig{};
        break;
      }
    DecodeDatabase(v, cfg.database, &err);
  });
  r.Obj("token", [&](const Json& v) {
    Reader t(v, &err);
    t.Str("secret", cfg.token.secret);
    t.Int("expire", cfg.token.expire);
  });
  r.Obj("app", [&](const Json& v) { DecodeApp(v, cfg.app, &err); });
  r.Obj("admin", [&](const Json& v) {
    Reader a(v, &err);
    a.Str("username", cfg.admin.username);
    a.Str("site_url", cfg.admin.site_url);
  });
  r.Obj("document", [&](const Json& v) { DecodeDocument(v, cfg.document, &err); });
  r.Obj("template", [&](const Json& v) { DecodeTemplate(v, cfg.template_, &err); });
  r.Obj("language", [&](const Json& v) { DecodeLanguage(v, cfg.language, &err); });
  r.Obj("engage", [&](const Json& v) { DecodeEngage(v, cfg.engage, &err); });
  r.Obj("share", [&](const Json& v) { DecodeShare(v, cfg.share, &err); });
  r.Obj("reindex_schedule", [&](const Json& v) { DecodeSchedule(v, cfg.reindex_schedule, &err); });
  r.Obj("ipgeo", [&](const Json& v) { DecodeIPGeoInto(v, cfg.ipgeo, &err); });
  if (const Json* o = json::Find(obj, "oauth2")) {
    if (o->is_null()) {
      cfg.oauth2.reset();
    } else if (o->is_object()) {
      if (!cfg.oauth2) cfg.oauth2.emplace();
      PathScope in("oauth2");
      DecodeOAuth2(*o, *cfg.oauth2, &err);
    } else {
      Failed(&err, "json: cannot unmarshal into field oauth2 of type object");
    }
  }
  if (const Json* o = json::Find(obj, "client_limits")) {
    if (o->is_null()) {
      cfg.client_limits.reset();
    } else if (o->is_object()) {
      if (!cfg.client_limits) cfg.client_limits.emplace();
      PathScope in("client_limits");
      Reader l(*o, &err);
      l.Int("window_seconds", cfg.client_limits->window_seconds);
      l.Int("reactions", cfg.client_limits->reactions);
      l.Int("page_views", cfg.client_limits->page_views);
      l.Int("comments", cfg.client_limits->comments);
      l.Int("captchas", cfg.client_limits->captchas);
      l.Int("thumbnails", cfg.client_limits->thumbnails);
    } else {
      Failed(&err, "json: cannot unmarshal into field client_limits of type object");
    }
  }
  return err;
}

Error DecodeConfig(const Json& obj, Config& cfg, std::vector<std::string>* every_error) {
  std::vector<std::string>* outer = t_every_error;
  t_every_error = every_error;
  Error err = DecodeConfig(obj, cfg);
  t_every_error = outer;
  return err;
}

Error DecodeSiteSettings(const Json& obj, SiteSettings& s) {
  if (!obj.is_object()) return NotObject();
  Error err;
  Reader r(obj, &err);
  r.Obj("app", [&](const Json& v) { DecodeApp(v, s.app, &err); });
  r.Obj("document", [&](const Json& v) { DecodeDocument(v, s.document, &err); });
  r.Obj("language", [&](const Json& v) { DecodeLanguage(v, s.language, &err); });
  r.Obj("template", [&](const Json& v) { DecodeTemplate(v, s.template_, &err); });
  r.Obj("engage", [&](const Json& v) { DecodeEngage(v, s.engage, &err); });
  r.Obj("share", [&](const Json& v) { DecodeShare(v, s.share, &err); });
  r.Obj("top_nav", [&](const Json& v) {
    Reader t(v, &err);
    const Json* links = json::Find(v, "links");
    if (links && links->is_array()) s.top_nav.links.clear();
    t.ObjList("links", [&](const Json& item) {
      TopNavLink l;
      Reader lr(item, &err);
      lr.Str("text", l.text);
      lr.Str("url", l.url);
      lr.Str("icon", l.icon);
      lr.Int("order", l.order);
      lr.Bool("visible", l.visible);
      lr.Str("target", l.target);
      s.top_nav.links.push_back(std::move(l));
    });
  });
  r.Obj("projects", [&](const Json& v) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_null()) continue;
      if (!it.value().is_object()) {
        Failed(&err, "json: cannot unmarshal into field projects of type object");
        continue;
      }
      PathScope in("projects");
      DecodeProjectInto(it.value(), s.projects[it.key()], &err);
    }
  });
  r.Obj("reindex_schedule", [&](const Json& v) { DecodeSchedule(v, s.reindex_schedule, &err); });
  return err;
}

Error DecodeProjectOverride(const Json& obj, ProjectOverride& p) {
  if (!obj.is_object()) return NotObject();
  Error err;
  DecodeProjectInto(obj, p, &err);
  return err;
}

Error DecodeIPGeo(const Json& obj, IPGeoConfig& g) {
  if (!obj.is_object()) return NotObject();
  Error err;
  Reader r(obj, &err);
  r.Obj("ipgeo", [&](const Json& v) { DecodeIPGeoInto(v, g, &err); });
  return err;
}

Json EncodeServer(const ServerConfig& s) {
  Json o = Json::object();
  o["host"] = s.host;
  o["port"] = s.port;
  o["max_request_size"] = s.max_request_size;
  o["trusted_proxies"] = StrList(s.trusted_proxies);
  // The listener's tuning is written only where set (0 keeps the built-in
  // value), so files that never had it stay as they were.
  const std::pair<const char*, int64_t> tuning[] = {
      {"io_threads", s.io_threads},
      {"handler_threads", s.handler_threads},
      {"handler_queue", s.handler_queue},
      {"head_timeout_sec", s.head_timeout_sec},
      {"idle_timeout_sec", s.idle_timeout_sec},
      {"body_timeout_sec", s.body_timeout_sec},
      {"body_min_rate", s.body_min_rate},
      {"max_head_bytes", s.max_head_bytes},
      {"max_small_body", s.max_small_body},
      {"max_connections", s.max_connections},
      {"max_connections_per_client", s.max_connections_per_client},
      {"max_body_bytes", s.max_body_bytes},
      {"shutdown_grace_sec", s.shutdown_grace_sec},
  };
  for (const auto& [key, value] : tuning)
    if (value != 0) o[key] = value;
  // Written only when set away from the default, so files written before
  // stay as they were.
  if (s.page_cache_bytes != kDefaultPageCacheBytes) o["page_cache_bytes"] = s.page_cache_bytes;
  return o;
}

Json EncodeDatabase(const DatabaseConfig& d) {
  Json o = Json::object();
  o["type"] = d.type;
  o["prefix"] = d.prefix;
  Json sq = Json::object();
  sq["database"] = d.sqlite3.database;
  sq["max_open_conns"] = d.sqlite3.max_open_conns;
  sq["max_idle_conns"] = d.sqlite3.max_idle_conns;
  o["sqlite3"] = std::move(sq);
  Json my = Json::object();
  my["host"] = d.mysql.host;
  my["port"] = d.mysql.port;
  my["user"] = d.mysql.user;
  my["password"] = d.mysql.password;
  my["database"] = d.mysql.database;
  my["charset"] = d.mysql.charset;
  if (!d.mysql.collation.empty()) my["collation"] = d.mysql.collation;
  my["max_open_conns"] = d.mysql.max_open_conns;
  my["max_idle_conns"] = d.mysql.max_idle_conns;
  o["mysql"] = std::move(my);
  // Legacy flat members, left out when empty.
  const std::pair<const char*, const std::string*> texts[] = {
      {"host", &d.host},         {"port", &d.port},       {"user", &d.user},         {"password", &d.password},
      {"database", &d.database}, {"charset", &d.charset}, {"collation", &d.collation}};
  for (const auto& [k, v] : texts)
    if (!v->empty()) o[k] = *v;
  if (d.max_open_conns != 0) o["max_open_conns"] = d.max_open_conns;
  if (d.max_idle_conns != 0) o["max_idle_conns"] = d.max_idle_conns;
  return o;
}

Json EncodeToken(const TokenConfig& t) {
  Json o = Json::object();
  o["secret"] = t.secret;
  o["expire"] = t.expire;
  return o;
}

Json EncodeAdmin(const AdminConfig& a) {
  Json o = Json::object();
  o["username"] = a.username;
  if (!a.site_url.empty()) o["site_url"] = a.site_url;
  return o;
}

Json EncodeIPGeo(const IPGeoConfig& g) {
  Json o = Json::object();
  o["v4_xdb_path"] = g.v4_xdb_path;
  o["v6_xdb_path"] = g.v6_xdb_path;
  return o;
}

Json EncodeOAuth2(const OAuth2Config& a) {
  Json o = Json::object();
  o["enabled"] = a.enabled;
  if (!a.mode.empty()) o["mode"] = a.mode;
  if (!a.provider.empty()) o["provider"] = a.provider;
  o["client_id"] = a.client_id;
  o["client_secret"] = a.client_secret;
  o["authorize_url"] = a.authorize_url;
  o["token_url"] = a.token_url;
  o["userinfo_url"] = a.userinfo_url;
  o["redirect_uri"] = a.redirect_uri;
  if (!a.scopes.empty()) o["scopes"] = a.scopes;
  if (!a.logout_url.empty()) o["logout_url"] = a.logout_url;
  if (a.disable_local_login) o["disable_local_login"] = true;
  if (a.cookie_secure) o["cookie_secure"] = true;
  if (!a.admin_allow_emails.empty()) o["admin_allow_emails"] = StrList(a.admin_allow_emails);
  if (!a.admin_allow_subjects.empty()) o["admin_allow_subjects"] = StrList(a.admin_allow_subjects);
  if (!a.admin_allow_map.empty()) o["admin_allow_map"] = SortedMap(a.admin_allow_map);
  return o;
}

Json EncodeApp(const AppConfig& a) {
  Json o = Json::object();
  o["name"] = a.name;
  o["logo_type"] = a.logo_type;
  o["logo"] = a.logo;
  o["logo_icon"] = a.logo_icon;
  o["logo_icon_color"] = a.logo_icon_color;
  o["logo_icon_shape"] = a.logo_icon_shape;
  o["logo_icon_size"] = a.logo_icon_size;
  o["logo_font_size"] = a.logo_font_size;
  o["logo_text_color"] = a.logo_text_color;
  if (!a.favicon_url.empty()) o["favicon_url"] = a.favicon_url;
  if (a.favicon_revision != 0) o["favicon_revision"] = a.favicon_revision;
  o["description"] = a.description;
  o["keywords"] = a.keywords;
  o["debug"] = a.debug;
  if (a.trust_forwarded_host) o["trust_forwarded_host"] = true;
  if (a.footer_show_dev_version) o["footer_show_dev_version"] = *a.footer_show_dev_version;
  return o;
}

Json EncodeDocument(const DocumentConfig& d) {
  Json o = Json::object();
  o["root"] = d.root;
  o["max_depth"] = d.max_depth;
  o["allowed_extensions"] = StrList(d.allowed_extensions);
  o["blocked_extensions"] = StrList(d.blocked_extensions);
  o["max_file_size"] = d.max_file_size;
  o["allowed_media_extensions"] = StrList(d.allowed_media_extensions);
  return o;
}

Json EncodeLanguage(const LanguageConfig& l) {
  Json o = Json::object();
  o["default"] = l.default_;
  o["path"] = l.path;
  o["allow_switch"] = l.allow_switch;
  return o;
}

Json EncodeTemplate(const TemplateConfig& t) {
  Json o = Json::object();
  if (!t.path.empty()) o["path"] = t.path;
  o["themes_dir"] = t.themes_dir;
  o["admin_path"] = t.admin_path;
  o["frontend_theme"] = t.frontend_theme;
  if (!t.theme_color.empty()) o["theme_color"] = t.theme_color;
  if (!t.theme_colors.empty()) o["theme_colors"] = SortedMap(t.theme_colors);
  if (!t.cover_style.empty()) o["cover_style"] = t.cover_style;
  if (!t.cover_styles.empty()) o["cover_styles"] = SortedMap(t.cover_styles);
  return o;
}

Json EncodeEngage(const EngageConfig& e) {
  Json o = Json::object();
  if (e.comments_enabled) o["comments_enabled"] = *e.comments_enabled;
  o["comment_policy"] = e.comment_policy;
  Json w = Json::object();
  w["view"] = e.rank_weights.view;
  w["like"] = e.rank_weights.like;
  w["want"] = e.rank_weights.want;
  w["comment"] = e.rank_weights.comment;
  o["rank_weights"] = std::move(w);
  return o;
}

Json EncodeShare(const ShareConfig& s) {
  Json o = Json::object();
  if (s.bar_enabled) o["bar_enabled"] = *s.bar_enabled;
  if (!s.platforms.empty()) o["platforms"] = SortedMap(s.platforms);
  return o;
}

Json EncodeTopNavLink(const TopNavLink& l) {
  Json o = Json::object();
  o["text"] = l.text;
  o["url"] = l.url;
  if (!l.icon.empty()) o["icon"] = l.icon;
  o["order"] = l.order;
  o["visible"] = l.visible;
  o["target"] = l.target;
  return o;
}

Json EncodeReindexSchedule(const ReindexScheduleConfig& r) {
  Json o = Json::object();
  o["enabled"] = r.enabled;
  o["time"] = r.time;
  return o;
}

Json EncodeProject(const ProjectOverride& p) {
  Json o = Json::object();
  if (!p.slug.empty()) o["slug"] = p.slug;
  o["alias"] = p.alias;
  o["summary"] = p.summary;
  o["icon"] = p.icon;
  o["cover"] = p.cover;
  o["website"] = p.website;
  o["demo"] = p.demo;
  if (!p.demos.empty()) o["demos"] = StrList(p.demos);
  o["badge"] = p.badge;
  o["badge_color"] = p.badge_color;
  o["badge_position"] = p.badge_position;
  o["announcement"] = p.announcement;
  o["announcement_enabled"] = OptBool(p.announcement_enabled);
  o["order"] = p.order;
  o["visible"] = OptBool(p.visible);
  return o;
}

Json EncodeDeploymentSeed(const Config& cfg) {
  Json o = Json::object();
  o["server"] = EncodeServer(cfg.server);
  o["database"] = EncodeDatabase(cfg.database);
  o["token"] = EncodeToken(cfg.token);
  o["admin"] = EncodeAdmin(cfg.admin);
  Json doc = Json::object();
  doc["root"] = cfg.document.root;
  o["document"] = std::move(doc);
  o["ipgeo"] = EncodeIPGeo(cfg.ipgeo);
  if (cfg.oauth2) o["oauth2"] = EncodeOAuth2(*cfg.oauth2);
  if (cfg.client_limits) {
    const ClientLimitsConfig& l = *cfg.client_limits;
    o["client_limits"] = Json{{"window_seconds", l.window_seconds},
                              {"reactions", l.reactions},
                              {"page_views", l.page_views},
                              {"comments", l.comments},
                              {"captchas", l.captchas},
                              {"thumbnails", l.thumbnails}};
  }
  return o;
}

Json EncodeSiteSettings(const SiteSettings& s) {
  Json o = Json::object();
  o["app"] = EncodeApp(s.app);
  o["document"] = EncodeDocument(s.document);
  o["language"] = EncodeLanguage(s.language);
  o["template"] = EncodeTemplate(s.template_);
  o["engage"] = EncodeEngage(s.engage);
  o["share"] = EncodeShare(s.share);
  Json links = Json::array();
  for (const auto& l : s.top_nav.links) links.push_back(EncodeTopNavLink(l));
  Json nav = Json::object();
  nav["links"] = std::move(links);
  o["top_nav"] = std::move(nav);
  Json projects = Json::object();
  for (const auto& [slug, p] : s.projects) projects[slug] = EncodeProject(p);
  o["projects"] = std::move(projects);
  o["reindex_schedule"] = EncodeReindexSchedule(s.reindex_schedule);
  return o;
}

}  // namespace lm::codec
