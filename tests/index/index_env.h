// The indexer's tests: a working directory with config.json, language
// packs and a document root, a live database (SQLite or the test MariaDB
// server) with the installed schema.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "store/db.h"
#include "support/backend.h"
#include "support/testenv.h"

namespace lm::test {

class IndexEnv : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool mysql() const { return GetParam() == Backend::kMySQL; }
  // Extra members of config.json's "document" block (a JSON object text).
  virtual std::string DocumentBlock() const { return "{\"root\": \"docbase_en\"}"; }

  // A file below the document root.
  void Doc(const std::string& rel, const std::string& content) const { dir.Write("docbase_en/" + rel, content); }
  std::string DocPath(const std::string& rel) const { return dir.Sub("docbase_en/" + rel); }
  Rows Query(const std::string& sql, const Args& args = {}) const;
  int64_t Count(const std::string& sql, const Args& args = {}) const;

  TempDir dir;
  std::unique_ptr<ScopedChdir> cd;
  DatabasePtr db;
  std::string p = "lm_";
  std::optional<MySQLEndpoint> my;
  std::string mysql_db;
};

#define LM_INDEX_SUITE(name) LM_BOTH_BACKENDS(name)

}  // namespace lm::test
