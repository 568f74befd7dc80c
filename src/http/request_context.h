// What the site needs to know about who asks and how, resolved once per
// request: the page language (query, cookie, default), the scheme, host
// and base address of absolute links, the client address and the
// anonymous visitor key. Every later step reads it instead of asking again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace lm::http {

struct RequestContext {
  std::string lang;        // ResolveLanguage: "lang" query, language cookie, else the default; never empty
  std::string scheme;      // of absolute links: requestScheme, "http" or "https"
  std::string host;        // requestHost
  std::string base_url;    // scheme://host, no trailing "/"
  std::string client_ip;   // the one reading of the client address (getClientIP), canonical
  std::string visitor_key; // valid "lm_vid" cookie, else a hash of address and agent
};

// The request's context, resolved on first use and kept with the request
// (a new target drops it).
const RequestContext& Context(const Request& r);

}  // namespace lm::http

namespace lm {

// A "lm_vid" value as the traffic rule issues it: 8 to 64 hex digits after
// trimming, returned lower-cased; anything else none.
std::optional<std::string> validVisitorID(std::string_view cookie_value);

}  // namespace lm
