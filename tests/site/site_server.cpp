/*
 * Builds an installed site in a temporary directory and runs the real program on it, with SQLite
 * or MariaDB behind it. The calls must come in order: SetUp copies the files and picks the port,
 * Index writes the config, creates the schema and indexes the documents, and StartServer launches
 * a separate process on the result. The test keeps its own database handle beside the server's, so
 * it can insert or read rows directly.
 */
#include "site_server.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "index/indexer.h"
#include "store/schema.h"
#include "support/site.h"

namespace lm::test {

void SiteServerTest::SetUp() {
  ResetProcessState();
  if (mysql()) {
    my = TestMySQL();
    if (!my) GTEST_SKIP() << "no test MariaDB server (run scripts/test.sh)";
    mysql_db = UniqueMySQLName("lms_");
  }
  CopySuppliedFiles(dir.path());
  cd = std::make_unique<ScopedChdir>(dir.path());
  port = FreePort();
}

// The server stops first, so that nothing uses the database when it is dropped, and the drop needs
// the handle that is closed after it. The handle is null when the test was skipped or never called
// Index. The working directory is restored before the temporary one is removed.
void SiteServerTest::TearDown() {
  server.reset();
  ResetProcessState();
  if (db && mysql()) (void)db->Exec("DROP DATABASE IF EXISTS `" + mysql_db + "`");
  if (db) db->Close();
  db.reset();
  cd.reset();
}

void SiteServerTest::Index(const std::string& extra_config) {
  Json cfg = {{"server", {{"host", "127.0.0.1"}, {"port", port}}},
              {"app", {{"name", "Acme Changelogs"}, {"description", "Release notes of Acme"}}},
              {"language", {{"default", "en"}}},
              {"document", {{"root", "docbase_en"}}}};
  if (mysql()) {
    cfg["database"] = {{"type", "mysql"},
                       {"mysql",
                        {{"host", my->host}, {"port", my->port}, {"user", my->user}, {"password", my->password},
                         {"database", mysql_db}}}};
  }
  auto extra = json::Parse(extra_config);
  ASSERT_TRUE(extra.ok());
  // A member replaces the fixture's whole block and is not merged into it: {"language":
  // {"allow_switch": true}} drops the default of "en".
  for (auto it = extra.value.begin(); it != extra.value.end(); ++it) cfg[it.key()] = it.value();
  dir.Write("config.json", json::Indent(cfg, 4));
  auto loaded = LoadConfig("config.json");
  ASSERT_TRUE(loaded.ok()) << loaded.err.message();
  if (mysql()) {
    const auto& m = loaded.value->database.mysql;
    // The database must exist before InitDB connects to it by name.
    auto made = EnsureMySQLDatabaseExists(m.host, m.port, m.user, m.password, m.database, "", "", 1, 1);
    ASSERT_TRUE(made.ok()) << made.err.message();
  }
  auto opened = InitDB(*loaded.value);
  ASSERT_TRUE(opened.ok()) << opened.err.message();
  db = opened.value;
  ASSERT_FALSE(ApplyInstallSchema(db, mysql() ? "mysql" : "sqlite3"));
  ASSERT_FALSE(EnsureSchema(db));
  auto stats = RebuildAll();
  ASSERT_TRUE(stats.ok()) << stats.err.message();
  ASSERT_EQ(stats.value.Errors, 0) << stats.value.Message;
  dir.Write("cache/install.lock", "installed\n");
}

bool SiteServerTest::StartServer() {
  server = std::make_unique<ServerProcess>(dir.path());
  if (!server->Start()) return false;
  bool ok = server->WaitListening(port);
  EXPECT_TRUE(ok) << server->Stderr();
  return ok;
}

void SiteServerTest::Exec(const std::string& sql, const Args& args) const {
  ASSERT_TRUE(db);
  Error err = db->Exec(sql, args);
  ASSERT_FALSE(err) << sql << ": " << err.message();
}

HttpReply SiteServerTest::Get(const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& headers) const {
  return test::Get(port, path, headers);
}

Json ModelFromPage(const std::string& body) {
  const std::string open = "<script type=\"application/json\">";
  // The search for the end tag runs from the back, so a closing tag inside a JSON string does not
  // cut the model short.
  size_t a = body.find(open), b = body.rfind("</script>");
  if (a == std::string::npos || b == std::string::npos || b < a) {
    ADD_FAILURE() << "no page model in: " << body.substr(0, 400);
    return Json::object();
  }
  auto j = json::Parse(body.substr(a + open.size(), b - a - open.size()));
  EXPECT_TRUE(j.ok()) << j.err.message();
  return j.value;
}

void WriteProbeTheme(const TempDir& dir) {
  const std::string base = "template/themes/probe/";
  for (const char* f : {"home.html", "project.html", "entry.html", "404.html", "search.html", "stats.html"})
    dir.Write(base + f, "<script type=\"application/json\">{{json .}}</script>");
  dir.Write(base + "frontend_theme_boot.html", "");
  dir.Write(base + "frontend_seo_head.html", "");
  dir.Write(base + "theme.json", R"({"id": "probe", "name": "Probe"})");
}

}  // namespace lm::test
