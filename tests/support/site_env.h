// A fresh working directory with the supplied files and no live
// configuration, language packs, site pages, compliance texts, template
// set or database.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/compliance_settings.h"
#include "config/config.h"
#include "config/custom_pages.h"
#include "config/i18n.h"
#include "render/templates.h"
#include "store/db.h"
#include "support/testenv.h"

namespace lm::test {

class SiteEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    CopySuppliedFiles(dir_.path());
    cd_ = std::make_unique<ScopedChdir>(dir_.path());
  }
  void TearDown() override {
    ResetAll();
    cd_.reset();
  }
  // Writes config.json (members laid over the defaults) and loads it.
  void LoadConfigJSON(const std::string& json) {
    dir_.Write("config.json", json);
    auto r = LoadConfig("config.json");
    ASSERT_TRUE(r.ok()) << r.err.message();
  }
  void InitLanguages(const std::string& default_lang = "en") { InitI18n("./language", default_lang); }

  TempDir dir_;

 private:
  static void ResetAll() {
    ResetConfigStoreForTest();
    ResetI18nForTest();
    ResetSitePagesForTest();
    ResetComplianceForTest();
    CloseDB();
  }
  std::unique_ptr<ScopedChdir> cd_;
};

}  // namespace lm::test
