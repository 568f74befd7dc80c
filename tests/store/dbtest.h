// Database tests run every case on SQLite and on the test MariaDB server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "store/db.h"
#include "support/backend.h"
#include "support/testenv.h"

namespace lm::test {

// A fresh, empty database per test: a SQLite file in a temporary working
// directory (with the supplied files copied), or a MySQL database of its own
// that is dropped at the end. The working directory is the temporary one.
class DBTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool mysql() const { return GetParam() == Backend::kMySQL; }
  // Another handle on the same database.
  DatabasePtr OpenAgain(const std::string& prefix = "lm_");
  // The dialect name of the install SQL and of InitDB's database type.
  std::string type() const { return mysql() ? "mysql" : "sqlite3"; }
  // A configuration whose database block names this test's database.
  Config TestConfig(const std::string& prefix = "lm_") const;
  // Makes this database the live one (InitDB) and `db` its handle; the
  // live handle is closed at the end.
  void MakeLive(const std::string& prefix = "lm_");
  // The install SQL and schema upkeep on `db`.
  void InstallSchema();

  TempDir dir;
  std::unique_ptr<ScopedChdir> cd;
  DatabasePtr db;
  std::string sqlite_path;  // absolute
  std::string mysql_db;     // the database name
  std::optional<MySQLEndpoint> my;
};

#define LM_DB_SUITE(name) LM_BOTH_BACKENDS(name)

}  // namespace lm::test
