// An installed working directory served by the real program: config.json
// on a free port, the install marker, the supplied folders, a database with
// the installed schema (SQLite file or a database of its own on the test
// MariaDB server) and the document tree indexed. The test keeps a handle
// of its own on the same database to look at rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/db.h"
#include "support/testenv.h"

namespace lm::test {

enum class SiteDB { kSQLite, kMySQL };
std::string SiteDBName(const testing::TestParamInfo<SiteDB>& info);

class InstalledSite {
 public:
  explicit InstalledSite(SiteDB backend = SiteDB::kSQLite);
  ~InstalledSite();

  // False for MySQL when no test server runs (the caller skips).
  bool available() const { return backend_ == SiteDB::kSQLite || my_.has_value(); }
  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }
  bool mysql() const { return backend_ == SiteDB::kMySQL; }

  // Members added to config.json's top level, a JSON text such as
  // R"("engage": {"comment_policy": "auto"})"; set before Install.
  void SetConfigMembers(const std::string& members) { config_members_ = members; }
  // A file below the document root ("docbase_en").
  void Doc(const std::string& rel, const std::string& content) const;
  // Writes the files, creates the schema and indexes the tree (in this
  // process, whose working directory becomes the site's); "" or the error.
  std::string Install();

  // Starts the program (the environment is inherited) and waits for it.
  bool Start();
  void Stop();
  std::string Stderr() const;

  // The test's own handle on the site database.
  DatabasePtr db() const { return db_; }
  int64_t Count(const std::string& sql, const Args& args = {}) const;
  int64_t EntryID(const std::string& url_path) const;

 private:
  SiteDB backend_;
  TempDir dir_;
  std::unique_ptr<ScopedChdir> cd_;
  std::optional<MySQLEndpoint> my_;
  std::string mysql_db_;
  std::string config_members_;
  int port_ = 0;
  DatabasePtr db_;
  std::unique_ptr<ServerProcess> proc_;
};

}  // namespace lm::test
