// The JSON forms of config.json and the site settings file: what a file
// naming every member saves back, which members a save leaves out, and how
// a member of the wrong type is reported.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_codec.h"
#include "config/site_settings.h"
#include "core/json.h"

namespace lm {
namespace {

// A function that returns a value cannot use ASSERT, so a bad text is reported and the test goes
// on with whatever the parser left.
Json MustParse(const std::string& text) {
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.value;
}

// Saved text of a config.json read over the built-in defaults.
std::string SavedConfig(const std::string& text) {
  // Members the text does not name keep their defaults, so the saved text shows the defaults
  // together with what the file changed. An Error is true when something failed, hence the
  // EXPECT_FALSE on decoding.
  Config cfg = DefaultConfig();
  EXPECT_FALSE(codec::DecodeConfig(MustParse(text), cfg)) << text;
  return json::Indent(codec::EncodeDeploymentSeed(cfg), 4);
}

// Saved text of a site settings file read over an empty record.
std::string SavedSiteSettings(const std::string& text) {
  // There are no defaults underneath here, so an unnamed member shows up as an empty string, zero,
  // or nothing at all.
  SiteSettings s;
  EXPECT_FALSE(codec::DecodeSiteSettings(MustParse(text), s)) << text;
  return json::Indent(codec::EncodeSiteSettings(s), 4);
}

// Indented the way a save indents: the same text means the same key order
// and the same number and flag forms.
std::string Indented(const std::string& text) { return json::Indent(MustParse(text), 4); }

// Every member set away from its default and from every "left out" rule:
// a member missing from the reading or from the writing shows here.
TEST(ConfigCodec, FileNamingEveryMemberSavesBackTheSameBytes) {
  // Both forms of the database settings appear together. A flat member such as "host" empties the
  // endpoint blocks, as a case in the next test shows, yet here the blocks survive although the
  // flat members follow them in the text. The emptying must therefore happen before the blocks are
  // read, whatever the order in the file.
  const std::string config = R"({"server": {"host": "10.0.0.1", "port": 8081, "max_request_size": 1048576,
      "trusted_proxies": ["10.0.0.0/8"], "io_threads": 2, "handler_threads": 8, "handler_queue": 64,
      "head_timeout_sec": 5, "idle_timeout_sec": 30, "body_timeout_sec": 20, "body_min_rate": 512,
      "max_head_bytes": 16384, "max_small_body": 4096, "max_connections": 100, "max_connections_per_client": 10,
      "max_body_bytes": 33554432, "shutdown_grace_sec": 3, "page_cache_bytes": 1048576},
    "database": {"type": "mysql", "prefix": "site_",
      "sqlite3": {"database": "./data/a.db", "max_open_conns": 2, "max_idle_conns": 2},
      "mysql": {"host": "db", "port": "3307", "user": "u", "password": "p", "database": "d", "charset": "utf8",
        "collation": "utf8_bin", "max_open_conns": 4, "max_idle_conns": 3},
      "host": "old", "port": "3308", "user": "ou", "password": "op", "database": "od", "charset": "latin1",
      "collation": "latin1_bin", "max_open_conns": 7, "max_idle_conns": 6},
    "token": {"secret": "s3cret", "expire": 3600},
    "admin": {"username": "root", "site_url": "https://x.example"},
    "document": {"root": "docs"},
    "ipgeo": {"v4_xdb_path": "a.xdb", "v6_xdb_path": "b.xdb"},
    "oauth2": {"enabled": true, "mode": "admin_only", "provider": "p", "client_id": "id", "client_secret": "sec",
      "authorize_url": "https://a.example/auth", "token_url": "https://a.example/token",
      "userinfo_url": "https://a.example/me", "redirect_uri": "https://x.example/admin/oauth/callback",
      "scopes": "openid", "logout_url": "https://a.example/out", "disable_local_login": true, "cookie_secure": true,
      "admin_allow_emails": ["a@x.example"], "admin_allow_subjects": ["sub-1"],
      "admin_allow_map": {"a@x.example": "al", "b@x.example": "bob"}},
    "client_limits": {"window_seconds": 60, "reactions": 3, "page_views": 12, "comments": 1, "captchas": 4,
      "thumbnails": 12}})";
  // Both sides go through the same parser and the same indenting, so the layout of the literal
  // does not matter but key order does. A member added to the settings has to be added to these
  // texts too, since one that is neither read nor written would not show.
  EXPECT_EQ(SavedConfig(config), Indented(config));

  // The second link names no icon on purpose: a save leaves an empty icon out, so writing it as ""
  // would not come back the same. The flags set to false here are ones that are written once set,
  // which tells them from flags never set.
  const std::string site = R"({"app": {"name": "Site", "logo_type": "image", "logo": "/cache/logo/a.png",
      "logo_icon": "bx-book", "logo_icon_color": "#111111", "logo_icon_shape": "circle", "logo_icon_size": 30,
      "logo_font_size": 18, "logo_text_color": "#222222", "favicon_url": "/cache/logo/f.ico", "favicon_revision": 3,
      "description": "About", "keywords": "a, b", "debug": false, "trust_forwarded_host": true,
      "footer_show_dev_version": false},
    "document": {"root": "docs", "max_depth": 3, "allowed_extensions": [".md"], "blocked_extensions": [".sh"],
      "max_file_size": 1024, "allowed_media_extensions": [".png"]},
    "language": {"default": "zh-cn", "path": "./lang", "allow_switch": true},
    "template": {"path": "./t/themes", "themes_dir": "./t/themes", "admin_path": "./t/admin",
      "frontend_theme": "dark", "theme_color": "red", "theme_colors": {"dark": "red", "default": "blue"},
      "cover_style": "plain", "cover_styles": {"dark": "plain"}},
    "engage": {"comments_enabled": false, "comment_policy": "auto",
      "rank_weights": {"view": 1.5, "like": 8.0, "want": 25.0, "comment": 0.25}},
    "share": {"bar_enabled": false, "platforms": {"email": false, "link": true}},
    "top_nav": {"links": [{"text": "Home", "url": "/", "icon": "bx bx-home", "order": 1, "visible": true,
        "target": "_self"},
      {"text": "Out", "url": "https://o.example", "order": 2, "visible": false, "target": "_blank"}]},
    "projects": {"alpha": {"slug": "alpha", "alias": "A", "summary": "S", "icon": "i.png", "cover": "c.png",
      "website": "https://a.example", "demo": "https://d.example", "demos": ["https://d1.example"], "badge": "new",
      "badge_color": "green", "badge_position": "left", "announcement": "hi", "announcement_enabled": true,
      "order": 4, "visible": false}},
    "reindex_schedule": {"enabled": true, "time": "04:30"}})";
  EXPECT_EQ(SavedSiteSettings(site), Indented(site));
}

