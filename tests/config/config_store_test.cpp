// config.json: loading over the defaults, the bytes a save writes, the
// live record and its publication.
#include <gtest/gtest.h>

#include "config_fixture.h"
#include "config/config.h"
#include "config/site_settings.h"
#include "core/path.h"
#include "http/clientip.h"

namespace lm {
namespace {

using test::StoreTest;

// Writes config.json files, loads them and compares the live record with what is left on disk.
// Loads, SaveConfig and UpdateConfig share one live record, so a test that imitates a restart
// resets the store between loads. A load that finds an ipgeo path missing rewrites the file, and
// several tests use that to see the saved form. An Error is true when it holds a failure, so
// ASSERT_FALSE around a save means success. The text below is compared byte for byte, including
// indent, member order and the lack of a final newline.
constexpr const char* kSeedFor8080 = R"({
    "server": {
        "host": "0.0.0.0",
        "port": 8080,
        "max_request_size": 67108864,
        "trusted_proxies": [
            "127.0.0.1/8",
            "::1/128"
        ]
    },
    "database": {
        "type": "sqlite3",
        "prefix": "lm_",
        "sqlite3": {
            "database": "./data/lumeret.db",
            "max_open_conns": 1,
            "max_idle_conns": 1
        },
        "mysql": {
            "host": "127.0.0.1",
            "port": "3306",
            "user": "",
            "password": "",
            "database": "lumeret",
            "charset": "utf8mb4",
            "collation": "utf8mb4_unicode_ci",
            "max_open_conns": 10,
            "max_idle_conns": 5
        }
    },
    "token": {
        "secret": "unset_token_value",
        "expire": 86400
    },
    "admin": {
        "username": "admin"
    },
    "document": {
        "root": "docbase_en"
    },
    "ipgeo": {
        "v4_xdb_path": "data/ip2region/ip2region_v4.xdb",
        "v6_xdb_path": "data/ip2region/ip2region_v6.xdb"
    }
})";

// The input lacks the ipgeo paths, which triggers the rewrite. The file is loosened to 0644 first,
// so the 0600 seen afterwards must come from that rewrite.
TEST_F(StoreTest, PartialFileLoadsOverDefaultsAndIsRewrittenWhole) {
  Write("config.json", R"({"server": {"port": 8080}})");
  ::chmod(dir_.Sub("config.json").c_str(), 0644);
  test::LogCapture log;
  ConfigPtr c = MustLoad();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->server.port, 8080);
  EXPECT_EQ(c->server.host, "0.0.0.0");
  EXPECT_EQ(c->database.ActiveDatabaseType(), "sqlite3");
  // Present in the record but absent from kSeedFor8080: a default can be live without being
  // written out.
  EXPECT_EQ(c->language.default_, "en");
  EXPECT_EQ(GetConfig(), c);
  EXPECT_EQ(Read("config.json"), kSeedFor8080);
  EXPECT_EQ(Mode("config.json"), 0600u);
  EXPECT_TRUE(log.Contains("info: [ipgeo] config.json 已补全默认 v4/v6 路径"));
}

TEST_F(StoreTest, SecondLoadLeavesEveryFileByteIdentical) {
  Write("config.json", R"({"server": {"port": 8080}, "document": {"root": "docs"}})");
  MustLoad();
  std::string cfg = Read("config.json"), site = Read("cache/site_settings.json");
  // Drops the live record so the second load starts from disk alone. The log capture opens after
  // this, so the message of the first load, which did fill in the paths, cannot reach it.
  ResetConfigStoreForTest();
  test::LogCapture log;
  MustLoad();
  EXPECT_EQ(Read("config.json"), cfg);
  EXPECT_EQ(Read("cache/site_settings.json"), site);
  EXPECT_FALSE(log.Contains("[ipgeo]"));
}

TEST_F(StoreTest, MembersMatchIgnoringCaseAndUnknownKeysAreIgnored) {
  // The three leading bytes are the UTF-8 byte order mark, which the loader has to skip before
  // parsing.
  Write("config.json", "\xEF\xBB\xBF" R"({"SERVER": {"Port": 9000, "whatever": 1}, "extra": true,
      "Database": {"Prefix": "site_"}})");
  ConfigPtr c = MustLoad();
  EXPECT_EQ(c->server.port, 9000);
  EXPECT_EQ(c->database.prefix, "site_");
}

// With type mysql, the flat host, user, password and database go to the mysql block. The missing
// ipgeo paths cause a rewrite, so the move can be checked on disk too.
TEST_F(StoreTest, LegacyFlatDatabaseMembersMoveIntoTheMySQLBlock) {
  Write("config.json", R"({"database": {"type": "mysql", "host": "db.internal", "user": "u", "password": "p",
      "database": "site"}})");
  ConfigPtr c = MustLoad();
  EXPECT_EQ(c->database.mysql.host, "db.internal");
  EXPECT_EQ(c->database.mysql.user, "u");
  EXPECT_EQ(c->database.mysql.password, "p");
  EXPECT_EQ(c->database.mysql.database, "site");
  auto disk = json::Parse(Read("config.json"));
  ASSERT_TRUE(disk.ok());
  // The flat members are gone from the file, so a later load has nothing left to move.
  EXPECT_EQ(test::Keys(disk.value["database"]), (std::vector<std::string>{"type", "prefix", "sqlite3", "mysql"}));
}

