// Defaults, normalisers and accessors of the configuration record and of
// the site-level values.
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/site_settings.h"
#include "support/testenv.h"

namespace lm {
namespace {

// Checks the configuration rules as plain calls on records and strings, without loading a file.
// DefaultConfig supplies a complete record, normalisers replace blank or unusable values in place
// or return a usable one, ValidateConfig rejects what must not be repaired silently, and accessors
// read with a fallback. The tests are mostly tables of input and expected output, and the failing
// input is streamed into the message. Accessors that consult the live record need the store reset
// first, and the template test needs its own working directory.
TEST(ConfigDefaults, BuiltInValues) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.server.host, "0.0.0.0");
  EXPECT_EQ(c.server.port, 7799);
  EXPECT_EQ(c.server.trusted_proxies, (std::vector<std::string>{"127.0.0.1/8", "::1/128"}));
  EXPECT_EQ(c.database.type, "sqlite3");
  EXPECT_EQ(c.database.prefix, "lm_");
  EXPECT_EQ(c.database.sqlite3.database, "./data/lumeret.db");
  EXPECT_EQ(c.database.mysql.max_open_conns, 10);
  EXPECT_EQ(c.token.secret, "unset_token_value");
  EXPECT_EQ(c.app.name, "Lumeret");
  EXPECT_EQ(c.app.logo_icon, "bx-news");
  EXPECT_TRUE(c.app.debug);
  // Unset is a separate state from false; the accessor on the next line reads it as true.
  EXPECT_FALSE(c.app.footer_show_dev_version.has_value());
  EXPECT_TRUE(c.app.IsFooterShowDevVersion());
  EXPECT_EQ(c.document.root, "docbase_en");
  EXPECT_EQ(c.document.blocked_extensions.size(), 10u);
  EXPECT_EQ(c.template_.theme_colors, (std::map<std::string, std::string>{{"default", "blue"}}));
  EXPECT_EQ(c.language.default_, "en");
  EXPECT_EQ(c.share.platforms.size(), 20u);
  EXPECT_EQ(c.reindex_schedule.time, "");
  EXPECT_EQ(c.ipgeo.v6_xdb_path, "data/ip2region/ip2region_v6.xdb");
  EXPECT_FALSE(c.oauth2.has_value());
}

// Spaces, leading "./" parts and a trailing slash are removed and backslashes become slashes, so "
// ././x " gives "x". Absolute paths, drive letters, empty segments and ".." are not repaired but
// replaced by the default. That includes "a/../b", although it would resolve to "b".
TEST(ConfigNormalize, DocumentRoot) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"./docs/", "docs"},  {"a/b", "a/b"},           {" ././x ", "x"},       {"a//b", "docbase_en"},
      {"../x", "docbase_en"}, {"a/../b", "docbase_en"}, {"/srv/docs", "docbase_en"}, {"D:\\docs", "docbase_en"},
      {"\\srv", "docbase_en"}, {".", "docbase_en"},      {"", "docbase_en"},      {"docs\\en", "docs/en"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDocumentRoot(c.in), c.want) << c.in;
}