// Which members a save leaves out, and the forms of those it writes.
TEST(ConfigCodec, SavedFormsOfSparseFiles) {
  // Zero does not mean the same everywhere. For server tuning it means unset, so max_body_bytes 0
  // is left out, while page_cache_bytes 0 differs from its default and is written. One flat
  // database member clears even the default type and prefix. client_limits has no defaults to fill
  // it, so naming comments alone writes the other five as 0.
  struct Case {
    const char* name;
    const char* file;   // config.json, read over the defaults
    const char* block;  // the saved block compared
    const char* saved;
  } cases[] = {
      {"request size carried, tuning and page cache left out at their defaults", "{}", "server",
       R"({"host":"0.0.0.0","port":7799,"max_request_size":67108864,"trusted_proxies":["127.0.0.1/8","::1/128"]})"},
      {"tuning written where set, the page cache where off its default",
       R"({"server": {"io_threads": 4, "max_body_bytes": 0, "page_cache_bytes": 0}})", "server",
       R"({"host":"0.0.0.0","port":7799,"max_request_size":67108864,"trusted_proxies":["127.0.0.1/8","::1/128"],)"
       R"("io_threads":4,"page_cache_bytes":0})"},
      {"an empty collation left out", R"({"database": {"mysql": {"collation": ""}}})", "database",
       R"({"type":"sqlite3","prefix":"lm_","sqlite3":{"database":"./data/lumeret.db","max_open_conns":1,)"
       R"("max_idle_conns":1},"mysql":{"host":"127.0.0.1","port":"3306","user":"","password":"",)"
       R"("database":"lumeret","charset":"utf8mb4","max_open_conns":10,"max_idle_conns":5}})"},
      {"a flat member empties the endpoint blocks and is written back",
       R"({"database": {"host": "h", "max_idle_conns": 2}})", "database",
       R"({"type":"","prefix":"","sqlite3":{"database":"","max_open_conns":0,"max_idle_conns":0},)"
       R"("mysql":{"host":"","port":"","user":"","password":"","database":"","charset":"","max_open_conns":0,)"
       R"("max_idle_conns":0},"host":"h","max_idle_conns":2})"},
      {"an empty site address left out", R"({"admin": {"username": "ann", "site_url": ""}})", "admin",
       R"({"username":"ann"})"},
      {"only the root of the document block", R"({"document": {"root": "docs", "max_depth": 9}})", "document",
       R"({"root":"docs"})"},
      {"sign-in members left out when empty or off",
       R"({"oauth2": {"enabled": false, "scopes": "", "disable_local_login": false, "admin_allow_map": {}}})",
       "oauth2",
       R"({"enabled":false,"client_id":"","client_secret":"","authorize_url":"","token_url":"",)"
       R"("userinfo_url":"","redirect_uri":""})"},
      {"client limits written whole", R"({"client_limits": {"comments": 2}})", "client_limits",
       R"({"window_seconds":0,"reactions":0,"page_views":0,"comments":2,"captchas":0,"thumbnails":0})"},
  };
  for (const auto& c : cases) {
    // The saved text is parsed again and one block is written compactly, which keeps the expected
    // strings short while still pinning member order. If the block is missing, indexing yields
    // null and the comparison fails with "null" in the message.
    Json saved = MustParse(SavedConfig(c.file));
    EXPECT_EQ(saved[c.block].dump(), c.saved) << c.name;
  }

  // A block that is absent and one given as null must both stay out of the save. contains is used
  // because indexing a missing key would create it.
  for (const char* absent : {R"({})", R"({"oauth2": null, "client_limits": null})"}) {
    Json saved = MustParse(SavedConfig(absent));
    EXPECT_FALSE(saved.contains("oauth2")) << absent;
    EXPECT_FALSE(saved.contains("client_limits")) << absent;
  }

  // Unset flags take three forms. debug is a plain flag and is written as false;
  // trust_forwarded_host, comments_enabled and the share flag vanish; a project's two flags are
  // written as null. Changing one of these kinds changes the files that are saved.
  struct SiteCase {
    const char* name;
    const char* file;  // site settings, read over an empty record
    const char* block;
    const char* saved;
  } site_cases[] = {
      {"unset icon, revision, flags left out", R"({"app": {"name": "N"}})", "app",
       R"({"name":"N","logo_type":"","logo":"","logo_icon":"","logo_icon_color":"","logo_icon_shape":"",)"
       R"("logo_icon_size":0,"logo_font_size":0,"logo_text_color":"","description":"","keywords":"",)"
       R"("debug":false})"},
      {"an unset template path, colour and style left out", R"({"template": {"themes_dir": "t"}})", "template",
       R"({"themes_dir":"t","admin_path":"","frontend_theme":""})"},
      {"whole weights written without a fraction", R"({"engage": {"rank_weights": {"view": 2.0}}})", "engage",
       R"({"comment_policy":"","rank_weights":{"view":2,"like":0,"want":0,"comment":0}})"},
      {"an unset share flag and empty platforms left out", R"({"share": {}})", "share", R"({})"},
      {"a link's empty icon left out", R"({"top_nav": {"links": [{"text": "T", "url": "/u"}]}})", "top_nav",
       R"({"links":[{"text":"T","url":"/u","order":0,"visible":false,"target":""}]})"},
      {"a project's unset flags written as null, empty slug and demos left out",
       R"({"projects": {"p": {"alias": "P"}}})", "projects",
       R"({"p":{"alias":"P","summary":"","icon":"","cover":"","website":"","demo":"","badge":"",)"
       R"("badge_color":"","badge_position":"","announcement":"","announcement_enabled":null,"order":0,)"
       R"("visible":null}})"},
  };
  for (const auto& c : site_cases) {
    Json saved = MustParse(SavedSiteSettings(c.file));
    EXPECT_EQ(saved[c.block].dump(), c.saved) << c.name;
  }
}

