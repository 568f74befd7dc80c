/*
 * Checks the password policy on its own through ValidatePassword, then through HashPassword, which
 * applies the same policy before hashing. VerifyPassword is run against a hash made in the same
 * test.
 */
#include <gtest/gtest.h>

#include "core/password.h"

namespace lm {
namespace {

TEST(PasswordPolicy, Validation) {
  struct Case {
    // A std::string with explicit lengths, because a C string would end at the NUL that two rows
    // are about. The lower limit counts characters: five CJK characters are 15 bytes and still too
    // short.
    std::string password;
    const Error* want;  // nullptr: accepted
  } cases[] = {
      {"\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94", &ErrPasswordTooShort},  // five CJK characters
      {"\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94\xE5\x85\xAD", nullptr},   // six
      {std::string(73, 'a'), &ErrPasswordTooLong},
      {std::string(72, 'a'), nullptr},
      {"PASSWORD", &ErrPasswordWeak},
      {"  qwerty123 ", &ErrPasswordWeak},
      {"passwordx", nullptr},
      {"     ", &ErrPasswordTooShort},
      {std::string("Strong-Pw-1\0tail", 16), &ErrPasswordNul},  // bcrypt would stop at the NUL
      {std::string(6, '\0'), &ErrPasswordNul},
  };
  for (const auto& c : cases) {
    Error got = ValidatePassword(c.password);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.password << ": " << got.message();
    } else {
      EXPECT_TRUE(SameError(got, *c.want)) << c.password << ": " << got.message();
    }
  }
}

TEST(PasswordPolicy, HashRefusesPolicyFailuresAndVerifies) {
  auto weak = HashPassword("admin123");
  EXPECT_TRUE(SameError(weak.err, ErrPasswordWeak));
  // A refusal hands back no hash that a caller could store by mistake.
  EXPECT_TRUE(weak.value.empty());
  auto ok = HashPassword("correct horse");
  ASSERT_TRUE(ok.ok());
  // The prefix fixes the bcrypt variant (2a) and the cost (10).
  EXPECT_EQ(ok.value.substr(0, 7), "$2a$10$");
  EXPECT_TRUE(VerifyPassword(ok.value, "correct horse"));
  EXPECT_FALSE(VerifyPassword(ok.value, "correct horse "));
  // Bytes after a NUL would be ignored by bcrypt: such a password never matches.
  EXPECT_FALSE(VerifyPassword(ok.value, std::string("correct horse\0anything", 22)));
}

}  // namespace
}  // namespace lm