// Both ipgeo paths are set, so the compact text stays as it is even though the server, database
// and other blocks are missing.
TEST_F(StoreTest, CompleteFileIsNotRewrittenByALoad) {
  std::string text = R"({"ipgeo": {"v4_xdb_path": "a.xdb", "v6_xdb_path": "b.xdb"}})";
  Write("config.json", text);
  MustLoad();
  EXPECT_EQ(Read("config.json"), text);
}

TEST_F(StoreTest, OAuth2BlockSurvivesASave) {
  Write("config.json", R"({"oauth2": {"enabled": true, "client_id": "id", "client_secret": "sec",
      "admin_allow_map": {"b@x.example": "bob", "a@x.example": "al"}, "scopes": ""}})");
  ConfigPtr c = MustLoad();
  ASSERT_TRUE(c->oauth2);
  auto disk = json::Parse(Read("config.json"));
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(test::Keys(disk.value),
            (std::vector<std::string>{"server", "database", "token", "admin", "document", "ipgeo", "oauth2"}));
  const Json& o = disk.value["oauth2"];
  // URLs that were not given are written anyway, while the empty scopes value is left out.
  EXPECT_EQ(test::Keys(o), (std::vector<std::string>{"enabled", "client_id", "client_secret", "authorize_url",
                                                     "token_url", "userinfo_url", "redirect_uri", "admin_allow_map"}));
  // The input lists b before a; the saved map comes out in key order, so its output does not
  // depend on how the file was typed.
  EXPECT_EQ(test::Keys(o["admin_allow_map"]), (std::vector<std::string>{"a@x.example", "b@x.example"}));
  // Changes an unrelated block, to show that a save made from the live record carries the oauth2
  // block along unchanged.
  ASSERT_FALSE(UpdateConfig([](Config& cfg) {
    cfg.server.port = 7000;
    return Error();
  }));
  auto again = json::Parse(Read("config.json"));
  EXPECT_EQ(again.value["oauth2"], o);
  EXPECT_EQ(again.value["server"]["port"], 7000);
}

// Covers the three stages a load can fail in: reading, parsing and validation. In each case no
// record becomes live and the file keeps its content, so a broken configuration can still be
// corrected by hand.
TEST_F(StoreTest, LoadFailuresPublishNothing) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* prefix;
  } cases[] = {
      {"missing", nullptr, "read config: "},
      {"invalid json", "{", "parse config: "},
      {"wrong type", R"({"server": {"port": "80"}})", "parse config: "},
      {"bad prefix", R"({"database": {"prefix": "lm-"}})", "invalid config: invalid table prefix \"lm-\""},
      {"bad proxy", R"({"server": {"trusted_proxies": ["nope"]}})", "invalid config: invalid server.trusted_proxies"},
  };
  // The reset and the unlink keep one case from seeing the record or the file of the case before
  // it.
  for (const auto& c : cases) {
    ResetConfigStoreForTest();
    ::unlink(dir_.Sub("config.json").c_str());
    if (c.content) Write("config.json", c.content);
    auto r = LoadConfig("config.json");
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind with position 0 can match at the start only, so this is a starts-with test.
    EXPECT_EQ(r.err.message().rfind(c.prefix, 0), 0u) << c.name << ": " << r.err.message();
    EXPECT_EQ(GetConfig(), nullptr) << c.name;
    if (c.content) {
      EXPECT_EQ(Read("config.json"), c.content) << c.name;
    }
  }
}

TEST_F(StoreTest, SaveWritesOwnerOnlyAndRefusesABadPrefix) {
  Write("config.json", "{}");
  ::chmod(dir_.Sub("config.json").c_str(), 0664);
  // This load already rewrites the file as 0600, because "{}" has no ipgeo paths. The mode is
  // loosened again after it so that the later check measures SaveConfig itself.
  ConfigPtr c = MustLoad();
  ::chmod(dir_.Sub("config.json").c_str(), 0644);
  // Edits a copy; the new secret reaches the live record through SaveConfig.
  Config copy = *c;
  copy.token.secret = "s3cret";
  ASSERT_FALSE(SaveConfig(copy));
  EXPECT_EQ(Mode("config.json"), 0600u);
  EXPECT_EQ(GetConfig()->token.secret, "s3cret");

  copy.database.prefix = "x;y";
  Error err = SaveConfig(copy);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("invalid table prefix"), std::string::npos);
  // The refused save did not publish its record: the live prefix is still the default, not "x;y".
  EXPECT_EQ(GetConfig()->database.prefix, "lm_");
}