// One member of the wrong type does not stop the reading: it keeps its earlier value, the problem
// is noted, and the members around and after it are still taken.
TEST(ConfigCodec, WrongTypeNamesTheMemberAndTheRestIsRead) {
  Config cfg = DefaultConfig();
  // The optional list collects every problem, while the returned error holds only the first of
  // them.
  std::vector<std::string> every;
  Error err = codec::DecodeConfig(
      MustParse(R"({"database": {"mysql": {"port": 3306, "user": "u"}}, "server": {"port": "80"},
                    "app": {"footer_show_dev_version": "no"}, "token": {"expire": 60}})"),
      cfg, &every);
  EXPECT_EQ(err.message(), "json: cannot unmarshal into field server.port of type int64");
  // The order is the decoder's, not the file's: the text has database before server, yet
  // server.port is reported first. Each message gives the full dotted path and the type expected,
  // so port 3306 without quotes is refused as a string and "80" with quotes as a number.
  EXPECT_EQ(every, (std::vector<std::string>{
                       "json: cannot unmarshal into field server.port of type int64",
                       "json: cannot unmarshal into field database.mysql.port of type string",
                       "json: cannot unmarshal into field app.footer_show_dev_version of type bool",
                   }));
  // user stands right beside the refused port in the same block and is still read.
  EXPECT_EQ(cfg.database.mysql.user, "u");
  EXPECT_EQ(cfg.database.mysql.port, "3306");  // kept as it was
  // 7799 is the built-in default, left in place because "80" was refused and not converted.
  EXPECT_EQ(cfg.server.port, 7799);
  // expire comes after all three problems in the text, so reading went on to the end.
  EXPECT_EQ(cfg.token.expire, 60);

  // A null optional flag is unset again; a null map member is skipped.
  SiteSettings s;
  // The flag is set first so that null has something to clear; on an empty record the check below
  // would pass even if null were ignored.
  s.engage.comments_enabled = true;
  ASSERT_FALSE(codec::DecodeSiteSettings(
      MustParse(R"({"engage": {"comments_enabled": null}, "share": {"platforms": {"x": null, "qq": true}}})"), s));
  // No value is different from false: the flag goes back to never having been set, and a save then
  // leaves it out.
  EXPECT_FALSE(s.engage.comments_enabled.has_value());
  // The whole map is compared, so "x" must be absent, not present as false.
  EXPECT_EQ(s.share.platforms, (std::map<std::string, bool>{{"qq", true}}));
}

}  // namespace
}  // namespace lm
