// The real-server fixture (site_server.h) with the document tree of the
// visitor-facing API and page tests: two visible projects and one hidden
// after indexing.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "core/json.h"
#include "site/site_server.h"

namespace lm::test {

class SampleSiteTest : public SiteServerTest {
 protected:
  // Indexes the tree with config.json's extra members and hides "secret".
  void IndexSample(const std::string& extra_config = "{}") {
    Doc("tools/README.md", "---\ntitle: Tools\nsummary: Command-line tools\n---\n# Tools\n\nThe tool box.\n");
    Doc("tools/2024-05-01-v1-0.md",
        "---\ntitle: Tools v1.0 released\nsummary: First stable release\ncategories: release\n---\n"
        "The first stable release of the quantum widget.\n");
    Doc("tools/2024-06-01-v1-1.md",
        "---\ntitle: Tools v1.1\nsummary: Faster start-up\n---\nStart-up is twice as fast; quantum fixes.\n");
    Doc("webapp/README.md", "---\ntitle: Web App\nsummary: The browser client\n---\nThe web client.\n");
    Doc("webapp/2024-05-10-launch.md",
        "---\ntitle: Web App launch\nsummary: Quantum dashboard\n---\nThe dashboard goes live.\n");
    Doc("secret/README.md", "---\ntitle: Secret\nsummary: Not public\n---\nHidden.\n");
    Doc("secret/2024-05-02-internal.md", "---\ntitle: Secret quantum plan\nsummary: Internal\n---\nquantum notes.\n");
    Index(extra_config);
    Exec("UPDATE lm_projects SET visible = 0 WHERE slug = 'secret'");
  }
  // The same, then the program started.
  void Install(const std::string& extra_config = "{}") {
    IndexSample(extra_config);
    ASSERT_TRUE(StartServer());
  }

  int64_t Count(const std::string& sql, const Args& args = {}) const {
    auto v = db->GetOnePrepared(sql, args);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err.message();
    return v.ok() && v.value ? ToInt64(*v.value) : -1;
  }
  int64_t EntryID(const std::string& url_path) const {
    return Count("SELECT id FROM lm_entries WHERE url_path = ?", {url_path});
  }
  std::string Stderr() const { return server ? server->Stderr() : ""; }
};

// The sample site with the captcha fixed to kCaptchaCode (the test build
// reads it from the environment of the program it starts).
class CaptchaSiteTest : public SampleSiteTest {
 protected:
  static constexpr const char* kCaptchaCode = "AC3D";
  void Site(const std::string& extra_config) {
    ::setenv("LUMERET_TEST_CAPTCHA_CODE", kCaptchaCode, 1);
    Install(extra_config);
  }
  void TearDown() override {
    ::unsetenv("LUMERET_TEST_CAPTCHA_CODE");
    SampleSiteTest::TearDown();
  }
};

// The JSON body of a reply (null when it is none).
inline Json JSONOf(const HttpReply& reply) {
  auto v = json::Parse(reply.body);
  return v.ok() ? v.value : Json();
}

}  // namespace lm::test
