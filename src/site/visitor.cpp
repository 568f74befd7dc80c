#include "site/visitor.h"

#include "core/crypto.h"
#include "core/strings.h"
#include "http/clientip.h"

namespace lm {

std::optional<std::string> validVisitorID(std::string_view cookie_value) {
  std::string v = Trim(cookie_value);
  if (v.size() < 8 || v.size() > 64) return std::nullopt;
  for (char c : v) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return ToLowerASCII(v);
}

std::string visitorKey(const http::Request& r) {
  if (auto c = r.CookieValue("lm_vid")) {
    if (auto id = validVisitorID(*c)) return *id;
  }
  return crypto::HexEncode(crypto::SHA256(getClientIP(r) + r.UserAgent()).substr(0, 16));
}

}  // namespace lm