TEST_F(StoreTest, EmptyPathMeansConfigJSONInTheWorkingDirectory) {
  Write("config.json", "{}");
  MustLoad("");
  EXPECT_EQ(ConfigFilePath(), "config.json");
  // The surrounding spaces are trimmed before the join with the working directory. An empty name
  // stays empty instead of turning into the directory itself.
  EXPECT_EQ(ResolveUnderConfigDir(" cache/compliance_settings.json "),
            path::Join(path::WorkingDir(), "cache/compliance_settings.json"));
  EXPECT_EQ(ResolveUnderConfigDir(""), "");
}

TEST_F(StoreTest, PublicationAppliesTrustedProxies) {
  Write("config.json", R"({"server": {"trusted_proxies": ["10.1.0.0/16"]}})");
  MustLoad();
  EXPECT_TRUE(IsTrustedProxyAddr("10.1.2.3"));
  EXPECT_FALSE(IsTrustedProxyAddr("127.0.0.1"));
  ASSERT_FALSE(UpdateConfig([](Config& c) {
    c.server.trusted_proxies = DefaultTrustedProxies();
    return Error();
  }));
  EXPECT_TRUE(IsTrustedProxyAddr("127.0.0.1"));
  EXPECT_FALSE(IsTrustedProxyAddr("10.1.2.3"));
}

TEST_F(StoreTest, UpdateConfigNeedsALiveRecordAndStopsOnTheChangeError) {
  // Nothing has been loaded yet, so there is no record for the change to start from.
  EXPECT_EQ(UpdateConfig([](Config&) { return Error(); }).message(), "config not loaded");
  Write("config.json", "{}");
  MustLoad();
  std::string before = Read("config.json");
  Error err = UpdateConfig([](Config& c) {
    // Set before the error is returned, to show that the half-made change is dropped: the live
    // port stays at 7799 and the file is untouched.
    c.server.port = 1;
    return Error("refused");
  });
  EXPECT_EQ(err.message(), "refused");
  EXPECT_EQ(GetConfig()->server.port, 7799);
  EXPECT_EQ(Read("config.json"), before);
}

TEST_F(StoreTest, PersistIPGeoDefaultsRewritesOnlyAnIncompleteFile) {
  Write("config.json", R"({"ipgeo": {"v4_xdb_path": "a.xdb", "v6_xdb_path": "b.xdb"}})");
  MustLoad();
  std::string before = Read("config.json");
  PersistIPGeoDefaultsIfNeeded();
  EXPECT_EQ(Read("config.json"), before);
  // The live record still holds a.xdb and b.xdb, so the rewrite below shows that the decision
  // rests on the file and not on memory.
  Write("config.json", "{}");  // edited by hand behind the store's back
  EXPECT_FALSE(diskIPGeoPathsComplete(""));
  test::LogCapture log;
  PersistIPGeoDefaultsIfNeeded();
  EXPECT_TRUE(diskIPGeoPathsComplete(""));
  EXPECT_TRUE(log.Contains("info: [ipgeo] config.json 已补全默认 v4/v6 路径"));
}

}  // namespace
}  // namespace lm

namespace lm::test {
namespace {

// The per-address limits: defaults, values of 0 or below, and ceilings.
TEST_F(StoreTest, ClientLimitsTakeDefaultsAndCeilings) {
  ClientLimitsConfig none = GetClientLimits();  // no live record
  EXPECT_EQ(none.window_seconds, 600);
  EXPECT_EQ(none.reactions, 30);
  EXPECT_EQ(none.page_views, 120);
  EXPECT_EQ(none.comments, 5);
  EXPECT_EQ(none.captchas, 40);
  EXPECT_EQ(none.thumbnails, 120);
  // One value for each rule: 999999 and 5000000 exceed their ceilings and become 86400 and 1000,
  // -1 gives the default 30, the absent captchas gives 40, and 2 and 7 pass unchanged.
  Write("config.json", R"({"client_limits": {"window_seconds": 999999, "reactions": -1, "page_views": 5000000,
                           "comments": 2, "thumbnails": 7}})");
  ASSERT_TRUE(LoadConfig("config.json").ok());
  ClientLimitsConfig l = GetClientLimits();
  EXPECT_EQ(l.window_seconds, 86400);
  EXPECT_EQ(l.reactions, 30);
  EXPECT_EQ(l.page_views, 1000);
  EXPECT_EQ(l.comments, 2);
  EXPECT_EQ(l.captchas, 40);
  EXPECT_EQ(l.thumbnails, 7);
  // Saved back as given, and left out of a file that never had it.
  ASSERT_FALSE(SaveConfig(*GetConfig()));
  // The ceiling applies to what GetClientLimits returns, not to the record, so a save keeps the
  // 5000000 from the file.
  EXPECT_NE(Read("config.json").find("\"page_views\": 5000000"), std::string::npos) << Read("config.json");
  Write("config.json", "{}");
  ASSERT_TRUE(LoadConfig("config.json").ok());
  ASSERT_FALSE(SaveConfig(*GetConfig()));
  // The accessor's defaults are not written out as a new block.
  EXPECT_EQ(Read("config.json").find("client_limits"), std::string::npos);
}

}  // namespace
}  // namespace lm::test
