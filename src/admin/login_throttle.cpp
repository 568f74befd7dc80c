#include "admin/login_throttle.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

namespace {

using std::chrono::minutes;

// User names are compared without regard to case (MariaDB does), and a
// key never holds more than a user name may: a long text cannot make an
// entry large.
std::string NameKey(std::string_view username) {
  return ToLowerASCII(utf8::TruncateCodePoints(Trim(username), 64));
}

std::string ClientKey(std::string_view client) { return ClientLimitKey(client); }

// The name by its digest: the pair stays within the key length whatever
// the name.
std::string PairKey(std::string_view client, std::string_view username) {
  return ClientKey(client) + "\n" + crypto::SHA256Hex(NameKey(username));
}

}  // namespace

LoginThrottle::LoginThrottle(size_t max_keys)
    : by_client_({{kMaxFailures, kWindow}}, max_keys),
      by_pair_({{kMaxFailures, kWindow}}, max_keys),
      // Each key keeps up to kNameCeiling times: a smaller table.
      by_name_({{kNameCeiling, kWindow}}, max_keys / 5 + 1),
      slowed_({{1, minutes(1)}, {2, minutes(5)}, {3, kWindow}}) {}

int64_t LoginThrottle::RetryAfter(std::string_view client, std::string_view username, Clock::time_point now) {
  int64_t wait = std::max(by_client_.Wait(ClientKey(client), now), by_pair_.Wait(PairKey(client, username), now));
  if (by_name_.Wait(NameKey(username), now) > 0)
    wait = std::max(wait, by_pair_.WaitUnder(PairKey(client, username), slowed_, now));
  return wait;
}

void LoginThrottle::RecordFailure(std::string_view client, std::string_view username, Clock::time_point now) {
  by_client_.Record(ClientKey(client), now);
  by_pair_.Record(PairKey(client, username), now);
  by_name_.Record(NameKey(username), now);
}

void LoginThrottle::RecordSuccess(std::string_view client, std::string_view username) {
  by_pair_.Forget(PairKey(client, username));
}

LoginThrottle& GetLoginThrottle() {
  static LoginThrottle* t = new LoginThrottle();
  return *t;
}

}  // namespace lm
