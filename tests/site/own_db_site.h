// A site served by the real program on a MariaDB server of the test's
// own (support/own_mariadb.h), which the test may stop, kill or freeze
// without touching the server the other tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "site_server.h"
#include "support/own_mariadb.h"

namespace lm::test {

class OwnDatabaseSiteTest : public SiteServerTest {
 protected:
  void SetUp() override {
    SiteServerTest::SetUp();
    if (IsSkipped()) return;
    if (!OwnMariaDB::Available()) GTEST_SKIP() << "MariaDB programs not installed";
    std::string why;
    ASSERT_TRUE(own.Start(&why)) << why;
    my = own.endpoint();
  }
  void TearDown() override {
    own.Thaw();
    SiteServerTest::TearDown();
  }

  OwnMariaDB own;
};

}  // namespace lm::test