// The flat members go to the block of the active type and are then cleared, while the other block
// gets its defaults.
TEST(ConfigNormalize, DatabaseBlock) {
  {  // MySQL in mixed case with only the legacy members
    DatabaseConfig d;
    d.type = " MySQL ";
    d.host = "db.internal";
    d.database = "site";
    NormalizeDatabaseConfig(d);
    EXPECT_EQ(d.type, "mysql");
    EXPECT_EQ(d.prefix, "lm_");
    EXPECT_EQ(d.mysql.host, "db.internal");
    EXPECT_EQ(d.mysql.database, "site");
    EXPECT_EQ(d.mysql.port, "3306");
    // The flat database name "site" belongs to MySQL here, so it must not turn up as the SQLite
    // file.
    EXPECT_EQ(d.sqlite3.database, "./data/lumeret.db");
    EXPECT_EQ(d.host, "");
    EXPECT_EQ(d.database, "");
  }
  {  // a legacy file path and no type
    DatabaseConfig d;
    d.database = "./data/old.db";
    // Follows the type as well: the SQLite block gets 4, and the MySQL block keeps its default of
    // 10.
    d.max_open_conns = 4;
    NormalizeDatabaseConfig(d);
    EXPECT_EQ(d.type, "sqlite3");
    EXPECT_EQ(d.sqlite3.database, "./data/old.db");
    EXPECT_EQ(d.sqlite3.max_open_conns, 4);
    EXPECT_EQ(d.mysql.database, "lumeret");
    EXPECT_EQ(d.mysql.max_open_conns, 10);
    EXPECT_EQ(d.max_open_conns, 0);
  }
  // An unknown type is not an error at this stage; it falls back to sqlite3, and the unused MySQL
  // block is still filled in.
  for (const char* type : {"postgres", "SQLITE", "", "sqlite3"}) {
    DatabaseConfig d;
    d.type = type;
    NormalizeDatabaseConfig(d);
    EXPECT_EQ(d.type, "sqlite3") << type;
    EXPECT_EQ(d.mysql.collation, "utf8mb4_unicode_ci");
  }
}

// Letters, digits and underscores are accepted, up to 32 characters. The last two rows sit on that
// limit: the alphabet plus 0123456 is 33 and fails, plus 012345 is 32 and passes.
TEST(ConfigNormalize, TablePrefixRule) {
  struct Case {
    const char* prefix;
    bool ok;
  } cases[] = {{"lm_", true}, {"A9_", true}, {"x", true}, {"a-b", false}, {"lm_;drop", false}, {" lm_", false},
               {"abcdefghijklmnopqrstuvwxyz0123456", false}, {"abcdefghijklmnopqrstuvwxyz012345", true}};
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.database.prefix = c.prefix;
    // Validation does not trim, so " lm_" fails here.
    EXPECT_EQ(ValidateConfig(cfg).ok(), c.ok) << c.prefix;
  }
  DatabaseConfig blank;
  // A prefix of spaces alone counts as not set, and normalising gives it the default.
  blank.prefix = "  ";
  NormalizeDatabaseConfig(blank);
  EXPECT_EQ(blank.prefix, "lm_");
}

// An entry may be a network or a single address. A mask of 33 is beyond the 32 bits of an IPv4
// address, and one bad entry fails the whole record.
TEST(ConfigNormalize, TrustedProxiesMustParse) {
  Config cfg = DefaultConfig();
  cfg.server.trusted_proxies = {"10.0.0.0/8", "192.168.1.7"};
  EXPECT_TRUE(ValidateConfig(cfg).ok());
  cfg.server.trusted_proxies = {"10.0.0.0/33"};
  EXPECT_FALSE(ValidateConfig(cfg).ok());
}

// Derives themes_dir from the older path member when themes_dir is empty; when it is set, it wins
// and path is overwritten to match.
TEST(ConfigNormalize, TemplateBlock) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  // Creates skins/themes so that "skins/default" can resolve to it. No nowhere/themes exists, so
  // "nowhere/default" ends at the built-in directory.
  dir.Write("skins/themes/.keep", "");
  struct Case {
    const char* path;
    const char* themes_dir;
    const char* want;
  } cases[] = {
      {"./template/themes/default", "", "template/themes"},
      {"./template/themes", "", "template/themes"},
      {"skins/default", "", "skins/themes"},
      {"nowhere/default", "", "./template/themes"},
      {"", "", "./template/themes"},
      {"ignored", "my/themes", "my/themes"},
  };
  for (const auto& c : cases) {
    TemplateConfig t;
    t.path = c.path;
    t.themes_dir = c.themes_dir;
    normalizeTemplateConfig(t);
    EXPECT_EQ(t.themes_dir, c.want) << c.path;
    EXPECT_EQ(t.path, t.themes_dir);
    EXPECT_EQ(t.admin_path, "./template/admin");
    EXPECT_EQ(t.frontend_theme, "default");
  }
  TemplateConfig t;
  t.frontend_theme = "paper";
  // The active theme's entry is looked up by name and trimmed, and becomes theme_color.
  t.theme_colors = {{"paper", " green "}};
  normalizeTemplateConfig(t);
  EXPECT_EQ(t.theme_color, "green");
  EXPECT_EQ(t.cover_style, "accent");
}

