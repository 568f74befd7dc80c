// The shared helpers every subsystem builds on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/json.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/utf8.h"

namespace lm {
namespace {

TEST(PathClean, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {".", "."},         {"/", "/"},          {"a//b", "a/b"},     {"/a/./b//c/../", "/a/b"},
      {"../x", "../x"},   {"/../x", "/x"},    {"a/../../b", "../b"}, {"/x/../../y", "/y"}, {"a/b/", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
}

TEST(PathRel, RelativeForms) {
  std::string out;
  ASSERT_TRUE(path::Rel("/a/b", "/a/b/c/d", &out));
  EXPECT_EQ(out, "c/d");
  ASSERT_TRUE(path::Rel("/a/b", "/a/x", &out));
  EXPECT_EQ(out, "../x");
  ASSERT_TRUE(path::Rel("/a", "/a", &out));
  EXPECT_EQ(out, ".");
  EXPECT_FALSE(path::Rel("/a", "b", &out));
}

TEST(UTF8, CountsCutsAndInvalidBytes) {
  EXPECT_EQ(utf8::CountCodePoints("日本語"), 3u);
  EXPECT_EQ(utf8::TruncateCodePoints("日本語abc", 2), "日本");
  EXPECT_EQ(utf8::Sanitize("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_FALSE(utf8::Valid("\xC0\x80"));  // overlong
  EXPECT_EQ(utf8::TrimSpace("\xE3\x80\x80 x \xC2\xA0"), "x");
  EXPECT_TRUE(utf8::EqualFold("ÄBC", "äbc"));
  EXPECT_EQ(utf8::ToLower("ÀÉÎ ΣЖ"), "àéî σж");
}

TEST(Strings, LooseIntegerReading) {
  EXPECT_EQ(LeadingInt64(" 42abc"), 42);
  EXPECT_EQ(LeadingInt64("-7"), -7);
  EXPECT_EQ(LeadingInt64("abc"), 0);
  EXPECT_EQ(ParseInt64("12x"), std::nullopt);
  EXPECT_EQ(FormatDouble(1.0), "1");
  EXPECT_EQ(FormatDouble(0.25), "0.25");
  EXPECT_EQ(FormatDouble(1e21), "1e+21");
}

TEST(JSONWriter, EscapesForScriptsAndKeepsMemberOrder) {
  Json v = Json::object();
  v["z"] = "</script><b>&amp;";
  v["a"] = "\xE2\x80\xA8line\xE2\x80\xA9";
  v["n"] = 1.5;
  v["i"] = 3.0;
  v["bad"] = std::string("x\xffy");
  EXPECT_EQ(json::Compact(v),
            R"({"z":"\u003c/script\u003e\u003cb\u003e\u0026amp;","a":"\u2028line\u2029","n":1.5,"i":3,"bad":"x\ufffdy"})");
}

TEST(JSONWriter, IndentsLikeSettingsFiles) {
  Json v = Json::object();
  v["a"] = Json::array({1, 2});
  v["b"] = Json::object();
  v["c"] = Json::array();
  EXPECT_EQ(json::Indent(v, 4), "{\n    \"a\": [\n        1,\n        2\n    ],\n    \"b\": {},\n    \"c\": []\n}");
}

TEST(JSONReader, ByteOrderMarkAndCaseInsensitiveMembers) {
  auto r = json::Parse("\xEF\xBB\xBF{\"Server\": {\"PORT\": 8080}}");
  ASSERT_TRUE(r.ok()) << r.err.message();
  const Json* server = json::Find(r.value, "server");
  ASSERT_NE(server, nullptr);
  int64_t port = 0;
  EXPECT_TRUE(json::GetInt(*server, "port", &port));
  EXPECT_EQ(port, 8080);
  EXPECT_FALSE(json::Parse("{bad").ok());
}

TEST(Crypto, KnownDigestsAndBase64) {
  EXPECT_EQ(crypto::SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(crypto::SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(crypto::HMACSHA256Hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(crypto::Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(crypto::Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(crypto::Base64Decode("Zm8="), std::optional<std::string>("fo"));
  EXPECT_EQ(crypto::Base64URLDecode("-_8"), std::optional<std::string>("\xfb\xff"));
  EXPECT_EQ(crypto::Base64Decode("Zm8"), std::nullopt);
  EXPECT_EQ(crypto::RandomHex(16).size(), 32u);
}

TEST(Crypto, BcryptRoundTrip) {
  std::string h = crypto::BcryptHash("s3cret-pass", 4);
  ASSERT_FALSE(h.empty());
  EXPECT_TRUE(crypto::BcryptVerify(h, "s3cret-pass"));
  EXPECT_FALSE(crypto::BcryptVerify(h, "s3cret-pasS"));
  EXPECT_FALSE(crypto::BcryptVerify("not-a-hash", "x"));
}

TEST(Time, DatesAndHTTPForms) {
  EXPECT_EQ(timeutil::FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(timeutil::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<int64_t>(784111777));
  EXPECT_EQ(timeutil::ParseRFC3339("1994-11-06T08:49:37Z"), std::optional<int64_t>(784111777));
  EXPECT_EQ(timeutil::ParseRFC3339("1994-11-06T10:49:37+02:00"), std::optional<int64_t>(784111777));
  EXPECT_TRUE(timeutil::ValidDateInt(20240229));
  EXPECT_FALSE(timeutil::ValidDateInt(20230229));
}

}  // namespace
}  // namespace lm
