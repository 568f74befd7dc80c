#include "core/password.h"

#include <array>

#include "core/crypto.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

const Error ErrPasswordTooShort("password_too_short");
const Error ErrPasswordTooLong("password_too_long");
const Error ErrPasswordWeak("password_weak");
const Error ErrPasswordNul("password_nul");

bool SameError(const Error& a, const Error& b) { return a.kind() == b.kind() && a.message() == b.message(); }

namespace {
constexpr std::array<const char*, 33> kCommonPasswords = {
    "123456",   "1234567",  "12345678", "123456789", "1234567890", "password", "password1", "passw0rd", "qwerty",
    "qwerty123", "abc123",  "abcdef",   "11111111",  "000000",     "666666",   "888888",    "88888888", "admin",
    "admin123", "admin888", "root",     "root123",   "letmein",    "welcome",  "iloveyou",  "monkey",   "dragon",
    "master",   "login",    "lumeret",  "zqlumeret", "kravix",     "dornawe"};
}  // namespace

Error ValidatePassword(std::string_view password) {
  if (utf8::CountCodePoints(password) < 6) return ErrPasswordTooShort;
  if (password.size() > 72) return ErrPasswordTooLong;
  // bcrypt stops at a NUL byte: everything after it would go unchecked.
  if (password.find('\0') != std::string_view::npos) return ErrPasswordNul;
  std::string norm = utf8::ToLower(utf8::TrimSpace(password));
  for (const char* common : kCommonPasswords)
    if (norm == common) return ErrPasswordWeak;
  return Error();
}

Result<std::string> HashPassword(std::string_view password) {
  Error err = ValidatePassword(password);
  if (err) return err;
  std::string hash = crypto::BcryptHash(password, 10);
  if (hash.empty()) return Error("bcrypt: hashing failed");
  return hash;
}

bool VerifyPassword(std::string_view hash, std::string_view password) { return crypto::BcryptVerify(hash, password); }

}  // namespace lm