// Weights of zero or below take their defaults, so {0, -1, 3, 0} becomes 1, 8, 3 and 20; the
// positive 3 is kept.
TEST(ConfigNormalize, RankWeightsAndIPGeo) {
  RankWeights w = NormalizeRankWeights({0, -1, 3, 0});
  EXPECT_EQ(w.view, 1);
  EXPECT_EQ(w.like, 8);
  EXPECT_EQ(w.want, 3);
  EXPECT_EQ(w.comment, 20);
  // A bare Config, because DefaultConfig already has the v6 path and would leave nothing to fill
  // in.
  Config c;
  c.ipgeo.v4_xdb_path = "x.xdb";
  // The result tells whether anything was filled in. The second call returns false because the
  // first left both paths set.
  EXPECT_TRUE(EnsureIPGeoDefaults(c));
  EXPECT_EQ(c.ipgeo.v4_xdb_path, "x.xdb");
  EXPECT_EQ(c.ipgeo.v6_xdb_path, "data/ip2region/ip2region_v6.xdb");
  EXPECT_FALSE(EnsureIPGeoDefaults(c));
}

// These methods work on a record that was not normalised: " MYSQL" is trimmed and lower-cased on
// reading, and an untouched record yields the default SQLite path.
TEST(ConfigAccessors, DatabaseMethods) {
  DatabaseConfig d;
  EXPECT_EQ(d.ActiveDatabaseType(), "sqlite3");
  EXPECT_EQ(d.SQLitePath(), "./data/lumeret.db");
  EXPECT_FALSE(d.MySQLConfigured());
  d.type = " MYSQL";
  d.mysql.user = "u";
  d.mysql.database = "db";
  EXPECT_EQ(d.ActiveDatabaseType(), "mysql");
  EXPECT_TRUE(d.MySQLConfigured());
}

// The comparison ignores case and outer spaces but takes the whole text: "ZqLumeret" contains the
// stock name and is still not stock. An empty logo counts as stock, and an ordinary custom name
// such as "My Site" belongs to neither group.
TEST(ConfigAccessors, LogoNames) {
  struct Case {
    const char* text;
    bool stock;
    bool opposite;
  } cases[] = {{"", true, false},        {" LUMERET ", true, false}, {"My Site", false, false},
               {"澜柯日志", false, true}, {"ZqLumeret", false, true},  {"澜柯日志(ZQLUMERET)", false, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsStockSiteLogo(c.text), c.stock) << c.text;
    EXPECT_EQ(isOppositeBrandPackLogo(c.text), c.opposite) << c.text;
  }
  EXPECT_EQ(ResolveDisplayLogoText("  "), "Lumeret");
  EXPECT_EQ(ResolveDisplayLogoText(" Mine "), "Mine");
}

TEST(ConfigAccessors, DefaultsWithoutALiveRecord) {
  // The store is shared by the whole process, so a record left by an earlier test would otherwise
  // supply these values.
  ResetConfigStoreForTest();
  EXPECT_EQ(GetConfig(), nullptr);
  EXPECT_EQ(AppSiteName(), "Lumeret");
  EXPECT_EQ(AppSiteKeywords(), "changelog, developer blog, release notes, Lumeret");
  EXPECT_EQ(AppSiteDescription(), "Multi-project developer changelog portal");
  EXPECT_EQ(CommentPolicy(), "pending");
  EXPECT_TRUE(IsCommentAuditEnabled());
  EXPECT_TRUE(IsCommentsEnabled());
  EXPECT_EQ(GetRankWeights().want, 25);
  EXPECT_TRUE(IsShareBarEnabled());
  EXPECT_EQ(ShareEnabledCount(), 20);
  EXPECT_FALSE(IsLanguageSwitchAllowedInConfig());
}

