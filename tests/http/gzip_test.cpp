// gzip bodies: whole ones, and kept pieces joined around raw texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/gzip.h"
#include "http/message.h"

namespace lm::http {
namespace {

TEST(Gzip, PiecesJoinedAroundGapsInflateToTheFilledText) {
  std::string big;
  // About 150 KB of text that repeats every 97 lines: large, yet easy to pack.
  for (int i = 0; i < 5000; ++i) big += "<li class=\"row\">entry " + std::to_string(i % 97) + "</li>\n";
  // There is one segment more than there are gaps, since each gap sits between two segments. The
  // rows cover empty segments, an empty gap and a long gap of 70000 % 65535 = 4465 characters.
  struct Case {
    std::vector<std::string> segments;
    std::vector<std::string> gaps;
  } cases[] = {
      {{"only one piece"}, {}},
      {{""}, {}},
      {{"<p>likes ", "</p><p>views ", "</p>"}, {"12", "3400"}},
      {{"a", "b", "c"}, {"", "xyz"}},
      {{big, big, ""}, {"1", std::string(70000 % 65535, '7')}},
  };
  for (const auto& c : cases) {
    // The segments are packed without knowing the gaps, which come in only at the join, so one
    // packed set can serve different values.
    GzipPieces pieces = DeflatePieces(c.segments);
    // These views point into the strings of the case, which outlive the join.
    std::vector<std::string_view> gaps(c.gaps.begin(), c.gaps.end());
    // Builds the expected text by taking turns: "<p>likes ", "12", "</p><p>views ", "3400",
    // "</p>".
    std::string want = c.segments[0];
    for (size_t i = 0; i < c.gaps.size(); ++i) want += c.gaps[i] + c.segments[i + 1];
    std::string out;
    ASSERT_TRUE(Gunzip(JoinGzip(pieces, gaps), &out)) << c.segments.size();
    EXPECT_EQ(out, want);
  }
  std::string out;
  ASSERT_TRUE(Gunzip(Gzip(big, 1), &out));
  EXPECT_EQ(out, big);
  // Under a tenth means less than about 15 KB for this text.
  EXPECT_LT(Gzip(big).size(), big.size() / 10);
  EXPECT_FALSE(Gunzip("not gzip at all", &out));
}

TEST(Gzip, AcceptEncodingAndCompressibleTypes) {
  // A weight of zero refuses gzip, also when written 0.000, and "*" accepts it unless its own
  // weight is zero. Names match in either case, and x-gzip is accepted as another name for gzip.
  struct Case {
    const char* accept;
    bool gzip;
  } cases[] = {
      {"gzip, deflate, br", true}, {"br;q=1.0, GZIP;q=0.5", true}, {"gzip;q=0", false}, {"gzip;q=0.000", false},
      {"deflate", false},          {"*", true},                    {"*;q=0", false},    {"identity", false},
      {"", false},                 {"x-gzip", true},
  };
  for (const auto& c : cases) {
    Request r = Request::Make("GET", "/");
    // The empty row sets no header at all, so it stands for a client that says nothing about
    // encodings.
    if (*c.accept) r.header.Set("Accept-Encoding", c.accept);
    EXPECT_EQ(AcceptsGzip(r), c.gzip) << c.accept;
  }
  // Some types carry a charset, which must not disturb the match. SVG is accepted although it is
  // an image type, because it is text.
  for (const char* t : {"text/html; charset=utf-8", "application/json; charset=utf-8", "application/xml",
                        "image/svg+xml; charset=utf-8", "text/plain"})
    EXPECT_TRUE(IsCompressibleType(t)) << t;
  for (const char* t : {"image/png", "application/octet-stream", "", "application/zip"})
    EXPECT_FALSE(IsCompressibleType(t)) << t;
}

TEST(Gzip, CompressReplyLeavesShortEncodedAndFileRepliesAlone) {
  Request r = Request::Make("GET", "/");
  r.header.Set("Accept-Encoding", "gzip");
  std::string text(2000, 'a');

  Response w;
  w.header.Set("Content-Type", "application/json");
  w.Write(text);
  CompressReply(w, r);
  EXPECT_EQ(w.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(w.header.Get("Vary"), "Accept-Encoding");
  std::string out;
  ASSERT_TRUE(Gunzip(w.body, &out));
  EXPECT_EQ(out, text);

  Response plain;
  plain.header.Set("Content-Type", "text/html");
  plain.Write(text);
  // This request names no encoding, so the body stays as it was. Vary is still set, because the
  // same address would give another client a packed body.
  CompressReply(plain, Request::Make("GET", "/"));
  EXPECT_EQ(plain.body, text);
  EXPECT_EQ(plain.header.Get("Vary"), "Accept-Encoding");

  // Each reply has its own reason to be left alone: too short, a type not worth packing, or
  // content that is named as a file instead of held in the body.
  Response small, image, file;
  small.header.Set("Content-Type", "text/html");
  small.Write("short");
  image.header.Set("Content-Type", "image/png");
  image.Write(text);
  file.header.Set("Content-Type", "text/css");
  file.file = Response::FileBody{"/x.css", 0, 10};
  for (Response* x : {&small, &image, &file}) {
    // CompressReply changes the reply in place, so the body is copied beforehand for the
    // comparison.
    std::string before = x->body;
    CompressReply(*x, r);
    EXPECT_EQ(x->body, before);
    EXPECT_FALSE(x->header.Has("Content-Encoding"));
  }
}

}  // namespace
}  // namespace lm::http
