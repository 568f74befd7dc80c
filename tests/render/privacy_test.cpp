/*
 * Checks how personal values are shortened for display: maskByKind by the kind of value,
 * maskKeepEnds by the number of characters kept at each end, and PrivacyHTML as markup that holds
 * both the masked and the full text.
 */
#include <gtest/gtest.h>

#include "render/privacy.h"

namespace lm {
namespace {

TEST(PrivacyMasks, ByKind) {
  struct Case {
    const char* kind;
    const char* in;
    const char* want;
  } cases[] = {
      {"text", "", ""},
      {"text", "a", "*"},
      {"text", "ab", "a***"},
      {"text", "张三", "张***"},
      {"text", "abc", "a***c"},
      {"text", "abcd", "a***d"},
      {"text", "alice", "al***e"},
      {"username", "  alice  ", "al***e"},
      {"email", "alice@example.com", "al***@ex***.com"},
      {"email", "ab@mail.example.org", "a***@ma***.org"},
      {"email", "@example.com", "@e***m"},
      {"email", "alice@", "al***@"},
      {"email", "alice@localhost", "al***@l***"},
      {"ip", "192.168.10.42", "192.***.***.42"},
      {"ip", "2001:db8::1", "2001:db8:****"},
      {"ip", "::1", "::****"},
      {"ip", "1.2.3", "1.***3"},
      {"url", "https://www.example.com/path?q=1", "https://ww***.ex***.com/***"},
      {"url", "https://example.com/", "https://ex***.com"},
      {"url", "https://example.com", "https://ex***.com"},
      {"url", "example.com#frag", "ex***.com/***"},
      {"url", "http://10.0.0.7:8080/x", "http://10.***.***.7:8080/***"},
      {"url", "http://[::1]:8080/", "http://[***]:8080"},
      {"url", "https:///x", "ht***x"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskByKind(c.kind, c.in), c.want) << c.kind << " " << c.in;
}

TEST(PrivacyMasks, KeepEnds) {
  EXPECT_EQ(maskKeepEnds("abcdef", 2, 1), "ab***f");
  // Two characters are too few to keep three, so just the first stays.
  EXPECT_EQ(maskKeepEnds("ab", 2, 1), "a***");
  EXPECT_EQ(maskKeepEnds("a", 1, 0), "*");
  // Negative counts act as zero.
  EXPECT_EQ(maskKeepEnds("abc", -3, -1), "***");
}

TEST(PrivacyHTML, CarriesMaskAndFullValueEscaped) {
  EXPECT_EQ(PrivacyHTML("email", "  "), "");
  // The value is masked before it is escaped, so the kept less-than sign counts as one character
  // and is escaped whole. The kind is trimmed and lower-cased.
  EXPECT_EQ(PrivacyHTML(" Phone ", "a<b>\"c"),
            "<span class=\"qv-privacy qv-privacy--phone\" data-privacy-kind=\"phone\" tabindex=\"0\" "
            "title=\"悬停显示完整\"><span class=\"qv-privacy__mask\">a&lt;***c</span>"
            "<span class=\"qv-privacy__full\">a&lt;b&gt;&#34;c</span></span>");
  EXPECT_NE(PrivacyHTML("", "bob").find("qv-privacy--text"), std::string::npos);
}

}  // namespace
}  // namespace lm
