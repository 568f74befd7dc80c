// An installed working directory with an indexed document tree, served by
// the real program: config.json on a free port, the supplied folders, the
// base schema, a full index, cache/install.lock. SQLite, or a database of
// its own on the test MariaDB server.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "store/db.h"
#include "support/backend.h"
#include "support/testenv.h"

namespace lm::test {

class SiteServerTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool mysql() const { return GetParam() == Backend::kMySQL; }
  // A file below the document root (before Index).
  void Doc(const std::string& rel, const std::string& content) const { dir.Write("docbase_en/" + rel, content); }
  // Writes config.json (extra top-level members as a JSON object text,
  // merged over the fixture's), indexes the tree in this process and
  // leaves the database open here as the live handle.
  void Index(const std::string& extra_config = "{}");
  // Starts the program; false (with its log in the failure) when it does not listen.
  bool StartServer();
  void Exec(const std::string& sql, const Args& args = {}) const;
  HttpReply Get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

  TempDir dir;
  std::unique_ptr<ScopedChdir> cd;
  std::unique_ptr<ServerProcess> server;
  DatabasePtr db;
  std::string p = "lm_";
  int port = 0;
  std::optional<MySQLEndpoint> my;
  std::string mysql_db;
};

#define LM_SITE_SUITE(name) LM_BOTH_BACKENDS(name)

// The page model a probe theme prints as JSON inside its page.
Json ModelFromPage(const std::string& body);
// A theme "probe" whose pages print their page model.
void WriteProbeTheme(const TempDir& dir);

}  // namespace lm::test
