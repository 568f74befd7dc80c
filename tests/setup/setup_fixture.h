// A fresh working directory with the supplied files, the process-wide
// stores reset around each test, and the self-restart replaced so an
// install inside the test process does not end it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/i18n.h"
#include "http/message.h"
#include "setup/install.h"
#include "store/db.h"
#include "support/testenv.h"

namespace lm::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Lets tests run a request handler directly, without a server, in a folder and process state of
// their own. Call builds the request, adds the headers and returns the response the handler filled
// in. SetupDirTest enters the temporary folder before it copies files and resets the stores, and
// teardown closes the database before it leaves that folder.
inline http::Response Call(void (*handler)(http::Response&, const http::Request&), const std::string& method,
                           const std::string& target, const std::string& body = "", const Headers& headers = {}) {
  http::Request r = http::Request::Make(method, target, body);
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  http::Response w;
  handler(w, r);
  return w;
}

inline Headers JSONType() { return {{"Content-Type", "application/json"}}; }
inline Headers FormType() { return {{"Content-Type", "application/x-www-form-urlencoded"}}; }

class SetupDirTest : public testing::Test {
 protected:
  void SetUp() override {
    cd_ = std::make_unique<ScopedChdir>(dir.path());
    // A derived fixture that clears this flag before SetUp runs starts in an empty folder.
    if (copy_supplied_) CopySuppliedFiles(dir.path());
    ResetStores();
    restarts = 0;
    SetInstallRestartHookForTest(&CountRestart);
  }
  void TearDown() override {
    (void)CloseDB();
    ResetStores();
    SetInstallRestartHookForTest(nullptr);
    cd_.reset();
  }
  static void ResetStores() {
    ResetConfigStoreForTest();
    ResetI18nForTest();
    ResetInstallBundlesForTest();
  }
  static bool CountRestart() {
    ++restarts;
    return true;
  }

  // Static because the restart hook is a plain function pointer with no object to count in; SetUp
  // zeroes it for each test.
  inline static int restarts = 0;
  bool copy_supplied_ = true;
  TempDir dir;

 private:
  // Declared after dir, so it is destroyed first even if TearDown did not reset it.
  std::unique_ptr<ScopedChdir> cd_;
};

}  // namespace lm::test
