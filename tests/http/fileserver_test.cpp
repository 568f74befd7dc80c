// Files over the real server: types, ranges, conditional requests, HEAD.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/timeutil.h"
#include "http/gzip.h"
#include "support/testenv.h"

namespace lm {
namespace {

// A style sheet long enough to be worth compressing.
std::string Sheet(const std::string& name) {
  // The rules differ only in their number, so the text repeats itself enough to pack to under a
  // quarter of its size, which a later check counts on. The name is in every rule: the sheet for
  // "a" begins ".a0 {" and the one for "b" begins ".b0 {", so old and new content can be told
  // apart.
  std::string css;
  for (int i = 0; i < 200; ++i) css += "." + name + std::to_string(i) + " { color: #123456; margin: 0 auto; }\n";
  return css;
}

// Gives each test its own temporary directory, files and running server. The server is handed no
// directory, so the working directory has to point at the files before it is made.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten bytes, each the digit of its own offset, so the body of a range reply reads as the
    // offsets it covers.
    dir_.Write("static/js/app.js", "0123456789");
    dir_.Write("static/img/noext.png", "\x89PNG\r\n\x1a\n....");
    dir_.Write("static/css/site.css", Sheet("a"));
    // Equal bytes would pack extremely well, so if this file goes out unpacked it is because of
    // its type and not for lack of gain.
    dir_.Write("static/img/big.png", std::string(4096, 'p'));
    cd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    server_ = std::make_unique<test::InProcessServer>();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the server goes while its files are still in place,
    // then the working directory, and dir_ last, when the fixture itself is destroyed.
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
  // The server's own date is sent back further down, so the test needs no knowledge of the file's
  // time. Without a date that conditional request would prove nothing, hence the ASSERT.
  std::string lm = full.Header("Last-Modified");
  ASSERT_FALSE(lm.empty());

  // A null body means the body is not compared. For the 10-byte file, "-3" starts at 10 - 3 = 7,
  // an end of 100 is cut to the last offset, 9, and a start of 20 lies past the end, so 416
  // reports just the length. Two ranges in one header are answered with the whole file and no
  // Content-Range.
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
  // 1000 is a moment early in 1970, long before the file was written, so the file counts as
  // changed and is sent whole.
  auto stale = test::Get(port, "/static/js/app.js", {{"If-Modified-Since", timeutil::FormatHTTPDate(1000)}});
  EXPECT_EQ(stale.status, 200);

  // HEAD has to announce the length a GET would deliver, 10, while sending no body.
  test::HttpCall head;
  head.method = "HEAD";
  head.path = "/static/js/app.js";
  auto h = test::Http(port, head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.Header("Content-Length"), "10");

  EXPECT_EQ(test::Get(port, "/static/js/missing.js").status, 404);
}

TEST_F(StaticFiles, TextFilesGoOutCompressedWhenAsked) {
  int port = server_->port();
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip, br"}};
  // A failed unpack is recorded here without ending the test, and the text returned then normally
  // fails the caller's comparison as well.
  auto inflate = [](const test::HttpReply& r) {
    std::string out;
    EXPECT_TRUE(http::Gunzip(r.body, &out));
    return out;
  };

  auto plain = test::Get(port, "/static/css/site.css");
  EXPECT_EQ(plain.body, Sheet("a"));
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  // Vary is needed on the unpacked reply too: a shared cache could otherwise hand this copy to
  // clients that asked for gzip, or the other way round.
  EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");

  for (int i = 0; i < 2; ++i) {  // made once, then served from the store
    auto packed = test::Get(port, "/static/css/site.css", gzip);
    EXPECT_EQ(packed.status, 200);
    EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(packed.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(packed.Header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_LT(packed.body.size(), Sheet("a").size() / 4);
    EXPECT_EQ(inflate(packed), Sheet("a"));
  }

  // A new version of the file is compressed again.
  dir_.Write("static/css/site.css", Sheet("b"));
  // Both sheets have the same length, so a packed copy matched by path and size alone would still
  // give the old rules here.
  EXPECT_EQ(inflate(test::Get(port, "/static/css/site.css", gzip)), Sheet("b"));

  // A range is of the stored bytes; pictures are sent as they are.
  auto part = test::Get(port, "/static/css/site.css", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-2"}});
  // Offsets 0 to 2 of the new sheet are ".b0". Had the range been cut from the packed form, the
  // client would get three bytes of gzip data instead.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, ".b0");
  EXPECT_EQ(part.Header("Content-Encoding"), "");
  auto picture = test::Get(port, "/static/img/big.png", gzip);
  EXPECT_EQ(picture.Header("Content-Encoding"), "");
  // A picture has one form for all clients, so caches need not keep copies apart by
  // Accept-Encoding.
  EXPECT_EQ(picture.Header("Vary"), "");
  EXPECT_EQ(picture.body.size(), 4096u);

  test::HttpCall head;
  head.method = "HEAD";
  head.path = "/static/css/site.css";
  head.headers = gzip;
  auto h = test::Http(port, head);
  EXPECT_EQ(h.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(h.body, "");
}

TEST_F(StaticFiles, VersionedLinksAreKeptForAYear) {
  int port = server_->port();
  // A v parameter with a value marks the link as versioned, wherever it stands in the query; an
  // empty one does not count. The lifetime is 365 * 24 * 3600 = 31536000 seconds.
  struct Case {
    const char* path;
    const char* cache_control;
  } cases[] = {
      {"/static/css/site.css?v=1700000000", "public, max-age=31536000, immutable"},
      {"/static/js/app.js?x=1&v=3.61.5", "public, max-age=31536000, immutable"},
      {"/static/css/site.css", ""},
      {"/static/css/site.css?v=", ""},
  };
  for (const auto& c : cases) {
    auto r = test::Get(port, c.path, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Cache-Control"), c.cache_control) << c.path;
  }
  // The date comes from the plain link and is used on the versioned one, since the query does not
  // change which file is meant. The 304 must repeat Cache-Control so the client's kept copy gets
  // the long lifetime again.
  auto lm = test::Get(port, "/static/css/site.css").Header("Last-Modified");
  auto not_modified = test::Get(port, "/static/css/site.css?v=1", {{"If-Modified-Since", lm}});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.Header("Cache-Control"), "public, max-age=31536000, immutable");
}

}  // namespace
}  // namespace lm
