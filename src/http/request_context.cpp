/*
 * Gathers the language, link address, client address and visitor key of a request in one go and
 * keeps them with the request. Context runs Resolve on the first call and returns the same object
 * afterwards, so header changes made after that call are not seen.
 */
#include "http/request_context.h"

#include "config/i18n.h"
#include "core/crypto.h"
#include "core/strings.h"
#include "http/clientip.h"
#include "http/request_lang.h"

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

namespace http {

namespace {

std::shared_ptr<const RequestContext> Resolve(const Request& r) {
  auto c = std::make_shared<RequestContext>();
  c->lang = ResolveLanguage(r);
  c->scheme = requestScheme(r);
  // requestHost believes "X-Forwarded-Host" only from a trusted proxy.
  c->host = requestHost(r);
  c->base_url = TrimRightChars(c->scheme + "://" + c->host, "/");
  c->client_ip = ClientAddressFrom(remoteHost(r), r.header.Values("X-Forwarded-For"), r.header.Get("X-Real-IP"));
  std::optional<std::string> vid;
  if (auto cookie = r.CookieValue("lm_vid")) vid = validVisitorID(*cookie);
  // Needs client_ip from above. Sixteen bytes of the hash become 32 hex digits, the same alphabet
  // and within the same length range as a valid cookie value.
  c->visitor_key = vid ? *vid : crypto::HexEncode(crypto::SHA256(c->client_ip + r.UserAgent()).substr(0, 16));
  return c;
}

}  // namespace

const RequestContext& Context(const Request& r) {
  // The cache is filled through a const reference without a lock, so the first call must not race
  // with another on the same request.
  if (!r.context_) r.context_ = Resolve(r);
  return *r.context_;
}

}  // namespace http

}  // namespace lm
