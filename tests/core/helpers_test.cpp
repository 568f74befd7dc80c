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
  // Cleaning works on the text alone. In "/a/./b//c/../" the dot and the empty part go and ".."
  // cancels c, which leaves "/a/b". A ".." at the root vanishes, but a leading one in a relative
  // path stays.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {".", "."},         {"/", "/"},          {"a//b", "a/b"},     {"/a/./b//c/../", "/a/b"},
      {"../x", "../x"},   {"/../x", "/x"},    {"a/../../b", "../b"}, {"/x/../../y", "/y"}, {"a/b/", "a/b"},
      // Clean already, or nearly.
      {"a/b.md", "a/b.md"}, {"/a/.b/..c", "/a/.b/..c"}, {"a/b/.", "a/b"}, {"./a", "a"}, {"//a", "/a"},
      {"..", ".."},       {"a/..", "."},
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
  // An absolute and a relative path have no common start, so the call returns false instead of
  // giving a path.
  EXPECT_FALSE(path::Rel("/a", "b", &out));
}

TEST(PathWorkingDir, FollowsChangeDir) {
  // The working directory belongs to the whole process, so it is remembered here and restored at
  // the end for the tests that follow.
  const std::string start = path::WorkingDir();
  ASSERT_EQ(path::ChangeDir("/"), 0);
  EXPECT_EQ(path::WorkingDir(), "/");
  EXPECT_EQ(path::Abs("tmp"), "/tmp");
  EXPECT_NE(path::ChangeDir("/nonexistent/lumeret-dir"), 0);
  // A failed change must leave the reported directory as it was.
  EXPECT_EQ(path::WorkingDir(), "/");
  ASSERT_EQ(path::ChangeDir(start), 0);
  EXPECT_EQ(path::WorkingDir(), start);
}

TEST(UTF8, CountsCutsAndInvalidBytes) {
  EXPECT_EQ(utf8::CountCodePoints("日本語"), 3u);
  EXPECT_EQ(utf8::TruncateCodePoints("日本語abc", 2), "日本");
  // The byte 0xFF never occurs in UTF-8; it is replaced by U+FFFD, three bytes long.
  EXPECT_EQ(utf8::Sanitize("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_FALSE(utf8::Valid("\xC0\x80"));  // overlong
  // Trimming covers Unicode blanks too: U+3000 in front and U+00A0 behind, next to plain spaces.
  EXPECT_EQ(utf8::TrimSpace("\xE3\x80\x80 x \xC2\xA0"), "x");
  EXPECT_TRUE(utf8::EqualFold("ÄBC", "äbc"));
  EXPECT_EQ(utf8::ToLower("ÀÉÎ ΣЖ"), "àéî σж");
}

TEST(Strings, LooseIntegerReading) {
  // LeadingInt64 skips blanks, reads as far as the digits go and gives 0 when there are none.
  // ParseInt64 below refuses the text unless all of it is a number.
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
  v["q"] = std::string("say \"hi\" \\ \t\x01\n\xC3\xA9 ok");
  EXPECT_EQ(json::Compact(v),
            R"({"z":"\u003c/script\u003e\u003cb\u003e\u0026amp;","a":"\u2028line\u2029","n":1.5,"i":3,"bad":"x\ufffdy",)"
            R"("q":"say \"hi\" \\ \t\u0001\né ok"})");
}

TEST(JSONWriter, NumbersReadBackAsWritten) {
  // "-0.0" keeps its sign because it is read as a floating-point number, while "-0" is read as an
  // integer and loses it.
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {{"-0e10", "-0.0"}, {"-0.0", "-0.0"}, {"0.0", "0"}, {"2.50", "2.5"}, {"1e-7", "1e-07"}, {"-0", "0"}};
  for (const auto& c : cases) {
    auto once = json::Parse(c.text);
    ASSERT_TRUE(once.ok()) << c.text;
    EXPECT_EQ(json::Compact(once.value), c.written) << c.text;
    // The written form is read and written a second time: it must not change again, or a file
    // would differ after each save.
    auto again = json::Parse(json::Compact(once.value));
    ASSERT_TRUE(again.ok()) << c.text;
    EXPECT_EQ(json::Compact(again.value), c.written) << c.text;
  }
}

TEST(JSONWriter, IndentsLikeSettingsFiles) {
  Json v = Json::object();
  v["a"] = Json::array({1, 2});
  v["b"] = Json::object();
  v["c"] = Json::array();
  // Empty containers stay on one line, and there is no newline at the end, just as in the settings
  // file.
  EXPECT_EQ(json::Indent(v, 4), "{\n    \"a\": [\n        1,\n        2\n    ],\n    \"b\": {},\n    \"c\": []\n}");
}

TEST(JSONReader, ByteOrderMarkAndCaseInsensitiveMembers) {
  // The text starts with a byte order mark, which is skipped. The lookups below use other letter
  // case than the document does.
  auto r = json::Parse("\xEF\xBB\xBF{\"Server\": {\"PORT\": 8080}}");
  ASSERT_TRUE(r.ok()) << r.err.message();
  const Json* server = json::Find(r.value, "server");
  ASSERT_NE(server, nullptr);
  int64_t port = 0;
  EXPECT_TRUE(json::GetInt(*server, "port", &port));
  EXPECT_EQ(port, 8080);
  EXPECT_FALSE(json::Parse("{bad").ok());
}

TEST(JSONReader, ReadsWhatTheLibraryReads) {
  // The library's own parser is the measure: both results are written out and compared. Among the
  // texts are a repeated key, the largest unsigned 64-bit number, a surrogate pair and an object
  // of 18 members with a late repeat.
  const char* docs[] = {
      R"({"b":1,"a":[true,false,null],"c":{"x":"y"}})",
      R"({"k":1,"other":2,"k":3})",  // the last value, at the first place
      R"([1.5,-2,18446744073709551615,1e300,"\u00e9\ud83d\ude00"])",
      R"(  "just a string" )",
      R"({"wide":{"m0":0,"m1":1,"m2":2,"m3":3,"m4":4,"m5":5,"m6":6,"m7":7,"m8":8,"m9":9,"m10":10,
          "m11":11,"m12":12,"m13":13,"m14":14,"m15":15,"m16":16,"m17":17,"m3":"again"}})",
      "[]",
      "{}",
  };
  for (const char* d : docs) {
    auto got = json::Parse(d);
    ASSERT_TRUE(got.ok()) << d << ": " << got.err.message();
    EXPECT_EQ(json::Compact(got.value), json::Compact(Json::parse(d))) << d;
  }
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"[1,]", "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"{\"a\":1} x", "syntax error while parsing value - invalid literal; last read: '1} x'; expected end of input"},
  };
  for (const auto& b : bad) {
    auto got = json::Parse(b.text);
    ASSERT_FALSE(got.ok()) << b.text;
    // Only part of the message is compared, so the text around it, such as a position, is left
    // open.
    EXPECT_NE(got.err.message().find(b.message), std::string::npos) << b.text << ": " << got.err.message();
  }
}

