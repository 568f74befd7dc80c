/*
 * Builds a site directory with config, database and index inside the test process, then lets a
 * server process run in it. Install has to succeed before Start or Count is used, as it writes the
 * config and opens the test's handle. The config and language stores belong to the whole process,
 * so they are reset before loading and again at the end. Teardown stops the server and closes the
 * handle before the MySQL database is dropped.
 */
#include "support/installed_site.h"

#include "core/config.h"
#include "core/i18n.h"
#include "core/schema.h"
#include "index/indexer.h"

namespace lm::test {

std::string SiteDBName(const testing::TestParamInfo<SiteDB>& info) {
  return info.param == SiteDB::kMySQL ? "MySQL" : "SQLite";
}

InstalledSite::InstalledSite(SiteDB backend) : backend_(backend) {
  if (backend_ == SiteDB::kMySQL) {
    my_ = TestMySQL();
    if (my_) mysql_db_ = UniqueMySQLName();
  }
  port_ = FreePort();
}

InstalledSite::~InstalledSite() {
  Stop();
  if (db_) db_->Close();
  db_.reset();
  if (my_ && !mysql_db_.empty()) DropMySQLDatabase(*my_, mysql_db_);
  ResetConfigStoreForTest();
  ResetI18nForTest();
  cd_.reset();
}

void InstalledSite::Doc(const std::string& rel, const std::string& content) const {
  dir_.Write("docbase_en/" + rel, content);
}

std::string InstalledSite::Install() {
  // Without a test server my_ is empty, and the MySQL branches below read through it.
  if (!available()) return "no test MariaDB server";
  CopySuppliedFiles(dir_.path());
  cd_ = std::make_unique<ScopedChdir>(dir_.path());
  std::string database;
  if (mysql()) {
    database = R"({"type": "mysql", "prefix": "lm_", "mysql": {"host": ")" + my_->host + R"(", "port": ")" +
               my_->port + R"(", "user": ")" + my_->user + R"(", "password": ")" + my_->password +
               R"(", "database": ")" + mysql_db_ + R"("}})";
  } else {
    database = R"({"type": "sqlite3", "prefix": "lm_", "sqlite3": {"database": "data/site.db"}})";
  }
  // The text is left without its closing brace so that the test's own members can be added at the
  // top level.
  std::string config = R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port_) +
                       R"(}, "database": )" + database +
                       R"(, "document": {"root": "docbase_en"}, "language": {"default": "en", "path": "./language"},)"
                       R"( "token": {"secret": "installed-site-test-secret"})";
  if (!config_members_.empty()) config += ", " + config_members_;
  config += "}";
  dir_.Write("config.json", config);
  dir_.Write("cache/install.lock", "installed\n");
  // Makes the document root exist even when the test added no document.
  dir_.Write("docbase_en/.keep", "");

  ResetConfigStoreForTest();
  ResetI18nForTest();
  auto cfg = LoadConfig("config.json");
  if (!cfg.ok()) return "load config: " + cfg.err.message();
  InitI18n("./language", "en");
  auto live = InitDB(*cfg.value);
  if (!live.ok()) return "init db: " + live.err.message();
  if (Error err = ApplyInstallSchema(live.value, mysql() ? "mysql" : "sqlite3")) return "schema: " + err.message();
  (void)EnsureSchema(live.value);
  // RebuildAll is passed no handle or config, so both must be set up by the calls above.
  auto indexed = RebuildAll();
  if (!indexed.ok()) return "index: " + indexed.err.message();
  (void)CloseDB();
  live.value->Close();

  Result<DatabasePtr> h;
  if (mysql())
    h = OpenMySQLEndpoint("lm_", my_->host, my_->port, my_->user, my_->password, mysql_db_, "", "", 2, 2);
  else
    h = OpenSQLiteAt("lm_", "data/site.db");
  if (!h.ok()) return "reopen: " + h.err.message();
  // Set only after every checked step has succeeded; when Install returns an error, db_ stays
  // empty and Count must not be called.
  db_ = h.value;
  return "";
}

bool InstalledSite::Start() {
  proc_ = std::make_unique<ServerProcess>(dir_.path());
  // proc_ is kept when the wait fails, so Stderr can still show why.
  return proc_->Start() && proc_->WaitListening(port_);
}

void InstalledSite::Stop() {
  if (proc_) proc_->Kill();
}

std::string InstalledSite::Stderr() const { return proc_ ? proc_->Stderr() : ""; }

int64_t InstalledSite::Count(const std::string& sql, const Args& args) const {
  auto v = db_->GetOnePrepared(sql, args);
  EXPECT_TRUE(v.ok()) << sql << ": " << v.err.message();
  // -1 means the query failed or gave no value. A failed query also fails the test, while a
  // missing value does not, so EntryID gives -1 for an unknown path.
  return v.ok() && v.value ? ToInt64(*v.value) : -1;
}

int64_t InstalledSite::EntryID(const std::string& url_path) const {
  return Count("SELECT id FROM lm_entries WHERE url_path = ?", {url_path});
}

}  // namespace lm::test
