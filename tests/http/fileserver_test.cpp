// Files over the real server: types, ranges, conditional requests, HEAD.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/timeutil.h"
#include "support/testenv.h"

namespace lm {
namespace {

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("static/js/app.js", "0123456789");
    dir_.Write("static/img/noext.png", "\x89PNG\r\n\x1a\n....");
    cd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    server_ = std::make_unique<test::InProcessServer>();
  }
  void TearDown() override {
    server_.reset();
    cd_.reset();
  }
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cd_;
  std::unique_ptr<test::InProcessServer> server_;
};

TEST_F(StaticFiles, RangesAndConditionals) {
  int port = server_->port();
  auto full = test::Get(port, "/static/js/app.js");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.Header("Content-Type"), "text/javascript; charset=utf-8");
  std::string lm = full.Header("Last-Modified");
  ASSERT_FALSE(lm.empty());

  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=20-30", 416, nullptr, "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto r = test::Get(port, "/static/js/app.js", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
    EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.range;
  }

  auto not_modified = test::Get(port, "/static/js/app.js", {{"If-Modified-Since", lm}});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  auto stale = test::Get(port, "/static/js/app.js", {{"If-Modified-Since", timeutil::FormatHTTPDate(1000)}});
  EXPECT_EQ(stale.status, 200);

  test::HttpCall head;
  head.method = "HEAD";
  head.path = "/static/js/app.js";
  auto h = test::Http(port, head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.Header("Content-Length"), "10");

  EXPECT_EQ(test::Get(port, "/static/js/missing.js").status, 404);
}

}  // namespace
}  // namespace lm
