#include "admin/login_throttle.h"

#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

namespace {

// User names are compared without regard to case (MariaDB does), and a
// key never holds more than a user name may: a long text cannot make an
// entry large.
std::string NameKey(std::string_view username) {
  return ToLowerASCII(utf8::TruncateCodePoints(Trim(username), 64));
}

std::string ClientKey(std::string_view client) { return ClientLimitKey(client); }

}  // namespace

int64_t LoginThrottle::RetryAfter(std::string_view client, std::string_view username, Clock::time_point now) {
  int64_t a = by_client_.Wait(ClientKey(client), now);
  int64_t b = by_name_.Wait(NameKey(username), now);
  return a > b ? a : b;
}

void LoginThrottle::RecordFailure(std::string_view client, std::string_view username, Clock::time_point now) {
  by_client_.Record(ClientKey(client), now);
  by_name_.Record(NameKey(username), now);
}

void LoginThrottle::ClearUser(std::string_view username) { by_name_.Forget(NameKey(username)); }

LoginThrottle& GetLoginThrottle() {
  static LoginThrottle* t = new LoginThrottle();
  return *t;
}

}  // namespace lm