// Starts from a complete block and changes one member per row, so a row that is not ready can be
// blamed on that member alone.
TEST(OAuth2, Readiness) {
  auto ready = [] {
    OAuth2Config o;
    o.enabled = true;
    o.client_id = "id";
    o.client_secret = "s";
    o.authorize_url = "https://idp.example/auth";
    o.token_url = "https://idp.example/token";
    o.userinfo_url = "https://idp.example/me";
    o.redirect_uri = "https://site.example/admin/oauth/callback";
    return o;
  };
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(OAuth2Config&);
    bool want;
  } cases[] = {
      {"complete", [](OAuth2Config&) {}, true},
      {"mode in capitals", [](OAuth2Config& o) { o.mode = "ADMIN_ONLY "; }, true},
      {"public mode", [](OAuth2Config& o) { o.mode = "public"; }, false},
      {"wrong callback", [](OAuth2Config& o) { o.redirect_uri = "https://site.example/oauth/callback"; }, false},
      {"blank secret", [](OAuth2Config& o) { o.client_secret = "  "; }, false},
      {"disabled", [](OAuth2Config& o) { o.enabled = false; }, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.oauth2 = ready();
    c.edit(*cfg.oauth2);
    // OAuth2Ready returns a pointer, and null means not ready.
    EXPECT_EQ(cfg.OAuth2Ready() != nullptr, c.want) << c.name;
  }
  Config none;
  // With no block at all the result is also null, and local login is not disabled.
  EXPECT_EQ(none.OAuth2Ready(), nullptr);
  EXPECT_FALSE(DisableLocalLoginEffective(none.oauth2));
}

TEST(OAuth2, DefaultsAndAllowLists) {
  OAuth2Config o;
  o.provider = "  ";
  EXPECT_EQ(o.ProviderOrDefault(), "kravix");
  EXPECT_EQ(o.ScopesOrDefault(), "openid profile email");
  o.disable_local_login = true;
  // The flag has no effect while OAuth2 is disabled, so it cannot take away local login when there
  // is no other way in.
  EXPECT_FALSE(o.DisableLocalLoginEffective());
  o.enabled = true;
  EXPECT_TRUE(o.DisableLocalLoginEffective());

  // Emails are trimmed and compared without case on both sides, and the keys of admin_allow_map
  // count as allowed too: Bob is accepted without being in this list.
  o.admin_allow_emails = {" Alice@Example.COM "};
  o.admin_allow_subjects = {"Sub-1"};
  o.admin_allow_map = {{"Bob@Example.com", "  bob  "}};
  EXPECT_TRUE(o.EmailAllowed("alice@example.com"));
  EXPECT_TRUE(o.EmailAllowed("bob@example.com"));
  EXPECT_FALSE(o.EmailAllowed("carol@example.com"));
  // A blank address is refused.
  EXPECT_FALSE(o.EmailAllowed(" "));
  EXPECT_EQ(o.MapUsername("BOB@example.com "), "bob");
  // Being allowed does not imply a mapping: Alice is on the list but has no entry in the map, so
  // the name is empty.
  EXPECT_EQ(o.MapUsername("alice@example.com"), "");
  EXPECT_TRUE(o.SubjectAllowed(" Sub-1 "));
  // Unlike emails, subjects keep their case: trimming makes " Sub-1 " match, but "sub-1" is
  // another subject.
  EXPECT_FALSE(o.SubjectAllowed("sub-1"));
}

