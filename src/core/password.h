// The policy every stored administrator password passes, and bcrypt.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lm {

// The policy errors; callers compare by text (or with IsPasswordPolicyError).
extern const Error ErrPasswordTooShort;  // "password_too_short"
extern const Error ErrPasswordTooLong;   // "password_too_long"
extern const Error ErrPasswordWeak;      // "password_weak"
extern const Error ErrPasswordNul;       // "password_nul": a NUL character
bool SameError(const Error& a, const Error& b);

// Fewer than 6 code points, more than 72 bytes, a NUL character (bcrypt
// would check only the part before it), or a common password (trimmed,
// lower case).
Error ValidatePassword(std::string_view password);
// Validates, then bcrypt with cost 10.
Result<std::string> HashPassword(std::string_view password);
// False for a password holding a NUL byte (bcrypt would compare only the
// part before it).
bool VerifyPassword(std::string_view hash, std::string_view password);

}  // namespace lm