TEST(JSONReader, RefusesTextsPastTheLimitsBeforeBuilding) {
  // The surrounding object is a level of its own, so the text nests one deeper than the number
  // passed in.
  auto nested = [](size_t depth, const std::string& tail) {
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + tail + "}";
  };
  // Containers count as values themselves: [1,2,3,[4]] has the outer array, three numbers, the
  // inner array and its 4, six in all. For depth, the object and three arrays make the four levels
  // allowed.
  json::ParseLimits small{.max_depth = 4, .max_values = 6};
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"four levels", R"({"a":[[[1]]]})", true},
      {"five levels", R"({"a":[[[[1]]]]})", false},
      {"brackets inside strings are text", R"({"a":"[[[[[[{{{{", "b":"\"[[[[["})", true},
      {"six values", R"([1,2,3,[4]])", true},
      {"seven values", R"([1,2,3,[4],5])", false},
      {"members count once, keys not at all", R"({"a":1,"b":2,"c":{"d":3,"e":4}})", true},
      {"empty containers", R"([[],[],[],{},{}])", true},
      {"one empty container too many", R"([[],[],[],{},{},[]])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Parse(c.text, small).ok(), c.ok) << c.name;

  // 150,000 levels and another key: refused at once by the defaults.
  auto deep = json::Parse(nested(150000, ",\"b\":1"));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.err.message(), "json: nested deeper than 64 levels");
  std::string flat = "[" + std::string(300000, '0');
  // Each even position from 2 on becomes a comma, the last of which then turns into the closing
  // bracket. That leaves 150,000 zeros, well past the default of 100,000.
  for (size_t i = 2; i < flat.size(); i += 2) flat[i] = ',';
  flat.back() = ']';
  auto wide = json::Parse(flat);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.err.message(), "json: more than 100000 values");
}

TEST(JSONReader, AKeyAfterADeepValueCopiesNothing) {
  // Past the default limits on purpose: growing an object by a member
  // after a deep value used to copy that value recursively (and run out of
  // stack); it is moved now.
  const size_t depth = 150000;
  std::string text = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"b\":1,\"c\":2}";
  // The depth limit is exact: the arrays plus the object around them. There are depth + 3 values,
  // so depth + 8 is enough.
  auto r = json::Parse(text, {.max_depth = depth + 1, .max_values = depth + 8});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value["c"], 2);
}

TEST(JSONObjects, GrowingMovesValuesAndKeepsOrder) {
  // A nested value keeps its storage however the object around it grows:
  // moved, not copied.
  Json obj;
  // obj starts as null, and the first append turns it into an object.
  json::AppendNew(obj, "list", Json::array({1, 2, 3}));
  // The library keeps an array's contents in a heap block of their own. Moving a value hands that
  // block over and copying makes a new one, so an unchanged address proves a move.
  const Json::array_t* list = &obj["list"].get_ref<const Json::array_t&>();
  for (int i = 0; i < 100; ++i) json::AppendNew(obj, "k" + std::to_string(i), i);
  EXPECT_EQ(&obj["list"].get_ref<const Json::array_t&>(), list);
  json::ReserveMembers(obj, 1000);
  EXPECT_EQ(&obj["list"].get_ref<const Json::array_t&>(), list);
  for (int i = 0; i < 300; ++i) json::Member(obj, "m" + std::to_string(i)) = i;
  EXPECT_EQ(&obj["list"].get_ref<const Json::array_t&>(), list);

  // Member finds what is there and appends what is not, in order.
  json::Member(obj, "k3") = "three";
  // One list, 100 "k" members and 300 "m" members make 401; assigning to k3 replaced its value and
  // added nothing.
  EXPECT_EQ(obj.size(), 401u);
  EXPECT_EQ(obj["k3"], "three");
  EXPECT_EQ(obj.begin().key(), "list");
  EXPECT_EQ((--obj.end()).key(), "m299");
  EXPECT_EQ(obj["list"], Json::array({1, 2, 3}));
  Json fresh;
  json::Member(fresh, "a") = 1;
  EXPECT_EQ(json::Compact(fresh), "{\"a\":1}");
}

TEST(Crypto, KnownDigestsAndBase64) {
  EXPECT_EQ(crypto::SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(crypto::SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(crypto::HMACSHA256Hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(crypto::Base64Encode("fo"), "Zm8=");
  // The URL form has "-" and "_" where the standard one has "+" and "/", and it drops the padding:
  // the standard text would be "+/8=".
  EXPECT_EQ(crypto::Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(crypto::Base64Decode("Zm8="), std::optional<std::string>("fo"));
  EXPECT_EQ(crypto::Base64URLDecode("-_8"), std::optional<std::string>("\xfb\xff"));
  // The standard decoder insists on padding and returns no value without it.
  EXPECT_EQ(crypto::Base64Decode("Zm8"), std::nullopt);
  EXPECT_EQ(crypto::RandomHex(16).size(), 32u);
}

TEST(Crypto, BcryptRoundTrip) {
  // The cost is an exponent, so 4 means 16 rounds; it is the lowest bcrypt allows and keeps the
  // test quick.
  std::string h = crypto::BcryptHash("s3cret-pass", 4);
  ASSERT_FALSE(h.empty());
  EXPECT_TRUE(crypto::BcryptVerify(h, "s3cret-pass"));
  EXPECT_FALSE(crypto::BcryptVerify(h, "s3cret-pasS"));
  // Text that is no bcrypt hash simply fails to verify.
  EXPECT_FALSE(crypto::BcryptVerify("not-a-hash", "x"));
}

TEST(Time, DatesAndHTTPForms) {
  EXPECT_EQ(timeutil::FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(timeutil::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<int64_t>(784111777));
  EXPECT_EQ(timeutil::ParseRFC3339("1994-11-06T08:49:37Z"), std::optional<int64_t>(784111777));
  // 10:49:37 at two hours ahead of UTC is 08:49:37 UTC, the same moment as in the two lines above.
  EXPECT_EQ(timeutil::ParseRFC3339("1994-11-06T10:49:37+02:00"), std::optional<int64_t>(784111777));
  EXPECT_TRUE(timeutil::ValidDateInt(20240229));
  EXPECT_FALSE(timeutil::ValidDateInt(20230229));
}

}  // namespace
}  // namespace lm