// The fallbacks differ between fields. An empty icon stays empty, while an unusable one becomes
// "bx-news"; a bad icon colour takes the default, while a bad text colour becomes empty.
// Three-digit colours are doubled, "ABC" to "#aabbcc". Shape ignores case but type does not, so
// "Image" becomes "text". Repeated keywords keep their first spelling.
TEST(SiteValues, LogoFields) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* want;
  } cases[] = {
      {NormalizeLogoIcon, "bx bx-rocket", "bx-rocket"}, {NormalizeLogoIcon, "BXS-Star", "bxs-star"},
      {NormalizeLogoIcon, "fa fa-star", "bx-news"},     {NormalizeLogoIcon, "", ""},
      {NormalizeLogoIcon, "x y bxl-git", "bxl-git"},    {NormalizeLogoIcon, "bx-", "bx-news"},
      {NormalizeLogoIconColor, "ABC", "#aabbcc"},       {NormalizeLogoIconColor, "#12345", "#2563eb"},
      {NormalizeLogoIconColor, " #FF0000 ", "#ff0000"}, {NormalizeLogoTextColor, "#12345", ""},
      {NormalizeLogoTextColor, "0f0", "#00ff00"},       {NormalizeLogoIconShape, " Circle ", "circle"},
      {NormalizeLogoIconShape, "round", "square"},      {NormalizeLogoType, " image ", "image"},
      {NormalizeLogoType, "Image", "text"},             {NormalizeKeywords, " Web, web ,API,, api ", "Web, API"},
      {NormalizeKeywords, "  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
  // Zero and negative sizes mean not set and take the default, 28 for the icon and 16 for the
  // font. Other values are clamped instead: icon size 10 rises to 16 and 60 drops to 48.
  struct Size {
    int64_t (*fn)(int64_t);
    int64_t in, want;
  } sizes[] = {{NormalizeLogoIconSize, 0, 28},  {NormalizeLogoIconSize, 10, 16}, {NormalizeLogoIconSize, 60, 48},
               {NormalizeLogoFontSize, -3, 16}, {NormalizeLogoFontSize, 40, 36}, {NormalizeLogoFontSize, 20, 20}};
  for (const auto& s : sizes) EXPECT_EQ(s.fn(s.in), s.want) << s.in;
}

TEST(SiteValues, ShareBlock) {
  ShareConfig s;
  // With no platforms given, false is taken as an unset block and the bar is turned on. The second
  // record does list platforms, so there the same false is kept as a choice.
  s.bar_enabled = false;
  normalizeShareConfig(s);
  EXPECT_EQ(s.bar_enabled, true);
  EXPECT_EQ(s.platforms.size(), 20u);

  ShareConfig t;
  t.bar_enabled = false;
  // The result is rebuilt on the catalogue: the false for x survives, the unknown myspace is
  // dropped, and unlisted platforms such as douban are added as enabled.
  t.platforms = {{"x", false}, {"myspace", true}};
  normalizeShareConfig(t);
  EXPECT_EQ(t.bar_enabled, false);
  EXPECT_EQ(t.platforms.size(), 20u);
  EXPECT_FALSE(t.platforms.at("x"));
  EXPECT_TRUE(t.platforms.at("douban"));
  EXPECT_EQ(t.platforms.count("myspace"), 0u);
  EXPECT_STREQ(SharePlatformCatalog.front().key, "link");
  EXPECT_STREQ(SharePlatformCatalog.back().key, "douban");
}

TEST(SiteValues, NavURLAndIcon) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* want;
  } cases[] = {
      {SanitizeNavURL, "  JavaScript:alert(1)", ""}, {SanitizeNavURL, "DATA:text/html,x", ""},
      {SanitizeNavURL, "java\tscript:alert(1)", ""}, {SanitizeNavURL, "vbscript:x", ""},
      {SanitizeNavURL, "/docs", "/docs"},            {SanitizeNavURL, " https://x.example/A ", "https://x.example/A"},
      {NormalizeNavIcon, "bx-home", "bx bx-home"},   {NormalizeNavIcon, "home", "bx home"},
      {NormalizeNavIcon, "fa   fa-home", "fa fa-home"}, {NormalizeNavIcon, "bxs bxs-star", "bxs bxs-star"},
      {NormalizeNavIcon, "bxl-github", "bx bxl-github"}, {NormalizeNavIcon, "  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
  // A long URL is cut to 500 characters rather than refused.
  EXPECT_EQ(SanitizeNavURL(std::string(600, 'a')).size(), 500u);
}

// Links with no text, or with a URL that SanitizeNavURL empties, are dropped, which leaves four of
// six. They are ordered by the sort number: 1, 2, 2, 5.
TEST(SiteValues, TopNavLinks) {
  std::vector<TopNavLink> in = {
      {"first", "/a", "", 2, true, "_blank"}, {"second", "/b", "", 2, false, "_top"},
      {"third", "/c", "home", 1, true, ""},   {"no url", "javascript:x", "", 0, true, ""},
      {"", "/d", "", 0, true, ""},            {std::string(100, 'x'), "/e", "", 5, true, ""},
  };
  auto all = SanitizeTopNavLinks(in, false);
  ASSERT_EQ(all.size(), 4u);
  // The sort number 1 puts it first although it was third in the input.
  EXPECT_EQ(all[0].text, "third");
  EXPECT_EQ(all[0].icon, "bx home");
  EXPECT_EQ(all[1].text, "second");
  // A target other than "_blank", here "_top", becomes "_self".
  EXPECT_EQ(all[1].target, "_self");
  EXPECT_EQ(all[2].text, "first");
  EXPECT_EQ(all[2].target, "_blank");
  // Over-long text is cut from 100 to 80 characters, and the link stays.
  EXPECT_EQ(all[3].text.size(), 80u);
  // The flag also removes links that are not visible, so "second" goes and "first" moves up to
  // index 1.
  auto visible = SanitizeTopNavLinks(in, true);
  ASSERT_EQ(visible.size(), 3u);
  EXPECT_EQ(visible[1].text, "first");
}

// Hours run from 0 to 23 and minutes from 0 to 59, with single digits, spaces and a plus sign
// accepted. A failed parse returns 0 and 0 with ok false, so ok has to be read to tell it from
// midnight.
TEST(SiteValues, ReindexTime) {
  struct Case {
    const char* in;
    bool ok;
    int h, m;
    const char* normalized;
  } cases[] = {
      {"3:5", true, 3, 5, "03:05"},      {"23:59", true, 23, 59, "23:59"}, {"+7:05", true, 7, 5, "07:05"},
      {" 7 : 5 ", true, 7, 5, "07:05"},  {"24:00", false, 0, 0, "03:00"},  {"12:60", false, 0, 0, "03:00"},
      {"12", false, 0, 0, "03:00"},      {"1:2:3", false, 0, 0, "03:00"},  {"-1:00", false, 0, 0, "03:00"},
      {"abc", false, 0, 0, "03:00"},
  };
  for (const auto& c : cases) {
    ScheduleTime t = ParseReindexScheduleTime(c.in);
    EXPECT_EQ(t.ok, c.ok) << c.in;
    EXPECT_EQ(t.hour, c.h) << c.in;
    EXPECT_EQ(t.minute, c.m) << c.in;
    ReindexScheduleConfig s{true, c.in};
    NormalizeReindexSchedule(s);
    // Normalising writes the parsed time with two digits each, "3:5" as "03:05", and replaces an
    // unusable one with "03:00" without switching the schedule off.
    EXPECT_EQ(s.time, c.normalized) << c.in;
    EXPECT_TRUE(s.enabled);
  }
}

}  // namespace
}  // namespace lm
