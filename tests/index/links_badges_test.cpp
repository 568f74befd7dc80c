/*
 * Checks the small text rules behind project links and badges: cleaning website addresses, reading
 * and writing lists of demo links, and mapping badge positions and colours to one stored form.
 * Most tests are tables of input and expected output. Bad links come out empty or are dropped from
 * lists, while bad badge values fall back to a default.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "index/badges.h"
#include "index/project_links.h"

namespace lm {
namespace {

TEST(NormalizeWebsiteURL, Cases) {
  const std::string long_url = "https://e.com/" + std::string(487, 'a');  // 501 bytes
  // An address without a scheme gets https, and schemes other than http and https are refused.
  // User info and the fragment are dropped, the host is lower-cased and the query stays. Position
  // matters for odd characters: a space or backslash in the host refuses the address, while in the
  // path it is escaped as %20 or %5C. The long address is refused for its length alone.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"example.com/docs", "https://example.com/docs"},
      {"  //cdn.example.com/x  ", "https://cdn.example.com/x"},
      {"/local/path", ""},
      {"./rel", ""},
      {"ftp://example.com", ""},
      {"JavaScript:alert(1)", ""},
      {"data:text/html,x", ""},
      {"http://", ""},
      {"https://user:pw@Example.com/a?q=1#frag", "https://example.com/a?q=1"},
      {"HTTP://example.com", "http://example.com"},
      {"https://example.com:8080/x", "https://example.com:8080/x"},
      {"https://example.com:abc/", ""},
      {"https://exa mple.com", ""},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {long_url, ""},
      {"", ""},
      {"example.org\\@evil.com", ""},
      {"https://example.org\\@evil.com/x", ""},
      {"https://a@b@evil.com", ""},
      {"https://example.org/a\\b@c", "https://example.org/a%5Cb@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeWebsiteURL(c.in), c.out) << c.in;
  EXPECT_EQ(long_url.size(), 501u);
}

TEST(WebsiteHost, Cases) {
  EXPECT_EQ(WebsiteHost("https://www.example.com:8443/path"), "example.com:8443");
  EXPECT_EQ(WebsiteHost("www.www.example.com"), "www.example.com");
  EXPECT_EQ(WebsiteHost("javascript:x"), "");
}

TEST(DemoURLs, DecodeMergeEncode) {
  // Semicolon, bar, comma and line breaks all separate, and quotes are stripped. Duplicates are
  // found after cleaning, so the quoted a.com is dropped.
  EXPECT_EQ(DecodeDemoURLs("https://a.com;'https://a.com'|\"b.com\"\r\nc.com,"),
            (std::vector<std::string>{"https://a.com", "https://b.com", "https://c.com"}));
  EXPECT_EQ(DecodeDemoURLs("[\"https://a.com\", \"b.com/x\"]"),
            (std::vector<std::string>{"https://a.com", "https://b.com/x"}));
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "https://d" + std::to_string(i) + ".com\n";
  auto ten = DecodeDemoURLs(eleven);
  // The list stops at ten and keeps the first ones: d0 to d9 stay, d10 is dropped.
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.back(), "https://d9.com");
  // The first argument leads the result, and an item of the second may itself be a list.
  EXPECT_EQ(MergeDemoURLs("a.com", {"b.com|a.com", "javascript:x"}),
            (std::vector<std::string>{"https://a.com", "https://b.com"}));
  EXPECT_EQ(EncodeDemoURLs({}), "");
  EXPECT_EQ(EncodeDemoURLs({"a.com", "https://b.com"}), "https://a.com\nhttps://b.com");
  EXPECT_EQ(DemoURLsJSON({}), "[]");
  EXPECT_EQ(DemoURLsJSON({"a.com"}), "[\"https://a.com\"]");
  EXPECT_EQ(json::Compact(DemoLinkViews({"https://www.a.com/x"})), "[{\"url\":\"https://www.a.com/x\",\"host\":\"a.com\"}]");
}

TEST(Badges, PositionAndColour) {
  // Short forms and both word orders are accepted, in either case; a blank means top-left.
  struct PosCase {
    const char* in;
    const char* out;
  } positions[] = {{"TR", "top-right"},       {"right-top", "top-right"},   {"left-top", "top-left"},
                   {"", "top-left"},          {"tl", "top-left"},           {" bl ", "bottom-left"},
                   {"left-bottom", "bottom-left"}, {"BR", "bottom-right"}, {"right-bottom", "bottom-right"}};
  for (const auto& c : positions) EXPECT_EQ(NormalizeBadgePosition(c.in), c.out) << c.in;
  EXPECT_EQ(BadgePositionLabelKey("bottom-right"), "admin.badge_pos_br");
  EXPECT_EQ(BadgePositionLabelKey("nonsense"), "admin.badge_pos_tl");

  // Hex works without its # and three digits are not expanded, but five digits are no valid form
  // and give the default #2563eb.
  struct ColourCase {
    const char* in;
    const char* out;
  } colours[] = {{"Green", "#16a34a"}, {"FFF", "#fff"},       {"#ABCDEF", "#abcdef"}, {"#abcde", "#2563eb"},
                 {"", "#2563eb"},      {"slate", "#475569"}, {"red;x", "#2563eb"}};
  for (const auto& c : colours) EXPECT_EQ(ResolveBadgeColor(c.in), c.out) << c.in;
}

TEST(Badges, PresetTables) {
  auto named = NamedBadgeColors();
  EXPECT_EQ(named.size(), 9u);
  EXPECT_EQ(named["pink"], "#db2777");
  named["pink"] = "#000000";  // a copy: the table itself stays
  EXPECT_EQ(NamedBadgeColors()["pink"], "#db2777");
  std::vector<std::string> ids;
  for (const auto& p : BadgeColorPresets()) {
    ids.push_back(p.id);
    // Looking up a preset's id in the named table keeps the two tables in step; an id missing
    // there would yield an empty string and fail.
    EXPECT_EQ(p.hex, NamedBadgeColors()[p.id]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"blue", "green", "orange", "red", "purple", "cyan", "pink", "gray"}));
}

}  // namespace
}  // namespace lm
