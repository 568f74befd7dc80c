// A fresh working directory with no live configuration, for the store's
// file-level tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/json.h"
#include "support/testenv.h"

namespace lm::test {

// Gives each test a reset configuration store and a temporary working directory, so a relative
// path such as config.json means the same file to the store and to the helpers here. A test writes
// its file first and then loads it through MustLoad; TearDown clears the store before the old
// working directory comes back.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigStoreForTest();
    cd_ = std::make_unique<ScopedChdir>(dir_.path());
  }
  void TearDown() override {
    ResetConfigStoreForTest();
    cd_.reset();
  }
  std::string Read(const std::string& rel) const { return dir_.Read(rel); }
  void Write(const std::string& rel, const std::string& text) const { dir_.Write(rel, text); }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return ::stat(dir_.Sub(rel).c_str(), &st) == 0;
  }
  mode_t Mode(const std::string& rel) const {
    struct stat st;
    if (::stat(dir_.Sub(rel).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  ConfigPtr MustLoad(const std::string& path = "config.json") {
    auto r = LoadConfig(path);
    // EXPECT rather than ASSERT, since a function that returns a value cannot use the fatal form;
    // after a failure the caller still gets r.value.
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }

  // Declared before cd_, so it is destroyed after it.
  TempDir dir_;

 private:
  std::unique_ptr<ScopedChdir> cd_;
};

// Member names of an object in file order.
inline std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace lm::test
